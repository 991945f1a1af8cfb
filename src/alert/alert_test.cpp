/*
 * Runs the Telegram and Discord alert clients against loopback fakes and compares what arrives and
 * what gets logged with exact texts. The fixture fixes the clock, time zone and host name, so
 * those texts hold no changing parts. Sends run as tasks in the fixture's group, so a test must
 * call Settle() before it reads the fakes or the captured log. The Telegram client is also given
 * the fake Discord's webhook, which lets one fixture cover normal delivery, fallback and failure
 * of both.
 */
#include "alert/alert.h"

#include <gtest/gtest.h>

#include <ctime>

#include "alert/testing/fake_discord.h"
#include "alert/testing/fake_telegram.h"
#include "testkit/capture_sink.h"
#include "testkit/scoped_env.h"

namespace pelto::alert {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakeDiscord;
using testing::FakeTelegram;

constexpr const char* kToken = "123456:SECRET-bot-token_AAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// 2025-01-31 18:05:09 in the zone the tests set (two hours east of UTC).
const base::WallTime kNow = sys_seconds(seconds(1738339509));

// Time never moves, so every timestamp in the expected texts is a constant. Sleep returns at once
// with the context's status: a wait costs no real time, yet a cancelled context still shows.
class FixedClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return kNow; }
  base::Status Sleep(const base::Ctx& ctx, base::Duration) const override { return ctx.Check(); }
};

class AlertTest : public ::testing::Test {
 protected:
  // tz_ is a member and is therefore set before this body runs; tzset() then makes the C library
  // pick up the new TZ.
  AlertTest() { tzset(); }
  AlertOptions Options(std::string host = "ledger-host") {
    // The host name is passed as a callable that owns its copy of the string, so it stays valid
    // after this function returns.
    return {.tasks = &tasks_, .clock = &clock_, .host_name = [host] { return host; }, .timeout = 10s};
  }
  std::shared_ptr<TelegramAlert> Telegram(std::string token = kToken, std::string host = "ledger-host") {
    return TelegramAlert::New(telegram_.BaseUrl(), std::move(token), "-100chat", discord_.WebhookUrl(), Options(host));
  }
  // Waits for every send started so far.
  void Settle() { EXPECT_TRUE(tasks_.Join(60s).empty()); }

  // POSIX TZ offsets count westwards, so "XYZ-2" is two hours east of UTC: 16:05:09 UTC reads as
  // 18:05:09. Declared first, it outlives the other members.
  testkit::ScopedEnv tz_{"TZ", "XYZ-2"};
  FixedClock clock_;
  testkit::LogCapture log_;
  FakeTelegram telegram_;
  FakeDiscord discord_;
  base::TaskGroup tasks_;  // last: joined before the fakes go
};

// The amounts add up to 1000 in both forms, which gives the percentages of the split line:
// 850/50/50/50 becomes 85/5/5/5, and 900/50/50 becomes 90/5/5.
types::JobRewardRecord JobReward(bool referrer) {
  return {.Timestamp = types::LedgerTime::From(kNow),
          .ContributorAddress = "0x1111111111111111111111111111111111112222",
          .UserAddress = "0x3333333333333333333333333333333333334444",
          .ReferrerAddress = referrer ? "0x5555555555555555555555555555555555556666" : "",
          .DeveloperAddress = "0x7777777777777777777777777777777777778888",
          .ContributorAmount = referrer ? "850" : "900",
          .DeveloperAmount = "50",
          .UserAmount = "50",
          .AffiliatorAmount = referrer ? "50" : "0",
          .TokenUsage = 1000,
          .RewardType = "mining",
          .HasReferrer = referrer};
}

// Ten characters is the shortest input that gets the ellipsis, even though six and four already
// cover all of it. Nine or fewer come back unchanged, the empty string included.
TEST(ShortAddressTest, KeepsSixAndFourAroundAnEllipsis) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"0x1111111111111111111111111111111111112222", "0x1111...2222"},
      {"0123456789", "012345...6789"},
      {"012345678", "012345678"},
      {"abc", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortAddress(c.in), c.out) << c.in;
}

