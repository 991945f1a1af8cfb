/*
 * Converts Schema values to JSON and back, and turns model-written text into values checked
 * against a schema. The writers and SchemaFromJson call themselves for properties and items, so
 * nested schemas follow the same rules. ParsePartialJSON tries the text as it stands, then
 * RepairJson's version, and records which one worked. The two ParseAndValidate functions hand its
 * value to ValidateAgainstSchema and wrap failures in a ParseError. No state is kept between
 * calls.
 */
#include "orvane/schema/schema.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "orvane/schema/generate.h"
#include "orvane/schema/repair.h"

namespace pelto::orvane::schema {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

// The order of these statements is the key order of the output, because Json keeps keys as
// inserted; moving one changes the text of MarshalSchema.
Json SchemaToJson(const Schema& s) {
  Json j = Json::object();
  if (!s.type.empty()) j["type"] = s.type;
  // A present but empty map is left out, so a trip through this form and SchemaFromJson brings it
  // back as absent.
  if (s.properties && !s.properties->empty()) {
    Json props = Json::object();
    for (const auto& [name, p] : *s.properties) props[name] = SchemaToJson(p);  // std::map: sorted
    j["properties"] = std::move(props);
  }
  if (!s.required.empty()) j["required"] = s.required;
  if (s.items) j["items"] = SchemaToJson(*s.items);
  if (!s.description.empty()) j["description"] = s.description;
  if (!s.enum_values.empty()) j["enum"] = s.enum_values;
  if (!s.format.empty()) j["format"] = s.format;
  if (s.minimum) j["minimum"] = *s.minimum;
  if (s.maximum) j["maximum"] = *s.maximum;
  if (s.min_length) j["minLength"] = *s.min_length;
  if (s.max_length) j["maxLength"] = *s.max_length;
  return j;
}

std::string MarshalSchema(const Schema& s) { return base::Dump(SchemaToJson(s), {.escape_html = true}); }

namespace {

Error KeywordError(std::string_view keyword, std::string_view want) {
  return Errorf("schema keyword \"{}\" must be {}", keyword, want);
}

Result<std::int64_t> ReadCount(const Json& v, std::string_view keyword) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 is taken as 3, while 3.5 fails the trunc test. Below 9e15, which is under 2^53, a double
    // holds whole numbers exactly and the cast cannot overflow; infinity and NaN fail here too.
    if (std::trunc(d) == d && std::abs(d) < 9e15) return static_cast<std::int64_t>(d);
  }
  return Fail(KeywordError(keyword, "an integer"));
}

}  // namespace

// Stops at the first fault and puts the place in front as the recursion unwinds: an unknown
// keyword x in the items of property a reads properties/a: items: unsupported schema keyword "x".
Result<Schema> SchemaFromJson(const Json& j) {
  if (!j.is_object()) return Fail("schema must be an object");
  Schema s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "type") {
      if (!v.is_string()) return Fail(KeywordError(k, "a string"));
      s.type = v.get<std::string>();
    } else if (k == "properties") {
      if (!v.is_object()) return Fail(KeywordError(k, "an object"));
      // Created before the loop, so that an empty "properties" object is still present and ToMap
      // can write it.
      s.properties.emplace();
      for (auto p = v.begin(); p != v.end(); ++p) {
        auto sub = SchemaFromJson(p.value());
        if (!sub) return Fail(Errorf("properties/{}: {}", p.key(), sub.error()));
        (*s.properties)[p.key()] = std::move(*sub);
      }
    } else if (k == "required") {
      if (!v.is_array()) return Fail(KeywordError(k, "an array of strings"));
      for (const auto& r : v) {
        if (!r.is_string()) return Fail(KeywordError(k, "an array of strings"));
        s.required.push_back(r.get<std::string>());
      }
    } else if (k == "items") {
      auto sub = SchemaFromJson(v);
      if (!sub) return Fail(Errorf("items: {}", sub.error()));
      s.items = std::move(*sub);
    } else if (k == "description") {
      if (!v.is_string()) return Fail(KeywordError(k, "a string"));
      s.description = v.get<std::string>();
    } else if (k == "enum") {
      if (!v.is_array()) return Fail(KeywordError(k, "an array"));
      // Values of any JSON kind are taken, not only strings.
      for (const auto& e : v) s.enum_values.push_back(e);
    } else if (k == "format") {
      if (!v.is_string()) return Fail(KeywordError(k, "a string"));
      s.format = v.get<std::string>();
    } else if (k == "minimum" || k == "maximum") {
      if (!v.is_number()) return Fail(KeywordError(k, "a number"));
      (k == "minimum" ? s.minimum : s.maximum) = v.get<double>();
    } else if (k == "minLength" || k == "maxLength") {
      PELTO_ASSIGN_OR_RETURN(auto n, ReadCount(v, k));
      (k == "minLength" ? s.min_length : s.max_length) = n;
    } else {
      // Refused rather than skipped, so that a constraint Schema cannot hold is not silently lost.
      return Fail(Errorf("unsupported schema keyword \"{}\"", k));
    }
  }
  return s;
}

