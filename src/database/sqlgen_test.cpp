// The generator refuses statement files it cannot type, naming the statement.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "database/test_support.h"

namespace pelto::database {
namespace {

struct Run {
  int status;
  std::string output;
};

Run Generate(const std::filesystem::path& dir, const std::string& sql) {
  auto file = dir / "case.sql";
  std::ofstream(file) << sql;
  std::string cmd = fmt::format("{} --schema {}/src/database/schema.sql --out {} {} 2>&1", PELTO_SQLGEN_PATH,
                                PELTO_SOURCE_DIR, (dir / "out").string(), file.string());
  Run r{0, {}};
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 512> buf{};
  while (p && fgets(buf.data(), buf.size(), p)) r.output += buf.data();
  r.status = p ? pclose(p) : -1;
  return r;
}

TEST(SqlgenTest, RejectsWhatItCannotType) {
  testing::TempDir dir;
  struct Case {
    const char* sql;
    const char* error;
  };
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
  auto ok = Generate(dir.path(), "-- name: Fine :many\nSELECT * FROM agents WHERE title LIKE ?;\n");
  EXPECT_EQ(ok.status, 0) << ok.output;
  std::ifstream header(dir.path() / "out" / "queries.h");
  std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("base::Result<std::vector<Agent>> Fine(const base::Ctx& ctx, const NullString& arg) const;"),
            std::string::npos);
}

}  // namespace
}  // namespace pelto::database
