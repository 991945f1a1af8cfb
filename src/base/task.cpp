/*
 * Runs each task on a detached thread and tracks it in a state object that the group and its
 * threads share. Go() lists the task under the mutex before its thread starts; the thread runs the
 * function under a context derived from the root, reports a failure, releases the captures and
 * only then takes its entry off the list. Join() and the destructor wait for that list to become
 * empty instead of joining threads.
 */
#include "base/task.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace pelto::base {
namespace {

struct Reporter {
  std::mutex mu;
  FailureReporter report;
};

Reporter& GlobalReporter() {
  static Reporter* r = new Reporter();  // outlives detached threads at exit
  return *r;
}

// Must be called from inside a catch block: a bare `throw` with no exception in flight ends the
// process.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// With 14 ASCII letters and then a two-byte character, byte 15 is a continuation byte, so the cut
// moves back from 15 to 14 and drops the character whole.
void NameThisThread(std::string_view name) {
  // The kernel keeps 15 bytes and a NUL; a cut never splits a UTF-8 sequence.
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  const std::string cut(name.substr(0, n));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

namespace detail {

// Shared with every task thread, so a task that outlives its group (abandoned by Join)
// still has somewhere to report its end.
struct TaskGroupState {
  struct Task {
    // Names may repeat, so a finished task is removed by this number.
    std::uint64_t id;
    std::string name;
  };

  // The root, `cancel` and `report` are set in the constructor before any task exists and not
  // changed later, so threads read them without the mutex.
  Ctx root = Ctx::Background();
  CancelFunc cancel;
  FailureReporter report;
  std::mutex mu;
  std::condition_variable idle;
  std::vector<Task> running;  // GUARDED_BY(mu), in start order
  std::uint64_t next_id = 0;  // GUARDED_BY(mu)
  bool cancelled = false;     // GUARDED_BY(mu)
  bool abandoned = false;     // GUARDED_BY(mu): Join gave up on what still runs

  // Called without the mutex, possibly by several tasks at once.
  void Report(std::string_view task, std::string_view what) const {
    if (report) {
      report(task, what);
    } else {
      ReportTaskFailure(task, what);
    }
  }
};

}  // namespace detail

void SetFailureReporter(FailureReporter reporter) {
  std::lock_guard lock(GlobalReporter().mu);
  GlobalReporter().report = std::move(reporter);
}

void ReportTaskFailure(std::string_view task, std::string_view what) {
  FailureReporter reporter;
  {
    // The reporter is copied under the lock and called outside it, so one that is slow or installs
    // another reporter cannot block or deadlock the others.
    std::lock_guard lock(GlobalReporter().mu);
    reporter = GlobalReporter().report;
  }
  if (reporter) {
    reporter(task, what);
  } else {
    std::fprintf(stderr, "background task %.*s failed: %.*s\n", static_cast<int>(task.size()), task.data(),
                 static_cast<int>(what.size()), what.data());
  }
}

TaskGroup::TaskGroup(FailureReporter report, const Ctx& parent) : state_(std::make_shared<detail::TaskGroupState>()) {
  auto [root, cancel] = WithCancel(parent);
  state_->root = std::move(root);
  state_->cancel = std::move(cancel);
  state_->report = std::move(report);
}

TaskGroup::~TaskGroup() {
  // Comes before the wait, so tasks that watch their context are told to end. The wait covers
  // every listed task, so a task must not destroy its own group.
  Cancel();
  std::unique_lock lock(state_->mu);
  if (state_->abandoned) return;
  state_->idle.wait(lock, [&] { return state_->running.empty(); });
}

const Ctx& TaskGroup::ctx() const { return state_->root; }

bool TaskGroup::Go(std::string name, Duration limit, std::function<Status(const Ctx&)> fn) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    // The check and the listing share one lock, so no task is added once Cancel() has set the
    // flag.
    if (state_->cancelled) return false;
    id = ++state_->next_id;
    // Listed before the thread exists; otherwise a quick task could look for its entry before it
    // was there and leave it behind for good.
    state_->running.push_back({.id = id, .name = name});
  }
  // Holds the shared state and not `this`, since the TaskGroup may be gone while an abandoned task
  // still runs.
  auto run = [state = state_, id, name = std::move(name), limit, fn = std::move(fn)]() mutable {
    NameThisThread(name);
    auto [ctx, cancel] = limit > Duration::zero() ? WithTimeout(state->root, limit) : WithCancel(state->root);
    try {
      Status st = fn(ctx);
      if (!st) state->Report(name, st.error().message());
    } catch (...) {
      state->Report(name, DescribeCurrentException());
    }
    cancel();
    fn = nullptr;  // captures are released before the owner hears of the end
    std::lock_guard lock(state->mu);
    std::erase_if(state->running, [id](const auto& t) { return t.id == id; });
    if (state->running.empty()) state->idle.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    // No thread: the task never runs, and must not hold up Join and the destructor.
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->running, [id](const auto& t) { return t.id == id; });
    if (state_->running.empty()) state_->idle.notify_all();
    return false;
  }
  return true;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
  }
  // Called outside the mutex, so whatever the cancellation wakes can use the group.
  state_->cancel();
}

std::vector<std::string> TaskGroup::Join(Duration limit) {
  std::unique_lock lock(state_->mu);
  // Waiting releases the mutex, which the tasks need to take themselves off the list. Join() does
  // not cancel, so tasks that run until cancelled use up the whole limit unless Cancel() came
  // first.
  state_->idle.wait_for(lock, limit, [&] { return state_->running.empty(); });
  std::vector<std::string> left;
  for (const auto& t : state_->running) left.push_back(t.name);
  // Never reset: from here on the destructor does not wait, even if a later Join() finds nothing
  // running.
  if (!left.empty()) state_->abandoned = true;
  return left;
}

std::vector<std::string> TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& t : state_->running) names.push_back(t.name);
  return names;
}

void Detach(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    NameThisThread(name);
    try {
      fn();
    } catch (...) {
      ReportTaskFailure(name, DescribeCurrentException());
    }
  }).detach();
}

}  // namespace pelto::base
