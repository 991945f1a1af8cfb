/*
 * Spells column types as C++ and as annotation text, finds tables and columns by name, and picks
 * the C++ types a statement takes and returns. A single value uses its bare type through
 * Type::Cpp; several values use a record named after the statement. Nothing here keeps state.
 */
#include "database/sqlgen/model.h"

#include "database/sqlgen/internal/names.h"

namespace pelto::database::sqlgen {

std::string Type::Cpp() const {
  switch (kind) {
    case kString:
      return nullable ? "NullString" : "std::string";
    case kInt64:
      return nullable ? "NullInt64" : "std::int64_t";
    case kFloat64:
      return nullable ? "NullFloat64" : "double";
    case kBytes:
      // Bytes ignore the nullable flag: the optional already holds NULL.
      return "std::optional<base::Bytes>";
    case kAny:
      return "Any";
  }
  return "Any";
}

std::string Type::Name() const {
  std::string base;
  switch (kind) {
    case kString:
      base = "string";
      break;
    case kInt64:
      base = "int64";
      break;
    case kFloat64:
      base = "float64";
      break;
    case kBytes:
      return "bytes?";  // a byte list is absent for NULL
    case kAny:
      return "any";
  }
  return nullable ? base + "?" : base;
}

std::optional<Type> ParseType(const std::string& text) {
  Type t;
  std::string base = text;
  if (!base.empty() && base.back() == '?') {
    t.nullable = true;
    base.pop_back();
  }
  if (base == "string") {
    t.kind = Type::kString;
  } else if (base == "int64") {
    t.kind = Type::kInt64;
  } else if (base == "float64") {
    t.kind = Type::kFloat64;
  } else if (base == "bytes") {
    t.kind = Type::kBytes;
  } else if (base == "any") {
    t.kind = Type::kAny;
  } else {
    return std::nullopt;
  }
  return t;
}

// The pointer aims into columns, so it dangles once that vector grows or the table goes away.
const Column* Table::Find(const std::string& column) const {
  for (const auto& c : columns) {
    if (Lower(c.name) == Lower(column)) return &c;
  }
  return nullptr;
}

const Table* Schema::Find(const std::string& name) const {
  for (const auto& t : tables) {
    if (Lower(t.name) == Lower(name)) return &t;
  }
  return nullptr;
}

const char* KindName(StatementKind kind) {
  switch (kind) {
    case StatementKind::kOne:
      return "one";
    case StatementKind::kMany:
      return "many";
    case StatementKind::kExec:
      return "exec";
  }
  return "exec";
}

std::string ParamType(const Statement& st) {
  if (st.params.empty()) return "";
  if (st.params.size() == 1) {
    const auto& f = st.params[0];
    return f.list ? "std::vector<" + f.type.Cpp() + ">" : f.type.Cpp();
  }
  return st.name + "Params";
}

std::string ResultType(const Statement& st) {
  if (st.kind == StatementKind::kExec) return "";
  // A whole-row model wins even when the table has one column, so this test must precede the
  // single-column one.
  if (!st.model.empty()) return st.model;
  if (st.results.size() == 1) return st.results[0].type.Cpp();
  return st.name + "Row";
}

}  // namespace pelto::database::sqlgen
