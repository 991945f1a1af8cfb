// Wall-clock time and waiting behind one seam, so that code whose behaviour depends on
// the date or on a wait can be tested without the real clock.
//
// Implementations are safe to call from several threads.
#pragma once

#include <chrono>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::base {

using WallTime = std::chrono::system_clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual WallTime Now() const = 0;
  // Waits `d` unless `ctx` ends first; then returns the context's error.
  virtual Status Sleep(const Ctx& ctx, Duration d) const = 0;
};

// The system clock; waits on the context, so a cancel ends them at once.
class SystemTimeSource final : public TimeSource {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  Status Sleep(const Ctx& ctx, Duration d) const override { return ctx.Sleep(d); }
};

inline const TimeSource& SystemTime() {
  static const SystemTimeSource instance;
  return instance;
}

}  // namespace pelto::base
