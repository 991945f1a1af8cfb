// The workers that run the bridge's calls.
//
// Every task gets a worker at once: an idle one, or a new one when none is idle, up to
// `max_workers` (beyond that tasks wait their turn). So one long call never holds up a
// quick one. `min_workers` stay for good; the others end after `idle_limit` without
// work. Safe to use from any thread.
#pragma once

#include "base/mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace pelto::shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t min_workers, std::size_t max_workers = 512,
                      std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and `fn` dropped) once Shutdown has begun.
  bool Enqueue(std::function<void()> fn);
  // Lets queued tasks finish, then joins every worker; idempotent.
  void Shutdown();

  std::size_t workers() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void Run(std::list<Worker>::iterator self);
  void ReapLocked(std::vector<std::thread>& out) PELTO_REQUIRES(mu_);
  std::size_t RunningLocked() const PELTO_REQUIRES(mu_);

  const std::size_t min_workers_;
  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_limit_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> jobs_ PELTO_GUARDED_BY(mu_);
  std::list<Worker> workers_ PELTO_GUARDED_BY(mu_);
  std::size_t idle_ PELTO_GUARDED_BY(mu_) = 0;
  bool shutdown_ PELTO_GUARDED_BY(mu_) = false;
};

}  // namespace pelto::shell
