// Conversions between floating-point amounts, decimal texts and arbitrary-precision
// integers counted in a token's smallest unit (`decimals` digits below one whole unit).
//
// Amounts the user types or sees are doubles; what goes on chain is an integer. The
// integer side is exact; the float side rounds once, to nearest with ties to even.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/bytes.h"

namespace pelto::quillon::common {

using eth::BigInt;

// The amount rounded to a whole number (an exact half to even). NaN, the infinities and
// values outside the signed 64-bit range fail with "failed to convert float %f to int: %w".
base::Result<std::int64_t> FloatToInt(double amount);

// The amount in units of 10^-decimals. Only the first nine fraction digits of the amount
// count, so amount * 10^9 must fit a signed 64-bit integer when decimals >= 9.
// Failure: "failed to convert float to big int: %w".
base::Result<BigInt> FloatToBigInt(double amount, std::uint64_t decimals);

// value / 10^decimals, rounded once to the nearest double; negative decimals count as 0.
double BigToFloat(const BigInt& value, std::int64_t decimals);

// A base-10 integer with an optional sign; "failed to parse string '%s' to big int".
base::Result<BigInt> StringToBig(std::string_view text);

// value / 10^decimals in plain decimal notation, exact: the fraction's trailing zeros are
// removed but the point stays ("5." for five whole units). With decimals <= 0 the integer
// is written as it is.
std::string BigToFloatString(const BigInt& value, std::int64_t decimals);

}  // namespace pelto::quillon::common
