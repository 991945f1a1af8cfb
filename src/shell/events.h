// Named events from the back end to the page.
//
// Emit() never blocks the sender: each subscriber (one per open event stream) has a
// queue of its own and receives every event emitted after it subscribed, in emit
// order. A subscriber that falls more than `max_pending` events behind is dropped
// (its stream ends and the page reconnects). A reader either blocks in Next or is woken
// through SetWake and takes what is queued with Next(0). Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    Subscription();
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The next event; nullopt when `wait` passed without one or when the subscription
    // is closed (closed() tells which).
    std::optional<Event> Next(std::chrono::milliseconds wait);
    bool closed() const;
    // Called (from the emitting thread, with no lock of the subscription held) after each
    // event queued for this subscriber and when it closes, so a reader need not block in
    // Next. Set before the subscription is read; `wake` must not call back into the hub.
    void SetWake(std::function<void()> wake);

   private:
    friend class EventHub;
    // The queue, its closed flag and the wake callback, under the subscription's lock.
    struct Queue;
    const std::unique_ptr<Queue> queue_;
    void Wake();
  };

  explicit EventHub(std::size_t max_pending = 4096);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  std::shared_ptr<Subscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);

  void Emit(const std::string& name, const base::Json& data);
  // The same with the payload already written as one line of JSON text, passed on as it
  // is; a name or payload holding a line break is dropped, since it would end the
  // stream's line early.
  void EmitText(std::string_view name, std::string_view payload_json);
  // Ends every subscription; later subscriptions start closed.
  void Close();

  std::size_t subscribers() const;

 private:
  const std::size_t max_pending_;
  // The subscribers and the hub's closed flag, under the hub's lock.
  struct Subscribers;
  const std::unique_ptr<Subscribers> subs_;
};

}  // namespace pelto::shell
