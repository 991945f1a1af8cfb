// The spine's log output, through the structured logger (logger/logger.h): plain lines
// of the standard logger and structured records of the default logger, each with the
// source position of the call. Tests may capture both with SetLogSinks.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"

namespace pelto::app {

using logger::Attr;
using logger::Level;
using LogAttrs = std::vector<logger::Attr>;

using LineSink = std::function<void(std::string_view line)>;
using RecordSink = std::function<void(Level, std::string_view msg, const LogAttrs& attrs)>;

// Replaces the output (tests); empty sinks restore the logger.
void SetLogSinks(LineSink line, RecordSink record);

// A plain line of the standard logger.
void LogLine(std::string_view line, std::source_location loc = std::source_location::current());
template <typename... Args>
void Logf(logger::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  LogLine(fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

// A structured record of the default logger.
void LogRecord(Level level, std::string_view msg, LogAttrs attrs = {},
               std::source_location loc = std::source_location::current());

}  // namespace pelto::app
