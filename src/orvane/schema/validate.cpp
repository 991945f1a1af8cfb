// The validator of Schema: exactly the keywords that Schema can hold, with the
// meaning that JSON Schema (draft 7) gives them. "description" is an annotation;
// "format" checks the common formats it knows and passes any other.
#include <cmath>
#include <regex>

#include "base/text.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::schema {

using base::Error;
using base::Errorf;

namespace {

struct Failure {
  std::string keyword;  // location of the keyword in the schema: "/properties/age/type"
  std::string message;
};

// A name as one JSON-pointer token.
std::string Token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

bool KnownType(std::string_view t) {
  return t.empty() || t == "object" || t == "array" || t == "string" || t == "integer" || t == "number" ||
         t == "boolean" || t == "null";
}

std::optional<Error> Compile(const Schema& s, const std::string& at) {
  if (!KnownType(s.type)) return Errorf("{}/type: unknown type \"{}\"", at, s.type);
  if (s.min_length && *s.min_length < 0) return Errorf("{}/minLength: must not be negative", at);
  if (s.max_length && *s.max_length < 0) return Errorf("{}/maxLength: must not be negative", at);
  if (s.minimum && !std::isfinite(*s.minimum)) return Errorf("{}/minimum: must be a finite number", at);
  if (s.maximum && !std::isfinite(*s.maximum)) return Errorf("{}/maximum: must be a finite number", at);
  if (s.properties) {
    for (const auto& [name, p] : *s.properties)
      if (auto e = Compile(p, at + "/properties/" + Token(name))) return e;
  }
  if (s.items)
    if (auto e = Compile(*s.items, at + "/items")) return e;
  return std::nullopt;
}

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "unknown";
  }
}

bool TypeMatches(const Json& v, std::string_view type) {
  std::string kind = KindOf(v);
  if (type == "number") return kind == "number" || kind == "integer";
  return kind == type;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Quote(const Json& v) { return base::Dump(v); }

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(std::string_view s) {
  static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})$)");
  std::cmatch m;
  if (!std::regex_match(s.begin(), s.end(), m, re)) return false;
  int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return false;
  int max = kDays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0);
  return d <= max;
}

bool ValidTime(std::string_view s) {
  static const std::regex re(R"(^(\d{2}):(\d{2}):(\d{2})(\.\d+)?([zZ]|[+-](\d{2}):(\d{2}))$)");
  std::cmatch m;
  if (!std::regex_match(s.begin(), s.end(), m, re)) return false;
  int h = std::stoi(m[1]), mi = std::stoi(m[2]), sec = std::stoi(m[3]);
  if (h > 23 || mi > 59 || sec > 60) return false;
  if (m[6].matched && (std::stoi(m[6]) > 23 || std::stoi(m[7]) > 59)) return false;
  return true;
}

bool ValidFormat(std::string_view format, std::string_view s) {
  if (format == "date") return ValidDate(s);
  if (format == "time") return ValidTime(s);
  if (format == "date-time") {
    auto t = s.find_first_of("Tt");
    return t != std::string_view::npos && ValidDate(s.substr(0, t)) && ValidTime(s.substr(t + 1));
  }
  if (format == "email") {
    static const std::regex re(R"(^[^@\s]+@[^@\s.]+(\.[^@\s.]+)*$)");
    return std::regex_match(s.begin(), s.end(), re);
  }
  if (format == "ipv4") {
    static const std::regex re(R"(^(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})$)");
    std::cmatch m;
    if (!std::regex_match(s.begin(), s.end(), m, re)) return false;
    for (int i = 1; i <= 4; ++i)
      if (std::stoi(m[i]) > 255) return false;
    return true;
  }
  if (format == "uuid") {
    static const std::regex re(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
    return std::regex_match(s.begin(), s.end(), re);
  }
  if (format == "uri") {
    static const std::regex re(R"(^[A-Za-z][A-Za-z0-9+.\-]*:[^\s]*$)");
    return std::regex_match(s.begin(), s.end(), re);
  }
  return true;
}

void Check(const Json& v, const Schema& s, const std::string& at, const std::string& where,
           std::vector<Failure>& out) {
  auto fail = [&](std::string_view keyword, std::string message) {
    out.push_back({at + "/" + std::string(keyword), "at '" + where + "': " + std::move(message)});
  };
  if (!s.type.empty() && !TypeMatches(v, s.type)) {
    fail("type", "got " + KindOf(v) + ", want " + s.type);
  }
  if (!s.enum_values.empty()) {
    bool found = false;
    for (const auto& e : s.enum_values) found = found || JsonEqual(v, e);
    if (!found) {
      std::string list;
      for (const auto& e : s.enum_values) list += (list.empty() ? "" : ", ") + Quote(e);
      fail("enum", "value must be one of " + list);
    }
  }
  if (v.is_number()) {
    double d = v.get<double>();
    if (s.minimum && d < *s.minimum)
      fail("minimum", "must be >= " + base::FormatFloat(*s.minimum) + " but found " + base::FormatFloat(d));
    if (s.maximum && d > *s.maximum)
      fail("maximum", "must be <= " + base::FormatFloat(*s.maximum) + " but found " + base::FormatFloat(d));
  }
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    auto n = static_cast<std::int64_t>(CodePoints(text));
    if (s.min_length && n < *s.min_length)
      fail("minLength", "length must be >= " + std::to_string(*s.min_length) + ", but got " + std::to_string(n));
    if (s.max_length && n > *s.max_length)
      fail("maxLength", "length must be <= " + std::to_string(*s.max_length) + ", but got " + std::to_string(n));
    if (!s.format.empty() && !ValidFormat(s.format, text))
      fail("format", Quote(v) + " is not valid " + s.format);
  }
  if (v.is_object()) {
    std::string missing;
    for (const auto& r : s.required)
      if (!v.contains(r)) missing += (missing.empty() ? "" : ", ") + Quote(Json(r));
    if (!missing.empty()) fail("required", "missing properties: " + missing);
    if (s.properties) {
      for (const auto& [name, p] : *s.properties) {
        auto it = v.find(name);
        if (it != v.end()) Check(*it, p, at + "/properties/" + Token(name), where + "/" + Token(name), out);
      }
    }
  }
  if (v.is_array() && s.items) {
    for (size_t i = 0; i < v.size(); ++i)
      Check(v[i], *s.items, at + "/items", where + "/" + std::to_string(i), out);
  }
}

}  // namespace

std::optional<Error> ValidateAgainstSchema(const Json& value, const Schema& s) {
  if (auto e = Compile(s, "")) return Errorf("invalid schema: {}", *e);
  std::vector<Failure> failures;
  Check(value, s, "", "", failures);
  if (failures.empty()) return std::nullopt;
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f.keyword + ": " + f.message;
  }
  return Error("validation failed: " + joined);
}

}  // namespace pelto::orvane::schema
