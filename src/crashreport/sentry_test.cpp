#include "crashreport/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/task.h"
#include "testkit/capture_sink.h"
#include "logger/text_handler.h"
#include "testkit/fake_server.h"

namespace pelto::crashreport {
namespace {

using namespace pelto::logger;

using namespace std::chrono_literals;
using testkit::CaptureSink;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// A handler whose writes fail.
class FailingHandler final : public Handler {
 public:
  bool Enabled(const base::Ctx&, Level) const override { return true; }
  base::Status Handle(const base::Ctx&, const Record&) override { return base::Fail("disk full"); }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return std::make_shared<FailingHandler>(); }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return std::make_shared<FailingHandler>(); }
};

struct Envelope {
  std::string path;
  std::string auth;
  std::string content_type;
  base::Json header;
  base::Json item;
  base::Json payload;
  std::size_t payload_bytes = 0;
};

// The crash-report service's ingestion endpoint, recording what arrives.
class FakeService {
 public:
  FakeService()
      : server_([this](httplib::Server& s) {
          s.Post("/api/(\\d+)/envelope/", [this](const httplib::Request& req, httplib::Response& res) {
            Envelope e;
            e.path = req.path;
            e.auth = req.get_header_value("X-Sentry-Auth");
            e.content_type = req.get_header_value("Content-Type");
            std::string_view body = req.body;
            auto first = body.find('\n');
            auto second = body.find('\n', first + 1);
            e.header = base::ParseJson(body.substr(0, first)).value_or(base::Json());
            e.item = base::ParseJson(body.substr(first + 1, second - first - 1)).value_or(base::Json());
            std::string_view payload = body.substr(second + 1);
            if (payload.ends_with('\n')) payload.remove_suffix(1);
            e.payload_bytes = payload.size();
            e.payload = base::ParseJson(payload).value_or(base::Json());
            std::lock_guard lock(mu_);
            received_.push_back(std::move(e));
            if (reject_) {
              res.status = 429;
              res.set_header("Retry-After", "60");
            } else {
              res.set_content(R"({"id":"x"})", "application/json");
            }
          });
        }) {}

  std::string Dsn(std::string_view project = "42") const {
    return fmt::format("http://{}@127.0.0.1:{}/{}", kKey, server_.port(), project);
  }
  std::vector<Envelope> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  void RejectWith429() {
    std::lock_guard lock(mu_);
    reject_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<Envelope> received_;
  bool reject_ = false;
  testkit::FakeServer server_;
};

// 2026-03-04 05:06:07.089 UTC.
class PinnedTime final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return base::WallTime(std::chrono::milliseconds(1'772'600'767'089)); }
  base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override { return ctx.Sleep(d); }
};

class SentryHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions options;
    options.dsn = service_.Dsn();
    options.clock = &time_;
    auto client = Client::New(options);
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
    BindClient(client_);
  }
  void TearDown() override {
    BindClient(nullptr);
    ResetDefault();
  }

  // Everything queued so far has reached the fake service.
  std::vector<Envelope> Sent() {
    EXPECT_TRUE(client_->Flush(5s));
    return service_.received();
  }

  PinnedTime time_;
  FakeService service_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  Logger log_{NewSentryHandler(std::make_shared<TextHandler>(sink_))};
};

