// JSON: one value type, one writer, and declared records.
//
// Values are nlohmann::ordered_json (insertion order kept). Parse with ParseJson (no
// exceptions); write with Dump, which prints numbers in the system's form (shortest
// round trip, integral doubles without ".0"), replaces invalid UTF-8 with U+FFFD
// instead of failing, and escapes "<", ">", "&" only when asked.
//
// Records declare their JSON face once, next to the struct, in the struct's namespace:
//
//   struct ToolCall { std::string id; std::string name; std::optional<int> index; };
//   PELTO_JSON(ToolCall, PELTO_FIELD(id, "id"), PELTO_FIELD(name, "name"),
//              PELTO_FIELD(index, "index", kOmitEmpty))
//
// ToJson / FromJson then handle the record, and any mix of records, strings, numbers,
// bools, std::optional (null when empty), std::vector, std::map<std::string, T> (keys
// sorted), Bytes (standard Base64 text), Json, and std::pair / std::tuple as arrays of
// their elements in order (the form of a method with several results). Decoding follows the usual rules of
// the page's records: keys match exactly or else ignoring ASCII case, missing keys and
// nulls leave the zero value, unknown keys are ignored, and a value of the wrong kind
// fails with "json: cannot unmarshal <kind> into field <path> of type <kind>".
//
// A type with a hand-written form provides, in its namespace,
//   Json PeltoToJson(const T&);   Status PeltoFromJson(const Json&, T&);
// or, when its decoding failures should name the field path as records' do,
//   Json PeltoToJson(const T&);   Status PeltoFromJson(const Json&, T&, std::string_view path);
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/error.h"
#include "base/utf8.h"

namespace pelto::base {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  bool escape_html = false;  // "<", ">", "&" as \u003c, \u003e, \u0026
  int indent = -1;           // spaces per level; negative for one line
};

std::string Dump(const Json& value, const DumpOptions& options = {});
// Appends Dump's text of `value` to `out`.
void DumpTo(std::string& out, const Json& value, const DumpOptions& options = {});

// Detail of a ParseJson failure: where the text stopped being JSON.
struct JsonSyntaxError {
  std::size_t offset;  // bytes read when the parser gave up
};

// The deepest nesting of arrays and objects ParseJson accepts. No real document comes
// near it; a deeper one is an attack on everything that walks a value recursively.
inline constexpr int kMaxJsonDepth = 512;

// Fails with "invalid JSON: <reason> at byte <n>" and a JsonSyntaxError detail; nesting
// deeper than kMaxJsonDepth fails with the reason "nesting deeper than 512 levels". The
// message never quotes the text itself, which may hold a secret.
Result<Json> ParseJson(std::string_view text);

// A copy of `value` whose objects, at every level, hold their keys in byte order: the
// form JSON made from maps takes (values keep insertion order otherwise).
Json SortKeys(const Json& value);

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = false);


// --- declared records ---

enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,  // left out when false, zero, empty or absent
};

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags = 0;
};

template <typename C, typename M>
constexpr Field<C, M> MakeField(std::string_view key, M C::*member, unsigned flags = 0) {
  return Field<C, M>{key, member, flags};
}

#define PELTO_JSON(Type, ...)                                                        \
  [[maybe_unused]] inline auto PeltoJsonFields(const Type*) {                        \
    using PeltoSelf [[maybe_unused]] = Type;                                         \
    return std::make_tuple(__VA_ARGS__);                                             \
  }
#define PELTO_FIELD(member, key, ...) \
  ::pelto::base::MakeField<PeltoSelf>(key, &PeltoSelf::member __VA_OPT__(, ) __VA_ARGS__)

template <typename T>
concept JsonRecord = requires(const T* p) { PeltoJsonFields(p); };

template <typename T>
concept JsonCustom = requires(const T& v, const Json& j, T& out) {
  { PeltoToJson(v) } -> std::convertible_to<Json>;
  { PeltoFromJson(j, out) } -> std::same_as<Status>;
};

