/*
 * Turns an agent run's callbacks into "chat:stream" events and gathers what the turn leaves
 * behind. Attach wires the callbacks to ChatStream, which forwards to Turn; there each one takes
 * the lock, updates the shared state and, in most cases, sends an event before letting go. Text
 * events carry the whole visible text so far, worked out from byte positions that each append
 * keeps current. Tool calls and their results are paired by index, and Outcome copies out
 * everything gathered.
 */
#include "services/chat_stream.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "logger/logger.h"
#include "services/internal/tool_names.h"

namespace pelto::services {
namespace {

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kArtifactOpen = "<tolvArtifact";
constexpr std::string_view kArtifactClose = "</tolvArtifact>";
// Limits the log line only; the event and the stored result keep the full content.
constexpr std::size_t kResultLogBytes = 50;

// The blanks that trimming removes, as base::TrimSpace has them.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The last start of `tag` that ends at or after `from`, else `last`.
std::size_t LastFrom(std::string_view text, std::string_view tag, std::size_t from, std::size_t last) {
  // Backs up by one byte less than the tag, so a tag split between two appends is still found
  // while one that lies wholly in the old text is not searched for again. For the 13-byte
  // "<tolvArtifact" and from = 20 the search starts at 8, where a match would end on byte 20, the
  // first new one. Near the start of the text it is held at 0, since the subtraction would wrap.
  std::size_t at = from >= tag.size() - 1 ? from - (tag.size() - 1) : 0;
  while ((at = text.find(tag, at)) != std::string_view::npos) {
    last = at;
    ++at;
  }
  return last;
}

}  // namespace

std::string StreamEventJson(const StreamEventPayload& payload) {
  std::string out;
  base::JsonWriter w(out);
  base::WriteJson(w, payload);
  return out;
}

// Output that is neither text nor an error leaves the content empty. The content keeps the tool's
// own spelling even when it parses: {"b":1,"a":2} stays as it is, while the state holds a before
// b. A result of "null" has content but no state.
ToolResultData ToolResultOf(const orvane::ToolResultContent& result) {
  ToolResultData data;
  if (result.result) {
    if (const auto* text = orvane::AsToolResultOutputType<orvane::ToolResultOutputContentText>(*result.result)) {
      data.content = text->text;
    } else if (const auto* err = orvane::AsToolResultOutputType<orvane::ToolResultOutputContentError>(*result.result)) {
      // An error output may carry no error object; the content then stays empty.
      if (err->error) data.content = err->error->message();
    }
  }
  if (auto parsed = base::ParseJson(data.content); parsed && !parsed->is_null()) {
    data.state = base::SortKeys(*parsed);
  }
  return data;
}

// The whole of a turn's stream state; ChatStream forwards to it.
class ChatStream::Turn {
 public:
  explicit Turn(ChatStreamConfig config);

  void Send(StreamEventPayload payload);
  base::Status OnTextDelta(const std::string& delta);
  base::Status OnReasoningStart(const orvane::ReasoningContent& reasoning);
  base::Status OnReasoningDelta(const std::string& delta);
  base::Status OnReasoningEnd(const orvane::ReasoningContent& reasoning);
  base::Status OnToolCall(const orvane::ToolCallContent& call);
  base::Status OnToolResult(const orvane::ToolResultContent& result);
  base::Status OnStepFinish(const orvane::StepResult& step);
  ChatStreamOutcome Outcome() const;

 private:
  // The Locked methods expect the caller to hold mu_, so one callback can change the state and
  // send its event without another thread coming between.
  void SendLocked(StreamEventPayload payload) PELTO_REQUIRES(mu_);
  // The visible text of a chunk event: the streamed text without a leading "</think>",
  // trimmed, or empty while an artifact is open. Kept in step with each append, so
  // a delta costs its own length and the copy into its event.
  std::string_view VisibleLocked() PELTO_REQUIRES(mu_);
  void AppendLocked(std::string_view delta) PELTO_REQUIRES(mu_);

  const ChatStreamConfig config_;
  const base::TimeSource& time_;

