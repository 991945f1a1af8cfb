// A token bucket: `rate` tokens a second flow into a bucket that holds at most `burst`;
// each event takes one. The bucket starts full, so a burst of that many events passes at
// once, and the average stays at `rate` afterwards.
//
// Time comes from a TimeSource (the system clock unless a test hands in its own); a
// clock that steps back adds nothing until it has caught up again.
//
// Thread-safe: any number of threads may take tokens and wait at once.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"

namespace pelto::base {

class TokenBucket {
 public:
  // `rate` tokens a second (zero or less: none ever flow in), at most `burst` held (at
  // least one); `clock` must outlive the bucket.
  TokenBucket(double rate, double burst, const TimeSource* clock = &SystemTime());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  double rate() const { return rate_; }
  double burst() const { return burst_; }

  // Takes one token when there is one; false, taking nothing, when the bucket is empty.
  bool TryTake();
  // Takes one token, waiting on the clock until one has flowed in; when `ctx` ends first
  // the wait stops with its error and nothing is taken.
  Status Wait(const Ctx& ctx);
  // The tokens held now (refilled to this instant).
  double Available();

 private:
  // Adds what flowed in since the last refill; mu_ held.
  void Refill(WallTime now) PELTO_REQUIRES(mu_);

  const double rate_;
  const double burst_;
  const TimeSource* const clock_;
  base::Mutex mu_;
  double tokens_ PELTO_GUARDED_BY(mu_);
  WallTime last_ PELTO_GUARDED_BY(mu_);
};

}  // namespace pelto::base
