#include "shell/bridge.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "shell/test_http.h"
#include "testkit/temp_dir.h"

namespace pelto::shell {
namespace {

namespace fs = std::filesystem;
using testing::RawRequest;
using testing::SseStream;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "files" / "sub");
    fs::create_directories(dir_ / "outside");
    Write(dir_ / "outside" / "secret.txt", "SECRET");
    Write(dir_ / "files" / "a b#1.txt", "inside");
    Write(dir_ / "files" / "sub" / "pic.png", "PNG");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "files" / "link-out");
    fs::create_symlink(dir_ / "outside" / "secret.txt", dir_ / "files" / "secret-link.txt");
    fs::create_symlink(dir_ / "files" / "sub" / "pic.png", dir_ / "files" / "pic-link.png");

    assets_.Add("index.html", "<html>page</html>");
    binder_.Bind("pelto/test.Calc.Add", [](int a, int b) { return a + b; });
    binder_.Bind("pelto/test.Calc.Divide", [](double a, double b) -> base::Result<double> {
      if (b == 0) return base::Fail("division by zero");
      return a / b;
    });
    binder_.Bind("pelto/test.Calc.Slow", [this](const base::Ctx& ctx) {
      slow_started_.set_value();
      while (!release_slow_ && !ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::string("slow");
    });
    bridge_ = std::make_unique<Bridge>(binder_, hub_, BridgeOptions{"", &assets_, {{"/files", (dir_ / "files").string()}}});
    ASSERT_TRUE(bridge_->Start());
    port_ = bridge_->port();
  }
  void TearDown() override {
    release_slow_ = true;
    bridge_->Stop();
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  std::string Host() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string Call(std::uint32_t id, const std::string& args, const std::string& extra = "") const {
    std::string body = fmt::format(R"({{"id":{},"args":{}}})", id, args);
    return fmt::format(
        "POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Type: application/json\r\n{}Content-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        Host(), bridge_->token(), extra, body.size(), body);
  }
  std::string Get(const std::string& target, const std::string& headers) const {
    return fmt::format("GET {} HTTP/1.1\r\n{}Connection: close\r\n\r\n", target, headers);
  }
  std::string Cookie() const { return fmt::format("Cookie: {}={}\r\n", bridge_->CookieName(), bridge_->token()); }

  testkit::TempDir dir_{"bridge"};
  AssetTree assets_;
  Binder binder_;
  EventHub hub_;
  std::unique_ptr<Bridge> bridge_;
  int port_ = 0;
  std::promise<void> slow_started_;
  std::atomic<bool> release_slow_{false};
};

TEST_F(BridgeTest, CallsByNumberAndAnswersResultsAndErrors) {
  struct Case {
    std::string method, args;
    int status;
    std::string body;
  } cases[] = {
      {"pelto/test.Calc.Add", "[2, 40]", 200, R"({"result":42})"},
      {"pelto/test.Calc.Divide", "[1, 4]", 200, R"({"result":0.25})"},
      {"pelto/test.Calc.Divide", "[1, 0]", 200, R"({"error":"division by zero"})"},
      {"pelto/test.Calc.Add", "[1]", 200, R"({"error":"received 1 arguments to method 'pelto/test.Calc.Add', expected 2"})"},
      {"pelto/test.Calc.Nope", "[]", 404, fmt::format(R"({{"error":"unknown method {}"}})", MethodId("pelto/test.Calc.Nope"))},
  };
  for (const auto& c : cases) {
    auto r = RawRequest(port_, Call(MethodId(c.method), c.args));
    EXPECT_EQ(r.status, c.status) << c.method << c.args;
    EXPECT_EQ(r.body, c.body) << c.method << c.args;
  }
  std::string not_json = fmt::format(
      "POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Length: 5\r\nConnection: close\r\n\r\n[1,2]",
      Host(), bridge_->token());
  EXPECT_EQ(RawRequest(port_, not_json).status, 400);
}

TEST_F(BridgeTest, AccessRules) {
  const std::string host = "Host: " + Host() + "\r\n";
  const std::string token = "X-Pelto-Token: " + bridge_->token() + "\r\n";
  const std::string origin = "Origin: http://" + Host() + "\r\n";
  std::uint32_t add = MethodId("pelto/test.Calc.Add");
  auto post = [&](const std::string& headers) {
    std::string body = fmt::format(R"({{"id":{},"args":[1,2]}})", add);
    return fmt::format("POST /call HTTP/1.1\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", headers,
                       body.size(), body);
  };
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"call with secret and own origin", post(host + token + origin), 200},
      {"call without secret", post(host + origin), 401},
      {"call with wrong secret", post(host + "X-Pelto-Token: " + std::string(64, '0') + "\r\n"), 401},
      {"call with secret in the query only", post(host).replace(10, 0, "?token=" + bridge_->token()), 401},
      {"foreign Host (DNS rebinding)", post("Host: evil.example:" + std::to_string(port_) + "\r\n" + token), 403},
      {"localhost is not the bound address", post("Host: localhost:" + std::to_string(port_) + "\r\n" + token), 403},
      {"empty Host", post("Host: \r\n" + token), 403},
      {"no Host", post(token), 403},
      {"foreign Origin", post(host + token + "Origin: https://evil.example\r\n"), 403},
      {"Origin null", post(host + token + "Origin: null\r\n"), 403},
      {"events without secret", Get("/events", host), 401},
      {"events with wrong secret", Get("/events?token=abc", host), 401},
      {"session without secret", fmt::format("POST /session HTTP/1.1\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", host), 401},
      {"session with secret", fmt::format("POST /session HTTP/1.1\r\n{}{}Content-Length: 0\r\nConnection: close\r\n\r\n", host, token), 204},
      {"files without cookie", Get("/files/sub/pic.png", host), 401},
      {"files with the secret in the query", Get("/files/sub/pic.png?token=" + bridge_->token(), host), 401},
      {"files with cookie", Get("/files/sub/pic.png", host + Cookie()), 200},
      {"files with cookie of another port", Get("/files/sub/pic.png", host + "Cookie: pelto_files_1=" + bridge_->token() + "\r\n"), 401},
      {"page without secret", Get("/", host), 200},
      {"page from a foreign Host", Get("/", "Host: evil.example\r\n"), 403},
  };
  for (const auto& c : cases) {
    auto r = RawRequest(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status >= 400) {
      EXPECT_EQ(r.body.find("\"result\""), std::string::npos) << c.name;
    }
  }
}