template <typename T>
concept JsonCustomAt = requires(const T& v, const Json& j, T& out, std::string_view path) {
  { PeltoToJson(v) } -> std::convertible_to<Json>;
  { PeltoFromJson(j, out, path) } -> std::same_as<Status>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsTuple : std::false_type {};
template <typename A, typename B>
struct IsTuple<std::pair<A, B>> : std::true_type {};
template <typename... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
Json ToJson(const T& value);
template <typename T>
Status FromJson(const Json& j, T& out);
template <typename T>
Result<T> FromJson(const Json& j) {
  T out{};
  PELTO_TRY(FromJson(j, out));
  return out;
}
// Parses text and decodes it.
template <typename T>
Result<T> FromJsonText(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(Json j, ParseJson(text));
  return FromJson<T>(j);
}
template <typename T>
std::string ToJsonText(const T& value, const DumpOptions& options = {}) {
  return Dump(ToJson(value), options);
}

// True for the values omitempty leaves out.
template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null() || ((v.is_array() || v.is_object() || v.is_string()) && v.empty());
  } else {
    return false;
  }
}

// --- reading members by hand, for forms that are not field-by-field ---

// The member `key` of `object` as the record decoder finds it: the exact key, else the
// first key equal to it ignoring ASCII case. nullptr when absent or `object` is no object.
const Json* FindMember(const Json& object, std::string_view key);

// "json: cannot unmarshal <kind of value> into field <path> of type <want>", or "into
// value of type <want>" when `path` is empty.
Error JsonTypeError(const Json& value, std::string_view path, std::string_view want);

// Member `key` of `object` decoded as FromJson decodes a record field: missing or null
// gives the zero value; a value of the wrong kind fails naming `key`.
template <typename T>
Result<T> ReadMember(const Json& object, std::string_view key);

namespace json_detail {

std::string JoinPath(std::string_view base, std::string_view key);

template <typename T>
std::string_view KindName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_arithmetic_v<T>) return "number";
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) return "string";
  else if constexpr (IsVector<T>::value) return "array";
  else return "object";
}

template <typename T>
Status Decode(const Json& j, T& out, std::string_view path);

template <typename T>
Status DecodeRecord(const Json& j, T& out, std::string_view path) {
  if (!j.is_object()) return Fail(JsonTypeError(j, path, "object"));
  Status status = Ok();
  auto fields = PeltoJsonFields(static_cast<const T*>(nullptr));
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!status) return;
          const Json* v = FindMember(j, field.key);
          if (v == nullptr || v->is_null()) return;
          status = Decode(*v, out.*(field.member), JoinPath(path, field.key));
        };
        (one(f), ...);
      },
      fields);
  return status;
}

