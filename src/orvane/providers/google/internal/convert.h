// The framework's prompt and tools in the service's request layout.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "orvane/call.h"

namespace pelto::orvane::providers::google::internal {

using base::Json;

struct GooglePrompt {
  Json system_instruction{};  // a content without role; null when the prompt gave no system text
  Json contents = Json::array();
  std::vector<CallWarning> warnings{};
};

GooglePrompt ToGooglePrompt(const Prompt& prompt);

struct GoogleTools {
  Json declarations = Json::array();
  Json tool_config{};  // null when the call names no tool choice
  std::vector<CallWarning> warnings{};
};

GoogleTools ToGoogleTools(const std::vector<Tool>& tools, const std::optional<ToolChoice>& choice);

Json ConvertToSchema(const Json& schema);

// Gemma models take no system instruction: its text moves to the front of the first user
// turn. Applied only when `model_id` names a Gemma model.
void ApplyGemmaFold(std::string_view model_id, GooglePrompt& prompt);

}  // namespace pelto::orvane::providers::google::internal
