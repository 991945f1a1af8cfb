/*
 * Drives the services as a page would: each test binds a service to a fresh binder and calls it by
 * full method name with a JSON array of arguments. That way the registered names, the argument
 * conversion and the shape of the answers are checked along with the behaviour. Open is called
 * directly, because it is not bound. Answers are compared as dumped text, so key order and number
 * format count too.
 */
#include "shell/services.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace pelto::shell {
namespace {

using base::Json;

// The parse result is dereferenced unchecked, so `args` must be valid JSON. It holds the method's
// parameters without the context, which is supplied here.
base::Result<Json> CallIn(binder::Binder& b, std::string_view name, std::string_view args) {
  return b.CallByName(base::Ctx::Background(), name, *base::ParseJson(args));
}

TEST(SQLiteServiceTest, ExecutesAndSelectsWithBoundValues) {
  SQLiteService sql;
  binder::Binder b;
  BindService(b, &sql);
  // Bound but not yet opened: the call must come back as an ordinary error.
  auto closed = CallIn(b, "pelto/shell.SQLiteService.Select", R"j(["SELECT 1", []])j");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "database is not open");

  ASSERT_TRUE(sql.Open());
  // The null in place of the argument list is accepted as an empty list.
  ASSERT_TRUE(CallIn(b, "pelto/shell.SQLiteService.Execute",
                     R"j(["CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, tags TEXT)", null])j"));
  // Six values fill the placeholders of two rows in order. The first contains SQL, which must stay
  // plain data because it is bound and not pasted into the statement.
  auto ins = CallIn(b, "pelto/shell.SQLiteService.Execute",
                    R"j(["INSERT INTO t (name, score, tags) VALUES (?, ?, ?), (?, ?, ?)",
                        ["Robert'); DROP TABLE t;--", 1.5, ["a","b"], "ann", 2, null]])j");
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(base::Dump(*ins), R"j({"rowsAffected":2,"lastInsertId":2})j");

  // Both scores, 1.5 and 2, pass the bound 0, so both rows return in id order.
  auto rows = CallIn(b, "pelto/shell.SQLiteService.Select", R"j(["SELECT id, name, score, tags FROM t WHERE score >= ? ORDER BY id", [0]])j");
  ASSERT_TRUE(rows) << rows.error().message();
  // The list comes back as a string with escaped quotes, and the 2 from the REAL column is dumped
  // without a fraction.
  EXPECT_EQ(base::Dump(*rows),
            R"j([{"id":1,"name":"Robert'); DROP TABLE t;--","score":1.5,"tags":"[\"a\",\"b\"]"},)j"
            R"j({"id":2,"name":"ann","score":2,"tags":null}])j");

  // One error from each stage: the value count, reworded by the service, then SQLite's parser and
  // a constraint, both passed on as they are. The last case fails because id 1 was taken by the
  // insert above.
  struct Case {
    std::string_view method, args, error;
  } failures[] = {
      {"pelto/shell.SQLiteService.Select", R"j(["SELECT * FROM t WHERE id = ?", []])j", "the statement takes 1 values, 0 given"},
      {"pelto/shell.SQLiteService.Select", R"j(["SELEC nonsense", []])j", "near \"SELEC\": syntax error"},
      {"pelto/shell.SQLiteService.Execute", R"j(["INSERT INTO t (id) VALUES (?)", [1]])j", "UNIQUE constraint failed: t.id"},
  };
  for (const auto& c : failures) {
    auto r = CallIn(b, c.method, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(SQLiteServiceTest, PageSqlCannotReachBeyondItsOneDatabase) {
  namespace fs = std::filesystem;
  const testkit::TempDir dir{"sqlite"};
  const std::string file = (dir / "out.db").string();
  SQLiteService sql;
  binder::Binder b;
  BindService(b, &sql);
  ASSERT_TRUE(sql.Open());
  ASSERT_TRUE(CallIn(b, "pelto/shell.SQLiteService.Execute", R"j(["CREATE TABLE t (v TEXT)", []])j"));
  // This row is the witness: it is read again after all the refused statements.
  ASSERT_TRUE(CallIn(b, "pelto/shell.SQLiteService.Execute", R"j(["INSERT INTO t VALUES ('kept')", []])j"));
  // `threat` is only the label printed when a case fails; `method` lets the same kind of statement
  // be tried through both Execute and Select.
  struct Case {
    std::string threat, method, statement;
  } cases[] = {
      {"attaching a file creates or reads it", "Execute", fmt::format("ATTACH DATABASE '{}' AS x", file)},
      {"attaching through a URI", "Execute", fmt::format("ATTACH DATABASE 'file:{}?mode=rwc' AS x", file)},
      {"attaching another in-memory database", "Execute", "ATTACH ':memory:' AS m"},
      {"attaching from a query", "Select", fmt::format("ATTACH DATABASE '{}' AS x", file)},
      {"detaching the main database", "Execute", "DETACH DATABASE main"},
      {"a copy of the database written anywhere", "Execute", fmt::format("VACUUM INTO '{}'", file)},
      {"a copy from a query", "Select", fmt::format("VACUUM main INTO '{}'", file)},
      {"vacuum in place", "Execute", "VACUUM"},
      {"native code loaded from a file", "Select", "SELECT load_extension('/nonexistent/evil.so')"},
      {"native code, name in other case", "Select", "SELECT LOAD_EXTENSION('/nonexistent/evil.so', 'entry')"},
  };
  for (const auto& c : cases) {
    // Built as a JSON value and not as text, so quotes in the statement need no escaping.
    auto args = base::Json::array({c.statement, base::Json::array()});
    auto r = b.CallByName(base::Ctx::Background(), "pelto/shell.SQLiteService." + c.method, args);
    EXPECT_FALSE(r) << c.threat;
    // Checked apart from the result, since a statement could create the file and still report an
    // error. EXPECT lets the remaining cases run.
    EXPECT_FALSE(fs::exists(file)) << c.threat;
  }
  // The database itself is still there and whole.
  auto rows = CallIn(b, "pelto/shell.SQLiteService.Select", R"j(["SELECT v FROM t", []])j");
  ASSERT_TRUE(rows);
  // Shows that the refused DETACH and VACUUM statements left the table and its row in place.
  EXPECT_EQ(base::Dump(*rows), R"j([{"v":"kept"}])j");
}

TEST(KeyValueStoreTest, KeepsValuesInMemory) {
  KeyValueStore kv;
  binder::Binder b;
  BindService(b, &kv);
  ASSERT_TRUE(CallIn(b, "pelto/shell.KeyValueStore.Set", R"j(["theme", {"dark": true}])j"));
  ASSERT_TRUE(CallIn(b, "pelto/shell.KeyValueStore.Set", R"j(["a", 1])j"));
  EXPECT_EQ(base::Dump(*CallIn(b, "pelto/shell.KeyValueStore.Get", R"j(["theme"])j")), R"j({"dark":true})j");
  // A missing key is a successful call that answers null, not an error.
  EXPECT_EQ(base::Dump(*CallIn(b, "pelto/shell.KeyValueStore.Get", R"j(["missing"])j")), "null");
  // "a" was set second but is listed first, because keys come out sorted and not in order of
  // insertion.
  EXPECT_EQ(base::Dump(*CallIn(b, "pelto/shell.KeyValueStore.Keys", "[]")), R"j(["a","theme"])j");
  ASSERT_TRUE(CallIn(b, "pelto/shell.KeyValueStore.Delete", R"j(["a"])j"));
  EXPECT_EQ(base::Dump(*CallIn(b, "pelto/shell.KeyValueStore.Keys", "[]")), R"j(["theme"])j");
  ASSERT_TRUE(CallIn(b, "pelto/shell.KeyValueStore.Clear", "[]"));
  EXPECT_EQ(base::Dump(*CallIn(b, "pelto/shell.KeyValueStore.Keys", "[]")), "[]");
}

TEST(LogServiceTest, AcceptsRecordsAndKnownLevels) {
  LogService log;
  binder::Binder b;
  BindService(b, &log);
  EXPECT_TRUE(CallIn(b, "pelto/shell.LogService.Error", R"j(["from the page"])j"));
  // Read before any level is set, so this is the default.
  EXPECT_EQ(base::Dump(*CallIn(b, "pelto/shell.LogService.GetLogLevel", "[]")), R"j("info")j");
  EXPECT_TRUE(CallIn(b, "pelto/shell.LogService.SetLogLevel", R"j(["debug"])j"));
  // An unknown level has to fail the call itself, with the rejected name in the message.
  auto bad = CallIn(b, "pelto/shell.LogService.SetLogLevel", R"j(["loud"])j");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown log level: loud");
}

}  // namespace
}  // namespace pelto::shell
