#include "base/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelto::base {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when told to, or when a wait on it asks to sleep: the sleep
// then passes at once, so a test sees exactly how long the bucket wanted to wait.
class ManualClock final : public TimeSource {
 public:
  WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Status Sleep(const Ctx& ctx, Duration d) const override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      now_ += d;
    }
    if (on_sleep_) on_sleep_();
    return ctx.Check();
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::function<void()> on_sleep_;

 private:
  mutable std::mutex mu_;
  mutable WallTime now_ = WallTime(std::chrono::seconds(1'700'000'000));
  mutable std::vector<Duration> sleeps_;
};

TEST(TokenBucketTest, StartsFullAndRefillsAtItsRateUpToTheBurst) {
  ManualClock clock;
  TokenBucket bucket(100, 200, &clock);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(bucket.TryTake()) << i;
  EXPECT_FALSE(bucket.TryTake());

  clock.Advance(9ms);  // 0.9 of a token
  EXPECT_FALSE(bucket.TryTake());
  clock.Advance(1ms);
  EXPECT_TRUE(bucket.TryTake());
  EXPECT_FALSE(bucket.TryTake());

  clock.Advance(250ms);
  EXPECT_NEAR(bucket.Available(), 25, 1e-9);
  clock.Advance(1h);
  EXPECT_DOUBLE_EQ(bucket.Available(), 200);
}

TEST(TokenBucketTest, AClockThatStepsBackAddsNothingUntilItCatchesUp) {
  ManualClock clock;
  TokenBucket bucket(10, 1, &clock);
  ASSERT_TRUE(bucket.TryTake());
  clock.Advance(-1s);
  EXPECT_FALSE(bucket.TryTake());
  clock.Advance(1s);
  EXPECT_FALSE(bucket.TryTake());  // back where it was: no time has passed
  clock.Advance(100ms);
  EXPECT_TRUE(bucket.TryTake());
}

TEST(TokenBucketTest, WaitSleepsOnItsClockForTheMissingToken) {
  ManualClock clock;
  TokenBucket bucket(4, 2, &clock);
  ASSERT_TRUE(bucket.Wait(Ctx::Background()));
  ASSERT_TRUE(bucket.Wait(Ctx::Background()));
  EXPECT_TRUE(clock.sleeps().empty());
  clock.Advance(125ms);  // half a token
  ASSERT_TRUE(bucket.Wait(Ctx::Background()));
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], 125ms);
  EXPECT_FALSE(bucket.TryTake());
}

TEST(TokenBucketTest, AWaitEndsWithItsContextAndTakesNothing) {
  {
    ManualClock clock;
    TokenBucket bucket(1, 1, &clock);
    ASSERT_TRUE(bucket.TryTake());
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    clock.on_sleep_ = cancel;
    auto waited = bucket.Wait(ctx);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(kErrCanceled));
    // The second that passed in the sleep refilled the bucket, and the failed wait left it there.
    EXPECT_TRUE(bucket.TryTake());
  }
  {
    // With no rate only the context can end the wait.
    ManualClock clock;
    TokenBucket bucket(0, 1, &clock);
    ASSERT_TRUE(bucket.TryTake());
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    std::thread canceller([&] { cancel(); });
    auto waited = bucket.Wait(ctx);
    canceller.join();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(kErrCanceled));
  }
}

TEST(TokenBucketTest, ConcurrentTakersNeverGetMoreThanTheBurst) {
  ManualClock clock;
  TokenBucket bucket(1, 200, &clock);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (bucket.TryTake()) taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 200);
}

}  // namespace
}  // namespace pelto::base
