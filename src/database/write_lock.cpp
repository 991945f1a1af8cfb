#include "database/internal/write_lock.h"

#include <algorithm>

namespace pelto::database {

base::Status WriteLock::Lock(const base::Ctx& ctx) {
  std::uint64_t ticket;
  {
    base::MutexLock lock(mu_);
    ticket = next_++;
    if (serving_ == ticket) return base::Ok();
  }
  // Declared before the lock below so that it unregisters after the lock is let go: a
  // wake-up already running takes mu_ and must be able to finish.
  auto wake = ctx.OnCancel([this] {
    { base::MutexLock lock(mu_); }
    cv_.notify_all();
  });
  base::MutexLock lock(mu_);
  cv_.wait(lock, [&]() PELTO_REQUIRES(mu_) { return serving_ == ticket || ctx.done(); });
  if (serving_ == ticket) return base::Ok();
  abandoned_.push_back(ticket);
  return base::Fail(*ctx.err());
}

void WriteLock::Unlock() {
  {
    base::MutexLock lock(mu_);
    Advance();
  }
  cv_.notify_all();
}

void WriteLock::Advance() {
  ++serving_;
  while (true) {
    auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_);
    if (it == abandoned_.end()) return;
    abandoned_.erase(it);
    ++serving_;
  }
}

}  // namespace pelto::database
