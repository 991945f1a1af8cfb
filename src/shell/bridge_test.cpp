/*
 * Starts a real bridge on a loopback port for each fixture test, sends it hand-written HTTP and
 * checks the replies. The fixture lays out a folder with links and a pipe, a one-file page and
 * four bound methods, and its helpers build request texts from the running bridge's port and
 * token. Tests then cover calls, access rules, files, event streams, hostile traffic and shutdown.
 * Client and server share one process, so a test can also watch the hub, the slow method's
 * promises and the process's own memory. A standalone test checks the address parser.
 */
#include "shell/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "shell/testing/test_http.h"
#include "testkit/temp_dir.h"

namespace pelto::shell {
namespace {

namespace fs = std::filesystem;
using testing::RawRequest;
using testing::SseStream;

// Rebuilt for each test, so the one-shot promises and the release flag start fresh.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only "files" is served. "outside" lies next to it, within reach of a single ".." step, which
    // is what the escape tests aim for.
    fs::create_directories(dir_ / "files" / "sub");
    fs::create_directories(dir_ / "outside");
    // The word SECRET serves as a marker: finding it in a reply means that a file outside the
    // served folder was read.
    Write(dir_ / "outside" / "secret.txt", "SECRET");
    // The space and the "#" have to be percent-encoded in a request target, so this name also
    // tests the decoding.
    Write(dir_ / "files" / "a b#1.txt", "inside");
    Write(dir_ / "files" / "sub" / "pic.png", "PNG");
    // Two links lead out of the served folder, one through a directory and one straight to a file.
    // The third stays inside and must keep working.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "files" / "link-out");
    fs::create_symlink(dir_ / "outside" / "secret.txt", dir_ / "files" / "secret-link.txt");
    fs::create_symlink(dir_ / "files" / "sub" / "pic.png", dir_ / "files" / "pic-link.png");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // server that opened it that way would hang instead of answering.
    ASSERT_EQ(::mkfifo((dir_ / "files" / "pipe").c_str(), 0600), 0);

