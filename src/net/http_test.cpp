#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fake_server.h"
#include "testkit/scoped_env.h"

namespace pelto::net {
namespace {

using namespace std::chrono_literals;
using base::Ctx;
using testkit::FakeServer;

// A handler that streams "tick\n" every 20 ms until the client goes away or the server
// stops, so that a test can cancel in the middle of a body.
void EndlessTicks(FakeServer*& self, httplib::Server& s) {
  s.Get("/ticks", [&self](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&self](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 500 && !self->stopping(); ++i) {
        if (!sink.write("tick\n", 5)) return false;
        std::this_thread::sleep_for(20ms);
      }
      sink.done();
      return true;
    });
  });
}

class HttpTest : public ::testing::Test {
 protected:
  // A proxy set in the test environment must not divert requests to 127.0.0.1.
  testkit::ScopedEnv no_proxy_ = testkit::ScopedEnv::WithoutProxies();
  FakeServer* self_ = nullptr;
  FakeServer server_{[this](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      res.set_header("X-Multi", "one");
      res.set_header("X-Multi", "two");
      res.set_header("X-Echo-Auth", req.get_header_value("Authorization"));
      res.set_header("X-Echo-UA", req.get_header_value("User-Agent"));
      res.set_content("hello world", "text/plain");
    });
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
      res.set_header("X-Expect", req.get_header_value("Expect"));
      res.set_content(req.body, "application/octet-stream");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Get("/echo", echo);
    s.Get("/redirect/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/redirect/" + std::to_string(n - 1));
        res.set_content("redirect body", "text/plain");
      }
    });
    s.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 303);
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/x");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 100 && !self_->stopping(); ++i) std::this_thread::sleep_for(20ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'x'), "text/plain");
    });
    s.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string piece(1000, 'y');
        for (int i = 0; i < 10; ++i) {
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      static const char kGzip[] =
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x00\x00"
          "\x19\x6a\xd2\xdf\x0a\x00\x00\x00";
      res.set_header("Content-Encoding", "gzip");
      res.set_content(std::string(kGzip, sizeof(kGzip) - 1), "text/plain");
    });
    s.Get("(http://[^/]+)?/via-proxy", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("proxied " + req.get_header_value("Host"), "text/plain");
    });
    EndlessTicks(self_, s);
  }};

  void SetUp() override { self_ = &server_; }
};

// HTTP/2 responses have no reason phrase; error texts built from the status text must
// still read "404 Not Found", not "404".
TEST(HttpResponseTest, StatusTextFallsBackToTheStandardPhrase) {
  struct Case {
    int status;
    const char* reason;
    const char* text;
  } cases[] = {
      {404, "", "404 Not Found"},
      {429, "", "429 Too Many Requests"},
      {200, "", "200 OK"},
      {404, "Nothing Here", "404 Nothing Here"},
      {599, "", "599"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Response{.status = c.status, .reason = c.reason}.StatusText()), c.text);
  }
}

TEST_F(HttpTest, GetReturnsStatusHeadersBodyAndUrl) {
  Request req;
  req.url = server_.Url("/hello");
  req.headers.Add("Authorization", "Bearer t");
  auto resp = Do(Ctx::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->StatusText(), "200 OK");
  EXPECT_TRUE(resp->ok());
  EXPECT_EQ(resp->body, "hello world");
  EXPECT_EQ(resp->url, server_.Url("/hello"));
  EXPECT_EQ(resp->headers.Value("content-type"), "text/plain");
  EXPECT_EQ(resp->headers.Values("x-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp->headers.Value("X-Echo-Auth"), "Bearer t");
  EXPECT_EQ(resp->headers.Value("X-Echo-UA"), "Pelto/0.1");
  EXPECT_FALSE(resp->headers.Get("X-Absent"));
}

TEST_F(HttpTest, ErrorStatusesAreResponsesNotFailures) {
  for (int status : {204, 400, 404, 429, 500, 503}) {
    auto resp = Get(Ctx::Background(), server_.Url("/status/" + std::to_string(status)));
    ASSERT_TRUE(resp) << status << ": " << resp.error().message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->ok(), status < 300);
    EXPECT_EQ(resp->body, status == 204 ? "" : "status body") << status;
  }
}

TEST_F(HttpTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
  };
  std::string large(200000, 'z');  // large enough that libcurl would ask "Expect: 100-continue"
  for (const Case& c : std::vector<Case>{{"POST", R"({"a":1})", "application/json"},
                                         {"POST", "", ""},
                                         {"PUT", "put body", "text/plain"},
                                         {"PATCH", "patch", "text/plain"},
                                         {"DELETE", "", ""},
                                         {"POST", large, "application/octet-stream"}}) {
    Request req;
    req.method = c.method;
    req.url = server_.Url("/echo");
    req.body = c.body;
    if (!c.content_type.empty()) req.headers.Set("Content-Type", c.content_type);
    auto resp = Do(Ctx::Background(), req);
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << c.method;
    EXPECT_EQ(resp->headers.Value("X-Method"), c.method);
    EXPECT_EQ(resp->body.size(), c.body.size()) << c.method;
    EXPECT_EQ(resp->body == c.body, true) << c.method;
    // No form type invented for a body the caller did not type, and no 100-continue wait.
    EXPECT_EQ(resp->headers.Value("X-Content-Type"), c.content_type) << c.method;
    EXPECT_EQ(resp->headers.Value("X-Expect"), "") << c.method;
  }
}

