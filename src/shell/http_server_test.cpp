#include "shell/http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shell/test_http.h"

namespace pelto::shell {
namespace {

using testing::Connect;
using testing::SendAll;

// Reads what the server sends until it closes the connection (or `limit` passes).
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
      res.body = r.target + ":" + r.body;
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

}  // namespace
}  // namespace pelto::shell
