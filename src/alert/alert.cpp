/*
 * Turns events into chat texts and delivers them as JSON POSTs, with Discord as the second route
 * when Telegram fails. A background method first checks its settings, formats everything from the
 * caller's arguments, then starts a task that calls SendMessage or SendEmbed. Both clients meet in
 * PostJson, which hands back a bare HTTP status for the client to judge; its transport errors pass
 * through the client's Redact, and so through Scrub, before they are returned. The tasks call
 * shared_from_this, so clients have to come from New and be held by a shared_ptr.
 */
#include "alert/alert.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "builtin/settings.h"
#include "logger/logger.h"
#include "net/http.h"

namespace pelto::alert {
namespace {

// Scans from the left and resumes after the inserted text, so a replacement that contains the
// searched text is not matched again: "X" to "XX" in "aXb" gives "aXXb" and stops. An empty search
// text is refused because it matches at every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The error with every secret replaced along its whole chain; the transport detail
// survives. An error that held none is returned as it is.
base::Error Scrub(const base::Error& e, const std::vector<std::string>& secrets) {
  std::optional<base::Error> cause;
  // Recursion reaches the innermost cause first, so the chain is rebuilt from the inside out and
  // each level wraps a cause that is already scrubbed.
  if (e.cause() != nullptr) cause = Scrub(*e.cause(), secrets);
  std::string text = e.message();
  for (const auto& s : secrets) text = ReplaceAll(std::move(text), s, kRedacted);
  const bool cause_changed = cause && cause->message() != e.cause()->message();
  if (text == e.message() && !cause_changed) return e;
  base::Error out = cause ? base::Error::Wrap(text, *cause) : base::Error(text);
  // The rebuilt error consists of text and cause alone, so a transport detail found on the old one
  // is attached again. That is skipped when the new error already yields one through its scrubbed
  // cause.
  if (const auto* transport = e.As<net::TransportError>(); transport != nullptr && out.As<net::TransportError>() == nullptr)
    out = out.WithDetail(*transport);
  return out;
}

// The forms a secret URL takes in texts: as given, and as the HTTP client's error texts
// print it. Longest first, so a shorter form never splits a longer one.
std::vector<std::string> UrlForms(const std::string& url) {
  std::vector<std::string> out;
  // No URL means nothing to search for, so an unset webhook adds no entry to the list of secrets.
  if (url.empty()) return out;
  out.push_back(url);
  if (std::string shown = net::RedactUrl(url); shown != url && !shown.empty()) out.push_back(std::move(shown));
  return out;
}

// POSTs JSON under the send limit; the answer's body is read and thrown away, only the
// status counts.
base::Result<int> PostJson(const base::Ctx& ctx, const std::string& url, std::string body, base::Duration timeout) {
  // The body callback answers Ok for each piece, since an error there would report a refusal of
  // data nobody reads.
  net::Request req{.method = "POST",
                   .url = url,
                   .headers = {{"Content-Type", "application/json"}},
                   .body = std::move(body),
                   .timeout = timeout,
                   .on_body = [](std::string_view) { return base::Ok(); }};
  auto resp = net::Do(ctx, req);
  // The wrapped error can quote the URL, which is secret for both clients, so callers must redact
  // it before passing it on. Any HTTP status, 404 or 500 included, counts as success here: Discord
  // then accepts 200 to 299, Telegram only 200.
  if (!resp) return base::Fail(base::Errorf("failed to send request: {}", resp.error()));
  return resp->status;
}

// The closing blank line sets the block apart from the summary line that the reports append after
// it.
std::string JsonBlock(const std::string& json) { return "```json\n" + json + "\n```\n\n"; }

// An unset time prints as a fixed year-1 text, so it can't be mistaken for a real moment held in
// the time point.
std::string RecordTime(const types::LedgerTime& t) {
  return t.set ? ReportTime(t.at) : std::string("0001-01-01 00:00:00");
}

// The match is exact and case-sensitive: "error" in lower case gets the information mark, as does
// any unknown severity.
const char* TelegramMark(const std::string& severity) {
  if (severity == "ERROR") return "🚨";
  if (severity == "SUCCESS") return "✅";
  if (severity == "WARNING") return "⚠️";
  return "ℹ️";
}

// Follows the same matching as TelegramMark, so an alert keeps its meaning when it moves to the
// fallback. A new severity needs a case in both.
std::int64_t DiscordColor(const std::string& severity) {
  if (severity == "ERROR") return kColorError;
  if (severity == "SUCCESS") return kColorSuccess;
  if (severity == "WARNING") return kColorWarning;
  return kColorInfo;
}

}  // namespace

// Ten characters is the shortest length at which head and tail do not overlap: "0123456789"
// becomes "012345...6789". With fewer, some characters would appear twice.
std::string ShortAddress(std::string_view address) {
  if (address.size() <= 9) return std::string(address);
  return fmt::format("{}...{}", address.substr(0, 6), address.substr(address.size() - 4));
}

std::string ReportTime(std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past also before 1970, so half a second before the epoch counts as -1
  // and not as 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The reentrant form fills a local struct, so tasks and callers formatting times at once share
  // no buffer. Years count from 1900 and months from 0, hence the additions below: 125 and 0 print
  // as 2025-01.
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string OsHostName() {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even if it is cut to fit.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// --- Discord ---

DiscordAlert::DiscordAlert(std::string webhook_url, AlertOptions options)
    : webhook_url_(std::move(webhook_url)), options_(std::move(options)) {}

std::shared_ptr<DiscordAlert> DiscordAlert::New(std::string webhook_url, AlertOptions options) {
  // The constructor is private, which std::make_shared could not reach, so the object is created
  // with new and wrapped at once.
  return std::shared_ptr<DiscordAlert>(new DiscordAlert(std::move(webhook_url), std::move(options)));
}

base::Error DiscordAlert::Redact(const base::Error& err) const { return Scrub(err, UrlForms(webhook_url_)); }

base::Status DiscordAlert::Post(const base::Ctx& ctx, const DiscordWebhookPayload& payload) const {
  if (webhook_url_.empty()) return base::Fail("discord webhook URL not configured");
  auto status = PostJson(ctx, webhook_url_, base::Dump(base::ToJson(payload)), options_.timeout);
  // Only this error stems from the HTTP client's texts, where the URL can appear; the other two
  // consist of fixed words and a number.
  if (!status) return base::Fail(Redact(status.error()));
  if (*status < 200 || *status > 299) return base::Fail(fmt::format("discord webhook error: status {}", *status));
  return base::Ok();
}

base::Status DiscordAlert::SendMessage(const base::Ctx& ctx, const std::string& text) const {
  return Post(ctx, DiscordWebhookPayload{.Content = text});
}

base::Status DiscordAlert::SendEmbed(const base::Ctx& ctx, const std::string& title, const std::string& description,
                                     std::int64_t color, std::vector<DiscordEmbedField> fields,
                                     std::optional<DiscordEmbedFooter> footer, const std::string& timestamp) const {
  return Post(ctx, DiscordWebhookPayload{.Embeds = {DiscordEmbed{.Title = title,
                                                                 .Description = description,
                                                                 .Color = color,
                                                                 .Fields = std::move(fields),
                                                                 .Footer = std::move(footer),
                                                                 .Timestamp = timestamp}}});
}

void DiscordAlert::SendAlert(const std::string& severity, const std::string& title, const std::string& message) const {
  if (webhook_url_.empty() || options_.tasks == nullptr) return;
  const std::string embed_title = fmt::format("[{}] {}", severity, title);
  const std::int64_t color = DiscordColor(severity);
  // An unset host_name function would throw if called, so it is tested first. The footer is then
  // "Host: " with nothing after it, whereas the Telegram alert drops its host line.
  const std::string footer = "Host: " + (options_.host_name ? options_.host_name() : std::string());
  // Read in the caller, so the embed shows when the alert was raised and not when the task got to
  // run. The fraction of a second is cut off.
  const std::string timestamp =
      base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(options_.clock->Now()));
  options_.tasks->Go("discord alert", [self = shared_from_this(), embed_title, message, color, footer,
                                       timestamp](const base::Ctx& ctx) {
    auto sent = self->SendEmbed(ctx, embed_title, message, color, {}, DiscordEmbedFooter{.Text = footer}, timestamp);
    if (!sent) logger::Error("Failed to send discord alert", {{"error", sent.error()}});
  });
}

// --- Telegram ---

TelegramAlert::TelegramAlert(std::string api_base_url, std::string bot_token, std::string chat_id,
                             std::shared_ptr<DiscordAlert> fallback, AlertOptions options)
    : api_base_url_(std::move(api_base_url)),
      bot_token_(std::move(bot_token)),
      chat_id_(std::move(chat_id)),
      fallback_(std::move(fallback)),
      options_(std::move(options)) {}

// Settings are read once, here, and kept in const members; a later change takes effect only in a
// newly made client.
std::shared_ptr<TelegramAlert> TelegramAlert::New(const builtin::Settings& settings, AlertOptions options) {
  return New(builtin::GetTelegramApiBaseUrl(settings), builtin::GetTelegramBotToken(settings),
             builtin::GetTelegramChatId(settings), builtin::GetDiscordWebhook(settings), std::move(options));
}

// Trailing slashes are dropped because SendMessage adds its own: "base//" becomes "base". An
// address of slashes alone ends up empty and is then reported as not configured.
std::shared_ptr<TelegramAlert> TelegramAlert::New(std::string api_base_url, std::string bot_token,
                                                  std::string chat_id, std::string discord_webhook,
                                                  AlertOptions options) {
  while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.pop_back();
  // Options are copied here and moved only in the next statement, so both clients run on the same
  // task group, clock and time limit. The fallback is created even with an empty webhook; its
  // sends then fail or do nothing.
  auto fallback = DiscordAlert::New(std::move(discord_webhook), options);
  return std::shared_ptr<TelegramAlert>(new TelegramAlert(std::move(api_base_url), std::move(bot_token),
                                                          std::move(chat_id), std::move(fallback), std::move(options)));
}

// The token is searched for both raw and percent-encoded, as an error text may show the URL in
// either form. The webhook is covered as well, so one call serves errors from both routes.
base::Error TelegramAlert::Redact(const base::Error& err) const {
  std::vector<std::string> secrets = UrlForms(fallback_ ? fallback_->webhook_url() : std::string());
  if (!bot_token_.empty()) {
    secrets.push_back(bot_token_);
    if (std::string sent = base::PercentEncode(bot_token_); sent != bot_token_) secrets.push_back(std::move(sent));
  }
  return Scrub(err, secrets);
}

base::Status TelegramAlert::SendMessage(const base::Ctx& ctx, const std::string& text) const {
  if (!Configured()) return base::Fail("telegram credentials not configured");
  if (api_base_url_.empty()) return base::Fail("telegram API base URL not configured");
  std::string body;
  {
    // The writer lives in its own block so that it is gone before the body it fills is moved into
    // the request.
    base::JsonWriter w(body);
    w.BeginObject();
    w.Key("chat_id");
    w.String(chat_id_);
    w.Key("parse_mode");
    w.String("Markdown");
    w.Key("text");
    w.String(text);
    w.EndObject();
  }
  auto status = PostJson(ctx, fmt::format("{}/bot{}/sendMessage", api_base_url_, bot_token_), std::move(body),
                         options_.timeout);
  // The token is part of the request path, so a transport error that names the URL would reveal
  // it.
  if (!status) return base::Fail(Redact(status.error()));
  if (*status != 200) return base::Fail(fmt::format("telegram api error: status {}", *status));
  return base::Ok();
}

void TelegramAlert::SendAlert(const std::string& severity, const std::string& title, const std::string& message) const {
  if (!Configured() || options_.tasks == nullptr) return;
  // With "ERROR", "Disk", "full" and host "a1" the text reads "🚨 *[ERROR]* Disk:", then "full", a
  // blank line and "_Host: a1_".
  std::string text = fmt::format("{} *[{}]* {}:\n{}", TelegramMark(severity), severity, title, message);
  if (const std::string host = options_.host_name ? options_.host_name() : std::string(); !host.empty())
    text += fmt::format("\n\n_Host: {}_", host);
  // Severity, title and message travel beside the finished text because the fallback builds its
  // own embed from them. That happens in a second task on the same group, so the embed's time is
  // that of the failed Telegram send, not of the original alert.
  options_.tasks->Go("telegram alert", [self = shared_from_this(), text = std::move(text), severity, title,
                                        message](const base::Ctx& ctx) {
    auto sent = self->SendMessage(ctx, text);
    if (sent) return;
    logger::Error("Failed to send telegram alert", {{"error", sent.error()}});
    // A send ended by shutdown is dropped, fallback included.
    if (self->fallback_ && !ctx.done()) self->fallback_->SendAlert(severity, title, message);
  });
}

// Uses the task group unchecked, so each caller tests it first. The Discord attempt runs inside
// the same task, unlike SendAlert's, which lets its outcome be logged under the report's own
// wording. The log lines are kept as bare pointers and must outlive the task; string literals do.
void TelegramAlert::Report(std::string name, std::string text, std::string fallback_text, ReportLines lines) const {
  options_.tasks->Go(std::move(name), [self = shared_from_this(), text = std::move(text),
                                       fallback_text = std::move(fallback_text), lines](const base::Ctx& ctx) {
    auto sent = self->SendMessage(ctx, text);
    if (sent) return;
    logger::Error(lines.telegram_failed, {{"error", sent.error()}});
    // Once the group is cancelled a second send would be cut off too, so it is not tried. With an
    // empty webhook the attempt below fails without a request and the fallback failure line is
    // logged.
    if (!self->fallback_ || ctx.done()) return;
    auto fell_back = self->fallback_->SendMessage(ctx, fallback_text);
    if (!fell_back) {
      logger::Error(lines.fallback_failed, {{"error", fell_back.error()}});
    } else if (lines.fallback_succeeded != nullptr) {
      logger::Info(lines.fallback_succeeded);
    }
  });
}

void TelegramAlert::SendJobRewardLog(const types::JobRewardRecord& r) const {
  if (!Configured() || options_.tasks == nullptr) return;
  // Serialised once and placed in both texts, so the Discord version carries the same record as
  // the Telegram one; only the summary line shortens addresses.
  const std::string json = base::Dump(base::ToJson(r));
  std::string text = "💰 *Job Reward*\n";
  text += fmt::format("`{}` | {} tokens | {}\n\n", RecordTime(r.Timestamp), r.TokenUsage, r.RewardType.String());
  text += JsonBlock(json);
  // The split is a fixed label picked by HasReferrer, not computed from amounts. Its shares match
  // the letters that follow: "90/5/5" with C, U and D, "85/5/5/5" with A appended. Changing the
  // real split means changing this text too.
  text += fmt::format("📊 Split: {} | C:{} U:{} D:{}", r.HasReferrer ? "85/5/5/5" : "90/5/5",
                      ShortAddress(r.ContributorAddress), ShortAddress(r.UserAddress), ShortAddress(r.DeveloperAddress));
  if (r.HasReferrer) text += fmt::format(" A:{}", ShortAddress(r.ReferrerAddress));
  Report("job reward log", std::move(text),
         fmt::format("💰 **Job Reward** (Telegram Fallback)\n```json\n{}\n```", json),
         {.telegram_failed = "Failed to send job reward log to Telegram",
          .fallback_failed = "Failed to send job reward log to Discord fallback",
          .fallback_succeeded = "Job reward log sent to Discord fallback successfully"});
}

void TelegramAlert::SendCashbackLog(const types::CashbackRecord& r) const {
  if (!Configured() || options_.tasks == nullptr) return;
  const std::string json = base::Dump(base::ToJson(r));
  std::string text = "💎 *Cashback Tracked*\n";
  text += fmt::format("`{}` | Period {} | Tier {}\n\n", RecordTime(r.Timestamp), r.Period, r.Tier);
  text += JsonBlock(json);
  // Basis points are hundredths of a percent, so 250 prints as "2.50%". The cast comes before the
  // division to keep the decimals.
  text += fmt::format("📊 Rate: {:.2f}% | User: {}{}", static_cast<double>(r.RateBPS) / 100.0,
                      ShortAddress(r.UserAddress), r.IsFirstTime ? " 🎁 First-time" : "");
  Report("cashback log", std::move(text),
         fmt::format("💎 **Cashback Tracked** (Telegram Fallback)\n```json\n{}\n```", json),
         {.telegram_failed = "Failed to send cashback log to Telegram",
          .fallback_failed = "Failed to send cashback log to Discord fallback",
          .fallback_succeeded = "Cashback log sent to Discord fallback successfully"});
}

void TelegramAlert::SendReferralTrialLog(const types::ReferralTrialRecord& r) const {
  if (!Configured() || options_.tasks == nullptr) return;
  const std::string json = base::Dump(base::ToJson(r));
  // Shared by both titles, so Telegram and Discord name the claim alike.
  const char* kind = r.IsReferral ? "Referral Trial" : "Solo Trial";
  std::string text = fmt::format("🎁 *{} Claimed*\n", kind);
  text += fmt::format("`{}`\n\n", RecordTime(r.Timestamp));
  text += JsonBlock(json);
  text += fmt::format("👤 User: {}\n", ShortAddress(r.UserAddress));
  if (r.IsReferral) text += fmt::format("🤝 Referrer: {} (Code: {})\n", ShortAddress(r.ReferrerAddress), r.ReferralCode);
  // Exactly 16 characters stay whole; 17 become the first 16 and "...".
  const std::string machine = r.MachineID.size() > 16 ? r.MachineID.substr(0, 16) + "..." : r.MachineID;
  text += fmt::format("🔒 Machine: {}", machine);
  Report("referral trial log", std::move(text),
         fmt::format("🎁 **{} Claimed** (Telegram Fallback)\n```json\n{}\n```", kind, json),
         {.telegram_failed = "Failed to send referral trial log to Telegram",
          .fallback_failed = "Failed to send referral trial log to Discord fallback",
          .fallback_succeeded = "Referral trial log sent to Discord fallback successfully"});
}

void TelegramAlert::SendBalanceDeductionFailure(const std::string& user, const std::string& amount,
                                                const base::Error& error) const {
  if (!Configured() || options_.tasks == nullptr) return;
  // No JSON record goes along here, so the details stand as lines. Telegram gets the shortened
  // user address, while the fallback text names the user in full but has no time. With a null
  // success line, a delivered fallback leaves only the Telegram failure in the log.
  std::string text = "🚨 *BALANCE DEDUCTION FAILED*\n";
  text += fmt::format("`{}`\n\n", ReportTime(options_.clock->Now()));
  text += fmt::format("👤 User: {}\n", ShortAddress(user));
  text += fmt::format("💰 Amount: {} micro USDT\n", amount);
  text += fmt::format("❌ Error: {}\n\n", error.message());
  text += "⚠️ *ACTION REQUIRED*: Manual debt reconciliation needed";
  Report("balance deduction failure alert", std::move(text),
         fmt::format("🚨 **BALANCE DEDUCTION FAILED** (Telegram Fallback)\nUser: {}\nAmount: {} micro USDT\nError: {}",
                     user, amount, error.message()),
         {.telegram_failed = "Failed to send balance deduction failure alert to Telegram",
          .fallback_failed = "Failed to send balance deduction failure alert to Discord fallback",
          .fallback_succeeded = nullptr});
}

}  // namespace pelto::alert
