/*
 * Exercises the retry loop with scripted failures and a fake clock, so the waits can be compared
 * exactly and almost no test spends real time. RunScript drives the common path and gathers the
 * result, the number of attempts, the waits and the delays reported to the callback. Cancellation
 * is tested both inside the fake clock and against the system clock with a second thread. The last
 * test feeds header values straight to GetRetryDelay at a fixed time.
 */
#include "orvane/internal/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelto::orvane {
namespace {

using namespace std::chrono_literals;
using base::Duration;

// A clock that stands still and waits without sleeping; it records every wait and can
// cancel the run's context at the n-th one.
class FakeTime : public base::TimeSource {
 public:
  explicit FakeTime(base::WallTime now = base::WallTime(std::chrono::seconds(1'700'000'000))) : now_(now) {}
  base::WallTime Now() const override { return now_; }
  base::Status Sleep(const base::Ctx& ctx, Duration d) const override {
    // The wait is recorded and the cancel fired before the context is checked, so a cancel set for
    // this wait is reported by this same call. Sleep is const, which is why waits is mutable.
    waits.push_back(d);
    if (cancel_on_wait && waits.size() == cancel_at) cancel_on_wait();
    return ctx.Check();
  }
  mutable std::vector<Duration> waits;
  std::function<void()> cancel_on_wait;
  // Counts from 1, since the current wait is already in the list when the two are compared.
  size_t cancel_at = 1;

 private:
  base::WallTime now_;
};

// Builds the provider error as a plain base error, with the title looked up from the code; the
// expected messages below start with that title.
base::Error Status(int code, std::map<std::string, std::string> headers = {}) {
  return ProviderError{.message = "status " + std::to_string(code),
                       .title = ErrorTitleForStatusCode(code),
                       .status_code = code,
                       .response_headers = std::move(headers)}
      .ToError();
}

// An attempt that fails with the given errors in turn, then answers 42.
struct Script {
  std::vector<base::Error> failures;
  int calls = 0;
  base::Result<int> operator()() {
    // The counter goes up on every call, including the successful one, so calls is the total
    // number of attempts.
    size_t i = static_cast<size_t>(calls++);
    if (i < failures.size()) return base::Fail(failures[i]);
    return 42;
  }
};

struct Outcome {
  base::Result<int> result;
  int calls;
  std::vector<Duration> waits;
  std::vector<Duration> callback_waits;
};

// The failures are consumed in order, and an attempt past the end succeeds. Giving as many
// failures as there are allowed attempts, 3 with the default of 2 retries, therefore makes the run
// fail.
Outcome RunScript(std::vector<base::Error> failures, int max_retries = 2) {
  FakeTime time;
  std::vector<Duration> seen;
  auto retry = RetryWithExponentialBackoffRespectingRetryHeaders<int>(
      {.max_retries = max_retries,
       .on_retry = [&](const ProviderError&, Duration d) { seen.push_back(d); },
       .time = &time});
  Script script{std::move(failures)};
  // The script is called through a reference; handing over a copy would leave script.calls at 0
  // here.
  auto result = retry(base::Ctx::Background(), [&] { return script(); });
  return {result, script.calls, time.waits, seen};
}

TEST(RetryTest, Outcomes) {
  {  // keeps failing with 429: three attempts, 2 s then 4 s, a RetryError of all three
    Outcome r = RunScript({Status(429), Status(429), Status(429)});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.calls, 3);
    // Two waits for three attempts: the last failure returns without waiting.
    EXPECT_EQ(r.waits, (std::vector<Duration>{2s, 4s}));
    EXPECT_EQ(r.callback_waits, r.waits);
    const RetryError* re = r.result.error().As<RetryError>();
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->errors.size(), 3u);
    EXPECT_EQ(r.result.error().message(), "retry error: too many requests: status 429");
    // The chain reaches the last attempt's ProviderError.
    ASSERT_NE(r.result.error().As<ProviderError>(), nullptr);
    EXPECT_EQ(r.result.error().As<ProviderError>()->status_code, 429);
  }
  {  // 503 first: returned as it is, no callback
    Outcome r = RunScript({Status(503)});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(r.callback_waits.empty());
    EXPECT_EQ(r.result.error().As<RetryError>(), nullptr);
    EXPECT_EQ(r.result.error().message(), "service unavailable: status 503");
  }
  {  // 429 then 500: a RetryError of both, showing the 500
    Outcome r = RunScript({Status(429), Status(500)});
    ASSERT_FALSE(r.result);
    // Two retries were allowed, so stopping after the second call shows that the 500 itself ended
    // the run, not the limit.
    EXPECT_EQ(r.calls, 2);
    ASSERT_NE(r.result.error().As<RetryError>(), nullptr);
    EXPECT_EQ(r.result.error().As<RetryError>()->errors.size(), 2u);
    EXPECT_EQ(r.result.error().message(), "retry error: internal server error: status 500");
  }
  {  // 408 and 409 are retried too; success drops the gathered errors
    Outcome r = RunScript({Status(408), Status(409)});
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, 42);
    EXPECT_EQ(r.waits, (std::vector<Duration>{2s, 4s}));
  }
  {  // no retries allowed: the first error unchanged, even when retryable
    Outcome r = RunScript({Status(429)}, 0);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result.error().As<RetryError>(), nullptr);
  }
  {  // an error that only wraps a ProviderError is still recognised
    Outcome r = RunScript({base::Errorf("stream failed: {}", Status(429))});
    ASSERT_TRUE(r.result);
    // The second call finds the script empty and succeeds, which happens only if the wrapped 429
    // was recognised as retryable.
    EXPECT_EQ(r.calls, 2);
  }
  {  // a plain error is not retried
    Outcome r = RunScript({base::Error("boom")});
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result.error().message(), "boom");
  }
}

