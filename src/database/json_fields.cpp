/*
 * Converts values between JSON and the field types of the database records, using the codecs in
 * base. The bodies are templates kept in this source file and instantiated for a fixed list of
 * types and for vectors of them, so callers link against these instances. The two readers treat
 * JSON null as absent and leave the target as it was, which makes whatever the caller put there
 * beforehand the default. The writers have no such case and hand the value to the codec as it is.
 */
#include "database/internal/json_fields.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/sqlite.h"

namespace pelto::database::json_fields {

template <typename T>
base::Status ReadMember(const base::Json& object, std::string_view key, std::string_view path, T& out) {
  const base::Json* v = base::FindMember(object, key);
  // A missing member and a null one end alike: success, with out untouched. A caller that wants
  // null to mean empty must pass in an empty out.
  if (v == nullptr || v->is_null()) return base::Ok();
  return base::json_detail::Decode(*v, out, base::json_detail::JoinPath(path, key));
}

template <typename T>
void WriteMember(base::Json& object, std::string_view key, const T& value) {
  object[std::string(key)] = base::ToJson(value);
}

template <typename T>
base::Status ReadArg(const base::Json& args, std::size_t i, T& out) {
  // The index is not checked here, so i must be below the size of args.
  if (args[i].is_null()) return base::Ok();
  auto st = base::FromJson(args[i], out);
  // Positions count from one in the message: a bad value at i = 0 is reported as "argument 1".
  if (!st) return base::Fail(base::Errorf("argument {}: {}", i + 1, st.error()));
  return base::Ok();
}

template <typename T>
base::Json Encode(const T& value) {
  return base::ToJson(value);
}

template <typename T>
void Write(base::JsonWriter& w, const T& value) {
  base::WriteJson(w, value);
}

// Instantiates the five templates for T and again for std::vector<T>. A new field type needs its
// own line in the list below.
#define PELTO_JSON_FIELD_TYPE(T)                                                                            \
  template base::Status ReadMember<T>(const base::Json&, std::string_view, std::string_view, T&);          \
  template void WriteMember<T>(base::Json&, std::string_view, const T&);                                   \
  template base::Status ReadArg<T>(const base::Json&, std::size_t, T&);                                    \
  template base::Json Encode<T>(const T&);                                                                 \
  template void Write<T>(base::JsonWriter&, const T&);                                                     \
  template base::Status ReadMember<std::vector<T>>(const base::Json&, std::string_view, std::string_view,  \
                                                   std::vector<T>&);                                       \
  template void WriteMember<std::vector<T>>(base::Json&, std::string_view, const std::vector<T>&);         \
  template base::Status ReadArg<std::vector<T>>(const base::Json&, std::size_t, std::vector<T>&);          \
  template base::Json Encode<std::vector<T>>(const std::vector<T>&);                                       \
  template void Write<std::vector<T>>(base::JsonWriter&, const std::vector<T>&);

PELTO_JSON_FIELD_TYPE(std::string)
PELTO_JSON_FIELD_TYPE(std::int64_t)
PELTO_JSON_FIELD_TYPE(double)
PELTO_JSON_FIELD_TYPE(NullString)
PELTO_JSON_FIELD_TYPE(NullInt64)
PELTO_JSON_FIELD_TYPE(NullFloat64)
PELTO_JSON_FIELD_TYPE(std::optional<base::Bytes>)
PELTO_JSON_FIELD_TYPE(Any)

#undef PELTO_JSON_FIELD_TYPE

}  // namespace pelto::database::json_fields
