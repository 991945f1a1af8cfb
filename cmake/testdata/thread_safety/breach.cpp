// One read of a guarded member without its mutex, and one call of a function that needs
// it from a caller that does not hold it: clang's -Wthread-safety must reject both
// (ThreadSafety.RejectsAReadWithoutTheLock).
#include "base/mutex.h"

namespace {

class Counter {
 public:
  int Peek() const { return count_; }  // the breach: no lock
  void Bump() { BumpLocked(); }        // the breach: needs mu_
  int Read() const {
    pelto::base::MutexLock lock(mu_);
    return count_;
  }

 private:
  void BumpLocked() PELTO_REQUIRES(mu_) { ++count_; }

  mutable pelto::base::Mutex mu_;
  int count_ PELTO_GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.Bump();
  return c.Peek() + c.Read();
}