TEST(RetryTest, AnAbortedAttemptIsNeverRetried) {
  // The third error only wraps a cancellation, so the abort check has to look through the chain.
  for (const base::Error& abort : {base::Error(base::kErrCanceled), base::Error(base::kErrDeadlineExceeded),
                                   base::Errorf("request failed: {}", base::Error(base::kErrCanceled))}) {
    // Even after a retryable failure, the abort comes back as it is.
    Outcome r = RunScript({Status(429), abort});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.calls, 2);
    EXPECT_EQ(r.result.error().message(), abort.message());
    EXPECT_EQ(r.result.error().As<RetryError>(), nullptr);
  }
}

TEST(RetryTest, CancelDuringAWaitReturnsTheContextError) {
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  FakeTime time;
  // With cancel_at left at 1, the context is cancelled during the first wait.
  time.cancel_on_wait = cancel;
  auto retry = RetryWithExponentialBackoffRespectingRetryHeaders<int>({.time = &time});
  Script script{{Status(429), Status(429)}};
  auto result = retry(ctx, [&] { return script(); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::kErrCanceled));
  EXPECT_EQ(result.error().As<RetryError>(), nullptr);
  // The script had a second failure ready, so one call proves that no attempt followed the
  // cancelled wait.
  EXPECT_EQ(script.calls, 1);
}

TEST(RetryTest, TheSystemClockWaitEndsWhenTheContextIsCancelled) {
  // A real 2 s wait, cut short from another thread as soon as it starts.
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  // Set by the retry callback, which runs just before the wait, and polled by the other thread. It
  // is atomic because two threads use it.
  std::atomic<bool> waiting{false};
  std::thread canceller([&, cancel = cancel] {
    while (!waiting.load()) std::this_thread::yield();
    cancel();
  });
  auto retry = RetryWithExponentialBackoffRespectingRetryHeaders<int>(
      {.initial_delay = 2s, .on_retry = [&](const ProviderError&, Duration) { waiting = true; }});
  Script script{{Status(429)}};
  auto result = retry(ctx, [&] { return script(); });
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::kErrCanceled));
  EXPECT_EQ(script.calls, 1);
}

TEST(RetryTest, HintReplacesTheWaitWithoutFeedingTheProgression) {
  Outcome r = RunScript({Status(429, {{"retry-after-ms", "1500"}}), Status(429), Status(429)}, 3);
  // The hint replaces the first 2 s wait, but the delay still doubles behind it, so the next waits
  // are 4 s and 8 s rather than 3 s and 6 s.
  EXPECT_EQ(r.waits, (std::vector<Duration>{1500ms, 4s, 8s}));
}

