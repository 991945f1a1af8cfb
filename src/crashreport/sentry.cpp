#include "crashreport/sentry.h"

#include <cmath>
#include <ctime>
#include <deque>
#include <thread>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "crashreport/redact.h"
#include "logger/text_handler.h"
#include "net/http.h"

namespace pelto::crashreport {

using namespace pelto::logger;

namespace {

constexpr std::string_view kSdkName = "pelto.native";
constexpr std::string_view kSdkVersion = "0.1.0";

// "2026-01-02T15:04:05.123Z"
std::string UtcMillis(SystemTime t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms % 1000));
}

std::string NewEventId() {
  std::string id = base::NewUuid();
  std::erase(id, '-');
  return id;
}

// Causes first, the error itself last: the order the service reads exception chains in.
base::Json ExceptionValues(const base::Error& err) {
  std::vector<const base::Error*> chain;
  for (const base::Error* e = &err; e != nullptr && chain.size() < 32; e = e->cause()) chain.push_back(e);
  base::Json values = base::Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    base::Json v = base::Json::object();
    v["type"] = (*it)->sentinel() != nullptr ? "sentinel" : "error";
    v["value"] = RedactSecrets((*it)->message());
    values.push_back(std::move(v));
  }
  return values;
}

struct HubState {
  std::mutex mu;
  std::shared_ptr<Client> client;
};

HubState& Hubs() {
  static HubState* state = new HubState();  // used by threads that outlive main
  return *state;
}

}  // namespace

int SeverityNumber(Level level) {
  const int v = static_cast<int>(level);
  if (v < static_cast<int>(Level::kInfo)) return 5;
  if (v < static_cast<int>(Level::kWarn)) return 9;
  if (v < static_cast<int>(Level::kError)) return 13;
  if (v < static_cast<int>(Level::kError) + 4) return 17;
  return 21;
}

// --- Dsn ---

base::Result<Dsn> Dsn::Parse(std::string_view text) {
  text = base::TrimSpace(text);
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return base::Fail("invalid DSN: missing scheme");
  d.scheme = base::ToLower(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return base::Fail("invalid DSN: scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return base::Fail("invalid DSN: missing project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return base::Fail("invalid DSN: missing public key");
  std::string_view user = authority.substr(0, at);
  if (auto colon = user.find(':'); colon != std::string_view::npos) {
    d.secret_key = std::string(user.substr(colon + 1));
    user = user.substr(0, colon);
  }
  d.public_key = std::string(user);
  d.host = std::string(authority.substr(at + 1));
  if (d.public_key.empty()) return base::Fail("invalid DSN: missing public key");
  if (d.host.empty()) return base::Fail("invalid DSN: missing host");
  path = path.substr(0, path.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return base::Fail("invalid DSN: missing project id");
  return d;
}

std::string Dsn::EnvelopeUrl() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string Dsn::AuthHeader() const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSdkName,
                              kSdkVersion, public_key);
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

// --- Client ---

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  std::optional<Dsn> dsn;
  if (!base::TrimSpace(options.dsn).empty()) {
    PELTO_ASSIGN_OR_RETURN(Dsn parsed, Dsn::Parse(options.dsn));
    dsn = std::move(parsed);
  }
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(dsn)));
}

struct Client::Sender {
  base::Mutex mu;
  base::CondVar changed;
  std::deque<std::string> queue PELTO_GUARDED_BY(mu);
  bool sending PELTO_GUARDED_BY(mu) = false;
  bool stop PELTO_GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point paused_until PELTO_GUARDED_BY(mu){};  // after a 429 from the service
  std::thread worker;
};

