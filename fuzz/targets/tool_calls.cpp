// The textual tool-call parser in every form it reads: no input makes it fail or loop,
// blocks lie inside the text in order, and each call's input is a JSON object.
#include "base/json.h"
#include "fuzz_target.h"
#include "orvane/tools/tool_calls.h"

namespace tools = pelto::orvane::tools;

PELTO_FUZZ_TARGET(tool_calls) {
  std::vector<tools::ToolCallBlock> blocks = tools::ExtractToolCallBlocks(input);
  std::size_t last_end = 0;
  for (const auto& b : blocks) {
    PELTO_FUZZ_CHECK(b.start_index >= last_end && b.start_index < b.end_index && b.end_index <= input.size());
    PELTO_FUZZ_CHECK(pelto::base::ParseJson(b.json_content).has_value());
    last_end = b.end_index;
  }
  (void)tools::ExtractTextBeforeToolCalls(input, blocks);
  (void)tools::StripToolCallTags(input);
  for (const auto& call : tools::ParseToolCalls(input)) {
    auto parsed = pelto::base::ParseJson(call.input);
    PELTO_FUZZ_CHECK(parsed.has_value() && parsed->is_object());
  }
}
