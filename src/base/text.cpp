/*
 * Turns durations, numbers and instants into text, parses numbers back, and adds small ASCII,
 * clock and HTTP status helpers. The float formatters share one path: special values are answered
 * first, ShortestDigits splits the rest into digits and a decimal exponent, and the magnitude
 * selects ExponentForm or PlainForm. They differ in their thresholds, in exponent padding and in
 * whether the digits are shortest for a float or a double. The functions keep no state of their
 * own; the current time comes from SystemTime() and the local zone from the process.
 */
#include "base/text.h"

#include "base/clock.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace pelto::base {
namespace {

// Writes the fraction of v / 10^prec with trailing zeros dropped; the Go-style
// duration text needs exactly that.
std::string FractionText(std::uint64_t v, int prec, std::uint64_t* whole) {
  std::string frac;
  // Digits come off from the right, and this turns true at the first non-zero one, so trailing
  // zeros vanish while inner zeros stay. With v = 1001000000 and prec = 9 the result is ".001" and
  // whole is 1.
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  // No digit kept means no point either, so 3000000000 at prec 9 gives an empty fraction.
  if (printed) frac.insert(frac.begin(), '.');
  *whole = v;
  return frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The smallest int64 has no positive counterpart, so one is added before negating and given back
  // in unsigned arithmetic. For -5 this is 4 + 1 = 5.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  // prec is the number of decimal places between a nanosecond and the unit: 1500000 has prec 6 and
  // becomes "1.5ms".
  if (u < 1000000000ULL) {
    // Below a second: one unit with a fraction.
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::uint64_t whole;
    std::string frac = FractionText(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    // From one second up the text is built from right to left. Seconds are always written, and
    // minutes are written whenever hours are, even as zero: 7205 s gives secs 5, mins_total 120,
    // mins 0 and hours 2, so "2h0m5s".
    std::uint64_t secs_whole;
    std::string frac = FractionText(u, 9, &secs_whole);
    std::uint64_t secs = secs_whole % 60;
    std::uint64_t mins_total = secs_whole / 60;
    out = std::to_string(secs) + frac + "s";
    if (mins_total > 0) {
      std::uint64_t mins = mins_total % 60;
      std::uint64_t hours = mins_total / 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// Shortest round-trip digits and decimal exponent of |v|: v = 0.d1d2d3... * 10^point.
// For a float the digits are the shortest that read back as the same 32-bit value.
template <typename F>
void ShortestDigits(F v, std::string* digits, int* point) {
  // Ample room: the shortest scientific form of a double has at most 17 digits, plus a point and
  // the exponent.
  std::array<char, 64> buf{};
  // The argument must keep type F, since to_chars picks the shortest digits for the type it is
  // given; 0.1f widened to double would yield 0.10000000149011612. v must be finite, as "inf" and
  // "nan" have no exponent to split off.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  auto e = s.find('e');
  std::string mant(s.substr(0, e));
  // atoi accepts the leading '+'. For 1234567 the text is "1.234567e+06", so the digits are
  // "1234567", exp is 6 and point is 7.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits->clear();
  for (char c : mant) {
    if (c != '.') digits->push_back(c);
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *point = exp + 1;
}

// Moves the point behind the first digit, which lowers the exponent by one: digits "125" with
// point -8 and neg set give "-1.25e-9". digits must not be empty.
std::string ExponentForm(const std::string& digits, int point, bool neg, bool min_two_exp_digits) {
  std::string out = neg ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  int exp = point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  // Separates the two styles: "1e-05" with padding, "1e-5" without.
  if (a < 10 && min_two_exp_digits) out += '0';
  out += std::to_string(a);
  return out;
}

// Three layouts, by where the point falls. Digits "1" with point -3 give "0.0001", "1" with point
// 7 gives "1000000", and "123456" with point 3 gives "123.456".
std::string PlainForm(const std::string& digits, int point, bool neg) {
  std::string out = neg ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero equals zero, so only signbit can tell them apart.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int point;
  ShortestDigits(v, &digits, &point);
  // %v is %g with the shortest digits, whose exponent threshold is precision 6.
  int exp = point - 1;
  // Decided on the decimal exponent, not on the value: 0.0001 has exp -4 and stays plain, 0.00001
  // has -5 and becomes "1e-05", and 1e6 has 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) return ExponentForm(digits, point, v < 0, true);
  return PlainForm(digits, point, v < 0);
}

std::string FormatJsonNumber(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  std::string digits;
  int point;
  ShortestDigits(v, &digits, &point);
  if (a < 1e-6 || a >= 1e21) return ExponentForm(digits, point, v < 0, false);
  return PlainForm(digits, point, v < 0);
}

std::string FormatJsonFloat32(float v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  float a = std::fabs(v);
  std::string digits;
  int point;
  ShortestDigits(v, &digits, &point);
  // The limits are floats on purpose. The float nearest 1e-6 lies slightly below the double 1e-6,
  // so a comparison in double would push 1e-6f into exponent form instead of "0.000001".
  if (a < 1e-6f || a >= 1e21f) return ExponentForm(digits, point, v < 0, false);
  return PlainForm(digits, point, v < 0);
}

double Float32ForJson(float v) {
  // These have no JSON text to go through.
  if (!std::isfinite(v)) return v;
  // The float's shortest digits read as a double give the double nearest them, and no
  // other text of at most as many digits lies that near: JSON then prints those digits.
  return std::strtod(FormatJsonFloat32(v).c_str(), nullptr);
}

std::optional<double> ParseFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view t = text;
  bool neg = false;
  // The sign is taken off by hand because from_chars rejects a leading '+'.
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string lower = ToLower(t);
  if (lower == "inf" || lower == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  // Catches a lone sign and a second one: "--1" arrives here as "-1", which from_chars would
  // accept.
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '.')) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // A literal too large for a double, such as "1e999", gives no value.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity of the right sign, as strconv reports with a range
    // error; callers treat that as not a usable number anyway.
    return std::nullopt;
  }
  // The parse must reach the end: "1x" and "0x10" stop at the 'x' and are refused.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view t = text;
  // from_chars reads '-' itself but not '+'.
  if (t[0] == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // Overflow sets ec, and "4.2" leaves ptr at the point; both give nullopt.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// The result is a view into the caller's buffer, valid only as long as that is; all-blank input
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SystemTime().Now().time_since_epoch())
      .count();
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns / 1'000'000'000);
  auto frac = ns % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 leave a negative remainder, and a
  // second is borrowed. At -1 ns, secs 0 and frac -1 become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros in place: 1 gives "000000001" and 250000000 gives
    // "25". frac is not zero here, so a digit always remains.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // Seconds east of UTC in force at that instant, daylight saving included.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const char sign = off < 0 ? '-' : '+';
    // Made positive first so both parts divide cleanly: -12600 gives 3 hours and 1800 s, hence
    // "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SystemTime().Now().time_since_epoch())
      .count();
}

// The view refers to a string literal, so it stays valid for the life of the program; an unlisted
// code gives an empty view, not a null one.
std::string_view HttpStatusText(int code) {
  const char* phrase = "";
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Request Entity Too Large"; break;
    case 414: phrase = "Request URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Requested Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return phrase;
}

}  // namespace pelto::base
