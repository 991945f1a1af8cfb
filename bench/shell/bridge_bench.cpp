// Page bridge calls on kept-alive loopback connections, beside a bare echo on the same
// server library: latency of one client (p50, p99) and throughput of 8 clients.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "binder/binder.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/http_server.h"
#include "smoke.h"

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
    // The same method marked as one that never blocks: answered on the I/O thread.
    binder.Bind("pelto/bench.Calc.AddQuick", [](int a, int b) { return a + b; });
    binder.MarkNonBlocking("pelto/bench.Calc.AddQuick");
    bridge = std::make_unique<Bridge>(binder, hub, BridgeOptions{.address = "", .assets = &assets, .file_routes = {}});
    if (!bridge->Start()) std::abort();
    std::string body = fmt::format(R"({{"id":{},"args":[20,22]}})", binder::MethodId("pelto/bench.Calc.Add"));
    request = fmt::format("POST /call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelto-Token: {}\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          bridge->port(), bridge->token(), body.size(), body);
  }
  std::string Request(std::string_view method) const {
    std::string body = fmt::format(R"({{"id":{},"args":[20,22]}})", binder::MethodId(method));
    return fmt::format("POST /call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelto-Token: {}\r\nContent-Type: application/json\r\n"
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

// The floor: a bare loopback HTTP server written for this benchmark, one blocking
// thread per connection, that reads a request head and its Content-Length body and
// writes a fixed answer the size of the bridge's. No parser, no pool, no event loop.
class BareServer {
 public:
  BareServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 64) != 0) std::abort();
    socklen_t len = sizeof(addr);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Threads of a process-long fixture: they end with the process.
    std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] { Serve(fd); }).detach();
      }
    }).detach();
  }
  int port = 0;

 private:
  static void Serve(int fd) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"result\":42}";
    std::string buf;
    char chunk[8192];
    for (;;) {
      const auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t body = 0;
        if (auto cl = buf.find("Content-Length: "); cl != std::string::npos && cl < end) body = std::stoul(buf.substr(cl + 16));
        if (buf.size() >= end + 4 + body) {
          buf.erase(0, end + 4 + body);
          if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAnswer.size())) break;
          continue;
        }
      }
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  int listen_ = -1;
};

BareServer& Bare() {
  static BareServer s;
  return s;
}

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
BENCHMARK(BM_BridgeCallKeptAlive)->UseRealTime()->MinTime(pelto::bench::SmokeOr(0.01, 2.0));

void BM_EchoKeptAlive(benchmark::State& state) { Latency(state, Echo().port, Echo().request); }
BENCHMARK(BM_EchoKeptAlive)->UseRealTime()->MinTime(pelto::bench::SmokeOr(0.01, 2.0));

// `callers` kept-alive clients, one connection and thread each, `calls` round trips
// each; every round trip's time in microseconds.
std::vector<double> RoundTrips(int port, const std::string& request, int callers, int calls) {
  std::vector<std::vector<double>> per(static_cast<std::size_t>(callers));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < callers; ++i) clients.push_back(std::make_unique<Client>(port, request));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = per[static_cast<std::size_t>(i)];
      mine.reserve(static_cast<std::size_t>(calls));
      ready.fetch_add(1);
      while (ready.load() < callers) std::this_thread::yield();
      for (int c = 0; c < calls; ++c) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!clients[static_cast<std::size_t>(i)]->RoundTrip()) return;
        mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// The bridge's call on both paths against the bare server, for 1 and 8 callers: each
// round runs the three one after the other, starting with a different one each round,
// and the percentiles are over every call of every round. The goal: the quick path's
// p50 at most 2x the bare server's, its p99 at most 5x.
void BM_CallsAgainstBareServer(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto& b = Bridged();
  struct Target {
    const char* name;
    int port;
    std::string request;
    std::vector<double> us;
  };
  Target targets[] = {
      {"bare", Bare().port, Echo().request, {}},
      {"quick", b.bridge->port(), b.Request("pelto/bench.Calc.AddQuick"), {}},
      {"worker", b.bridge->port(), b.Request("pelto/bench.Calc.Add"), {}},
  };
  // Warm every path once (connections, pool threads, allocator).
  for (auto& t : targets) (void)RoundTrips(t.port, t.request, callers, 200);
  constexpr int kRounds = 6;
  const int calls = callers == 1 ? 3000 : 1500;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        auto& t = targets[(round + k) % 3];
        auto us = RoundTrips(t.port, t.request, callers, calls);
        if (us.size() != static_cast<std::size_t>(callers * calls)) {
          state.SkipWithError((std::string(t.name) + ": a round trip failed").c_str());
          return;
        }
        t.us.insert(t.us.end(), us.begin(), us.end());
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  double p50[3], p99[3];
  for (int i = 0; i < 3; ++i) {
    p50[i] = at(targets[i].us, 0.50);
    p99[i] = at(targets[i].us, 0.99);
    state.counters[std::string(targets[i].name) + "_p50_us"] = p50[i];
    state.counters[std::string(targets[i].name) + "_p99_us"] = p99[i];
  }
  state.counters["quick_p50_x"] = p50[1] / p50[0];
  state.counters["quick_p99_x"] = p99[1] / p99[0];
  state.counters["worker_p50_x"] = p50[2] / p50[0];
  state.counters["worker_p99_x"] = p99[2] / p99[0];
}
BENCHMARK(BM_CallsAgainstBareServer)->ArgName("callers")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_BridgeCallBeside1000SlowClients)->UseRealTime()->MinTime(pelto::bench::SmokeOr(0.01, 2.0));

void BM_BridgeCalls8Clients(benchmark::State& state) { Throughput(state, Bridged().bridge->port(), Bridged().request); }
BENCHMARK(BM_BridgeCalls8Clients)->Threads(8)->UseRealTime()->MinTime(pelto::bench::SmokeOr(0.01, 2.0));

void BM_Echo8Clients(benchmark::State& state) { Throughput(state, Echo().port, Echo().request); }
BENCHMARK(BM_Echo8Clients)->Threads(8)->UseRealTime()->MinTime(pelto::bench::SmokeOr(0.01, 2.0));

}  // namespace
}  // namespace pelto::shell

BENCHMARK_MAIN();
