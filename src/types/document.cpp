#include "types/document.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace pelto::types {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm), so
// that parsing needs neither the time zone database nor timegm's range.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

base::Json PeltoToJson(const Time& t) {
  if (!t.set) return std::string(kZeroTime);
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.at.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nanoseconds without trailing zeros, as RFC 3339 readers expect the shortest form.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

base::Status PeltoFromJson(const base::Json& j, Time& out, std::string_view path) {
  if (j.is_null()) {
    out = {};
    return base::Ok();
  }
  if (!j.is_string()) return base::Fail(base::JsonTypeError(j, path, "time"));
  const std::string& s = j.get_ref<const std::string&>();
  if (s == kZeroTime) {
    out = {};
    return base::Ok();
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 || used != 19) {
    return base::Fail(fmt::format("parsing time \"{}\": not RFC 3339", s));
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    const int oh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    const int om = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else if (!(i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z'))) {
    return base::Fail(fmt::format("parsing time \"{}\": not RFC 3339", s));
  }
  const std::int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                            mi * 60 + sec - offset;
  out = Time::From(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos))));
  return base::Ok();
}

std::int64_t LineCount(std::string_view text) {
  std::int64_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace pelto::types
