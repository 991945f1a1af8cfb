// The structured logger.
//
// A record is a time, a level, a message, the source position of the logging call and a
// list of attributes (key and typed value). Loggers hand records to a Handler; the
// process has one default logger, used by the free functions below:
//
//   logger::Info("✅ Database ready", {{"path", path}, {"took", elapsed}});
//   logger::Error("failed to sync deposits", {{"err", err}, {"attempt", 3}});
//   logger::Printf("[Cashback] period {} settled", period);   // a plain line
//
// Until the structured handler is installed (crashreport::InitSentry) the default logger writes the
// plain form "2026/01/02 15:04:05 message" on standard error (records add their level
// and attributes after the date); afterwards plain lines pass through the default
// handler as info records. Debug records are dropped at the default level.
//
// Everything here is safe to use from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::logger {

// Levels on the usual structured-logging scale; values in between are allowed.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels in between as "INFO+2", "ERROR+4".
std::string LevelText(Level level);

struct Attr;
using SystemTime = std::chrono::system_clock::time_point;

// A typed attribute value.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kError, kGroup };

  Value() : v_(std::string()) {}
  Value(std::string v) : v_(std::move(v)) {}                   // NOLINT: implicit on purpose
  Value(std::string_view v) : v_(std::string(v)) {}            // NOLINT
  Value(const char* v) : v_(std::string(v ? v : "")) {}        // NOLINT
  Value(bool v) : v_(v) {}                                     // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}             // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}            // NOLINT
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}                   // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)                  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(SystemTime t) : v_(t) {}                               // NOLINT
  Value(base::Error e) : v_(std::move(e)) {}                   // NOLINT
  // A group: the attributes are written as "name.key=value".
  static Value Group(std::vector<Attr> attrs);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& string() const { return std::get<std::string>(v_); }
  std::int64_t int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t uint64() const { return std::get<std::uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(v_); }
  SystemTime time() const { return std::get<SystemTime>(v_); }
  const base::Error& error() const { return std::get<base::Error>(v_); }
  const std::vector<Attr>& group() const;

  // The plain text form: numbers as %v prints them, durations as "1.2s", times in
  // RFC 3339, errors as their message; a group as "[k=v k2=v2]".
  std::string Text() const;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds,
               SystemTime, base::Error, std::shared_ptr<const std::vector<Attr>>>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr{std::move(key), Value::Group(std::move(attrs))};
}

struct Record {
  SystemTime time;
  Level level = Level::kInfo;
  std::string message;
  std::source_location source;
  std::vector<Attr> attrs;
};

// Receives records. Implementations must be safe to call from any thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const base::Ctx& ctx, Level level) const = 0;
  // Called only for records Enabled() let through.
  virtual base::Status Handle(const base::Ctx& ctx, const Record& record) = 0;
  // A handler that adds `attrs` to every record (after the record's time, level, source
  // and message, before its own attributes).
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts the attributes that follow under `name` ("name.key=value").
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

class Logger {
 public:
  using Loc = std::source_location;

  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Debug(std::string_view msg, std::vector<Attr> attrs = {}, Loc loc = Loc::current()) const {
    Log(base::Ctx::Background(), Level::kDebug, msg, std::move(attrs), loc);
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}, Loc loc = Loc::current()) const {
    Log(base::Ctx::Background(), Level::kInfo, msg, std::move(attrs), loc);
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}, Loc loc = Loc::current()) const {
    Log(base::Ctx::Background(), Level::kWarn, msg, std::move(attrs), loc);
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}, Loc loc = Loc::current()) const {
    Log(base::Ctx::Background(), Level::kError, msg, std::move(attrs), loc);
  }
  void Log(const base::Ctx& ctx, Level level, std::string_view msg, std::vector<Attr> attrs = {},
           Loc loc = Loc::current()) const;

  bool Enabled(Level level) const { return handler_->Enabled(base::Ctx::Background(), level); }
  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide default logger.
Logger Default();
// Makes `logger` the default; plain lines then pass through its handler as info records.
void SetDefault(Logger logger);
// Back to the start-up state (plain lines on standard error). For tests.
void ResetDefault();

inline void Debug(std::string_view msg, std::vector<Attr> attrs = {}, Logger::Loc loc = Logger::Loc::current()) {
  Default().Log(base::Ctx::Background(), Level::kDebug, msg, std::move(attrs), loc);
}
inline void Info(std::string_view msg, std::vector<Attr> attrs = {}, Logger::Loc loc = Logger::Loc::current()) {
  Default().Log(base::Ctx::Background(), Level::kInfo, msg, std::move(attrs), loc);
}
inline void Warn(std::string_view msg, std::vector<Attr> attrs = {}, Logger::Loc loc = Logger::Loc::current()) {
  Default().Log(base::Ctx::Background(), Level::kWarn, msg, std::move(attrs), loc);
}
inline void Error(std::string_view msg, std::vector<Attr> attrs = {}, Logger::Loc loc = Logger::Loc::current()) {
  Default().Log(base::Ctx::Background(), Level::kError, msg, std::move(attrs), loc);
}

// --- plain lines (the standard logger) ---

// Writes one plain line (a trailing newline is dropped): "date time line" on standard
// error before set-up, an info record through the default handler after it.
void Print(std::string_view line, std::source_location loc = std::source_location::current());

// A format string ({fmt} syntax) that also remembers where it was written.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// Printf("🚀 Starting {} services", n): a formatted plain line.
template <typename... Args>
void Printf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Print(fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

// Writes the line, then ends the process with status 1 (no cleanups run).
template <typename... Args>
[[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args);
[[noreturn]] void Fatal(std::string_view line, std::source_location loc = std::source_location::current());

template <typename... Args>
[[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Fatal(fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

// --- output ---

// Where handlers write their lines. Write() gets one whole line, newline included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Write(std::string_view line) = 0;
};

// Standard error; lines of concurrent writers never interleave.
std::shared_ptr<Sink> StderrSink();
// Standard output, the same way: where the chain-tool layer writes its problems and
// progress by default (docs/chain-access.md).
std::shared_ptr<Sink> StdoutSink();

// Makes failures of background tasks (base::TaskGroup, base::Detach) error records of
// the default logger. Done when the program starts; tests that replace the reporter
// call it to put it back.
void InstallFailureReporter();

}  // namespace pelto::logger
