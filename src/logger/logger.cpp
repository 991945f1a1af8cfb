/*
 * Renders log records and plain lines as text and keeps the process-wide default logger behind one
 * mutex. A Logger asks its handler whether a level is enabled, builds a Record and hands it over;
 * the start-up handler turns it into one line and passes that to a sink writing straight to a file
 * descriptor. Print takes the same route once SetDefault has installed a handler, and otherwise
 * writes to standard error by itself. The failure reporter is installed during static
 * initialization and looks up the default logger at each failure, so a later SetDefault also
 * redirects task failures.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "base/task.h"
#include "base/text.h"
#include "logger/text_handler.h"

namespace pelto::logger {
namespace {

// Names a level by its signed distance from a base: level 2 against kInfo (0) gives "INFO+2",
// level -8 against kDebug (-4) gives "DEBUG-4".
std::string LevelName(Level level, Level base, std::string_view name) {
  int delta = static_cast<int>(level) - static_cast<int>(base);
  if (delta == 0) return std::string(name);
  return fmt::format("{}{:+d}", name, delta);
}

class DescriptorWriter final : public Sink {
 public:
  DescriptorWriter(int fd, std::string_view name) : fd_(fd), name_(name) {}
  base::Status Write(std::string_view line) override {
    // Held for the whole loop, because a line may need several write calls and another thread's
    // line must not land between the pieces.
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // A signal interrupted the call before any byte was written, so the same bytes are tried
        // again.
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("write {}: {}", name_, std::strerror(errno)));
      }
      // A short write leaves the rest of the line for the next turn. If that turn fails, the part
      // already written stays in the output.
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

 private:
  const int fd_;
  // A view, not a copy: the name passed in must outlive the writer, as the string literals used
  // below do.
  const std::string_view name_;
  std::mutex mu_;
};

// "2026/01/02 15:04:05", local time: the date of a plain line.
std::string PlainDate(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the local tm, where localtime would share one static buffer between threads.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The handler of the default logger before set-up: "date time LEVEL msg k=v" lines.
class PlainHandler final : public Handler {
 public:
  explicit PlainHandler(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  bool Enabled(const base::Ctx&, Level level) const override { return level >= Level::kInfo; }

  base::Status Handle(const base::Ctx&, const Record& record) override {
    std::string line = PlainDate(record.time);
    line += ' ';
    line += LevelText(record.level);
    line += ' ';
    line += record.message;
    line += preformatted_;
    for (const Attr& a : record.attrs) AppendAttr(line, prefix_, a);
    line += '\n';
    return sink_->Write(line);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // Works on a copy, as other loggers may share this handler; the copy keeps the same sink.
    // Attributes are rendered now, under the current prefix, so a group opened later does not
    // rename them.
    auto h = std::make_shared<PlainHandler>(*this);
    for (const Attr& a : attrs) AppendAttr(h->preformatted_, prefix_, a);
    return h;
  }

  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    auto h = std::make_shared<PlainHandler>(*this);
    // Nested groups accumulate: "a" and then "b" give the prefix "a.b.".
    if (!name.empty()) h->prefix_ += name + ".";
    return h;
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::string preformatted_;
  std::string prefix_;
};

struct DefaultState {
  std::mutex mu;
  std::shared_ptr<Handler> handler;  // null: the plain start-up handler
  bool routed = false;               // plain lines go through `handler`
};

DefaultState& State() {
  static DefaultState* state = new DefaultState();  // used by threads that outlive main
  return *state;
}

// Every program that logs reports its task failures through the logger from the start.
[[maybe_unused]] const bool kFailuresReported = [] {
  InstallFailureReporter();
  return true;
}();

std::shared_ptr<Handler> PlainStartupHandler() {
  static std::shared_ptr<Handler>* h = new std::shared_ptr<Handler>(std::make_shared<PlainHandler>(StderrSink()));
  return *h;
}

}  // namespace

std::string LevelText(Level level) {
  const int v = static_cast<int>(level);
  // Each name covers the range from its own level up to the next, except that DEBUG also takes
  // everything below it: -2 is "DEBUG+2", 12 is "ERROR+4".
  if (v < static_cast<int>(Level::kInfo)) return LevelName(level, Level::kDebug, "DEBUG");
  if (v < static_cast<int>(Level::kWarn)) return LevelName(level, Level::kInfo, "INFO");
  if (v < static_cast<int>(Level::kError)) return LevelName(level, Level::kWarn, "WARN");
  return LevelName(level, Level::kError, "ERROR");
}

// --- Value ---

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  // Copies of the value share one immutable list. The pointer also lets Value be defined while
  // Attr, which contains a Value, is still incomplete.
  v.v_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

const std::vector<Attr>& Value::group() const {
  return *std::get<std::shared_ptr<const std::vector<Attr>>>(v_);
}

std::string Value::Text() const {
  // kind() is the variant's index cast to Kind, so the enumerators and the variant's alternatives
  // must stay in the same order.
  switch (kind()) {
    case Kind::kString:
      return string();
    case Kind::kInt:
      return std::to_string(int64());
    case Kind::kUint:
      return std::to_string(uint64());
    case Kind::kFloat:
      return base::FormatFloat(float64());
    case Kind::kBool:
      return boolean() ? "true" : "false";
    case Kind::kDuration:
      return base::FormatDuration(duration());
    case Kind::kTime:
      return FormatRfc3339Millis(time());
    case Kind::kError:
      return error().message();
    case Kind::kGroup: {
      std::string out = "[";
      bool first = true;
      for (const Attr& a : group()) {
        if (!first) out += ' ';
        first = false;
        out += a.key;
        out += '=';
        // Recurses into nested groups, giving for example "[method=GET user=[id=7]]"; an empty
        // group gives "[]".
        out += a.value.Text();
      }
      out += ']';
      return out;
    }
  }
  return {};
}

// --- Logger ---

void Logger::Log(const base::Ctx& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
                 Loc loc) const {
  // Checked first, so a dropped record costs no clock reading and no copy of the message.
  if (!handler_->Enabled(ctx, level)) return;
  Record r{base::SystemTime().Now(), level, std::string(msg), loc, std::move(attrs)};
  // A handler's failure has nowhere better to go than the line that was lost.
  (void)handler_->Handle(ctx, r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

Logger Default() {
  DefaultState& s = State();
  std::lock_guard lock(s.mu);
  // The returned Logger shares ownership of the handler, so it keeps working if another thread
  // replaces the default meanwhile.
  return Logger(s.handler ? s.handler : PlainStartupHandler());
}

void SetDefault(Logger logger) {
  DefaultState& s = State();
  // Both fields change under one lock, so Print cannot see routing switched on without its
  // handler.
  std::lock_guard lock(s.mu);
  s.handler = logger.handler();
  s.routed = true;
}

void ResetDefault() {
  DefaultState& s = State();
  std::lock_guard lock(s.mu);
  s.handler = nullptr;
  s.routed = false;
}

void Print(std::string_view line, std::source_location loc) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::shared_ptr<Handler> handler;
  {
    DefaultState& s = State();
    std::lock_guard lock(s.mu);
    // Only the pointer is taken under the lock. Handling the line after release keeps slow output
    // from blocking other threads, and lets a handler call Default() without deadlocking on this
    // mutex.
    if (s.routed) handler = s.handler;
  }
  const auto now = base::SystemTime().Now();
  if (handler) {
    if (!handler->Enabled(base::Ctx::Background(), Level::kInfo)) return;
    Record r{now, Level::kInfo, std::string(line), loc, {}};
    (void)handler->Handle(base::Ctx::Background(), r);
    return;
  }
  std::string out = PlainDate(now);
  out += ' ';
  out += line;
  out += '\n';
  (void)StderrSink()->Write(out);
}

void Fatal(std::string_view line, std::source_location loc) {
  Print(line, loc);
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output is
  // pushed out here.
  std::fflush(nullptr);
  std::_Exit(1);
}

void InstallFailureReporter() {
  base::SetFailureReporter([](std::string_view task, std::string_view what) {
    Error("❌ Background task failed", {{"task", task}, {"err", base::Error(std::string(what))}});
  });
}

std::shared_ptr<Sink> StderrSink() {
  // One writer for the process, so all users share its mutex. The pointer is never deleted, which
  // keeps the sink usable while static objects are being destroyed.
  static std::shared_ptr<Sink>* sink = new std::shared_ptr<Sink>(std::make_shared<DescriptorWriter>(STDERR_FILENO, "/dev/stderr"));
  return *sink;
}

std::shared_ptr<Sink> StdoutSink() {
  static std::shared_ptr<Sink>* sink =
      new std::shared_ptr<Sink>(std::make_shared<DescriptorWriter>(STDOUT_FILENO, "/dev/stdout"));
  return *sink;
}

}  // namespace pelto::logger
