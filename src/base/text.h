// The system's text forms of durations and numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelto::base {

// "0s", "100ns", "850µs", "1.5ms", "1.2s", "3s", "1m30s", "2h0m5s": the unit chosen by
// size, trailing fractional zeros dropped, negative durations with a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// A number printed as %v prints it: the shortest text that reads back to the same
// double, in exponent form outside 1e-4 <= |x| < 1e6 ("1e+06", "1.234567e+06",
// "1e-05", "0.0001", "123456"), and "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// A number as JSON writes it: shortest round-trip text, plain decimals for
// 1e-6 <= |x| < 1e21, exponent form otherwise ("1e-7", "1e+21"); integral values
// without ".0". Not defined for NaN and infinities (callers write null).
std::string FormatJsonNumber(double v);

// A 32-bit float as JSON writes it: the shortest text that reads back as the same 32-bit
// value, in FormatJsonNumber's layout ("0.1" for 0.1f, not the "0.10000000149011612" of
// its widened double; "1e-7", "3.4e+38"). Not defined for NaN and infinities.
std::string FormatJsonFloat32(float v);
// The double whose JSON text is FormatJsonFloat32(v), for a float that goes into a JSON
// tree of doubles; NaN and infinities unchanged.
double Float32ForJson(float v);

// Strict parse of a whole text as a 64-bit float (no blanks, no trailing junk); accepts
// what a decimal or exponent literal, "inf"/"nan" spellings included, looks like.
std::optional<double> ParseFloat(std::string_view text);
std::optional<std::int64_t> ParseInt(std::string_view text);

// Trims ASCII blanks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The standard reason phrase of an HTTP status code ("Not Found"); empty for a code
// without one.
std::string_view HttpStatusText(int code);

// An instant as RFC 3339 text in the machine's local zone: up to nine fraction digits,
// trailing zeros dropped and no fraction when it is zero, the offset as "+02:00" or "Z"
// when it is zero ("2026-03-04T05:06:07.25+01:00"). The zone comes from localtime_r, since
// the standard library here has no time-zone database.
std::string FormatRfc3339Local(std::chrono::system_clock::time_point t);

// Time since the Unix epoch.
std::int64_t UnixMillis();
std::int64_t UnixNanos();

}  // namespace pelto::base
