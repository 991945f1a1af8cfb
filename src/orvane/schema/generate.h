// Schemas of declared record types.
//
// A record declares its JSON face once with PELTO_JSON (base/json.h); the same field
// list gives its schema. Fields that need more for the model than a key and a type
// use PELTO_SCHEMA_FIELD in that list, which adds a description and an enumeration
// and is otherwise an ordinary PELTO_FIELD:
//
//   struct SearchInput { std::string query; std::optional<int> limit; std::string mode; };
//   PELTO_JSON(SearchInput,
//              PELTO_SCHEMA_FIELD(query, "query", 0, "What to look for", ""),
//              PELTO_FIELD(limit, "limit", base::kOmitEmpty),
//              PELTO_SCHEMA_FIELD(mode, "mode", 0, "", "fast, full"))
//
// Generate<T>() then gives: one property per declared field under its key; a field is
// required unless declared kOmitEmpty; members that are not declared are not
// properties. Kinds: bool "boolean"; integers "integer"; floats "number"; strings
// "string"; vectors and arrays "array" with their element's schema (Bytes included);
// maps keyed by text "object" with the single property "*" holding the value's schema,
// other maps a bare "object"; optional, unique_ptr, shared_ptr and raw pointers stand
// for what they point to (one level: a pointer to a pointer is a bare "object");
// records "object" with "properties" (present even when empty) and "required"; any
// other type, Json included, a bare "object". A record met again inside its own
// expansion is a bare "object"; the same record in sibling fields is expanded each time.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::schema {

template <typename C, typename M>
struct AnnotatedField : base::Field<C, M> {
  std::string_view description;
  std::string_view enum_values;  // comma-separated; items trimmed, empty items kept
};

template <typename C, typename M>
constexpr AnnotatedField<C, M> MakeAnnotatedField(std::string_view key, M C::*member, unsigned flags,
                                                  std::string_view description, std::string_view enum_values) {
  AnnotatedField<C, M> f;
  f.key = key;
  f.member = member;
  f.flags = flags;
  f.description = description;
  f.enum_values = enum_values;
  return f;
}

#define PELTO_SCHEMA_FIELD(member, key, flags, description, enum_values) \
  ::pelto::orvane::schema::MakeAnnotatedField<PeltoSelf>(key, &PeltoSelf::member, flags, description, enum_values)

// The items of an enumeration annotation, as text values.
std::vector<Json> SplitEnum(std::string_view annotation);

namespace generate_detail {

template <typename T>
struct Pointee {
  static constexpr bool kIsPointer = false;
};
template <typename T>
struct Pointee<std::optional<T>> {
  static constexpr bool kIsPointer = true;
  using type = T;
};
template <typename T, typename D>
struct Pointee<std::unique_ptr<T, D>> {
  static constexpr bool kIsPointer = true;
  using type = T;
};
template <typename T>
struct Pointee<std::shared_ptr<T>> {
  static constexpr bool kIsPointer = true;
  using type = T;
};
template <typename T>
struct Pointee<T*> {
  static constexpr bool kIsPointer = true;
  using type = T;
};

template <typename T>
struct ListElement {
  static constexpr bool kIsList = false;
};
template <typename T, typename A>
struct ListElement<std::vector<T, A>> {
  static constexpr bool kIsList = true;
  using type = T;
};
template <typename T, std::size_t N>
struct ListElement<std::array<T, N>> {
  static constexpr bool kIsList = true;
  using type = T;
};

template <typename T>
struct MapTypes {
  static constexpr bool kIsMap = false;
};
template <typename K, typename V, typename C, typename A>
struct MapTypes<std::map<K, V, C, A>> {
  static constexpr bool kIsMap = true;
  using key = K;
  using value = V;
};
template <typename K, typename V, typename H, typename E, typename A>
struct MapTypes<std::unordered_map<K, V, H, E, A>> {
  static constexpr bool kIsMap = true;
  using key = K;
  using value = V;
};

using Seen = std::set<std::type_index>;

template <typename T>
Schema Expand(Seen& seen);

template <typename F>
void ApplyAnnotations(const F& field, Schema& property) {
  if constexpr (requires { field.description; field.enum_values; }) {
    if (!field.description.empty()) property.description = std::string(field.description);
    if (!field.enum_values.empty()) property.enum_values = SplitEnum(field.enum_values);
  }
}

// The schema of a type that is not itself a pointer.
template <typename T>
Schema Build(Seen& seen) {
  Schema s;
  if constexpr (std::is_same_v<T, bool>) {
    s.type = "boolean";
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    s.type = "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    s.type = "number";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    s.type = "string";
  } else if constexpr (ListElement<T>::kIsList) {
    s.type = "array";
    s.items = Expand<typename ListElement<T>::type>(seen);
  } else if constexpr (MapTypes<T>::kIsMap) {
    s.type = "object";
    if constexpr (std::is_same_v<typename MapTypes<T>::key, std::string>) {
      s.properties.emplace();
      (*s.properties)["*"] = Expand<typename MapTypes<T>::value>(seen);
    }
  } else if constexpr (base::JsonRecord<T> && !std::is_same_v<T, Json>) {
    s.type = "object";
    s.properties.emplace();
    auto fields = PeltoJsonFields(static_cast<const T*>(nullptr));
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& field) {
            using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
            Schema property = Expand<Member>(seen);
            ApplyAnnotations(field, property);
            std::string key(field.key);
            (*s.properties)[key] = std::move(property);
            if ((field.flags & base::kOmitEmpty) == 0) s.required.push_back(std::move(key));
          };
          (one(f), ...);
        },
        fields);
  } else {
    s.type = "object";
  }
  return s;
}

template <typename T>
Schema Expand(Seen& seen) {
  using U = std::remove_cv_t<T>;
  if constexpr (Pointee<U>::kIsPointer) {
    using P = std::remove_cv_t<typename Pointee<U>::type>;
    if constexpr (Pointee<P>::kIsPointer) {
      Schema s;
      s.type = "object";
      return s;
    } else {
      return Expand<P>(seen);
    }
  } else {
    std::type_index id(typeid(U));
    if (seen.contains(id)) {
      Schema s;
      s.type = "object";
      return s;
    }
    seen.insert(id);
    Schema s = Build<U>(seen);
    seen.erase(id);
    return s;
  }
}

}  // namespace generate_detail

// The schema of T; cannot fail (types it does not know are "object").
template <typename T>
Schema Generate() {
  generate_detail::Seen seen;
  return generate_detail::Expand<T>(seen);
}

}  // namespace pelto::orvane::schema
