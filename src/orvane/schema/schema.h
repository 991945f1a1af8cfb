// The JSON schema of tool inputs and structured answers.
//
// Schema is a small JSON-Schema model: the keywords below and nothing else. It has two
// renderings: its JSON form (keys in field order, empty ones left out, used for
// validation and for text prompts) and ToMap (nested maps handed to models as tool
// parameters). Validation, parsing of model-written JSON and the repair loop live
// here too. Every function is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::orvane::schema {

using base::Json;

// A deep-copying owner of one value, so that Schema stays a plain value type while
// holding itself.
template <typename T>
class Owned {
 public:
  Owned() = default;
  Owned(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Owned(const Owned& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Owned(Owned&&) noexcept = default;
  Owned& operator=(const Owned& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Owned& operator=(Owned&&) noexcept = default;
  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

struct Schema {
  std::string type{};  // "object", "array", "string", "integer", "number", "boolean"; empty: any
  // Absent and present-but-empty differ: ToMap writes "properties": {} for the latter.
  std::optional<std::map<std::string, Schema>> properties{};
  std::vector<std::string> required{};
  Owned<Schema> items{};
  std::string description{};
  std::vector<Json> enum_values{};  // "enum"
  std::string format{};
  std::optional<double> minimum{};
  std::optional<double> maximum{};
  std::optional<std::int64_t> min_length{};
  std::optional<std::int64_t> max_length{};
};

// The JSON form: keys in field order, each left out when empty (a present bound of 0 is
// written), property names sorted.
Json SchemaToJson(const Schema& s);
// Compact text of the JSON form with "<", ">", "&" escaped.
std::string MarshalSchema(const Schema& s);
// Reads a JSON-Schema document that uses only the keywords above. Any other keyword,
// a boolean schema or a keyword of the wrong kind fails, naming the keyword.
base::Result<Schema> SchemaFromJson(const Json& j);

// base/json.h hooks, so records may hold a Schema.
inline Json PeltoToJson(const Schema& s) { return SchemaToJson(s); }
base::Status PeltoFromJson(const Json& j, Schema& out);

// The schema as nested maps: "properties" present whenever the schema has them (even
// empty), and "type": "object" added to an item schema with properties but no type.
// Keys of every level are in byte order, so the map writes as JSON with sorted keys.
Json ToMap(const Schema& s);
// ToMap of every property, by name; an empty object when there are none.
std::map<std::string, Json> ToParameters(const Schema& s);

// --- validation ---

// Nil when `value` matches. Otherwise "validation failed: <keyword>: <message>; ...",
// one entry per failing keyword, each keyword named by its location in the schema
// (such as "/properties/age/type"). A schema that cannot be compiled (an unknown type
// name, a negative length bound) gives "invalid schema: ...".
std::optional<base::Error> ValidateAgainstSchema(const Json& value, const Schema& s);

// --- parsing model-written JSON ---

enum class ParseState { kUndefined, kSuccessful, kRepaired, kFailed };
std::string_view ParseStateName(ParseState s);  // "undefined", "successful", "repaired", "failed"

struct PartialResult {
  Json value;  // null when there is none
  ParseState state = ParseState::kUndefined;
  std::optional<base::Error> error;
};

// Parses `text` as one JSON document; when that fails, repairs it (RepairJson) first.
PartialResult ParsePartialJSON(std::string_view text);

// The failure of the parse-and-validate operations. It keeps its causes for reading
// only: error-chain searches do not look behind it.
struct ParseError {
  std::string raw_text;
  std::optional<base::Error> parse_error;
  std::optional<base::Error> validation_error;

  // "object validation failed: %v", else "failed to parse object: %v", else
  // "failed to generate object".
  std::string Message() const;
  base::Error ToError() const;  // an Error with that text and this record as its detail
};

// Gives the failing text and why it failed (no error for empty text); returns a
// replacement text to try once, or an error to give up.
using ObjectRepairFunc = std::function<base::Result<std::string>(
    const base::Ctx&, std::string_view text, const std::optional<base::Error>& error)>;

// Both fail with an Error whose detail is a ParseError.
base::Result<Json> ParseAndValidate(std::string_view text, const Schema& s);
base::Result<Json> ParseAndValidateWithRepair(const base::Ctx& ctx, std::string_view text, const Schema& s,
                                              const ObjectRepairFunc& repair);

// Deep equality of decoded JSON values, numbers compared by value (1 equals 1.0).
bool JsonEqual(const Json& a, const Json& b);

}  // namespace pelto::orvane::schema