    assets_.Add("index.html", "<html>page</html>");
    binder_.Bind("pelto/test.Calc.Add", [](int a, int b) { return a + b; });
    binder_.Bind("pelto/test.Calc.Divide", [](double a, double b) -> base::Result<double> {
      // Dividing doubles by zero would give an infinity or NaN, not an error, so the failure is
      // returned explicitly.
      if (b == 0) return base::Fail("division by zero");
      return a / b;
    });
    // Returns its argument unchanged, which lets a test push large or deeply nested values through
    // both the parser and the reply.
    binder_.Bind("pelto/test.Calc.Echo", [](base::Json v) { return v; });
    // Runs until the test releases it or its context ends, looking at both about every 5 ms. A
    // test may call it once only, because setting a promise a second time throws.
    binder_.Bind("pelto/test.Calc.Slow", [this](const base::Ctx& ctx) {
      slow_started_.set_value();
      while (!release_slow_ && !ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // True only when the context ended the loop and the test had not released it, so a normal
      // release cannot pass for a cancelled call.
      slow_ended_by_ctx_.set_value(ctx.done() && !release_slow_);
      return std::string("slow");
    });
    // The empty address asks for an ephemeral port, so tests running side by side do not compete
    // for a fixed one.
    bridge_ = std::make_unique<Bridge>(binder_, hub_, BridgeOptions{"", &assets_, {{"/files", (dir_ / "files").string()}}});
    ASSERT_TRUE(bridge_->Start());
    // The port is known only after Start has bound it; the request helpers below depend on it.
    port_ = bridge_->port();
  }
  void TearDown() override {
    // Released before Stop, which waits for running calls. Stopping here also matters for
    // lifetime: the promises and the flag are declared after bridge_ and so are destroyed before
    // it, while Slow still uses them until it returns.
    release_slow_ = true;
    bridge_->Stop();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // request asks for it.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Must equal the bridge's own host text exactly, port included, or Screen answers 403.
  std::string Host() const { return fmt::format("127.0.0.1:{}", port_); }
  // Builds a complete authorised call. `args` goes in as raw JSON text, so a test can pass
  // something that is not a list: id 5 with "7" gives {"id":5,"args":7}. `extra` must be whole
  // header lines, each ending in CRLF.
  std::string Call(std::uint32_t id, const std::string& args, const std::string& extra = "") const {
    std::string body = fmt::format(R"({{"id":{},"args":{}}})", id, args);
    return fmt::format(
        "POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Type: application/json\r\n{}Content-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        Host(), bridge_->token(), extra, body.size(), body);
  }
  // Adds no Host of its own, so a test can leave it out, repeat it or forge it; `headers` must end
  // in CRLF when not empty.
  std::string Get(const std::string& target, const std::string& headers) const {
    return fmt::format("GET {} HTTP/1.1\r\n{}Connection: close\r\n\r\n", target, headers);
  }
  // The cookie name contains the port, so this is valid only for the bridge that is running now.
  std::string Cookie() const { return fmt::format("Cookie: {}={}\r\n", bridge_->CookieName(), bridge_->token()); }

  // The bridge refers to assets_, binder_ and hub_ without owning them. They are declared before
  // bridge_ and therefore outlive it.
  testkit::TempDir dir_{"bridge"};
  AssetTree assets_;
  binder::Binder binder_;
  EventHub hub_;
  std::unique_ptr<Bridge> bridge_;
  int port_ = 0;
  std::promise<void> slow_started_;
  std::promise<bool> slow_ended_by_ctx_;
  // Atomic because the test's thread writes it while the thread running Slow polls it.
  std::atomic<bool> release_slow_{false};
};

// A method that fails still answers 200, with the text under "error"; only an unknown number
// becomes a 404.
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
      {"pelto/test.Calc.Nope", "[]", 404, fmt::format(R"({{"error":"unknown method {}"}})", binder::MethodId("pelto/test.Calc.Nope"))},
  };
  for (const auto& c : cases) {
    // MethodId gives a number for the unbound name as well, so the 404 row can send it and expect
    // it in the error text.
    auto r = RawRequest(port_, Call(binder::MethodId(c.method), c.args));
    EXPECT_EQ(r.status, c.status) << c.method << c.args;
    EXPECT_EQ(r.body, c.body) << c.method << c.args;
  }
  // The five bytes "[1,2]" are valid JSON but not an object, which is the reason for the 400.
  std::string not_json = fmt::format(
      "POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Length: 5\r\nConnection: close\r\n\r\n[1,2]",
      Host(), bridge_->token());
  EXPECT_EQ(RawRequest(port_, not_json).status, 400);
}

// Methods marked non-blocking are answered on the I/O thread: the answers, errors and
// refusals are the same as through a worker, and a call too large to be looked at there
// still reaches its method.
TEST_F(BridgeTest, MethodsMarkedNonBlockingAnswerAsThroughAWorker) {
  // Marking works after Start because the bridge holds the binder by reference and asks it about
  // each small call as it arrives.
  for (const char* name : {"pelto/test.Calc.Add", "pelto/test.Calc.Divide", "pelto/test.Calc.Echo", "pelto/test.Calc.Nope"}) {
    binder_.MarkNonBlocking(name);
  }
  // With 8000 characters the body exceeds the 4096 bytes that HandleQuick looks at, so the Echo
  // row goes through Handle although the method is marked.
  const std::string big(8000, 'x');
  struct Case {
    std::string method, args;
    int status;
    std::string body;
  } cases[] = {
      {"pelto/test.Calc.Add", "[2, 40]", 200, R"({"result":42})"},
      {"pelto/test.Calc.Divide", "[1, 0]", 200, R"({"error":"division by zero"})"},
      {"pelto/test.Calc.Add", "[1]", 200, R"({"error":"received 1 arguments to method 'pelto/test.Calc.Add', expected 2"})"},
      {"pelto/test.Calc.Add", "7", 200, R"({"error":"arguments to method 'pelto/test.Calc.Add' must be a list"})"},
      {"pelto/test.Calc.Nope", "[]", 404, fmt::format(R"({{"error":"unknown method {}"}})", binder::MethodId("pelto/test.Calc.Nope"))},
      {"pelto/test.Calc.Echo", "[\"" + big + "\"]", 200, "{\"result\":\"" + big + "\"}"},
  };
  for (const auto& c : cases) {
    auto r = RawRequest(port_, Call(binder::MethodId(c.method), c.args));
    // The echo arguments are 8004 characters long; cutting them at 20 keeps a failure message
    // readable.
    EXPECT_EQ(r.status, c.status) << c.method << c.args.substr(0, 20);
    EXPECT_EQ(r.body, c.body) << c.method << c.args.substr(0, 20);
  }
  // The page's secret is still checked first.
  std::string unsigned_call = fmt::format(
      "POST /call HTTP/1.1\r\nHost: {}\r\nContent-Length: 27\r\nConnection: close\r\n\r\n{{\"id\":{},\"args\":[1,2]}}",
      Host(), binder::MethodId("pelto/test.Calc.Add"));
  // Screen decides on the head alone, so a method's mark gives it no way past the token check.
  EXPECT_EQ(RawRequest(port_, unsigned_call).status, 401);
}

// Values a hostile page can nest deeply enough to exhaust the stack of every recursive
// walk (copy, compare, dump): refused while parsing, answered up to the limit.
TEST_F(BridgeTest, DeepNestingIsRefusedWithATextAndTheLimitIsServed) {
  // nested(3) gives "[[[1]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  std::uint32_t echo = binder::MethodId("pelto/test.Calc.Echo");
  // The body itself is an object around the argument list: two levels.
  std::string at_limit = nested(base::kMaxJsonDepth - 2);
  auto ok = RawRequest(port_, Call(echo, "[" + at_limit + "]"));
  EXPECT_EQ(ok.status, 200);
  // Comparing the whole body shows that the value survived parsing, the call and the dump
  // unchanged at the deepest level allowed.
  EXPECT_EQ(ok.body, R"({"result":)" + at_limit + "}");

  // About 120 KB of brackets, far below the body limit, so the refusal must come from the nesting
  // check and not from the size.
  auto deep = RawRequest(port_, Call(echo, "[" + nested(60000) + "]"));
  EXPECT_EQ(deep.status, 400);
  // Counted as bytes read up to the first bracket past the limit.
  std::size_t offset = fmt::format(R"({{"id":{},"args":[)", echo).size() + base::kMaxJsonDepth - 1;
  // The prefix opens two levels, the object and the argument list. With a limit of 512, the 511th
  // bracket after it is level 513, the first one too deep, and the offset counts that bracket: the
  // prefix's size plus 511.
  EXPECT_EQ(deep.body, fmt::format(R"({{"error":"invalid JSON: nesting deeper than 512 levels at byte {}"}})", offset));
  // The refusal must leave the server able to answer an ordinary call.
  EXPECT_EQ(RawRequest(port_, Call(binder::MethodId("pelto/test.Calc.Add"), "[2, 40]")).body, R"({"result":42})");
}

// Screen checks Host, then Origin, then the token. A row with a foreign Host or Origin thus
// expects 403 even when its secret is right, and 401 means that only the secret was missing, wrong
// or in the wrong place.
TEST_F(BridgeTest, AccessRules) {
  const std::string host = "Host: " + Host() + "\r\n";
  const std::string token = "X-Pelto-Token: " + bridge_->token() + "\r\n";
  const std::string origin = "Origin: http://" + Host() + "\r\n";
  std::uint32_t add = binder::MethodId("pelto/test.Calc.Add");
  // Takes all headers but the length and the close from the caller, so a row can drop, repeat or
  // reorder Host, token and Origin.
  auto post = [&](const std::string& headers) {
    std::string body = fmt::format(R"({{"id":{},"args":[1,2]}})", add);
    return fmt::format("POST /call HTTP/1.1\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", headers,
                       body.size(), body);
  };
  // The query row inserts its text at index 10, right behind the ten characters of "POST /call",
  // giving "POST /call?token=...". The wrong secret is 64 zeros, the same length as a real one, so
  // it has to fail on its content and not on its size.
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
      {"empty Origin", post(host + token + "Origin: \r\n"), 403},
      {"own Origin twice", post(host + token + origin + origin), 403},
      {"own Origin, then a foreign one", post(host + token + origin + "Origin: https://evil.example\r\n"), 403},
      {"own Host twice", post(host + host + token), 403},
      {"own Host, then a foreign one", post(host + "Host: evil.example\r\n" + token), 403},
      {"events without secret", Get("/events", host), 401},
      {"events with wrong secret", Get("/events?token=abc", host), 401},
      {"session without secret", fmt::format("POST /session HTTP/1.1\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", host), 401},
      {"session with secret", fmt::format("POST /session HTTP/1.1\r\n{}{}Content-Length: 0\r\nConnection: close\r\n\r\n", host, token), 204},
      {"files without cookie", Get("/files/sub/pic.png", host), 401},
      {"files with the secret in the query", Get("/files/sub/pic.png?token=" + bridge_->token(), host), 401},
      {"files with the secret in the header only", Get("/files/sub/pic.png", host + token), 401},
      {"files with cookie", Get("/files/sub/pic.png", host + Cookie()), 200},
      {"files with cookie of another port", Get("/files/sub/pic.png", host + "Cookie: pelto_files_1=" + bridge_->token() + "\r\n"), 401},
      {"page without secret", Get("/", host), 200},
      {"page from a foreign Host", Get("/", "Host: evil.example\r\n"), 403},
  };
  for (const auto& c : cases) {
    auto r = RawRequest(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A refusal must carry no result and must announce the close, since the request's unread body
    // could otherwise be taken for the next request.
    if (c.status >= 400) {
      EXPECT_EQ(r.body.find("\"result\""), std::string::npos) << c.name;
      EXPECT_TRUE(r.HasHeader("Connection: close")) << c.name;
    }
  }
}

// The page is fetched without a secret, while the cookie is handed out only in exchange for the
// token header.
TEST_F(BridgeTest, PageCarriesStrictPolicyAndSessionSetsCookie) {
  auto page = RawRequest(port_, Get("/", "Host: " + Host() + "\r\n"));
  EXPECT_EQ(page.body, "<html>page</html>");
  // Gives just the first directives, so later parts of the policy can change without touching this
  // test.
  EXPECT_TRUE(page.HasHeader("Content-Security-Policy: default-src 'self'; script-src 'self';"));
  EXPECT_TRUE(page.HasHeader("X-Content-Type-Options: nosniff"));

  auto s = RawRequest(port_, fmt::format("POST /session HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Length: "
                                         "0\r\nConnection: close\r\n\r\n",
                                         Host(), bridge_->token()));
  // Path limits the cookie to the file route, HttpOnly hides it from scripts, and SameSite=Strict
  // keeps browsers from sending it with cross-site requests.
  EXPECT_TRUE(s.HasHeader(fmt::format("Set-Cookie: pelto_files_{}={}; Path=/files; HttpOnly; SameSite=Strict", port_,
                                      bridge_->token())))
      << s.head;
  // Browsers do not send the fragment to the server, so the secret stays out of the page's request
  // line.
  EXPECT_EQ(bridge_->PageUrl(), fmt::format("http://127.0.0.1:{}/#token={}", port_, bridge_->token()));
  // 32 random bytes at two hex digits each.
  EXPECT_EQ(bridge_->token().size(), 64u);
}

// The codes keep two cases apart: 403 for a path that could lead out or is written in a refused
// form, 404 for one that is missing or names something other than a regular file.
TEST_F(BridgeTest, FileServerStaysInsideItsFolder) {
  const std::string h = "Host: " + Host() + "\r\n" + Cookie();
  // Targets are sent exactly as written. "%2e%2e" decodes to ".." and is refused as a segment, and
  // "sub%2f.." is refused at its encoded slash. "/%66iles/..." passes Screen with the cookie,
  // because the decoded path matches the route, and then fails in ServeFile, which compares the
  // raw text.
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
      {"/files/sub/pic.png/", 404, ""},  // a trailing slash names a folder
      {"/files/sub/", 404, ""},
      {"/files/", 404, ""},
      {"/files/sub/./pic.png", 403, ""},
      {"/files/pipe", 404, ""},  // refused, never waited on
  };
  for (const auto& c : cases) {
    auto r = RawRequest(port_, Get(c.target, h));
    EXPECT_EQ(r.status, c.status) << c.target;
    // Checked for refused targets too, as an error reply could leak the contents just as well.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
      // A served file must carry the sandbox policy in place of the page's default one.
      EXPECT_TRUE(r.HasHeader("Content-Security-Policy: sandbox")) << c.target;
    }
  }
}

