/*
 * Keeps libcurl handles for reuse and limits how many transfers run against one host. GlobalInit()
 * sets up libcurl and the process-wide share, and has to run before SharedHandle() is used. A
 * HandlePool lends out pairs of a multi and an easy handle through Take() and gets them back
 * through Give(), dropping aged pairs in both. ConnectionPool::State counts transfers per key,
 * with Acquire() waiting for a slot that Release() frees.
 */
#include "net/internal/handle_pool.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace pelto::net {
namespace internal {
namespace {

// DNS answers and TLS sessions are shared between transfers; connections are not (libcurl
// does not support sharing them between concurrent threads), they live in each pooled
// multi handle instead.
struct Share {
  CURLSH* handle = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so DNS lookups do not wait for
  // TLS session access.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

Share* g_share = nullptr;

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The access kind is ignored: readers exclude each other too.
  static_cast<Share*>(user)->locks[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

}  // namespace

// Requires GlobalInit() to have run; g_share is null until then.
CURLSH* SharedHandle() { return g_share->handle; }

void Destroy(Handles h) {
  curl_easy_cleanup(h.easy);
  curl_multi_cleanup(h.multi);  // closes the connections it kept
}

HandlePool::~HandlePool() {
  for (auto& idle : idle_) Destroy(idle.handles);
}

Handles HandlePool::Take() {
  std::vector<Handles> expired;
  Handles found{};
  {
    std::lock_guard lock(mu_);
    // Expired pairs are only collected under the lock and destroyed after it, since closing
    // connections can take time and would hold up other threads.
    expired = TakeExpiredLocked();
    if (!idle_.empty()) {
      // The pair returned last goes out first, so surplus ones stay unused at the front until they
      // age out.
      found = idle_.back().handles;
      idle_.pop_back();
    }
  }
  for (auto h : expired) Destroy(h);
  if (found.easy != nullptr) return found;
  Handles h{.multi = curl_multi_init(), .easy = curl_easy_init()};
  if (h.multi != nullptr && options_.max_connects_per_pair > 0) {
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, options_.max_connects_per_pair);
  }
  return h;
}

void HandlePool::Give(Handles h) {
  // Clears the options of the last transfer so that they cannot leak into the next one.
  curl_easy_reset(h.easy);
  std::vector<Handles> expired;
  {
    std::lock_guard lock(mu_);
    expired = TakeExpiredLocked();
    if (idle_.size() < options_.max_idle) {
      idle_.push_back(Idle{.handles = h, .since = std::chrono::steady_clock::now()});
      // Emptying h marks the pair as kept; a pair still in h found the pool full and is destroyed
      // below.
      h = Handles{};
    }
  }
  for (auto e : expired) Destroy(e);
  if (h.easy != nullptr) Destroy(h);
}

int HandlePool::IdleCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

// The caller must hold mu_, and must destroy the returned pairs, which the pool no longer knows. A
// max_age of zero or less means pairs never expire.
std::vector<Handles> HandlePool::TakeExpiredLocked() {
  std::vector<Handles> out;
  if (options_.max_age <= base::Duration::zero()) return out;
  const auto cutoff = std::chrono::steady_clock::now() - options_.max_age;
  std::erase_if(idle_, [&](const Idle& i) {
    // With a max_age of 30 s, a pair given back 10 s ago stays and one given back 30 s ago or
    // earlier goes.
    if (i.since > cutoff) return false;
    out.push_back(i.handles);
    return true;
  });
  return out;
}

HandlePool& Pool() {
  static HandlePool* pool = new HandlePool(HandlePool::Options{});  // never destroyed: threads may outlive main
  return *pool;
}

std::string HostKey(const std::string& url) {
  CURLU* u = curl_url();
  // The whole URL stays the key when it cannot be parsed.
  std::string key = url;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      key = fmt::format("{}://{}:{}", base::ToLower(scheme), base::ToLower(host), port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

}  // namespace internal

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* share = new internal::Share();
    share->handle = curl_share_init();
    curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, internal::ShareLock);
    curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, internal::ShareUnlock);
    curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Published last, once the share is fully configured.
    internal::g_share = share;
  });
}

base::Status ConnectionPool::State::Acquire(const base::Ctx& ctx, const std::string& key) {
  if (max_per_host <= 0) return base::Ok();
  // The callback takes mu so that a cancellation cannot fall between the ctx.err() check and the
  // wait below, where its notification would be lost. It is registered before this function locks
  // mu itself.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // Rechecked after every wakeup, which may be spurious or meant for another key.
  while (active[key] >= max_per_host) {
    if (auto done = ctx.err()) return base::Fail(*done);
    cv.wait(lock);
  }
  ++active[key];
  return base::Ok();
}

void ConnectionPool::State::Release(const std::string& key) {
  if (max_per_host <= 0) return;
  {
    std::lock_guard lock(mu);
    // Dropping the entry at zero keeps the map from growing with every host ever used.
    if (--active[key] <= 0) active.erase(key);
  }
  // Waiters for all hosts share one condition variable, so waking just one could pick a waiter
  // whose host is still full.
  cv.notify_all();
}

ConnectionPool::ConnectionPool(Limits limits) : limits_(limits), state_(std::make_unique<State>(limits_)) {
  GlobalInit();
}
ConnectionPool::~ConnectionPool() = default;

int ConnectionPool::IdleConnections() const { return state_->handles.IdleCount(); }

}  // namespace pelto::net