Client::Client(ClientOptions options, std::optional<Dsn> dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      ctx_(base::Ctx::Background()),
      sender_(std::make_unique<Sender>()) {
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (options_.queue_size == 0) options_.queue_size = 1;
  if (dsn_) {
    sender_->worker = std::thread([this] {
      base::NameThisThread("crash reports");
      Run();
    });
  }
}

Client::~Client() {
  {
    base::MutexLock lock(sender_->mu);
    sender_->stop = true;
    sender_->queue.clear();
  }
  sender_->changed.notify_all();
  cancel_();  // aborts a report being sent
  if (sender_->worker.joinable()) sender_->worker.join();
}

SystemTime Client::Now() const {
  return (options_.clock != nullptr ? *options_.clock : base::SystemTime()).Now();
}

base::Json Client::EventFor(const base::Error* err, std::string_view message, const Scope& scope,
                            const std::string& event_id) const {
  base::Json ev = base::Json::object();
  ev["event_id"] = event_id;
  ev["timestamp"] = UtcMillis(Now());
  ev["level"] = "error";
  ev["platform"] = "native";
  ev["sdk"] = base::Json{{"name", kSdkName}, {"version", kSdkVersion}};
  if (err != nullptr) {
    ev["exception"] = base::Json{{"values", ExceptionValues(*err)}};
  } else {
    ev["message"] = base::Json{{"formatted", RedactSecrets(message)}};
  }
  if (!scope.extras().empty()) ev["extra"] = RedactJson(scope.extras());
  return ev;
}

std::string Client::CaptureException(const base::Error& err, const Scope& scope) {
  if (!dsn_) return {};
  std::string id = NewEventId();
  std::string payload = base::Dump(EventFor(&err, {}, scope, id));
  base::Json header{{"event_id", id}, {"sent_at", UtcMillis(Now())}};
  base::Json item{{"type", "event"}, {"length", payload.size()}};
  return Queue(id, base::Dump(header) + "\n" + base::Dump(item) + "\n" + payload + "\n");
}

std::string Client::CaptureMessage(std::string_view message, const Scope& scope) {
  if (!dsn_) return {};
  std::string id = NewEventId();
  std::string payload = base::Dump(EventFor(nullptr, message, scope, id));
  base::Json header{{"event_id", id}, {"sent_at", UtcMillis(Now())}};
  base::Json item{{"type", "event"}, {"length", payload.size()}};
  return Queue(id, base::Dump(header) + "\n" + base::Dump(item) + "\n" + payload + "\n");
}

bool Client::CaptureLog(const LogEntry& entry) {
  if (!dsn_ || !options_.enable_logs) return false;
  if (options_.before_send_log && !options_.before_send_log(entry)) return false;
  const double ts =
      std::chrono::duration<double>(entry.time.time_since_epoch()).count();
  std::string level = entry.severity_number >= 21   ? "fatal"
                      : entry.severity_number >= 17 ? "error"
                      : entry.severity_number >= 13 ? "warn"
                      : entry.severity_number >= 9  ? "info"
                                                    : "debug";
  base::Json log{{"timestamp", ts},
                 {"trace_id", NewEventId()},
                 {"level", level},
                 {"body", RedactSecrets(entry.body)},
                 {"severity_number", entry.severity_number}};
  std::string payload = base::Dump(base::Json{{"items", base::Json::array({log})}});
  base::Json header{{"sent_at", UtcMillis(Now())}};
  base::Json item{{"type", "log"},
                  {"item_count", 1},
                  {"content_type", "application/vnd.sentry.items.log+json"},
                  {"length", payload.size()}};
  return !Queue("log", base::Dump(header) + "\n" + base::Dump(item) + "\n" + payload + "\n").empty();
}

std::string Client::Queue(std::string event_id, std::string envelope) {
  Sender& s = *sender_;
  {
    base::MutexLock lock(s.mu);
    if (s.stop || s.queue.size() >= options_.queue_size) return {};
    s.queue.push_back(std::move(envelope));
  }
  s.changed.notify_all();
  return event_id;
}

bool Client::Flush(base::Duration timeout) {
  Sender& s = *sender_;
  base::MutexLock lock(s.mu);
  return s.changed.wait_for(lock, timeout, [&s]() PELTO_REQUIRES(s.mu) { return s.queue.empty() && !s.sending; });
}

void Client::Run() {
  Sender& s = *sender_;
  base::MutexLock lock(s.mu);
  while (true) {
    s.changed.wait(lock, [&s]() PELTO_REQUIRES(s.mu) { return s.stop || !s.queue.empty(); });
    if (s.stop) return;
    std::string envelope = std::move(s.queue.front());
    s.queue.pop_front();
    s.sending = true;
    const bool paused = std::chrono::steady_clock::now() < s.paused_until;
    lock.unlock();
    if (!paused) Send(envelope);  // while the service asks us to wait, reports are dropped
    lock.lock();
    s.sending = false;
    s.changed.notify_all();
  }
}

void Client::Send(const std::string& envelope) {
  net::Request req;
  req.method = "POST";
  req.url = dsn_->EnvelopeUrl();
  req.headers.Set("Content-Type", "application/x-sentry-envelope");
  req.headers.Set("X-Sentry-Auth", dsn_->AuthHeader());
  req.body = envelope;
  req.timeout = options_.send_timeout;
  req.max_body_bytes = 64 * 1024;
  auto resp = net::Do(ctx_, req);
  // Sending failures are not surfaced: logging them would report them again.
  if (!resp || resp->status != 429) return;
  std::int64_t wait_s = 60;
  std::string limits = resp->headers.Value("X-Sentry-Rate-Limits");
  std::string retry_after = resp->headers.Value("Retry-After");
  std::string_view hint = !limits.empty() ? std::string_view(limits) : std::string_view(retry_after);
  hint = hint.substr(0, hint.find_first_not_of("0123456789"));
  if (auto n = base::ParseInt(hint); n && *n > 0) wait_s = *n;
  base::MutexLock lock(sender_->mu);
  sender_->paused_until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
}

// --- hub ---

Hub CurrentHub() {
  std::lock_guard lock(Hubs().mu);
  return Hub(Hubs().client);
}

void BindClient(std::shared_ptr<Client> client) {
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(Hubs().mu);
    old = std::move(Hubs().client);
    Hubs().client = std::move(client);
  }
  // `old` may be destroyed here, outside the lock (its destructor joins its sender).
}

