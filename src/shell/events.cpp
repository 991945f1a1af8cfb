#include "shell/events.h"

#include <algorithm>

namespace pelto::shell {

std::optional<Event> EventHub::Subscription::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
  // Events already queued are delivered even after the close.
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void EventHub::Subscription::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void EventHub::Subscription::Wake() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(mu_);
  return closed_ && queue_.empty();
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  if (closed_) {
    sub->closed_ = true;
  } else {
    subs_.push_back(sub);
  }
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mu_);
  std::erase(subs_, sub);
}

void EventHub::Emit(const std::string& name, const base::Json& data) { EmitText(name, base::Dump(data)); }

void EventHub::EmitText(std::string_view name, std::string_view payload_json) {
  // A line break would end the stream's "event:" or "data:" line early.
  if (name.find_first_of("\r\n") != std::string_view::npos) return;
  if (payload_json.find_first_of("\r\n") != std::string_view::npos) return;
  Event event{.name = std::string(name), .data = std::string(payload_json)};
  std::lock_guard lock(mu_);
  // Holding the hub's lock across the pushes keeps one global order: two concurrent
  // emitters reach every subscriber in the same order.
  for (auto it = subs_.begin(); it != subs_.end();) {
    auto& sub = **it;
    bool dropped = false;
    {
      std::lock_guard sub_lock(sub.mu_);
      if (sub.queue_.size() >= max_pending_) {
        sub.closed_ = true;
        sub.queue_.clear();
        sub.cv_.notify_all();
        dropped = true;
      } else {
        sub.queue_.push_back(event);
        sub.cv_.notify_one();
      }
    }
    sub.Wake();
    it = dropped ? subs_.erase(it) : std::next(it);
  }
}

void EventHub::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& s : subs_) {
    {
      std::lock_guard sub_lock(s->mu_);
      s->closed_ = true;
      s->cv_.notify_all();
    }
    s->Wake();
  }
  subs_.clear();
}

std::size_t EventHub::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace pelto::shell
