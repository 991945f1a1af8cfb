// The rules' tables are case files under testdata/rules/, one per rule, each row a case.
#include "orvane/tools/builtin/sql/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/case_file.h"

namespace pelto::orvane::tools::builtin::sql {
namespace {

using testkit::CaseRow;

// The rows of testdata/rules/<name>, each with `fields` fields; `count` of them, so that a
// row lost from the file fails the test.
std::vector<CaseRow> Rows(const std::string& name, std::size_t fields, std::size_t count) {
  // PELTO_TESTDATA_DIR comes from the build, so the case files are found whatever directory the
  // test runs in.
  auto rows = testkit::ReadCaseFile(std::string(PELTO_TESTDATA_DIR) + "/rules/" + name);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return {};
  EXPECT_EQ(rows->size(), count) << "a row of " << name << " went missing or was added without counting";
  std::vector<CaseRow> out;
  for (auto& row : *rows) {
    EXPECT_EQ(row.size(), fields) << row.where;
    // A row of the wrong width is reported above and then dropped, so callers may index up to
    // `fields` - 1 without a check of their own.
    if (row.size() == fields) out.push_back(std::move(row));
  }
  return out;
}

// Any spelling but "true" and "false" fails the test; the run then goes on with the field read as
// false.
bool Flag(const CaseRow& row, std::size_t i) {
  EXPECT_TRUE(row[i] == "true" || row[i] == "false") << row.where;
  return row[i] == "true";
}

// The server's name must stand in the first field of the row. A misspelt one fails the test and is
// then read as PostgreSQL.
Dialect DialectOf(const CaseRow& row) {
  EXPECT_TRUE(row[0] == "postgres" || row[0] == "mysql") << row.where;
  return row[0] == "mysql" ? Dialect::kMySQL : Dialect::kPostgres;
}

TEST(SqlRules, IdentifierRule) {
  for (const auto& row : Rows("identifier.cases", 2, 11)) {
    const std::string& ident = row[0];
    const bool ok = Flag(row, 1);
    auto st = ValidateSQLIdent(ident);
    EXPECT_EQ(st.has_value(), ok) << row.where << ": " << ident;
    // Only a refused identifier has an error to read, so the exact message is compared just for
    // those rows.
    if (!ok) {
      EXPECT_EQ(st.error().message(), "invalid identifier '" + ident +
                                          "': must start with letter/underscore and contain only alphanumeric/underscore")
          << row.where;
    }
  }
}

TEST(SqlRules, StripLeadingCTEs) {
  for (const auto& row : Rows("leading_ctes.cases", 2, 13)) {
    EXPECT_EQ(StripLeadingCTEs(row[0]), row[1]) << row.where << ": " << row[0];
  }
}

TEST(SqlRules, ChangingKeywordsAndDangerousCommands) {
  for (const auto& row : Rows("changing_keywords.cases", 2, 8)) {
    EXPECT_EQ(ContainsChangingKeyword(row[0]), Flag(row, 1)) << row.where << ": " << row[0];
  }
  for (const auto& row : Rows("dangerous_commands.cases", 2, 9)) {
    EXPECT_EQ(IsDangerousCommand(row[0]), Flag(row, 1)) << row.where << ": " << row[0];
  }
}

TEST(SqlRules, LimitKeywordAndClause) {
  for (const auto& row : Rows("limit.cases", 4, 22)) {
    const Dialect dialect = DialectOf(row);
    EXPECT_EQ(HasLimitKeyword(row[1], dialect), Flag(row, 2)) << row.where << ": " << row[1];
    // A fourth field that is none() marks a row that tests the keyword search alone. In the others
    // the expected text must carry the bound 5 passed here.
    if (!row.fields[3].none()) {
      EXPECT_EQ(AppendLimit(row[1], 5, dialect), row[3]) << row.where << ": " << row[1];
    }
  }
}

TEST(SqlRules, ReadOnlyViolations) {
  for (const auto& row : Rows("read_only.cases", 3, 23)) {
    auto found = ReadOnlyViolation(row[1], DialectOf(row));
    // none() in the last field means the query must pass; otherwise the field holds the construct
    // exactly as the refusal names it.
    if (row.fields[2].none()) {
      EXPECT_FALSE(found.has_value()) << row.where << ": " << row[1] << " -> " << found.value_or("");
    } else {
      // The fallback "nothing" turns a missed violation into a readable mismatch, where reading an
      // empty optional would throw.
      EXPECT_EQ(found.value_or("nothing"), row[2]) << row.where << ": " << row[1];
    }
  }
}

TEST(SqlRules, ConnectionQualifierIsRemoved) {
  for (const auto& row : Rows("connection_qualifier.cases", 3, 10)) {
    // The connection is "prod_db" in each row, so the case file varies only the statement and the
    // server.
    EXPECT_EQ(StripConnectionQualifier(row[1], "prod_db", DialectOf(row)), row[2]) << row.where << ": " << row[1];
  }
}

TEST(SqlRules, LiteralsAreMaskedForTheLog) {
  for (const auto& row : Rows("masked_literals.cases", 3, 5)) {
    EXPECT_EQ(MaskLiterals(row[1], DialectOf(row)), row[2]) << row.where << ": " << row[1];
  }
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::sql
