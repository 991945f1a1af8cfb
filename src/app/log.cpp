#include "app/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "lifecycle/manager.h"

namespace pelto::app {
namespace {

std::mutex g_mu;
LineSink g_line;
RecordSink g_record;

std::string Quote(std::string_view v) {
  bool plain = !v.empty();
  for (char c : v) {
    if (c == ' ' || c == '=' || c == '"' || static_cast<unsigned char>(c) < 0x20) plain = false;
  }
  if (plain) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

void DefaultRecord(Level level, std::string_view msg, const LogAttrs& attrs) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = fmt::format("time={} level={} msg={}", stamp,
                                 level == Level::kInfo ? "INFO" : level == Level::kWarn ? "WARN" : "ERROR", Quote(msg));
  for (const auto& [k, v] : attrs) line += fmt::format(" {}={}", k, Quote(v));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void SetLogSinks(LineSink line, RecordSink record) {
  std::lock_guard lock(g_mu);
  g_line = std::move(line);
  g_record = std::move(record);
}

void LogLine(std::string_view line) {
  LineSink sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_line;
  }
  if (sink) return sink(line);
  lifecycle::StderrLine(line);
}

void LogRecord(Level level, std::string_view msg, const LogAttrs& attrs) {
  RecordSink sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_record;
  }
  if (sink) return sink(level, msg, attrs);
  DefaultRecord(level, msg, attrs);
}

}  // namespace pelto::app
