/*
 * Turns a log record into one line of key=value text and hands it to the sink. Format writes the
 * fixed fields, then the pairs WithAttrs rendered earlier, then the record's own attributes, with
 * AppendAttr flattening groups into dotted keys. Attribute keys and values pass through
 * AppendMaybeQuoted, which leaves plain text bare and escapes the rest. WithAttrs and WithGroup
 * change a copy, so the handler they are called on keeps its output.
 */
#include "logger/text_handler.h"

#include <ctime>

#include "base/utf8.h"

namespace pelto::logger {
namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backslash does not ask for quotes by itself: a\b is written bare, and doubled only in
      // text quoted for another reason.
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    std::size_t n = base::Utf8SequenceLength(s, i);
    if (n == 0) return true;
    // U+0085, U+00A0 (spaces) and U+2028, U+2029 (line breaks) would split the line visually.
    std::string_view seq = s.substr(i, n);
    if (seq == "\xC2\x85" || seq == "\xC2\xA0" || seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = base::Utf8SequenceLength(s, i);
      std::string_view seq = s.substr(i, n);
      // The same four sequences as in NeedsQuoting: one listed only there would get quotes but no
      // escape.
      if (n == 0 || seq == "\xC2\x85" || seq == "\xC2\xA0" || seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
        if (n == 0) {
          out += fmt::format("\\x{:02x}", c);
          // One byte is consumed, so the bytes after a bad one are decoded afresh.
          ++i;
        } else {
          // Escape the code point itself.
          std::uint32_t cp = n == 2 ? ((c & 0x1F) << 6) | (s[i + 1] & 0x3F)
                                    : ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
          out += fmt::format("\\u{:04x}", cp);
          i += n;
        }
        continue;
      }
      out.append(seq);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Recurses into groups: prefix "http." and group "req" with member "id" give http.req.id. An empty
// group writes nothing, and a group without a key puts its members directly under the caller's
// prefix.
void AppendAttr(std::string& out, std::string_view prefix, const Attr& attr) {
  if (attr.value.kind() == Value::Kind::kGroup) {
    const auto& members = attr.value.group();
    if (members.empty()) return;
    std::string inner(prefix);
    if (!attr.key.empty()) {
      inner += attr.key;
      inner += '.';
    }
    for (const Attr& a : members) AppendAttr(out, inner, a);
    return;
  }
  out += ' ';
  std::string key(prefix);
  key += attr.key;
  AppendMaybeQuoted(out, key);
  out += '=';
  if (attr.value.kind() == Value::Kind::kString) {
    AppendMaybeQuoted(out, attr.value.string());
  } else {
    AppendMaybeQuoted(out, attr.value.Text());
  }
}

std::string FormatRfc3339Millis(SystemTime t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division rounds toward zero, so a time before 1970 can leave a negative rest: -1 ms gives 0 s
  // and -1, corrected to -1 s and 999.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that neither part is negative: -12600 s becomes -03:30.
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03d}{}", date, millis, zone);
}

std::string_view ShortSourcePath(std::string_view file) {
  // The last match wins: /a/src/b/src/c.cpp gives src/c.cpp. The result is a view into `file`.
  auto pos = file.rfind("/src/");
  if (pos != std::string_view::npos) return file.substr(pos + 1);
  if (file.starts_with("src/")) return file;
  return file;
}

TextHandler::TextHandler(std::shared_ptr<Sink> sink, HandlerOptions options)
    : sink_(std::move(sink)), options_(options) {}

bool TextHandler::Enabled(const base::Ctx&, Level level) const { return level >= options_.level; }

std::string TextHandler::Format(const Record& record) const {
  std::string line = "time=";
  line += FormatRfc3339Millis(record.time);
  line += " level=";
  line += LevelText(record.level);
  if (options_.add_source && record.source.line() != 0) {
    line += " source=";
    AppendMaybeQuoted(line, fmt::format("{}:{}", ShortSourcePath(record.source.file_name()), record.source.line()));
  }
  line += " msg=";
  AppendMaybeQuoted(line, record.message);
  line += preformatted_;
  for (const Attr& a : record.attrs) AppendAttr(line, prefix_, a);
  line += '\n';
  return line;
}

base::Status TextHandler::Handle(const base::Ctx&, const Record& record) { return sink_->Write(Format(record)); }

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  // Rendered with the groups open now; a later WithGroup does not reach these pairs. WithAttrs
  // a=1, then WithGroup g, then a record's b=2 gives a=1 g.b=2.
  for (const Attr& a : attrs) AppendAttr(h->preformatted_, prefix_, a);
  return h;
}

std::shared_ptr<Handler> TextHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<TextHandler>(*this);
  if (!name.empty()) {
    h->prefix_ += name;
    h->prefix_ += '.';
  }
  return h;
}

}  // namespace pelto::logger