TEST_F(HttpTest, RedirectsAreNotFollowedUnlessAsked) {
  auto resp = Get(Ctx::Background(), server_.Url("/redirect/2"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Value("Location"), "/redirect/1");
  EXPECT_EQ(resp->redirects, 0);
}

TEST_F(HttpTest, FollowedRedirectsGiveTheFinalResponse) {
  Request req;
  req.url = server_.Url("/redirect/3");
  req.follow_redirects = true;
  auto resp = Do(Ctx::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "arrived");  // no redirect body mixed in
  EXPECT_EQ(resp->url, server_.Url("/redirect/0"));
  EXPECT_EQ(resp->redirects, 3);
  EXPECT_FALSE(resp->headers.Has("Location"));

  req.max_redirects = 2;
  auto too_many = Do(Ctx::Background(), req);
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().message().find("stopped after 2 redirects"), std::string::npos)
      << too_many.error().message();
}

TEST_F(HttpTest, SeeOtherAfterPostBecomesGet) {
  Request req;
  req.method = "POST";
  req.url = server_.Url("/see-other");
  req.body = "payload";
  req.follow_redirects = true;
  auto resp = Do(Ctx::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->headers.Value("X-Method"), "GET");
}

TEST_F(HttpTest, OnlyHttpAndHttpsUnlessWidened) {
  for (const char* path : {"/to-file", "/to-ftp"}) {
    Request req;
    req.url = server_.Url(path);
    req.follow_redirects = true;
    auto resp = Do(Ctx::Background(), req);
    ASSERT_FALSE(resp) << path << " was followed";
    const auto* transport = resp.error().As<TransportError>();
    ASSERT_NE(transport, nullptr) << resp.error().message();
    EXPECT_EQ(transport->curl_code, 1 /* CURLE_UNSUPPORTED_PROTOCOL */) << resp.error().message();
  }
  auto direct = Get(Ctx::Background(), "file:///etc/hostname");
  ASSERT_FALSE(direct);
  ASSERT_NE(direct.error().As<TransportError>(), nullptr);
  EXPECT_EQ(direct.error().As<TransportError>()->curl_code, 1);
}

TEST(HttpOpenTest, ABodyCutOffRightAfterTheHeadHandsOverWhatArrivedThenFails) {
  // Head and first bytes come in the same read as the cut: the bytes must not be lost
  // with the transfer's failure.
  FakeServer fake;
  fake.Script("GET", "/cut", {testkit::Reply{.pieces = {{.bytes = "partial"}}, .end = testkit::BodyEnd::kDrop}});
  auto body = Open(Ctx::Background(), Request{.url = fake.Url("/cut")});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->response().status, 200);
  std::string got;
  base::Result<std::optional<std::string>> piece;
  while ((piece = body->Next()) && *piece) got += **piece;
  EXPECT_EQ(got, "partial");
  ASSERT_FALSE(piece);
  EXPECT_THAT(piece.error().message(), ::testing::HasSubstr("/cut"));
}

