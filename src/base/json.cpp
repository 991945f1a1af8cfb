#include "base/json.h"

#include <array>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace pelto::base {
namespace {

// Iterative so that the depth of a value never decides the depth of the call stack: a
// value built in code is not bound by the parse limit.
class Dumper {
 public:
  Dumper(std::string& out, const DumpOptions& opt) : out_(out), opt_(opt) {}

  void Run(const Json& root) {
    Open(root);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.container->cend()) {
        bool object = top.container->is_object();
        stack_.pop_back();
        Newline(stack_.size());
        out_ += object ? '}' : ']';
        continue;
      }
      if (top.next != top.container->cbegin()) out_ += ',';
      Newline(stack_.size());
      if (top.container->is_object()) {
        AppendJsonString(out_, top.next.key(), opt_.escape_html);
        out_ += opt_.indent < 0 ? ":" : ": ";
      }
      const Json& child = *top.next;
      ++top.next;
      Open(child);  // may grow the stack: `top` is not used after this
    }
  }

 private:
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };

  void Newline(std::size_t depth) {
    if (opt_.indent < 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(opt_.indent), ' ');
  }

  // Writes a scalar or an empty container whole; opens any other container.
  void Open(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        out_ += std::isfinite(d) ? FormatJsonNumber(d) : "null";
        return;
      }
      case Json::value_t::string:
        AppendJsonString(out_, v.get_ref<const std::string&>(), opt_.escape_html);
        return;
      case Json::value_t::binary:
        AppendJsonString(out_, Base64Encode(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                                                             v.get_binary().size())));
        return;
      case Json::value_t::array:
      case Json::value_t::object:
        if (v.empty()) {
          out_ += v.is_object() ? "{}" : "[]";
          return;
        }
        out_ += v.is_object() ? '{' : '[';
        stack_.push_back(Frame{.container = &v, .next = v.cbegin()});
        return;
    }
  }

  std::string& out_;
  const DumpOptions& opt_;
  std::vector<Frame> stack_;
};

