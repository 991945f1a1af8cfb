/*
 * Checks the conversions between doubles, decimal texts and big integers, first with hand-picked
 * cases at the edges of rounding and range, then with random values against an independent
 * high-precision calculation. Doubles are compared exactly, without a tolerance, so a result one
 * step away from the nearest double fails. Error texts are compared in full, including the nested
 * cause, so rewording a message in the conversions means changing it here too.
 */
#include "quillon/common/convert.h"

#include <cmath>
#include <limits>
#include <random>

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <gtest/gtest.h>

namespace pelto::quillon::common {
namespace {

BigInt Big(std::string_view text) { return BigInt(std::string(text)); }

TEST(FloatToInt, RoundsHalfToEvenAndFailsOutsideTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double amount;
    std::int64_t want;
    std::string error;  // empty: success
  };
  // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The range is lopsided: -2^63
  // itself fits, while 2^63 does not, and the next double below it is 1024 less.
  const Case cases[] = {
      {.amount = 2.5, .want = 2, .error = ""},
      {.amount = 3.5, .want = 4, .error = ""},
      {.amount = -0.5, .want = 0, .error = ""},
      {.amount = -2.5, .want = -2, .error = ""},
      {.amount = 2.4999999, .want = 2, .error = ""},
      {.amount = 0.5000001, .want = 1, .error = ""},
      {.amount = -9223372036854775808.0, .want = std::numeric_limits<std::int64_t>::min(), .error = ""},
      {.amount = 9223372036854774784.0, .want = 9223372036854774784, .error = ""},  // largest double below 2^63
      {.amount = 9223372036854775808.0, .want = 0,
       .error = "failed to convert float 9223372036854775808.000000 to int: parsing \"9223372036854775808\": value out of range"},
      {.amount = 1e19, .want = 0,
       .error = "failed to convert float 10000000000000000000.000000 to int: parsing \"10000000000000000000\": value out of range"},
      {.amount = -1e19, .want = 0,
       .error = "failed to convert float -10000000000000000000.000000 to int: parsing \"-10000000000000000000\": value out of range"},
      {.amount = std::nan(""), .want = 0, .error = "failed to convert float NaN to int: parsing \"NaN\": invalid syntax"},
      {.amount = inf, .want = 0, .error = "failed to convert float +Inf to int: parsing \"+Inf\": invalid syntax"},
      {.amount = -inf, .want = 0, .error = "failed to convert float -Inf to int: parsing \"-Inf\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    auto got = FloatToInt(c.amount);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // The parsing error stays attached as the cause, besides being part of the text.
      EXPECT_NE(got.error().cause(), nullptr);
    }
  }
}

TEST(FloatToBigInt, CountsAtMostNineFractionDigits) {
  struct Case {
    double amount;
    std::uint64_t decimals;
    std::string want;
  };
  // From nine decimals on, the amount is rounded at 10^9 and the rest is multiplied in exactly:
  // 1.23456789012 becomes 1234567890, then gains nine zeros. With 77 decimals the result is far
  // beyond 64 bits, but the intermediate 10^9 still fits.
  const Case cases[] = {
      {.amount = 0.1, .decimals = 18, .want = "100000000000000000"},
      {.amount = 1.23456789012, .decimals = 18, .want = "1234567890000000000"},
      {.amount = 2.5, .decimals = 0, .want = "2"},
      {.amount = 1.5, .decimals = 6, .want = "1500000"},
      {.amount = -1.25, .decimals = 18, .want = "-1250000000000000000"},
      {.amount = 1, .decimals = 77, .want = "1" + std::string(77, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amount << " with " << c.decimals);
    auto got = FloatToBigInt(c.amount, c.decimals);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->str(), c.want);
  }

  // From nine decimals on, amount * 10^9 must fit 64 bits.
  auto too_big = FloatToBigInt(1e10, 18);
  // 1e10 * 1e9 is 1e19, above 2^63 (about 9.22e18), although the result type could hold the
  // amount.
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "failed to convert float to big int: failed to convert float 10000000000000000000.000000 to int: parsing "
            "\"10000000000000000000\": value out of range");
  // Two decimals take the other branch, which has to pass the failure on as well.
  EXPECT_FALSE(FloatToBigInt(std::nan(""), 2));
}

