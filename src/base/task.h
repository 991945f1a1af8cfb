// Background work: a TaskGroup runs named tasks under one root context and is joined by
// its owner at shutdown; Detach() is for the rare work that is abandoned on purpose.
//
//   base::TaskGroup tasks(report);
//   tasks.Go("files dropped", [event](const base::Ctx& ctx) { return Import(ctx, event); });
//   ...
//   tasks.Cancel();
//   for (const auto& name : tasks.Join(5s)) log("still running", name);
//
// A task gets a context derived from the group's root (and ended after its time limit,
// when it has one); every exception it throws and every failed Status it returns is
// handed to the group's failure reporter. Tasks own what they capture: a task the
// owner stops waiting for keeps running, so it must not touch anything the owner frees.
//
// Thread-safety: every member may be called from any thread, also from inside a task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::base {

using FailureReporter = std::function<void(std::string_view task, std::string_view what)>;

// The process-wide reporter used by Detach(), the process helper's output threads and
// groups made without one. The logger installs one that writes an error record; before
// that (in programs without the logger) failures go to standard error.
void SetFailureReporter(FailureReporter reporter);
void ReportTaskFailure(std::string_view task, std::string_view what);

// Names the calling thread for ps, top and debuggers, cut to the 15 bytes the kernel keeps
// (at a character boundary). Task threads carry their task's name, Detach's its own.
void NameThisThread(std::string_view name);

namespace detail {
struct TaskGroupState;
}

class TaskGroup {
 public:
  // `report` receives every task failure; empty means ReportTaskFailure. The root
  // context derives from `parent`.
  explicit TaskGroup(FailureReporter report = {}, const Ctx& parent = Ctx::Background());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the root context. Unless Join() has already given up on them, waits for the
  // tasks still running, so their captures may refer to what the owner frees next.
  ~TaskGroup();

  // The root context; done once Cancel() is called.
  const Ctx& ctx() const;

  // Runs `fn(ctx)` on a thread of its own, named after the task; `ctx` ends with the root
  // or after `limit` when it is positive. Returns false, and runs nothing, once the group
  // is cancelled (work that arrives during shutdown is not started) or when the system
  // gives no thread.
  bool Go(std::string name, Duration limit, std::function<Status(const Ctx&)> fn);

  // The same for a function of the context returning void or Status, without a limit.
  template <typename F>
    requires std::is_invocable_v<F, const Ctx&>
  bool Go(std::string name, F fn) {
    return Go(std::move(name), Duration::zero(), std::move(fn));
  }
  template <typename F>
    requires(std::is_invocable_v<F, const Ctx&> && !std::is_same_v<F, std::function<Status(const Ctx&)>>)
  bool Go(std::string name, Duration limit, F fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F, const Ctx&>>) {
      return Go(std::move(name), limit, std::function<Status(const Ctx&)>([f = std::move(fn)](const Ctx& c) mutable {
                  f(c);
                  return Ok();
                }));
    } else {
      return Go(std::move(name), limit, std::function<Status(const Ctx&)>(std::move(fn)));
    }
  }

  // Cancels the root context (and so every task's) and refuses new tasks.
  void Cancel();

  // Waits until every task has finished or `limit` has passed. Returns the names of the
  // tasks still running then, in the order they were started; those are abandoned: the
  // destructor no longer waits for them.
  std::vector<std::string> Join(Duration limit);

  // The names of the tasks running now, in the order they were started.
  std::vector<std::string> Running() const;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

// Runs `fn` on a thread nobody joins; exceptions are caught and reported. Only for work
// that is abandoned on purpose (a cleanup that overran its limit): it owns what it
// touches and never holds up the process's exit.
void Detach(std::string name, std::function<void()> fn);

}  // namespace pelto::base
