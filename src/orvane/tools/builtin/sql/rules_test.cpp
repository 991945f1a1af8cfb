#include "orvane/tools/builtin/sql/rules.h"

#include <gtest/gtest.h>

namespace pelto::orvane::tools::builtin::sql {
namespace {

TEST(SqlRules, IdentifierRule) {
  struct Case {
    const char* ident;
    bool ok;
  };
  const Case cases[] = {
      {"", true},          {"prod_db", true},   {"_private", true}, {"A1_b2", true},  {"prod-db", false},
      {"prod db", false},  {"1st", false},      {"a;DROP", false},  {"caf\xc3\xa9", false}, {"a.b", false},
      {"x'", false},
  };
  for (const auto& c : cases) {
    auto st = validateSQLIdent(c.ident);
    EXPECT_EQ(st.has_value(), c.ok) << c.ident;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(),
                std::string("invalid identifier '") + c.ident +
                    "': must start with letter/underscore and contain only alphanumeric/underscore");
    }
  }
}

TEST(SqlRules, StripLeadingCTEs) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  SELECT 1  ", "SELECT 1"},
      {"WITH a AS (SELECT 1) SELECT * FROM a", "SELECT * FROM a"},
      {"WITH a AS (SELECT 1), b AS (SELECT (2)) SELECT * FROM a, b", "SELECT * FROM a, b"},
      {"with a as(select 1)\n\tselect * from a", "select * from a"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM t) SELECT n FROM t", "SELECT n FROM t"},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "SELECT * FROM d"},
      // Unfollowable texts come back whole (trimmed).
      {"WITH a AS (SELECT (1) SELECT 1", "WITH a AS (SELECT (1) SELECT 1"},
      {"WITH a AS", "WITH a AS"},
      {"WITH a AS x", "WITH a AS x"},
      {"WITH a AS (SELECT 1)", "WITH a AS (SELECT 1)"},
      {"WITH", "WITH"},
      {"WIT", "WIT"},
      {"WITH a AS (SELECT 1), ", "WITH a AS (SELECT 1),"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripLeadingCTEs(c.in), c.out) << c.in;
}

TEST(SqlRules, ChangingKeywordsAndDangerousCommands) {
  struct Case {
    const char* upper;
    bool changing;
  };
  const Case changing[] = {
      {"SELECT * FROM T", false},
      {"SELECT 'DROP TABLE X'", true},  // literals count
      {"DELETE\tFROM T", true},
      {"WITH D AS (DELETE\nFROM T RETURNING *) SELECT 1", true},
      {"SELECT UPDATED_AT FROM T", false},
      {"SELECT CREATED FROM T", false},
      {"SELECT * FROM T WHERE X = 'TRUNCATE'", false},  // no white space after it
      {"SELECT 1 -- MERGE\r\n", true},
  };
  for (const auto& c : changing) EXPECT_EQ(ContainsChangingKeyword(c.upper), c.changing) << c.upper;

  struct Cmd {
    const char* command;
    bool dangerous;
  };
  const Cmd commands[] = {
      {"DELETE FROM t WHERE id = 1", false},
      {"delete from t", true},
      {"UPDATE t SET a = 1", true},
      {"UPDATE t SET a = 1 WHERE id = 2", false},
      {"TRUNCATE t", true},
      {"ALTER TABLE t DROP COLUMN c", true},
      {"INSERT INTO t (id, updated_at) VALUES (1, now())", true},  // contains UPDATE
      {"CREATE TABLE t (id int)", false},
      {"INSERT INTO t VALUES (1)", false},
  };
  for (const auto& c : commands) EXPECT_EQ(IsDangerousCommand(c.command), c.dangerous) << c.command;
}

