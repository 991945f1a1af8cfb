/*
 * Computes a byte rate from the oldest and newest samples of a fixed ring, under a mutex so that
 * one thread can sample while another reads. Watch feeds a gauge in a loop and blocks its caller
 * until the context ends.
 */
#include "tarvik/bps/bps.h"

#include <chrono>
#include <vector>

#include "base/mutex.h"

namespace pelto::tarvik::bps {
namespace {

class SMA final : public Gauge {
 public:
  explicit SMA(uint64_t max_samples);
  void Sample(base::TimePoint t, int64_t n) override;
  double BPS() const override;

 private:
  mutable base::Mutex mu_;
  uint64_t index_ PELTO_GUARDED_BY(mu_) = 0;  // the next slot
  const uint64_t max_samples_;
  uint64_t sample_count_ PELTO_GUARDED_BY(mu_) = 0;
  std::vector<int64_t> samples_ PELTO_GUARDED_BY(mu_);
  std::vector<base::TimePoint> timestamps_ PELTO_GUARDED_BY(mu_);
};

// max_samples_ must stay declared before the vectors, since members initialize in declaration
// order and both are sized from it.
SMA::SMA(uint64_t max_samples)
    : max_samples_(max_samples == 0 ? 1 : max_samples), samples_(max_samples_), timestamps_(max_samples_) {}

void SMA::Sample(base::TimePoint t, int64_t n) {
  base::MutexLock lock(mu_);
  timestamps_[index_] = t;
  samples_[index_] = n;
  index_ = (index_ + 1) % max_samples_;
  if (sample_count_ < max_samples_) ++sample_count_;
}

double SMA::BPS() const {
  base::MutexLock lock(mu_);
  if (sample_count_ < 2) return 0;
  // With 6 full slots and index_ 1, newest is (1 + 6 - 1) % 6 = 0 and oldest is 1, the next to be
  // overwritten.
  uint64_t newest = (index_ + max_samples_ - 1) % max_samples_;
  uint64_t oldest = sample_count_ < max_samples_ ? 0 : index_;
  double window = std::chrono::duration<double>(timestamps_[newest] - timestamps_[oldest]).count();
  if (window <= 0) return 0;
  return static_cast<double>(samples_[newest] - samples_[oldest]) / window;
}

}  // namespace

std::unique_ptr<Gauge> NewSMA(uint64_t max_samples) { return std::make_unique<SMA>(max_samples); }

void Watch(const base::Ctx& ctx, Gauge& gauge, const std::function<int64_t()>& count, base::Duration interval) {
  auto next = base::Clock::now();
  while (true) {
    gauge.Sample(base::Clock::now(), count());
    // Stepping the deadline rather than sleeping a fixed interval keeps the time spent in count()
    // from adding up.
    next += interval;
    auto wait = next - base::Clock::now();
    if (wait < base::Duration::zero()) wait = base::Duration::zero();
    if (ctx.WaitFor(wait)) return;
  }
}

}  // namespace pelto::tarvik::bps