TEST(HttpOpenTest, AStreamThatFallsSilentEndsAtItsIdleLimit) {
  FakeServer fake;
  fake.Script("GET", "/silent", {testkit::Reply{.pieces = {{.bytes = "first"}}, .end = testkit::BodyEnd::kStall}});
  auto body = Open(Ctx::Background(), Request{.url = fake.Url("/silent"), .idle_timeout = 1s});
  ASSERT_TRUE(body) << body.error().message();
  std::string got;
  base::Result<std::optional<std::string>> piece;
  while ((piece = body->Next()) && *piece) got += **piece;
  EXPECT_EQ(got, "first");
  ASSERT_FALSE(piece);
  EXPECT_TRUE(piece.error().Is(base::kErrDeadlineExceeded));
  EXPECT_THAT(piece.error().message(), ::testing::HasSubstr("/silent\": timeout: idle timeout: no data for 1s"));

  // The limit is on the gap between bytes, not on the whole body.
  std::vector<testkit::BodyPiece> pieces(6, testkit::BodyPiece{.bytes = "x", .delay = 300ms});
  fake.Script("GET", "/trickle", {testkit::Reply{.pieces = pieces}});
  auto trickle = Open(Ctx::Background(), Request{.url = fake.Url("/trickle"), .idle_timeout = 1s});
  ASSERT_TRUE(trickle) << trickle.error().message();
  auto all = trickle->ReadAll();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, "xxxxxx");
}

TEST(HttpOpenTest, ABodyFromMemoryReadsAsAStreamAndEnds) {
  BodyStream whole = BodyStreamFromString(Response{.status = 201, .reason = "Created"}, "data: x\n\n");
  EXPECT_EQ(whole.response().StatusText(), "201 Created");
  auto first = whole.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: x\n\n");
  auto end = whole.Next();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_FALSE(*end);

  // Closed before it was read: nothing more, and no failure.
  BodyStream closed = BodyStreamFromString(Response{.status = 200}, "unread");
  closed.Close();
  auto after = closed.ReadAll();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, "");
}

TEST_F(HttpTest, CancellingTheContextAbortsAStreamMidway) {
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  Request req;
  req.url = server_.Url("/ticks");
  auto stream = Open(ctx, req);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->response().status, 200);
  EXPECT_EQ(stream->response().url, server_.Url("/ticks"));
  auto first = stream->Next();
  ASSERT_TRUE(first && *first) << "no first chunk";
  EXPECT_TRUE(first->value().starts_with("tick"));

  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  base::Result<std::optional<std::string>> next;
  do {
    next = stream->Next();
  } while (next && *next);
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(base::kErrCanceled)) << next.error().message();
  EXPECT_EQ(next.error().message(), "GET \"" + server_.Url("/ticks") + "\": context canceled");
  // The transfer ends with the cancellation, not with the 10 s body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HttpTest, CancellingTheContextAbortsDoWithACallback) {
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  Request req;
  req.url = server_.Url("/ticks");
  int chunks = 0;
  req.on_body = [&, cancel = cancel](std::string_view) {
    if (++chunks == 3) cancel();
    return base::Ok();
  };
  auto resp = Do(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::kErrCanceled)) << resp.error().message();
  EXPECT_GE(chunks, 3);
}

TEST_F(HttpTest, BodyCallbackCanStopOrFail) {
  Request req;
  req.url = server_.Url("/ticks");
  int chunks = 0;
  req.on_body = [&](std::string_view) -> base::Status {
    if (++chunks == 2) return base::Fail(kErrStopStream);
    return base::Ok();
  };
  auto stopped = Do(Ctx::Background(), req);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(chunks, 2);

  req.on_body = [](std::string_view) -> base::Status { return base::Fail("bad chunk"); };
  auto failed = Do(Ctx::Background(), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bad chunk");
}

TEST_F(HttpTest, OpenGivesTheHeadBeforeTheBody) {
  auto failed = Open(Ctx::Background(), Request{.url = server_.Url("/status/500")});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->response().status, 500);
  EXPECT_EQ(failed->response().headers.Value("Content-Type"), "text/plain");
  auto body = failed->ReadAll();
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "status body");

  auto refused = Open(Ctx::Background(), Request{.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().As<TransportError>(), nullptr);
}

TEST_F(HttpTest, StreamCloseEndsTheBody) {
  auto stream = Open(Ctx::Background(), Request{.url = server_.Url("/ticks")});
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(stream->Next());
  stream->Close();
  auto after = stream->Next();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(*after);
}

TEST_F(HttpTest, TimeLimits) {
  Request req;
  req.url = server_.Url("/slow");
  req.timeout = 150ms;
  auto by_request = Do(Ctx::Background(), req);
  ASSERT_FALSE(by_request);
  EXPECT_TRUE(by_request.error().Is(base::kErrDeadlineExceeded)) << by_request.error().message();

  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 150ms);
  auto by_context = Get(ctx, server_.Url("/slow"));
  cancel();
  ASSERT_FALSE(by_context);
  EXPECT_TRUE(by_context.error().Is(base::kErrDeadlineExceeded)) << by_context.error().message();

  // An already finished context sends nothing.
  auto [done, cancel_done] = base::WithCancel(Ctx::Background());
  cancel_done();
  auto refused = Get(done, server_.Url("/hello"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::kErrCanceled));
}

