// Named events from the back end to the page.
//
// Emit() never blocks the sender: each subscriber (one per open event stream) has a
// queue of its own and receives every event emitted after it subscribed, in emit
// order. A subscriber that falls more than `max_pending` events behind is dropped
// (its stream ends and the page reconnects). Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelto::shell {

struct Event {
  std::string name;
  std::string data;  // the payload's JSON text
};

class EventHub {
 public:
  class Subscription {
   public:
    // The next event; nullopt when `wait` passed without one or when the subscription
    // is closed (closed() tells which).
    std::optional<Event> Next(std::chrono::milliseconds wait);
    bool closed() const;

   private:
    friend class EventHub;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> queue_;
    bool closed_ = false;
  };

  explicit EventHub(std::size_t max_pending = 4096) : max_pending_(max_pending) {}

  std::shared_ptr<Subscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);

  void Emit(const std::string& name, const base::Json& data);
  // Ends every subscription; later subscriptions start closed.
  void Close();

  std::size_t subscribers() const;

 private:
  const std::size_t max_pending_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace pelto::shell
