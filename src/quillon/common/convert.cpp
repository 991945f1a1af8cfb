#include "quillon/common/convert.h"

#include <cfenv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pelto::quillon::common {
namespace {

BigInt Pow10(std::uint64_t n) {
  BigInt result = 1, square = 10;
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) result *= square;
    if (n > 1) square *= square;
  }
  return result;
}

std::size_t BitLength(const BigInt& v) { return v.BitLength(); }

// Go-like "%f": six fraction digits for finite values, the names of the special ones.
std::string FormatFixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

}  // namespace

base::Result<std::int64_t> FloatToInt(double amount) {
  auto fail = [amount](std::string_view text, std::string_view why) {
    return base::Fail(base::Errorf("failed to convert float {} to int: {}", FormatFixed(amount),
                                   base::Error(fmt::format("parsing \"{}\": {}", text, why))));
  };
  if (std::isnan(amount) || std::isinf(amount)) return fail(FormatFixed(amount), "invalid syntax");
  // The default rounding mode is to nearest with ties to even, which is what printing
  // the amount without fraction digits gives.
  const double whole = std::nearbyint(amount);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
  if (whole < -kLimit || whole >= kLimit) return fail(fmt::format("{:.0f}", whole), "value out of range");
  return static_cast<std::int64_t>(whole);
}

base::Result<BigInt> FloatToBigInt(double amount, std::uint64_t decimals) {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Errorf("failed to convert float to big int: {}", e)); };
  if (decimals < 9) {
    auto n = FloatToInt(amount * std::pow(10.0, static_cast<double>(decimals)));
    if (!n) return wrap(n.error());
    return BigInt(*n);
  }
  auto n = FloatToInt(amount * 1e9);
  if (!n) return wrap(n.error());
  return BigInt(*n) * Pow10(decimals - 9);
}

double BigToFloat(const BigInt& value, std::int64_t decimals) {
  if (value == 0) return 0.0;
  const bool negative = value < 0;
  const BigInt num = negative ? BigInt(-value) : value;
  const BigInt den = Pow10(decimals > 0 ? static_cast<std::uint64_t>(decimals) : 0);

  // e = floor(log2(num / den)): the bit lengths give it to within one.
  long e = static_cast<long>(BitLength(num)) - static_cast<long>(BitLength(den));
  auto at_least = [&](long k) {  // num / den >= 2^k
    return k >= 0 ? num >= (den << static_cast<unsigned>(k)) : (num << static_cast<unsigned>(-k)) >= den;
  };
  if (!at_least(e)) --e;
  if (e >= std::numeric_limits<double>::max_exponent) return negative ? -HUGE_VAL : HUGE_VAL;

  // Round num / den to a multiple of 2^u, u being the weight of the last mantissa bit
  // (fixed at the smallest subnormal's for tiny values), in one exact integer division.
  const long u = std::max<long>(e - 52, std::numeric_limits<double>::min_exponent - 53);
  const BigInt n = u < 0 ? BigInt(num << static_cast<unsigned>(-u)) : num;
  const BigInt d = u > 0 ? BigInt(den << static_cast<unsigned>(u)) : den;
  BigInt q = n / d;
  const BigInt twice_r = (n - q * d) * 2;
  if (twice_r > d || (twice_r == d && (q & 1) != 0)) ++q;
  // q <= 2^53, so both conversions are exact; ldexp overflows to infinity by itself.
  const double r = std::ldexp(static_cast<double>(q), static_cast<int>(u));
  return negative ? -r : r;
}

base::Result<BigInt> StringToBig(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return base::Fail(fmt::format("failed to parse string '{}' to big int", text));
  const BigInt v{std::string(digits)};
  return text[0] == '-' ? BigInt(-v) : v;
}

std::string BigToFloatString(const BigInt& value, std::int64_t decimals) {
  if (decimals <= 0) return value.str();
  const bool negative = value < 0;
  const BigInt magnitude = negative ? BigInt(-value) : value;
  const BigInt den = Pow10(static_cast<std::uint64_t>(decimals));
  const BigInt whole = magnitude / den;
  std::string fraction = BigInt(magnitude % den).str();
  // The exact quotient has no more than `decimals` fraction digits, so nothing rounds.
  fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}{}.{}", negative ? "-" : "", whole.str(), fraction);
}

}  // namespace pelto::quillon::common
