#include "base/task.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace pelto::base {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  FailureReporter reporter;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives detached threads at exit
  return *r;
}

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

void SetFailureReporter(FailureReporter reporter) {
  std::lock_guard lock(registry().mu);
  registry().reporter = std::move(reporter);
}

void ReportTaskFailure(std::string_view task, std::string_view what) {
  FailureReporter reporter;
  {
    std::lock_guard lock(registry().mu);
    reporter = registry().reporter;
  }
  if (reporter) {
    reporter(task, what);
  } else {
    std::fprintf(stderr, "background task %.*s failed: %.*s\n", static_cast<int>(task.size()), task.data(),
                 static_cast<int>(what.size()), what.data());
  }
}

void Go(std::string name, const Ctx& parent, Duration limit, std::function<Status(const Ctx&)> fn) {
  {
    std::lock_guard lock(registry().mu);
    ++registry().running;
  }
  std::thread([name = std::move(name), parent, limit, fn = std::move(fn)]() mutable {
    auto [ctx, cancel] = limit > Duration::zero() ? WithTimeout(parent, limit) : WithCancel(parent);
    try {
      Status st = fn(ctx);
      if (!st) ReportTaskFailure(name, st.error().message());
    } catch (...) {
      ReportTaskFailure(name, DescribeCurrentException());
    }
    cancel();
    fn = nullptr;  // release captured state before announcing the end
    std::lock_guard lock(registry().mu);
    if (--registry().running == 0) registry().idle.notify_all();
  }).detach();
}

void Detach(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      ReportTaskFailure(name, DescribeCurrentException());
    }
  }).detach();
}

bool JoinAll(Duration limit) {
  std::unique_lock lock(registry().mu);
  return registry().idle.wait_for(lock, limit, [] { return registry().running == 0; });
}

int RunningTasks() {
  std::lock_guard lock(registry().mu);
  return registry().running;
}

}  // namespace pelto::base