TEST_F(BridgeTest, PageCarriesStrictPolicyAndSessionSetsCookie) {
  auto page = RawRequest(port_, Get("/", "Host: " + Host() + "\r\n"));
  EXPECT_EQ(page.body, "<html>page</html>");
  EXPECT_TRUE(page.HasHeader("Content-Security-Policy: default-src 'self'; script-src 'self';"));
  EXPECT_TRUE(page.HasHeader("X-Content-Type-Options: nosniff"));

  auto s = RawRequest(port_, fmt::format("POST /session HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Length: "
                                         "0\r\nConnection: close\r\n\r\n",
                                         Host(), bridge_->token()));
  EXPECT_TRUE(s.HasHeader(fmt::format("Set-Cookie: pelto_files_{}={}; Path=/files; HttpOnly; SameSite=Strict", port_,
                                      bridge_->token())))
      << s.head;
  EXPECT_EQ(bridge_->PageUrl(), fmt::format("http://127.0.0.1:{}/#token={}", port_, bridge_->token()));
  EXPECT_EQ(bridge_->token().size(), 64u);
}

TEST_F(BridgeTest, FileServerStaysInsideItsFolder) {
  const std::string h = "Host: " + Host() + "\r\n" + Cookie();
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/files/a%20b%231.txt", 200, "inside"},
      {"/files/sub/pic.png", 200, "PNG"},
      {"/files/pic-link.png", 200, "PNG"},  // a link that stays inside
      {"/files/missing.txt", 404, ""},
      {"/files/sub", 404, ""},
      {"/files/../outside/secret.txt", 403, ""},
      {"/files/sub/../../outside/secret.txt", 403, ""},
      {"/files/%2e%2e/outside/secret.txt", 403, ""},
      {"/files/sub%2f..%2f..%2foutside%2fsecret.txt", 403, ""},
      {"/files/sub%2F..%2F..%2Foutside%2Fsecret.txt", 403, ""},
      {"/files/..%5coutside%5csecret.txt", 403, ""},
      {"/files/..\\outside\\secret.txt", 403, ""},
      {"/files/a%00b", 403, ""},
      {"/files/link-out/secret.txt", 403, ""},
      {"/files/secret-link.txt", 403, ""},
      {"/%66iles/sub/pic.png", 403, ""},
  };
  for (const auto& c : cases) {
    auto r = RawRequest(port_, Get(c.target, h));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_TRUE(r.HasHeader("Content-Security-Policy: sandbox")) << c.target;
    }
  }
}