// Builds the value in one pass, refusing nesting deeper than kMaxJsonDepth before it
// is built (copies, comparisons and destruction of a value recurse on its depth), and
// keeps where and why the text stopped being JSON.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::size_t error_offset = 0;
  std::string error_reason;
  bool too_deep = false;

  bool null() override { return Put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return Put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return Put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return Put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return Put(Json(v)) != nullptr; }
  bool string(string_t& v) override { return Put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override { return Put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_offset = position;  // counts the end of input as a character read; clamped by the caller
    // The library's text reads "[json.exception.parse_error.101] parse error at line 1,
    // column 5: syntax error while parsing value - invalid literal; last read: 'tru'".
    // Keep the reason, drop the position prefix (we give the byte offset) and the
    // quoted input.
    std::string_view msg = ex.what();
    if (auto colon = msg.find(": "); colon != std::string_view::npos) msg.remove_prefix(colon + 2);
    if (auto last = msg.find("; last read"); last != std::string_view::npos) msg = msg.substr(0, last);
    error_reason = std::string(msg);
    return false;
  }

 private:
  // Places a finished value where the text puts it: the root, the next array element or
  // the member whose key came last.
  Json* Put(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool Open(Json empty) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep = true;
      return false;
    }
    open_.push_back(Put(std::move(empty)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;  // the containers not yet closed, outermost first
  Json* member_ = nullptr;
};

// Where the first container deeper than kMaxJsonDepth opens, counted as the parser
// counts (bytes read, the bracket included). Only asked after the parser refused one.
std::size_t TooDeepOffset(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

namespace {

// Bytes that stand in a JSON string as they are: printable ASCII but the quote and the
// backslash (and "<", ">", "&" when those are escaped). Everything else needs a look.
constexpr std::array<bool, 256> PlainBytes(bool escape_html) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
  }
  return t;
}
constexpr std::array<bool, 256> kPlain = PlainBytes(false);
constexpr std::array<bool, 256> kPlainHtml = PlainBytes(true);

// Whether any of eight bytes needs a look, without looking at each (text is mostly
// plain, and this is every reply's inner loop).
bool AnySpecial(std::uint64_t x, bool escape_html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t hit = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) | has_zero(x ^ (kOnes * '"')) |
                      has_zero(x ^ (kOnes * '\\'));
  if (escape_html) hit |= has_zero(x ^ (kOnes * '<')) | has_zero(x ^ (kOnes * '>')) | has_zero(x ^ (kOnes * '&'));
  return hit != 0;
}

// Input bytes handled per growth of the output: each becomes at most six ("\u00XX"), so
// a long text never reserves more than this much ahead.
constexpr std::size_t kEscapeChunk = 4096;

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto& plain = escape_html ? kPlainHtml : kPlain;
  std::size_t i = 0;
  bool opened = false;
  do {
    const std::size_t stop = i + std::min(s.size() - i, kEscapeChunk);
    const std::size_t at = out.size();
    // A sequence that starts before `stop` may end up to three bytes after it; the quotes
    // and that overhang are the slack.
    out.resize_and_overwrite(at + (stop - i) * 6 + 16, [&](char* p, std::size_t) {
      char* o = p + at;
      if (!opened) {
        *o++ = '"';
        opened = true;
      }
      while (i < stop) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (plain[c]) {
          std::size_t end = i + 1;
          while (end + 8 <= stop) {
            std::uint64_t x;
            std::memcpy(&x, s.data() + end, 8);
            if (AnySpecial(x, escape_html)) break;
            end += 8;
          }
          while (end < stop && plain[static_cast<unsigned char>(s[end])]) ++end;
          std::memcpy(o, s.data() + i, end - i);
          o += end - i;
          i = end;
          continue;
        }
        if (c < 0x80) {
          *o++ = '\\';
          switch (c) {
            case '"': *o++ = '"'; break;
            case '\\': *o++ = '\\'; break;
            case '\n': *o++ = 'n'; break;
            case '\r': *o++ = 'r'; break;
            case '\t': *o++ = 't'; break;
            case '\b': *o++ = 'b'; break;
            case '\f': *o++ = 'f'; break;
            default:
              *o++ = 'u';
              *o++ = '0';
              *o++ = '0';
              *o++ = kHex[c >> 4];
              *o++ = kHex[c & 15];
          }
          ++i;
          continue;
        }
        std::size_t n = Utf8SequenceLength(s, i);
        if (n == 0) {
          std::memcpy(o, "\\ufffd", 6);
          o += 6;
          ++i;
          continue;
        }
        // U+2028 and U+2029 end lines in script text; always escaped.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
          std::memcpy(o, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
          o += 6;
        } else {
          std::memcpy(o, s.data() + i, n);
          o += n;
        }
        i += n;
      }
      if (i == s.size()) *o++ = '"';
      return static_cast<std::size_t>(o - p);
    });
  } while (i < s.size());
}

std::string Dump(const Json& value, const DumpOptions& options) {
  std::string out;
  Dumper(out, options).Run(value);
  return out;
}

void DumpTo(std::string& out, const Json& value, const DumpOptions& options) { Dumper(out, options).Run(value); }

Json SortKeys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(SortKeys(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<Json::const_iterator> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
  Json out = Json::object();
  for (const auto& m : members) out[m.key()] = SortKeys(m.value());
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  DomBuilder dom;
  if (Json::sax_parse(text.begin(), text.end(), &dom)) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so "[1]\0anything"
    // would pass as "[1]"; no JSON text holds one outside a failed string.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      return Fail(Error(fmt::format("invalid JSON: syntax error - unexpected NUL byte after the value at byte {}", nul))
                      .WithDetail(JsonSyntaxError{nul}));
    }
    return std::move(dom.root);
  }
  std::string reason;
  std::size_t offset = 0;
  if (dom.too_deep) {
    reason = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
    offset = TooDeepOffset(text);
  } else {
    reason = dom.error_reason.empty() ? std::string("syntax error") : dom.error_reason;
    offset = std::min(dom.error_offset, text.size());
  }
  return Fail(Error(fmt::format("invalid JSON: {} at byte {}", reason, offset)).WithDetail(JsonSyntaxError{offset}));
}

namespace {

std::string KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace

Error JsonTypeError(const Json& j, std::string_view path, std::string_view want) {
  if (path.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", KindOf(j), want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindOf(j), path, want);
}

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // One pass, no copy of the key: every decoded field of every page argument comes here.
  const Json* folded = nullptr;
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    if (name == key) return &value;
    if (folded == nullptr && EqualFoldAscii(name, key)) folded = &value;
  }
  return folded;
}

namespace json_detail {

std::string JoinPath(std::string_view base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return std::string(base) + "." + std::string(key);
}

}  // namespace json_detail
}  // namespace pelto::base
