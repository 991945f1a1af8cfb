// Page bridge calls on kept-alive loopback connections, beside a bare echo on the same
// server library: latency of one client (p50, p99) and throughput of 8 clients.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binder/binder.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/http_server.h"

namespace pelto::shell {
namespace {

// One kept-alive client connection that sends a fixed request and reads each answer.
class Client {
 public:
  Client(int port, std::string request) : request_(std::move(request)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fd_ = -1;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends the request and reads nothing.
  void SendOnly() { (void)::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL); }

  // One round trip; false when the answer did not come whole.
  bool RoundTrip() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) return false;
    buf_.clear();
    std::size_t want = std::string::npos;
    char chunk[8192];
    for (;;) {
      if (want == std::string::npos) {
        auto end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = buf_.find("Content-Length: ");
          if (cl == std::string::npos || cl > end) return false;
          want = end + 4 + std::stoul(buf_.substr(cl + 16));
        }
      }
      if (want != std::string::npos && buf_.size() >= want) return true;
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string request_;
  std::string buf_;
};

struct BridgeFixture {
  BridgeFixture() {
    binder.Bind("pelto/bench.Calc.Add", [](int a, int b) { return a + b; });
    bridge = std::make_unique<Bridge>(binder, hub, BridgeOptions{.address = "", .assets = &assets, .file_routes = {}});
    if (!bridge->Start()) std::abort();
    std::string body = fmt::format(R"({{"id":{},"args":[20,22]}})", binder::MethodId("pelto/bench.Calc.Add"));
    request = fmt::format("POST /call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelto-Token: {}\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          bridge->port(), bridge->token(), body.size(), body);
  }
  binder::Binder binder;
  EventHub hub;
  AssetTree assets;
  std::unique_ptr<Bridge> bridge;
  std::string request;
};

struct EchoFixture {
  EchoFixture() {
    HttpServerOptions o;
    o.handler = [](HttpRequest&& r) {
      HttpResponse res;
      res.body = std::move(r.body);
      return res;
    };
    server = std::make_unique<HttpServer>(std::move(o));
    auto p = server->Start("127.0.0.1", 0);
    if (!p) std::abort();
    port = *p;
    std::string body = R"({"id":1,"args":[20,22]})";
    request = fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", port, body.size(), body);
  }
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::string request;
};

BridgeFixture& Bridged() {
  static BridgeFixture f;
  return f;
}
EchoFixture& Echo() {
  static EchoFixture f;
  return f;
}

void Latency(benchmark::State& state, int port, const std::string& request) {
  Client client(port, request);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!client.RoundTrip()) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

void Throughput(benchmark::State& state, int port, const std::string& request) {
  Client client(port, request);
  for (auto _ : state) {
    if (!client.RoundTrip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BridgeCallKeptAlive(benchmark::State& state) { Latency(state, Bridged().bridge->port(), Bridged().request); }
BENCHMARK(BM_BridgeCallKeptAlive)->UseRealTime()->MinTime(2.0);

void BM_EchoKeptAlive(benchmark::State& state) { Latency(state, Echo().port, Echo().request); }
BENCHMARK(BM_EchoKeptAlive)->UseRealTime()->MinTime(2.0);

// A thousand clients that opened a request and never finish it, as a slow-client attack
// would: real calls beside them.
void BM_BridgeCallBeside1000SlowClients(benchmark::State& state) {
  const int port = Bridged().bridge->port();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 1000; ++i) {
    slow.push_back(std::make_unique<Client>(port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: ", port)));
    slow.back()->SendOnly();
  }
  Latency(state, port, Bridged().request);
}
BENCHMARK(BM_BridgeCallBeside1000SlowClients)->UseRealTime()->MinTime(2.0);

void BM_BridgeCalls8Clients(benchmark::State& state) { Throughput(state, Bridged().bridge->port(), Bridged().request); }
BENCHMARK(BM_BridgeCalls8Clients)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_Echo8Clients(benchmark::State& state) { Throughput(state, Echo().port, Echo().request); }
BENCHMARK(BM_Echo8Clients)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace pelto::shell

BENCHMARK_MAIN();
