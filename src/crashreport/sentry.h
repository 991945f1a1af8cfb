// Crash reports: the client of the crash-report service, its hub and scope, the
// structured-log handler that turns error records into reports, and the set-up.
//
// The client speaks the service's envelope protocol: each report is one POST of an
// envelope (a header line, an item header line and the event JSON) to
// <scheme>://<host>/<path>api/<project>/envelope/, authenticated by the DSN's public key
// in the X-Sentry-Auth header. Reports are queued and sent by a background thread;
// Flush() waits for the queue. Messages, exception texts and extras are scrubbed of
// anything that looks like a secret before they are queued (crashreport/redact.h).
//
// Client, Hub and SentryHandler are safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "logger/logger.h"

namespace pelto::crashreport {

// A data source name: <scheme>://<public key>[:<secret>]@<host>[:<port>]/[<path>/]<project id>.
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string secret_key;
  std::string host;  // with the port, if any
  std::string path;  // "" or "/prefix"
  std::string project_id;

  static base::Result<Dsn> Parse(std::string_view text);
  std::string EnvelopeUrl() const;
  // "Sentry sentry_version=7, sentry_client=<client>, sentry_key=<public key>".
  std::string AuthHeader() const;
};

// A log entry for the service's log stream, with its OpenTelemetry severity number
// (debug 5, info 9, warn 13, error 17, fatal 21).
struct LogEntry {
  logger::SystemTime time;
  int severity_number = 9;
  std::string body;
};

int SeverityNumber(logger::Level level);

struct ClientOptions {
  std::string dsn;  // empty: a client that accepts everything and sends nothing
  bool enable_tracing = true;
  double traces_sample_rate = 1.0;
  bool enable_logs = true;
  // Decides whether a log entry is sent (none: all are).
  std::function<bool(const LogEntry&)> before_send_log;
  std::size_t queue_size = 30;  // envelopes waiting; more are dropped
  base::Duration send_timeout = std::chrono::seconds(30);
  const base::TimeSource* clock = nullptr;  // the reports' times; null: the system's
};

// Data attached to the reports made through one hub.
class Scope {
 public:
  void SetExtra(std::string key, base::Json value) { extras_[std::move(key)] = std::move(value); }
  const base::Json& extras() const { return extras_; }

 private:
  base::Json extras_ = base::Json::object();
};

class Client {
 public:
  // Fails on a DSN that cannot be parsed (the error text does not repeat the DSN).
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the sender; reports still queued are dropped (Flush() first to keep them).
  ~Client();

  // Queue one event; the answer is its id, or "" when the client sends nothing or the
  // queue is full.
  std::string CaptureException(const base::Error& err, const Scope& scope);
  std::string CaptureMessage(std::string_view message, const Scope& scope);
  // Queues a log entry when logs are enabled and before_send_log keeps it.
  bool CaptureLog(const LogEntry& entry);

  // Waits until every queued report was sent (or given up) or `timeout` passed. True
  // when the queue is empty.
  bool Flush(base::Duration timeout);

  bool sends() const { return dsn_.has_value(); }
  const ClientOptions& options() const { return options_; }

  // The event JSON CaptureException/CaptureMessage would queue (exposed for tests).
  base::Json EventFor(const base::Error* err, std::string_view message, const Scope& scope,
                      const std::string& event_id) const;

 private:
  Client(ClientOptions options, std::optional<Dsn> dsn);
  std::chrono::system_clock::time_point Now() const;
  std::string Queue(std::string event_id, std::string envelope);
  void Run();
  void Send(const std::string& envelope);

  struct Sender;  // the queue, its lock and the thread that sends it

  ClientOptions options_;
  std::optional<Dsn> dsn_;
  base::Ctx ctx_;
  base::CancelFunc cancel_;
  const std::unique_ptr<Sender> sender_;
};

// A client with a scope. Copies share the client and own their scope.
class Hub {
 public:
  Hub() = default;
  explicit Hub(std::shared_ptr<Client> client, Scope scope = {})
      : client_(std::move(client)), scope_(std::move(scope)) {}

  // A copy whose scope changes touch this hub's reports only.
  Hub Clone() const { return *this; }
  Scope& scope() { return scope_; }
  const std::shared_ptr<Client>& client() const { return client_; }

  std::string CaptureException(const base::Error& err) {
    return client_ ? client_->CaptureException(err, scope_) : std::string();
  }
  std::string CaptureMessage(std::string_view message) {
    return client_ ? client_->CaptureMessage(message, scope_) : std::string();
  }

 private:
  std::shared_ptr<Client> client_;
  Scope scope_;
};

// The process-wide hub (a snapshot) and the client bound to it (none until InitSentry).
Hub CurrentHub();
void BindClient(std::shared_ptr<Client> client);

// Passes every record to the inner handler first; error records (and above) are then
// reported with the record's own attributes as extras: the first "err" or "error"
// attribute that holds an error goes as the exception, otherwise the message goes as a
// message. Attributes added with WithAttrs reach only the inner handler.
class SentryHandler final : public logger::Handler {
 public:
  explicit SentryHandler(std::shared_ptr<logger::Handler> inner) : handler(std::move(inner)) {}

  bool Enabled(const base::Ctx& ctx, logger::Level level) const override { return handler->Enabled(ctx, level); }
  base::Status Handle(const base::Ctx& ctx, const logger::Record& record) override;
  std::shared_ptr<logger::Handler> WithAttrs(std::vector<logger::Attr> attrs) const override;
  std::shared_ptr<logger::Handler> WithGroup(std::string name) const override;

  std::shared_ptr<logger::Handler> handler;  // the inner handler
};

std::shared_ptr<SentryHandler> NewSentryHandler(std::shared_ptr<logger::Handler> inner);

// The plain JSON form of an attribute value for the report's extras.
base::Json ExtraValue(const logger::Value& value);

// One of `dsns`, picked by the current time in nanoseconds modulo their number; "" for
// an empty list.
std::string GetRandomDsn(const std::vector<std::string>& dsns);
std::string GetRandomDsn(const std::vector<std::string>& dsns, std::int64_t unix_nanos);

// The start-up set-up: binds a client for a DSN picked from `dsns` (none configured: a
// client that sends nothing) and makes a SentryHandler over `inner` (empty: the
// standard-error text handler) the default logger. On failure it writes "Sentry
// initialization failed: <err>" as a plain line, leaves the default logger alone and
// returns the error; start-up goes on either way.
base::Status InitSentry(const std::vector<std::string>& dsns, std::shared_ptr<logger::Handler> inner = nullptr);

// Flushes the bound client (the shutdown cleanup). True when nothing is left queued.
bool FlushSentry(base::Duration timeout);

}  // namespace pelto::crashreport