TEST_F(BridgeTest, EventsReachASubscriberInOrder) {
  SseStream sse(port_, Get("/events?token=" + bridge_->token(), "Host: " + Host() + "\r\n"));
  ASSERT_EQ(sse.Status(), 200);
  for (int i = 0; i < 200 && hub_.subscribers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(hub_.subscribers(), 1u);
  for (int i = 0; i < 50; ++i) hub_.Emit(i % 2 ? "chat:stream" : "files:dropped", base::Json{{"n", i}, {"text", "a\nb"}});
  for (int i = 0; i < 50; ++i) {
    auto ev = sse.Next();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->first, i % 2 ? "chat:stream" : "files:dropped");
    EXPECT_EQ(ev->second, fmt::format(R"({{"n":{},"text":"a\nb"}})", i));
  }
}

TEST_F(BridgeTest, SubscribersAndASlowCallDoNotBlockAQuickCall) {
  // More open streams than a fixed pool of hardware threads would hold.
  const int kStreams = static_cast<int>(std::thread::hardware_concurrency()) + 8;
  std::vector<std::unique_ptr<SseStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<SseStream>(port_, Get("/events?token=" + bridge_->token(), "Host: " + Host() + "\r\n")));
    ASSERT_EQ(streams.back()->Status(), 200) << i;
  }
  auto slow = std::async(std::launch::async, [&] { return RawRequest(port_, Call(MethodId("pelto/test.Calc.Slow"), "[]")); });
  ASSERT_EQ(slow_started_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto quick = RawRequest(port_, Call(MethodId("pelto/test.Calc.Add"), "[1, 1]"));
  EXPECT_EQ(quick.body, R"({"result":2})");
  EXPECT_FALSE(release_slow_.load());  // answered while the slow call still ran

  hub_.Emit("ping", base::Json{{"ok", true}});
  for (auto& s : streams) {
    auto ev = s->Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->first, "ping");
  }
  release_slow_ = true;
  EXPECT_EQ(slow.get().body, R"({"result":"slow"})");
}

TEST(BridgeAddressTest, OnlyLoopback) {
  struct Case {
    std::string in;
    bool ok;
    int port;
  } cases[] = {
      {"", true, 0},          {"8123", true, 8123},         {":8123", true, 8123},
      {"127.0.0.1:9", true, 9}, {"localhost:9", true, 9}, {"0.0.0.0:8123", false, 0},
      {"192.168.1.2:80", false, 0}, {"127.0.0.1:99999", false, 0}, {"127.0.0.1:x", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseBridgeAddress(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(r->first, "127.0.0.1");
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace pelto::shell
