// Turns the pieces of text a local generation produces (one per token) into stream parts:
// text, reasoning between "<think>"/"<thought>" and its closing tag, and tool calls
// between "<tool_call>" and "</tool_call>" or, in the native form some models write,
// between "<start_function_call>" and "<end_function_call>". The tags themselves are never
// emitted.
//
// A tag may be cut across pieces, so the end of what has arrived is held back until it is
// clear whether a tag begins there; at most the last 20 bytes wait (more when the
// start of a longer native-call mark stands at the end), and Flush emits them
// at the end of a generation. Where several tags stand in the buffer the earliest wins, so
// text reaches the consumer in the order the model wrote it.
//
// One processor serves one run of a stream, on one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "orvane/call.h"

namespace pelto::orvane::providers::llama {

class StreamProcessor {
 public:
  // Receives every part, in order; its answer is the stream's business, not ours.
  using Yield = std::function<void(const StreamPart&)>;

  explicit StreamProcessor(Yield yield);

  void Process(std::string_view piece);
  // Emits what is still held back; a reasoning or tool-call block left open is closed.
  void Flush();

  // A tool-call block was seen (whether or not it parsed): the finish reason is
  // "tool-calls".
  bool HasToolCalls() const { return has_tool_calls_; }

 private:
  enum class State { kText, kReasoning, kToolCall, kNativeCall };

  void EmitText(std::string_view bytes);
  void EmitReasoning(std::string_view bytes);
  void EmitToolInput(std::string_view bytes);
  void EndReasoning();
  void HandleToolCall(std::string_view unstreamed);
  void Emit(StreamPart part) { yield_(part); }

  Yield yield_;
  State state_ = State::kText;
  bool text_started_ = false;
  bool reasoning_started_ = false;
  bool tool_input_started_ = false;
  bool has_tool_calls_ = false;
  std::string buffer_;
  // The part of the current tool-call block already streamed as input deltas.
  std::string tool_body_;
  std::string tool_call_id_;
};

}  // namespace pelto::orvane::providers::llama