  mutable base::Mutex mu_;
  std::string text_ PELTO_GUARDED_BY(mu_);
  std::string reasoning_ PELTO_GUARDED_BY(mu_);
  // Milliseconds from config_.start to the first text; 0 also means not measured yet.
  std::int64_t ttft_ PELTO_GUARDED_BY(mu_) = 0;
  bool in_tool_call_ PELTO_GUARDED_BY(mu_) = false;
  int tool_counter_ PELTO_GUARDED_BY(mu_) = 0;
  // Results that found no waiting call; used only to number them.
  std::size_t stray_results_ PELTO_GUARDED_BY(mu_) = 0;
  std::size_t skip_ PELTO_GUARDED_BY(mu_) = 0;                               // 8 when the text begins with "</think>"
  std::size_t first_visible_ PELTO_GUARDED_BY(mu_) = std::string::npos;      // first non-blank byte at or after skip_
  std::size_t blank_scan_ PELTO_GUARDED_BY(mu_) = 0;                         // bytes before this, from skip_, are blank
  std::size_t last_visible_ PELTO_GUARDED_BY(mu_) = std::string::npos;       // last non-blank byte
  // Start of the latest opening tag, and below it of the latest closing tag; npos while none has
  // been seen.
  std::size_t last_artifact_open_ PELTO_GUARDED_BY(mu_) = std::string::npos;
  std::size_t last_artifact_close_ PELTO_GUARDED_BY(mu_) = std::string::npos;
  // payloads_, calls_ and results_ run in parallel: index k is the same call in all three.
  // OnToolCall must grow them together, because OnToolResult indexes one by a position found in
  // another.
  std::vector<ChatToolPayload> payloads_ PELTO_GUARDED_BY(mu_);
  std::vector<orvane::ToolCallContent> calls_ PELTO_GUARDED_BY(mu_);
  std::vector<std::optional<ToolResultData>> results_ PELTO_GUARDED_BY(mu_);
  std::vector<orvane::Message> step_messages_ PELTO_GUARDED_BY(mu_);
};

// time_ is read from config_ and not from the moved-from parameter, which works because config_ is
// declared first and so initialised first. A given clock is held by reference and must outlive the
// turn.
ChatStream::Turn::Turn(ChatStreamConfig config)
    : config_(std::move(config)), time_(config_.time ? *config_.time : base::SystemTime()) {}

void ChatStream::Turn::Send(StreamEventPayload payload) {
  base::MutexLock lock(mu_);
  SendLocked(std::move(payload));
}

// Overwrites any session and message id the caller has set, so every event of the turn carries the
// same two. Without a sink it returns before any JSON is written.
void ChatStream::Turn::SendLocked(StreamEventPayload payload) {
  if (!config_.events) return;
  payload.SessionID = config_.session_id;
  payload.MessageID = config_.message_id;
  config_.events->Emit(kChatStreamEvent, StreamEventJson(payload));
}

// Updates the positions that VisibleLocked reads, so text_ must grow only through here. Example:
// "</think> Hi " gives skip_ 8, first_visible_ 9 and last_visible_ 10, and the visible text is
// "Hi". The tag counts only at byte 0; after a leading blank it stays part of the text.
void ChatStream::Turn::AppendLocked(std::string_view delta) {
  const std::size_t old = text_.size();
  text_.append(delta);
  // The prefix is decided once the text is long enough to hold it; until then nothing
  // after byte 0 has been taken as visible, so the scan simply restarts at 8.
  const std::size_t skip = std::string_view(text_).starts_with(kThinkClose) ? kThinkClose.size() : 0;
  if (skip != skip_) {
    skip_ = skip;
    first_visible_ = std::string::npos;
    blank_scan_ = skip;
  }
  // Resumes where the last append stopped, so a long run of leading blanks is not scanned again
  // for each delta. Once a visible byte is found the loop no longer runs.
  while (first_visible_ == std::string::npos && blank_scan_ < text_.size()) {
    if (!IsBlank(text_[blank_scan_])) {
      first_visible_ = blank_scan_;
    } else {
      ++blank_scan_;
    }
  }
  // Looks backwards through the new bytes only. If they are all blank the old position stands, and
  // the trailing blanks stay out of the visible text until something follows them.
  for (std::size_t i = text_.size(); i > old; --i) {
    if (!IsBlank(text_[i - 1])) {
      last_visible_ = i - 1;
      break;
    }
  }
  last_artifact_open_ = LastFrom(text_, kArtifactOpen, old, last_artifact_open_);
  last_artifact_close_ = LastFrom(text_, kArtifactClose, old, last_artifact_close_);
}

std::string_view ChatStream::Turn::VisibleLocked() {
  // Text that is nothing but "</think>" ends up here: last_visible_ is 7, but no visible byte
  // follows the tag.
  if (first_visible_ == std::string::npos || last_visible_ == std::string::npos || last_visible_ < first_visible_) {
    return {};
  }
  // An artifact is open when its latest opening tag has no closing tag after it. With an opening
  // at 10 nothing is visible; a closing at 40 brings back the whole text, artifact included; a
  // second opening at 60 hides it all again.
  if (last_artifact_open_ != std::string::npos &&
      (last_artifact_close_ == std::string::npos || last_artifact_close_ < last_artifact_open_)) {
    return {};
  }
  // The view points into text_ and is valid only until the next append, so callers copy it while
  // they hold the lock.
  return std::string_view(text_).substr(first_visible_, last_visible_ - first_visible_ + 1);
}

base::Status ChatStream::Turn::OnTextDelta(const std::string& delta) {
  base::MutexLock lock(mu_);
  // Taken before the tag checks, so a first delta that belongs to a tool call counts as well.
  if (ttft_ == 0 && !delta.empty()) {
    ttft_ = std::chrono::duration_cast<std::chrono::milliseconds>(time_.Now() - config_.start).count();
  }
  // A delta that carries a tag is dropped whole, text around the tag included.
  if (delta.find(kToolCallOpen) != std::string::npos) {
    in_tool_call_ = true;
    return base::Ok();
  }
  if (delta.find(kToolCallClose) != std::string::npos) {
    in_tool_call_ = false;
    return base::Ok();
  }
  if (in_tool_call_) return base::Ok();
  // Appended even while an open artifact keeps the text from being sent, so the outcome holds it
  // either way.
  AppendLocked(delta);
  if (auto visible = VisibleLocked(); !visible.empty()) {
    // Sends the whole visible text, not the delta: "Hel" and then "lo" go out as "Hel" and
    // "Hello".
    SendLocked({.Type = "chunk", .Content = std::string(visible)});
  }
  return base::Ok();
}

base::Status ChatStream::Turn::OnReasoningStart(const orvane::ReasoningContent& reasoning) {
  base::MutexLock lock(mu_);
  // Carries the text handed over with the start and leaves reasoning_ alone; only the deltas add
  // to it.
  SendLocked({.Type = "reasoning_start", .Reasoning = ModelReasoning{.Content = reasoning.text}});
  return base::Ok();
}

base::Status ChatStream::Turn::OnReasoningDelta(const std::string& delta) {
  base::MutexLock lock(mu_);
  // Grows over the whole turn and is not cleared between reasoning blocks, so each event repeats
  // all the reasoning so far.
  reasoning_ += delta;
  SendLocked({.Type = "reasoning", .Reasoning = ModelReasoning{.Content = reasoning_}});
  return base::Ok();
}

base::Status ChatStream::Turn::OnReasoningEnd(const orvane::ReasoningContent& reasoning) {
  base::MutexLock lock(mu_);
  SendLocked({.Type = "reasoning_end", .Reasoning = ModelReasoning{.Content = reasoning.text}});
  return base::Ok();
}

base::Status ChatStream::Turn::OnToolCall(const orvane::ToolCallContent& call) {
  base::MutexLock lock(mu_);
  const auto mapping = internal::MapToolName(call.tool_name);
  // The counter goes up only at the end, so it equals the index this call gets in payloads_. The
  // first call is "_tool_0", and OnToolResult forms the same id again from that index.
  auto id = fmt::format("{}_tool_{}", config_.assistant_message_id, tool_counter_);
  logger::Printf("🔧 [REAL STREAM] Tool call (loading): {} -> identifier={}, apiName={}", call.tool_name,
                 mapping.identifier, mapping.api_name);
  payloads_.push_back(ChatToolPayload{.APIName = mapping.api_name,
                                      .Arguments = call.input,
                                      .ID = std::move(id),
                                      .Identifier = mapping.identifier,
                                      .Type = mapping.type});
  calls_.push_back(call);
  // An empty slot marks the call as still waiting for its result.
  results_.emplace_back();
  // Lists every call of the turn so far, not just the new one.
  SendLocked({.Type = "tool_call", .Tools = payloads_});
  ++tool_counter_;
  return base::Ok();
}

base::Status ChatStream::Turn::OnToolResult(const orvane::ToolResultContent& result) {
  base::MutexLock lock(mu_);
  const auto mapping = internal::MapToolName(result.tool_name);
  auto data = ToolResultOf(result);
  if (data.content.size() <= kResultLogBytes) {
    logger::Printf("🔧 [REAL STREAM] Tool result: {} -> {}", result.tool_name, data.content);
  } else {
    logger::Printf("🔧 [REAL STREAM] Tool result: {} -> {}...", result.tool_name,
                   std::string_view(data.content).substr(0, kResultLogBytes));
  }
  // Tools run side by side, so results come in any order: the model's call id says
  // whose result this is. Failing that, the earliest call still waiting takes it.
  std::size_t k = calls_.size();
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    // A call that already has its result is passed over, so two calls with the same id each take
    // one result, the earlier call first. If the second of two calls finishes first, its result
    // goes to k = 1 and is sent with "_tool_1" and a message id ending in "_2".
    if (!results_[i] && calls_[i].tool_call_id == result.tool_call_id) {
      k = i;
      break;
    }
  }
  if (k == calls_.size()) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (!results_[i]) {
        k = i;
        break;
      }
    }
  }
  if (k == calls_.size()) {
    // No call is left for it: it is labelled after the calls and the strays before it,
    // and kept nowhere, since there is no call to store it with.
    k = calls_.size() + stray_results_++;
  } else {
    // Copied, because the content and state are still needed for the event below.
    results_[k] = data;
  }
  // The name, identifier and type come from the result's own tool name, while the arguments come
  // from the matched call. A stray has an index past the last payload, so its arguments are empty.
  StreamEventPayload payload{
      .Type = "tool_result",
      .Content = data.content,
      .ToolCallID = fmt::format("{}_tool_{}", config_.assistant_message_id, k),
      .ToolMsgID = fmt::format("tool_msg_{}_{}", config_.assistant_message_id, k + 1),
      .Plugin = ChatPluginPayload{.APIName = mapping.api_name,
                                  .Arguments = k < payloads_.size() ? payloads_[k].Arguments : std::string(),
                                  .Identifier = mapping.identifier,
                                  .Type = mapping.type},
      .PluginState = std::move(data.state),
  };
  SendLocked(std::move(payload));
  return base::Ok();
}