base::Status PeltoFromJson(const Json& j, Schema& out) {
  PELTO_ASSIGN_OR_RETURN(out, SchemaFromJson(j));
  return base::Ok();
}

// Fills m in field order, then moves it into sorted key order at the end. Unlike SchemaToJson it
// tests properties for presence only.
Json ToMap(const Schema& s) {
  Json m = Json::object();
  if (!s.type.empty()) m["type"] = s.type;
  if (!s.description.empty()) m["description"] = s.description;
  if (!s.enum_values.empty()) m["enum"] = s.enum_values;
  if (!s.format.empty()) m["format"] = s.format;
  if (s.minimum) m["minimum"] = *s.minimum;
  if (s.maximum) m["maximum"] = *s.maximum;
  if (s.min_length) m["minLength"] = *s.min_length;
  if (s.max_length) m["maxLength"] = *s.max_length;
  if (s.properties) {
    Json props = Json::object();
    for (const auto& [name, p] : *s.properties) props[name] = ToMap(p);
    m["properties"] = std::move(props);
  }
  if (!s.required.empty()) m["required"] = s.required;
  if (s.items) {
    Json items = ToMap(*s.items);
    // Added after ToMap has sorted the item, which keeps byte order because "type" sorts after the
    // other keywords written here.
    if (s.items->type.empty() && s.items->properties && !s.items->properties->empty()) items["type"] = "object";
    m["items"] = std::move(items);
  }
  // Keys in byte order, as every writer of maps gives them (nested levels already are).
  Json sorted = Json::object();
  // Byte order puts maxLength before maximum, since L is less than i. The names are gathered first
  // because the next loop moves the values out of m.
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) sorted[k] = std::move(m[k]);
  return sorted;
}

std::map<std::string, Json> ToParameters(const Schema& s) {
  std::map<std::string, Json> out;
  if (!s.properties) return out;
  for (const auto& [name, p] : *s.properties) out[name] = ToMap(p);
  return out;
}

