#include "base/token_bucket.h"

#include <algorithm>
#include <chrono>

namespace pelto::base {
namespace {
// Refills add fractions of a token; without some slack, ten refills of a tenth would
// fall short of one token by a rounding error.
constexpr double kSlack = 1e-9;
}  // namespace

TokenBucket::TokenBucket(double rate, double burst, const TimeSource* clock)
    : rate_(rate), burst_(std::max(burst, 1.0)), clock_(clock), tokens_(std::max(burst, 1.0)), last_(clock->Now()) {}

void TokenBucket::Refill(WallTime now) {
  if (now <= last_) return;
  if (rate_ > 0) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
  }
  last_ = now;
}

bool TokenBucket::TryTake() {
  base::MutexLock lock(mu_);
  Refill(clock_->Now());
  if (tokens_ < 1 - kSlack) return false;
  tokens_ -= 1;
  return true;
}

double TokenBucket::Available() {
  base::MutexLock lock(mu_);
  Refill(clock_->Now());
  return tokens_;
}

Status TokenBucket::Wait(const Ctx& ctx) {
  for (;;) {
    PELTO_TRY(ctx.Check());
    Duration wait{};
    {
      base::MutexLock lock(mu_);
      Refill(clock_->Now());
      if (tokens_ >= 1 - kSlack) {
        tokens_ -= 1;
        return Ok();
      }
      if (rate_ > 0) {
        // Rounded up, so the wake-up finds the whole token there.
        wait = std::chrono::ceil<Duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
      }
    }
    if (rate_ > 0) {
      PELTO_TRY(clock_->Sleep(ctx, std::max(wait, Duration(1))));
    } else {
      // Nothing ever flows in: only the context ends the wait.
      ctx.Wait();
    }
  }
}

}  // namespace pelto::base
