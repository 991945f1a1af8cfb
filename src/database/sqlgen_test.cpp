// The generator refuses statement files it cannot type, naming the statement.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/process.h"
#include "database/sqlgen/analysis.h"
#include "database/sqlgen/emit.h"
#include "database/testing/test_support.h"

namespace pelto::database {
namespace {

namespace sqlgen = database::sqlgen;

struct Run {
  int status;
  std::string output;
};

// Runs the real sqlgen program on one statement file against the application's schema. The status
// is 0 on success, 1 when the program fails and -1 when it could not be run. Error output is
// merged into the captured output, since sqlgen prints its failures to stderr.
Run Generate(const std::filesystem::path& dir, const std::string& sql) {
  auto file = dir / "case.sql";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // child process reads it.
  std::ofstream(file) << sql;
  auto r = base::RunProcess(base::Ctx::Background(),
                            {.args = {PELTO_SQLGEN_PATH, "--schema", std::string(PELTO_SOURCE_DIR) + "/src/database/schema.sql",
                                      "--out", (dir / "out").string(), file.string()},
                             .error_output = base::ProcessOutput::SameAsOutput()});
  if (!r) return Run{-1, r.error().message()};
  return Run{r->Succeeded() ? 0 : 1, std::move(r->output)};
}

TEST(SqlgenTest, RejectsWhatItCannotType) {
  testing::TempDir dir;
  struct Case {
    const char* sql;
    const char* error;
  };
  // Each error is a fragment looked for anywhere in the output. In the duplicate-name case both
  // statements parse, and the clash shows only when the second "A" is reached in the analysis
  // loop.
  const Case cases[] = {
      {"-- name: Bad :one\nSELECT nope FROM agents;\n", "Bad: no such column: nope"},
      {"-- name: Bad :first\nSELECT 1;\n", "unknown kind :first"},
      {"-- name: A :exec\nDELETE FROM agents;\n-- name: A :exec\nDELETE FROM sessions;\n", "statement name used twice: A"},
      {"-- name: A :one\n-- @col missing int64\nSELECT id FROM agents;\n", "@col missing names no result column"},
      {"-- name: A :one\nINSERT INTO agents (id) VALUES (?);\n", ":one statement returns no columns"},
      {"SELECT 1;\n", "SQL before the first name line"},
      {"-- name: A :exec\nDELETE FROM agents WHERE id = ?1;\n", "numbered placeholders are not supported"},
  };
  for (const auto& c : cases) {
    auto r = Generate(dir.path(), c.sql);
    EXPECT_NE(r.status, 0) << c.sql;
    EXPECT_NE(r.output.find(c.error), std::string::npos) << c.sql << "\n" << r.output;
  }
  // The rejected runs fail before sqlgen writes anything, so queries.h can only come from this
  // run. It has one parameter, so the method takes a bare NullString rather than a FineParams
  // record, and selecting the whole row yields the table's model, Agent.
  auto ok = Generate(dir.path(), "-- name: Fine :many\nSELECT * FROM agents WHERE title LIKE ?;\n");
  EXPECT_EQ(ok.status, 0) << ok.output;
  std::ifstream header(dir.path() / "out" / "queries.h");
  std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("base::Result<std::vector<Agent>> Fine(const base::Ctx& ctx, const NullString& arg) const;"),
            std::string::npos);
}

// A file that cannot be opened reads as an empty string, so callers must check for emptiness where
// that matters.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inference rules as case files: a statement in, the manifest line of what was
// inferred out ("=> " lines), against the application's schema.
TEST(SqlgenTest, InferenceCases) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Closes the database on every way out, including the early returns that a failed ASSERT makes.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(db, &sqlite3_close);
  // SQLite refuses to prepare a call to an unknown function, so these one-argument stubs are
  // registered before the schema and the cases are prepared. Preparing does not run them.
  for (const char* fn : {"pelto_seal", "pelto_open", "pelto_sha256_hex"}) {
    auto stub = [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_null(c); };
    ASSERT_EQ(sqlite3_create_function_v2(db, fn, 1, SQLITE_UTF8, nullptr, stub, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto schema = sqlgen::LoadSchema(db, ReadText(fmt::format("{}/src/database/schema.sql", PELTO_SOURCE_DIR)));
  ASSERT_TRUE(schema) << schema.error().message();

  int cases = 0;
  // Directory order is unspecified, which is harmless because each case builds its own texts and
  // only the database and schema are shared.
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("{}/sqlgen", PELTO_TESTDATA_DIR))) {
    if (entry.path().extension() != ".case") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++cases;
    std::string sql, want;
    std::istringstream lines(ReadText(entry.path()));
    // The conditional picks the string to extend, and the newline is then added to that same
    // string. "=> x" adds "x" and a newline to want; other lines go to sql unchanged.
    for (std::string line; std::getline(lines, line);) {
      (line.starts_with("=> ") ? want += line.substr(3) : sql += line) += "\n";
    }
    auto stmts = sqlgen::ParseStatements(sql, entry.path().stem().string());
    ASSERT_TRUE(stmts) << stmts.error().message();
    std::string got;
    for (auto& st : *stmts) {
      auto analysed = sqlgen::Analyze(db, *schema, st);
      ASSERT_TRUE(analysed) << analysed.error().message();
      // Expected lines must stand in the order of the statements in the case file, as the whole
      // text is compared at once.
      got += sqlgen::ManifestLine(st, *schema) + "\n";
    }
    EXPECT_EQ(got, want);
  }
  // Without this the test would pass when the folder holds no case files.
  EXPECT_GT(cases, 0);
}

// The checked-in manifest shows a reviewer of a statement change how the C++ API moves.
TEST(SqlgenTest, TheCheckedInApiManifestIsCurrent) {
  const std::string generated = ReadText(PELTO_QUERY_API);
  // Guards against a missing generated file: two unreadable files would both read as empty and
  // compare equal.
  ASSERT_FALSE(generated.empty());
  // Comparing inside EXPECT_TRUE keeps both full manifests out of the failure output, leaving the
  // copy instruction easy to find.
  EXPECT_TRUE(generated == ReadText(fmt::format("{}/src/database/queries/api.txt", PELTO_SOURCE_DIR)))
      << "src/database/queries/api.txt is out of date: copy " << PELTO_QUERY_API;
}

}  // namespace
}  // namespace pelto::database
