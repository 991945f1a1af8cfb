// Shared helpers of the module's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "htmltomarkdown/htmltomarkdown.h"

namespace pelto::htmltomarkdown::testing {

// The page converter's Markdown for `html`, or "ERROR: <text>".
inline std::string Md(std::string_view html, std::vector<ConvertOptionFunc> opts = {}) {
  auto doc = ParseHTML(html);
  if (!doc) return "ERROR: " + doc.error().message();
  auto r = ConvertNode((*doc)->root(), opts);
  if (!r) return "ERROR: " + r.error().message();
  return r->content;
}

struct Case {
  std::string name;
  std::string html;
  std::string want;
};

}  // namespace pelto::htmltomarkdown::testing
