#include "htmltomarkdown/escape.h"

#include <gtest/gtest.h>

#include "htmltomarkdown/testing/test_util.h"

namespace pelto::htmltomarkdown {
namespace {

using testing::Case;
using testing::Md;
using testing::ReadCases;

// testdata/cases/escape.cases
TEST(MarkdownEscaping, EdgeCases) {
  const std::vector<Case> cases = ReadCases("escape.cases");
  EXPECT_EQ(cases.size(), 25u) << "a row of escape.cases went missing or was added without counting";
  for (const auto& c : cases) EXPECT_EQ(Md(c.html), c.want) << c.where << ": " << c.name;
}

TEST(MarkdownEscaping, BellByteFromThePage) {
  // The HTML parser already turns control bytes into U+FFFD; a tree from elsewhere
  // may still hold one, and it must not survive as a marker.
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"a\x07" "b", "ab"}, {"\x07" "x", "x"}, {"x\x07", "x"}}) {
    Document d;
    Node* p = d.NewElement("p");
    AppendChild(d.root(), p);
    AppendChild(p, d.NewText(text));
    auto r = ConvertNode(d.root());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, want);
  }
}

TEST(MarkdownEscaping, PassesDirectly) {
  EscapeCharSet chars;
  for (char32_t c : {'*', '#'}) chars.Add(c);
  // NUL becomes U+FFFD; only set members are marked; non-ASCII passes.
  EXPECT_EQ(EscapeContentWith(std::string_view("a\0*#\xC3\xA9", 6), chars),
            "a\xEF\xBF\xBD\x07*\x07#\xC3\xA9");
  std::vector<HandleUnEscapeFunc> detectors = {IsAtxHeader, IsBackslash};
  // A trailing marker is dropped; an undecided marker disappears.
  EXPECT_EQ(UnEscapeContentWith("a\x07", detectors), "a");
  EXPECT_EQ(UnEscapeContentWith("\x07# a \x07#", detectors), "\\# a #");
  // The scan skips what a detector covered: "###" gets one backslash.
  EXPECT_EQ(UnEscapeContentWith("\x07#\x07#\x07# x", detectors), "\\### x");
}

TEST(MarkdownEscaping, DetectorTable) {
  struct D {
    int (*fn)(const EscapedText&, std::size_t);
    std::string text;
    std::size_t index;
    int want;
  };
  const std::vector<D> cases = {
      {IsItalicOrBold, "\x07*a", 1, 1},        {IsItalicOrBold, "\x07* a", 1, -1},
      {IsItalicOrBold, "\x07*", 1, -1},         {IsBlockQuote, "  \x07>", 3, 1},
      {IsBlockQuote, "a\x07>", 2, -1},          {IsAtxHeader, "\x07#\x07#\tx", 1, 3},
      {IsAtxHeader, "\x07#", 1, 1},             {IsAtxHeader, "\x07#x", 1, -1},
      {IsSetextHeader, "a\n \x07=", 4, 1},      {IsSetextHeader, "a\n\n\x07=", 4, -1},
      {IsDivider, "\x07- - -", 1, 5},           {IsDivider, "\x07- -", 1, -1},
      {IsOrderedList, "12\x07.", 3, 1},         {IsOrderedList, "a2\x07. ", 3, -1},
      {IsUnorderedList, " \x07+ ", 2, 1},       {IsUnorderedList, "\x07+a", 1, -1},
      {IsImageOrLink, "\x07!\x07[", 1, -1},     {IsImageOrLink, "\x07![", 1, 1},
      {IsImageOrLink, "\x07[a]", 1, 1},         {IsImageOrLink, "\x07[a\n]", 1, -1},
      {IsFencedCode, "\x07~\x07`\x07~x", 1, 5}, {IsFencedCode, "\x07``", 1, -1},
      {IsInlineCode, "\x07`", 1, 1},            {IsBackslash, "\x07\\", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(EscapedText(c.text), c.index), c.want) << "text " << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace pelto::htmltomarkdown
