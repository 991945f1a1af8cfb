/*
 * Checks the encoders and decoders against fixed pairs of plain and encoded text in both
 * directions, then feeds the decoders malformed input. Some cases compare the full error text, so
 * a change of wording or byte offset fails here. UUIDs are random, so their form and distinctness
 * are tested instead of a value.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace pelto::base {
namespace {

TEST(EncodingTest, Base64RoundTripsAndRejectsJunk) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(c.plain)), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(AsText(*back), c.plain);
  }
  // In order: two lengths that are not a multiple of four, a third "=" where at most two are
  // stripped, a length of five, and "h" (33, binary 100001) leaving nonzero spare bits.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh=="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_EQ(Base64Decode("Zm9v!A==").error().message(), "illegal base64 data at input byte 4");
  // The two bytes give indexes 63, 63 and 56; 63 is "_" here and "/" in the standard alphabet.
  EXPECT_EQ(Base64UrlEncode("\xff\xfe"), "__4");
  EXPECT_EQ(AsText(*Base64UrlDecode("__4")), "\xff\xfe");
}

TEST(EncodingTest, Hex) {
  // The explicit length is needed because the data starts with a zero byte.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(AsText(*HexDecode("00AB10")), std::string_view("\x00\xab\x10", 3));
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(EncodingTest, PercentEncodingKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string plain;
    const char* encoded;
  } cases[] = {
      {"balance:0xAbC", "balance%3A0xAbC"},
      {"a/b?c#d%e f", "a%2Fb%3Fc%23d%25e%20f"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"x&y=z+1", "x%26y%3Dz%2B1"},
      {"Ünï", "%C3%9Cn%C3%AF"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"-_~AZaz09", "-_~AZaz09"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.plain), c.encoded) << c.plain;
    auto back = PercentDecode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(*PercentDecode("a%2fb+c"), "a/b+c");
  for (const char* bad : {"%", "%4", "%zz", "a%g0"}) EXPECT_FALSE(PercentDecode(bad)) << bad;
  // The message quotes the three characters from the "%" on, not the whole text.
  EXPECT_EQ(PercentDecode("a%g0").error().message(), "invalid URL escape \"%g0\"");
}

TEST(EncodingTest, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace pelto::base
