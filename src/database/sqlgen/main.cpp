// sqlgen: builds the typed query set from the schema script and the statement files.
//
//   sqlgen --schema schema.sql --out DIR [--namespace a::b] [--service pelto/x.Queries]
//          [--include path] [--embed-schema] [--function NAME:ARGS]... a.sql b.sql ...
//
// Each statement file holds named statements:
//
//   -- name: GetSession :one
//   SELECT * FROM sessions WHERE id = ?;
//
// The kinds are :one (first row, or "sql: no rows in result set"), :many (every row) and
// :exec (no rows). Every statement is prepared against the schema in an in-memory
// database; result types come from each result column's origin (table and column) and
// its declaration there, parameter names and types from the column each "?" is compared
// with or inserted into. Where that cannot decide, annotation lines after the name line
// say it (they are not sent to the engine):
//
//   -- @col count int64          result column "count" is a non-null integer
//   -- @param 2 Cutoff int64     the second "?" is the field Cutoff, an integer
//   -- @param 3 any              the third "?" keeps its inferred name, any value
//
// Types: string, int64, float64, bytes, any, and string?, int64?, float64? for nullable.
// A list parameter is written "/*SLICE:ids*/?" and takes a list of the column's type.
//
// The files it writes are listed in emit.h. A file whose text is unchanged keeps its
// time stamp, so nothing recompiles for it.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "database/sqlgen/analysis.h"
#include "database/sqlgen/emit.h"

namespace {

using pelto::base::Fail;
using pelto::base::Ok;
using pelto::base::Result;
using pelto::base::Status;
namespace sqlgen = pelto::database::sqlgen;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status WriteIfChanged(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == text) return Ok();
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail("cannot write " + path.string());
  return Ok();
}

struct Args {
  std::string schema_path;
  std::string out_dir;
  sqlgen::EmitOptions emit;
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, int>> functions;
};

Result<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return Fail("missing value after " + arg);
      return std::string(argv[++i]);
    };
    if (arg == "--schema") {
      PELTO_ASSIGN_OR_RETURN(a.schema_path, next());
    } else if (arg == "--out") {
      PELTO_ASSIGN_OR_RETURN(a.out_dir, next());
    } else if (arg == "--namespace") {
      PELTO_ASSIGN_OR_RETURN(a.emit.ns, next());
    } else if (arg == "--service") {
      PELTO_ASSIGN_OR_RETURN(a.emit.service, next());
    } else if (arg == "--include") {
      PELTO_ASSIGN_OR_RETURN(a.emit.include, next());
    } else if (arg == "--embed-schema") {
      a.emit.embed_schema = true;
    } else if (arg == "--function") {
      // NAME:ARGS, an SQL function the program registers on its connections
      PELTO_ASSIGN_OR_RETURN(std::string f, next());
      auto colon = f.find(':');
      int nargs = 0;
      if (colon == std::string::npos ||
          std::from_chars(f.data() + colon + 1, f.data() + f.size(), nargs).ec != std::errc{}) {
        return Fail("--function wants NAME:ARGS");
      }
      a.functions.emplace_back(f.substr(0, colon), nargs);
    } else {
      a.inputs.push_back(arg);
    }
  }
  if (a.schema_path.empty() || a.out_dir.empty()) return Fail("usage: sqlgen --schema FILE --out DIR [options] FILE.sql...");
  std::sort(a.inputs.begin(), a.inputs.end());
  return a;
}

struct Database {
  sqlite3* db = nullptr;
  ~Database() { sqlite3_close(db); }
};

Status Run(int argc, char** argv) {
  PELTO_ASSIGN_OR_RETURN(auto args, ParseArgs(argc, argv));
  Database mem;
  if (sqlite3_open(":memory:", &mem.db) != SQLITE_OK) return Fail("cannot open an in-memory database");
  for (const auto& [name, nargs] : args.functions) {
    // Only the signature matters for preparing; the body never runs here.
    auto stub = [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_null(c); };
    if (sqlite3_create_function_v2(mem.db, name.c_str(), nargs, SQLITE_UTF8, nullptr, stub, nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return Fail(fmt::format("function {}: {}", name, sqlite3_errmsg(mem.db)));
    }
  }
  PELTO_ASSIGN_OR_RETURN(args.emit.schema_script, ReadFile(args.schema_path));
  PELTO_ASSIGN_OR_RETURN(auto schema, sqlgen::LoadSchema(mem.db, args.emit.schema_script));

  std::vector<sqlgen::Statement> stmts;
  for (const auto& in : args.inputs) {
    PELTO_ASSIGN_OR_RETURN(auto text, ReadFile(in));
    PELTO_ASSIGN_OR_RETURN(auto parsed, sqlgen::ParseStatements(text, std::filesystem::path(in).stem().string()));
    for (auto& st : parsed) stmts.push_back(std::move(st));
  }
  std::set<std::string> names;
  for (auto& st : stmts) {
    if (!names.insert(st.name).second) return Fail("statement name used twice: " + st.name);
    PELTO_TRY(sqlgen::Analyze(mem.db, schema, st));
  }

  std::error_code ec;
  std::filesystem::create_directories(args.out_dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", args.out_dir, ec.message()));
  for (const auto& file : sqlgen::Emit(schema, stmts, args.emit)) {
    PELTO_TRY(WriteIfChanged(std::filesystem::path(args.out_dir) / file.name, file.text));
  }
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  auto st = Run(argc, argv);
  if (!st) {
    std::fprintf(stderr, "sqlgen: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
