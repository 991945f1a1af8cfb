// JSON of the generated records' fields, for the generated code only. The functions are
// declared here and compiled once, in json_fields.cpp, for the closed set of field types
// a statement can produce (the column types, their nullable forms, lists of them): the
// generated files then only call them, instead of each instantiating the generic JSON
// templates again. A field type outside the set fails to link.
//
// Decoding and encoding follow base/json.h exactly; Write gives Dump's text of Encode (key matching, zero values for
// missing keys and nulls, error texts and paths).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_writer.h"

namespace pelto::database::json_fields {

// Reads member `key` of `object` into `out`; `path` is the record's own path.
template <typename T>
base::Status ReadMember(const base::Json& object, std::string_view key, std::string_view path, T& out);
// Writes `value` as member `key`.
template <typename T>
void WriteMember(base::Json& object, std::string_view key, const T& value);
// Reads the page's argument `i` as the binder does ("argument N: ..." on failure).
template <typename T>
base::Status ReadArg(const base::Json& args, std::size_t i, T& out);
// The JSON of a plain result value or list of values.
template <typename T>
base::Json Encode(const T& value);
// The same text as Dump(Encode(value)), written straight into a reply.
template <typename T>
void Write(base::JsonWriter& w, const T& value);

}  // namespace pelto::database::json_fields