TEST_F(AlertTest, JobRewardReportsWithAndWithoutReferrer) {
  auto alert = Telegram();
  alert->SendJobRewardLog(JobReward(true));
  // Joining between the two sends fixes their order, so msgs[0] is surely the report with a
  // referrer.
  Settle();
  alert->SendJobRewardLog(JobReward(false));
  Settle();
  const auto msgs = telegram_.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].token, kToken);
  EXPECT_EQ(msgs[0].chat_id, "-100chat");
  EXPECT_EQ(msgs[0].parse_mode, "Markdown");
  EXPECT_EQ(msgs[0].content_type, "application/json");
  // Checked on the raw body because the parsed fields would not show the order of the keys.
  EXPECT_TRUE(msgs[0].body.starts_with(R"({"chat_id":"-100chat","parse_mode":"Markdown","text":)"));
  // The expected JSON comes from the same serializer the record type uses, so the text comparison
  // covers its place in the message but not its content; the timestamp check further down pins one
  // field literally.
  const std::string json_ref = base::Dump(base::ToJson(JobReward(true)));
  EXPECT_EQ(msgs[0].text, "💰 *Job Reward*\n`2025-01-31 18:05:09` | 1000 tokens | mining\n\n```json\n" + json_ref +
                              "\n```\n\n📊 Split: 85/5/5/5 | C:0x1111...2222 U:0x3333...4444 D:0x7777...8888 A:0x5555...6666");
  EXPECT_NE(json_ref.find(R"("timestamp":"2025-01-31T18:05:09+02:00")"), std::string::npos);
  const std::string json_solo = base::Dump(base::ToJson(JobReward(false)));
  EXPECT_EQ(msgs[1].text, "💰 *Job Reward*\n`2025-01-31 18:05:09` | 1000 tokens | mining\n\n```json\n" + json_solo +
                              "\n```\n\n📊 Split: 90/5/5 | C:0x1111...2222 U:0x3333...4444 D:0x7777...8888");
  // A delivered report leaves no trace elsewhere: no Discord copy and no log line.
  EXPECT_TRUE(discord_.Posts().empty());
  EXPECT_TRUE(log_.messages().empty());
}

