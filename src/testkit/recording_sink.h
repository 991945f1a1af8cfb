// An EventSink for tests: keeps every event in arrival order, and lets a test wait for
// the n-th. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"

namespace pelto::testkit {

class RecordingSink final : public base::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;  // the JSON text as sent
  };

  void Emit(std::string_view name, std::string_view payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back(Event{.name = std::string(name), .payload = std::string(payload_json)});
    arrived_.notify_all();
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // True once `count` events have arrived; false when `limit` passes first.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Event> events_;
};

}  // namespace pelto::testkit
