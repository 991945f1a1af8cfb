/*
 * Checks the text helpers in two ways. A table pairs a call on a hand-picked input with the exact
 * text it must give, covering code fences, line-feed trimming, hard breaks, quoting and
 * surrounding blanks. A second test feeds random strings to the hard-break trim and compares it
 * with three plain replacements run one after another, which serve as the reference.
 */
#include "htmltomarkdown/internal/textutils.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace pelto::htmltomarkdown {
namespace {

// One table row; the call is stored as a function so that it runs inside the checking loop, where
// a mismatch is reported under the row's name.
struct TextCase {
  std::string name;
  std::function<std::string()> run;
  std::string want;
};

TEST(TextHelpers, EdgeCases) {
  const std::vector<TextCase> cases = {
      {"fence of three backticks content", [] { return CalculateCodeFence('`', "a```b"); }, "````"},
      {"fence of one backtick content", [] { return CalculateCodeFence('`', "a`b"); }, "```"},
      {"fence without the character", [] { return CalculateCodeFence('~', "abc"); }, "~~~"},
      {"fence of a run of five", [] { return CalculateCodeFence('`', "`````"); }, "``````"},
      {"inline code collapse", [] { return CollapseInlineCodeContent(" \nfoo\t   bar\n"); }, "foo bar"},
      {"inline code keeps carriage returns", [] { return CollapseInlineCodeContent("a\rb"); }, "a\rb"},
      {"five line feeds to two", [] { return TrimConsecutiveNewlines("a\n\n\n\n\nb"); }, "a\n\nb"},
      {"space-only line counts as empty",
       [] { return TrimConsecutiveNewlines("a\n\n   \n\nb"); }, "a\n\nb"},
      {"hard break survives", [] { return TrimConsecutiveNewlines("a  \nb"); }, "a  \nb"},
      {"tab is content", [] { return TrimConsecutiveNewlines("a\n\n\t\n\nb"); }, "a\n\n\t\n\nb"},
      {"hard break before paragraph break",
       [] { return TrimUnnecessaryHardLineBreaks("a  \n\nb"); }, "a\n\nb"},
      {"single hard break kept", [] { return TrimUnnecessaryHardLineBreaks("a  \nb"); }, "a  \nb"},
      {"hard break then spaced line",
       [] { return TrimUnnecessaryHardLineBreaks("a  \n  \nb"); }, "a\n\nb"},
      {"delimiter per line, blank middle line untouched",
       [] { return DelimiterForEveryLine(" a \n  \nb", "**"); }, " **a** \n  \n**b**"},
      {"escape multi line with trailing line feed", [] { return EscapeMultiLine("a\nb\n"); },
       "a  \nb  \n\\\n"},
      {"escape multi line single line unchanged", [] { return EscapeMultiLine("  a  "); }, "  a  "},
      {"escape multi line keeps existing hard break", [] { return EscapeMultiLine("a  \n b"); },
       "a  \nb"},
      {"quotes: empty", [] { return SurroundByQuotes(""); }, ""},
      {"quotes: plain", [] { return SurroundByQuotes("t"); }, "\"t\""},
      {"quotes: double only", [] { return SurroundByQuotes("a \"b\""); }, "'a \"b\"'"},
      {"quotes: single only", [] { return SurroundByQuotes("it's"); }, "\"it's\""},
      {"quotes: both", [] { return SurroundByQuotes("it's \"x\""); }, "\"it's \\\"x\\\"\""},
      {"surrounding: unicode spaces",
       [] {
         // The parts are views into the literal, which lives as long as the program, so joining
         // them afterwards is valid.
         auto s = SurroundingSpaces("\xC2\xA0 a b \n");
         return "[" + std::string(s.leading) + "|" + std::string(s.middle) + "|" +
                std::string(s.trailing) + "]";
       },
       "[\xC2\xA0 |a b| \n]"},
      {"surrounding: blank only",
       [] {
         // The trailing scan runs first and eats both blanks, leaving nothing for the leading
         // scan; that is why the blanks are expected in the third part.
         auto s = SurroundingSpaces("  ");
         return "[" + std::string(s.leading) + "|" + std::string(s.middle) + "|" +
                std::string(s.trailing) + "]";
       },
       "[||  ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// The hard-break trim searches from line feed to line feed; on texts made only of blanks,
// line feeds and letters, where matches overlap, chain and abut, it must agree with the
// plain pattern replacement applied in the same order.
TEST(TextHelpers, HardBreakTrimAgreesWithPlainReplacement) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The blank is listed twice, giving it half of the draws, because the patterns need two blanks
  // before a line feed.
  const char alphabet[] = {' ', ' ', '\n', 'a'};
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = alphabet[rng() % 4];
    // The innermost replacement runs first, and the order matters: "a  \n  \n\nb" becomes "a
    // \n\n\nb" here, while starting with the second pattern would give "a\n\n\nb".
    std::string want = ReplaceAll(ReplaceAll(ReplaceAll(text, "  \n\n", "\n\n"), "  \n  \n", "\n\n"), "  \n \n", "\n\n");
    ASSERT_EQ(TrimUnnecessaryHardLineBreaks(text), want) << "text: [" << text << "]";
  }
}

}  // namespace
}  // namespace pelto::htmltomarkdown
