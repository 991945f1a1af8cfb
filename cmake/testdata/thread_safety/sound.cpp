// Every way the tree takes a lock, each with the annotations it needs: clang's
// -Wthread-safety must accept all of it (ThreadSafety.AcceptsTheLockingTheTreeUses).
#include <chrono>
#include <map>
#include <string>

#include "base/mutex.h"

namespace {

using pelto::base::CondVar;
using pelto::base::Mutex;
using pelto::base::MutexLock;
using pelto::base::ReaderLock;
using pelto::base::SharedMutex;
using pelto::base::WriterLock;

// A counter behind a mutex: Put adds its argument to the count and wakes one waiter, while the two
// takes wait for a positive count and lower it by one.
class Queue {
 public:
  void Put(int v) PELTO_EXCLUDES(mu_) {
    {
      // The inner scope releases the mutex before the notify, so the woken thread need not block
      // on it.
      MutexLock lock(mu_);
      PutLocked(v);
    }
    cv_.notify_one();
  }
  int Take() {
    MutexLock lock(mu_);
    // The analysis treats a lambda as a function of its own, so the predicate must state the lock
    // it needs.
    cv_.wait(lock, [&]() PELTO_REQUIRES(mu_) { return count_ > 0; });
    return --count_;
  }
  bool TakeWithin(std::chrono::milliseconds limit) {
    MutexLock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&]() PELTO_REQUIRES(mu_) { return count_ > 0; })) return false;
    --count_;
    lock.unlock();  // the rest runs without the lock
    lock.lock();
    return count_ >= 0;
  }

 private:
  void PutLocked(int v) PELTO_REQUIRES(mu_) { count_ += v; }

  Mutex mu_;
  CondVar cv_;
  int count_ PELTO_GUARDED_BY(mu_) = 0;
};

class Table {
 public:
  std::string Get(const std::string& k) const {
    // A shared lock is enough for reading; Set changes the map and takes the exclusive one.
    ReaderLock lock(mu_);
    auto it = rows_.find(k);
    return it == rows_.end() ? std::string() : it->second;
  }
  void Set(const std::string& k, std::string v) {
    WriterLock lock(mu_);
    rows_[k] = std::move(v);
  }

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::string> rows_ PELTO_GUARDED_BY(mu_);
};

}  // namespace

int main() {
  Queue q;
  q.Put(1);
  Table t;
  t.Set("a", "b");
  // Take leaves 0 and "b" has length 1, so the exit status is 0 + 1 - 1 = 0.
  return q.Take() + static_cast<int>(t.Get("a").size()) - 1;
}