TEST_F(HttpTest, BodyCap) {
  for (const char* path : {"/big", "/big-chunked"}) {
    Request req;
    req.url = server_.Url(path);
    req.max_body_bytes = 4096;
    auto capped = Do(Ctx::Background(), req);
    ASSERT_FALSE(capped) << path;
    EXPECT_TRUE(capped.error().Is(kErrBodyTooLarge)) << path << ": " << capped.error().message();

    req.max_body_bytes = 10000;
    auto fits = Do(Ctx::Background(), req);
    ASSERT_TRUE(fits) << path << ": " << fits.error().message();
    EXPECT_EQ(fits->body.size(), 10000u);
  }
}

TEST_F(HttpTest, ContentDecodingIsOptIn) {
  auto raw = Get(Ctx::Background(), server_.Url("/gzip"));
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_TRUE(raw->body.starts_with("\x1f\x8b"));
  EXPECT_EQ(raw->headers.Value("Content-Encoding"), "gzip");

  Request req;
  req.url = server_.Url("/gzip");
  req.decode_content = true;
  auto decoded = Do(Ctx::Background(), req);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->body, "hello gzip");
}

TEST_F(HttpTest, ProxyComesFromTheEnvironment) {
  testkit::ScopedEnv proxy({{"http_proxy", server_.Url()}, {"no_proxy", ""}});
  auto resp = Get(Ctx::Background(), "http://pelto.invalid/via-proxy");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "proxied pelto.invalid");
}

TEST_F(HttpTest, RequestsThatWouldChangeTheFramingAreRefused) {
  struct Case {
    const char* name;
    Request req;
    const char* error;
  };
  const std::string url = server_.Url("/hello");
  const std::vector<Case> cases = {
      {"CRLF in value", {.url = url, .headers = {{"X-Key", "a\r\nX-Injected: 1"}}}, "invalid header field value for \"X-Key\""},
      {"LF in value", {.url = url, .headers = {{"X-Key", "a\nb"}}}, "invalid header field value for \"X-Key\""},
      {"colon in name", {.url = url, .headers = {{"X:Y", "1"}}}, "invalid header field name \"X:Y\""},
      {"space in name", {.url = url, .headers = {{"X Y", "1"}}}, "invalid header field name \"X Y\""},
      {"method with space", {.method = "GET /x", .url = url}, "invalid method \"GET /x\""},
      {"empty method", {.method = "", .url = url}, "invalid method \"\""},
  };
  for (const Case& c : cases) {
    auto resp = Do(Ctx::Background(), c.req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_THAT(resp.error().message(), ::testing::HasSubstr(c.error)) << c.name;
  }
}

TEST_F(HttpTest, ErrorTextsHideCredentialsInUrls) {
  // Nothing listens on port 1.
  auto resp = Get(Ctx::Background(), "http://user:secret@127.0.0.1:1/path?key=abc123");
  ASSERT_FALSE(resp);
  const std::string& text = resp.error().message();
  EXPECT_TRUE(text.starts_with("GET \"http://127.0.0.1:1/path\": ")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
  EXPECT_NE(resp.error().As<TransportError>(), nullptr);
}

TEST_F(HttpTest, ConcurrentRequests) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto resp = Get(Ctx::Background(), server_.Url("/hello"));
        if (resp && resp->body == "hello world") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(HttpTest, ProxyCanBeTurnedOffWhateverTheEnvironmentSays) {
  testkit::ScopedEnv proxy({{"http_proxy", server_.Url()}, {"no_proxy", ""}});
  Request req;
  req.url = "http://pelto.invalid/via-proxy";
  req.proxy_from_env = false;
  auto direct = Do(Ctx::Background(), req);
  req.url = server_.Url("/hello");
  auto local = Do(Ctx::Background(), req);
  // Only the proxy could have answered for a name that never resolves.
  EXPECT_FALSE(direct) << direct->body;
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->body, "hello world");
}

TEST(HttpHeadTimeoutTest, LimitsOnlyTheWaitForTheHead) {
  FakeServer fake;
  fake.Script("GET", "/late-head", {testkit::Reply{.body = "x", .delay = 3000ms}});
  fake.Script("GET", "/slow-body",
              {testkit::Reply{.content_type = "text/plain",
                              .pieces = {{"a", 0ms}, {"b", 150ms}, {"c", 150ms}}}});
  Request req;
  req.url = fake.Url("/late-head");
  req.head_timeout = 100ms;
  auto late = Do(Ctx::Background(), req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::kErrDeadlineExceeded));
  EXPECT_THAT(late.error().message(), ::testing::HasSubstr("timeout awaiting response headers"));

  req.url = fake.Url("/slow-body");
  auto slow_body = Do(Ctx::Background(), req);
  ASSERT_TRUE(slow_body) << slow_body.error().message();
  EXPECT_EQ(slow_body->body, "abc");

  auto stream = Open(Ctx::Background(), req);
  ASSERT_TRUE(stream) << stream.error().message();
  auto rest = stream->ReadAll();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "abc");
}