TEST_F(BridgeTest, EventsReachASubscriberInOrder) {
  SseStream sse(port_, Get("/events?token=" + bridge_->token(), "Host: " + Host() + "\r\n"));
  ASSERT_EQ(sse.Status(), 200);
  // Allows the subscription up to 200 waits of 5 ms, about a second, to show up, so that no event
  // is emitted ahead of it.
  for (int i = 0; i < 200 && hub_.subscribers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(hub_.subscribers(), 1u);
  // The text holds a real line break, which would end the "data:" line early if it were sent raw.
  // Dumping to JSON turns it into a backslash and an "n", and the raw string expected below spells
  // just those two characters. Alternating names and a running number expose a lost, repeated or
  // reordered event.
  for (int i = 0; i < 50; ++i) hub_.Emit(i % 2 ? "chat:stream" : "files:dropped", base::Json{{"n", i}, {"text", "a\nb"}});
  for (int i = 0; i < 50; ++i) {
    auto ev = sse.Next();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->first, i % 2 ? "chat:stream" : "files:dropped");
    EXPECT_EQ(ev->second, fmt::format(R"({{"n":{},"text":"a\nb"}})", i));
  }
}

// Handle treats HEAD like GET, so this request subscribes although its answer carries no stream.
// If the subscription were kept, each such request would leave one more in the hub.
TEST_F(BridgeTest, EventStreamNeverSentLetsGoOfItsSubscription) {
  auto r = RawRequest(port_, fmt::format("HEAD /events?token={} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                         bridge_->token(), Host()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(hub_.subscribers(), 0u);
}

TEST_F(BridgeTest, SubscribersAndASlowCallDoNotBlockAQuickCall) {
  // More open streams than a fixed pool of hardware threads would hold.
  const int kStreams = static_cast<int>(std::thread::hardware_concurrency()) + 8;
  // hardware_concurrency() may return 0, which still leaves eight streams.
  std::vector<std::unique_ptr<SseStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<SseStream>(port_, Get("/events?token=" + bridge_->token(), "Host: " + Host() + "\r\n")));
    // Reading the status first makes sure that the stream is open before the next one starts and
    // before the calls below.
    ASSERT_EQ(streams.back()->Status(), 200) << i;
  }
  // Runs on its own thread because the reply comes only after Slow is released further down.
  auto slow = std::async(std::launch::async, [&] { return RawRequest(port_, Call(binder::MethodId("pelto/test.Calc.Slow"), "[]")); });
  // Slow sets this promise on entry, so from here on the call is known to be running and not just
  // sent.
  ASSERT_EQ(slow_started_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto quick = RawRequest(port_, Call(binder::MethodId("pelto/test.Calc.Add"), "[1, 1]"));
  EXPECT_EQ(quick.body, R"({"result":2})");
  EXPECT_FALSE(release_slow_.load());  // answered while the slow call still ran

  // One event must reach each open stream while Slow is still holding its call.
  hub_.Emit("ping", base::Json{{"ok", true}});
  for (auto& s : streams) {
    auto ev = s->Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->first, "ping");
  }
  // Must come before slow.get(), which would otherwise wait for a method that nobody releases.
  release_slow_ = true;
  EXPECT_EQ(slow.get().body, R"({"result":"slow"})");
}

