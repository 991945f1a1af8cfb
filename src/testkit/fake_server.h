// A throw-away HTTP server on 127.0.0.1 for tests of modules that talk HTTP.
//
//   testkit::FakeServer fake([](httplib::Server& s) {
//     s.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content(R"({"data":[]})", "application/json");
//     });
//   });
//   auto resp = net::Get(ctx, fake.Url("/v1/models"));
//
// The server listens on a free port from the start of the constructor's return and is
// stopped and joined by the destructor. Handlers that hold a connection open (streams)
// must end by themselves: check stopping() or the return of DataSink::write.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace pelto::testkit {

class FakeServer {
 public:
  // Registers the routes, binds 127.0.0.1 on a free port and starts serving.
  explicit FakeServer(const std::function<void(httplib::Server&)>& routes);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "") const;
  // True once the destructor began: long-running handlers should return.
  bool stopping() const { return stopping_.load(); }
  httplib::Server& server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

}  // namespace pelto::testkit
