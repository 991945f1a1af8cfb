// Mutexes the thread-safety analysis can follow: std::mutex, std::shared_mutex and
// std::condition_variable with Clang's capability attributes (base/thread_annotations.h).
// The locks and the condition variable keep the standard library's names (lock, unlock,
// wait, notify_one), and each type is exactly the std type inside: behaviour and cost are the
// standard library's. A mutex is taken only through its lock types.
//
//   base::Mutex mu_;
//   int count_ PELTO_GUARDED_BY(mu_) = 0;
//   ...
//   base::MutexLock lock(mu_);
//   cv_.wait(lock, [&]() PELTO_REQUIRES(mu_) { return count_ > 0; });
//
// A predicate lambda reads guarded members on the analysis' view from outside the lock, so
// it says PELTO_REQUIRES(mu_): the condition variable calls it only with the lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace pelto::base {

// Taken only through MutexLock: a std::lock_guard over it would hold it where the analysis
// cannot see, so it does not compile.
class PELTO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Readers share it, a writer holds it alone; taken only through ReaderLock and WriterLock.
class PELTO_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

 private:
  friend class WriterLock;
  friend class ReaderLock;
  void lock() PELTO_ACQUIRE() { mu_.lock(); }
  void unlock() PELTO_RELEASE() { mu_.unlock(); }
  void lock_shared() PELTO_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() PELTO_RELEASE_SHARED() { mu_.unlock_shared(); }
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() give it up and take
// it again in between (as std::unique_lock does), and CondVar waits on it.
class PELTO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) PELTO_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() PELTO_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() PELTO_ACQUIRE() { lock_.lock(); }
  void unlock() PELTO_RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex alone, for writing.
class PELTO_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) PELTO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() PELTO_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared with other readers.
class PELTO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) PELTO_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() PELTO_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::condition_variable over a MutexLock. The waits give up the lock while they sleep and
// hold it again when they return, which the analysis cannot see inside them.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) PELTO_NO_THREAD_SAFETY_ANALYSIS { cv_.wait(lock.lock_); }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate done) PELTO_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(done));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d)
      PELTO_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, d);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Predicate done)
      PELTO_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, d, std::move(done));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t)
      PELTO_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, t);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t, Predicate done)
      PELTO_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, t, std::move(done));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace pelto::base