base::Status ChatStream::Turn::OnStepFinish(const orvane::StepResult& step) {
  base::MutexLock lock(mu_);
  // Messages pile up step after step, in the order in which the steps finish.
  step_messages_.insert(step_messages_.end(), step.messages.begin(), step.messages.end());
  return base::Ok();
}

ChatStream::ChatStream(ChatStreamConfig config) : turn_(std::make_unique<Turn>(std::move(config))) {}
ChatStream::~ChatStream() = default;

void ChatStream::Send(StreamEventPayload payload) { turn_->Send(std::move(payload)); }
// The block id is dropped here and in the reasoning callbacks: the turn keeps one text and one
// reasoning string, whichever block a delta belongs to.
base::Status ChatStream::OnTextDelta(const std::string&, const std::string& delta) { return turn_->OnTextDelta(delta); }
base::Status ChatStream::OnReasoningStart(const std::string&, const orvane::ReasoningContent& reasoning) {
  return turn_->OnReasoningStart(reasoning);
}
base::Status ChatStream::OnReasoningDelta(const std::string&, const std::string& delta) {
  return turn_->OnReasoningDelta(delta);
}
base::Status ChatStream::OnReasoningEnd(const std::string&, const orvane::ReasoningContent& reasoning) {
  return turn_->OnReasoningEnd(reasoning);
}
base::Status ChatStream::OnToolCall(const orvane::ToolCallContent& call) { return turn_->OnToolCall(call); }
base::Status ChatStream::OnToolResult(const orvane::ToolResultContent& result) { return turn_->OnToolResult(result); }
base::Status ChatStream::OnStepFinish(const orvane::StepResult& step) { return turn_->OnStepFinish(step); }
ChatStreamOutcome ChatStream::Outcome() const { return turn_->Outcome(); }