// The process's own memory, from /proc: "VmRSS" (now) or "VmHWM" (the peak so far), in bytes.
std::size_t ProcessMemory(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow directly, so that a field whose name merely starts with `field` is not
    // taken for it.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // The kernel reports kB: for "VmHWM:  1234 kB", stoull skips the blanks, stops at the unit
      // and gives 1234, returned as 1263616 bytes.
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  // Reached when the field is not listed.
  return 0;
}

// Sends `prefix`, then `filler` over and over until `total` bytes are out or the server
// stops taking them, while reading whatever it answers. Returns the answer's bytes.
std::string Flood(int port, const std::string& prefix, const std::string& filler, std::size_t total) {
  int fd = testing::Connect(port, 20);
  // An empty reply reads as status 0 in StatusOf, so a failed connection fails the caller's check.
  if (fd < 0) return {};
  std::atomic<bool> stop{false};
  // Sending has a thread of its own because the server may answer long before `total` bytes are
  // out, and that answer has to be read while the flood goes on.
  std::thread sender([&] {
    if (!testing::SendAll(fd, prefix)) return;
    std::size_t sent = prefix.size();
    // The prefix counts towards `total`; the last filler is sent whole, so slightly more than
    // `total` may go out.
    while (!stop && sent < total) {
      if (!testing::SendAll(fd, filler)) return;
      sent += filler.size();
    }
  });
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  // The order matters. The flag ends the loop, the shutdown wakes a send that is blocked on a full
  // socket, and the descriptor is closed only after the join, so the sender cannot write to a
  // number that has been reused.
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return reply;
}

