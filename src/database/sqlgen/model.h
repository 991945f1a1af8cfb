// What the statement generator knows about the schema and the statements: the values
// that flow from the analysis into the emitted code and the API manifest.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelto::database::sqlgen {

struct Type {
  enum Kind { kString, kInt64, kFloat64, kBytes, kAny };
  Kind kind = kAny;
  bool nullable = false;

  // The C++ type of a field.
  std::string Cpp() const;
  // The manifest's name: string, int64, float64, bytes, any; "?" marks a nullable one.
  std::string Name() const;
  bool operator==(const Type&) const = default;
};

// "string", "int64?", ...: the annotation and manifest form.
std::optional<Type> ParseType(const std::string& text);

struct Column {
  std::string name;
  std::string decl;  // the declared type, upper case
  bool notnull = false;
  int pk = 0;        // position in the primary key, 0 when not in it
  Type type;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  bool has_model = true;
  std::string model;  // the record of a whole row
  const Column* Find(const std::string& column) const;
};

struct Schema {
  std::vector<Table> tables;
  const Table* Find(const std::string& name) const;
};

// A record field: a parameter or a result column.
struct Field {
  std::string name;  // C++ member
  std::string json;
  Type type;
  bool list = false;  // a list parameter
  std::string slice;  // its SLICE name
};

enum class StatementKind { kOne, kMany, kExec };
const char* KindName(StatementKind kind);  // "one", "many", "exec"

struct Statement {
  std::string file;  // the statement file's stem
  std::string name;
  StatementKind kind = StatementKind::kExec;
  std::string text;  // as sent to the engine, the name line included
  // Annotations: result column name -> type; placeholder position -> name and/or type.
  std::map<std::string, Type> col_notes;
  std::map<int, std::pair<std::string, std::optional<Type>>> param_notes;
  // Filled by the analysis.
  std::vector<Field> params;
  std::vector<Field> results;
  std::string model;  // set when the result is a whole row of one table
};

// The C++ types of a statement's parameter and result ("" when it has none).
std::string ParamType(const Statement& st);
std::string ResultType(const Statement& st);

}  // namespace pelto::database::sqlgen