TEST(RetryTest, RetryDelay) {
  const base::WallTime now = base::WallTime(std::chrono::seconds(1'700'000'000));  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    // The backoff delay that applies when the headers give no usable hint.
    Duration delay;
    Duration want;
  };
  // Dates are measured from 22:13:20, so 22:13:50 is a 30 s hint. Midnight is 1 h 46 min 40 s
  // away, or 6400 s; that is over the 60 s limit, so the case needs a 7000 s delay for the hint to
  // be used. The value 1e300 saturates to the longest duration and is then ignored as too long.
  // Where the expected value equals the delay, the hint was missing, unreadable or rejected.
  const Case cases[] = {
      {"no headers", {}, 2s, 2s},
      {"ms hint", {{"retry-after-ms", "1500"}}, 2s, 1500ms},
      {"ms fraction dropped", {{"retry-after-ms", "1.9"}}, 2s, 1ms},
      {"ms wins over seconds", {{"retry-after-ms", "300"}, {"retry-after", "5"}}, 2s, 300ms},
      {"ms unreadable, seconds used", {{"retry-after-ms", "soon"}, {"retry-after", "5"}}, 2s, 5s},
      {"ms zero, seconds used", {{"retry-after-ms", "0"}, {"retry-after", "7"}}, 2s, 7s},
      {"seconds too long", {{"retry-after", "120"}}, 2s, 2s},
      {"seconds fraction gives no hint", {{"retry-after", "0.5"}}, 2s, 2s},
      {"long hint under a longer delay", {{"retry-after", "90"}}, 128s, 90s},
      {"exactly 60 s is not under 60 s", {{"retry-after", "60"}}, 2s, 2s},
      {"exactly 60 s under a longer delay", {{"retry-after", "60"}}, 61s, 60s},
      {"negative seconds", {{"retry-after", "-3"}}, 2s, 2s},
      {"not a number", {{"retry-after", "NaN"}}, 2s, 2s},
      {"huge number", {{"retry-after", "1e300"}}, 2s, 2s},
      {"date 30 s ahead", {{"retry-after", "Tue, 14 Nov 2023 22:13:50 GMT"}}, 2s, 30s},
      {"date in another zone abbreviation", {{"retry-after", "Tue, 14 Nov 2023 22:13:25 UTC"}}, 2s, 5s},
      {"date with a GMT offset", {{"retry-after", "Tue, 14 Nov 2023 23:13:30 GMT+1"}}, 2s, 10s},
      {"date with a one-digit hour", {{"retry-after", "Wed, 15 Nov 2023 0:00:00 GMT"}}, 7000s, 6400s},
      {"date in the past", {{"retry-after", "Tue, 14 Nov 2023 22:13:00 GMT"}}, 2s, 2s},
      {"date without a zone", {{"retry-after", "Tue, 14 Nov 2023 22:13:50"}}, 2s, 2s},
      {"date with a numeric zone", {{"retry-after", "Tue, 14 Nov 2023 22:13:50 +0000"}}, 2s, 2s},
      {"date with one-digit day", {{"retry-after", "Tue, 4 Nov 2023 22:13:50 GMT"}}, 2s, 2s},
      {"date with an impossible day", {{"retry-after", "Thu, 31 Nov 2023 22:13:50 GMT"}}, 2s, 2s},
      {"date with a bad hour", {{"retry-after", "Tue, 14 Nov 2023 24:13:50 GMT"}}, 2s, 2s},
      {"date with trailing text", {{"retry-after", "Tue, 14 Nov 2023 22:13:50 GMT later"}}, 2s, 2s},
      {"names read in any case", {{"retry-after", "TUE, 14 nov 2023 22:13:50 GMT"}}, 2s, 30s},
      {"header names are exact", {{"Retry-After", "5"}}, 2s, 2s},
  };
  for (const Case& c : cases) {
    // The status code plays no part here, since GetRetryDelay reads only the headers.
    base::Error err = Status(429, c.headers);
    EXPECT_EQ(GetRetryDelay(err, c.delay, now), c.want) << c.name;
  }
  // An error without a ProviderError in it has no headers to read, so the delay comes back
  // unchanged.
  EXPECT_EQ(GetRetryDelay(base::Error("plain"), 3s, now), 3s);
}

}  // namespace
}  // namespace pelto::orvane
