// The text handler: one line of key=value pairs per record.
//
//   time=2026-01-02T15:04:05.000+01:00 level=INFO source=src/main/main.cpp:42 msg="✅ Ready" port=8080
//
// time, level, source (file and line of the logging call) and msg come first, then the
// attributes added with WithAttrs, then the record's own; groups prefix their keys with
// "name.". A key or text value is quoted (with backslash escapes) when it is empty or
// holds a space, '=', '"', a control character or invalid UTF-8.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace pelto::logger {

struct HandlerOptions {
  Level level = Level::kInfo;  // records below are dropped
  bool add_source = true;
};

class TextHandler final : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<Sink> sink, HandlerOptions options = {});

  bool Enabled(const base::Ctx& ctx, Level level) const override;
  base::Status Handle(const base::Ctx& ctx, const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

  // The line Handle() writes, newline included.
  std::string Format(const Record& record) const;

 private:
  std::shared_ptr<Sink> sink_;
  HandlerOptions options_;
  std::string preformatted_;  // " k=v" pairs of WithAttrs
  std::string prefix_;        // "group." of WithGroup
};

// --- shared text helpers ---

// Appends " key=value" (a group expands into one pair per member).
void AppendAttr(std::string& out, std::string_view prefix, const Attr& attr);
// Appends `s`, quoted when the key=value form needs it.
void AppendMaybeQuoted(std::string& out, std::string_view s);
// "2026-01-02T15:04:05.000+01:00", local time.
std::string FormatRfc3339Millis(SystemTime t);
// "src/net/http.cpp" from a compiler path (the part from the last "src/" on).
std::string_view ShortSourcePath(std::string_view file);

}  // namespace pelto::logger
