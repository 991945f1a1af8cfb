// The validator of Schema: exactly the keywords that Schema can hold, with the
// meaning that JSON Schema (draft 7) gives them. "description" is an annotation;
// "format" checks the common formats it knows and passes any other.
#include <cmath>

#include "base/text.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::schema {

using base::Error;
using base::Errorf;

namespace {

// One broken keyword. Check appends these in the order it finds them, and ValidateAgainstSchema
// prints each as the keyword's path, a colon and the message.
struct Failure {
  std::string keyword;  // location of the keyword in the schema: "/properties/age/type"
  std::string message;
};

// A name as one JSON-pointer token.
std::string Token(std::string_view name) {
  // Both escapes happen in one pass, so the "~" that "~1" brings in is not escaped again: "a/b~c"
  // becomes "a~1b~0c".
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// The empty string counts as known because Check reads it as a schema without a type keyword.
bool KnownType(std::string_view t) {
  return t.empty() || t == "object" || t == "array" || t == "string" || t == "integer" || t == "number" ||
         t == "boolean" || t == "null";
}

// Walks the schema depth first and returns the first problem it meets, whereas Check collects its
// failures. `at` is the path walked so far, so a negative length inside property "a" is reported
// under "/properties/a/minLength".
std::optional<Error> Compile(const Schema& s, const std::string& at) {
  if (!KnownType(s.type)) return Errorf("{}/type: unknown type \"{}\"", at, s.type);
  if (s.min_length && *s.min_length < 0) return Errorf("{}/minLength: must not be negative", at);
  if (s.max_length && *s.max_length < 0) return Errorf("{}/maxLength: must not be negative", at);
  // A NaN bound would make the comparisons in Check false, so the keyword would pass any number
  // without a message.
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
      // A float without a fraction counts as an integer: 3.0 gives "integer", 3.5 gives "number".
      // Infinity equals its own truncation, so only the isfinite test keeps it a "number".
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // KnownType does not list this name, so a value that ends up here fails whatever type the
    // schema asks for.
    default: return "unknown";
  }
}

bool TypeMatches(const Json& v, std::string_view type) {
  std::string kind = KindOf(v);
  // An integer is also a number, but a number with a fraction does not match "integer".
  if (type == "number") return kind == "number" || kind == "integer";
  return kind == type;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have 10 as their top two bits. Skipping them leaves one count per
  // character: "é" is two bytes and counts as 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Quote(const Json& v) { return base::Dump(v); }

// The format checks are single left-to-right passes: a model can put a string of any
// length under a format, and a backtracking matcher recurses once per character.

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Space, tab, line feed, vertical tab, form feed and carriage return.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The `n` digits at `at` as a number; false when any of them is not a digit.
bool ReadDigits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The first test keeps the unsigned subtraction from wrapping round when `at` lies past the end.
  if (at > s.size() || s.size() - at < n) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// yyyy-mm-dd, a day that exists.
bool ValidDate(std::string_view s) {
  int y = 0, mo = 0, d = 0;
  // The length test comes first, so the fixed positions read after it are in bounds.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !ReadDigits(s, 0, 4, y) || !ReadDigits(s, 5, 2, mo) ||
      !ReadDigits(s, 8, 2, d))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be in range before it is used as an index into kDays.
  if (mo < 1 || mo > 12 || d < 1) return false;
  // For 2023-02-29 the year is not a leap year, so max is 28 and the day is refused; for
  // 2024-02-29 max is 29.
  int max = kDays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0);
  return d <= max;
}

// hh:mm:ss, an optional fraction, then "Z", "z" or a +hh:mm / -hh:mm offset.
bool ValidTime(std::string_view s) {
  int h = 0, mi = 0, sec = 0;
  if (s.size() < 8 || s[2] != ':' || s[5] != ':' || !ReadDigits(s, 0, 2, h) || !ReadDigits(s, 3, 2, mi) ||
      !ReadDigits(s, 6, 2, sec))
    return false;
  // Second 60 is let through for leap seconds, at any hour and minute.
  if (h > 23 || mi > 59 || sec > 60) return false;
  std::size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    std::size_t first = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // A dot needs at least one digit after it.
    if (i == first) return false;
  }
  // The zone is mandatory: an empty rest is neither letter and does not have the six characters of
  // an offset.
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  int zh = 0, zm = 0;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && ReadDigits(zone, 1, 2, zh) &&
         ReadDigits(zone, 4, 2, zm) && zh <= 23 && zm <= 59;
}