TEST(HttpHeadTimeTest, RunsToTheFirstByteOfTheResponse) {
  FakeServer fake;
  fake.Script("GET", "/", {testkit::Reply{.body = "{}", .delay = 120ms}});
  auto resp = Get(Ctx::Background(), fake.Url("/"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_GE(resp->head_time, 120ms);
  EXPECT_LT(resp->head_time, 30s);
}

// Counts the transfers a server is answering at once.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::mutex mu;
  std::set<int> ports;  // guarded by mu: one per connection seen

  void Serve(const FakeServer& fake, const httplib::Request& req, httplib::Response& res,
             std::chrono::milliseconds hold) {
    {
      std::lock_guard lock(mu);
      ports.insert(req.remote_port);
    }
    int n = ++now;
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
    fake.Pause(hold);
    --now;
    res.set_content("ok", "text/plain");
  }
  std::size_t Connections() {
    std::lock_guard lock(mu);
    return ports.size();
  }
};

TEST(ConnectionPoolTest, CapsTransfersPerHostAndKeepsIdleConnections) {
  InFlight a, b;
  FakeServer* fa = nullptr;
  FakeServer* fb = nullptr;
  // Keep-alive on: the servers answer one request per connection unless told.
  FakeServer host_a([&](httplib::Server& s) {
    s.set_keep_alive_max_count(100);
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) { a.Serve(*fa, req, res, 100ms); });
  });
  FakeServer host_b([&](httplib::Server& s) {
    s.set_keep_alive_max_count(100);
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) { b.Serve(*fb, req, res, 100ms); });
  }, FakeServer::Options{.host = "127.0.0.2"});
  fa = &host_a;
  fb = &host_b;

  auto pool = std::make_shared<ConnectionPool>(ConnectionPool::Limits{.max_idle = 3, .max_per_host = 2});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      Request req;
      req.url = (i % 2 == 0 ? host_a : host_b).Url("/");
      req.pool = pool;
      if (auto r = Do(Ctx::Background(), req); r && r->body == "ok") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 10);
  EXPECT_EQ(a.peak.load(), 2);
  EXPECT_EQ(b.peak.load(), 2);
  EXPECT_EQ(pool->IdleConnections(), 3);

  // A kept connection serves the next request to its host.
  const std::size_t before = a.Connections();
  Request again;
  again.url = host_a.Url("/");
  again.pool = pool;
  ASSERT_TRUE(Do(Ctx::Background(), again));
  ASSERT_TRUE(Do(Ctx::Background(), again));
  EXPECT_LE(a.Connections(), before + 1);
}

TEST(ConnectionPoolTest, IdleConnectionsExpire) {
  InFlight seen;
  FakeServer* self = nullptr;
  FakeServer fake([&](httplib::Server& s) {
    s.set_keep_alive_max_count(100);
    s.set_keep_alive_timeout(1);  // the kept connection holds the destructor this long
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) { seen.Serve(*self, req, res, 0ms); });
  });
  self = &fake;
  auto pool = std::make_shared<ConnectionPool>(ConnectionPool::Limits{.idle_timeout = 30ms});
  Request req;
  req.url = fake.Url("/");
  req.pool = pool;
  ASSERT_TRUE(Do(Ctx::Background(), req));
  ASSERT_TRUE(Do(Ctx::Background(), req));
  EXPECT_EQ(seen.Connections(), 1u);  // reused while fresh
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(Do(Ctx::Background(), req));
  EXPECT_EQ(seen.Connections(), 2u);
}