TEST(BigToFloat, DividesByThePowerOfTen) {
  struct Case {
    std::string value;
    std::int64_t decimals;
    double want;
  };
  // The last three cases leave the normal range: 10^400 exceeds the largest double, 10^-320 is
  // still held with fewer mantissa bits, and 10^-400 is less than half the smallest subnormal, so
  // it rounds to zero.
  const Case cases[] = {
      {.value = "1000000000", .decimals = 9, .want = 1.0},
      {.value = "1500000000000000000", .decimals = 18, .want = 1.5},
      {.value = "1", .decimals = 18, .want = 1e-18},
      {.value = "-25", .decimals = 1, .want = -2.5},
      {.value = "123", .decimals = 0, .want = 123.0},
      {.value = "123", .decimals = -5, .want = 123.0},  // negative decimals count as none
      {.value = "0", .decimals = 18, .want = 0.0},
      // 2^53 + 1 lies halfway between two doubles: ties go to the even one.
      {.value = "9007199254740993", .decimals = 0, .want = 9007199254740992.0},
      {.value = "9007199254740995", .decimals = 0, .want = 9007199254740996.0},
      {.value = "1" + std::string(400, '0'), .decimals = 0, .want = std::numeric_limits<double>::infinity()},
      {.value = "1", .decimals = 320, .want = 1e-320},  // subnormal
      {.value = "1", .decimals = 400, .want = 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " with " << c.decimals);
    EXPECT_EQ(BigToFloat(Big(c.value), c.decimals), c.want);
  }
}

TEST(StringToBig, TakesASignAndDigitsOnly) {
  // This is 2^256, one more than a 256-bit word can hold, so the parser must not stop at that
  // width.
  EXPECT_EQ(StringToBig("115792089237316195423570985008687907853269984665640564039457584007913129639936")->str(),
            "115792089237316195423570985008687907853269984665640564039457584007913129639936");
  EXPECT_EQ(StringToBig("-42")->str(), "-42");
  EXPECT_EQ(StringToBig("+42")->str(), "42");
  EXPECT_EQ(StringToBig("007")->str(), "7");
  // Refused as a whole, without keeping a leading number such as the 12 of "12a"; the message
  // quotes the input unchanged.
  for (std::string_view bad : {"", "-", "1.5", "0x10", " 1", "1e3", "12a"}) {
    auto got = StringToBig(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), fmt::format("failed to parse string '{}' to big int", bad));
  }
}

TEST(BigToFloatString, WritesTheExactQuotient) {
  struct Case {
    std::string value;
    std::int64_t decimals;
    std::string want;
  };
  // The remainder is padded on the left before its trailing zeros go: 1 with 18 decimals needs 17
  // zeros in front. For -1 with 2 decimals the whole part is 0 and carries no sign, so the minus
  // has to be written separately.
  const Case cases[] = {
      {.value = "1500000000000000000", .decimals = 18, .want = "1.5"},
      {.value = "5000000000000000000", .decimals = 18, .want = "5."},
      {.value = "0", .decimals = 18, .want = "0."},
      {.value = "1", .decimals = 18, .want = "0.000000000000000001"},
      {.value = "100", .decimals = 0, .want = "100"},
      {.value = "100", .decimals = -3, .want = "100"},
      {.value = "-1500", .decimals = 3, .want = "-1.5"},
      {.value = "-1", .decimals = 2, .want = "-0.01"},
      // Beyond 2^64 with 18 decimals: every digit survives, where a double would not.
      {.value = "123456789012345678901234567890", .decimals = 18, .want = "123456789012.34567890123456789"},
      {.value = "18446744073709551617", .decimals = 18, .want = "18.446744073709551617"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " with " << c.decimals);
    EXPECT_EQ(BigToFloatString(Big(c.value), c.decimals), c.want);
  }
}

// Both float conversions against the quotient computed in binary floating point with far
// more precision than any of these values needs, over seeded random values.
TEST(Conversions, AgreeWithHighPrecisionBinaryArithmetic) {
  using Wide = boost::multiprecision::number<
      boost::multiprecision::cpp_bin_float<2048, boost::multiprecision::digit_base_2>>;
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 2000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 300);
    BigInt value = 0;
    for (int b = 0; b < bits; b += 64) value = (value << 64) | BigInt(rng());
    // Cuts the whole 64-bit words down to the wanted length: for 100 bits two words are drawn, 128
    // bits, and 28 are shifted out. The top bit may be zero, so `bits` is an upper limit.
    value >>= (((bits + 63) / 64) * 64 - bits);
    if (rng() % 4 == 0) value = -value;
    const std::int64_t decimals = static_cast<std::int64_t>(rng() % 80);
    SCOPED_TRACE(testing::Message() << value.str() << " with " << decimals);

    const Wide quotient = Wide(value.str()) / boost::multiprecision::pow(Wide(10), static_cast<int>(decimals));
    EXPECT_EQ(BigToFloat(value, decimals), quotient.convert_to<double>());

    // Without a fraction there is no point to stop at, and stripping zeros below would turn 100
    // into 1.
    if (decimals == 0) continue;
    // value / 10^decimals has at most `decimals` fraction digits, so this prints it in full.
    // Stripping ends at the point at the latest and leaves "5." for 5.000, the form
    // BigToFloatString writes.
    std::string printed = quotient.str(static_cast<std::streamsize>(decimals), std::ios_base::fixed);
    while (printed.back() == '0') printed.pop_back();
    // BigToFloatString puts a minus only before values below zero, so zero is compared without a
    // sign.
    if (printed == "-0.") printed = "0.";
    EXPECT_EQ(BigToFloatString(value, decimals), printed);
  }
}

}  // namespace
}  // namespace pelto::quillon::common
