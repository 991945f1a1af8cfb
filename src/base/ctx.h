// Cancellation contexts.
//
// A Ctx is a cheap handle to shared cancellation state. A derived context is cancelled
// when its parent is, when its own cancel function is called, or when its deadline
// passes (a single process-wide timer thread fires deadlines). Every blocking call
// that takes a Ctx returns ErrCanceled / ErrDeadlineExceeded once it is done.
//
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace pelto::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using TimePoint = Clock::time_point;

inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

class Ctx;
namespace detail {
struct CtxState;
}
using CancelFunc = std::function<void()>;

// Unregisters its callback when destroyed; after that the callback never starts.
// (A callback already running finishes first.)
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Ctx;
  CancelRegistration(std::weak_ptr<detail::CtxState> owner, std::uint64_t id);
  std::weak_ptr<detail::CtxState> owner_;
  std::uint64_t id_ = 0;
};

class Ctx {
 public:
  // The root: never cancelled, no deadline.
  static Ctx Background();

  bool done() const;
  // The reason once done: kErrCanceled or kErrDeadlineExceeded.
  std::optional<Error> err() const;
  // Ok() while live, the reason once done: handy as PELTO_TRY(ctx.Check()).
  Status Check() const;
  std::optional<TimePoint> deadline() const;
  // Time left before the deadline (nullopt when there is none; zero when past).
  std::optional<Duration> remaining() const;

  // Runs `fn` once when the context is done (at once, on this thread, if it already is).
  // Callbacks run on the cancelling thread and must be short and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `d` has passed. True when done.
  bool WaitFor(Duration d) const;
  // Sleeps for `d` unless the context ends first; then returns its error.
  Status Sleep(Duration d) const;

  using State = detail::CtxState;

 private:
  friend std::pair<Ctx, CancelFunc> WithCancel(const Ctx&);
  friend std::pair<Ctx, CancelFunc> WithDeadline(const Ctx&, TimePoint);
  explicit Ctx(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, TimePoint deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration timeout);

}  // namespace pelto::base
