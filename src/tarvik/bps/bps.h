// Transfer-rate gauges: a gauge is fed (time, cumulative byte count) samples and answers
// the current rate in bytes per second.
//
// A gauge is safe to sample and read from different threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/ctx.h"

namespace pelto::tarvik::bps {

class Gauge {
 public:
  virtual ~Gauge() = default;
  // Records the cumulative byte count `n` at time `t`.
  virtual void Sample(base::TimePoint t, int64_t n) = 0;
  // Bytes per second over the samples held; 0 with fewer than two or no time between them.
  virtual double BPS() const = 0;
};

// A simple moving average over the last `max_samples` samples (a ring; 0 counts as 1): with
// 6 samples a second apart it covers the last 5 s.
std::unique_ptr<Gauge> NewSMA(uint64_t max_samples);

// Samples `count()` into `gauge` at once, then every `interval`, until `ctx` is done.
void Watch(const base::Ctx& ctx, Gauge& gauge, const std::function<int64_t()>& count, base::Duration interval);

}  // namespace pelto::tarvik::bps
