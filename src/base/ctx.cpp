/*
 * Implements contexts as shared CtxState objects linked by callbacks. WithCancel registers a
 * callback on the parent that cancels the child with the parent's reason, so a cancel walks down
 * the tree on the cancelling thread. WithDeadline hands its deadline to one timer thread, which
 * ends the context through the same Cancel. done turns true once and never goes back, and reason
 * is set with it under mu. Callbacks run with the mutex of their own state released.
 */
#include "base/ctx.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/task.h"

namespace pelto::base {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const Sentinel* reason = nullptr;
  std::optional<TimePoint> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running_id = 0;         // id of the callback being run, 0 when none
  std::thread::id running_thread;        // thread running callbacks
  std::condition_variable callback_done;
  // Keeps the child's link in its parent alive; dropped when the child finishes.
  CancelRegistration parent_link;

  // The first caller wins: it fixes the reason, wakes the waiters and runs the callbacks in id
  // order, which is the order of registration. The address of `why` is kept, so it must outlive
  // the state. OnCancel adds nothing once done is set, so the loop comes to an end.
  void Cancel(const Sentinel& why) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    reason = &why;
    running_thread = std::this_thread::get_id();
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      running_id = it->first;
      callbacks.erase(it);
      // Unlocked so that the callback can use this context without deadlocking on mu. Its entry is
      // already erased, so running_id is what tells Unregister that it is still running.
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      callback_done.notify_all();
    }
    CancelRegistration link = std::move(parent_link);
    lock.unlock();
    // `link` unregisters from the parent here, outside our lock.
  }

  void Unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // A callback that has started finishes before its registration is gone, unless we
    // are that callback (unregistering from inside it).
    if (running_thread == std::this_thread::get_id()) return;
    // Waits for this one callback, not for the rest of the queue, so that its owner can then
    // destroy what the callback uses.
    callback_done.wait(lock, [&] { return running_id != id; });
  }
};

namespace {

// One thread fires every deadline. It holds only weak references, so a context that
// nobody holds any more costs a heap entry until its deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: may fire at exit
    return *timer;
  }

  void Add(TimePoint when, std::weak_ptr<CtxState> state) {
    std::lock_guard lock(mu_);
    heap_.push(Entry{.when = when, .state = std::move(state)});
    if (!started_) {
      started_ = true;
      std::thread([this] {
        NameThisThread("deadlines");
        Run();
      }).detach();
    }
    // The new entry may be earlier than the one Run is waiting for; waking it makes it read the
    // top of the heap again.
    cv_.notify_one();
  }

 private:
  struct Entry {
    TimePoint when;
    std::weak_ptr<CtxState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      TimePoint next = heap_.top().when;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      auto state = heap_.top().state.lock();
      heap_.pop();
      if (state) {
        // Cancel runs callbacks, and one that creates a context with a deadline comes back to Add,
        // which locks mu_.
        lock.unlock();
        state->Cancel(kErrDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

using detail::CtxState;

CancelRegistration::CancelRegistration(std::weak_ptr<CtxState> owner, std::uint64_t id)
    : owner_(std::move(owner)), id_(id) {}

// Taking the id leaves 0 in the source, so its destructor does nothing and the callback has a
// single owner.
CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = owner_.lock()) s->Unregister(id_);
  owner_.reset();
  id_ = 0;
}

namespace {

const std::shared_ptr<CtxState>& BackgroundState() {
  static const std::shared_ptr<CtxState> root = std::make_shared<CtxState>();
  return root;
}

}  // namespace

Ctx Ctx::Background() { return Ctx(BackgroundState()); }

bool Ctx::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Ctx::err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return Error(*state_->reason);
}

Status Ctx::Check() const {
  if (auto e = err()) return Fail(*e);
  return Ok();
}

std::optional<TimePoint> Ctx::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Ctx::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

CancelRegistration Ctx::OnCancel(std::function<void()> fn) const {
  // The root never ends: keeping its callbacks would only make every caller on it
  // contend for one lock.
  if (state_ == BackgroundState()) return {};
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    // Released first so that fn can use this context. The empty registration returned has nothing
    // to undo.
    lock.unlock();
    fn();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

void Ctx::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Ctx::WaitFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

Status Ctx::Sleep(Duration d) const {
  // err() has a value here because a context that is done stays done.
  if (WaitFor(d)) return Fail(*err());
  return Ok();
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  auto child = std::make_shared<CtxState>();
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
  std::weak_ptr<CtxState> weak = child;
  // Both states are held weakly, so the parent's callback map does not keep the child alive. The
  // reason is read without the lock because it is set before callbacks run and does not change
  // afterwards.
  auto link = parent.OnCancel([weak, parent_state = std::weak_ptr<CtxState>(parent.state_)] {
    auto c = weak.lock();
    auto p = parent_state.lock();
    if (c && p) c->Cancel(*p->reason);
  });
  {
    // The parent may have ended during OnCancel or since, on another thread. The child is then
    // already done and needs no link, so `link` is dropped on return.
    std::lock_guard lock(child->mu);
    if (!child->done) child->parent_link = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(kErrCanceled);
  };
  return {Ctx(child), std::move(cancel)};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    // With 30 ms inherited and 10 s asked for, the 30 ms stays and no timer entry is added.
    if (ctx.state_->deadline && *ctx.state_->deadline <= deadline) return {ctx, cancel};
    ctx.state_->deadline = deadline;
  }
  // A deadline already reached ends the context before the caller gets it, without waiting for the
  // timer thread.
  if (deadline <= Clock::now()) {
    ctx.state_->Cancel(kErrDeadlineExceeded);
  } else {
    detail::DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace pelto::base
