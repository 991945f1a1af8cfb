/*
 * Runs queued jobs on threads that are started on demand and end after standing idle. Enqueue()
 * adds a job and either wakes a worker or starts one; each worker loops in Run(), and Enqueue()
 * later joins those that have ended. The queue, the worker list and the idle count are shared
 * under mu_, which is released while a job runs. Shutdown() drains the queue before it joins the
 * workers.
 */
#include "shell/internal/worker_pool.h"

#include <algorithm>
#include <exception>

#include "base/task.h"

namespace pelto::shell {

WorkerPool::WorkerPool(std::size_t min_workers, std::size_t max_workers, std::chrono::milliseconds idle_limit)
    : min_workers_(min_workers),
      max_workers_(std::max<std::size_t>({1, min_workers, max_workers})),
      idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool WorkerPool::Enqueue(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    base::MutexLock lock(mu_);
    ReapLocked(finished);
    // Nothing joinable is lost here: Shutdown() took the thread handles under the same lock that
    // set shutdown_.
    if (shutdown_) return false;
    jobs_.push_back(std::move(fn));
    // Every queued job needs an idle worker of its own; otherwise start one.
    if (jobs_.size() > idle_ && workers_.size() < max_workers_) {
      workers_.emplace_back();
      auto self = std::prev(workers_.end());
      // The new thread blocks on mu_ in Run() until Enqueue() releases it, so self->thread is set
      // before the worker can mark itself finished.
      self->thread = std::thread([this, self] {
        base::NameThisThread("bridge calls");
        Run(self);
      });
    } else {
      cv_.notify_one();
    }
  }
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
  return true;
}

void WorkerPool::Run(std::list<Worker>::iterator self) {
  base::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_limit_, [&]() PELTO_REQUIRES(mu_) { return shutdown_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {
      // The count includes this worker. With a minimum of 2 and three idle, the first to time out
      // sees 3 and ends; the next sees 2 and stays.
      if (shutdown_ || (!woke && RunningLocked() > min_workers_)) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A task must never take the server down; the server's own tasks catch and answer.
    }
    lock.lock();
  }
  self->finished = true;
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> all;
  {
    base::MutexLock lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
    // The list entries stay until every worker has ended: each marks its own entry.
    for (auto& w : workers_) all.push_back(std::move(w.thread));
  }
  // Joined without mu_, which the workers need to finish. A job must not call this, as it would
  // join its own thread.
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
  base::MutexLock lock(mu_);
  workers_.clear();
}

std::size_t WorkerPool::RunningLocked() const {
  std::size_t n = 0;
  for (const auto& w : workers_) n += w.finished ? 0 : 1;
  return n;
}

std::size_t WorkerPool::workers() const {
  base::MutexLock lock(mu_);
  return RunningLocked();
}

}  // namespace pelto::shell