// Trims each item and keeps empty ones: "fast ,full,, deep" gives fast, full, an empty string and
// deep. Items are JSON strings, so 1 becomes "1".
std::vector<Json> SplitEnum(std::string_view annotation) {
  std::vector<Json> out;
  size_t start = 0;
  while (true) {
    size_t comma = annotation.find(',', start);
    // After a trailing comma start equals the size, which substr allows, so "a," gives a and an
    // empty item.
    std::string_view item = annotation.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(std::string(base::TrimSpace(item)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Numbers come before the type test, since 1 and 1.0 have different types and would fail it.
bool JsonEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& i = a.is_number_unsigned() ? b : a;
      // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and
      // equal that unsigned value.
      return i.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(i.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!JsonEqual(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves that the key sets match, whatever their
    // order.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !JsonEqual(it.value(), other.value())) return false;
    }
    return true;
  }
  return a == b;
}

std::string_view ParseStateName(ParseState s) {
  switch (s) {
    case ParseState::kUndefined: return "undefined";
    case ParseState::kSuccessful: return "successful";
    case ParseState::kRepaired: return "repaired";
    case ParseState::kFailed: return "failed";
  }
  return "undefined";
}

// The last text is for a record with neither cause, which ParseAndValidateWithRepair makes when
// repaired text parses but does not validate.
std::string ParseError::Message() const {
  if (validation_error) return "object validation failed: " + validation_error->message();
  if (parse_error) return "failed to parse object: " + parse_error->message();
  return "failed to generate object";
}

Error ParseError::ToError() const { return Error(Message()).WithDetail(*this); }

// Strict parsing goes first, so kSuccessful means the text was JSON as given. Empty text comes
// back as kUndefined with a null value and no error, while text of blanks alone goes on to the
// repair and ends as kFailed.
PartialResult ParsePartialJSON(std::string_view text) {
  PartialResult r;
  if (text.empty()) return r;
  if (auto j = base::ParseJson(text)) {
    r.value = std::move(*j);
    r.state = ParseState::kSuccessful;
    return r;
  }
  auto repaired = RepairJson(text);
  if (!repaired) {
    r.state = ParseState::kFailed;
    r.error = Errorf("json repair failed: {}", repaired.error());
    return r;
  }
  auto j = base::ParseJson(*repaired);
  if (!j) {
    r.state = ParseState::kFailed;
    r.error = Errorf("failed to parse repaired json: {}", j.error());
    return r;
  }
  r.value = std::move(*j);
  r.state = ParseState::kRepaired;
  return r;
}

namespace {
// kUndefined does not count, which sends empty text to the repair function.
bool Parsed(ParseState s) { return s == ParseState::kSuccessful || s == ParseState::kRepaired; }
}  // namespace

// Only kFailed stops early. Empty text goes on as null, so against an object schema it fails as a
// validation error, not a parse error.
Result<Json> ParseAndValidate(std::string_view text, const Schema& s) {
  PartialResult p = ParsePartialJSON(text);
  if (p.state == ParseState::kFailed) {
    return Fail(ParseError{.raw_text = std::string(text), .parse_error = p.error, .validation_error = std::nullopt}.ToError());
  }
  if (auto verr = ValidateAgainstSchema(p.value, s)) {
    return Fail(ParseError{.raw_text = std::string(text), .parse_error = std::nullopt, .validation_error = verr}.ToError());
  }
  return std::move(p.value);
}

// Calls repair at most once and puts its answer through ParsePartialJSON too, so that answer may
// itself be cut short. If the input parsed, a failure reports the input and its first validation
// error. If it did not, a failure reports the repaired text, or the input when repair gave none.
Result<Json> ParseAndValidateWithRepair(const base::Ctx& ctx, std::string_view text, const Schema& s,
                                        const ObjectRepairFunc& repair) {
  PartialResult p = ParsePartialJSON(text);
  if (Parsed(p.state)) {
    auto verr = ValidateAgainstSchema(p.value, s);
    if (!verr) return std::move(p.value);
    if (repair) {
      if (auto fixed = repair(ctx, text, verr)) {
        PartialResult q = ParsePartialJSON(*fixed);
        if (Parsed(q.state) && !ValidateAgainstSchema(q.value, s)) return std::move(q.value);
      }
    }
    return Fail(ParseError{.raw_text = std::string(text), .parse_error = std::nullopt, .validation_error = verr}.ToError());
  }
  // Nothing parsed ("undefined" or "failed").
  if (!repair) return Fail(ParseError{.raw_text = std::string(text), .parse_error = p.error, .validation_error = std::nullopt}.ToError());
  auto fixed = repair(ctx, text, p.error);
  if (!fixed) return Fail(ParseError{.raw_text = std::string(text), .parse_error = p.error, .validation_error = std::nullopt}.ToError());
  PartialResult q = ParsePartialJSON(*fixed);
  if (Parsed(q.state) && !ValidateAgainstSchema(q.value, s)) return std::move(q.value);
  // A repaired text that parsed but did not validate carries no cause.
  return Fail(ParseError{*fixed, q.error, std::nullopt}.ToError());
}

}  // namespace pelto::orvane::schema
