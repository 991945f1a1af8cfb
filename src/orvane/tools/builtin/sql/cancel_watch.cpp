/*
 * Turns a context's cancellation into something poll can see: the cancel callback sets a flag and
 * signals an event descriptor, which Wait watches next to the caller's socket until Disarm.
 */
#include "orvane/tools/builtin/sql/internal/cancel_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pelto::orvane::tools::builtin::sql {

CancelWatch::CancelWatch(const base::Ctx& ctx) : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  registration_ = ctx.OnCancel([this] {
    cancelled_.store(true);
    if (event_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(event_fd_, &one, sizeof one);
    }
  });
}

CancelWatch::~CancelWatch() {
  // Unregister first: a callback running after the close could write to a descriptor already
  // reused elsewhere.
  registration_.Reset();
  if (event_fd_ >= 0) close(event_fd_);
}

CancelWatch::Wake CancelWatch::Wait(int fd, short events, int timeout_ms) {
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = event_fd_, .events = POLLIN, .revents = 0}};
  const nfds_t n = armed_ && event_fd_ >= 0 ? 2 : 1;
  if (armed_ && cancelled_.load()) return Wake::kCancelled;
  for (;;) {
    const int r = poll(fds, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wake::kReady;  // let the library see the failure on its socket
    if (r == 0) return Wake::kTimeout;
    // Cancellation wins when the socket is ready too. The event is never read, so it stays
    // signalled.
    if (n == 2 && fds[1].revents != 0) return Wake::kCancelled;
    return Wake::kReady;
  }
}

void CancelWatch::Disarm() {
  armed_ = false;
  registration_.Reset();
}

}  // namespace pelto::orvane::tools::builtin::sql
