#include "lifecycle/manager.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "base/task.h"
#include "base/text.h"

namespace pelto::lifecycle {
namespace {

// The text of what a cleanup threw, as the crash value of the log lines.
std::string CrashValue() {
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

void StderrLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string out = fmt::format("{} {}\n", stamp, line);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

Manager::Manager(LogSink log) : log_(log ? std::move(log) : LogSink(StderrLine)) {}

std::unique_ptr<Manager> NewManager(LogSink log) { return std::make_unique<Manager>(std::move(log)); }

std::function<void()> Manager::Wrap(const std::string& name, std::function<void()> cleanup) const {
  return [name, cleanup = std::move(cleanup), log = log_] {
    auto start = std::chrono::steady_clock::now();
    log(fmt::format("🧹 Cleaning up: {}", name));
    try {
      cleanup();
    } catch (...) {
      log(fmt::format("❌ Cleanup panic in {}: {}", name, CrashValue()));
      return;
    }
    log(fmt::format("✅ Cleanup completed: {} (took {})", name,
                    base::FormatDuration(std::chrono::steady_clock::now() - start)));
  };
}

void Manager::RegisterCleanup(std::string name, std::function<void()> cleanup) {
  std::lock_guard lock(mu_);
  if (isShutdown_) {
    log_(fmt::format("⚠️  Warning: Attempted to register cleanup '{}' after shutdown", name));
    return;
  }
  auto wrapped = Wrap(name, std::move(cleanup));
  cleanupFuncs_.push_back(CleanupFunc{name, std::move(wrapped)});
  log_(fmt::format("📝 Registered cleanup: {} (total: {})", name, cleanupFuncs_.size()));
}

void Manager::RegisterCleanupWithTimeout(std::string name, std::function<void()> cleanup, base::Duration limit) {
  auto timed = [name, cleanup = std::move(cleanup), limit, log = log_] {
    auto run = std::make_shared<TimedRun>();
    base::Detach("cleanup " + name, [run, name, cleanup, log] {
      try {
        cleanup();
      } catch (...) {
        log(fmt::format("❌ Cleanup panic in {} (timeout wrapper): {}", name, CrashValue()));
      }
      std::lock_guard lock(run->mu);
      run->done = true;
      run->cv.notify_all();
    });
    std::unique_lock lock(run->mu);
    if (!run->cv.wait_for(lock, limit, [&] { return run->done; })) {
      log(fmt::format("⏱️  Cleanup timeout for {} after {}", name, base::FormatDuration(limit)));
    }
  };
  RegisterCleanup(std::move(name), std::move(timed));
}

void Manager::Shutdown() {
  std::vector<CleanupFunc> funcs;
  bool already = false;
  {
    std::lock_guard lock(mu_);
    already = isShutdown_;
    isShutdown_ = true;
    if (!already) funcs = cleanupFuncs_;
  }
  if (already) {
    log_("⚠️  Warning: Shutdown already called");
    return;
  }
  if (funcs.empty()) {
    log_("ℹ️  No cleanup functions registered");
    return;
  }
  log_(fmt::format("🚀 Starting shutdown sequence ({} cleanup functions)", funcs.size()));
  auto start = std::chrono::steady_clock::now();
  for (auto it = funcs.rbegin(); it != funcs.rend(); ++it) it->Fn();
  log_(fmt::format("🎉 Shutdown sequence completed in {}",
                   base::FormatDuration(std::chrono::steady_clock::now() - start)));
}

int Manager::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(cleanupFuncs_.size());
}

}  // namespace pelto::lifecycle
