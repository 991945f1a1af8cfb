// The client of the remote key-value service's REST API, under a base URL of the
// settings:
//
//   GET/PUT/DELETE {base}/accounts/{account}/storage/kv/namespaces/{namespace}/values/{key}
//   GET            {base}/accounts/{account}/storage/kv/namespaces/{namespace}/keys
//
// with "Authorization: Bearer <token>" on every request. Every path segment and query
// value is percent-encoded, so a key holding "/", "?", "#", "%", blanks or UTF-8 names
// exactly that key and nothing in it can change the request.
//
// A value read of a missing key fails with a NotFound detail (err.As<NotFound>(), text
// "key not found"); every other status, a network failure or a time-out is a plain failed
// read. Each request has the time limit of the options on top of the caller's context, and
// answers are capped (kMaxValueBytes, kMaxListPageBytes). Error texts carry the status and
// the service's error messages, never the token.
//
// Immutable after construction and safe for concurrent use; its connections are kept and
// reused across requests and threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::net {
class ConnectionPool;
}

namespace pelto::store {

// The largest value read (the service stores at most 25 MiB) and list page accepted.
inline constexpr std::int64_t kMaxValueBytes = std::int64_t{26} << 20;
inline constexpr std::int64_t kMaxListPageBytes = std::int64_t{16} << 20;

// The detail of a value read whose key the service does not hold (status 404).
struct NotFound {
  int status = 404;
};
// True when `err` says the key does not exist.
inline bool IsNotFound(const base::Error& err) { return err.As<NotFound>() != nullptr; }

// The detail of any other answer that was not a success: the status and the service's
// errors, as {code, message}.
struct APIError {
  struct Entry {
    std::int64_t code = 0;
    std::string message{};
  };
  int status = 0;
  std::vector<Entry> errors{};
};

// One listed key.
struct KeyInfo {
  std::string name{};
  // Whole seconds since the Unix epoch at which the key expires; 0 for none.
  std::int64_t expiration = 0;
  // What the service returned with the key (null when nothing).
  base::Json metadata{};
};

struct ListResultInfo {
  std::string cursor{};  // of the next page; empty on the last
  std::int64_t count = 0;  // keys on this page
};

// One page of a listing, in the service's order.
struct ListResult {
  std::vector<KeyInfo> result{};
  ListResultInfo result_info{};
};

struct KVClientOptions {
  // The REST API's root ("https://api.example.com/client/v4"); a trailing "/" is ignored.
  std::string base_url{};
  // The limit of each request (zero: only the caller's context).
  base::Duration timeout = std::chrono::seconds(30);
};

class KVClient {
 public:
  // Fails with "API token is required", "account ID is required" or "KV base URL is
  // required".
  static base::Result<std::shared_ptr<KVClient>> New(std::string api_token, std::string account_id,
                                                     KVClientOptions options);
  ~KVClient();
  KVClient(const KVClient&) = delete;
  KVClient& operator=(const KVClient&) = delete;

  const std::string& account_id() const { return account_id_; }

  // The value's bytes. "failed to get KV value: %w" (NotFound for a missing key), or
  // "failed to read response body: %w" for a value over kMaxValueBytes.
  base::Result<std::string> GetValue(const base::Ctx& ctx, std::string_view ns, std::string_view key) const;
  // Writes the value, replacing any earlier one and its expiry. "failed to set KV value: %w".
  base::Status SetValue(const base::Ctx& ctx, std::string_view ns, std::string_view key, std::string_view value) const;
  // The same with "expiration_ttl" seconds. "failed to set KV value with TTL: %w".
  base::Status SetValueWithTTL(const base::Ctx& ctx, std::string_view ns, std::string_view key,
                               std::int64_t ttl_seconds, std::string_view value) const;
  // "failed to delete KV value: %w".
  base::Status DeleteValue(const base::Ctx& ctx, std::string_view ns, std::string_view key) const;
  // One page; the prefix and the cursor are sent only when not empty, no page size ever.
  // "failed to list KV keys: %w".
  base::Result<ListResult> ListKeys(const base::Ctx& ctx, std::string_view ns, std::string_view prefix,
                                    std::string_view cursor) const;
  // The names of the first page only.
  base::Result<std::vector<std::string>> ListKeysSimple(const base::Ctx& ctx, std::string_view ns,
                                                        std::string_view prefix) const;
  // The names of every page, in page order; a failing page fails the whole listing.
  base::Result<std::vector<std::string>> ListAllKeys(const base::Ctx& ctx, std::string_view ns,
                                                     std::string_view prefix) const;

 private:
  KVClient(std::string api_token, std::string account_id, KVClientOptions options);
  std::string NamespaceUrl(std::string_view ns) const;
  std::string ValueUrl(std::string_view ns, std::string_view key) const;

  const std::string api_token_;
  const std::string account_id_;
  const KVClientOptions options_;
  const std::shared_ptr<net::ConnectionPool> pool_;
};

}  // namespace pelto::store
