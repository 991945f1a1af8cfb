/*
 * Assigns test values picked by a seed from fixed tables of awkward cases, such as control bytes,
 * broken UTF-8, integer limits and NaN. The same seed gives the same value, and for the nullable
 * types it also decides whether the value is null.
 */
#include "database/testing/json_samples.h"

#include <cmath>
#include <limits>

namespace pelto::database::testing {
namespace {

// The text with a NUL passes its length of 37, since a plain literal would end at the NUL after 29
// bytes.
const std::string kTexts[] = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    std::string("controls \n\r\t\b\f \x01\x1f\x7f and a NUL \0 inside", 37),
    "<script>a && b</script>",
    "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80",
    "invalid \xff\xfe utf-8 \xc3 cut \xe2\x82",
    "separators \xe2\x80\xa8 and \xe2\x80\xa9",
    std::string(300, 'x') + "\"",
};

const std::int64_t kInts[] = {0, 1, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                              1700000000123, -42};

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored as 9007199254740992.
// NaN does not equal itself, so a plain == fails on it.
const double kDoubles[] = {0.0,
                           -0.0,
                           0.1,
                           1.5,
                           5.0,
                           -3.0,
                           1e15,
                           1e15 + 1,
                           9007199254740993.0,
                           1e21,
                           1e20,
                           1e-7,
                           -2.5e-300,
                           123456.789,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::infinity()};

const base::Bytes kBlobs[] = {{}, {0, 1, 2, 255}, base::AsBytes("hello"), base::AsBytes("\xff\xfe\x80")};

template <typename T, size_t N>
const T& Pick(const T (&table)[N], int seed) {
  // The cast to an unsigned type keeps the index in range for negative seeds too.
  return table[static_cast<size_t>(seed) % N];
}

}  // namespace

void Fill(std::string& v, int seed) { v = Pick(kTexts, seed); }
void Fill(std::int64_t& v, int seed) { v = Pick(kInts, seed); }
void Fill(double& v, int seed) { v = Pick(kDoubles, seed); }
void Fill(NullString& v, int seed) { v = NullString{.String = Pick(kTexts, seed), .Valid = seed % 3 != 0}; }
// A null still carries a number: seed 3 gives Int64 the maximum with Valid false.
void Fill(NullInt64& v, int seed) { v = NullInt64{.Int64 = Pick(kInts, seed), .Valid = seed % 3 != 0}; }
void Fill(NullFloat64& v, int seed) { v = NullFloat64{.Float64 = Pick(kDoubles, seed), .Valid = seed % 3 != 0}; }

void Fill(std::optional<base::Bytes>& v, int seed) {
  // Null and empty are separate cases: seed 5 gives no value, while seed 4 gives an empty blob.
  if (seed % 5 == 0) {
    v.reset();
  } else {
    v = Pick(kBlobs, seed);
  }
}

void Fill(Any& v, int seed) {
  // The seed picks both the type and the entry: 8 % 5 is 3, a text, and 8 % 9 selects the last
  // one.
  switch (seed % 5) {
    case 0: v.value = std::monostate{}; break;
    case 1: v.value = Pick(kInts, seed); break;
    case 2: v.value = Pick(kDoubles, seed); break;
    case 3: v.value = Pick(kTexts, seed); break;
    default: v.value = Pick(kBlobs, seed); break;
  }
}

}  // namespace pelto::database::testing
