// Waiting on a client library's socket while watching a context.
//
// The libraries' asynchronous interfaces tell us which socket to wait for; a context's
// cancel callback must not block, so it only signals an event descriptor that the wait
// watches beside the socket. The waiting thread then does the slow part (asking the
// server to cancel) itself.
#pragma once

#include <atomic>

#include "base/ctx.h"

namespace pelto::orvane::tools::builtin::sql {

class CancelWatch {
 public:
  enum class Wake { kReady, kTimeout, kCancelled };

  explicit CancelWatch(const base::Ctx& ctx);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // Waits until `fd` is ready for `events` (poll flags), `timeout_ms` passes (negative:
  // no limit) or the context ends. Once the context has ended every wait answers
  // kCancelled at once, until Disarm.
  Wake Wait(int fd, short events, int timeout_ms);
  // Stops watching the context: used after the server was asked to cancel, while the
  // caller waits for its answer.
  void Disarm();
  bool cancelled() const { return cancelled_.load(); }

 private:
  int event_fd_ = -1;
  bool armed_ = true;
  std::atomic<bool> cancelled_{false};
  base::CancelRegistration registration_;
};

}  // namespace pelto::orvane::tools::builtin::sql
