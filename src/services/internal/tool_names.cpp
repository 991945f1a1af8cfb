/*
 * Translates tool names in both directions between the model's form and the page's identifier and
 * API name. Both lookups read one fixed table: MapToolName finds an entry by its key, while
 * ModelToolName scans the values for a matching pair. A name the table lacks passes through
 * unchanged.
 */
#include "services/internal/tool_names.h"

namespace pelto::services::internal {

const std::map<std::string, ToolNameMapping, std::less<>>& ToolNameTable() {
  // Built by the first call, which the language makes thread-safe for a static local, and kept on
  // the heap without a delete, so references to it stay valid even during static destruction.
  static const auto* table = [] {
    auto* t = new std::map<std::string, ToolNameMapping, std::less<>>();
    auto add = [t](std::string model, std::string identifier, std::string api) {
      t->emplace(std::move(model),
                 ToolNameMapping{.identifier = std::move(identifier), .api_name = std::move(api), .type = "builtin"});
    };
    add("tolv-web-browsing__search", "tolv-web-browsing", "search");
    add("tolv-web-browsing__crawlSinglePage", "tolv-web-browsing", "crawlSinglePage");
    add("tolv-web-browsing__crawlMultiPages", "tolv-web-browsing", "crawlMultiPages");
    add("tolv-local-system__listLocalFiles", "tolv-local-system", "listLocalFiles");
    add("tolv-local-system__readLocalFile", "tolv-local-system", "readLocalFile");
    add("tolv-local-system__searchLocalFiles", "tolv-local-system", "searchLocalFiles");
    add("tolv-local-system__writeLocalFile", "tolv-local-system", "writeLocalFile");
    add("tolv-local-system__renameLocalFile", "tolv-local-system", "renameLocalFile");
    add("tolv-local-system__moveLocalFiles", "tolv-local-system", "moveLocalFiles");
    add("tolv-image-designer__text2image", "tolv-image-designer", "text2image");
    add("tolv-code-interpreter__python", "tolv-code-interpreter", "python");
    // The one entry whose key is not identifier, two underscores and API name, so the page's names
    // can't be had by splitting the key.
    add("calculator", "calculator", "calculate");
    add("tolv-image-describe__getImageDescription", "tolv-image-describe", "getImageDescription");
    return t;
  }();
  return *table;
}

ToolNameMapping MapToolName(std::string_view model_tool_name) {
  const auto& table = ToolNameTable();
  if (auto it = table.find(model_tool_name); it != table.end()) return it->second;
  return {.identifier = std::string(model_tool_name), .api_name = std::string(model_tool_name), .type = "builtin"};
}

std::string ModelToolName(std::string_view identifier, std::string_view api_name) {
  for (const auto& [model, mapping] : ToolNameTable()) {
    if (mapping.identifier == identifier && mapping.api_name == api_name) return model;
  }
  // With an empty identifier the API name stands in: ("", "run") gives "run".
  return std::string(identifier.empty() ? api_name : identifier);
}

}  // namespace pelto::services::internal
