// The page bridge: an HTTP server on 127.0.0.1 through which the page calls bound
// methods and receives events.
//
//   GET  /, /<asset>      the embedded page (no secret needed: it holds no data)
//   POST /call            {"id": <method number>, "args": [...]}  ->  {"result": ...}
//                         or {"error": "<text>"}; 404 for an unknown number
//   GET  /events?token=   Server-Sent Events: "event: <name>", "data: <JSON payload>"
//   POST /session         sets the cookie that "/files" asks for
//   GET  /files/<path>    files under a served folder (route and folder configurable)
//
// Access: a secret of 32 random bytes made at each start. Calls carry it in the header
// X-Pelto-Token, the event stream as its "token" query parameter, file requests only in
// the cookie "pelto_files_<port>" (HttpOnly, SameSite=Strict, Path=<route>). A request
// without it gets 401. Every request whose Host is not exactly the bound address (one
// Host header), or that carries an Origin other than the page's own (a foreign origin,
// "null", an empty one, or two), gets 403. These checks look at the request head only:
// a refused request's body is never read. Only "/call" takes a body (up to
// kBridgeBodyLimit). A call's context ends when its connection closes.
//
// Start() and Stop() are called from one thread; everything else is safe from any.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "binder/binder.h"
#include "shell/assets.h"
#include "shell/events.h"

namespace pelto::shell {

class HttpServer;
struct HttpRequest;
struct HttpResponse;

// The largest "/call" body; method arguments are JSON, never file contents.
inline constexpr std::uint64_t kBridgeBodyLimit = 64ull << 20;

struct FileRoute {
  std::string route;  // "/files"
  std::string root;   // the folder served under it
};

struct BridgeOptions {
  // "127.0.0.1:<port>", ":<port>" or "<port>"; empty for an ephemeral port. Only
  // loopback addresses are accepted.
  std::string address;
  const AssetTree* assets = nullptr;
  std::vector<FileRoute> file_routes;
};

// The text of the environment variable that overrides the bridge address.
inline constexpr std::string_view kAddressVariable = "PELTO_SHELL_ADDR";

class Bridge {
 public:
  Bridge(const binder::Binder& binder, EventHub& events, BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  base::Status Start();
  // Cancels the calls' contexts, ends event streams, stops accepting, closes idle
  // connections at once and waits for running calls; idempotent.
  void Stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  // The page's address with the secret in its fragment: "<origin><page>#token=<secret>".
  std::string PageUrl(std::string_view page = "/") const;
  std::string CookieName() const;

 private:
  std::optional<HttpResponse> Screen(const HttpRequest& head) const;
  HttpResponse Handle(HttpRequest&& request);
  // A call to a method the binder marks as non-blocking, answered on the I/O thread;
  // nullopt for anything else, left untouched for Handle.
  std::optional<HttpResponse> HandleQuick(HttpRequest& request);
  HttpResponse CallMethod(HttpRequest&& request);
  HttpResponse CallMethod(HttpRequest&& request, base::Json body);
  HttpResponse OpenEvents();
  HttpResponse Session() const;
  HttpResponse ServeAsset(std::string_view path) const;

  const binder::Binder& binder_;
  EventHub& events_;
  BridgeOptions options_;
  std::unique_ptr<HttpServer> server_;
  std::string host_;
  int port_ = 0;
  std::string token_;
  base::Ctx root_ctx_ = base::Ctx::Background();
  base::CancelFunc cancel_;
  bool started_ = false;
  bool stopped_ = false;
};

// Parses an address for the bridge; loopback only.
base::Result<std::pair<std::string, int>> ParseBridgeAddress(std::string_view address);

}  // namespace pelto::shell