TEST(ConnectionPoolTest, AWaitForAHostSlotEndsWithTheContext) {
  FakeServer fake;
  fake.Script("GET", "/", {testkit::Reply{.body = "late", .delay = 2000ms}});
  auto pool = std::make_shared<ConnectionPool>(ConnectionPool::Limits{.max_per_host = 1});
  Request req;
  req.url = fake.Url("/");
  req.pool = pool;
  auto [busy_ctx, stop_busy] = base::WithCancel(Ctx::Background());
  std::thread busy([&, c = busy_ctx] { (void)Do(c, req); });
  while (fake.Requests().empty()) std::this_thread::sleep_for(5ms);

  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 100ms);
  auto waited = Do(ctx, req);
  cancel();
  stop_busy();
  busy.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::kErrDeadlineExceeded)) << waited.error().message();
  EXPECT_EQ(fake.Requests().size(), 1u);  // the second never reached the server
}

// Collects asynchronous completions so the test thread can wait for them.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Result<Response>> results;

  std::function<void(base::Result<Response>)> Sink() {
    return [this](base::Result<Response> r) {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      cv.notify_all();
    };
  }
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return results.size() >= n; });
  }
};

TEST_F(HttpTest, AsyncRequestsShareOneLoopAndCompleteOnce) {
  Completions c;
  constexpr int kRequests = 16;
  for (int i = 0; i < kRequests; ++i) {
    Request r{.method = "POST", .url = server_.Url("/echo"), .body = "call " + std::to_string(i)};
    DoAsync(Ctx::Background(), r, c.Sink());
  }
  c.WaitFor(kRequests);
  std::vector<std::string> bodies;
  for (auto& r : c.results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    bodies.push_back(r->body);
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(std::unique(bodies.begin(), bodies.end()) - bodies.begin(), kRequests);
}

TEST_F(HttpTest, AsyncRequestEndsWithItsContext) {
  Completions c;
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  DoAsync(ctx, Request{.url = server_.Url("/ticks")}, c.Sink());
  // A second transfer on the same loop is not held up by the endless one.
  DoAsync(Ctx::Background(), Request{.url = server_.Url("/hello")}, c.Sink());
  c.WaitFor(1);
  {
    std::lock_guard lock(c.mu);
    ASSERT_TRUE(c.results[0]);
    EXPECT_EQ(c.results[0]->body, "hello world");
  }
  cancel();
  c.WaitFor(2);
  ASSERT_FALSE(c.results[1]);
  EXPECT_TRUE(c.results[1].error().Is(base::kErrCanceled)) << c.results[1].error().message();

  // Refused before anything is sent: a done context and a request that would change framing.
  Completions refused;
  DoAsync(ctx, Request{.url = server_.Url("/hello")}, refused.Sink());
  DoAsync(Ctx::Background(), Request{.url = server_.Url("/hello"), .headers = {{"X-Bad", "a\r\nb"}}},
          refused.Sink());
  refused.WaitFor(2);
  EXPECT_FALSE(refused.results[0]);
  EXPECT_FALSE(refused.results[1]);
}

// Many slow transfers pending at once: cancelling one ends that one at once and no other,
// and the rest finish when their answers come.
TEST(AsyncLoopTest, CancellingOneOfManyEndsOnlyThatOne) {
  constexpr int kRequests = 24;
  constexpr int kVictim = 7;
  // A server thread for every request, so that all of them are pending at once.
  FakeServer fake([](httplib::Server& s) { s.new_task_queue = [] { return new httplib::ThreadPool(kRequests + 4); }; });
  fake.Script("GET", "/slow", {testkit::Reply{.body = "late", .delay = 1000ms}});
  Completions c;
  std::vector<std::optional<base::Result<Response>>> by_index(kRequests);  // guarded by c.mu
  std::chrono::steady_clock::time_point victim_done{};                      // guarded by c.mu
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  for (int i = 0; i < kRequests; ++i) {
    Request r{.url = fake.Url("/slow"), .headers = {{"X-Index", std::to_string(i)}}};
    DoAsync(i == kVictim ? ctx : Ctx::Background(), r, [&, i](base::Result<Response> result) {
      std::lock_guard lock(c.mu);
      if (i == kVictim) victim_done = std::chrono::steady_clock::now();
      by_index[static_cast<std::size_t>(i)] = result;
      c.results.push_back(std::move(result));
      c.cv.notify_all();
    });
  }
  auto arrived = [&fake] {
    for (const auto& r : fake.Requests()) {
      if (r.Header("X-Index") == std::to_string(kVictim)) return true;
    }
    return false;
  };
  while (!arrived()) std::this_thread::sleep_for(2ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  c.WaitFor(kRequests);
  std::lock_guard lock(c.mu);
  EXPECT_LT(victim_done - cancelled_at, 500ms);  // not held until its answer
  const auto& victim = *by_index[kVictim];
  ASSERT_FALSE(victim);
  EXPECT_TRUE(victim.error().Is(base::kErrCanceled)) << victim.error().message();
  EXPECT_THAT(victim.error().message(), ::testing::EndsWith(": context canceled"));
  for (int i = 0; i < kRequests; ++i) {
    if (i == kVictim) continue;
    const auto& r = *by_index[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->body, "late");
  }
}

// Ends that no socket event announces: the transfer's own time limit and the context's
// deadline, each on a server that never answers.
TEST(AsyncLoopTest, TimeLimitsEndStalledTransfers) {
  FakeServer fake;
  fake.Script("GET", "/stall", {testkit::Reply{.body = "never", .delay = 5000ms}});
  Completions c;
  DoAsync(Ctx::Background(), Request{.url = fake.Url("/stall"), .timeout = 150ms}, c.Sink());
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 150ms);
  DoAsync(ctx, Request{.url = fake.Url("/stall")}, c.Sink());
  c.WaitFor(2);
  cancel();
  for (auto& r : c.results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded)) << r.error().message();
  }
  std::vector<std::string> texts{c.results[0].error().message(), c.results[1].error().message()};
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts[0], ::testing::HasSubstr("context deadline exceeded"));
  EXPECT_THAT(texts[1], ::testing::HasSubstr("timeout: "));
}

