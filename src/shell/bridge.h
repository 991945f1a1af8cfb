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
// X-Pelto-Token, the event stream as its "token" query parameter, file requests in the
// cookie "pelto_files_<port>" (HttpOnly, SameSite=Strict, Path=<route>). A request
// without it gets 401. Every request whose Host is not the bound address, or whose
// Origin is present and not the page's own (a foreign origin or "null"), gets 403.
//
// Start() and Stop() are called from one thread; everything else is safe from any.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "shell/assets.h"
#include "binder/binder.h"
#include "shell/events.h"

namespace httplib {
class Server;
}

namespace pelto::shell {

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
  // Ends event streams, stops accepting and waits for running requests; idempotent.
  void Stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  // The page's address with the secret in its fragment: "<origin><page>#token=<secret>".
  std::string PageUrl(std::string_view page = "/") const;
  std::string CookieName() const;

 private:
  void Routes();
  bool Authorized(const void* request, bool allow_query, bool allow_cookie) const;

  const binder::Binder& binder_;
  EventHub& events_;
  BridgeOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::atomic<bool> listener_done_{false};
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