TEST_F(SentryHandlerTest, ErrorWithErrIsSentAsExceptionWithAllAttributesAsExtras) {
  base::Error err = base::Errorf("failed to open database: {}", base::Error("disk I/O error"));
  log_.Error("Failed to initialize", {{"err", err}, {"attempt", 2}, {"took", 1500ms}, {"ok", false}});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const Envelope& e = sent[0];

  EXPECT_EQ(e.path, "/api/42/envelope/");
  EXPECT_EQ(e.auth, fmt::format("Sentry sentry_version=7, sentry_client=pelto.native/0.1.0, sentry_key={}", kKey));
  EXPECT_EQ(e.content_type, "application/x-sentry-envelope");
  EXPECT_EQ(e.item["type"], "event");
  EXPECT_EQ(e.item["length"], e.payload_bytes);
  EXPECT_EQ(e.header["event_id"], e.payload["event_id"]);
  EXPECT_EQ(e.payload["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e.payload["level"], "error");
  EXPECT_EQ(e.payload["platform"], "native");
  // UTC with milliseconds, in the event and in the envelope's head.
  EXPECT_EQ(e.payload["timestamp"], "2026-03-04T05:06:07.089Z");
  EXPECT_EQ(e.header["sent_at"], "2026-03-04T05:06:07.089Z");

  EXPECT_FALSE(e.payload.contains("message"));
  const auto& values = e.payload["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);  // the cause first, the error last
  EXPECT_EQ(values[0]["value"], "disk I/O error");
  EXPECT_EQ(values[1]["value"], "failed to open database: disk I/O error");

  EXPECT_EQ(e.payload["extra"],
            base::Json({{"err", "failed to open database: disk I/O error"}, {"attempt", 2}, {"took", "1.5s"}, {"ok", false}}));
  // The inner handler wrote the record first.
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_THAT(sink_->lines()[0], HasSubstr("level=ERROR"));
}

TEST_F(SentryHandlerTest, ErrorAttributeHoldingTextIsSentAsMessage) {
  log_.Error("Balance update failed", {{"error", "rpc timeout"}, {"user", "0xabc"}});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].payload.contains("exception"));
  EXPECT_EQ(sent[0].payload["message"]["formatted"], "Balance update failed");
  EXPECT_EQ(sent[0].payload["extra"]["error"], "rpc timeout");
  EXPECT_EQ(sent[0].payload["extra"]["user"], "0xabc");
}

TEST_F(SentryHandlerTest, FirstErrorAttributeInRecordOrderWins) {
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    std::string exception;  // "" for a message
  };
  const std::vector<Case> cases = {
      {"err before error", {{"err", base::Error("first")}, {"error", base::Error("second")}}, "first"},
      {"error before err", {{"error", base::Error("second")}, {"err", base::Error("first")}}, "second"},
      {"text err passed over", {{"err", "just text"}, {"error", base::Error("real")}}, "real"},
      {"other keys ignored", {{"cause", base::Error("x")}, {"Err", base::Error("y")}}, ""},
      {"no attributes", {}, ""},
  };
  for (const Case& c : cases) log_.Error(c.name, c.attrs);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& p = sent[i].payload;
    if (cases[i].exception.empty()) {
      EXPECT_EQ(p["message"]["formatted"], cases[i].name) << cases[i].name;
    } else {
      ASSERT_TRUE(p.contains("exception")) << cases[i].name;
      EXPECT_EQ(p["exception"]["values"].back()["value"], cases[i].exception) << cases[i].name;
    }
  }
}

TEST_F(SentryHandlerTest, BelowErrorIsWrittenNotReported) {
  log_.Warn("⚠️ Warning: vector store unavailable", {{"err", base::Error("locked")}});
  log_.Info("fine");
  log_.Debug("hidden");
  log_.Log(base::Ctx::Background(), static_cast<Level>(7), "almost an error");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(sink_->lines().size(), 3u);
  log_.Log(base::Ctx::Background(), static_cast<Level>(12), "above error");
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(SentryHandlerTest, WithAttrsAndGroupsReachOnlyTheLine) {
  log_.With({{"service", "wallet"}}).WithGroup("op").Error("unlock failed", {{"attempt", 1}});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["extra"], base::Json({{"attempt", 1}}));
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_THAT(sink_->lines()[0], HasSubstr("service=wallet op.attempt=1"));
}

TEST_F(SentryHandlerTest, GroupAttributeIsAnObjectExtra) {
  log_.Error("request failed", {Group("http", {{"status", 500}, {"url", "https://api.example"}})});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["extra"]["http"], base::Json({{"status", 500}, {"url", "https://api.example"}}));
}

