/*
 * Keeps named cleanup functions and runs them once, last registered first, when Shutdown is
 * called. Each is wrapped at registration so that it logs its outcome and swallows what it throws,
 * which lets the rest still run. A timed cleanup runs as a detached task while its runner waits up
 * to the limit. One mutex guards the list and the shutdown flag, and it is released before the
 * cleanups run.
 */
#include "lifecycle/manager.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "logger/logger.h"

namespace pelto::lifecycle {
namespace {

// The text of what a cleanup threw, as the crash value of the log lines.
std::string CrashValue() {
  // Call this only from inside a catch handler: a bare throw with no exception in flight ends the
  // process.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

// What a timed cleanup and the runner waiting for it share; the abandoned side keeps it
// alive for as long as it needs it.
struct TimedRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

struct Manager::State {
  mutable base::Mutex mu;
  std::vector<CleanupFunc> cleanup_funcs PELTO_GUARDED_BY(mu);
  bool is_shutdown PELTO_GUARDED_BY(mu) = false;
};

Manager::Manager() : state_(std::make_unique<State>()) {}
// Pending cleanups are not run here; the owner has to call Shutdown first.
Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

std::function<void()> Manager::Wrap(const std::string& name, std::function<void()> cleanup) {
  return [name, cleanup = std::move(cleanup)] {
    auto start = std::chrono::steady_clock::now();
    logger::Printf("🧹 Cleaning up: {}", name);
    try {
      cleanup();
    } catch (...) {
      logger::Printf("❌ Cleanup panic in {}: {}", name, CrashValue());
      return;
    }
    logger::Printf("✅ Cleanup completed: {} (took {})", name,
                   base::FormatDuration(std::chrono::steady_clock::now() - start));
  };
}

void Manager::RegisterCleanup(std::string name, std::function<void()> cleanup) {
  base::MutexLock lock(state_->mu);
  // The late cleanup is dropped and never runs; the log line is the only sign of it.
  if (state_->is_shutdown) {
    logger::Printf("⚠️  Warning: Attempted to register cleanup '{}' after shutdown", name);
    return;
  }
  auto wrapped = Wrap(name, std::move(cleanup));
  state_->cleanup_funcs.push_back({.name = name, .fn = std::move(wrapped)});
  logger::Printf("📝 Registered cleanup: {} (total: {})", name, state_->cleanup_funcs.size());
}

void Manager::RegisterCleanupWithTimeout(std::string name, std::function<void()> cleanup, base::Duration limit) {
  auto timed = [name, cleanup = std::move(cleanup), limit] {
    auto run = std::make_shared<TimedRun>();
    // Everything is captured by value because the task can outlive this call. With a limit of 5 s
    // and a cleanup of 8 s, the runner moves on after 5 s and the task works on beside later
    // cleanups.
    base::Detach("cleanup " + name, [run, name, cleanup] {
      // The handler in Wrap sits on the runner's stack and cannot see a throw from this task.
      // Catching here also lets done be set, so the runner does not wait out the limit.
      try {
        cleanup();
      } catch (...) {
        logger::Printf("❌ Cleanup panic in {} (timeout wrapper): {}", name, CrashValue());
      }
      std::lock_guard lock(run->mu);
      run->done = true;
      run->cv.notify_all();
    });
    std::unique_lock lock(run->mu);
    // The predicate covers a task that finished before the wait began, as well as spurious
    // wakeups.
    if (!run->cv.wait_for(lock, limit, [&] { return run->done; })) {
      logger::Printf("⏱️  Cleanup timeout for {} after {}", name, base::FormatDuration(limit));
    }
  };
  RegisterCleanup(std::move(name), std::move(timed));
}

void Manager::Shutdown() {
  std::vector<CleanupFunc> funcs;
  bool already = false;
  {
    base::MutexLock lock(state_->mu);
    already = state_->is_shutdown;
    state_->is_shutdown = true;
    // Flag and copy share one lock, so no registration slips in between. Copying leaves the list
    // intact, and Count gives the same number after shutdown.
    if (!already) funcs = state_->cleanup_funcs;
  }
  if (already) {
    logger::Print("⚠️  Warning: Shutdown already called");
    return;
  }
  if (funcs.empty()) {
    logger::Print("ℹ️  No cleanup functions registered");
    return;
  }
  logger::Printf("🚀 Starting shutdown sequence ({} cleanup functions)", funcs.size());
  auto start = std::chrono::steady_clock::now();
  // Reverse order lets a cleanup rely on what was registered before it: register A then B, and B
  // is cleaned first.
  for (auto it = funcs.rbegin(); it != funcs.rend(); ++it) it->fn();
  logger::Printf("🎉 Shutdown sequence completed in {}",
                 base::FormatDuration(std::chrono::steady_clock::now() - start));
}

int Manager::Count() const {
  base::MutexLock lock(state_->mu);
  return static_cast<int>(state_->cleanup_funcs.size());
}

}  // namespace pelto::lifecycle
