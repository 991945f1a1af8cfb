// The shared transfer loop behind DoAsync.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/task.h"
#include "logger/logger.h"
#include "net/internal/headers.h"
#include "net/internal/transfer.h"

namespace pelto::net {
namespace {

// One thread and one multi handle drive every asynchronous transfer of the process, so a
// caller with many requests in flight holds no thread per request. The multi handle keeps
// the connection cache, so kept-alive connections are reused across callers.
//
// The loop is driven by events: libcurl names the sockets it waits on and its next timeout,
// the loop waits on them with epoll and hands libcurl only the sockets that became ready
// and the timers that expired. A pass thus costs the transfers that have something to do,
// not every transfer pending: hundreds of requests waiting on a slow server cost nothing
// while they wait. New transfers and cancelled contexts come in through queues and an
// eventfd, for the same reason: no pass scans the pending transfers.
class TransferLoop {
 public:
  using Done = std::function<void(base::Result<Response>)>;

  static TransferLoop& Get() {
    // Never destroyed: completions may still run while the process exits.
    static TransferLoop* loop = new TransferLoop();
    return *loop;
  }

  void Submit(std::unique_ptr<BodyStream::Impl> t, Done done) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(Pending{.transfer = std::move(t), .done = std::move(done)});
    }
    Wake();
  }

  // From a context's cancel callback, on any thread. `easy` may have finished (and its
  // address been reused) by the time the loop looks: the loop checks the context again.
  void Cancel(CURL* easy) {
    {
      std::lock_guard lock(mu_);
      cancelled_.push_back(easy);
    }
    Wake();
  }

  CURLM* multi() const { return multi_; }

 private:
  struct Pending {
    std::unique_ptr<BodyStream::Impl> transfer;
    Done done;
  };

  TransferLoop()
      : multi_(curl_multi_init()),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (multi_ == nullptr || epoll_ < 0 || wake_ < 0) {
      // Without them no asynchronous transfer could ever end; nothing sensible is left.
      logger::Error("net: cannot start the transfer loop", {{"error", std::string(std::strerror(errno))}});
      std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &TransferLoop::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &TransferLoop::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    std::thread([this] {
      base::NameThisThread("http transfers");
      Run();
    }).detach();
  }

  void Wake() {
    const std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the eventfd readable: nothing lost.
    (void)!::write(wake_, &one, sizeof one);
  }

  // libcurl's wish for socket `s`: watch it for reading, writing, both, or no more.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* loop = static_cast<TransferLoop*>(self);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
    // A descriptor number libcurl closed and opened again may or may not still be in the set.
    if (::epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  // libcurl's next timeout: -1 none, 0 at once.
  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    auto* loop = static_cast<TransferLoop*>(self);
    if (timeout_ms < 0) {
      loop->timer_.reset();
    } else {
      loop->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Hands the result to its caller; the transfer is gone from libcurl and from active_.
  static void Complete(Pending p, base::Result<Response> result) {
    p.transfer.reset();
    try {
      p.done(std::move(result));
    } catch (...) {
      // A completion must not take the loop down with it; its caller owns the failure.
    }
  }

  void Finish(CURL* easy, std::optional<base::Error> forced) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    Pending p = std::move(it->second);
    active_.erase(it);
    BodyStream::Impl& t = *p.transfer;
    if (forced) {
      t.Abort(std::move(*forced));
    } else {
      t.CaptureInfo();
      t.finished = true;
      t.Release();
    }
    base::Status outcome = t.Outcome();
    base::Result<Response> result =
        outcome ? base::Result<Response>(std::move(t.response)) : base::Result<Response>(std::unexpected(outcome.error()));
    Complete(std::move(p), std::move(result));
  }

  void Start(Pending p) {
    CURL* easy = p.transfer->handles.easy;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      p.transfer->Release();
      base::Error e = p.transfer->Describe(base::Error("failed to start the transfer"));
      Complete(std::move(p), base::Fail(std::move(e)));
      return;
    }
    p.transfer->attached = true;
    auto it = active_.emplace(easy, std::move(p)).first;
    // A context that ended before the transfer got here queued its handle when nothing
    // could find it yet.
    if (it->second.transfer->ctx.done()) {
      BodyStream::Impl& t = *it->second.transfer;
      Finish(easy, t.Describe(*t.ctx.err()));
    }
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      it->second.transfer->result = msg->data.result;
      Finish(easy, std::nullopt);
    }
  }

  int WaitMs() const {
    if (!timer_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

  void Run() {
    std::array<epoll_event, 256> events{};
    int running = 0;
    while (true) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), WaitMs());
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        const std::uint32_t got = events[static_cast<std::size_t>(i)].events;
        if (fd == wake_) {
          woken = true;
          continue;
        }
        int mask = 0;
        if ((got & EPOLLIN) != 0) mask |= CURL_CSELECT_IN;
        if ((got & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
        if ((got & (EPOLLERR | EPOLLHUP)) != 0) mask |= CURL_CSELECT_ERR;
        // A socket that an earlier completion of this pass closed is unknown to libcurl,
        // which ignores it.
        curl_multi_socket_action(multi_, fd, mask, &running);
        Collect();
      }
      if (timer_ && std::chrono::steady_clock::now() >= *timer_) {
        timer_.reset();  // libcurl sets the next one during the call
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        Collect();
      }
      if (woken) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        std::deque<Pending> fresh;
        std::vector<CURL*> cancelled;
        {
          std::lock_guard lock(mu_);
          fresh.swap(incoming_);
          cancelled.swap(cancelled_);
        }
        for (auto& p : fresh) Start(std::move(p));
        for (CURL* easy : cancelled) {
          auto it = active_.find(easy);
          if (it == active_.end() || !it->second.transfer->ctx.done()) continue;
          BodyStream::Impl& t = *it->second.transfer;
          Finish(easy, t.Describe(*t.ctx.err()));
        }
      }
    }
  }

  CURLM* const multi_;
  const int epoll_;
  const int wake_;  // eventfd: new transfers or cancellations queued
  std::mutex mu_;
  std::deque<Pending> incoming_;   // guarded by mu_
  std::vector<CURL*> cancelled_;   // guarded by mu_
  std::unordered_map<CURL*, Pending> active_;  // loop thread only
  std::optional<std::chrono::steady_clock::time_point> timer_;  // loop thread only
};

}  // namespace

void DoAsync(const base::Ctx& ctx, Request request, std::function<void(base::Result<Response>)> done) {
  GlobalInit();
  request.on_body = nullptr;
  auto t = std::make_unique<BodyStream::Impl>(ctx, std::move(request), BodyStream::Impl::Mode::kCollect);
  auto fail = [&](base::Error e) { done(base::Fail(t->Describe(e))); };
  if (auto bad = internal::CheckRequest(t->request); !bad) return fail(bad.error());
  if (auto over = ctx.err()) return fail(*over);
  TransferLoop& loop = TransferLoop::Get();
  t->handles = internal::Handles{.multi = loop.multi(), .easy = curl_easy_init()};
  t->on_loop = true;
  if (t->handles.easy == nullptr) {
    t->handles = internal::Handles{};
    return fail(base::Error("failed to create a libcurl handle"));
  }
  if (auto st = t->Prepare(); !st) {
    t->Release();
    return done(base::Fail(st.error()));
  }
  CURL* easy = t->handles.easy;
  t->wake = ctx.OnCancel([&loop, easy] { loop.Cancel(easy); });
  loop.Submit(std::move(t), std::move(done));
}

}  // namespace pelto::net
