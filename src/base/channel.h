// A bounded, closable queue between threads, in the manner of a buffered Go channel.
//
// Send blocks while the queue is full, Receive while it is empty; both give up when
// their context ends. After Close, Send fails with kErrChannelClosed and Receive drains
// what is left, then answers std::nullopt. Safe for any number of senders and receivers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::base {

inline constexpr Sentinel kErrChannelClosed{"send on closed channel"};

template <typename T>
class Channel {
 public:
  // A capacity below 1 is taken as 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Status Send(const Ctx& ctx, T value) {
    // Registered before the lock is taken so that it is released after the lock: the
    // callback takes the lock too.
    auto wake = ctx.OnCancel([this] { NotifyAll(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_ || ctx.done(); });
    if (closed_) return Fail(kErrChannelClosed);
    if (queue_.size() >= capacity_) return Fail(*ctx.err());
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return Ok();
  }

  // Adds without waiting; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value; std::nullopt once closed and drained; the context's error if it
  // ends first.
  Result<std::optional<T>> Receive(const Ctx& ctx) {
    // Registered before the lock is taken so that it is released after the lock: the
    // callback takes the lock too.
    auto wake = ctx.OnCancel([this] { NotifyAll(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty() || ctx.done(); });
    if (!queue_.empty()) return std::optional<T>(Pop());
    if (closed_) return std::optional<T>();
    return Fail(*ctx.err());
  }

  // Receive without a context.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    return Pop();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return Pop();
  }

  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  T Pop() {
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void NotifyAll() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace pelto::base
