/*
 * Checks the text helpers mostly through tables of inputs and exact expected strings, chosen at
 * the borders where the layout changes. The 32-bit float tests also pass each value through
 * Float32ForJson and a JSON dump, which ties the two ways of printing together. The local-time
 * test changes the process's TZ and restores it, so nothing that depends on the zone may run
 * beside it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/json.h"

namespace pelto::base {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, FormatDuration) {
  // Includes both sides of a unit change (999ns and 1us) and zero parts that must still be
  // written, as in "1m0s" and "2h0m5s".
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {999ns, "999ns"},      {1us, "1µs"},
      {850us, "850µs"},     {1500us, "1.5ms"},      {1200ms, "1.2s"},      {3s, "3s"},
      {90s, "1m30s"},       {60s, "1m0s"},          {2h + 5s, "2h0m5s"},   {-1500ms, "-1.5s"},
      {1001ms, "1.001s"},   {std::chrono::nanoseconds(1234567891), "1.234567891s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(TextTest, FormatFloatLikePercentV) {
  // 123456 and 1e6 straddle the upper switch to exponent form, 0.0001 and 0.00001 the lower one.
  // 0.1 + 0.2 needs all 17 digits to read back.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},           {0.5, "0.5"},     {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.5, "-2.5"},     {1e21, "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(TextTest, FormatJsonNumber) {
  // The pairs 1e20 and 1e21, and 1e-6 and 1e-7, stand on either side of the plain-decimal range.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {3.0, "3"},        {0.5, "0.5"},       {1e6, "1000000"},  {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1e-6, "0.000001"}, {1e-7, "1e-7"},    {-1.25e-9, "-1.25e-9"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonNumber(c.v), c.want) << c.v;
}

TEST(TextTest, FormatJsonFloat32) {
  // Covers the largest, smallest normal and smallest subnormal floats; the last needs just one
  // digit to read back.
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1"},
      {-0.25f, "-0.25"},
      {0.7f, "0.7"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {-0.0f, "-0"},
      {3.4e38f, "3.4e+38"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {1e21f, "1e+21"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonFloat32(c.v), c.want) << c.want;
    // The double handed to a JSON tree prints the same text.
    EXPECT_EQ(Dump(Json(Float32ForJson(c.v))), c.want) << c.want;
  }
}

// Over float bit patterns spread across every exponent: the text reads back as the same
// float, and the JSON tree's double prints the same text.
TEST(TextTest, Float32TextReadsBackAndTheWidenedDoublePrintsIt) {
  // A fixed start makes every run visit the same patterns, so a failure can be repeated; unsigned
  // overflow in the step simply wraps.
  std::uint32_t bits = 0x9e3779b9u;
  for (int i = 0; i < 200000; ++i) {
    bits = bits * 1664525u + 1013904223u;
    float f;
    // Copies the bits instead of converting the number.
    std::memcpy(&f, &bits, sizeof f);
    // Infinities and NaNs are outside what FormatJsonFloat32 defines.
    if (!std::isfinite(f)) continue;
    const std::string text = FormatJsonFloat32(f);
    // ASSERT stops at the first mismatch instead of flooding the log from up to 200000 rounds.
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    ASSERT_EQ(Dump(Json(Float32ForJson(f))), text) << bits;
  }
}

TEST(TextTest, ParseNumbersStrictly) {
  EXPECT_EQ(ParseFloat("0.5"), 0.5);
  EXPECT_EQ(ParseFloat("-3e2"), -300);
  EXPECT_EQ(ParseFloat("+1"), 1);
  EXPECT_EQ(ParseFloat(".5"), 0.5);
  // Each fails for its own reason: " 1" and "abc" on the first character, "--1" on the second
  // sign, "1 ", "1x" and "0x10" on what follows the number.
  for (const char* bad : {"", " 1", "1 ", "abc", "1x", "--1", "0x10"}) EXPECT_FALSE(ParseFloat(bad)) << bad;
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("-7"), -7);
  EXPECT_FALSE(ParseInt("4.2"));
  // Well-formed but beyond 64 bits: refused, not clamped.
  EXPECT_FALSE(ParseInt("99999999999999999999"));
}

TEST(TextTest, SmallTextHelpers) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(ToLower("MiXeD"), "mixed");
  EXPECT_TRUE(EqualFoldAscii("FileID", "fileid"));
  EXPECT_FALSE(EqualFoldAscii("a", "ab"));
}

// The zone is the process's, so each case sets TZ and puts the old value back.
TEST(TextTest, FormatRfc3339Local) {
  using namespace std::chrono;
  const char* saved = std::getenv("TZ");
  // Copied because a later setenv may invalidate the pointer from getenv; afterwards saved only
  // tells whether TZ was set at all.
  const std::string old = saved ? saved : "";
  struct Case {
    const char* tz;
    system_clock::time_point at;
    const char* want;
  };
  const auto base = system_clock::time_point(seconds(1'700'000'000));  // 2023-11-14T22:13:20Z
  // POSIX zone strings count hours west of UTC, so "CET-1" means +01:00 and "<-0330>3:30" means
  // -03:30.
  const Case cases[] = {
      {"UTC0", base, "2023-11-14T22:13:20Z"},
      {"UTC0", base + nanoseconds(250'000'000), "2023-11-14T22:13:20.25Z"},
      {"UTC0", base + nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {"CET-1", base + nanoseconds(123'456'789), "2023-11-14T23:13:20.123456789+01:00"},
      {"<-0330>3:30", base, "2023-11-14T18:43:20-03:30"},
      {"UTC0", system_clock::time_point(nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r need not reread TZ by itself, so each change is followed by tzset.
    tzset();
    EXPECT_EQ(FormatRfc3339Local(c.at), c.want) << c.tz;
  }
  // An unset TZ and an empty one are different states, so the variable is removed if it was not
  // there before.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace pelto::base