// A local part without "@" or spaces, "@", then dot-separated non-empty labels without
// "@" or spaces.
bool ValidEmail(std::string_view s) {
  std::size_t at = s.find('@');
  // Splits at the first "@". A second one then lands in the domain, where the loop below refuses
  // it.
  if (at == 0 || at == std::string_view::npos) return false;
  for (std::size_t i = 0; i < at; ++i)
    if (IsSpace(s[i])) return false;
  std::string_view domain = s.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    char c = domain[i];
    // Reading i + 1 stays in bounds because the domain's last character is already known not to be
    // a dot.
    if (c == '@' || IsSpace(c) || (c == '.' && domain[i + 1] == '.')) return false;
  }
  return true;
}

// Four dot-separated numbers up to 255, without leading zeros.
bool ValidIpv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    // Counting stops at four digits, which is enough to see that a part is too long. With at most
    // three digits the value cannot pass 999, so it fits an int before it is compared with 255.
    std::size_t n = 0;
    while (n < s.size() && n < 4 && IsDigit(s[n])) ++n;
    int value = 0;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0') || !ReadDigits(s, 0, n, value) || value > 255) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// 8-4-4-4-12 hex digits.
bool ValidUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Each dash follows a group: 8, then 8 + 1 + 4 = 13, then 18 and 23. The 32 digits and 4
    // dashes make up the 36 characters.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// A scheme (a letter, then letters, digits, "+", ".", "-"), ":", then anything but spaces.
bool ValidUri(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
  if (i == s.size() || s[i] != ':') return false;
  // The rest may be empty, so "a:" passes.
  for (++i; i < s.size(); ++i)
    if (IsSpace(s[i])) return false;
  return true;
}

bool ValidFormat(std::string_view format, std::string_view s) {
  if (format == "date") return ValidDate(s);
  if (format == "time") return ValidTime(s);
  if (format == "date-time") {
    // A valid date holds no letters, so the first "T" or "t" has to be the separator; an earlier
    // stray one makes the date part fail.
    auto t = s.find_first_of("Tt");
    return t != std::string_view::npos && ValidDate(s.substr(0, t)) && ValidTime(s.substr(t + 1));
  }
  if (format == "email") return ValidEmail(s);
  if (format == "ipv4") return ValidIpv4(s);
  if (format == "uuid") return ValidUuid(s);
  if (format == "uri") return ValidUri(s);
  return true;
}

void Check(const Json& v, const Schema& s, const std::string& at, const std::string& where,
           std::vector<Failure>& out) {
  // `at` is the path in the schema and `where` the path in the value. They differ for arrays: the
  // second element is "/items" in the one and "/1" in the other.
  auto fail = [&](std::string_view keyword, std::string message) {
    out.push_back({at + "/" + std::string(keyword), "at '" + where + "': " + std::move(message)});
  };
  // A wrong type does not end the check. The later keywords look at the value's own kind, so the
  // string "x" under type integer with minimum 0 reports the type alone.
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
    // All absent names go into a single failure, in the order of the schema's required list.
    std::string missing;
    for (const auto& r : s.required)
      if (!v.contains(r)) missing += (missing.empty() ? "" : ", ") + Quote(Json(r));
    if (!missing.empty()) fail("required", "missing properties: " + missing);
    if (s.properties) {
      // Goes over the schema's properties, not the value's members, so members the schema does not
      // mention are accepted. An absent property is no failure here; only required reports it.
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

// Returns nullopt when the value is valid. The schema is examined first, so a broken one is
// reported even when the value never reaches the bad part: minLength -1 under property "a" fails
// for the value {}.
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
