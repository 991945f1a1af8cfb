/*
 * Checks the averaging gauge with hand-set time points, so the expected rates are exact, and
 * checks that Watch takes a sample before it first looks at its context.
 */
#include "tarvik/bps/bps.h"

#include <gtest/gtest.h>

namespace pelto::tarvik::bps {
namespace {

using std::chrono::seconds;

TEST(SMA, AverageOverTheRingOfSamples) {
  auto sma = NewSMA(6);
  Gauge& gauge = *sma;
  const auto t0 = base::TimePoint{};
  EXPECT_EQ(gauge.BPS(), 0);
  gauge.Sample(t0, 0);
  EXPECT_EQ(gauge.BPS(), 0) << "one sample gives no rate";
  gauge.Sample(t0 + seconds(1), 100);
  EXPECT_DOUBLE_EQ(gauge.BPS(), 100);
  for (int i = 2; i <= 5; ++i) gauge.Sample(t0 + seconds(i), 100 * i);
  EXPECT_DOUBLE_EQ(gauge.BPS(), 100);
  // Once full, the oldest slot drops out: the window covers the last 5 s.
  gauge.Sample(t0 + seconds(6), 1600);
  // The seventh sample overwrites the one at t0, leaving 100 at 1 s as the oldest and 1600 at 6 s
  // as the newest.
  EXPECT_DOUBLE_EQ(gauge.BPS(), (1600 - 100) / 5.0);
  gauge.Sample(t0 + seconds(7), 1600);
  EXPECT_DOUBLE_EQ(gauge.BPS(), (1600 - 200) / 5.0);
}

TEST(SMA, NoTimeBetweenSamplesGivesZero) {
  auto sma = NewSMA(3);
  Gauge& gauge = *sma;
  const auto t0 = base::TimePoint{};
  gauge.Sample(t0, 0);
  gauge.Sample(t0, 500);
  EXPECT_EQ(gauge.BPS(), 0);
}

TEST(Watch, SamplesAtOnceAndStopsWithTheContext) {
  auto sma = NewSMA(6);
  Gauge& gauge = *sma;
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  int calls = 0;
  // Cancelled beforehand, the context ends Watch at its first wait, so the test doesn't sleep.
  cancel();
  Watch(ctx, gauge, [&] { return int64_t{++calls}; }, seconds(1));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pelto::tarvik::bps