// Covers the remaining report texts, one send at a time so that the index of each message is
// known. The rate is in basis points: 175 is shown as 1.75%.
TEST_F(AlertTest, CashbackTrialAndDeductionTexts) {
  auto alert = Telegram();
  types::CashbackRecord cashback{.UserAddress = "0x3333333333333333333333333333333333334444",
                                 .TxHash = "0xabc",
                                 .DepositAmount = "1000000",
                                 .CashbackAmount = "17500",
                                 .RateBPS = 175,
                                 .Tier = 2,
                                 .IsFirstTime = true,
                                 .Period = 5,
                                 .Timestamp = types::LedgerTime::From(kNow)};
  alert->SendCashbackLog(cashback);
  Settle();
  // The machine ID has 64 characters, of which the message shows the first 16 and an ellipsis.
  types::ReferralTrialRecord referral{.UserAddress = "0x3333333333333333333333333333333333334444",
                                      .ReferrerAddress = "0x5555555555555555555555555555555555556666",
                                      .ReferralCode = "AB12CD",
                                      .TrialUSDT = "10000000",
                                      .TrialPELTO = "200",
                                      .ReferrerBonus = "5000000",
                                      .MachineID = std::string(48, 'a') + std::string(16, 'f'),
                                      .IsReferral = true,
                                      .Timestamp = types::LedgerTime::From(kNow)};
  alert->SendReferralTrialLog(referral);
  Settle();
  // Edge cases of shortening: a machine ID of exactly 16 characters is shown whole without an
  // ellipsis, and so is the four-character address. With no referral set, the title changes and
  // the referrer line is left out.
  types::ReferralTrialRecord solo{.UserAddress = "0x33", .MachineID = "0123456789abcdef", .Timestamp = types::LedgerTime::From(kNow)};
  alert->SendReferralTrialLog(solo);
  Settle();
  alert->SendBalanceDeductionFailure("0x3333333333333333333333333333333333334444", "1500",
                                     base::Error("insufficient balance"));
  Settle();

  const auto msgs = telegram_.Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].text, "💎 *Cashback Tracked*\n`2025-01-31 18:05:09` | Period 5 | Tier 2\n\n```json\n" +
                              base::Dump(base::ToJson(cashback)) +
                              "\n```\n\n📊 Rate: 1.75% | User: 0x3333...4444 🎁 First-time");
  EXPECT_EQ(msgs[1].text, "🎁 *Referral Trial Claimed*\n`2025-01-31 18:05:09`\n\n```json\n" +
                              base::Dump(base::ToJson(referral)) +
                              "\n```\n\n👤 User: 0x3333...4444\n🤝 Referrer: 0x5555...6666 (Code: AB12CD)\n🔒 Machine: "
                              "aaaaaaaaaaaaaaaa...");
  EXPECT_EQ(msgs[2].text, "🎁 *Solo Trial Claimed*\n`2025-01-31 18:05:09`\n\n```json\n" + base::Dump(base::ToJson(solo)) +
                              "\n```\n\n👤 User: 0x33\n🔒 Machine: 0123456789abcdef");
  EXPECT_EQ(msgs[3].text,
            "🚨 *BALANCE DEDUCTION FAILED*\n`2025-01-31 18:05:09`\n\n👤 User: 0x3333...4444\n💰 Amount: 1500 micro "
            "USDT\n❌ Error: insufficient balance\n\n⚠️ *ACTION REQUIRED*: Manual debt reconciliation needed");
}

TEST_F(AlertTest, SendAlertFormsOnTelegramAndDiscord) {
  auto alert = Telegram();
  alert->SendAlert("WARNING", "Claim", "claim failed: nonce too low");
  Settle();
  ASSERT_EQ(telegram_.Messages().size(), 1u);
  EXPECT_EQ(telegram_.Messages()[0].text, "⚠️ *[WARNING]* Claim:\nclaim failed: nonce too low\n\n_Host: ledger-host_");

  // Severity is matched case-sensitively: "ERROR" has its own colour, while "error" falls to the
  // info colour.
  struct Case {
    const char* severity;
    std::int64_t color;
  } cases[] = {{"ERROR", kColorError}, {"SUCCESS", kColorSuccess}, {"WARNING", kColorWarning},
               {"error", kColorInfo},  {"INFO", kColorInfo}};
  auto discord = DiscordAlert::New(discord_.WebhookUrl(), Options());
  // These sends are not joined one by one, so they may arrive in any order. The colours are
  // therefore collected by embed title, which differs for each case.
  for (const auto& c : cases) discord->SendAlert(c.severity, "Claim", "msg");
  Settle();
  const auto posts = discord_.Posts();
  ASSERT_EQ(posts.size(), std::size(cases));
  std::map<std::string, std::int64_t> colors;
  for (const auto& p : posts) {
    const auto& embed = p.payload["embeds"][0];
    colors[embed["title"].get<std::string>()] = embed["color"].get<std::int64_t>();
    EXPECT_EQ(embed["description"], "msg");
    EXPECT_EQ(embed["footer"]["text"], "Host: ledger-host");
    EXPECT_EQ(embed["timestamp"], "2025-01-31T18:05:09+02:00");
    // An alert is an embed alone; plain content is the form the report fallbacks use.
    EXPECT_FALSE(p.payload.contains("content"));
    EXPECT_FALSE(embed.contains("fields"));
  }
  for (const auto& c : cases) EXPECT_EQ(colors[fmt::format("[{}] Claim", c.severity)], c.color) << c.severity;
}

