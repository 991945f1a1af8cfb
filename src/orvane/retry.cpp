/*
 * Repeats an attempt until it succeeds, is aborted, fails with an error that cannot be retried, or
 * runs out of retries. Between attempts it waits for the current backoff delay, unless the
 * provider's response headers hold a usable hint in milliseconds, in seconds or as a date. The
 * backoff delay grows after each wait whether or not a hint replaced it. Time is read and waited
 * for through the time source in the options, with the system clock as the default.
 */
#include "orvane/internal/retry.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"

namespace pelto::orvane {

namespace {

using namespace std::chrono_literals;

// Exclusive limit: a hint this long or longer is used only when it is still shorter than the
// backoff delay.
constexpr base::Duration kLongestHonouredHint = 60s;

// A count of `unit` as a duration, saturating instead of overflowing on absurd hints.
base::Duration FromCount(double count, base::Duration unit) {
  // The fraction goes before scaling, so 1.9 ms becomes 1 ms and 0.5 s becomes zero, which counts
  // as no hint.
  double ns = std::trunc(count) * static_cast<double>(unit.count());
  // As a double, a 64-bit maximum rounds up to 2^63, which no longer fits the integer. The
  // comparison must therefore include equality, or the cast back would be undefined.
  constexpr double kMax = static_cast<double>(std::numeric_limits<base::Duration::rep>::max());
  if (ns >= kMax) return base::Duration::max();
  if (ns <= -kMax) return base::Duration::min();
  return base::Duration(static_cast<base::Duration::rep>(ns));
}

// NaN has to be stopped here: it would fail both range checks in FromCount and reach the integer
// cast.
std::optional<double> ParseFiniteFloat(std::string_view s) {
  auto v = base::ParseFloat(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

base::Duration NextDelay(base::Duration d, double factor) {
  double ns = static_cast<double>(d.count()) * factor;
  constexpr double kMax = static_cast<double>(std::numeric_limits<base::Duration::rep>::max());
  // Written as a negation so that NaN, which compares false with everything, also ends up at the
  // maximum.
  if (!(ns < kMax)) return base::Duration::max();
  return base::Duration(static_cast<base::Duration::rep>(ns));
}

// Case-insensitive match of a three-letter name at the front of `s`.
int LookupName(std::string_view s, const std::array<std::string_view, 12>& names, size_t count) {
  if (s.size() < 3) return -1;
  for (size_t i = 0; i < count; ++i) {
    if (base::EqualFoldAscii(s.substr(0, 3), names[i])) return static_cast<int>(i);
  }
  return -1;
}

bool Digits(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking of its own; callers confirm the digits with Digits first.
int Number(std::string_view s, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Consumes the literal only on a match; on failure the view is left as it was.
bool Expect(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// The offset of a zone abbreviation: 3 capitals, or 4 or 5 ending in "T", or "GMT"
// with an hour offset. Abbreviations other than GMT carry no offset of their own.
std::optional<std::chrono::seconds> ZoneOffset(std::string_view z) {
  if (z.starts_with("GMT")) {
    std::string_view rest = z.substr(3);
    if (rest.empty()) return 0s;
    if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
    std::string_view hours = rest.substr(1);
    if (hours.empty() || hours.size() > 2 || !Digits(hours, hours.size())) return std::nullopt;
    int h = Number(hours, hours.size());
    if (h > 14) return std::nullopt;
    return std::chrono::hours(rest[0] == '+' ? h : -h);
  }
  size_t upper = 0;
  while (upper < z.size() && z[upper] >= 'A' && z[upper] <= 'Z') ++upper;
  if (upper != z.size()) return std::nullopt;
  if (upper == 3 || ((upper == 4 || upper == 5) && z.back() == 'T')) return 0s;
  return std::nullopt;
}

}  // namespace

// Reads the date from left to right, cutting each piece off the view once it is parsed. The
// weekday must be a known name but is not compared with the date.
std::optional<base::WallTime> ParseHttpDate(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (LookupName(s, kDays, 7) < 0) return std::nullopt;
  s.remove_prefix(3);
  if (!Expect(s, ", ") || !Digits(s, 2)) return std::nullopt;
  int day = Number(s, 2);
  s.remove_prefix(2);
  if (!Expect(s, " ")) return std::nullopt;
  int month = LookupName(s, kMonths, 12);
  if (month < 0) return std::nullopt;
  s.remove_prefix(3);
  if (!Expect(s, " ") || !Digits(s, 4)) return std::nullopt;
  int year = Number(s, 4);
  s.remove_prefix(4);
  if (!Expect(s, " ") || !Digits(s, 1)) return std::nullopt;
  // The hour may have one digit, as in "0:00:00"; the other time fields need two.
  size_t hour_digits = Digits(s, 2) ? 2 : 1;
  int hour = Number(s, hour_digits);
  s.remove_prefix(hour_digits);
  if (!Expect(s, ":") || !Digits(s, 2)) return std::nullopt;
  int minute = Number(s, 2);
  s.remove_prefix(2);
  if (!Expect(s, ":") || !Digits(s, 2)) return std::nullopt;
  int second = Number(s, 2);
  s.remove_prefix(2);
  if (!Expect(s, " ")) return std::nullopt;
  // The zone is all the remaining text, so a missing zone or anything after it makes the date
  // unreadable.
  auto offset = ZoneOffset(s);
  if (!offset || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 31 Nov.
  if (!date.ok()) return std::nullopt;
  // Subtracting the offset gives UTC: 23:13:30 GMT+1 becomes 22:13:30.
  auto t = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) - *offset;
  return std::chrono::time_point_cast<base::WallTime::duration>(t);
}

bool IsAbortError(const base::Error& err) { return err.Is(base::kErrCanceled) || err.Is(base::kErrDeadlineExceeded); }

base::Duration GetRetryDelay(const base::Error& err, base::Duration delay, base::WallTime now) {
  const ProviderError* pe = err.As<ProviderError>();
  if (pe == nullptr || pe->response_headers.empty()) return delay;
  const auto& headers = pe->response_headers;

  base::Duration hint{0};
  if (auto it = headers.find("retry-after-ms"); it != headers.end()) {
    if (auto ms = ParseFiniteFloat(it->second)) hint = FromCount(*ms, 1ms);
  }
  // Seconds or a date are consulted when the millisecond header is absent, unreadable or comes to
  // zero. A negative millisecond value is not zero, so it skips them and ends in the backoff
  // delay.
  if (hint == base::Duration(0)) {
    if (auto it = headers.find("retry-after"); it != headers.end()) {
      if (auto secs = ParseFiniteFloat(it->second)) {
        hint = FromCount(*secs, 1s);
      } else if (auto date = ParseHttpDate(it->second)) {
        hint = std::chrono::duration_cast<base::Duration>(*date - now);
      }
    }
  }
  // With a 2 s delay a hint of 90 s is ignored, but with a 128 s delay it shortens the wait and is
  // used. Zero and negative hints, such as a date in the past, are dropped.
  if (hint > base::Duration(0) && (hint < kLongestHonouredHint || hint < delay)) return hint;
  return delay;
}

base::Status RetryWithExponentialBackoff(const base::Ctx& ctx, const std::function<base::Status()>& attempt,
                                         const RetryOptions& options) {
  const base::TimeSource& time = options.time != nullptr ? *options.time : base::SystemTime();
  base::Duration delay = options.initial_delay;
  std::vector<base::Error> errors;
  while (true) {
    base::Status status = attempt();
    if (status) return status;
    base::Error err = std::move(status).error();
    // Comes before the error is collected, so an abort is returned unwrapped even after earlier
    // failures.
    if (IsAbortError(err) || options.max_retries <= 0) return base::Fail(std::move(err));

    // Copied, not moved, because err is still read below and pe points into it.
    errors.push_back(err);
    // The first attempt is not a retry: with max_retries at 2, the third failure ends the loop.
    if (errors.size() > static_cast<size_t>(options.max_retries)) {
      return base::Fail(RetryError{std::move(errors)}.ToError());
    }
    const ProviderError* pe = err.As<ProviderError>();
    if (pe == nullptr || !pe->IsRetryable()) {
      // A lone failure is returned as it is; a RetryError is built only when there are several to
      // report.
      if (errors.size() == 1) return base::Fail(std::move(err));
      return base::Fail(RetryError{std::move(errors)}.ToError());
    }
    base::Duration wait = GetRetryDelay(err, delay, time.Now());
    if (options.on_retry) options.on_retry(*pe, wait);
    // The context's own error, not a RetryError: the caller stopped, nothing failed.
    if (base::Status slept = time.Sleep(ctx, wait); !slept) return slept;
    // Grows from the backoff delay, not from the wait, so a short hint does not slow the
    // progression.
    delay = NextDelay(delay, options.backoff_factor);
  }
}

}  // namespace pelto::orvane
