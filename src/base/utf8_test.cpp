#include "base/utf8.h"

#include <gtest/gtest.h>

namespace pelto::base {
namespace {

TEST(Utf8Test, SequenceLengthsAndRejects) {
  struct Case {
    std::string_view bytes;
    std::size_t len;  // at offset 0
  } cases[] = {
      {"a", 1},
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xc3", 0},              // cut short
      {"\x80", 0},              // stray continuation
      {"\xc0\xaf", 0},          // overlong
      {"\xe0\x80\xaf", 0},      // overlong
      {"\xed\xa0\x80", 0},      // surrogate half
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8SequenceLength(c.bytes, 0), c.len) << testing::PrintToString(c.bytes);
}

TEST(Utf8Test, DecodeForwardAndBackward) {
  std::string_view s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff";
  std::vector<char32_t> forward;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) forward.push_back(DecodeRune(s, i, &n));
  EXPECT_EQ(forward, (std::vector<char32_t>{U'a', U'é', U'€', U'😀', kReplacementChar}));
  std::vector<char32_t> backward;
  for (std::size_t end = s.size(), n = 0; end > 0; end -= n) backward.insert(backward.begin(), DecodeLastRune(s, end, &n));
  EXPECT_EQ(backward, forward);

  std::string out;
  for (char32_t c : {U'a', U'é', U'€', U'😀', char32_t{0xD800}}) AppendRune(out, c);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd");
}

// Validation skips ASCII a word at a time, so a bad byte must be found whatever its
// offset from the start of a word, and a sequence may straddle two words.
TEST(Utf8Test, ValidationFindsAFaultAtEveryOffsetAroundAWord) {
  struct Piece {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Piece pieces[] = {
      {"two-byte", "\xc3\xa9", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"stray continuation", "\x80", false},
      {"truncated three-byte", "\xe2\x82", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"overlong", "\xc0\xaf", false},
      {"above the last code point", "\xf4\x90\x80\x80", false},
  };
  for (const Piece& p : pieces) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 9}) {
        std::string s = std::string(before, 'a') + p.bytes + std::string(after, 'b');
        EXPECT_EQ(IsValidUtf8(s), p.valid) << p.name << " after " << before << " bytes, " << after << " after";
      }
    }
  }
  EXPECT_TRUE(IsValidUtf8(std::string(64, 'x')));
  EXPECT_TRUE(IsValidUtf8(""));
}

TEST(Utf8Test, RepairReplacesEachInvalidByte) {
  EXPECT_TRUE(IsValidUtf8("plain \xc3\xa9"));
  EXPECT_FALSE(IsValidUtf8("a\xc3"));
  EXPECT_EQ(ToValidUtf8("a\xc3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xff\xfe!"), "\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_EQ(ToValidUtf8("ok"), "ok");
}

TEST(Utf8Test, QuoteTextEscapesWhatCouldHideInAnErrorText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"0xnope", R"("0xnope")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // characters kept
      {"\x89PNG", R"("\x89PNG")"},                                          // an invalid byte
      {"a\xc3", R"("a\xc3")"},                                              // a sequence cut short
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.in;
}

TEST(Utf8Test, PrintableExcerptIsOneShortLine) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"upstream exploded\n", 10, "upstream e..."},
      {"  <html>\n<body>\"x\"</body>\r\n", 100, R"(<html>\n<body>"x"</body>)"},
      {"short", 5, "short"},                                   // exactly the limit: not cut
      {"caf\xc3\xa9\xe2\x82\xac!", 5, "caf\xc3\xa9\xe2\x82\xac..."},  // characters, not bytes
      {std::string("a\0\x1b[31m", 6), 3, R"(a\x00\x1b...)"},
      {"\x89PNG", 10, R"(\x89PNG)"},
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableExcerpt(c.in, c.max), c.out) << c.in;
  EXPECT_EQ(PrintableExcerpt(std::string(20u << 20, 'x'), 200).size(), 203u);
}

TEST(Utf8Test, ToLowerUnicodeUsesSimpleMapping) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"README.md", "readme.md"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"İ", "i"},            // two bytes become one
      {"Ⱥ", "ⱥ"},            // two bytes become three
      {"a\xff" "B", "a\xff" "b"},  // an invalid byte stays
      {"", ""},
      // ASCII is lowered eight bytes at a time: the neighbours of 'A'..'Z' stay, and runs
      // end at a word's edge, inside a word, and at the text's end.
      {"@ABCXYZ[`abcxyz{~\x7f\x01", "@abcxyz[`abcxyz{~\x7f\x01"},
      {"0123456\u00c4BCDEFGHIJ", "0123456\u00e4bcdefghij"},
      {"ABCDEFGH\xffIJKLMNOPQRS", "abcdefgh\xffijklmnopqrs"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ\u0130", "abcdefghijklmnopqrstuvwxyzi"},
  };
  std::string reused = "stale text that must not survive";
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
    ToLowerUnicodeInto(c.in, reused);
    EXPECT_EQ(reused, c.want) << c.in;
  }
}

TEST(Utf8Test, TrimUnicodeSpaceKeepsInnerSpaceAndInvalidBytes) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {" \t\r\n a b \n", "a b"},
      {"\u3000\u00a0x\u2009\u0085", "x"},  // ideographic, no-break, thin space, next line
      {"\u200bx", "\u200bx"},              // a zero-width space is not white space
      {"\xff ", "\xff"},                   // nor is an invalid byte
      {" \xe3\x80", "\xe3\x80"},           // a cut-short sequence stays
      {"\u3000", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << testing::PrintToString(c.in);
}

// The inlined form skips the call only when both ends are plain ASCII marks; every other
// end, white space of either kind or a byte of a longer character, takes the full trim.
TEST(Utf8Test, FastTrimAgreesWithTheFullOne) {
  const std::string_view cases[] = {
      "a",        "ab",      "x\v",        "\fx",   "\tx\r",     "\x1fx\x7f",  "\x08x\x0e", "a\u00a0",
      "\u00a0a", "a\u3000", "\u0085a b", "a\xff", "\xe3\x80" "a", " ",       "",          "\u3000",
      " \u00a0x ", "\t x \n", " \t\r\n", "  \u3000", " a\xff ", "\n\xe3\x80" "a\v", " \u2009a\u2009 ",
  };
  for (std::string_view in : cases) {
    EXPECT_EQ(TrimUnicodeSpaceFast(in), TrimUnicodeSpace(in)) << testing::PrintToString(in);
  }
  EXPECT_EQ(TrimUnicodeSpaceFast("\x1fx\x7f"), "\x1fx\x7f");
  EXPECT_EQ(TrimUnicodeSpaceFast("a\u00a0"), "a");
}

}  // namespace
}  // namespace pelto::base