// With an empty host name Telegram drops the whole host line, whereas Discord keeps its footer
// with just the label.
TEST_F(AlertTest, AnUnreadableHostNameLeavesTheHostOut) {
  auto alert = Telegram(kToken, "");
  alert->SendAlert("ERROR", "Claim", "boom");
  DiscordAlert::New(discord_.WebhookUrl(), Options(""))->SendAlert("ERROR", "Claim", "boom");
  Settle();
  EXPECT_EQ(telegram_.Messages().at(0).text, "🚨 *[ERROR]* Claim:\nboom");
  EXPECT_EQ(discord_.Posts().at(0).payload["embeds"][0]["footer"]["text"], "Host: ");
}

// The Telegram client here still has a working webhook, so the empty Discord fake also proves that
// a missing token does not trigger the fallback.
TEST_F(AlertTest, WithoutTokenNothingIsSentOrLogged) {
  auto alert = Telegram("");
  alert->SendJobRewardLog(JobReward(true));
  alert->SendCashbackLog({});
  alert->SendReferralTrialLog({});
  alert->SendBalanceDeductionFailure("0x1", "1", base::Error("e"));
  alert->SendAlert("ERROR", "t", "m");
  DiscordAlert::New("", Options())->SendAlert("ERROR", "t", "m");
  Settle();
  EXPECT_TRUE(telegram_.Messages().empty());
  EXPECT_TRUE(discord_.Posts().empty());
  EXPECT_TRUE(log_.messages().empty());
  // SendMessage called directly does report the missing setting, unlike the Send calls above,
  // which stay silent.
  EXPECT_EQ(alert->SendMessage(base::Ctx::Background(), "x").error().message(), "telegram credentials not configured");
  EXPECT_EQ(DiscordAlert::New("", Options())->SendMessage(base::Ctx::Background(), "x").error().message(),
            "discord webhook URL not configured");
}

// Telegram answers anything but 200: the fallback text goes to Discord, and only Discord's
// answer decides whether the report was delivered.
TEST_F(AlertTest, ATelegramRefusalFallsBackToDiscord) {
  auto alert = Telegram();
  // 201 is a success code in HTTP, yet it counts as a refusal here just as 500 does.
  for (int status : {201, 500}) {
    SCOPED_TRACE(status);
    log_.Clear();
    telegram_.SetStatus(status);
    discord_.SetStatus(204);
    // The fake keeps its posts across rounds, so each round checks for one more than before.
    const std::size_t before = discord_.Posts().size();
    alert->SendJobRewardLog(JobReward(false));
    Settle();
    const auto posts = discord_.Posts();
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_EQ(posts.back().payload["content"],
              "💰 **Job Reward** (Telegram Fallback)\n```json\n" + base::Dump(base::ToJson(JobReward(false))) + "\n```");
    // Compared as a whole and in order: the Telegram failure comes first, then the fallback's
    // success, with nothing in between.
    EXPECT_EQ(log_.lines(),
              (std::vector<std::string>{
                  fmt::format("Failed to send job reward log to Telegram error=\"telegram api error: status {}\"", status),
                  "Job reward log sent to Discord fallback successfully"}));
  }

  log_.Clear();
  // Telegram still answers 500 from the last round, so now both services refuse.
  discord_.SetStatus(500);
  alert->SendBalanceDeductionFailure("0x3333333333333333333333333333333333334444", "1500", base::Error("boom"));
  Settle();
  // The fake records a request before answering it, so the refused post can be read. The fallback
  // gives the full address where Telegram's text shortens it.
  EXPECT_EQ(discord_.Posts().back().payload["content"],
            "🚨 **BALANCE DEDUCTION FAILED** (Telegram Fallback)\nUser: 0x3333333333333333333333333333333333334444\n"
            "Amount: 1500 micro USDT\nError: boom");
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "Failed to send balance deduction failure alert to Telegram error=\"telegram api error: status 500\"",
                "Failed to send balance deduction failure alert to Discord fallback error=\"discord webhook error: "
                "status 500\""}));

  // An alert's fallback is Discord's own alert.
  log_.Clear();
  discord_.SetStatus(204);
  alert->SendAlert("SUCCESS", "Claim", "ok");
  Settle();
  EXPECT_EQ(discord_.Posts().back().payload["embeds"][0]["title"], "[SUCCESS] Claim");
  // A successful alert fallback adds no line of its own, unlike a report's.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"Failed to send telegram alert error=\"telegram api error: status 500\""}));
}

