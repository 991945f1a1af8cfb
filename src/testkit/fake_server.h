// A throw-away HTTP server on a loopback address for tests of modules that talk HTTP.
//
//   testkit::FakeServer fake([](httplib::Server& s) {
//     s.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content(R"({"data":[]})", "application/json");
//     });
//   });
//   auto resp = net::Get(ctx, fake.Url("/v1/models"));
//
// Most tests need no handler of their own: Script() plays scripted replies that cover
// what clients must survive (status codes with headers, a slow head, a body in pieces
// with pauses, a connection that stalls or drops mid-body, a redirect to another host),
// and records every request it answered:
//
//   testkit::FakeServer fake;
//   fake.Script("POST", "/v1/chat/completions",
//               {testkit::Reply{.status = 429, .headers = {{"Retry-After", "1"}}},
//                testkit::SseReply({R"({"id":"a"})", "[DONE]"})});
//   ... fake.Requests()[0].body ...
//
// A second host for redirect and "key never leaves its host" tests: construct another
// server with FakeServer::Options{.host = "127.0.0.2"} (all of 127/8 is loopback on Linux).
//
// The server listens from the constructor's return and is stopped and joined by the
// destructor; scripted delays and stalls end as soon as it begins. Handlers of one's own
// that hold a connection open must end by themselves: check stopping() or the return of
// DataSink::write. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace pelto::testkit {

// One piece of a streamed body, written after `delay`.
struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

// How a scripted body ends.
enum class BodyEnd {
  kComplete,  // the body is finished properly
  kStall,     // the connection stays open with nothing more sent, until the server stops
  kDrop,      // the connection is cut without finishing the body
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string content_type = "application/json";
  // Sent whole, with a Content-Length, unless `pieces` is not empty.
  std::string body{};
  // Sent with chunked encoding, one chunk per piece, each after its own delay.
  std::vector<BodyPiece> pieces{};
  // Wait before the status line.
  std::chrono::milliseconds delay{0};
  // Applies to `pieces`; a whole body always completes.
  BodyEnd end = BodyEnd::kComplete;
};

// A redirect (301, 302, 303, 307 or 308) to `location`.
Reply Redirect(std::string location, int status = 302);

// A Server-Sent-Events body: each text becomes one "data:" event, sent as its own piece
// after `gap`; "event: name\ndata: ..." texts (anything holding a newline or starting
// with a field name and colon) are sent as written, followed by a blank line.
Reply SseReply(const std::vector<std::string>& events, std::chrono::milliseconds gap = {});

// A request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;  // raw, without "?"
  httplib::Headers headers;
  std::string body;

  std::string Header(const std::string& name) const;
};

class FakeServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
  };

  FakeServer() : FakeServer(nullptr) {}
  // Registers the routes, binds the host on a free port and starts serving.
  explicit FakeServer(const std::function<void(httplib::Server&)>& routes) : FakeServer(routes, Options{}) {}
  FakeServer(const std::function<void(httplib::Server&)>& routes, Options options);
  explicit FakeServer(Options options) : FakeServer(nullptr, std::move(options)) {}
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://<host>:<port>" followed by `path`.
  std::string Url(std::string_view path = "") const;
  // True once the destructor began: long-running handlers should return.
  bool stopping() const { return stopping_.load(); }
  httplib::Server& server() { return *server_; }

  // Answers `method` requests for `path` (exact) with the replies in order; the last one
  // repeats once the others are used. Replaces an earlier script for the same route.
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Requests answered by scripts so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;

  // Sleeps for `d`, returning early (false) when the server begins to stop.
  bool Pause(std::chrono::milliseconds d) const;
  // Writes a reply into an httplib response; usable from one's own handlers too.
  void Play(const Reply& reply, httplib::Response& res) const;

 private:
  struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  Reply NextReply(const std::string& key);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;        // guarded by mu_; key "METHOD path"
  std::vector<RecordedRequest> requests_;      // guarded by mu_
};

}  // namespace pelto::testkit
