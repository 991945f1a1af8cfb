// The cleanup Manager: named cleanups registered at start-up, run once at shutdown, the
// last registered first, each timed and logged; a cleanup that throws or (when registered
// with a limit) overruns does not stop the ones after it.
//
// Thread-safety: every member may be called from any thread, also from inside a running
// cleanup (a registration made then is refused). Shutdown runs the cleanups on the
// calling thread, outside the lock.
//
// Every line goes to the default logger as a plain line.
//
// Ownership: a cleanup that overruns its limit is abandoned on a detached thread that
// keeps its own copy of the cleanup function, which must therefore own whatever it
// touches (the process may be exiting around it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/ctx.h"

namespace pelto::lifecycle {

struct CleanupFunc {
  std::string name;
  std::function<void()> fn;  // the wrapped cleanup
};

class Manager {
 public:
  Manager();
  ~Manager();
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
  struct State;  // the registered cleanups and their lock
  static std::function<void()> Wrap(const std::string& name, std::function<void()> cleanup);

  const std::unique_ptr<State> state_;
};

std::unique_ptr<Manager> NewManager();

}  // namespace pelto::lifecycle
