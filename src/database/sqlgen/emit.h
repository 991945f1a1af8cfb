// The statement generator's output: C++ sources for the analysed statements and the API
// manifest that shows a reviewer how the C++ face of the query set changes.
//
// The output is split so that a file pays only for what it uses:
//   records.h            the records (model, Params, Row) with their JSON functions declared
//   queries.h            the Queries class; it only names records, so it declares them
//   queries_<file>.cpp   the statement methods of one statement file
//   json_<file>.cpp      the JSON forms of that file's records (json_models.cpp: models),
//                        written field by field rather than through generic templates
//   register.h           RegisterQueries, apart from the query set (the binder is not its concern)
//   register_<file>.cpp  its page bindings, each decoding its argument directly
//   register.cpp         RegisterQueries, calling the per-file ones
//   json_check.cpp       for the tests: CompareEncodings, every record's and every
//                        statement's reply written both streamed and as a tree
//   schema_sql.cpp       the schema script (with --embed-schema)
//   api.txt              the manifest: one line per method
#pragma once

#include <string>
#include <vector>

#include "database/sqlgen/model.h"

namespace pelto::database::sqlgen {

struct EmitOptions {
  std::string ns = "pelto::database::generated";
  std::string service = "pelto/database/generated.Queries";  // the page's prefix
  std::string include = "database/generated";                // where the headers are found
  bool embed_schema = false;
  std::string schema_script;
};

struct OutputFile {
  std::string name;
  std::string text;
};

// `stmts` in file order; every statement analysed.
std::vector<OutputFile> Emit(const Schema& schema, const std::vector<Statement>& stmts, const EmitOptions& options);

// One manifest line: the method, its kind, its parameter and its result, each field as
// `Name "json" type` in order ("?" marks a nullable type, "[]" a list).
std::string ManifestLine(const Statement& st, const Schema& schema);

}  // namespace pelto::database::sqlgen