// "HTTP/1.1 " takes nine characters, so the code is the three that follow: "HTTP/1.1 413 ..."
// gives 413. Anything shorter or different gives 0, which no test expects.
int StatusOf(const std::string& reply) { return reply.size() > 12 && reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : 0; }

// The codes tell where the server gave up: 431 in the request head, 413 over the body, 401 before
// the body.
TEST_F(BridgeTest, HostileRequestsAreCutOffWhileReadingWithBoundedMemory) {
  const std::string token = bridge_->token();
  // Valid host and token, so rows built on it get past the access checks and meet the body limit
  // itself.
  const std::string call_head = fmt::format("POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\n", Host(), token);
  // Each filler chunk announces 10000 in hex, which is 65536 bytes, and carries as many spaces.
  // 1024 of them already fill the 64 MiB body limit, so the chunked row's 256 MiB runs well past
  // it.
  struct Case {
    std::string name, prefix, filler;
    std::size_t total;
    int status;
  } cases[] = {
      // Never a line break: buffering the line whole would hold every byte sent.
      {"unterminated request line", "GET /" , std::string(64 * 1024, 'a'), 256u << 20, 431},
      {"unterminated header line", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Pad: ", Host()), std::string(64 * 1024, 'a'),
       256u << 20, 431},
      {"endless header lines", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", Host()), "X-Pad: aaaaaaaaaaaaaaaa\r\n",
       64u << 20, 431},
      // The cap holds for chunked bodies too, counted as they arrive.
      {"huge chunked body", call_head + "Transfer-Encoding: chunked\r\n\r\n",
       fmt::format("10000\r\n{}\r\n", std::string(0x10000, ' ')), 256u << 20, 413},
      {"announced body over the cap", call_head + fmt::format("Content-Length: {}\r\n\r\n", (kBridgeBodyLimit + 1)),
       std::string(64 * 1024, ' '), 128u << 20, 413},
      // Without the secret nothing of the body is read at all.
      {"unauthenticated huge body", fmt::format("POST /call HTTP/1.1\r\nHost: {}\r\nContent-Length: 60000000\r\n\r\n", Host()),
       std::string(64 * 1024, ' '), 128u << 20, 401},
      {"body on a route that takes none", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n", Host()),
       fmt::format("10000\r\n{}\r\n", std::string(0x10000, ' ')), 128u << 20, 413},
  };
  for (const auto& c : cases) {
    // The peak covers the process's whole life, so a case is judged by how far it raises it. The
    // flooding client lives in the same process and its buffers count as well.
    std::size_t peak_before = ProcessMemory("VmHWM");
    std::string reply = Flood(port_, c.prefix, c.filler, c.total);
    EXPECT_EQ(StatusOf(reply), c.status) << c.name << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    // The kernel folds threads' counts in lazily: the peak may read a little lower later.
    std::size_t peak_after = ProcessMemory("VmHWM");
    // The sizes are unsigned, so a slightly lower second reading would wrap to a huge number
    // without this test.
    std::size_t grown = peak_after > peak_before ? peak_after - peak_before : 0;
    // Holding a 256 MiB flood in full would break this bound, while a body buffered up to its 64
    // MiB limit leaves room.
    EXPECT_LT(grown, 200u << 20) << c.name;
  }
  // The server is still there for real calls.
  EXPECT_EQ(RawRequest(port_, Call(binder::MethodId("pelto/test.Calc.Add"), "[2, 3]")).body, R"({"result":5})");
}

