// Operator alerts: chat messages to a Telegram chat through the Bot API, with a Discord
// webhook as the fallback when Telegram fails, and Discord alerts of their own.
//
// Every report and alert is built in the caller and sent by a named task of the task
// group handed in at construction (the application's own group), so the caller never
// waits and no failure reaches it: a failure ends in a log line. Cancelling the group
// ends the sends in flight at once (messages in flight at exit are dropped). Each task
// owns its text and shares ownership of its client, so a client may be released while its
// tasks still run; the group itself must outlive every client made on it.
//
// Secrets: the bot token stands in the Telegram URL's path and a webhook URL is a secret
// as a whole. Every error that leaves this module (returned, or logged with the attribute
// "error") has the token and the webhook URLs replaced by "<redacted>".
//
// Missing settings make the reports and alerts silent: no request and no log line.
//
// Thread-safe: the clients hold no state between messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "types/ledger.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::alert {

inline constexpr std::string_view kRedacted = "<redacted>";
// The time limit of each send.
inline constexpr base::Duration kSendTimeout = std::chrono::seconds(10);

// Discord's embed colours by severity.
inline constexpr std::int64_t kColorError = 15158332;    // 0xE74C3C
inline constexpr std::int64_t kColorSuccess = 3066993;   // 0x2ECC71
inline constexpr std::int64_t kColorWarning = 15965202;  // 0xF39C12
inline constexpr std::int64_t kColorInfo = 3447003;      // 0x3498DB

// --- Discord payload records; keys left out when empty unless noted. ---
struct DiscordEmbedField {
  std::string Name{};   // always written
  std::string Value{};  // always written
  bool Inline = false;
};
PELTO_JSON(DiscordEmbedField, PELTO_FIELD(Name, "name"), PELTO_FIELD(Value, "value"),
           PELTO_FIELD(Inline, "inline", base::kOmitEmpty))

struct DiscordEmbedFooter {
  std::string Text{};  // always written
};
PELTO_JSON(DiscordEmbedFooter, PELTO_FIELD(Text, "text"))

struct DiscordEmbed {
  std::string Title{};
  std::string Description{};
  std::int64_t Color = 0;
  std::vector<DiscordEmbedField> Fields{};
  std::optional<DiscordEmbedFooter> Footer{};
  std::string Timestamp{};
};
PELTO_JSON(DiscordEmbed, PELTO_FIELD(Title, "title", base::kOmitEmpty),
           PELTO_FIELD(Description, "description", base::kOmitEmpty), PELTO_FIELD(Color, "color", base::kOmitEmpty),
           PELTO_FIELD(Fields, "fields", base::kOmitEmpty), PELTO_FIELD(Footer, "footer", base::kOmitEmpty),
           PELTO_FIELD(Timestamp, "timestamp", base::kOmitEmpty))

struct DiscordWebhookPayload {
  std::string Content{};
  std::vector<DiscordEmbed> Embeds{};
};
PELTO_JSON(DiscordWebhookPayload, PELTO_FIELD(Content, "content", base::kOmitEmpty),
           PELTO_FIELD(Embeds, "embeds", base::kOmitEmpty))

// An address longer than 9 characters as its first 6, "..." and its last 4; a shorter one
// whole.
std::string ShortAddress(std::string_view address);
// Local year-month-day and hours:minutes:seconds, without a zone ("2025-01-31 18:05:09").
std::string ReportTime(std::chrono::system_clock::time_point t);
// The machine's host name; empty when it cannot be read.
std::string OsHostName();

// What the clients are made with; the tests replace the clock, the host name and the
// time limit.
struct AlertOptions {
  // Runs every send; must outlive the clients. Required.
  base::TaskGroup* tasks = nullptr;
  const base::TimeSource* clock = &base::SystemTime();
  std::function<std::string()> host_name = OsHostName;
  base::Duration timeout = kSendTimeout;
};

class DiscordAlert : public std::enable_shared_from_this<DiscordAlert> {
 public:
  static std::shared_ptr<DiscordAlert> New(std::string webhook_url, AlertOptions options);

