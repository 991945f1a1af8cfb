/*
 * Holds the RLP encoder and decoder to fixed hex strings. Items and integers are encoded, compared
 * as hex and decoded back to the value they started from, so both directions must agree. Malformed
 * input is matched against the exact error text, which makes the wording of the decoder's messages
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include "eth/rlp.h"

namespace pelto::eth::rlp {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes H(std::string_view hex) { return *ParseHexData(hex); }
Item S(std::string_view s) { return Item::String(B(s)); }
Item L(std::vector<Item> items) { return Item::List(std::move(items)); }

TEST(Rlp, SpecificationExamplesBothWays) {
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";
  struct Case {
    std::string name;
    Item item;
    std::string encoded;
  };
  // In the cat and dog list each string takes 1 + 3 bytes, so the payload is 8 and the header 0xc0
  // + 8 = 0xc8. A 56-byte string is the shortest that needs the long form: 0xb7 + 1 length byte,
  // then 0x38. substr(2) drops the "0x" that HexData puts in front.
  const std::vector<Case> cases = {
      {"dog", S("dog"), "0x83646f67"},
      {"cat dog list", L({S("cat"), S("dog")}), "0xc88363617483646f67"},
      {"empty string", S(""), "0x80"},
      {"empty list", L({}), "0xc0"},
      {"byte 0x00", Item::String({0x00}), "0x00"},
      {"byte 0x0f", Item::String({0x0f}), "0x0f"},
      {"byte 0x80", Item::String({0x80}), "0x8180"},
      {"integer 1024", Item::String({0x04, 0x00}), "0x820400"},
      {"set of three", L({L({}), L({L({})}), L({L({}), L({L({})})})}), "0xc7c0c1c0c3c0c1c0"},
      {"56-byte string", S(lorem), "0xb838" + HexData(B(lorem)).substr(2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexData(Encode(c.item)), c.encoded) << c.name;
    auto back = Decode(H(c.encoded));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.item) << c.name;
  }
}

TEST(Rlp, IntegersAreMinimalBigEndian) {
  struct Case {
    std::uint64_t value;
    std::string encoded;
  };
  // 127 is the last value that stands for itself; 128 needs the prefix 0x81. The largest value
  // fills eight bytes, hence 0x80 + 8 = 0x88.
  for (const Case& c : {Case{0, "0x80"}, Case{15, "0x0f"}, Case{127, "0x7f"}, Case{128, "0x8180"},
                        Case{1024, "0x820400"}, Case{0xffffffffffffffff, "0x88ffffffffffffffff"}}) {
    Bytes a, b;
    AppendUint(a, c.value);
    AppendUint(b, U256(c.value));
    EXPECT_EQ(HexData(a), c.encoded) << c.value;
    EXPECT_EQ(a, b) << c.value;
    EXPECT_EQ(*AsU64(*Decode(a)), c.value);
  }
  EXPECT_FALSE(AsUint(*Decode(H("0x820001"))));  // leading zero byte
  EXPECT_FALSE(AsUint(*Decode(H("0xc0"))));
  // Nine bytes holding 2^64, one more than a uint64 can carry.
  EXPECT_FALSE(AsU64(*Decode(H("0x89010000000000000000"))));
}

TEST(Rlp, LongListHeader) {
  Bytes payload;
  for (int i = 0; i < 20; ++i) AppendString(payload, B("abc"));  // 80 bytes
  Bytes out;
  AppendList(out, payload);
  // The 80-byte payload is past the short form, so the header is 0xf7 + 1 length byte, then the
  // length.
  EXPECT_EQ(out[0], 0xf8);
  EXPECT_EQ(out[1], 80);
  auto back = Decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->list.size(), 20u);
}

TEST(Rlp, RefusesNonCanonicalAndTruncatedInput) {
  // 112 hex digits are 56 bytes, enough to justify the long form, so only the leading zero is
  // wrong in the case that uses them.
  const std::string fifty_six(112, 'a');
  struct Case {
    std::string name;
    std::string encoded;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"long form for a short string", "0xb8026162", "rlp: non-canonical size information"},
      {"long form for a short list", "0xf803808080", "rlp: non-canonical size information"},
      {"leading zero in a length", "0xb90038" + fifty_six, "rlp: non-canonical size information"},
      {"single byte below 0x80 wrapped", "0x8105", "rlp: non-canonical size information"},
      {"string past the end", "0x83646f", "rlp: value size exceeds available input length"},
      {"length of length past the end", "0xb9", "rlp: value size exceeds available input length"},
      {"huge length", "0xbfffffffffffffffff", "rlp: value size exceeds available input length"},
      {"item past the end of its list", "0xc283646f67", "rlp: value size exceeds available input length"},
      {"bytes left over", "0x8000", "rlp: input contains more than one value (1 bytes left over)"},
      {"empty input", "0x", "rlp: value size exceeds available input length"},
  };
  for (const Case& c : cases) {
    auto r = Decode(H(c.encoded));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(Rlp, DeepNestingIsRefusedNotRecursedInto) {
  // 100000 nested lists, headers built from the inside out and then laid down outermost
  // first: deep enough to overflow the stack of a decoder that followed them.
  auto list_header = [](std::size_t n) {
    if (n < 56) return Bytes{static_cast<std::uint8_t>(0xc0 + n)};
    Bytes be;
    // Takes the low byte first and inserts at the front, which gives big-endian order: 300 becomes
    // 01 2c, and the prefix is 0xf7 + 2 = 0xf9.
    for (; n != 0; n >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(n & 0xff));
    be.insert(be.begin(), static_cast<std::uint8_t>(0xf7 + be.size()));
    return be;
  };
  std::vector<Bytes> headers;
  // Size of all that is encoded so far, which is the payload length of the next list out. The
  // first header is 0xc1 and raises it to 2.
  std::size_t inner = 1;  // the innermost empty list
  for (int i = 0; i < 100000; ++i) {
    headers.push_back(list_header(inner));
    inner += headers.back().size();
  }
  Bytes data;
  data.reserve(inner);
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) data.insert(data.end(), it->begin(), it->end());
  data.push_back(0xc0);
  ASSERT_EQ(data.size(), inner);
  auto r = Decode(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rlp: lists nested too deeply");
}

}  // namespace
}  // namespace pelto::eth::rlp
