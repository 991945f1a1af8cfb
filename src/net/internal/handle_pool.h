// The process's libcurl state and the pools of handle pairs transfers borrow. Private to
// pelto_net.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "net/http.h"

namespace pelto::net {
namespace internal {

// The share handle of DNS answers and TLS sessions every transfer uses; set by GlobalInit.
CURLSH* SharedHandle();

// A multi handle with its easy handle, used by one transfer at a time. The multi handle
// keeps the connection cache, so a pooled pair reuses kept-alive connections.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void Destroy(Handles h);

// Idle handle pairs, kept so that a later transfer reuses their connections. Safe from any
// thread.
class HandlePool {
 public:
  struct Options {
    std::size_t max_idle = 8;           // pairs kept between transfers
    base::Duration max_age{0};          // a pair idle longer is destroyed (zero: kept)
    long max_connects_per_pair = 0;     // connections each multi handle caches (zero: libcurl's)
  };

  explicit HandlePool(Options options) : options_(options) {}
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool();

  // An idle pair, or a new one (null members when libcurl cannot make one).
  Handles Take();
  // Takes back a pair whose transfer ended, reset; destroyed when the pool is full.
  void Give(Handles h);
  int IdleCount() const;

  const Options& options() const { return options_; }

 private:
  struct Idle {
    Handles handles;
    std::chrono::steady_clock::time_point since;
  };

  // Destroying happens outside the lock: closing a TLS connection may take a while.
  std::vector<Handles> TakeExpiredLocked();

  const Options options_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_
};

// The process's pool, for requests without a ConnectionPool of their own.
HandlePool& Pool();

// scheme://host:port of a URL, the unit that ConnectionPool::Limits::max_per_host counts.
std::string HostKey(const std::string& url);

}  // namespace internal

struct ConnectionPool::State {
  explicit State(const Limits& limits)
      : handles(internal::HandlePool::Options{
            .max_idle = static_cast<std::size_t>(std::max(0, limits.max_idle)),
            .max_age = limits.idle_timeout,
            // One connection per pair, so the pairs kept bound the idle connections.
            .max_connects_per_pair = 1,
        }),
        max_per_host(limits.max_per_host) {}

  // Waits for a slot of `key`, or for the context to end.
  base::Status Acquire(const base::Ctx& ctx, const std::string& key);
  void Release(const std::string& key);

  internal::HandlePool handles;
  const int max_per_host;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> active;  // guarded by mu
};

}  // namespace pelto::net