  const std::string& webhook_url() const { return webhook_url_; }

  // Sends {"content": text}. "discord webhook URL not configured" without a webhook;
  // "failed to send request: %w"; "discord webhook error: status %d" unless 2xx.
  base::Status SendMessage(const base::Ctx& ctx, const std::string& text) const;
  // Sends one embed and no content.
  base::Status SendEmbed(const base::Ctx& ctx, const std::string& title, const std::string& description,
                         std::int64_t color, std::vector<DiscordEmbedField> fields,
                         std::optional<DiscordEmbedFooter> footer, const std::string& timestamp) const;
  // In the background: the embed "[severity] title" coloured by severity (exact match of
  // "ERROR", "SUCCESS", "WARNING"; anything else blue), the message, the footer
  // "Host: <name>" and the time in RFC 3339. Nothing without a webhook. A failure is logged
  // at error level, "Failed to send discord alert".
  void SendAlert(const std::string& severity, const std::string& title, const std::string& message) const;

  // The error with the webhook URL (as given and as the HTTP client's texts show it)
  // replaced, along its whole chain.
  base::Error Redact(const base::Error& err) const;

 private:
  DiscordAlert(std::string webhook_url, AlertOptions options);
  base::Status Post(const base::Ctx& ctx, const DiscordWebhookPayload& payload) const;

  const std::string webhook_url_;
  const AlertOptions options_;
};

class TelegramAlert : public std::enable_shared_from_this<TelegramAlert> {
 public:
  // From `settings`: bot token, chat id, the Bot API's base address and the fallback
  // webhook.
  static std::shared_ptr<TelegramAlert> New(const builtin::Settings& settings, AlertOptions options);
  // The same with the values given (tests).
  static std::shared_ptr<TelegramAlert> New(std::string api_base_url, std::string bot_token, std::string chat_id,
                                            std::string discord_webhook, AlertOptions options);

  const std::shared_ptr<DiscordAlert>& discord_fallback() const { return fallback_; }

  // POSTs {"chat_id", "parse_mode": "Markdown", "text"} to <base>/bot<token>/sendMessage.
  // "telegram credentials not configured" without token or chat id; "telegram API base
  // URL not configured"; "failed to send request: %w"; "telegram api error: status %d"
  // unless exactly 200.
  base::Status SendMessage(const base::Ctx& ctx, const std::string& text) const;
  // In the background: "<mark> *[severity]* title:\nmessage" and the host line; on
  // failure logs "Failed to send telegram alert" and hands the alert to the fallback.
  void SendAlert(const std::string& severity, const std::string& title, const std::string& message) const;

  // The four reports: each builds its text now and sends it in the background, falling
  // back to a text of its own on Discord when Telegram fails. Nothing without token and
  // chat id.
  void SendJobRewardLog(const types::JobRewardRecord& record) const;
  void SendCashbackLog(const types::CashbackRecord& record) const;
  void SendReferralTrialLog(const types::ReferralTrialRecord& record) const;
  void SendBalanceDeductionFailure(const std::string& user, const std::string& amount, const base::Error& error) const;

  // The error with the token and the fallback's webhook URL replaced, along its chain.
  base::Error Redact(const base::Error& err) const;

 private:
  TelegramAlert(std::string api_base_url, std::string bot_token, std::string chat_id,
                std::shared_ptr<DiscordAlert> fallback, AlertOptions options);
  bool Configured() const { return !bot_token_.empty() && !chat_id_.empty(); }
  struct ReportLines {
    const char* telegram_failed;
    const char* fallback_failed;
    const char* fallback_succeeded;  // null: not logged
  };
  // Sends `text`; on failure logs and sends `fallback_text` to Discord.
  void Report(std::string name, std::string text, std::string fallback_text, ReportLines lines) const;

  const std::string api_base_url_;
  const std::string bot_token_;
  const std::string chat_id_;
  const std::shared_ptr<DiscordAlert> fallback_;
  const AlertOptions options_;
};

}  // namespace pelto::alert