// A completion may throw or start further transfers on the loop's own thread; the loop
// survives both, and callers one after another share one kept-alive connection.
TEST(AsyncLoopTest, CompletionsThatThrowOrChainKeepTheLoopAndItsConnections) {
  InFlight seen;
  FakeServer* self = nullptr;
  FakeServer fake([&](httplib::Server& s) {
    s.set_keep_alive_max_count(100);
    s.set_keep_alive_timeout(1);  // the kept connection holds the destructor this long
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) { seen.Serve(*self, req, res, 0ms); });
  });
  self = &fake;
  Completions thrown;
  DoAsync(Ctx::Background(), Request{.url = fake.Url("/")}, [&thrown](base::Result<Response> r) {
    thrown.Sink()(std::move(r));
    throw std::runtime_error("completion failed");
  });
  thrown.WaitFor(1);

  Completions c;
  constexpr int kChain = 5;
  std::function<void(int)> next = [&](int left) {
    DoAsync(Ctx::Background(), Request{.url = fake.Url("/")}, [&, left](base::Result<Response> r) {
      c.Sink()(std::move(r));
      if (left > 1) next(left - 1);
    });
  };
  next(kChain);
  c.WaitFor(kChain);
  for (auto& r : c.results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(seen.Connections(), 1u);
}

TEST(ClassifyAddress, Table) {
  struct Case {
    std::string ip;
    std::optional<AddressClass> want;
  };
  for (const Case& c : std::vector<Case>{
           {"8.8.8.8", AddressClass::kPublic},
           {"172.32.0.1", AddressClass::kPublic},
           {"2606:4700::1111", AddressClass::kPublic},
           {"127.0.0.1", AddressClass::kLoopback},
           {"127.0.0.2", AddressClass::kLoopback},
           {"::1", AddressClass::kLoopback},
           {"[::1]", AddressClass::kLoopback},
           {"::ffff:127.0.0.1", AddressClass::kLoopback},
           {"10.1.2.3", AddressClass::kPrivate},
           {"172.16.0.1", AddressClass::kPrivate},
           {"172.31.255.255", AddressClass::kPrivate},
           {"192.168.1.1", AddressClass::kPrivate},
           {"100.64.0.1", AddressClass::kPrivate},
           {"::ffff:10.0.0.1", AddressClass::kPrivate},
           {"169.254.169.254", AddressClass::kLinkLocal},
           {"fe80::1%eth0", AddressClass::kLinkLocal},
           {"fd00:ec2::254", AddressClass::kUniqueLocal},
           {"224.0.0.1", AddressClass::kMulticast},
           {"ff02::1", AddressClass::kMulticast},
           {"0.0.0.0", AddressClass::kUnspecified},
           {"::", AddressClass::kUnspecified},
           {"localhost", std::nullopt},
           {"example.com", std::nullopt},
           {"127.1", std::nullopt},
       }) {
    EXPECT_EQ(ClassifyAddress(c.ip), c.want) << c.ip;
  }
}

