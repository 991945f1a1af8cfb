/*
 * Checks how Markdown text is cut into chunks, each made of its text and a metadata map of the
 * headings in force there. The main test walks a table of inputs and the exact chunks expected;
 * the others cover leaving heading lines out, a configuration changed after construction, and the
 * messages for configurations that are refused. A splitter comes from New(), whose result is
 * tested before SplitText() is called on it.
 */
#include "mdsplitter/mdsplitter.h"

#include <gtest/gtest.h>

namespace pelto::mdsplitter {
namespace {

using Meta = std::map<std::string, std::string>;

// Each key is a heading marker and each value the metadata name its title is stored under, so "##
// A" yields {"h2", "A"}.
const SplitterConfig kH2H3{.headers = {{"##", "h2"}, {"###", "h3"}}};

TEST(SplitterTest, SectionsFollowHeadingsOutsideFences) {
  const struct {
    const char* name;
    std::string text;
    // In text order and compared whole. The newline between two sections belongs to neither:
    // "x\n##\ny" gives "x" and "##\ny", and a leading newline leaves an empty first chunk.
    std::vector<Chunk> want;
  } cases[] = {
      {"nested headings carry their parents",
       "## A\ntext a\n### B\ntext b\n## C\ntext c",
       {{"## A\ntext a", Meta{{"h2", "A"}}},
        {"### B\ntext b", Meta{{"h2", "A"}, {"h3", "B"}}},
        {"## C\ntext c", Meta{{"h2", "C"}}}}},
      {"a heading inside a backtick fence is text",
       "## A\n```\n## not\n```\nafter",
       {{"## A\n```\n## not\n```\nafter", Meta{{"h2", "A"}}}}},
      {"a heading inside a tilde fence is text",
       "## A\n~~~ python\n## not\n  ~~~\n## B",
       {{"## A\n~~~ python\n## not\n  ~~~", Meta{{"h2", "A"}}}, {"## B", Meta{{"h2", "B"}}}}},
      {"two groups of backticks on one line open no fence",
       "``` inline ```\n## A\nx",
       {{"``` inline ```", {}}, {"## A\nx", Meta{{"h2", "A"}}}}},
      {"a backtick fence is not closed by tildes",
       "```\n~~~\n## in\n```\n## out",
       {{"```\n~~~\n## in\n```", {}}, {"## out", Meta{{"h2", "out"}}}}},
      {"a fence never closed swallows the rest",
       "## A\n```\n## B\n### C",
       {{"## A\n```\n## B\n### C", Meta{{"h2", "A"}}}}},
      {"#, #### and ##x are text",
       "# top\n#### deep\n##x\n## real",
       {{"# top\n#### deep\n##x", {}}, {"## real", Meta{{"h2", "real"}}}}},
      {"a bare marker is a heading with empty text",
       "x\n##\ny",
       {{"x", {}}, {"##\ny", Meta{{"h2", ""}}}}},
      {"an empty first line is a section of its own",
       "\n## A\nx",
       {{"", {}}, {"## A\nx", Meta{{"h2", "A"}}}}},
      {"carriage returns stay in the text, not in the heading",
       "## A\r\nline\r\n### B\r",
       {{"## A\r\nline\r", Meta{{"h2", "A"}}}, {"### B\r", Meta{{"h2", "A"}, {"h3", "B"}}}}},
      {"indented headings and Unicode space around the title",
       "  ##\u3000Title\u00a0\nx",
       {{"  ##\u3000Title\u00a0\nx", {}}}},  // "##" is followed by a non-ASCII space: not a marker match
      {"an indented heading with spaced title", "  ##  T \u3000\nx", {{"  ##  T \u3000\nx", Meta{{"h2", "T"}}}}},
      {"a level-2 heading closes the open level 3",
       "### B\nb\n## C\n### D",
       {{"### B\nb", Meta{{"h3", "B"}}}, {"## C", Meta{{"h2", "C"}}}, {"### D", Meta{{"h2", "C"}, {"h3", "D"}}}}},
      {"blank lines form a section", "\n\n## A", {{"\n", {}}, {"## A", Meta{{"h2", "A"}}}}},
      {"empty text", "", {{"", {}}}},
  };
  auto splitter = New(&kH2H3);
  ASSERT_TRUE(splitter.has_value());
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the name
    // tells which row it was.
    EXPECT_EQ(splitter->SplitText(c.text), c.want) << c.name;
  }
}

TEST(SplitterTest, TrimHeadersLeavesHeadingLinesOut) {
  SplitterConfig config{.headers = {{"##", "h2"}, {"###", "h3"}}, .trim_headers = true};
  auto splitter = New(&config);
  ASSERT_TRUE(splitter.has_value());
  // "### B" and "## C" have no lines under them, so once their headings are left out they give no
  // chunk at all, not an empty one.
  EXPECT_EQ(splitter->SplitText("intro\n## A\na1\na2\n### B\n## C"),
            (std::vector<Chunk>{{"intro", {}}, {"a1\na2", Meta{{"h2", "A"}}}}));
}

TEST(SplitterTest, SplitterReadsTheConfigurationItWasGiven) {
  SplitterConfig config{.headers = {{"##", "h2"}}};
  auto splitter = New(&config);
  ASSERT_TRUE(splitter.has_value());
  // Added after New() on purpose: the splitter follows the caller's object instead of a copy, so
  // the object must outlive the splitter.
  config.headers["###"] = "h3";
  EXPECT_EQ(splitter->SplitText("### B"), (std::vector<Chunk>{{"### B", Meta{{"h3", "B"}}}}));
}

TEST(SplitterTest, NewRejectsBadConfigurations) {
  SplitterConfig empty;
  // One bad marker refuses the whole configuration, even beside a good one, and the message quotes
  // it.
  SplitterConfig lettered{.headers = {{"##", "h2"}, {"#a#", "x"}}};
  const struct {
    const SplitterConfig* config;
    const char* want;
  } cases[] = {
      {nullptr, "config cannot be nil"},
      {&empty, "no headers specified"},
      {&lettered, "header can only consist of '#': #a#"},
  };
  for (const auto& c : cases) {
    auto s = New(c.config);
    // Must stop the test here: error() is meaningful only when the result holds no splitter.
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace pelto::mdsplitter