// Transport failures quote the URL they went to: the token in Telegram's path and the
// webhook URL never reach a log line.
TEST_F(AlertTest, LoggedErrorsHoldNoTokenAndNoWebhook) {
  // Both addresses point at a port whose server is gone, so sends fail in transport instead of
  // getting a status.
  std::string closed_base;
  std::string closed_webhook;
  {
    FakeDiscord gone;  // its port is closed once it is destroyed
    // Cutting before "/api/" leaves only scheme, host and port, which serves as Telegram's base
    // URL.
    closed_base = gone.WebhookUrl().substr(0, gone.WebhookUrl().find("/api/"));
    closed_webhook = gone.WebhookUrl();
  }
  auto alert = TelegramAlert::New(closed_base, kToken, "-100chat", closed_webhook, Options());
  alert->SendCashbackLog({.UserAddress = "0x1"});
  alert->SendAlert("ERROR", "Claim", "m");
  Settle();
  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 3u);
  // A leading part of the fake's default webhook token, so a partly cut token would be noticed
  // too.
  const std::string webhook_secret = "Zx9_secret-webhook-token";
  int telegram_redacted = 0, webhook_redacted = 0;
  for (const auto& l : lines) {
    telegram_redacted += l.find("/bot<redacted>/sendMessage") != std::string::npos;
    // The backslashes are expected in the line itself: the error is logged as a quoted value,
    // which escapes the quotes around the URL.
    webhook_redacted += l.find("POST \\\"<redacted>\\\"") != std::string::npos;
    EXPECT_EQ(l.find("SECRET-bot-token"), std::string::npos) << l;
    EXPECT_EQ(l.find(webhook_secret), std::string::npos) << l;
    EXPECT_EQ(l.find(closed_webhook), std::string::npos) << l;
    EXPECT_EQ(l.find("/api/webhooks/1234567890123456789"), std::string::npos) << l;
  }
  EXPECT_EQ(telegram_redacted, 2);  // the report and the alert
  EXPECT_EQ(webhook_redacted, 2);   // the report's fallback and the alert's
  // The error handed back to a direct caller must be free of the token as well, not just the
  // logged one.
  auto direct = alert->SendMessage(base::Ctx::Background(), "x");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().message().starts_with("failed to send request: ")) << direct.error().message();
  EXPECT_EQ(direct.error().message().find("SECRET-bot-token"), std::string::npos);
}

TEST_F(AlertTest, CancellingTheGroupEndsASendInFlight) {
  // Must be set before the send, or the request could be answered before the cancel.
  telegram_.Hold();
  auto alert = Telegram();
  alert->SendJobRewardLog(JobReward(false));
  // Waiting until the fake holds the request makes sure that Cancel() meets a send in flight and
  // not one that has yet to start.
  ASSERT_TRUE(telegram_.WaitHeld(1, 60s));
  tasks_.Cancel();
  EXPECT_TRUE(tasks_.Join(60s).empty());
  EXPECT_EQ(telegram_.Held(), 1);  // the fake still holds it: Join did not wait for the answer
  EXPECT_TRUE(discord_.Posts().empty());  // and a send ended by shutdown has no fallback
  telegram_.Release();
}

}  // namespace
}  // namespace pelto::alert
