// The bridge server's task queue.
//
// cpp-httplib runs each connection, keep-alive loop and event stream included, as one
// task. Its own queue is a fixed pool, so a handful of event subscribers and long calls
// would leave quick calls waiting. This queue hands every task to an idle worker and
// starts a new worker when none is idle, up to `max_workers`; workers idle for
// `idle_limit` end by themselves. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace pelto::shell {

class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(std::size_t max_workers = 512,
                            std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~GrowingTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Lets queued tasks finish, then joins every worker.
  void shutdown() override;

  std::size_t workers() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void Run(std::list<Worker>::iterator self);
  void ReapLocked(std::vector<std::thread>& out);

  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace pelto::shell