template <typename T>
Status Decode(const Json& j, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return Ok();
  } else if constexpr (JsonCustomAt<T>) {
    return PeltoFromJson(j, out, path);
  } else if constexpr (JsonCustom<T>) {
    return PeltoFromJson(j, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(JsonTypeError(j, path, "bool"));
    out = j.get<bool>();
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Fail(JsonTypeError(j, path, "number"));
    out = j.get<T>();
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer()) {
      if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Fail(JsonTypeError(j, path, "number"));
        out = static_cast<T>(u);
      } else {
        auto i = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (i < 0) return Fail(JsonTypeError(j, path, "number"));
          if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return Fail(JsonTypeError(j, path, "number"));
        } else {
          if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
              i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            return Fail(JsonTypeError(j, path, "number"));
        }
        out = static_cast<T>(i);
      }
      return Ok();
    }
    // An integral float (5.0) is taken; a fraction is not. The range is checked before
    // the cast, which is undefined for a value the type cannot hold; 2^digits is exact
    // as a double, unlike the type's maximum.
    if (j.is_number_float()) {
      double d = j.get<double>();
      constexpr double kEnd = static_cast<double>(std::uint64_t{1} << (std::numeric_limits<T>::digits - 1)) * 2.0;
      constexpr double kBegin = std::is_signed_v<T> ? -kEnd : 0.0;
      if (d >= kBegin && d < kEnd && d == static_cast<double>(static_cast<T>(d))) {
        out = static_cast<T>(d);
        return Ok();
      }
    }
    return Fail(JsonTypeError(j, path, "number"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(JsonTypeError(j, path, "string"));
    out = j.get<std::string>();
    return Ok();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) return Fail(JsonTypeError(j, path, "string"));
    auto decoded = Base64Decode(j.get_ref<const std::string&>());
    if (!decoded) return Fail(decoded.error());
    out = std::move(*decoded);
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    typename T::value_type v{};
    PELTO_TRY(Decode(j, v, path));
    out = std::move(v);
    return Ok();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Fail(JsonTypeError(j, path, "array"));
    T result;
    result.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      if (!j[i].is_null()) PELTO_TRY(Decode(j[i], v, std::string(path) + "[" + std::to_string(i) + "]"));
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return Ok();
  } else if constexpr (IsTuple<T>::value) {
    // Missing trailing elements and nulls keep their zero value, as a record's missing
    // keys do; extra elements are ignored.
    if (!j.is_array()) return Fail(JsonTypeError(j, path, "array"));
    Status status = Ok();
    [&]<size_t... I>(std::index_sequence<I...>) {
      auto one = [&](auto& slot, size_t i) {
        if (!status || i >= j.size() || j[i].is_null()) return;
        status = Decode(j[i], slot, std::string(path) + "[" + std::to_string(i) + "]");
      };
      (one(std::get<I>(out), I), ...);
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
    return status;
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return Fail(JsonTypeError(j, path, "object"));
    T result;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (!it.value().is_null()) PELTO_TRY(Decode(it.value(), v, JoinPath(path, it.key())));
      result.emplace(it.key(), std::move(v));
    }
    out = std::move(result);
    return Ok();
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    PELTO_TRY(Decode(j, raw, path));
    out = static_cast<T>(raw);
    return Ok();
  } else if constexpr (JsonRecord<T>) {
    return DecodeRecord(j, out, path);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with PELTO_JSON");
  }
}

}  // namespace json_detail

template <typename T>
Json ToJson(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (JsonCustom<T> || JsonCustomAt<T>) {
    return PeltoToJson(value);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Json(std::string(std::string_view(value)));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Json(Base64Encode(value));
  } else if constexpr (IsOptional<T>::value) {
    return value ? ToJson(*value) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& v : value) arr.push_back(ToJson(v));
    return arr;
  } else if constexpr (IsTuple<T>::value) {
    Json arr = Json::array();
    std::apply([&](const auto&... v) { (arr.push_back(ToJson(v)), ...); }, value);
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    std::vector<const typename T::value_type*> entries;
    for (const auto& e : value) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json obj = Json::object();
    for (auto* e : entries) obj[e->first] = ToJson(e->second);
    return obj;
  } else if constexpr (std::is_enum_v<T>) {
    return Json(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (JsonRecord<T>) {
    Json obj = Json::object();
    auto fields = PeltoJsonFields(static_cast<const T*>(nullptr));
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            const auto& member = value.*(field.member);
            if ((field.flags & kOmitEmpty) != 0 && IsEmptyValue(member)) return;
            obj[std::string(field.key)] = ToJson(member);
          };
          (one(f), ...);
        },
        fields);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with PELTO_JSON");
  }
}

template <typename T>
Status FromJson(const Json& j, T& out) {
  return json_detail::Decode(j, out, "");
}

template <typename T>
Result<T> ReadMember(const Json& object, std::string_view key) {
  T out{};
  const Json* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return out;
  PELTO_TRY(json_detail::Decode(*v, out, key));
  return out;
}

}  // namespace pelto::base
