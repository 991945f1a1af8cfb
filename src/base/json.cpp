#include "base/json.h"

#include <cmath>

#include "base/text.h"
#include "base/utf8.h"

namespace pelto::base {
namespace {

void DumpValue(std::string& out, const Json& v, const DumpOptions& opt, int depth) {
  auto newline = [&](int d) {
    if (opt.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * opt.indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? FormatJsonNumber(d) : "null";
      return;
    }
    case Json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>(), opt.escape_html);
      return;
    case Json::value_t::binary:
      AppendJsonString(out, Base64Encode(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                                                          v.get_binary().size())));
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        DumpValue(out, e, opt, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJsonString(out, it.key(), opt.escape_html);
        out += opt.indent < 0 ? ":" : ": ";
        DumpValue(out, it.value(), opt, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

// Collects where and why the parser stopped, without throwing.
struct ErrorOnlySax : nlohmann::json_sax<Json> {
  std::size_t offset = 0;
  std::string reason;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    offset = position;  // counts the end of input as a character read; clamped below
    // The library's text reads "[json.exception.parse_error.101] parse error at line 1,
    // column 5: syntax error while parsing value - invalid literal; last read: 'tru'".
    // Keep the reason, drop the position prefix (we give the byte offset) and the
    // quoted input.
    std::string_view msg = ex.what();
    if (auto colon = msg.find(": "); colon != std::string_view::npos) msg.remove_prefix(colon + 2);
    if (auto last = msg.find("; last read"); last != std::string_view::npos) msg = msg.substr(0, last);
    reason = std::string(msg);
    return false;
  }
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in script text; always escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Dump(const Json& value, const DumpOptions& options) {
  std::string out;
  DumpValue(out, value, options, 0);
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  ErrorOnlySax sax;
  Json::sax_parse(text.begin(), text.end(), &sax);
  std::string reason = sax.reason.empty() ? std::string("syntax error") : sax.reason;
  std::size_t offset = std::min(sax.offset, text.size());
  return Fail(Error(fmt::format("invalid JSON: {} at byte {}", reason, offset)).WithDetail(JsonSyntaxError{offset}));
}

namespace json_detail {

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

Error TypeError(const Json& j, std::string_view path, std::string_view want) {
  if (path.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", KindOf(j), want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindOf(j), path, want);
}

const Json* FindKey(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it != object.end()) return &it.value();
  for (auto jt = object.begin(); jt != object.end(); ++jt) {
    if (EqualFoldAscii(jt.key(), key)) return &jt.value();
  }
  return nullptr;
}

std::string JoinPath(std::string_view base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return std::string(base) + "." + std::string(key);
}

}  // namespace json_detail
}  // namespace pelto::base
