// Shared helpers of the module's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "htmltomarkdown/htmltomarkdown.h"
#include "testkit/case_file.h"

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
  std::string where{};  // the case file and line it came from
};

// The rows of testdata/cases/<file> (name, HTML, Markdown); a file that cannot be read, or
// a row without three fields, gives a case that fails with the reason.
inline std::vector<Case> ReadCases(const std::string& file) {
  auto rows = testkit::ReadCaseFile(std::string(PELTO_TESTDATA_DIR) + "/cases/" + file);
  if (!rows) return {Case{.name = file, .html = "", .want = "ERROR: " + rows.error().message()}};
  std::vector<Case> cases;
  for (const auto& row : *rows) {
    if (row.size() != 3) {
      cases.push_back(Case{.name = row.where, .html = "", .want = "a row needs name, HTML and Markdown"});
      continue;
    }
    cases.push_back(Case{.name = row[0], .html = row[1], .want = row[2], .where = row.where});
  }
  return cases;
}

}  // namespace pelto::htmltomarkdown::testing
