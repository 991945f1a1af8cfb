// How the page names the model's tools: the built-in tools by their plugin identifier
// and API name, every other tool by its own name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelto::services::internal {

struct ToolNameMapping {
  std::string identifier{};
  std::string api_name{};
  std::string type{};
  bool operator==(const ToolNameMapping&) const = default;
};

// Model's tool name (as registered) -> the page's names.
const std::map<std::string, ToolNameMapping, std::less<>>& ToolNameTable();

// A name outside the table maps to itself, type "builtin".
ToolNameMapping MapToolName(std::string_view model_tool_name);

// The inverse: the model's tool name of a page record. A pair outside the table is a
// tool that the page names by its own name, so the identifier (else the API name).
std::string ModelToolName(std::string_view identifier, std::string_view api_name);

}  // namespace pelto::services::internal
