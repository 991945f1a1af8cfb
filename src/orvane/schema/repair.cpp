#include "orvane/schema/repair.h"

#include <cctype>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace pelto::orvane::schema {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Drops a UTF-8 sequence that the cut left incomplete at the end of `s`.
void TrimCutUtf8(std::string& s) {
  size_t n = s.size();
  size_t back = 0;
  while (back < 4 && back < n && (static_cast<unsigned char>(s[n - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back == n) return;
  auto lead = static_cast<unsigned char>(s[n - 1 - back]);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (want > back + 1) s.resize(n - 1 - back);
}

class Repairer {
 public:
  explicit Repairer(std::string_view s) : s_(s) {}

  // nullopt: the input ended before the value began.
  Result<std::optional<std::string>> Value(int depth) {
    if (depth > 512) return Fail("json nesting too deep");
    SkipSpace();
    if (AtEnd()) return std::optional<std::string>();
    char c = s_[i_];
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"' || c == '\'') {
      auto str = String();
      return std::optional<std::string>(std::move(str));
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return Number();
    if (std::isalpha(static_cast<unsigned char>(c))) return Literal();
    return Fail(Errorf("unexpected character '{}' at offset {}", c, i_));
  }

  void SkipSpace() {
    while (!AtEnd()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (!AtEnd() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        auto end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        break;
      }
    }
  }

  bool AtEnd() const { return i_ >= s_.size(); }
  size_t pos() const { return i_; }

 private:
  static bool ValueStart(char c) {
    return c == '{' || c == '[' || c == '"' || c == '\'' || c == '-' || std::isalnum(static_cast<unsigned char>(c));
  }

  Result<std::optional<std::string>> Object(int depth) {
    ++i_;  // '{'
    std::string out = "{";
    bool first = true;
    while (true) {
      SkipSpace();
      if (AtEnd()) break;
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        break;
      }
      if (c == ']') {  // a mismatched closer ends this object
        break;
      }
      if (c == ',') {
        ++i_;
        continue;
      }
      std::string key;
      if (c == '"' || c == '\'') {
        bool closed = false;
        key = String(&closed);
        if (!closed) break;  // the key itself was cut
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
        std::string bare;
        while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '$'))
          bare += s_[i_++];
        if (AtEnd()) break;
        key.clear();
        base::AppendJsonString(key, bare);
      } else {
        return Fail(Errorf("unexpected character '{}' at offset {}", c, i_));
      }
      SkipSpace();
      if (AtEnd()) break;
      if (s_[i_] == ':') {
        ++i_;
      } else if (!ValueStart(s_[i_])) {
        return Fail(Errorf("expected ':' after object key at offset {}", i_));
      }
      PELTO_ASSIGN_OR_RETURN(auto value, Value(depth + 1));
      if (!value) break;  // the value was cut before it began
      if (!first) out += ',';
      first = false;
      out += key;
      out += ':';
      out += *value;
    }
    out += '}';
    return std::optional<std::string>(std::move(out));
  }

  Result<std::optional<std::string>> Array(int depth) {
    ++i_;  // '['
    std::string out = "[";
    bool first = true;
    while (true) {
      SkipSpace();
      if (AtEnd()) break;
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      if (c == '}') break;
      if (c == ',') {
        ++i_;
        continue;
      }
      PELTO_ASSIGN_OR_RETURN(auto value, Value(depth + 1));
      if (!value) break;
      if (!first) out += ',';
      first = false;
      out += *value;
    }
    out += ']';
    return std::optional<std::string>(std::move(out));
  }

  // Reads a string (double or single quoted) and writes it as a valid JSON string.
  std::string String(bool* closed = nullptr) {
    char quote = s_[i_++];
    std::string out = "\"";
    bool done = false;
    while (!AtEnd()) {
      char c = s_[i_];
      if (c == quote) {
        ++i_;
        done = true;
        break;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) {  // a cut escape
          ++i_;
          break;
        }
        char e = s_[i_ + 1];
        if (e == 'u') {
          size_t n = 0;
          while (n < 4 && i_ + 2 + n < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_ + 2 + n]))) ++n;
          if (n == 4) {
            // A surrogate without its partner is no character: strict parsers refuse
            // it, so it reads as U+FFFD.
            unsigned cp = std::stoul(std::string(s_.substr(i_ + 2, 4)), nullptr, 16);
            bool high = cp >= 0xD800 && cp <= 0xDBFF;
            bool low = cp >= 0xDC00 && cp <= 0xDFFF;
            if (high && LowSurrogateAt(i_ + 6)) {
              out.append(s_.substr(i_, 12));
              i_ += 12;
            } else if (high && CutEscapeAt(i_ + 6)) {  // the pair was cut: drop its half
              i_ = s_.size();
            } else if (high || low) {
              out += "\\ufffd";
              i_ += 6;
            } else {
              out.append(s_.substr(i_, 6));
              i_ += 6;
            }
          } else if (i_ + 2 + n >= s_.size()) {  // cut inside the escape
            i_ = s_.size();
          } else {  // not an escape: keep the backslash as text
            out += "\\\\";
            ++i_;
          }
          continue;
        }
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          out += '\\';
          out += e;
        } else if (e == '\'') {
          out += '\'';
        } else {
          // Not an escape: the backslash is text, and what follows it is read as any
          // other character (a raw control character still needs escaping).
          out += "\\\\";
          ++i_;
          continue;
        }
        i_ += 2;
        continue;
      }
      if (c == '"') {  // inside a single-quoted string
        out += "\\\"";
      } else if (static_cast<unsigned char>(c) < 0x20) {
        switch (c) {
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default: {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[(c >> 4) & 15];
            out += kHex[c & 15];
          }
        }
      } else {
        out += c;
      }
      ++i_;
    }
    if (!done) TrimCutUtf8(out);
    // Models do send stray bytes; the repaired text must still be JSON.
    if (!base::IsValidUtf8(out)) out = base::ToValidUtf8(out);
    out += '"';
    if (closed != nullptr) *closed = done;
    return out;
  }

  // Whether a complete \uDC00..\uDFFF escape starts at `at`.
  bool LowSurrogateAt(size_t at) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return false;
    for (size_t k = at + 2; k < at + 6; ++k) {
      if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) return false;
    }
    unsigned cp = std::stoul(std::string(s_.substr(at + 2, 4)), nullptr, 16);
    return cp >= 0xDC00 && cp <= 0xDFFF;
  }

  // Whether the text from `at` is all there is and could begin a \u escape.
  bool CutEscapeAt(size_t at) const {
    if (at >= s_.size() || s_.size() - at >= 6) return at >= s_.size();
    if (s_[at] != '\\') return false;
    if (at + 1 < s_.size() && s_[at + 1] != 'u') return false;
    for (size_t k = at + 2; k < s_.size(); ++k) {
      if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) return false;
    }
    return true;
  }

  Result<std::optional<std::string>> Number() {
    size_t start = i_;
    while (!AtEnd()) {
      char c = s_[i_];
      if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++i_;
      } else {
        break;
      }
    }
    std::string n(s_.substr(start, i_ - start));
    // Trim what a cut number may end with.
    while (!n.empty() && (n.back() == '.' || n.back() == 'e' || n.back() == 'E' || n.back() == '+' || n.back() == '-'))
      n.pop_back();
    if (n.empty()) {
      if (AtEnd()) return std::optional<std::string>();
      return Fail(Errorf("invalid number at offset {}", start));
    }
    if (!base::ParseJson(n)) return Fail(Errorf("invalid number \"{}\" at offset {}", n, start));
    return std::optional<std::string>(std::move(n));
  }

  Result<std::optional<std::string>> Literal() {
    size_t start = i_;
    while (!AtEnd() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    std::string word(s_.substr(start, i_ - start));
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"true", "true"}, {"false", "false"}, {"null", "null"},
        {"True", "true"}, {"False", "false"}, {"None", "null"}};
    for (const auto& [spelling, json] : kWords) {
      if (word == spelling) return std::optional<std::string>(std::string(json));
    }
    if (AtEnd()) {  // a literal cut short
      for (const auto& [spelling, json] : kWords) {
        if (spelling.starts_with(word)) return std::optional<std::string>(std::string(json));
      }
    }
    return Fail(Errorf("unexpected word \"{}\" at offset {}", word, start));
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The text inside a Markdown code fence, or the text itself.
std::string_view StripFence(std::string_view text) {
  size_t open = text.find("```");
  if (open == std::string_view::npos) return text;
  // Only when nothing but blanks or prose precedes a fence that starts a line.
  size_t body = text.find('\n', open);
  if (body == std::string_view::npos) return std::string_view();  // only the fence's first line so far
  std::string_view rest = text.substr(body + 1);
  size_t close = rest.find("```");
  return close == std::string_view::npos ? rest : rest.substr(0, close);
}

}  // namespace

Result<std::string> RepairJson(std::string_view text) {
  std::string_view body = text;
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '`') body = StripFence(body);
  first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail("no JSON value found");
  char c = body[first];
  bool starts_value = c == '{' || c == '[' || c == '"' || c == '\'' || c == '-' ||
                      std::isdigit(static_cast<unsigned char>(c));
  if (!starts_value) {
    // Prose first ("Here is the JSON: {...}"), or a literal.
    size_t brace = body.find_first_of("{[", first);
    if (brace != std::string_view::npos) {
      body = body.substr(brace);
    } else if (!std::isalpha(static_cast<unsigned char>(c))) {
      return Fail("no JSON value found");
    }
  }
  Repairer r(body);
  PELTO_ASSIGN_OR_RETURN(auto value, r.Value(0));
  if (!value) return Fail("no JSON value found");
  return std::move(*value);
}

}  // namespace pelto::orvane::schema
