#include "services/chat_stream.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "logger/logger.h"
#include "services/internal/tool_names.h"

namespace pelto::services {
namespace {

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kArtifactOpen = "<tolvArtifact";
constexpr std::string_view kArtifactClose = "</tolvArtifact>";
constexpr std::size_t kResultLogBytes = 50;

// The blanks that trimming removes, as base::TrimSpace has them.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The last start of `tag` that ends at or after `from`, else `last`.
std::size_t LastFrom(std::string_view text, std::string_view tag, std::size_t from, std::size_t last) {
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

ToolResultData ToolResultOf(const orvane::ToolResultContent& result) {
  ToolResultData data;
  if (result.result) {
    if (const auto* text = orvane::AsToolResultOutputType<orvane::ToolResultOutputContentText>(*result.result)) {
      data.Content = text->text;
    } else if (const auto* err = orvane::AsToolResultOutputType<orvane::ToolResultOutputContentError>(*result.result)) {
      if (err->error) data.Content = err->error->message();
    }
  }
  if (auto parsed = base::ParseJson(data.Content); parsed && !parsed->is_null()) {
    data.State = base::SortKeys(*parsed);
  }
  return data;
}

ChatStream::ChatStream(ChatStreamConfig config)
    : config_(std::move(config)), time_(config_.time ? *config_.time : base::SystemTime()) {}

void ChatStream::Send(StreamEventPayload payload) {
  base::MutexLock lock(mu_);
  SendLocked(std::move(payload));
}

void ChatStream::SendLocked(StreamEventPayload payload) {
  if (!config_.events) return;
  payload.SessionID = config_.session_id;
  payload.MessageID = config_.message_id;
  config_.events->Emit(kChatStreamEvent, StreamEventJson(payload));
}

void ChatStream::AppendLocked(std::string_view delta) {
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
  while (first_visible_ == std::string::npos && blank_scan_ < text_.size()) {
    if (!IsBlank(text_[blank_scan_])) {
      first_visible_ = blank_scan_;
    } else {
      ++blank_scan_;
    }
  }
  for (std::size_t i = text_.size(); i > old; --i) {
    if (!IsBlank(text_[i - 1])) {
      last_visible_ = i - 1;
      break;
    }
  }
  last_artifact_open_ = LastFrom(text_, kArtifactOpen, old, last_artifact_open_);
  last_artifact_close_ = LastFrom(text_, kArtifactClose, old, last_artifact_close_);
}

std::string_view ChatStream::VisibleLocked() {
  if (first_visible_ == std::string::npos || last_visible_ == std::string::npos || last_visible_ < first_visible_) {
    return {};
  }
  if (last_artifact_open_ != std::string::npos &&
      (last_artifact_close_ == std::string::npos || last_artifact_close_ < last_artifact_open_)) {
    return {};
  }
  return std::string_view(text_).substr(first_visible_, last_visible_ - first_visible_ + 1);
}

base::Status ChatStream::OnTextDelta(const std::string&, const std::string& delta) {
  base::MutexLock lock(mu_);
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
  AppendLocked(delta);
  if (auto visible = VisibleLocked(); !visible.empty()) {
    SendLocked({.Type = "chunk", .Content = std::string(visible)});
  }
  return base::Ok();
}

base::Status ChatStream::OnReasoningStart(const std::string&, const orvane::ReasoningContent& reasoning) {
  base::MutexLock lock(mu_);
  SendLocked({.Type = "reasoning_start", .Reasoning = ModelReasoning{.Content = reasoning.text}});
  return base::Ok();
}

base::Status ChatStream::OnReasoningDelta(const std::string&, const std::string& delta) {
  base::MutexLock lock(mu_);
  reasoning_ += delta;
  SendLocked({.Type = "reasoning", .Reasoning = ModelReasoning{.Content = reasoning_}});
  return base::Ok();
}

base::Status ChatStream::OnReasoningEnd(const std::string&, const orvane::ReasoningContent& reasoning) {
  base::MutexLock lock(mu_);
  SendLocked({.Type = "reasoning_end", .Reasoning = ModelReasoning{.Content = reasoning.text}});
  return base::Ok();
}

base::Status ChatStream::OnToolCall(const orvane::ToolCallContent& call) {
  base::MutexLock lock(mu_);
  const auto mapping = internal::MapToolName(call.tool_name);
  auto id = fmt::format("{}_tool_{}", config_.assistant_message_id, tool_counter_);
  logger::Printf("🔧 [REAL STREAM] Tool call (loading): {} -> identifier={}, apiName={}", call.tool_name,
                 mapping.Identifier, mapping.APIName);
  payloads_.push_back(ChatToolPayload{.APIName = mapping.APIName,
                                      .Arguments = call.input,
                                      .ID = std::move(id),
                                      .Identifier = mapping.Identifier,
                                      .Type = mapping.Type});
  calls_.push_back(call);
  results_.emplace_back();
  SendLocked({.Type = "tool_call", .Tools = payloads_});
  ++tool_counter_;
  return base::Ok();
}

base::Status ChatStream::OnToolResult(const orvane::ToolResultContent& result) {
  base::MutexLock lock(mu_);
  const auto mapping = internal::MapToolName(result.tool_name);
  auto data = ToolResultOf(result);
  if (data.Content.size() <= kResultLogBytes) {
    logger::Printf("🔧 [REAL STREAM] Tool result: {} -> {}", result.tool_name, data.Content);
  } else {
    logger::Printf("🔧 [REAL STREAM] Tool result: {} -> {}...", result.tool_name,
                   std::string_view(data.Content).substr(0, kResultLogBytes));
  }
  // Tools run side by side, so results come in any order: the model's call id says
  // whose result this is. Failing that, the earliest call still waiting takes it.
  std::size_t k = calls_.size();
  for (std::size_t i = 0; i < calls_.size(); ++i) {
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
    results_[k] = data;
  }
  StreamEventPayload payload{
      .Type = "tool_result",
      .Content = data.Content,
      .ToolCallID = fmt::format("{}_tool_{}", config_.assistant_message_id, k),
      .ToolMsgID = fmt::format("tool_msg_{}_{}", config_.assistant_message_id, k + 1),
      .Plugin = ChatPluginPayload{.APIName = mapping.APIName,
                                  .Arguments = k < payloads_.size() ? payloads_[k].Arguments : std::string(),
                                  .Identifier = mapping.Identifier,
                                  .Type = mapping.Type},
      .PluginState = std::move(data.State),
  };
  SendLocked(std::move(payload));
  return base::Ok();
}

base::Status ChatStream::OnStepFinish(const orvane::StepResult& step) {
  base::MutexLock lock(mu_);
  step_messages_.insert(step_messages_.end(), step.messages.begin(), step.messages.end());
  return base::Ok();
}

void ChatStream::OnError(const base::Error& error) { logger::Printf("❌ [REAL STREAM] Agent stream error: {}", error); }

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

ChatStreamOutcome ChatStream::Outcome() const {
  base::MutexLock lock(mu_);
  return ChatStreamOutcome{.Text = text_,
                           .Reasoning = reasoning_,
                           .TTFT = ttft_,
                           .ToolPayloads = payloads_,
                           .ToolCalls = calls_,
                           .ToolResults = results_,
                           .StepMessages = step_messages_};
}

}  // namespace pelto::services
