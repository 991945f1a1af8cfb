// The local runtime's stream processor (linked as its module's tests are): what a local
// model writes turns into the same text, reasoning and tool calls whatever pieces the
// tokens cut it into. The first byte picks the piece sizes; the rest is the output.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_target.h"
#include "orvane/providers/llama/internal/stream_processor.h"

namespace llama = pelto::orvane::providers::llama;
namespace orvane = pelto::orvane;

namespace {

// What a consumer keeps: runs of text and of reasoning, and the finished tool calls by
// name and input. Deltas of a tool's input are a preview, and a call's id and whether
// its start carries the name depend on whether it was streamed, so they are left out.
struct Outcome {
  std::vector<std::pair<std::string, std::string>> runs;
  bool has_tool_calls = false;
};

Outcome Run(std::string_view text, unsigned seed, bool whole) {
  Outcome out;
  auto add = [&out](std::string kind, const std::string& bytes) {
    if (!out.runs.empty() && out.runs.back().first == kind && kind != "call") {
      out.runs.back().second += bytes;
    } else {
      out.runs.emplace_back(std::move(kind), bytes);
    }
  };
  llama::StreamProcessor processor([&](const orvane::StreamPart& p) {
    if (p.type == orvane::kStreamTextDelta) add("text", p.delta);
    if (p.type == orvane::kStreamReasoningDelta) add("reasoning", p.delta);
    if (p.type == orvane::kStreamToolCall) add("call", p.tool_call_name + "\n" + p.tool_call_input);
    if (p.type == orvane::kStreamTextDelta || p.type == orvane::kStreamReasoningDelta ||
        p.type == orvane::kStreamToolInputDelta)
      PELTO_FUZZ_CHECK(!p.delta.empty());
  });
  if (whole) {
    processor.Process(text);
  } else {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t step = std::min<std::size_t>(1 + (seed % 7), text.size() - pos);
      seed = seed * 1103515245u + 12345u;
      processor.Process(text.substr(pos, step));
      pos += step;
    }
  }
  processor.Flush();
  out.has_tool_calls = processor.HasToolCalls();
  return out;
}

}  // namespace

PELTO_FUZZ_TARGET(llama_stream) {
  if (input.empty()) return;
  const unsigned seed = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const Outcome whole = Run(input, seed, true);
  const Outcome pieces = Run(input, seed, false);
  PELTO_FUZZ_CHECK(whole.runs == pieces.runs);
  PELTO_FUZZ_CHECK(whole.has_tool_calls == pieces.has_tool_calls);
}
