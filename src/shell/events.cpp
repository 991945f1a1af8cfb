/*
 * Fans named events out to subscribers, each with its own bounded queue. An emitted event is
 * copied into each registered queue under the hub's lock, then the subscriber is woken through its
 * condition variable and optional callback; readers take events out with Next. Locks nest in one
 * order, hub first and then queue. A subscriber that falls too far behind is closed and removed,
 * so emitters do not wait for slow readers to make room.
 */
#include "shell/events.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "base/mutex.h"

namespace pelto::shell {

struct EventHub::Subscription::Queue {
  mutable base::Mutex mu;
  base::CondVar cv;
  std::deque<Event> events PELTO_GUARDED_BY(mu);
  bool closed PELTO_GUARDED_BY(mu) = false;
  std::function<void()> wake PELTO_GUARDED_BY(mu);
};

struct EventHub::Subscribers {
  mutable base::Mutex mu;
  std::vector<std::shared_ptr<Subscription>> subs PELTO_GUARDED_BY(mu);
  bool closed PELTO_GUARDED_BY(mu) = false;
};

EventHub::Subscription::Subscription() : queue_(std::make_unique<Queue>()) {}
EventHub::Subscription::~Subscription() = default;

// An empty result means either that the wait ran out or that the queue is closed and drained;
// closed() tells the two apart.
std::optional<Event> EventHub::Subscription::Next(std::chrono::milliseconds wait) {
  Queue& q = *queue_;
  base::MutexLock lock(q.mu);
  q.cv.wait_for(lock, wait, [&]() PELTO_REQUIRES(q.mu) { return q.closed || !q.events.empty(); });
  // Events already queued are delivered even after the close.
  if (q.events.empty()) return std::nullopt;
  Event e = std::move(q.events.front());
  q.events.pop_front();
  return e;
}

void EventHub::Subscription::SetWake(std::function<void()> wake) {
  base::MutexLock lock(queue_->mu);
  queue_->wake = std::move(wake);
}

void EventHub::Subscription::Wake() {
  std::function<void()> wake;
  {
    base::MutexLock lock(queue_->mu);
    // Copied out so the callback runs without the queue's lock and can itself call Next or
    // closed().
    wake = queue_->wake;
  }
  if (wake) wake();
}

bool EventHub::Subscription::closed() const {
  base::MutexLock lock(queue_->mu);
  return queue_->closed && queue_->events.empty();
}

EventHub::EventHub(std::size_t max_pending) : max_pending_(max_pending), subs_(std::make_unique<Subscribers>()) {}
EventHub::~EventHub() = default;

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe() {
  auto sub = std::make_shared<Subscription>();
  base::MutexLock lock(subs_->mu);
  if (subs_->closed) {
    base::MutexLock sub_lock(sub->queue_->mu);
    // A subscriber arriving after Close gets an already closed queue, so its Next returns at once
    // instead of waiting.
    sub->queue_->closed = true;
  } else {
    subs_->subs.push_back(sub);
  }
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  base::MutexLock lock(subs_->mu);
  std::erase(subs_->subs, sub);
}

void EventHub::Emit(const std::string& name, const base::Json& data) { EmitText(name, base::Dump(data)); }

void EventHub::EmitText(std::string_view name, std::string_view payload_json) {
  // A line break would end the stream's "event:" or "data:" line early.
  if (name.find_first_of("\r\n") != std::string_view::npos) return;
  if (payload_json.find_first_of("\r\n") != std::string_view::npos) return;
  Event event{.name = std::string(name), .data = std::string(payload_json)};
  base::MutexLock lock(subs_->mu);
  // Holding the hub's lock across the pushes keeps one global order: two concurrent
  // emitters reach every subscriber in the same order.
  auto& subs = subs_->subs;
  for (auto it = subs.begin(); it != subs.end();) {
    auto& sub = **it;
    Subscription::Queue& q = *sub.queue_;
    bool dropped = false;
    {
      base::MutexLock sub_lock(q.mu);
      // With max_pending_ at 2, a third event finds two unread: the queue is closed and all three
      // are lost to this subscriber.
      if (q.events.size() >= max_pending_) {
        q.closed = true;
        q.events.clear();
        q.cv.notify_all();
        dropped = true;
      } else {
        q.events.push_back(event);
        q.cv.notify_one();
      }
    }
    // Wake takes the queue's lock again, hence the inner scope above. The hub's lock is still
    // held, so a callback must not call back into the hub.
    sub.Wake();
    it = dropped ? subs.erase(it) : std::next(it);
  }
}

void EventHub::Close() {
  base::MutexLock lock(subs_->mu);
  subs_->closed = true;
  for (auto& s : subs_->subs) {
    {
      base::MutexLock sub_lock(s->queue_->mu);
      s->queue_->closed = true;
      s->queue_->cv.notify_all();
    }
    s->Wake();
  }
  subs_->subs.clear();
}

std::size_t EventHub::subscribers() const {
  base::MutexLock lock(subs_->mu);
  return subs_->subs.size();
}

}  // namespace pelto::shell
