/*
 * Checks the hash, address, quantity and integer helpers against fixed values, mostly as tables of
 * input and expected result that one test loops over. The text streamed after an expectation names
 * the failing row. Parsers are tried on accepted and refused texts, and the integer cases sit on
 * the edges of 64 and 256 bits. The tests share one small hex helper and no state, so they may run
 * in any order.
 */
#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/bytes.h"
#include "eth/keccak.h"

namespace pelto::eth {
namespace {

// Dereferences without a check, so it is only for literals known to be valid quantities.
U256 FromHexU(std::string_view hex) { return *ParseQuantity(hex); }

// These are digests of Keccak-256 with its original padding; the standardized SHA3-256 gives other
// values for the same inputs.
TEST(Keccak256, PublishedDigests) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  for (const Case& c : {
           Case{"", "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
           Case{"abc", "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
       }) {
    EXPECT_EQ(Keccak256(c.input).Hex(), c.digest) << c.input;
  }
}

TEST(Keccak256, ProxySlotsAreHashesMinusOne) {
  struct Case {
    std::string_view preimage;
    std::string_view slot;
  };
  for (const Case& c : {
           Case{"eip1967.proxy.implementation", "0x360894a13ba1a3210667c828492db98dca3e2076cc3735a920a3ca505d382bbc"},
           Case{"eip1967.proxy.beacon", "0xa3f0ad74e5423aebfd80d3ef4346578335a9a72aeaee59ff6cb3582b35133d50"},
       }) {
    Hash h = Keccak256(c.preimage);
    // EIP-1967 places a proxy's slots at the hash of a label minus one. The digest is read as a
    // big-endian number, lowered by one and written back at the full 32 bytes, so leading zeros
    // would survive.
    auto v = *FromBigEndian(h.view());
    Hash slot;
    slot.bytes = ToBytes32(v - 1);
    EXPECT_EQ(slot.Hex(), c.slot) << c.preimage;
  }
}

// The five bytes are cut into three and two; the digest must depend on the bytes alone, not on
// where they are cut.
TEST(Keccak256, PiecesHashLikeTheirConcatenation) {
  Bytes a = {1, 2, 3}, b = {4, 5};
  Bytes ab = {1, 2, 3, 4, 5};
  EXPECT_EQ(Keccak256({ByteView(a), ByteView(b)}), Keccak256(ByteView(ab)));
}

// Each text must come back unchanged from parsing and checksum writing, while Hex() drops the
// case.
TEST(Address, Eip55Examples) {
  for (std::string_view want : {
           "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
           "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
           "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
       }) {
    auto a = ParseAddress(want);
    ASSERT_TRUE(a) << want << ": " << a.error().message();
    // The all-caps and all-lower examples have no letters whose case the hash would flip.
    EXPECT_EQ(ChecksumHex(*a), want);
    std::string lower(want);
    // std::tolower is undefined for negative values other than EOF, so each char goes through
    // unsigned char first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(a->Hex(), lower);
  }
}

// Only mixed case claims a checksum. Besides two wrong checksums, the refused rows have no prefix,
// one digit too few, one byte too many, a character that is not hex, or no digits.
TEST(Address, StrictParserCases) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (const Case& c : {
           Case{"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", true},
           Case{"0X5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", true},
           Case{"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", true},  // all lower: no checksum claimed
           Case{"0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED", true},  // all upper: no checksum claimed
           Case{"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD", false},  // one letter's case changed
           Case{"0x5AAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", false},
           Case{"5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", false},
           Case{"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe", false},
           Case{"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed00", false},
           Case{"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeg", false},
           Case{"0x", false},
           Case{"", false},
       }) {
    EXPECT_EQ(IsValidAddress(c.text), c.ok) << c.text;
  }
}

TEST(Address, LenientConversion) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Kept as named strings because the table holds views, which must not outlive their text.
  const std::string forty_one_bytes = "0xff" + std::string(80, '1');
  const std::string nineteen_bytes = std::string(38, 'a');
  for (const Case& c : {
           Case{"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
           Case{"5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
           Case{"0x123", "0x0000000000000000000000000000000000000123"},  // odd digit count
           Case{"0x", "0x0000000000000000000000000000000000000000"},
           Case{"", "0x0000000000000000000000000000000000000000"},
           Case{"0x1234zz56", "0x0000000000000000000000000000000000001234"},  // stops at garbage
           Case{"0x12z", "0x0000000000000000000000000000000000000001"},  // padded to "012z", then stops
           Case{"hello", "0x0000000000000000000000000000000000000000"},
           Case{forty_one_bytes, "0x1111111111111111111111111111111111111111"},  // keeps the last 20
           Case{nineteen_bytes, "0x00aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},  // left-padded
       }) {
    EXPECT_EQ(AddressFromHexLenient(c.text).Hex(), c.want) << c.text;
  }
  EXPECT_EQ(HashFromHexLenient("0x01").Hex(), "0x" + std::string(62, '0') + "01");
  // The input is 34 bytes, 33 of ff and a zero. The last 32 are kept, so 31 bytes of ff and the
  // zero remain.
  EXPECT_EQ(HashFromHexLenient("0x" + std::string(66, 'f') + "00").Hex(), "0x" + std::string(62, 'f') + "00");
}

TEST(Quantity, WritesMinimalLowerCaseDigits) {
  EXPECT_EQ(Quantity(U256(0)), "0x0");
  EXPECT_EQ(Quantity(U256(1)), "0x1");
  EXPECT_EQ(Quantity(U256(0x400)), "0x400");
  EXPECT_EQ(Quantity(std::uint64_t{0xABCDEF}), "0xabcdef");
  EXPECT_EQ(Quantity(kMaxU256), "0x" + std::string(64, 'f'));
}

TEST(Quantity, ParsesOnlyCanonicalText) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  // 64 digits f are 2^256 - 1, the largest accepted value; a one followed by 64 zeros is 2^256,
  // the first refused.
  const std::string max = "0x" + std::string(64, 'f');
  const std::string too_big = "0x1" + std::string(64, '0');
  for (const Case& c : {
           Case{"0x0", ""},
           Case{"0x1", ""},
           Case{"0xDEADbeef", ""},
           Case{max, ""},
           Case{"", "empty hex string"},
           Case{"12", "hex string without 0x prefix"},
           Case{"0x", "hex string \"0x\""},
           Case{"0x00", "hex number with leading zero digits"},
           Case{"0x01", "hex number with leading zero digits"},
           Case{"0xg", "invalid hex string"},
           Case{too_big, "hex number > 256 bits"},
       }) {
    auto v = ParseQuantity(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().message();
      // Quantity writes lower case, so 0xDEADbeef must come back as 0xdeadbeef.
      EXPECT_EQ(Quantity(*v), [&] {
        std::string lower(c.text);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return lower;
      }());
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.error) << c.text;
    }
  }
  EXPECT_EQ(*ParseQuantityU64("0xffffffffffffffff"), 0xffffffffffffffffULL);
  EXPECT_FALSE(ParseQuantityU64("0x10000000000000000"));
}

TEST(Integers, OverflowIsAnErrorNeverAWrap) {
  EXPECT_FALSE(CheckedAdd(kMaxU256, U256(1)));
  EXPECT_EQ(*CheckedAdd(kMaxU256 - 1, U256(1)), kMaxU256);
  EXPECT_FALSE(CheckedSub(U256(1), U256(2)));
  // 2^128 times 2^128 is 2^256, one past the maximum, although each factor fits.
  EXPECT_FALSE(CheckedMul(FromHexU("0x1" + std::string(32, '0')), FromHexU("0x1" + std::string(32, '0'))));
  // A zero first factor takes the path in CheckedMul that skips the division.
  EXPECT_EQ(*CheckedMul(U256(0), kMaxU256), U256(0));
  EXPECT_FALSE(ToU256(BigInt(-1)));
  EXPECT_FALSE(ToU256(BigInt(kMaxU256) + 1));
  EXPECT_FALSE(ToU64(U256(std::numeric_limits<std::uint64_t>::max()) + 1));
  EXPECT_THROW((void)(kMaxU256 + 1), std::overflow_error);  // unchecked use is a programming fault
  EXPECT_FALSE(ParseDecimal("115792089237316195423570985008687907853269984665640564039457584007913129639936"));
  EXPECT_EQ(*ParseDecimal("115792089237316195423570985008687907853269984665640564039457584007913129639935"), kMaxU256);
  EXPECT_FALSE(ParseDecimal("-1"));
}

TEST(Integers, BigEndianRoundTrip) {
  EXPECT_TRUE(ToBigEndian(U256(0)).empty());
  EXPECT_EQ(ToBigEndian(U256(0x0400)), (Bytes{0x04, 0x00}));
  EXPECT_EQ(*FromBigEndian(Bytes{0x00, 0x00, 0x04, 0x00}), U256(0x400));
  // None of the 33 bytes is a leading zero that could be dropped, so the value is too wide.
  EXPECT_FALSE(FromBigEndian(Bytes(33, 0x01)));
  EXPECT_EQ(*FromBigEndian(ToBigEndian(kMaxU256)), kMaxU256);
}

TEST(HexData, ParsesAndWrites) {
  EXPECT_EQ(HexData(Bytes{}), "0x");
  EXPECT_EQ(HexData(Bytes{0x00, 0xab}), "0x00ab");
  EXPECT_EQ(*ParseHexData("0x00AB"), (Bytes{0x00, 0xab}));
  // A bare prefix is valid empty data here, though ParseQuantity refuses it.
  EXPECT_TRUE(ParseHexData("0x")->empty());
  EXPECT_FALSE(ParseHexData("00ab"));
  EXPECT_FALSE(ParseHexData("0x0ab"));
  // Valid hex data, but two bytes instead of the 32 a hash needs.
  EXPECT_FALSE(ParseHash("0x00ab"));
}

}  // namespace
}  // namespace pelto::eth
