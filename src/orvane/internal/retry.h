// Retry of model calls with exponential backoff.
//
// Only a ProviderError (anywhere along the error chain) whose status is 408, 409 or 429
// is retried. The wait starts at `initial_delay` and grows by `backoff_factor` after
// every retry; a positive hint of the service ("retry-after-ms", else "retry-after" in
// seconds or as an HTTP date) replaces the wait when it is under 60 s or under the
// computed wait, without feeding the progression. A cancelled or expired context is
// never retried, and ends a wait at once with the context's error.
//
// What comes back:
//   the first attempt's error when it is not retryable, or when max_retries is 0;
//   a RetryError of every attempt's error once a later attempt fails for good or the
//   retries are used up;
//   the context's error, unchanged, when it ends during a wait or made an attempt fail.
//
// The runner is a value: it keeps no state between runs and may be used from several
// threads at once. Attempts and the callback run on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "orvane/errors.h"

namespace pelto::orvane {

struct RetryOptions {
  int max_retries = 2;  // attempts that may follow the first
  base::Duration initial_delay = std::chrono::seconds(2);
  double backoff_factor = 2.0;
  // Called before each wait with the retryable error and the wait about to start.
  std::function<void(const ProviderError&, base::Duration)> on_retry{};
  // Reads the date for "retry-after" dates and does the waiting; null means the system
  // clock. Must outlive the runner.
  const base::TimeSource* time = nullptr;
};

// One attempt: no arguments, a result or an error.
template <typename T>
using RetryFn = std::function<base::Result<T>()>;

template <typename T>
using RetryRunner = std::function<base::Result<T>(const base::Ctx&, const RetryFn<T>&)>;

// The loop with the result type erased: `attempt` stores its own result on success.
base::Status RetryWithExponentialBackoff(const base::Ctx& ctx, const std::function<base::Status()>& attempt,
                                         const RetryOptions& options);

template <typename T>
RetryRunner<T> RetryWithExponentialBackoffRespectingRetryHeaders(RetryOptions options) {
  return [options = std::move(options)](const base::Ctx& ctx, const RetryFn<T>& fn) -> base::Result<T> {
    std::optional<T> result;
    base::Status status = RetryWithExponentialBackoff(
        ctx,
        [&]() -> base::Status {
          base::Result<T> r = fn();
          if (!r) return base::Fail(std::move(r).error());
          result.emplace(std::move(*r));
          return base::Ok();
        },
        options);
    if (!status) return base::Fail(std::move(status).error());
    return std::move(*result);
  };
}

// The wait before the next attempt: the service's hint when it is positive and shorter
// than 60 s or than `delay`, otherwise `delay`. `now` dates a "retry-after" date.
base::Duration GetRetryDelay(const base::Error& err, base::Duration delay, base::WallTime now);

// True when `err` is, or wraps, a context's cancellation or deadline error.
bool IsAbortError(const base::Error& err);

// An HTTP date in the RFC 1123 form with a zone abbreviation, such as
// "Mon, 02 Jan 2006 15:04:05 GMT". Every zone abbreviation reads as UTC: servers send GMT.
std::optional<base::WallTime> ParseHttpDate(std::string_view text);

}  // namespace pelto::orvane
