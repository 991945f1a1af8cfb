// A model file's chat template is outside input: whatever it holds, rendering answers
// a text or an error, within the output cap.
#include "fuzz_target.h"
#include "orvane/llamalib/template/template.h"

namespace ct = pelto::orvane::llamalib::chat_template;

PELTO_FUZZ_TARGET(chat_template) {
  static const std::vector<ct::TemplateMessage> kMessages = {
      ct::Chat{.role = "system", .content = "Be brief."},
      ct::Chat{.role = "user", .content = "What is 6 times 7?"},
      ct::Tool{.role = "assistant",
               .tool_calls = {{.function = {.name = "calculator", .arguments = {{"json", R"({"expression":"6*7"})"}}},
                               .id = "call_1"}}},
      ct::ToolResponse{.role = "tool", .name = "calculator", .content = "42", .tool_call_id = "call_1"},
      ct::Chat{.role = "assistant", .content = "42."},
  };
  auto rendered = ct::Apply(input, kMessages, /*add_generation_prompt=*/true);
  if (rendered) PELTO_FUZZ_CHECK(rendered->size() <= ct::kMaxOutputBytes);
}
