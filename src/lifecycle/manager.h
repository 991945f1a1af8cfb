// The cleanup Manager: named cleanups registered at start-up, run once at shutdown, the
// last registered first, each timed and logged; a cleanup that throws or (when registered
// with a limit) overruns does not stop the ones after it.
//
// Thread-safety: every member may be called from any thread, also from inside a running
// cleanup (a registration made then is refused). Shutdown runs the cleanups on the
// calling thread, outside the lock.
//
// Ownership: a cleanup that overruns its limit is abandoned on a detached thread that
// keeps its own copies of the cleanup function and the log sink; both must therefore own
// whatever they touch (the process may be exiting around them).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"

namespace pelto::lifecycle {

// Receives one log line (without a trailing newline).
using LogSink = std::function<void(std::string_view line)>;

// Writes the line on standard error with the date and time in front, like any plain log
// line before the structured logger is set up.
void StderrLine(std::string_view line);

struct CleanupFunc {
  std::string Name;
  std::function<void()> Fn;  // the wrapped cleanup
};

class Manager {
 public:
  // `log` receives every line; empty means StderrLine.
  explicit Manager(LogSink log = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void RegisterCleanup(std::string name, std::function<void()> cleanup);
  // Runs the cleanup on a thread of its own and waits at most `limit`; past it the
  // cleanup goes on by itself and nobody waits for it.
  void RegisterCleanupWithTimeout(std::string name, std::function<void()> cleanup, base::Duration limit);
  // Runs every cleanup once, last registered first. Only the first call does anything.
  void Shutdown();
  int Count() const;

 private:
  std::function<void()> Wrap(const std::string& name, std::function<void()> cleanup) const;

  LogSink log_;
  mutable std::mutex mu_;
  std::vector<CleanupFunc> cleanupFuncs_;
  bool isShutdown_ = false;
};

std::unique_ptr<Manager> NewManager(LogSink log = {});

}  // namespace pelto::lifecycle
