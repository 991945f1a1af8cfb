#include "orvane/providers/llama/internal/stream_processor.h"

#include <array>
#include <utility>

#include "base/encoding.h"
#include "orvane/tools/tool_calls.h"

namespace pelto::orvane::providers::llama {

namespace {

// Text and reasoning parts are one block each for the whole stream.
constexpr std::string_view kBlockID = "0";

// Nothing is emitted while the buffer holds at most this many bytes without a tag, and
// this many stay behind after an emission: more than "</tool_call>" (12 bytes). The
// native call marks are longer, so an emission also stops where one of them may begin
// (see SettledEnd): no emission cuts a tag.
constexpr size_t kHoldBackLimit = 20;
constexpr size_t kHoldBack = 15;
constexpr std::string_view kLongTags[] = {"<start_function_call>", "<end_function_call>"};

struct Tag {
  std::string_view text;
  int next_state;  // 0 text, 1 reasoning, 2 tool call, 3 native function call
};

// Tags of each state, in priority order: a tie of positions goes to the earlier entry.
constexpr std::array<Tag, 4> kTextTags = {{
    {.text = "<think>", .next_state = 1},
    {.text = "<thought>", .next_state = 1},
    {.text = "<tool_call>", .next_state = 2},
    {.text = "<start_function_call>", .next_state = 3},
}};
constexpr std::array<Tag, 2> kReasoningTags = {{
    {.text = "</think>", .next_state = 0},
    {.text = "</thought>", .next_state = 0},
}};
constexpr std::array<Tag, 1> kToolCallTags = {{{.text = "</tool_call>", .next_state = 0}}};
constexpr std::array<Tag, 1> kNativeCallTags = {{{.text = "<end_function_call>", .next_state = 0}}};

struct Found {
  size_t pos = std::string::npos;
  const Tag* tag = nullptr;
};

// The earliest tag in `buffer`. Taking the first by priority wherever it stands would
// emit a whole tool-call block as text when "<think>" follows it in the same buffer.
template <size_t N>
Found FindEarliest(std::string_view buffer, const std::array<Tag, N>& tags) {
  Found found;
  for (const Tag& tag : tags) {
    size_t pos = buffer.find(tag.text);
    if (pos < found.pos) found = {.pos = pos, .tag = &tag};
  }
  return found;
}

// How much of `buffer` (longer than kHoldBackLimit) may go out: all but the last
// kHoldBack bytes, and nothing from where the start of a long tag stands at the end.
size_t SettledEnd(std::string_view buffer) {
  size_t cut = buffer.size() - kHoldBack;
  const size_t longest = kLongTags[0].size();
  for (size_t p = buffer.size() > longest ? buffer.size() - longest : 0; p < cut; ++p) {
    for (std::string_view tag : kLongTags) {
      if (tag.starts_with(buffer.substr(p))) return p;
    }
  }
  return cut;
}

}  // namespace

StreamProcessor::StreamProcessor(Yield yield) : yield_(std::move(yield)) {}

void StreamProcessor::Process(std::string_view piece) {
  buffer_.append(piece);
  for (;;) {
    Found found;
    switch (state_) {
      case State::kText: found = FindEarliest(buffer_, kTextTags); break;
      case State::kReasoning: found = FindEarliest(buffer_, kReasoningTags); break;
      case State::kToolCall: found = FindEarliest(buffer_, kToolCallTags); break;
      case State::kNativeCall: found = FindEarliest(buffer_, kNativeCallTags); break;
    }
    if (found.tag == nullptr) break;
    std::string_view before = std::string_view(buffer_).substr(0, found.pos);
    switch (state_) {
      case State::kText: EmitText(before); break;
      case State::kReasoning:
        EmitReasoning(before);
        EndReasoning();
        break;
      case State::kToolCall:
      case State::kNativeCall: HandleToolCall(before); break;
    }
    state_ = static_cast<State>(found.tag->next_state);
    buffer_.erase(0, found.pos + found.tag->text.size());
  }
  if (buffer_.size() <= kHoldBackLimit) return;
  std::string_view settled = std::string_view(buffer_).substr(0, SettledEnd(buffer_));
  switch (state_) {
    case State::kText: EmitText(settled); break;
    case State::kReasoning: EmitReasoning(settled); break;
    case State::kToolCall:
    case State::kNativeCall: EmitToolInput(settled); break;
  }
  buffer_.erase(0, settled.size());
}

void StreamProcessor::Flush() {
  if (buffer_.empty()) return;
  switch (state_) {
    case State::kText: EmitText(buffer_); break;
    case State::kReasoning:
      EmitReasoning(buffer_);
      EndReasoning();
      break;
    case State::kToolCall:
    case State::kNativeCall: HandleToolCall(buffer_); break;
  }
  buffer_.clear();
}

void StreamProcessor::EmitText(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!text_started_) {
    text_started_ = true;
    Emit({.type = StreamPartType(kStreamTextStart), .id = std::string(kBlockID)});
  }
  Emit({.type = StreamPartType(kStreamTextDelta), .id = std::string(kBlockID), .delta = std::string(bytes)});
}

void StreamProcessor::EmitReasoning(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!reasoning_started_) {
    reasoning_started_ = true;
    Emit({.type = StreamPartType(kStreamReasoningStart), .id = std::string(kBlockID)});
  }
  Emit({.type = StreamPartType(kStreamReasoningDelta), .id = std::string(kBlockID), .delta = std::string(bytes)});
}

void StreamProcessor::EndReasoning() {
  if (!reasoning_started_) return;
  reasoning_started_ = false;
  Emit({.type = StreamPartType(kStreamReasoningEnd), .id = std::string(kBlockID)});
}

void StreamProcessor::EmitToolInput(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!tool_input_started_) {
    // The name is not known until the block is complete.
    tool_call_id_ = base::NewUuid();
    tool_input_started_ = true;
    Emit({.type = StreamPartType(kStreamToolInputStart), .id = tool_call_id_});
  }
  tool_body_.append(bytes);
  Emit({.type = StreamPartType(kStreamToolInputDelta), .id = tool_call_id_, .delta = std::string(bytes)});
}

void StreamProcessor::HandleToolCall(std::string_view unstreamed) {
  has_tool_calls_ = true;
  const bool native = state_ == State::kNativeCall;
  std::string block = native ? "<start_function_call>" : "<tool_call>";
  block += tool_body_;
  block += unstreamed;
  block += native ? "<end_function_call>" : "</tool_call>";
  std::vector<ToolCall> calls = tools::ParseToolCalls(block);
  if (!calls.empty()) {
    const ToolCall& call = calls.front();
    if (!tool_input_started_) {
      tool_call_id_ = call.id;
      Emit({.type = StreamPartType(kStreamToolInputStart), .id = tool_call_id_, .tool_call_name = call.name});
    }
    Emit({.type = StreamPartType(kStreamToolInputEnd), .id = tool_call_id_});
    Emit({.type = StreamPartType(kStreamToolCall),
          .id = tool_call_id_,
          .tool_call_name = call.name,
          .tool_call_input = call.input});
  }
  tool_input_started_ = false;
  tool_body_.clear();
}

}  // namespace pelto::orvane::providers::llama