TEST(SqlRules, LimitKeywordAndClause) {
  struct Case {
    Dialect dialect;
    const char* sql;
    bool has_limit;
    const char* with_limit_5;
  };
  const Case cases[] = {
      {Dialect::kPostgres, "SELECT * FROM t", false, "SELECT * FROM t LIMIT 5"},
      {Dialect::kPostgres, "select * from t limit 3", true, nullptr},
      {Dialect::kPostgres, "SELECT credit_limit FROM t", false, "SELECT credit_limit FROM t LIMIT 5"},
      {Dialect::kPostgres, "SELECT 'limit' FROM t", false, nullptr},
      {Dialect::kPostgres, "SELECT \"limit\" FROM t", false, nullptr},
      {Dialect::kPostgres, "SELECT $$ limit $$", false, nullptr},
      {Dialect::kPostgres, "SELECT $tag$ it's limit $tag$", false, nullptr},
      {Dialect::kPostgres, "SELECT 1 /* limit /* nested */ limit */", false, nullptr},
      {Dialect::kPostgres, "SELECT 1 -- no limit here", false, "SELECT 1 -- no limit here\nLIMIT 5"},
      {Dialect::kPostgres, "SELECT E'\\' limit' x", false, nullptr},
      {Dialect::kMySQL, "SELECT `limit` FROM t", false, nullptr},
      {Dialect::kMySQL, "SELECT \"limit\" FROM t", false, nullptr},
      {Dialect::kMySQL, "SELECT 'it\\'s limit'", false, nullptr},
      {Dialect::kMySQL, "SELECT 1 # limit", false, "SELECT 1 # limit\nLIMIT 5"},
      {Dialect::kMySQL, "SELECT 1--1 LIMIT 2", true, nullptr},  // "--" without a blank is not a comment
      {Dialect::kMySQL, "SELECT 1 /* c */", false, "SELECT 1 /* c */ LIMIT 5"},
      // MySQL takes LIMIT only before a locking clause.
      {Dialect::kMySQL, "SELECT * FROM t FOR UPDATE", false, "SELECT * FROM t LIMIT 5 FOR UPDATE"},
      {Dialect::kMySQL, "select * from t for share nowait", false, "select * from t LIMIT 5 for share nowait"},
      {Dialect::kMySQL, "SELECT * FROM t LOCK IN SHARE MODE", false, "SELECT * FROM t LIMIT 5 LOCK IN SHARE MODE"},
      {Dialect::kMySQL, "SELECT * FROM t WHERE id IN (SELECT id FROM u FOR UPDATE)", false,
       "SELECT * FROM t WHERE id IN (SELECT id FROM u FOR UPDATE) LIMIT 5"},
      {Dialect::kMySQL, "SELECT 'for update' FROM t", false, "SELECT 'for update' FROM t LIMIT 5"},
      {Dialect::kPostgres, "SELECT * FROM t FOR UPDATE", false, "SELECT * FROM t FOR UPDATE LIMIT 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasLimitKeyword(c.sql, c.dialect), c.has_limit) << c.sql;
    if (c.with_limit_5 != nullptr) {
      EXPECT_EQ(AppendLimit(c.sql, 5, c.dialect), c.with_limit_5) << c.sql;
    }
  }
}

TEST(SqlRules, ReadOnlyViolations) {
  struct Case {
    Dialect dialect;
    const char* sql;
    const char* found;  // nullptr when the query may run
  };
  const Case cases[] = {
      {Dialect::kMySQL, "SELECT 'x' INTO OUTFILE 'out.txt'", "INTO OUTFILE"},
      {Dialect::kMySQL, "select * from t into\n dumpfile '/tmp/x'", "INTO DUMPFILE"},
      {Dialect::kMySQL, "SELECT * FROM t INTO /* c */ OutFile 'x'", "INTO OUTFILE"},
      {Dialect::kMySQL, "SELECT 'INTO OUTFILE' FROM t", nullptr},
      {Dialect::kMySQL, "SELECT 1 # INTO OUTFILE 'x'", nullptr},
      {Dialect::kMySQL, "SELECT `into` outfile FROM t", nullptr},
      {Dialect::kMySQL, "SELECT id INTO @v FROM t", nullptr},
      {Dialect::kMySQL, "SELECT lo_export(1, 'x')", nullptr},
      {Dialect::kPostgres, "SELECT lo_export(4242, '/tmp/x')", "lo_export"},
      {Dialect::kPostgres, "SELECT pg_catalog.LO_EXPORT (4242, '/tmp/x')", "lo_export"},
      {Dialect::kPostgres, "SELECT \"lo_export\"(4242, '/tmp/x')", "lo_export"},
      {Dialect::kPostgres, "SELECT \"LO_EXPORT\"(1, 'x')", nullptr},  // a quoted name is exact: another function
      {Dialect::kPostgres, "SELECT pg_file_write('x', 'y', false)", "pg_file_write"},
      {Dialect::kPostgres, "SELECT * FROM dblink('db', 'DELETE FROM t') AS r(x int)", "dblink"},
      {Dialect::kPostgres, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity", "pg_terminate_backend"},
      {Dialect::kPostgres, "SELECT pg_reload_conf()", "pg_reload_conf"},
      {Dialect::kPostgres, "SELECT pg_stat_reset()", "pg_stat_reset"},
      {Dialect::kPostgres, "SELECT lo_export FROM t", nullptr},  // a column, not a call
      {Dialect::kPostgres, "SELECT 'lo_export(1, 2)'", nullptr},
      {Dialect::kPostgres, "SELECT $$ pg_reload_conf() $$", nullptr},
      {Dialect::kPostgres, "SELECT 1 -- lo_export(1, 'x')", nullptr},
      {Dialect::kPostgres, "SELECT my_lo_export(1)", nullptr},
      {Dialect::kPostgres, "SELECT 'x' INTO OUTFILE 'y'", nullptr},
  };
  for (const auto& c : cases) {
    auto found = ReadOnlyViolation(c.sql, c.dialect);
    if (c.found == nullptr) {
      EXPECT_FALSE(found.has_value()) << c.sql << " -> " << found.value_or("");
    } else {
      EXPECT_EQ(found.value_or("nothing"), c.found) << c.sql;
    }
  }
}

TEST(SqlRules, ConnectionQualifierIsRemoved) {
  struct Case {
    Dialect dialect;
    const char* sql;
    const char* sent;
  };
  const Case cases[] = {
      {Dialect::kPostgres, "SELECT * FROM prod_db.public.users", "SELECT * FROM public.users"},
      {Dialect::kPostgres, "SELECT * FROM prod_db.users u JOIN PROD_DB.public.t x ON u.id = x.id",
       "SELECT * FROM users u JOIN public.t x ON u.id = x.id"},
      {Dialect::kPostgres, "SELECT * FROM \"prod_db\".\"public\".users", "SELECT * FROM \"public\".users"},
      {Dialect::kPostgres, "SELECT * FROM \"PROD_DB\".users", "SELECT * FROM \"PROD_DB\".users"},
      {Dialect::kPostgres, "SELECT 'prod_db.users', prod_db FROM users", "SELECT 'prod_db.users', prod_db FROM users"},
      {Dialect::kPostgres, "SELECT $$prod_db.x$$ -- prod_db.y", "SELECT $$prod_db.x$$ -- prod_db.y"},
      {Dialect::kPostgres, "SELECT other.prod_db.users", "SELECT other.prod_db.users"},
      {Dialect::kPostgres, "SELECT prod_db_2.users", "SELECT prod_db_2.users"},
      {Dialect::kMySQL, "SELECT * FROM `prod_db`.users, prod_db.t2", "SELECT * FROM users, t2"},
      {Dialect::kMySQL, "SELECT \"prod_db.users\"", "SELECT \"prod_db.users\""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripConnectionQualifier(c.sql, "prod_db", c.dialect), c.sent) << c.sql;
}

TEST(SqlRules, LiteralsAreMaskedForTheLog) {
  struct Case {
    Dialect dialect;
    const char* sql;
    const char* logged;
  };
  const Case cases[] = {
      {Dialect::kPostgres, "ALTER USER bob PASSWORD 'it''s secret'", "ALTER USER bob PASSWORD '***'"},
      {Dialect::kPostgres, "SELECT E'a\\'b', $q$x$q$, \"ident\"", "SELECT '***', '***', \"ident\""},
      {Dialect::kMySQL, "SET PASSWORD = PASSWORD(\"s3cr3t\")", "SET PASSWORD = PASSWORD('***')"},
      {Dialect::kMySQL, "SELECT 'a\\'b' -- 'c'", "SELECT '***' -- 'c'"},
      {Dialect::kPostgres, "SELECT 'unterminated", "SELECT '***'"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskLiterals(c.sql, c.dialect), c.logged) << c.sql;
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::sql