// The address rule, shown with two loopback hosts: a fetch for a loopback address may go
// on to another loopback host, and nowhere else; a fetch for a name goes to public
// addresses only, whatever the name resolves to.
class AddressRuleTest : public ::testing::Test {
 protected:
  base::Result<Response> Fetch(const std::string& url) {
    return Do(Ctx::Background(), Request{.url = url, .follow_redirects = true, .address_rule = AddressRule::kLikeTheUrl});
  }
  FakeServer first_;
  FakeServer second_{FakeServer::Options{.host = "127.0.0.2"}};
};

TEST_F(AddressRuleTest, ALoopbackUrlMayRedirectToLoopbackOnly) {
  second_.Script("GET", "/page", {testkit::Reply{.content_type = "text/plain", .body = "second host"}});
  first_.Script("GET", "/to-second", {testkit::Redirect(second_.Url("/page"))});
  first_.Script("GET", "/to-metadata", {testkit::Redirect("http://169.254.169.254/latest/meta-data/")});

  auto ok = Fetch(first_.Url("/to-second"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "second host");
  EXPECT_EQ(ok->redirects, 1);

  auto metadata = Fetch(first_.Url("/to-metadata"));
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().message(),
            fmt::format("GET \"{}\": refused to connect to link-local address 169.254.169.254: the URL names a "
                        "loopback address",
                        first_.Url("/to-metadata")));
  EXPECT_EQ(second_.Requests().size(), 1u);
}

TEST_F(AddressRuleTest, ANameThatResolvesToLoopbackIsRefusedBeforeAnythingIsSent) {
  second_.Script("GET", "/page", {testkit::Reply{.body = "second host"}});
  auto got = Fetch(fmt::format("http://localhost:{}/page", second_.port()));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr(": refused to connect to loopback address "));
  EXPECT_THAT(got.error().message(), ::testing::EndsWith(": the URL names a public host"));
  EXPECT_TRUE(second_.Requests().empty());
}

TEST(RedactUrl, DropsUserInfoQueryFragmentAndKeysInThePath) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.example.com/v1/models", "https://api.example.com/v1/models"},
           {"https://api.example.com/v1/x?key=SECRET", "https://api.example.com/v1/x"},
           {"https://u:p@host:8443/a#frag", "https://host:8443/a"},
           {"https://pub@o1.ingest.example/api/1/envelope/", "https://o1.ingest.example/api/1/envelope/"},
           {"http://host?x=1", "http://host"},
           {"http://host/p@q", "http://host/p@q"},
           {"no scheme?a=b", "no scheme"},
           // Keys in the path.
           {"https://eth-mainnet.example.com/v2/SHRTPATHKEY01?x=1", "https://eth-mainnet.example.com/v2/[REDACTED]"},
           {"https://mainnet.example.io/v3/9aa3d95b3bc440fa88ea12eaa4456161",
            "https://mainnet.example.io/v3/[REDACTED]"},
           {"https://rpc.example.org/key/abc/eth", "https://rpc.example.org/key/[REDACTED]/eth"},
           {"https://h.example/api/7c9e6679-7425-40de-944b-e07fc1f90ae7/rpc", "https://h.example/api/[REDACTED]/rpc"},
           {"https://h.example/bot/Ab3dEfGh1jKlMnOp9rSt/send", "https://h.example/bot/[REDACTED]/send"},
           {"https://h.example/x/sk-proj-Abcdefghijklmnop0123456789qrstuv", "https://h.example/x/[REDACTED]"},
           // Not keys: versions, names, model names, dates, short words after a marker.
           {"https://h.example/v2/models/claude-3-5-sonnet-20241022", "https://h.example/v2/models/claude-3-5-sonnet-20241022"},
           {"https://h.example/v1beta/models/gemini-1.5-pro:generateContent",
            "https://h.example/v1beta/models/gemini-1.5-pro:generateContent"},
           {"https://h.example/v3/projects/2024-01-01", "https://h.example/v3/projects/2024-01-01"},
           {"https://h.example/docs/averyveryverylongpagenamewithoutdigits.html",
            "https://h.example/docs/averyveryverylongpagenamewithoutdigits.html"},
       }) {
    EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
  }
}

TEST(Headers, CaseInsensitiveMultiValued) {
  Headers h{{"Accept", "a"}, {"X-Key", "1"}};
  h.Add("x-key", "2");
  EXPECT_EQ(h.Values("X-KEY"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-Key", "3");
  EXPECT_EQ(h.Values("x-key"), (std::vector<std::string>{"3"}));
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("accept"));
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace pelto::net