TEST_F(BridgeTest, RefusedRequestDoesNotSmuggleTheNextOne) {
  // What follows a refused request on its connection must never be read as a request:
  // here a padded body that is itself a valid call.
  std::string inner = Call(binder::MethodId("pelto/test.Calc.Add"), "[20, 22]");
  // The inner call has the right host and token, so it would be answered with a result if it were
  // ever read as a request of its own. One row announces 100000 bytes and sends far fewer, which
  // means the refusal has to come without waiting for the rest. The last row gives both a length
  // and a chunked coding, two conflicting ends for one body.
  struct Case {
    std::string name, outer_head;
    int status;
  } cases[] = {
      {"foreign Host", fmt::format("POST /call HTTP/1.1\r\nHost: evil.example\r\nContent-Length: {}\r\n\r\n", inner.size()), 403},
      {"no secret", fmt::format("POST /call HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", Host(), inner.size()), 401},
      {"foreign Origin, chunked",
       fmt::format("POST /call HTTP/1.1\r\nHost: {}\r\nOrigin: https://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n",
                   Host(), inner.size()),
       403},
      {"no Host, body announced but not sent yet", "POST /call HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 403},
      {"both a length and chunked", fmt::format("POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Length: 4\r\n"
                                                "Transfer-Encoding: chunked\r\n\r\n",
                                                Host(), bridge_->token()),
       400},
  };
  for (const auto& c : cases) {
    int fd = testing::Connect(port_, 10);
    ASSERT_GE(fd, 0);
    // One write, so the server has the whole smuggled request in hand with the first.
    testing::SendAll(fd, c.outer_head + inner);
    // Reads until the server closes the connection, so a second answer would be collected too.
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(StatusOf(all), c.status) << c.name << ": " << all;
    EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    // Searching from index 1 skips the first status line at index 0; another hit would be a second
    // reply.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer";
    EXPECT_EQ(all.find("\"result\""), std::string::npos) << c.name;
  }
}

TEST_F(BridgeTest, SlowClientsDoNotStarveARealCall) {
  // A thousand clients that each send a header line now and then and never finish.
  constexpr int kSlow = 1000;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = testing::Connect(port_, 1);
    ASSERT_GE(fd, 0) << i;
    // The blank line that ends a head is left out, so the server keeps waiting for more headers.
    testing::SendAll(fd, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", Host()));
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // MSG_DONTWAIT keeps one full socket from holding up the round, and MSG_NOSIGNAL stops a
      // connection the server has closed from raising SIGPIPE. The result is ignored, because
      // being cut off is a fair outcome for these clients.
      for (int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      // About one second between rounds, slept in 50 ms steps so that `done` is noticed quickly.
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto r = RawRequest(port_, Call(binder::MethodId("pelto/test.Calc.Add"), fmt::format("[{}, 1]", i)));
    EXPECT_EQ(r.body, fmt::format(R"({{"result":{}}})", i + 1)) << i;
  }
  // The thread is joined before the sockets are closed, as it still writes to them.
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

// Crowds a local program without the secret can raise. Each row is a threat; the page's
// own kept-alive connection, which has completed a call, must survive it and answer the
// next call at once, and a new connection's call must be answered too.
TEST_F(BridgeTest, CrowdsWithoutTheSecretDoNotLockThePageOut) {
  struct Threat {
    std::string name;
    int clients;
    std::string first_bytes;  // what each sends, then nothing more
  } threats[] = {
      {"slowloris heads outnumbering the pending cap", 400, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Slow: 1\r\n", Host())},
      {"connections that never send a byte", 400, ""},
  };
  const std::string body = fmt::format(R"({{"id":{},"args":[20,22]}})", binder::MethodId("pelto/test.Calc.Add"));
  // Has no "Connection: close", so HTTP/1.1 keeps the connection open for the second call.
  const std::string kept_alive_call = fmt::format("POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Length: {}\r\n\r\n{}",
                                                  Host(), bridge_->token(), body.size(), body);
  // Reads until the expected result has arrived, because an open connection gives no end to wait
  // for. The buffer starts empty on each use, so the first answer cannot satisfy the second check.
  auto answer_on = [](int fd) {
    std::string all;
    char buf[4096];
    while (all.find(R"({"result":42})") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all.find(R"({"result":42})") != std::string::npos;
  };
  for (const auto& threat : threats) {
    // Connected before the crowd, in the place of a page that is already in use when the crowd
    // arrives.
    int page = testing::Connect(port_, 20);
    ASSERT_GE(page, 0) << threat.name;
    testing::SendAll(page, kept_alive_call);
    ASSERT_TRUE(answer_on(page)) << threat.name;
    std::vector<int> crowd;
    for (int i = 0; i < threat.clients; ++i) {
      int fd = testing::Connect(port_, 20);
      ASSERT_GE(fd, 0) << threat.name << " " << i;
      if (!threat.first_bytes.empty()) testing::SendAll(fd, threat.first_bytes);
      crowd.push_back(fd);
    }
    // The crowd is in once a new connection behind it has been served.
    EXPECT_EQ(RawRequest(port_, Call(binder::MethodId("pelto/test.Calc.Add"), "[1, 2]")).body, R"({"result":3})") << threat.name;
    // Uses the same socket as before the crowd, so an answer proves that this connection was not
    // dropped to make room.
    testing::SendAll(page, kept_alive_call);
    EXPECT_TRUE(answer_on(page)) << threat.name << ": the page's connection was closed";
    ::close(page);
    for (int fd : crowd) ::close(fd);
  }
}

TEST_F(BridgeTest, CallEndsWhenItsPageGoesAway) {
  int fd = testing::Connect(port_, 10);
  ASSERT_GE(fd, 0);
  std::string body = fmt::format(R"({{"id":{},"args":[]}})", binder::MethodId("pelto/test.Calc.Slow"));
  testing::SendAll(fd, fmt::format("POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Length: {}\r\n\r\n{}",
                                   Host(), bridge_->token(), body.size(), body));
  // Closing earlier could end the connection before the method had started, and then no context
  // would be left to watch.
  ASSERT_EQ(slow_started_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ::close(fd);
  auto ended = slow_ended_by_ctx_.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // True means that the closed connection ended the call, as nothing has set release_slow_ at this
  // point.
  EXPECT_TRUE(ended.get());
}

TEST_F(BridgeTest, FilesCannotEscapeThroughAFolderSwappedForALink) {
  // "swap" flips between a real folder and a link to the outside, atomically.
  fs::create_directories(dir_ / "files" / "swap");
  // Has the same name as the file outside but different text, so the body alone tells which of the
  // two was opened.
  Write(dir_ / "files" / "swap" / "secret.txt", "inside");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "files" / "swap-link");
  std::atomic<bool> done{false};
  // Flips without a pause, so that some swaps fall between the steps of a single request.
  std::thread swapper([&] {
    const std::string a = (dir_ / "files" / "swap").string(), b = (dir_ / "files" / "swap-link").string();
    while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  const std::string request = Get("/files/swap/secret.txt", "Host: " + Host() + "\r\n" + Cookie());
  // Refusals received while "swap" is the link are expected and count towards neither number.
  int inside = 0, leaked = 0;
  for (int i = 0; i < 3000; ++i) {
    auto r = RawRequest(port_, request);
    if (r.body == "inside") ++inside;
    if (r.body.find("SECRET") != std::string::npos) ++leaked;
  }
  // Ends the swapping before the fixture goes away with the folders it works on.
  done = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(inside, 0);  // the swap did not simply hide the folder
}

TEST_F(BridgeTest, StopClosesIdleKeptAliveConnectionsAtOnce) {
  int fd = testing::Connect(port_, 10);
  ASSERT_GE(fd, 0);
  std::string body = fmt::format(R"({{"id":{},"args":[1,1]}})", binder::MethodId("pelto/test.Calc.Add"));
  testing::SendAll(fd, fmt::format("POST /call HTTP/1.1\r\nHost: {}\r\nX-Pelto-Token: {}\r\nContent-Length: {}\r\n\r\n{}",
                                   Host(), bridge_->token(), body.size(), body));
  char buf[4096];
  // Some reply bytes show that the connection was accepted and served before it is left idle.
  ASSERT_GT(::recv(fd, buf, sizeof(buf), 0), 0);
  // The connection stays open and idle; Stop must not wait for it.
  auto stopped = std::async(std::launch::async, [&] { bridge_->Stop(); });
  // Stop runs on another thread so that the wait can be limited. The Stop in TearDown then returns
  // at once, since the bridge remembers that it has stopped.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // Zero means an orderly close by the peer; a receive that failed or timed out would give -1.
  EXPECT_EQ(::recv(fd, buf, sizeof(buf), 0), 0);  // closed by the server
  ::close(fd);
}

// Text without a colon is taken as a port, so "8123" and ":8123" mean the same, and empty text
// gives port 0. "localhost" is accepted but comes back as 127.0.0.1. 99999 lies above 65535 and
// "x" is no number, so both fail despite a valid host.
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
    // The port is compared only for accepted addresses; the 0 in the refused rows is a filler.
    if (r) {
      EXPECT_EQ(r->first, "127.0.0.1");
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace pelto::shell
