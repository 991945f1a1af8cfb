// The root context's log output until and unless the structured logger takes over:
// plain lines (date, time, message) and structured records (level, message, attributes)
// on standard error. The logger module replaces both sinks when crash reporting is set
// up, so every line ends in one handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelto::app {

using LogAttrs = std::vector<std::pair<std::string, std::string>>;
enum class Level { kInfo, kWarn, kError };

using LineSink = std::function<void(std::string_view line)>;
using RecordSink = std::function<void(Level, std::string_view msg, const LogAttrs& attrs)>;

// Replace the sinks (empty restores the defaults). Call before other threads log.
void SetLogSinks(LineSink line, RecordSink record);

// A plain line of the standard logger.
void LogLine(std::string_view line);
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// A structured record of the default logger.
void LogRecord(Level level, std::string_view msg, const LogAttrs& attrs = {});

}  // namespace pelto::app
