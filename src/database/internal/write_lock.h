// The pool's write lock. SQLite lets one connection write at a time and makes the others
// sleep and retry in its busy handler, which serves whoever happens to retry first and
// wakes late; queueing writers here hands the lock over in arrival order the moment it
// is free.
//
// Thread safety: safe for use from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"

namespace pelto::database {

class WriteLock {
 public:
  // Waits for the lock in arrival order; gives up with the context's error when it ends.
  base::Status Lock(const base::Ctx& ctx);
  void Unlock();

 private:
  // Passes the lock to the next ticket whose waiter is still there. Called with mu_ held.
  void Advance() PELTO_REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  std::uint64_t next_ PELTO_GUARDED_BY(mu_) = 0;  // the ticket of the next arrival
  std::uint64_t serving_ PELTO_GUARDED_BY(mu_) = 0;  // the ticket that holds the lock
  std::vector<std::uint64_t> abandoned_ PELTO_GUARDED_BY(mu_);  // tickets whose waiters gave up
};

}  // namespace pelto::database