// Only logs: it takes no lock, sends no event and leaves the gathered state as it was.
void ChatStream::OnError(const base::Error& error) { logger::Printf("❌ [REAL STREAM] Agent stream error: {}", error); }

// The callbacks hold a plain pointer to this stream, and whatever was set in these slots of `call`
// before is replaced.
void ChatStream::Attach(orvane::AgentStreamCall& call) {
  call.on_step_finish = [this](const orvane::StepResult& s) { return OnStepFinish(s); };
  call.on_error = [this](const base::Error& e) { OnError(e); };
  call.on_text_delta = [this](const std::string& id, const std::string& d) { return OnTextDelta(id, d); };
  call.on_reasoning_start = [this](const std::string& id, const orvane::ReasoningContent& r) {
    return OnReasoningStart(id, r);
  };
  call.on_reasoning_delta = [this](const std::string& id, const std::string& d) { return OnReasoningDelta(id, d); };
  call.on_reasoning_end = [this](const std::string& id, const orvane::ReasoningContent& r) {
    return OnReasoningEnd(id, r);
  };
  call.on_tool_call = [this](const orvane::ToolCallContent& c) { return OnToolCall(c); };
  call.on_tool_result = [this](const orvane::ToolResultContent& r) { return OnToolResult(r); };
}

// Copies everything under one lock, so the parallel tool lists agree in length even if a callback
// is running on another thread.
ChatStreamOutcome ChatStream::Turn::Outcome() const {
  base::MutexLock lock(mu_);
  return ChatStreamOutcome{.text = text_,
                           .reasoning = reasoning_,
                           .ttft = ttft_,
                           .tool_payloads = payloads_,
                           .tool_calls = calls_,
                           .tool_results = results_,
                           .step_messages = step_messages_};
}

}  // namespace pelto::services
