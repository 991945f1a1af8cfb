#include "shell/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "shell/testing/test_http.h"
#include "testkit/capture_sink.h"

namespace pelto::shell {
namespace {

using testing::Connect;
using testing::SendAll;

;

// Waits (a bounded while) until `done` holds; false if it never did.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A client whose receive buffer is `bytes` (set before connecting, so the window it
// offers stays that small).
int ConnectSmall(int port, int bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer with a Content-Length from a kept-alive connection; empty if the
// connection ended first.
std::string ReadAnswer(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto end = all.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = all.find("Content-Length: ");
      if (at != std::string::npos && at < end) {
        std::size_t length = std::stoul(all.substr(at + 16));
        if (all.size() >= end + 4 + length) return all;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return {};
    all.append(buf, static_cast<size_t>(n));
  }
}

std::string ReadToEnd(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions o) {
    o.handler = [this](HttpRequest&& r) {
      ++handled_;
      HttpResponse res;
      res.Set("X-Method", r.method);
      if (r.target == "/big") {
        res.body.assign(16 * 1024, 'b');
      } else if (r.target == "/size") {
        res.body = fmt::format("{}", r.body.size());
      } else {
        res.body = r.target + ":" + r.body;
      }
      return res;
    };
    server_ = std::make_unique<HttpServer>(std::move(o));
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  std::unique_ptr<HttpServer> server_;
  std::atomic<int> handled_{0};
  int port_ = 0;
};

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Start({});
  int fd = Connect(port_, 10);
  ASSERT_GE(fd, 0);
  SendAll(fd,
          "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
          "HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n"
          "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
          "GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = ReadToEnd(fd);
  ::close(fd);
  auto a = all.find("/a:one"), c = all.find("/c:two"), d = all.find("/d:");
  ASSERT_NE(a, std::string::npos) << all;
  ASSERT_NE(c, std::string::npos) << all;
  ASSERT_NE(d, std::string::npos) << all;
  EXPECT_LT(a, c);
  EXPECT_LT(c, d);
  // HEAD answers the length of what GET would send, without the body.
  EXPECT_NE(all.find("X-Method: HEAD\r\nContent-Length: 3\r\n\r\nHTTP/1.1"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close\r\n\r\n/d:"), std::string::npos) << all;
}

TEST_F(HttpServerTest, ClientThatAwaitsContinueGetsItBeforeSendingTheBody) {
  Start({});
  int fd = Connect(port_, 10);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "body");
  EXPECT_NE(ReadToEnd(fd).find("/e:body"), std::string::npos);
  ::close(fd);
}

TEST_F(HttpServerTest, HeadTrickledSlowerThanItsTimeLimitIsCutOff) {
  HttpServerOptions o;
  o.header_timeout = std::chrono::milliseconds(300);
  Start(std::move(o));
  int fd = Connect(port_, 10);
  ASSERT_GE(fd, 0);
  // Each line comes well within any per-read limit; the head as a whole does not.
  bool closed = false;
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0;
    char b;
    if (!closed) closed = ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(HttpServerTest, NewConnectionBeyondThePendingCapClosesTheOldestWaitingOne) {
  HttpServerOptions o;
  o.max_pending = 4;
  Start(std::move(o));
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Connect(port_, 10));
    SendAll(idle.back(), "GET / HTTP/1.1\r\n");  // begun, never finished
    while (server_->Stats().pending < static_cast<size_t>(i + 1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto r = testing::RawRequest(port_, "GET /real HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.body, "/real:");
  EXPECT_EQ(server_->Stats().evicted, 1u);
  char b;
  EXPECT_EQ(::recv(idle[0], &b, 1, 0), 0);  // the oldest was closed
  for (int fd : idle) ::close(fd);
}

// Crowds a local program without any secret can raise: each must leave a newcomer's
// request answered and a kept-alive connection that has completed a request open.
TEST_F(HttpServerTest, CrowdsDoNotLockOutANewcomerOrAKeptAliveClient) {
  constexpr int kCrowd = 60;
  struct Threat {
    std::string name;
    std::function<int(int port)> open;  // one attacking connection
    bool writes_stall;                  // its answers are never taken
  } threats[] = {
      {"connections that never send", [](int port) { return Connect(port, 20); }, false},
      {"slowloris heads, never finished",
       [](int port) {
         int fd = Connect(port, 20);
         SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n");
         return fd;
       },
       false},
      {"pipelined requests whose answers are never read",
       [](int port) {
         int fd = ConnectSmall(port, 4096);
         std::string pipelined;
         for (int i = 0; i < 50; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
         SendAll(fd, pipelined);
         return fd;
       },
       true},
  };
  for (const auto& threat : threats) {
    SCOPED_TRACE(threat.name);
    testkit::LogCapture log;
    auto told = [&log] {
      const auto messages = log.messages();
      return std::count(messages.begin(), messages.end(),
                        "bridge connection table is full: closing the least used connections to make room");
    };
    HttpServerOptions o;
    o.max_connections = 32;
    o.max_pending = 8;
    Start(std::move(o));
    int page = Connect(port_, 20);
    ASSERT_GE(page, 0);
    SendAll(page, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(ReadAnswer(page).find("/first:"), std::string::npos);

    std::vector<int> crowd;
    for (int i = 0; i < kCrowd; ++i) crowd.push_back(threat.open(port_));
    // Every one of them admitted or turned away, and (for the writers) stuck writing.
    ASSERT_TRUE(Eventually([&] {
      auto s = server_->Stats();
      return s.open + s.evicted + s.refused == kCrowd + 1 && (!threat.writes_stall || s.writing + 1 == s.open);
    }));
    auto r = testing::RawRequest(port_, "GET /real HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.body, "/real:");
    SendAll(page, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ReadAnswer(page).find("/again:"), std::string::npos) << "the kept-alive connection was closed";
    const auto stats = server_->Stats();
    EXPECT_LE(stats.open, 33u);
    // Told once, however many newcomers found it full. Crowds that never finish a head
    // are turned away by the pending cap before the table fills. Writers fill it unless
    // the pending cap kept pace with them, as it may on a loaded machine; a refusal
    // means the table was full.
    const std::string figures = fmt::format("open {} evicted {} refused {}", stats.open, stats.evicted, stats.refused);
    if (threat.writes_stall) {
      EXPECT_LE(told(), 1) << figures;
    } else {
      EXPECT_EQ(told(), 0) << figures;
    }
    if (stats.refused > 0) {
      EXPECT_EQ(told(), 1) << figures;
    }

    ::close(page);
    for (int fd : crowd) ::close(fd);
    server_->Stop();
    server_.reset();
  }
}

// A client that pipelines requests and never reads the answers gets only a few answers
// queued past what its own receive buffer holds; then the server reads from it no more.
TEST_F(HttpServerTest, PipelinedRequestsStopWhileTheirAnswersAreNotTaken) {
  Start({});
  constexpr int kPipelined = 1000;
  int fd = ConnectSmall(port_, 4096);
  ASSERT_GE(fd, 0);
  int window = 0;
  socklen_t len = sizeof(window);
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, &len);
  std::string pipelined;
  for (int i = 0; i < kPipelined; ++i) pipelined += "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";
  std::thread sender([&] { SendAll(fd, pipelined); });
  const bool stalled = Eventually([&] { return server_->Stats().stalled == 1; });
  EXPECT_TRUE(stalled) << "answered " << handled_.load() << " without a pause";
  if (stalled) {
    const std::size_t answer = std::string_view("HTTP/1.1 200 OK\r\nX-Method: GET\r\nContent-Length: 3\r\n\r\n/p:").size();
    const int handled = handled_.load();
    EXPECT_LE(static_cast<std::size_t>(handled) * answer, static_cast<std::size_t>(window) + 8 * answer) << handled;
    EXPECT_LT(handled, kPipelined / 2);
    // Once the client reads, it is served again, in order, to the last request.
    std::string all;
    char buf[65536];
    while (all.size() < kPipelined * answer) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(all.size(), kPipelined * answer);
    EXPECT_EQ(handled_.load(), kPipelined);
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
}

TEST_F(HttpServerTest, CallContextEndsWhenItsClientGoesAway) {
  std::promise<void> entered;
  std::promise<bool> ended;
  HttpServerOptions o;
  o.handler = [&](HttpRequest&& r) {
    entered.set_value();
    ended.set_value(r.ctx.WaitFor(std::chrono::seconds(60)));
    return HttpResponse{};
  };
  server_ = std::make_unique<HttpServer>(std::move(o));
  auto port = server_->Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  int fd = Connect(*port, 10);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  ::close(fd);
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Bodies being read at once share one budget; a body beyond it is refused while the
// others go on, and its share comes back when a call is done with its body.
TEST_F(HttpServerTest, BodiesReadAtOnceShareABoundedBudget) {
  constexpr std::size_t kPart = 900 * 1024;
  HttpServerOptions o;
  o.body_bytes = 1 << 20;
  o.bodies_bytes = 3 * kPart;
  Start(std::move(o));
  const std::string chunked = fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}",
                                          kPart, std::string(kPart, 'c'));
  const std::string sized = fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", kPart);
  // Three bodies under way, all but their last byte sent.
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(Connect(port_, 20));
    SendAll(open.back(), i == 0 ? sized + std::string(kPart - 1, 's') : chunked);
    ASSERT_TRUE(Eventually([&] { return server_->Stats().body_bytes >= (i + 1) * kPart - 1; })) << i;
  }
  for (const std::string& over : {chunked, sized + "s"}) {
    int fd = Connect(port_, 20);
    SendAll(fd, over);
    std::string reply = ReadToEnd(fd);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply.substr(0, 100);
  }
  SendAll(open[0], "s");
  for (int i = 1; i < 3; ++i) SendAll(open[i], "\r\n0\r\n\r\n");
  for (int fd : open) {
    EXPECT_NE(ReadToEnd(fd).find(fmt::format("\r\n\r\n{}", kPart)), std::string::npos);
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return server_->Stats().body_bytes == 0; }));
  auto r = testing::RawRequest(port_, sized + std::string(kPart, 's'));
  EXPECT_EQ(r.body, fmt::format("{}", kPart));
}

// The process's resident memory, from /proc: "VmRSS" (now) or "VmHWM" (the peak).
std::size_t ProcessMemory(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// A body is read into one buffer: never copied to grow, never held twice.
TEST_F(HttpServerTest, BodyIsReadIntoOneBufferWithoutCopies) {
  // Just past a power of two, where growing by doubling would hold the most at once.
  constexpr std::size_t kBody = (32u << 20) + (1u << 20);
  HttpServerOptions o;
  o.body_bytes = 64u << 20;
  Start(std::move(o));
  struct Case {
    std::string name, head, body;
  } cases[] = {
      {"announced length", fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", kBody),
       std::string(kBody, 'a')},
      {"chunked", "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
  };
  for (std::size_t at = 0; at < kBody; at += 64 * 1024) cases[1].body += fmt::format("10000\r\n{}\r\n", std::string(64 * 1024, 'c'));
  cases[1].body += "0\r\n\r\n";
  for (const auto& c : cases) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const std::size_t before = ProcessMemory("VmRSS");
    int fd = Connect(port_, 20);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head);
    SendAll(fd, c.body);
    EXPECT_NE(ReadToEnd(fd).find(fmt::format("\r\n\r\n{}", kBody)), std::string::npos) << c.name;
    ::close(fd);
    const std::size_t peak = ProcessMemory("VmHWM");
    EXPECT_LT(peak - std::min(peak, before), kBody + kBody / 2) << c.name;
  }
}

// The cap on connections stays below the descriptor limit, and the soft limit can be
// raised to the hard one.
TEST(HttpServerLimitTest, ConnectionCapStaysBelowTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit below 1024";
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    HttpServerOptions o;
    o.max_connections = 4096;
    o.handler = [](HttpRequest&&) { return HttpResponse{}; };
    HttpServer server(std::move(o));
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    EXPECT_GT(server.connection_cap(), 0u);
    EXPECT_LE(server.connection_cap(), 768u);
    server.Stop();
  }
  EXPECT_EQ(RaiseDescriptorLimit(), saved.rlim_max);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A call still running when Stop begins leaves the I/O threads nothing to wait on once
// the listener closes; its answer (and the connection's end) must still go out, and Stop
// must not sit out the write limit waiting for a connection no thread serves any more.
TEST(HttpServerStopTest, CallRunningAtStopIsAnsweredAndStopReturns) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  HttpServerOptions o;
  o.handler = [&](HttpRequest&&) {
    entered.set_value();
    released.wait();
    HttpResponse res;
    res.body = "late answer";
    return res;
  };
  HttpServer server(std::move(o));
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  int fd = Connect(*port, 10);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  // The listener is closed on an I/O thread; once new connections are refused, the call
  // is all that is left.
  for (int i = 0; i < 1000; ++i) {
    int probe = Connect(*port, 1);
    if (probe < 0) break;
    ::close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();

  const std::string all = ReadToEnd(fd);
  ::close(fd);
  EXPECT_EQ(all.rfind("HTTP/1.1 200 ", 0), 0u) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\nlate answer"), std::string::npos) << all;
  // Well within the 30 s write limit it would otherwise wait out.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A quick handler answers on the I/O thread: its requests are answered while the only
// worker is held, the ones it declines reach the worker with their bodies as they came,
// and pipelined answers keep their order whichever path each took.
TEST(HttpServerQuickTest, QuickAnswersNeedNoWorkerAndDeclinedRequestsReachOne) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> handled{0};
  HttpServerOptions o;
  o.min_workers = 1;
  o.max_workers = 1;
  o.handler = [&](HttpRequest&& r) {
    ++handled;
    if (r.target == "/block") {
      entered.set_value();
      released.wait();
    }
    HttpResponse res;
    res.body = "worker " + r.target + ":" + r.body;
    return res;
  };
  o.quick_handler = [](HttpRequest& r) -> std::optional<HttpResponse> {
    if (!r.target.starts_with("/quick")) return std::nullopt;
    HttpResponse res;
    res.body = "quick " + r.target + ":" + r.body;
    return res;
  };
  HttpServer server(std::move(o));
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);

  int held = Connect(*port, 20);
  ASSERT_GE(held, 0);
  SendAll(held, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();

  int quick = Connect(*port, 20);
  ASSERT_GE(quick, 0);
  SendAll(quick, "POST /quick HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(ReadAnswer(quick).find("\r\n\r\nquick /quick:abc"), std::string::npos);

  // Pipelined: declined, quick, declined; the declined ones wait for the held worker.
  int mixed = Connect(*port, 20);
  ASSERT_GE(mixed, 0);
  SendAll(mixed,
          "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n1"
          "POST /quick2 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n2"
          "POST /three HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\n3");
  release.set_value();
  EXPECT_NE(ReadAnswer(held).find("worker /block:"), std::string::npos);
  const std::string all = ReadToEnd(mixed);
  const auto one = all.find("worker /one:1"), two = all.find("quick /quick2:2"), three = all.find("worker /three:3");
  ASSERT_NE(one, std::string::npos) << all;
  ASSERT_NE(two, std::string::npos) << all;
  ASSERT_NE(three, std::string::npos) << all;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(handled.load(), 3);
  for (int fd : {held, quick, mixed}) ::close(fd);
  server.Stop();
}

}  // namespace
}  // namespace pelto::shell
