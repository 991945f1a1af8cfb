// The CommonMark plugin: writes headings, emphasis, code, links, images, lists, block
// quotes, thematic breaks and line breaks as CommonMark, reshapes the tree first so
// the Markdown comes out well formed, and registers the escaping rules. Needs the base
// plugin registered on the same converter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "htmltomarkdown/converter.h"

namespace pelto::htmltomarkdown {

struct CommonmarkConfig {
  std::string em_delimiter;        // "*"
  std::string strong_delimiter;    // "**"
  std::string horizontal_rule;     // "* * *"
  std::string bullet_list_marker;  // "-"
  bool disable_list_end_comment = false;
  std::string code_block_fence;    // "```"
  std::string heading_style;       // "atx" or "setext"
  std::string link_style;          // "inlined" ("referenced_index", "referenced_short": text only)
  std::string link_empty_href_behavior;     // "render" or "skip"
  std::string link_empty_content_behavior;  // "render" or "skip"
};

// A configuration value that validation rejected.
struct ValidateConfigError {
  std::string key;
  std::string value;
  std::string pattern_description;
  std::string Message() const;  // "invalid value for Key:\"value\" must be ..."
};

using CommonmarkSetter = std::function<void(CommonmarkConfig&)>;
std::shared_ptr<Plugin> NewCommonmarkPlugin(std::vector<CommonmarkSetter> setters = {});

}  // namespace pelto::htmltomarkdown
