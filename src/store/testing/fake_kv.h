// A loopback stand-in for the remote key-value service's REST API, on testkit::FakeServer,
// speaking the wire KVClient speaks (docs/ledger.md):
//
//   store::testing::FakeKV kv;                                   // token "test-token", account "test-account"
//   auto client = store::KVClient::New("test-token", "test-account", {.base_url = kv.BaseUrl()});
//   kv.Put("ns", "balance:0xabc", "{}");                         // seed directly
//   ... kv.Value("ns", "balance:0xabc"), kv.Requests() ...
//
// Like the service it checks the bearer token (401 otherwise) and the account (403),
// refuses an empty key, "." and ".." (400), keeps namespaces apart, lists keys in byte
// order in pages of page_size with an opaque cursor, answers a value read of a missing key
// with 404 and the API's envelope, and lets a key written with "expiration_ttl" expire when
// the injected clock passes it (expired keys vanish from reads and listings).
//
// Faults, each for the n-th request (1 = the next) that matches a method ("GET", "PUT",
// "DELETE", or "LIST" for a listing) and a pattern (ECMAScript regex, whole match) over the
// key, or over the prefix for a listing:
//   kStatus        answers `status` with an error envelope, applying nothing;
//   kDelay         waits `delay` (ended early when the server stops), then serves normally;
//   kDrop          cuts the connection before applying anything;
//   kDropAfterApply applies the request, then cuts the connection instead of answering.
// SetLatency(d) delays every answer by d (the benchmarks' slow service). Connections are
// kept alive (idle ones closed after 1 s), so a client's reuse shows in remote_port.
// Every request is logged for assertions, faults included. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testkit/fake_server.h"

namespace pelto::store::testing {

struct FakeKVOptions {
  std::string api_token = "test-token";
  std::string account_id = "test-account";
  const base::TimeSource* clock = &base::SystemTime();  // must outlive the fake
  std::size_t page_size = 1000;
};

class FakeKV {
 public:
  enum class FaultKind { kStatus, kDelay, kDrop, kDropAfterApply };
  struct Fault {
    std::string method{};                // "GET", "PUT", "DELETE" or "LIST"
    std::string key_pattern = "[\\s\\S]*";
    int nth = 1;
    FaultKind kind = FaultKind::kStatus;
    int status = 500;
    std::chrono::milliseconds delay{0};
  };
  struct LoggedRequest {
    std::string method{};  // "GET", "PUT", "DELETE", "LIST"
    std::string target{};  // raw, as sent
    std::string namespace_id{};
    std::string key{};     // decoded; for a listing, the prefix
    std::map<std::string, std::string> query{};  // decoded
    std::string authorization{};
    std::string content_type{};
    std::string body{};
    int status = 0;        // answered (0 for a cut connection)
    int remote_port = 0;   // the client's end of the connection: one port, one connection
  };

  explicit FakeKV(FakeKVOptions options = {});
  ~FakeKV();

  // The REST root to hand to KVClient ("http://127.0.0.1:<port>/client/v4").
  std::string BaseUrl() const;
  const FakeKVOptions& options() const { return options_; }

  // Direct access to the data, bypassing the wire. `expiration` is seconds since the Unix
  // epoch (0: none; fractions are kept and listed as such).
  void Put(const std::string& ns, const std::string& key, const std::string& value, double expiration = 0);
  // The live value (nullopt when missing or expired).
  std::optional<std::string> Value(const std::string& ns, const std::string& key) const;
  // The live keys of a namespace, in byte order.
  std::vector<std::string> Keys(const std::string& ns) const;
  void SetPageSize(std::size_t n);
  void SetLatency(std::chrono::milliseconds d);

  void Inject(Fault fault);
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();

 private:
  struct Entry {
    std::string value;
    double expiration = 0;
  };
  struct Armed {
    Fault fault;
    int seen = 0;
  };
  void Serve(const std::string& method, const httplib::Request& req, httplib::Response& res);
  bool Live(const Entry& e) const;

  const FakeKVOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> data_;  // guarded by mu_
  std::vector<Armed> faults_;                                 // guarded by mu_
  std::vector<LoggedRequest> log_;                            // guarded by mu_
  std::size_t page_size_;                                     // guarded by mu_
  std::chrono::milliseconds latency_{0};                      // guarded by mu_
  std::unique_ptr<testkit::FakeServer> server_;               // last: stopped first
};

}  // namespace pelto::store::testing