TEST_F(SentryHandlerTest, InnerHandlerFailureIsReturnedAndNothingSent) {
  SentryHandler handler(std::make_shared<FailingHandler>());
  Record r{std::chrono::system_clock::now(), Level::kError, "lost", std::source_location::current(), {}};
  auto st = handler.Handle(base::Ctx::Background(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SentryHandlerTest, SecretsAreScrubbedBeforeSending) {
  const std::string key = "sk-or-v1-0123456789abcdef0123456789abcdef0123";
  log_.Error("call to https://user:pw@api.example/v1?key=" + key + " failed with api_key=" + key,
             {{"password", "hunter2"},
              {"header", "Authorization: Bearer abc.def"},
              {"nested", Value::Group({{"token", "t0k"}, {"max_tokens", 256}})},
              {"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}});
  log_.Error("wrapped", {{"err", base::Errorf("POST https://h/x?token={}: 401", key)}});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  std::string first = base::Dump(sent[0].payload);
  std::string second = base::Dump(sent[1].payload);
  for (const std::string& text : {first, second}) {
    EXPECT_THAT(text, Not(HasSubstr(key)));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, Not(HasSubstr("pw@")));
    EXPECT_THAT(text, Not(HasSubstr("abc.def")));
    EXPECT_THAT(text, Not(HasSubstr("t0k")));
  }
  EXPECT_EQ(sent[0].payload["message"]["formatted"],
            "call to https://[REDACTED]@api.example/v1?[REDACTED] failed with api_key=[REDACTED]");
  EXPECT_EQ(sent[0].payload["extra"]["password"], "[REDACTED]");
  EXPECT_EQ(sent[0].payload["extra"]["header"], "Authorization: Bearer [REDACTED]");
  EXPECT_EQ(sent[0].payload["extra"]["nested"], base::Json({{"token", "[REDACTED]"}, {"max_tokens", 256}}));
  EXPECT_EQ(sent[0].payload["extra"]["id"], "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(sent[1].payload["exception"]["values"].back()["value"], "POST https://h/x?[REDACTED]: 401");
}

TEST_F(SentryHandlerTest, ConcurrentRecordsKeepTheirOwnExtras) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 4; ++i) {
        log_.Error(fmt::format("worker {}", t), {{"worker", t}, {"seq", i}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 24u);
  for (const auto& e : sent) {
    const auto& extra = e.payload["extra"];
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(e.payload["message"]["formatted"], fmt::format("worker {}", extra["worker"].get<int>()));
  }
}

TEST_F(SentryHandlerTest, TooManyRequestsPausesSending) {
  service_.RejectWith429();
  log_.Error("first");
  ASSERT_EQ(Sent().size(), 1u);
  log_.Error("second");  // dropped while the service asked us to wait
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(SentryHandlerTest, LogEntriesPassTheFilter) {
  ClientOptions options;
  options.dsn = service_.Dsn();
  options.before_send_log = [](const LogEntry& e) { return e.severity_number > 13; };
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE((*client)->CaptureLog({now, SeverityNumber(Level::kWarn), "warned"}));
  EXPECT_TRUE((*client)->CaptureLog({now, SeverityNumber(Level::kError), "failed"}));
  EXPECT_TRUE((*client)->CaptureLog({now, 21, "fatal"}));
  ASSERT_TRUE((*client)->Flush(5s));
  auto sent = service_.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].item["type"], "log");
  EXPECT_EQ(sent[0].payload["items"][0]["body"], "failed");
  EXPECT_EQ(sent[0].payload["items"][0]["severity_number"], 17);
  EXPECT_EQ(sent[0].payload["items"][0]["level"], "error");
  EXPECT_EQ(sent[1].payload["items"][0]["level"], "fatal");
}

TEST(Client, WithoutDsnSendsNothing) {
  auto client = Client::New({});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->sends());
  EXPECT_EQ((*client)->CaptureMessage("x", Scope()), "");
  EXPECT_TRUE((*client)->Flush(1ms));
}

TEST(Client, DestructionWithUnsentReportsDoesNotWait) {
  // Nothing listens on port 1: the report fails at once and the client goes away.
  ClientOptions options;
  options.dsn = fmt::format("http://{}@127.0.0.1:1/5", kKey);
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  for (int i = 0; i < 5; ++i) (*client)->CaptureMessage("lost", Scope());
  client->reset();
}

TEST(Dsn, Parse) {
  struct Case {
    std::string dsn;
    std::string url;  // "" when invalid
  };
  for (const Case& c : std::vector<Case>{
           {"https://0123abcd@o1.ingest.example.io/1234567890123456",
            "https://o1.ingest.example.io/api/1234567890123456/envelope/"},
           {"http://k@127.0.0.1:8080/42", "http://127.0.0.1:8080/api/42/envelope/"},
           {"https://k:s@host/prefix/path/7/", "https://host/prefix/path/api/7/envelope/"},
           {"https://host/42", ""},
           {"https://@host/42", ""},
           {"ftp://k@host/42", ""},
           {"https://k@host", ""},
           {"https://k@host/", ""},
           {"not a dsn", ""},
       }) {
    auto d = Dsn::Parse(c.dsn);
    if (c.url.empty()) {
      EXPECT_FALSE(d) << c.dsn;
      if (!d) {
        EXPECT_THAT(d.error().message(), Not(HasSubstr("host/"))) << "the DSN is not echoed";
      }
    } else {
      ASSERT_TRUE(d) << c.dsn << ": " << d.error().message();
      EXPECT_EQ(d->EnvelopeUrl(), c.url);
    }
  }
  auto with_secret = Dsn::Parse("https://pub:sec@host/1");
  ASSERT_TRUE(with_secret);
  EXPECT_EQ(with_secret->AuthHeader(),
            "Sentry sentry_version=7, sentry_client=pelto.native/0.1.0, sentry_key=pub, sentry_secret=sec");
}

TEST(GetRandomDsn, PicksByNanosecondsModuloCount) {
  const std::vector<std::string> two = {"first", "second"};
  EXPECT_EQ(GetRandomDsn(two, 1'700'000'000'000'000'000), "first");
  EXPECT_EQ(GetRandomDsn(two, 1'700'000'000'000'000'001), "second");
  EXPECT_EQ(GetRandomDsn({"a", "b", "c"}, 5), "c");
  EXPECT_EQ(GetRandomDsn({}, 5), "");
  EXPECT_EQ(GetRandomDsn({"only"}), "only");
}

class InitSentryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    BindClient(nullptr);
    ResetDefault();
    InstallFailureReporter();
  }
};

TEST_F(InitSentryTest, InstallsTheStructuredHandlerAndReportsErrors) {
  FakeService service;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InitSentry({service.Dsn("9")}));
  Error("❌ Failed to initialize", {{"err", base::Error("boom")}});
  Printf("plain {}", "line");
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(std::dynamic_pointer_cast<SentryHandler>(Default().handler()), nullptr);
  EXPECT_THAT(out, HasSubstr("level=INFO source=src/crashreport/sentry.cpp:"));
  EXPECT_THAT(out, HasSubstr("msg=\"❌ Failed to initialize\" err=boom\n"));
  EXPECT_THAT(out, HasSubstr("msg=\"plain line\"\n"));
  ASSERT_TRUE(FlushSentry(5s));
  auto sent = service.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/9/envelope/");
  EXPECT_EQ(sent[0].payload["exception"]["values"].back()["value"], "boom");
}

TEST_F(InitSentryTest, NoDsnStillInstallsTheStructuredHandler) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InitSentry({}));
  Error("reported nowhere");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::dynamic_pointer_cast<SentryHandler>(Default().handler()), nullptr);
  EXPECT_THAT(out, HasSubstr("level=ERROR"));
  EXPECT_THAT(out, HasSubstr("msg=\"reported nowhere\""));
  EXPECT_TRUE(FlushSentry(10ms));
}

TEST_F(InitSentryTest, FailedSetUpKeepsPlainLines) {
  ::testing::internal::CaptureStderr();
  auto st = InitSentry({"https://no-key-here/1"});
  Error("still written", {{"err", base::Error("x")}});
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(std::dynamic_pointer_cast<SentryHandler>(Default().handler()), nullptr);
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "[0-9/]+ [0-9:]+ Sentry initialization failed: invalid DSN: missing public key\n"
                       "[0-9/]+ [0-9:]+ ERROR still written err=x\n"));
}

}  // namespace
}  // namespace pelto::crashreport
