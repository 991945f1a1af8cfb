// Named background tasks.
//
// Go() runs work on a thread of its own, under an optional time limit, catching every
// exception and reporting it (and any failed Status) through the failure reporter,
// which the logger installs at start-up. JoinAll() waits for the tasks still running;
// the entry point calls it during shutdown.
//
// Work abandoned on purpose (a cleanup that overran its limit) uses Detach(): it is not
// waited for and must own everything it touches.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::base {

using FailureReporter = std::function<void(std::string_view task, std::string_view what)>;

// Replaces the reporter (by default a line on standard error).
void SetFailureReporter(FailureReporter reporter);
void ReportTaskFailure(std::string_view task, std::string_view what);

// Runs `fn(ctx)` in the background. `ctx` derives from `parent` and, when `limit` is
// positive, ends after `limit`. `fn` may return void or Status.
void Go(std::string name, const Ctx& parent, Duration limit, std::function<Status(const Ctx&)> fn);

template <typename F>
  requires std::is_invocable_v<F, const Ctx&>
void Go(std::string name, const Ctx& parent, Duration limit, F fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F, const Ctx&>>) {
    Go(std::move(name), parent, limit,
       std::function<Status(const Ctx&)>([f = std::move(fn)](const Ctx& c) mutable {
         f(c);
         return Ok();
       }));
  } else {
    Go(std::move(name), parent, limit, std::function<Status(const Ctx&)>(std::move(fn)));
  }
}

// Without a context or limit.
template <typename F>
  requires std::is_invocable_v<F>
void Go(std::string name, F fn) {
  Go(std::move(name), Ctx::Background(), Duration::zero(), [f = std::move(fn)](const Ctx&) mutable {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return Ok();
    } else {
      return f();
    }
  });
}

// Runs `fn` on a thread nobody joins; exceptions are caught and reported.
void Detach(std::string name, std::function<void()> fn);

// Waits for every task started with Go until none is left or `limit` passes.
// True when all finished.
bool JoinAll(Duration limit);
int RunningTasks();

}  // namespace pelto::base
