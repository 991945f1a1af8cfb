/*
 * Checks the "commonmark" plugin through a whole converter: one test compares rows of a case file
 * with their expected Markdown, the other changes a single config field per conversion. Errors are
 * compared as text as well, since the helper turns a failed result into a string that starts with
 * "ERROR: ".
 */
#include "htmltomarkdown/internal/commonmark.h"

#include <gtest/gtest.h>

#include "htmltomarkdown/internal/prepare.h"
#include "htmltomarkdown/testing/test_util.h"

namespace pelto::htmltomarkdown {
namespace {

using testing::Case;
using testing::Md;
using testing::ReadCases;

// testdata/cases/commonmark.cases
TEST(CommonmarkRules, EdgeCases) {
  const std::vector<Case> cases = ReadCases("commonmark.cases");
  EXPECT_EQ(cases.size(), 36u) << "a row of commonmark.cases went missing or was added without counting";
  // A failed row does not stop the loop, so one run reports all mismatches with their place in the
  // case file.
  for (const auto& c : cases) EXPECT_EQ(Md(c.html), c.want) << c.where << ": " << c.name;
}

// A plugin that fails to initialize does not stop construction; its error is stored and comes back
// from ConvertString, so the constructor needs no check here.
std::string WithConfig(std::string_view html, CommonmarkSetter setter) {
  Converter conv({WithPlugins({NewBasePlugin(), NewCommonmarkPlugin({std::move(setter)})})});
  auto r = conv.ConvertString(html);
  return r ? *r : "ERROR: " + r.error().message();
}

TEST(CommonmarkRules, Configuration) {
  auto setext = [](CommonmarkConfig& c) { c.heading_style = "setext"; };
  // Setext has forms for levels 1 and 2 alone, so the h3 keeps its "###".
  EXPECT_EQ(WithConfig("<h1>ab</h1><h3>c</h3>", setext), "ab\n===\n\n### c");
  EXPECT_EQ(WithConfig("<h2>a#b</h2>", setext), "a#b\n---");
  EXPECT_EQ(WithConfig("<p><a href=\"/x\">t</a></p>",
                       [](CommonmarkConfig& c) { c.link_style = "referenced_index"; }),
            "t");
  EXPECT_EQ(WithConfig("<p><a>t</a></p>", [](CommonmarkConfig& c) { c.link_empty_href_behavior = "skip"; }),
            "t");
  EXPECT_EQ(WithConfig("<ul><li>a</li></ul><ul><li>b</li></ul>",
                       [](CommonmarkConfig& c) { c.disable_list_end_comment = true; }),
            "- a\n\n- b");
  EXPECT_EQ(WithConfig("<p>a</p>", [](CommonmarkConfig& c) { c.em_delimiter = "x"; }),
            "ERROR: error while initializing \"commonmark\" plugin: invalid value for "
            "EmDelimiter:\"x\" must be exactly 1 character of \"*\" or \"_\"");
  EXPECT_EQ(WithConfig("<p>a</p>", [](CommonmarkConfig& c) { c.link_style = "ref"; }),
            "ERROR: error while initializing \"commonmark\" plugin: invalid value for "
            "LinkStyle:\"ref\" must be one of \"inlined\", \"referenced_index\" or "
            "\"referenced_short\"");
  // Validation counts characters only.
  EXPECT_EQ(WithConfig("<p><i>a</i></p>", [](CommonmarkConfig& c) { c.em_delimiter = "_"; }), "_a_");
}

}  // namespace
}  // namespace pelto::htmltomarkdown
