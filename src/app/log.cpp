/*
 * Sends log output to a replaceable sink, or to the logger when that sink is empty. Both sinks
 * share one mutex, and writers copy theirs under it.
 */
#include "app/log.h"

#include <mutex>

namespace pelto::app {
namespace {

std::mutex g_mu;
LineSink g_line;
RecordSink g_record;

}  // namespace

void SetLogSinks(LineSink line, RecordSink record) {
  std::lock_guard lock(g_mu);
  g_line = std::move(line);
  g_record = std::move(record);
}

void LogLine(std::string_view line, std::source_location loc) {
  LineSink sink;
  {
    // Copying lets the sink run unlocked, so it may itself call SetLogSinks without deadlocking.
    std::lock_guard lock(g_mu);
    sink = g_line;
  }
  if (sink) return sink(line);
  logger::Print(line, loc);
}

void LogRecord(Level level, std::string_view msg, LogAttrs attrs, std::source_location loc) {
  RecordSink sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_record;
  }
  if (sink) return sink(level, msg, attrs);
  logger::Default().Log(base::Ctx::Background(), level, msg, std::move(attrs), loc);
}

}  // namespace pelto::app