// --- handler ---

base::Json ExtraValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return value.string();
    case Value::Kind::kInt:
      return value.int64();
    case Value::Kind::kUint:
      return value.uint64();
    case Value::Kind::kFloat:
      if (!std::isfinite(value.float64())) return value.Text();
      return value.float64();
    case Value::Kind::kBool:
      return value.boolean();
    case Value::Kind::kGroup: {
      base::Json obj = base::Json::object();
      for (const Attr& a : value.group()) obj[a.key] = ExtraValue(a.value);
      return obj;
    }
    case Value::Kind::kDuration:
    case Value::Kind::kTime:
    case Value::Kind::kError:
      return value.Text();
  }
  return nullptr;
}

base::Status SentryHandler::Handle(const base::Ctx& ctx, const Record& record) {
  PELTO_TRY(handler->Handle(ctx, record));
  if (record.level < Level::kError) return base::Ok();
  Hub hub = CurrentHub().Clone();
  if (!hub.client() || !hub.client()->sends()) return base::Ok();
  for (const Attr& a : record.attrs) hub.scope().SetExtra(a.key, ExtraValue(a.value));
  const base::Error* err = nullptr;
  for (const Attr& a : record.attrs) {
    if ((a.key == "err" || a.key == "error") && a.value.kind() == Value::Kind::kError) {
      err = &a.value.error();
      break;
    }
  }
  if (err != nullptr) {
    hub.CaptureException(*err);
  } else {
    hub.CaptureMessage(record.message);
  }
  return base::Ok();
}

std::shared_ptr<Handler> SentryHandler::WithAttrs(std::vector<Attr> attrs) const {
  return std::make_shared<SentryHandler>(handler->WithAttrs(std::move(attrs)));
}

std::shared_ptr<Handler> SentryHandler::WithGroup(std::string name) const {
  return std::make_shared<SentryHandler>(handler->WithGroup(std::move(name)));
}

std::shared_ptr<SentryHandler> NewSentryHandler(std::shared_ptr<Handler> inner) {
  return std::make_shared<SentryHandler>(std::move(inner));
}

// --- set-up ---

std::string GetRandomDsn(const std::vector<std::string>& dsns, std::int64_t unix_nanos) {
  if (dsns.empty()) return {};
  const auto n = static_cast<std::int64_t>(dsns.size());
  std::int64_t i = unix_nanos % n;
  if (i < 0) i += n;
  return dsns[static_cast<std::size_t>(i)];
}

std::string GetRandomDsn(const std::vector<std::string>& dsns) { return GetRandomDsn(dsns, base::UnixNanos()); }

base::Status InitSentry(const std::vector<std::string>& dsns, std::shared_ptr<logger::Handler> inner) {
  std::vector<std::string> configured;
  for (const std::string& d : dsns) {
    if (!base::TrimSpace(d).empty()) configured.push_back(d);
  }
  ClientOptions options;
  options.dsn = GetRandomDsn(configured);
  options.enable_tracing = true;
  options.traces_sample_rate = 1.0;
  options.enable_logs = true;
  // Only error and fatal entries (severity above warn's 13) go to the service.
  options.before_send_log = [](const LogEntry& e) { return e.severity_number > 13; };
  auto client = Client::New(std::move(options));
  if (!client) {
    Printf("Sentry initialization failed: {}", client.error());
    return base::Fail(client.error());
  }
  const bool sends = (*client)->sends();
  BindClient(std::move(*client));
  if (!inner) inner = std::make_shared<TextHandler>(StderrSink());
  SetDefault(Logger(NewSentryHandler(std::move(inner))));
  if (sends) {
    Info("✅ Sentry initialized with logs enabled, reporting through the structured log handler");
  } else {
    Info("✅ Structured logging set up; crash reports are off (no Sentry DSN configured)");
  }
  return base::Ok();
}

bool FlushSentry(base::Duration timeout) {
  Hub hub = CurrentHub();
  return hub.client() ? hub.client()->Flush(timeout) : true;
}

}  // namespace pelto::crashreport
