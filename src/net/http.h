// The shared HTTP client.
//
// One request, one call: Do() sends a Request and returns the final Response with its
// body collected (or handed chunk by chunk to Request::on_body); Open() returns as soon
// as the final response's status and headers are in and lets the caller pull the body
// (model streams, downloads). Both take a base::Ctx: cancelling it aborts the transfer at
// once, wherever it stands.
//
// Defaults are the safe ones: only http and https (redirect targets included), no
// redirects followed unless asked, bodies passed through without content decoding,
// proxies taken from the environment (http_proxy, https_proxy, no_proxy, as libcurl
// reads them). URLs in error texts lose their user-info and query, which may carry keys.
//
// Every function is safe to call from any thread; a BodyStream belongs to one thread at
// a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::net {

// The body grew past Request::max_body_bytes.
inline constexpr base::Sentinel kErrBodyTooLarge{"http: response body too large"};
// Returned by an on_body callback to end the transfer early without an error.
inline constexpr base::Sentinel kErrStopStream{"http: body stream stopped by reader"};

// Why a transfer failed below HTTP (connection refused, TLS, protocol not allowed, ...):
// attached to the error as a detail, so err.As<TransportError>() finds it.
struct TransportError {
  int curl_code = 0;  // the CURLcode
};

// An ordered list of header fields; names compare ignoring ASCII case and a name may
// occur more than once.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}
  explicit Headers(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // Appends a value, keeping the ones already there.
  void Add(std::string name, std::string value);
  // Replaces every value of `name` with this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  // The first value of `name`, if any.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string Value(std::string_view name) const { return Get(name).value_or(std::string()); }
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

class ConnectionPool;

// What an IP address reaches, as the address rule of a request sees it. IPv4-mapped IPv6
// addresses count as their IPv4 address.
enum class AddressClass {
  kPublic,
  kLoopback,     // 127.0.0.0/8, ::1
  kPrivate,      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 (shared), fec0::/10
  kLinkLocal,    // 169.254.0.0/16 (cloud metadata services live here), fe80::/10
  kUniqueLocal,  // fc00::/7
  kMulticast,    // 224.0.0.0/4, ff00::/8
  kUnspecified,  // 0.0.0.0/8, ::
};

// The class of a numeric IPv4 or IPv6 address (brackets allowed); nullopt for anything
// that is not one (a host name).
std::optional<AddressClass> ClassifyAddress(std::string_view ip);

// Which addresses a transfer may connect to.
enum class AddressRule {
  kAny,
  // By the URL the transfer starts at: when its host is a name or a public address, public
  // addresses only; when it is itself a loopback, private, link-local or unique-local
  // address (typed as such: "localhost" is a name), addresses of that class only;
  // multicast and unspecified addresses never. Checked after name resolution for every
  // connection opened (before it is opened) and before every request sent on a kept-alive
  // one, for the first request and each redirect, so that neither a DNS answer nor a
  // redirect can lead the transfer to the machine or its network. A refusal fails the
  // transfer with "refused to connect to <class> address <ip>: the URL names <what>".
  // Such a transfer uses no proxy, which would choose the address itself.
  kLikeTheUrl,
};

// Receives each piece of the body as it arrives. An error ends the transfer and Do()
// returns that error unchanged; kErrStopStream ends it with a successful Response whose
// `stopped` is set.
using BodyCallback = std::function<base::Status(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  // Sent as is (with Content-Length) when not empty, or always for POST, PUT and PATCH.
  std::string body{};

  // Limit on the whole transfer, body included (zero: none; the context may still end
  // it). Exceeding it fails with an error that Is(base::kErrDeadlineExceeded).
  base::Duration timeout{0};
  // Limit on connecting (TCP and TLS). Zero: libcurl's default (300 s).
  base::Duration connect_timeout{std::chrono::seconds(30)};
  // Fails the transfer ("idle timeout: no data for 2m0s", which Is(base::kErrDeadlineExceeded))
  // when no byte of the response arrived for this long, from sending on (zero: never). Do
  // and Open measure the gap between bytes; DoAsync transfers fail when fewer than one
  // byte a second arrived over this long (whole seconds).
  base::Duration idle_timeout{0};
  // Fails the transfer ("timeout awaiting response headers", which
  // Is(base::kErrDeadlineExceeded)) when the status line and headers have not arrived this
  // long after sending (per redirect hop; zero: no limit of its own).
  base::Duration head_timeout{0};

  bool follow_redirects = false;
  int max_redirects = 10;

  // Largest body accepted (zero: no limit). A longer body fails with kErrBodyTooLarge.
  std::int64_t max_body_bytes = 0;

  // Lets libcurl announce and undo the content encodings it knows (gzip, deflate, br,
  // zstd). Off: the body comes as the server sent it.
  bool decode_content = false;

  // Schemes allowed for the URL and for every redirect target, as a libcurl
  // comma-separated protocol list. Widen only on purpose.
  std::string protocols = "http,https";

  // Off: no proxy at all, whatever the environment says.
  bool proxy_from_env = true;

  // Addresses the transfer may connect to; see AddressRule.
  AddressRule address_rule = AddressRule::kAny;

  // Connections of this pool instead of the process-wide ones (null: those). Do and Open
  // only, as is head_timeout: DoAsync transfers share the loop's connections.
  std::shared_ptr<ConnectionPool> pool{};

  // Empty: no User-Agent header unless `headers` has one.
  std::string user_agent = "Pelto/0.1";

  // When set, Do() hands the body here instead of collecting it.
  BodyCallback on_body{};
};

struct Response {
  int status = 0;        // the final response's status code
  std::string reason{};  // its reason phrase ("OK"); empty over HTTP/2
  Headers headers{};     // the final response's header fields
  std::string body{};    // empty when streamed
  std::string url{};     // the URL that gave the final response (after redirects)
  int redirects = 0;     // redirects followed
  bool stopped = false;  // on_body stopped the transfer with kErrStopStream
  // From the start of the transfer to the first byte of the final response.
  base::Duration head_time{0};

  // "200 OK", like the usual status text of an HTTP client; the standard phrase of the
  // code where the response has none.
  std::string StatusText() const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Sends `request` and waits for the whole response. An HTTP error status is not a
// failure here: the caller reads `status`.
base::Result<Response> Do(const base::Ctx& ctx, const Request& request);

// A response body still arriving. Destroying it aborts the transfer.
class BodyStream {
 public:
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // Status, headers and final URL; `body` stays empty.
  const Response& response() const;
  // The next piece of the body as it arrives; nullopt once the body is complete.
  base::Result<std::optional<std::string>> Next();
  // The rest of the body.
  base::Result<std::string> ReadAll();
  // Aborts the transfer now; Next() then answers nullopt.
  void Close();

  struct Impl;

 private:
  friend base::Result<BodyStream> Open(const base::Ctx&, Request);
  friend BodyStream BodyStreamFromString(Response head, std::string body);
  explicit BodyStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connections kept for one group of requests, apart from the process-wide ones, under
// limits of their own: a crawler that must not hold more than a few sockets to one site,
// nor keep idle ones for long. Requests name it through Request::pool; it lives as long
// as the last request or owner holding it. Thread-safe.
class ConnectionPool {
 public:
  struct Limits {
    // Idle connections kept in all; more are closed when their transfer ends.
    int max_idle = 10;
    // An idle connection older than this is closed instead of reused.
    base::Duration idle_timeout = std::chrono::seconds(30);
    // Transfers open to one host (scheme, host and port of the URL) at once; a further
    // one waits for a slot, or for its context to end. Zero: no limit.
    int max_per_host = 0;
  };

  explicit ConnectionPool(Limits limits);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const Limits& limits() const { return limits_; }
  // Idle connections kept now (an upper bound: a peer may have closed some).
  int IdleConnections() const;

  struct State;

 private:
  friend struct BodyStream::Impl;
  Limits limits_;
  std::unique_ptr<State> state_;
};

// Sends `request` and returns once the final response's head has arrived. `ctx` keeps
// governing the transfer until the stream is done. Request::on_body is not used.
base::Result<BodyStream> Open(const base::Ctx& ctx, Request request);

// How a client opens a streamed request: Open itself, or a stand-in that answers from
// memory (tests and fuzz targets drive a stream's reader this way without a transfer).
using OpenFn = std::function<base::Result<BodyStream>(const base::Ctx&, Request)>;

// A response already in memory, as Open would hand it over: `head` is its response,
// `body` arrives as one piece, then the body ends. Nothing is sent.
BodyStream BodyStreamFromString(Response head, std::string body);

// Sends `request` on the process's one shared transfer loop and returns at once; `done`
// gets the whole response (or the error Do() would give) exactly once, on the loop's thread,
// so it must be short and must not block (it may start further transfers). `ctx` governs
// the transfer as it does for Do(). Request::on_body is not used.
void DoAsync(const base::Ctx& ctx, Request request, std::function<void(base::Result<Response>)> done);

// Shorthands.
base::Result<Response> Get(const base::Ctx& ctx, std::string url, Headers headers = {});
base::Result<Response> Post(const base::Ctx& ctx, std::string url, std::string content_type,
                            std::string body, Headers headers = {});

// `url` without user-info, query and fragment, and with path segments that look like
// keys replaced (RedactPathKeys): safe to put in logs and error texts.
std::string RedactUrl(std::string_view url);

// A URL path with "[REDACTED]" for each segment that looks like a key: a UUID; an opaque
// run of letters and digits (a piece between "-" and "_" of 16 bytes or more, or 32 bytes
// in all); the segment after "key", "keys", "apikey", "api-key", "api_key" or "token";
// and after "v2" or "v3" (where node providers put it) a segment of 8 or more letters,
// digits, "-" and "_" with a letter and a digit.
std::string RedactPathKeys(std::string_view path);

// Initialises libcurl once for the process; every function above calls it first.
void GlobalInit();

}  // namespace pelto::net
