/*
 * Runs the table viewer against a real database file and pins its behaviour down to the exact
 * error texts and JSON. The base fixture brings the application's schema and the program's own
 * handle. SetUp adds small tables with known rows and then makes the service beside that handle,
 * with the time limit the fixture holds. The tests call the service and then read back through the
 * program's handle, so a result is checked against the file and not against the viewer's own word.
 * The second fixture shortens the limit and adds a view that never ends, to show that stopped or
 * waiting statements free their connections and the write lock.
 */
#include "tableviewer/tableviewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "builtin/settings.h"
#include "database/secrets.h"
#include "database/testing/test_support.h"

namespace pelto::tableviewer {
namespace {

FilterCondition F(std::string column, std::string op, Json value) {
  return FilterCondition{.Column = std::move(column), .Operator = std::move(op), .Value = std::move(value)};
}

// The failure of a call whose value the test does not look at.
template <typename T>
base::Status Outcome(const base::Result<T>& r) {
  // The value is dropped and the error kept, so calls that return different result types can stand
  // in one table of cases as functions returning a Status.
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The application's schema, plus small tables of our own whose rows the tests know.
class TableViewerTest : public database::testing::DatabaseTest {
 protected:
  // SetUp reads this once, when it makes the service. A derived fixture that wants another limit
  // has to set it before it calls this SetUp; a later change has no effect.
  base::Duration limit_ = kDefaultStatementLimit;
  void SetUp() override {
    // The rows are chosen for the filters: 'xABy' and 'ab' differ in letter case, '50%_off' holds
    // both LIKE wildcards, Cid has a NULL note, and 1000000 is a number whose text depends on who
    // writes it. 'eve' is the one name in lower case, which matters when sorting by bytes. Many
    // tests count on exactly these five rows.
    Exec(R"(
      CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT DEFAULT 'none', photo BLOB, score REAL);
      INSERT INTO people (id, name, note, photo, score) VALUES
        (1, 'Ann', 'xABy', X'6869', 1.5), (2, 'Bob', 'plain', NULL, 2), (3, 'Cid', NULL, NULL, 1000000),
        (4, 'Dee', '50%_off', NULL, NULL), (5, 'eve', 'ab', NULL, -1);
      CREATE VIEW high_scores AS SELECT name, score FROM people WHERE score > 1;
      CREATE TABLE "odd name" (k TEXT PRIMARY KEY, "a`b" TEXT, "c""d" TEXT);
      INSERT INTO "odd name" VALUES ('k1', 'tick', 'quote');
      CREATE TABLE "bad; name" (x INTEGER);
    )");
    // A failed assertion here ends SetUp with tv_ still null; GoogleTest then skips the test body,
    // so no test calls through the null pointer.
    auto s = NewService(Svc().DB(), limit_);
    ASSERT_TRUE(s) << s.error().message();
    tv_ = std::move(*s);
  }

  // The column must hold text in the rows passed in: a null or a number does not convert to a
  // string. That is why the tests use it on the NOT NULL names.
  static std::vector<std::string> Names(const TableDataResult& r, const char* column = "name") {
    std::vector<std::string> out;
    for (const auto& row : r.Data) out.push_back(row.at(column).get<std::string>());
    return out;
  }
  // Reads through the program's handle and not the viewer, so a sealed column comes back as it
  // lies in the file. The first row is enough. A NULL gives the text "NULL", and a query without
  // rows gives the empty string.
  std::string Stored(const std::string& sql) {
    std::string out;
    auto st = Svc().DB()->Query(ctx_, sql, {}, [&](const database::Row& r) -> base::Result<bool> {
      out = r.IsNull(0) ? "NULL" : r.Text(0);
      return false;
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  std::unique_ptr<Service> tv_;
};

TEST_F(TableViewerTest, ListsTablesAndViewsWithCounts) {
  auto tables = tv_->GetAllTables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  std::map<std::string, TableBasicInfo> by_name;
  std::vector<std::string> order;
  for (const auto& t : *tables) {
    by_name[t.Name] = t;
    order.push_back(t.Name);
  }
  // The comparison is that of std::string, by bytes, so upper-case letters would sort before
  // lower-case ones.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(by_name["people"].Count, 5);
  EXPECT_EQ(by_name["people"].Type, "table");
  // A view's rows are not counted: its query may never end.
  EXPECT_EQ(by_name["high_scores"].Count, 0);
  EXPECT_EQ(by_name["high_scores"].Type, "view");
  // Names the count statement cannot hold as they are count 0 but are listed.
  EXPECT_EQ(by_name.count("odd name"), 1u);
  // The table holds the row 'k1', so 0 here means it could not be counted, not that it is empty.
  // The lookup with [] would also give 0 for a name missing from the map, hence the check with
  // count() before it.
  EXPECT_EQ(by_name["odd name"].Count, 0);
  EXPECT_EQ(by_name["bad; name"].Count, 0);
  EXPECT_EQ(by_name.count("ai_providers"), 1u);
  // SQLite reserves the prefix "sqlite_" for its internal tables, and the listing leaves those
  // out.
  for (const auto& name : order) EXPECT_FALSE(name.starts_with("sqlite_")) << name;
}

TEST_F(TableViewerTest, ColumnDetails) {
  auto cols = tv_->GetTableDetails(ctx_, "people");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 5u);
  // "nullable" reflects a declared NOT NULL, so id counts as nullable although it is the primary
  // key. A default value is the SQL text of the expression, which is why 'none' keeps its quotes.
  // Columns without a default have no "defaultValue" key at all, as kOmitEmpty drops it.
  EXPECT_EQ(base::ToJsonText(*cols),
            R"([{"name":"id","type":"INTEGER","nullable":true,"isPrimaryKey":true},)"
            R"({"name":"name","type":"TEXT","nullable":false,"isPrimaryKey":false},)"
            R"({"name":"note","type":"TEXT","nullable":true,"isPrimaryKey":false,"defaultValue":"'none'"},)"
            R"({"name":"photo","type":"BLOB","nullable":true,"isPrimaryKey":false},)"
            R"({"name":"score","type":"REAL","nullable":true,"isPrimaryKey":false}])");
  // An unknown table is no error for this call: it succeeds with an empty list, where
  // GetTableData, UpdateRow and the other calls on rows refuse the name.
  auto missing = tv_->GetTableDetails(ctx_, "no such table`; DROP TABLE people");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto view = tv_->GetTableDetails(ctx_, "high_scores");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->size(), 2u);
}

TEST_F(TableViewerTest, BrowsesWithFiltersSortAndPages) {
  // The cases that expect several rows name a sort column, because SQL promises no row order
  // without one. For the filtered page, "e" matches Dee and eve; descending by bytes puts eve
  // first, and page 2 of size 1 skips one row, leaving Dee. With the largest page number and size
  // 1 the offset is 2^63 - 2, which still fits; with size 0 it is 0. The filter number 1000000
  // becomes the text "1e+06", which Cid's score does not contain. A comparison with NULL is not
  // true even for Cid's NULL note.
  struct Case {
    const char* what;
    PaginationParams page;
    std::vector<FilterCondition> filters;
    std::vector<std::string> names;
    // The number of rows that pass the filters over all pages, not the rows on this page: a page
    // past the end is empty but still reports 5.
    std::int64_t total;
  } cases[] = {
      {"all, by id", {.Page = 1, .PageSize = 20, .SortBy = "id"}, {}, {"Ann", "Bob", "Cid", "Dee", "eve"}, 5},
      {"contains ignores case", {.Page = 1, .PageSize = 20, .SortBy = "id"}, {F("note", "contains", "ab")}, {"Ann", "eve"}, 2},
      {"startsWith", {.Page = 1, .PageSize = 20}, {F("name", "startsWith", "b")}, {"Bob"}, 1},
      {"endsWith", {.Page = 1, .PageSize = 20}, {F("note", "endsWith", "IN")}, {"Bob"}, 1},
      {"wildcards keep their meaning", {.Page = 1, .PageSize = 20}, {F("note", "contains", "0%_")}, {"Dee"}, 1},
      {"numbers as text", {.Page = 1, .PageSize = 20}, {F("score", "contains", 1000000)}, {}, 0},
      {"equals a number", {.Page = 1, .PageSize = 20}, {F("score", "equals", 2)}, {"Bob"}, 1},
      {"equals null matches nothing", {.Page = 1, .PageSize = 20}, {F("note", "equals", nullptr)}, {}, 0},
      {"unknown operator adds nothing", {.Page = 1, .PageSize = 20, .SortBy = "id"}, {F("note", "like", "x")},
       {"Ann", "Bob", "Cid", "Dee", "eve"}, 5},
      {"two filters", {.Page = 1, .PageSize = 20}, {F("name", "contains", "e"), F("score", "equals", -1)}, {"eve"}, 1},
      {"desc in lower case", {.Page = 1, .PageSize = 2, .SortBy = "id", .SortOrder = "desc"}, {}, {"eve", "Dee"}, 5},
      {"other order words ascend", {.Page = 1, .PageSize = 2, .SortBy = "id", .SortOrder = "down"}, {}, {"Ann", "Bob"}, 5},
      {"last partial page", {.Page = 3, .PageSize = 2, .SortBy = "id"}, {}, {"eve"}, 5},
      {"page past the end", {.Page = 9, .PageSize = 2, .SortBy = "id"}, {}, {}, 5},
      {"the last page number with a size of 1", {.Page = std::numeric_limits<std::int64_t>::max(), .PageSize = 1}, {}, {}, 5},
      {"any page of size 0", {.Page = std::numeric_limits<std::int64_t>::max(), .PageSize = 0}, {}, {}, 5},
      {"filtered page", {.Page = 2, .PageSize = 1, .SortBy = "name", .SortOrder = "DESC"}, {F("name", "contains", "e")},
       {"Dee"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = tv_->GetTableData(ctx_, "people", c.page, c.filters);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Names(*r), c.names);
    EXPECT_EQ(r->Pagination.Total, c.total);
    // Page and size come back as they were asked for, even when the page lies past the end.
    EXPECT_EQ(r->Pagination.Page, c.page.Page);
    EXPECT_EQ(r->Pagination.PageSize, c.page.PageSize);
  }
  // "1e+06" is the text of a million, and only a cell holding that text matches it.
  ASSERT_TRUE(tv_->UpdateRow(ctx_, "people", "5", "id", {{"note", "score 1e+06!"}}));
  auto million = tv_->GetTableData(ctx_, "people", {.Page = 1, .PageSize = 5}, {F("note", "contains", 1000000)});
  ASSERT_TRUE(million);
  EXPECT_EQ(Names(*million), std::vector<std::string>{"eve"});
}

// A negative page size would bind LIMIT -1 (the whole table), and a page whose offset
// passes the 64-bit range (or a page before the first) has no meaning: both are refused.
TEST_F(TableViewerTest, PagesOutsideTheRangeAreRefused) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The offset is (page - 1) * size. For page 2^62 + 2 of size 2 that is (2^62 + 1) * 2 = 2^63 +
  // 2, just past the largest value of 2^63 - 1. The smallest page number has to be refused before
  // the subtraction, since taking 1 from it would already overflow.
  const std::pair<PaginationParams, std::string> cases[] = {
      {{.Page = 1, .PageSize = -1}, "invalid page size -1: it must not be negative"},
      {{.Page = 1, .PageSize = kMin}, fmt::format("invalid page size {}: it must not be negative", kMin)},
      {{.Page = 0, .PageSize = 10}, "invalid page 0: the first page is 1"},
      {{.Page = kMin, .PageSize = 10}, fmt::format("invalid page {}: the first page is 1", kMin)},
      {{.Page = kMax, .PageSize = 1000},
       fmt::format("invalid page {}: with 1000 rows per page it starts beyond the largest row offset", kMax)},
      {{.Page = (std::int64_t{1} << 62) + 2, .PageSize = 2},
       fmt::format("invalid page {}: with 2 rows per page it starts beyond the largest row offset",
                   (std::int64_t{1} << 62) + 2)},
  };
  for (const auto& [page, error] : cases) {
    SCOPED_TRACE(error);
    auto r = tv_->GetTableData(ctx_, "people", page, {});
    // If a page is wrongly accepted, the failure message shows the rows it gave.
    ASSERT_FALSE(r) << base::Dump(base::ToJson(r->Data));
    EXPECT_EQ(r.error().message(), "failed to query table data: " + error);
  }
}

TEST_F(TableViewerTest, RowObjectsCarryEveryKindOfValue) {
  auto r = tv_->GetTableData(ctx_, "people", {.Page = 1, .PageSize = 1, .SortBy = "id"}, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Data.size(), 1u);
  // The photo's bytes 68 and 69 in hex are the text "hi". Integers, reals and text keep their JSON
  // kinds, so the id is 1 and not "1".
  EXPECT_EQ(base::Dump(r->Data[0]), R"({"id":1,"name":"Ann","note":"xABy","photo":"hi","score":1.5})");
  // A view can be paged and sorted like a table. The expected order is by score: 1.5, 2, 1000000.
  auto view = tv_->GetTableData(ctx_, "high_scores", {.Page = 1, .PageSize = 10, .SortBy = "score"}, {});
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(Names(*view), (std::vector<std::string>{"Ann", "Bob", "Cid"}));
}

TEST_F(TableViewerTest, EditsInsertsAndDeletes) {
  // The key is text while id is an INTEGER column; SQLite's column affinity turns "2" into the
  // number 2 for the comparison.
  auto updated = tv_->UpdateRow(ctx_, "people", "2", "id", {{"name", "Bo"}, {"score", 7}});
  ASSERT_TRUE(updated) << updated.error().message();
  // The answer is the whole row as stored, with the untouched note and photo too. A real with no
  // fraction is written without a decimal point, so the score reads 7.
  EXPECT_EQ(base::Dump(*updated), R"({"id":2,"name":"Bo","note":"plain","photo":null,"score":7})");

  // An update that matches no row is an error, and its text has no "failed to update row" in
  // front. Deleting a missing row succeeds, as shown further down.
  auto missing = tv_->UpdateRow(ctx_, "people", "99", "id", {{"name", "nobody"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no row found");

  auto inserted = tv_->InsertRow(ctx_, "people", {{"name", "Fay"}, {"score", 3.25}});
  ASSERT_TRUE(inserted) << inserted.error().message();
  // Columns left out of the values take what the schema gives: id is the largest existing one plus
  // one, 5 + 1 = 6, note is its default, and photo is NULL.
  EXPECT_EQ(base::Dump(*inserted), R"({"id":6,"name":"Fay","note":"none","photo":null,"score":3.25})");

  // name is NOT NULL and has no default, so leaving it out breaks the constraint. SQLite's own
  // message is passed on behind the viewer's prefix.
  auto constraint = tv_->InsertRow(ctx_, "people", {{"note", "no name"}});
  ASSERT_FALSE(constraint);
  EXPECT_EQ(constraint.error().message(), "failed to insert row: NOT NULL constraint failed: people.name");

  // An empty set of values is refused by both calls, although the table and the key exist. The
  // word serves as the choice of call and as part of the expected message; it is made a
  // std::string first because == on the two pointers would compare addresses, not letters.
  for (auto* empty : {"update", "insert"}) {
    SCOPED_TRACE(empty);
    auto r = std::string(empty) == "update" ? tv_->UpdateRow(ctx_, "people", "1", "id", {})
                                            : tv_->InsertRow(ctx_, "people", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(std::string("failed to ") + empty + " row: ")) << r.error().message();
  }

  ASSERT_TRUE(tv_->DeleteRow(ctx_, "people", "6", "id"));
  ASSERT_TRUE(tv_->DeleteRow(ctx_, "people", "6", "id"));  // already gone: still fine
  EXPECT_EQ(Count("SELECT COUNT(*) FROM people"), 5);

  // With no keys the call succeeds before the unknown table matters; with one key an unknown table
  // is refused, as the test of hostile names shows.
  ASSERT_TRUE(tv_->BatchDelete(ctx_, "no such table", {}, "id"));  // an empty list touches nothing
  // The key "404" matches nothing and does not make the batch fail. The other two go, so 5 rows
  // become 3.
  ASSERT_TRUE(tv_->BatchDelete(ctx_, "people", {"1", "3", "404"}, "id"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM people"), 3);

  // More keys than one statement can bind.
  Exec("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 40099) "
       "INSERT INTO people (id, name) SELECT i, 'p' || i FROM n");
  // These are the 40000 ids from 100 to 40099, above SQLite's usual limit of 32766 bound
  // parameters, so one parameter per key in a single statement would fail. The three older rows
  // have ids below 100 and must survive.
  std::vector<std::string> keys;
  for (int i = 100; i < 40100; ++i) keys.push_back(std::to_string(i));
  ASSERT_TRUE(tv_->BatchDelete(ctx_, "people", keys, "id"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM people"), 3);
}

// Names from the page are used only when they name what exists, and then quoted.
TEST_F(TableViewerTest, HostileAndUnknownNames) {
  PaginationParams page{.Page = 1, .PageSize = 10};
  struct Case {
    const char* what;
    // The lambdas capture by reference and run later in the loop below, so page has to be declared
    // before this table and outlive it.
    std::function<base::Status()> call;
    // The refused name appears in the message as it was given, without escaping: quotes inside the
    // name stand unchanged between the quotes that surround it.
    std::string error;
  } cases[] = {
      {"unknown table", [&] { return Outcome(tv_->GetTableData(ctx_, "peoples", page, {})); },
       R"(failed to query table data: unknown table "peoples")"},
      {"injected table",
       [&] { return Outcome(tv_->GetTableData(ctx_, "people; DROP TABLE people", page, {})); },
       R"(failed to query table data: unknown table "people; DROP TABLE people")"},
      {"filter column",
       [&] { return Outcome(tv_->GetTableData(ctx_, "people", page, {F("name) OR 1=1 --", "equals", "x")})); },
       R"(failed to query table data: unknown column "name) OR 1=1 --" in table "people")"},
      {"sort column",
       [&] {
         return Outcome(tv_->GetTableData(ctx_, "people", {.Page = 1, .PageSize = 1, .SortBy = "id`; --"}, {}));
       },
       R"(failed to query table data: unknown column "id`; --" in table "people")"},
      {"key column", [&] { return tv_->DeleteRow(ctx_, "people", "1", "1 OR 1=1"); },
       R"(failed to delete row: unknown column "1 OR 1=1" in table "people")"},
      {"values column",
       [&] { return Outcome(tv_->UpdateRow(ctx_, "people", "1", "id", {{"name\" = 'x', \"id", "y"}})); },
       R"(failed to update row: unknown column "name" = 'x', "id" in table "people")"},
      {"insert column", [&] { return Outcome(tv_->InsertRow(ctx_, "people", {{"nope", 1}})); },
       R"(failed to insert row: unknown column "nope" in table "people")"},
      {"batch table", [&] { return tv_->BatchDelete(ctx_, "Peoples", {"1"}, "id"); },
       R"(failed to batch delete: unknown table "Peoples")"},
      {"a name differing only in case", [&] { return tv_->DeleteRow(ctx_, "PEOPLE", "1", "id"); },
       R"(failed to delete row: unknown table "PEOPLE")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SQLite itself would accept "PEOPLE" for people, since it ignores letter case in names. The
    // viewer compares names exactly, so that case fails here before any row is touched.
    auto st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // None of the injected texts ran and none of the refused deletes took effect.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM people"), 5);

  // Names with backticks, quotes, spaces and semicolons work when they exist.
  auto odd = tv_->UpdateRow(ctx_, "odd name", "k1", "k", {{"a`b", "tock"}, {"c\"d", "q;d"}});
  ASSERT_TRUE(odd) << odd.error().message();
  // The key k comes before a`b although it sorts after it: row objects of the table calls keep the
  // table's column order, unlike those of ExecuteRawQuery, whose keys are sorted.
  EXPECT_EQ(base::Dump(*odd), R"({"k":"k1","a`b":"tock","c\"d":"q;d"})");
  // Both a sort and a filter use a name with a quoting character, so each of the two places has to
  // quote it properly. The filter's value also holds a semicolon, which is harmless because it is
  // bound.
  auto rows = tv_->GetTableData(ctx_, "odd name", {.Page = 1, .PageSize = 5, .SortBy = "a`b"}, {F("c\"d", "equals", "q;d")});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->Pagination.Total, 1);
  ASSERT_TRUE(tv_->InsertRow(ctx_, "bad; name", {{"x", 1}}));
  ASSERT_TRUE(tv_->BatchDelete(ctx_, "odd name", {"k1"}, "k"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"odd name\""), 0);
}

// Sealed columns are shown opened, as the query set shows them, and sealed when written.
TEST_F(TableViewerTest, SealedColumnsStaySealed) {
  auto inserted = tv_->InsertRow(ctx_, "ai_providers", {{"id", "p-test"}, {"key_vaults", R"({"apiKey":"sk-1"})"}});
  ASSERT_TRUE(inserted) << inserted.error().message();
  // The returned row holds the opened text, while the check after it reads the same cell from the
  // file and finds the sealed form. Both are needed: the first alone would also pass if the value
  // were stored in the open.
  EXPECT_EQ(inserted->at("key_vaults"), R"({"apiKey":"sk-1"})");
  EXPECT_TRUE(Stored("SELECT key_vaults FROM ai_providers WHERE id = 'p-test'").starts_with(database::kSealedMarker));

  // An update has to seal again; without that, the first edit would replace sealed text with plain
  // text.
  auto updated = tv_->UpdateRow(ctx_, "ai_providers", "p-test", "id", {{"key_vaults", R"({"apiKey":"sk-2"})"}});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->at("key_vaults"), R"({"apiKey":"sk-2"})");
  EXPECT_TRUE(Stored("SELECT key_vaults FROM ai_providers WHERE id = 'p-test'").starts_with(database::kSealedMarker));

  // The filter on key_vaults matches "sk-2", which stands in the opened text, so the comparison is
  // made on the opened value and not on what the file holds.
  auto page = tv_->GetTableData(ctx_, "ai_providers", {.Page = 1, .PageSize = 5},
                                {F("id", "equals", "p-test"), F("key_vaults", "contains", "sk-2")});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Data.size(), 1u);
  EXPECT_EQ(page->Data[0].at("key_vaults"), R"({"apiKey":"sk-2"})");
}

TEST_F(TableViewerTest, RawQueries) {
  // A null result means that just the success of the call is checked. The text "null" is the
  // answer both to a write without RETURNING and to a SELECT that finds nothing. The cases run in
  // order on one database, so the rows changed by one are seen by the next. A bound true arrives
  // as 1, because SQLite has no boolean type.
  struct Case {
    const char* sql;
    std::vector<Json> args;
    const char* result;
  } cases[] = {
      {"SELECT 1 AS a", {}, R"([{"a":1}])"},
      {"SELECT name AS z, id AS a, score FROM people WHERE id <= ? ORDER BY id", {2},
       R"([{"a":1,"score":1.5,"z":"Ann"},{"a":2,"score":2,"z":"Bob"}])"},
      {"SELECT 1 AS x, 2 AS x", {}, R"([{"x":2}])"},  // the later column wins
      {"SELECT photo FROM people WHERE id = 1", {}, R"([{"photo":"hi"}])"},
      {"SELECT ? AS t, ? AS n, ? AS b", {"<&>", nullptr, true}, R"([{"b":1,"n":null,"t":"<&>"}])"},
      {"SELECT * FROM people WHERE id < 0", {}, "null"},
      {"DELETE FROM people WHERE id = 5", {}, "null"},
      {"UPDATE people SET note = 'raw' WHERE id = 4 RETURNING note", {}, R"([{"note":"raw"}])"},
      {"SELECT 1; -- a comment after the statement is fine", {}, R"([{"1":1}])"},
      {"PRAGMA table_info(people)", {}, nullptr},
      {"PRAGMA foreign_keys", {}, R"([{"foreign_keys":1}])"},
      {"SELECT id FROM ai_providers WHERE id = 'nobody'", {}, "null"},
      {"DELETE FROM ai_providers WHERE id = 'nobody'", {}, "null"},
      {"CREATE TABLE scratch (x)", {}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = tv_->ExecuteRawQuery(ctx_, c.sql, c.args);
    ASSERT_TRUE(r) << r.error().message();
    if (c.result != nullptr) {
      EXPECT_EQ(*r, c.result);
    }
  }
  // One of the five rows was deleted by the cases above. The count runs outside the viewer, so the
  // change made on the restricted handle has really reached the shared file.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM people"), 4);
}

// The user's SQL cannot reach outside the database, around its protections, or into a
// sealed column, and a text of two statements runs neither.
TEST_F(TableViewerTest, RawQueryRefusals) {
  // A path where no file exists yet. ATTACH and VACUUM INTO would create it, so its absence at the
  // end shows that neither got that far.
  std::string outside = (dir_.path() / "copy.db").string();
  struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {"ATTACH DATABASE '" + outside + "' AS other", "failed to execute query: attaching a database is not allowed"},
      {"DETACH DATABASE main", "failed to execute query: detaching a database is not allowed"},
      // VACUUM attaches a database of its own on the way, which the authorizer refuses.
      {"VACUUM", "failed to execute query: authorization denied"},
      {"VACUUM INTO '" + outside + "'", "failed to execute query: authorization denied"},
      {"SELECT load_extension('/tmp/x.so')", "failed to execute query: loading extensions is not allowed"},
      {"PRAGMA foreign_keys = OFF", "failed to execute query: changing PRAGMA foreign_keys is not allowed"},
      {"PRAGMA journal_mode = DELETE", "failed to execute query: changing PRAGMA journal_mode is not allowed"},
      {"PRAGMA writable_schema = 1", "failed to execute query: changing PRAGMA writable_schema is not allowed"},
      {"BEGIN", "failed to execute query: transaction control is not allowed"},
      {"COMMIT", "failed to execute query: transaction control is not allowed"},
      {"SAVEPOINT s", "failed to execute query: transaction control is not allowed"},
      {"SELECT key_vaults FROM ai_providers",
       "failed to execute query: reading the sealed column ai_providers.key_vaults is not allowed"},
      {"SELECT * FROM user_settings",
       "failed to execute query: reading the sealed column user_settings.key_vaults is not allowed"},
      {"SELECT id FROM ai_providers WHERE key_vaults LIKE 'pelto%'",
       "failed to execute query: reading the sealed column ai_providers.key_vaults is not allowed"},
      {"UPDATE ai_providers SET key_vaults = 'plain'",
       "failed to execute query: writing the sealed column ai_providers.key_vaults is not allowed"},
      {"INSERT INTO ai_providers (id, key_vaults) VALUES ('x', 'plain')",
       "failed to execute query: inserting into ai_providers is not allowed: it holds a sealed column"},
      {"ALTER TABLE ai_providers RENAME COLUMN key_vaults TO open_vaults",
       "failed to execute query: altering ai_providers is not allowed: it holds a sealed column"},
      {"CREATE TRIGGER t AFTER UPDATE ON people BEGIN DELETE FROM people; END",
       "failed to execute query: creating triggers is not allowed"},
      {"SELECT pelto_open('x')", "failed to execute query: no such function: pelto_open"},
      {"DELETE FROM people; SELECT 1", "failed to execute query: sql: the text holds more than one statement"},
      {"SELECT 1; DROP TABLE people", "failed to execute query: sql: the text holds more than one statement"},
      {"SELECT ?", "failed to execute query: sql: expected 1 arguments, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = tv_->ExecuteRawQuery(ctx_, c.sql, {});
    ASSERT_FALSE(r) << *r;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  // "DELETE FROM people; SELECT 1" begins with a valid statement; five rows left means that the
  // text was refused before its first part ran.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM people"), 5);
  EXPECT_EQ(Count("PRAGMA foreign_keys"), 1);
  // The refusals leave the handle usable.
  EXPECT_EQ(*tv_->ExecuteRawQuery(ctx_, "SELECT COUNT(*) AS n FROM people", {}), R"([{"n":5}])");
}

TEST_F(TableViewerTest, RawResultsAreBounded) {
  // The recursion has no end, so the call can return just because reading stops at the bound. This
  // has to happen within the fixture's time limit, or the error would name the limit instead.
  auto rows = tv_->ExecuteRawQuery(
      ctx_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), fmt::format("error iterating rows: result too large: more than {} rows", kMaxRawRows));
  // A row holds a blob of 1 MiB, so the byte bound is passed by row 33 at the latest, long before
  // the bound on rows could apply.
  auto bytes = tv_->ExecuteRawQuery(
      ctx_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT zeroblob(1048576) AS b FROM n", {});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(),
            fmt::format("error iterating rows: result too large: more than {} MiB", kMaxRawBytes >> 20));
  // One value too large on its own is refused by its size, before it is copied out of
  // SQLite, encoded, or (for a zeroblob) even made.
  struct Case {
    const char* sql;
    const char* error;
  } values[] = {
      {"SELECT 1 AS a, zeroblob(100000000) AS b",
       R"(error iterating rows: result too large: the value of column "b" holds 100000000 bytes, more than 32 MiB)"},
      {"SELECT 'x' AS a, CAST(zeroblob(33554433) AS TEXT) AS t",
       R"(error iterating rows: result too large: the value of column "t" holds 33554433 bytes, more than 32 MiB)"},
  };
  // 33554433 is 32 * 1048576 + 1, one byte more than a value may hold. The message names the
  // column and the size, unlike the one for a total that grew too large.
  for (const auto& c : values) {
    SCOPED_TRACE(c.sql);
    auto r = tv_->ExecuteRawQuery(ctx_, c.sql, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The bound applies to values in the result. Here the large blob stays inside the expression and
  // a single small integer comes out, so the query passes.
  auto fits = tv_->ExecuteRawQuery(ctx_, "SELECT length(zeroblob(100000000)) AS n", {});
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(*fits, R"([{"n":100000000}])");
}

// Statements that never end: as a query, as a write that holds the file's write lock,
// and as a view that the listing and the browser meet. Each stops at the viewer's time
// limit with a text naming it; the program's own handle is never short of connections
// or of the write lock; the viewer's handles serve the next call.
class RunawayTest : public TableViewerTest {
 protected:
  // A prefix for the statements of these tests: c counts upwards without end, and whatever is
  // appended decides whether it is read, counted or inserted.
  static constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";

  void SetUp() override {
    // Must come before the base SetUp, which makes the service with limit_. The setting's text
    // "0.2" gives the 200ms named in kLimitText; change them together.
    limit_ = StatementLimit(builtin::Settings::FromJson(base::Json{{std::string(kStatementLimitSetting), "0.2"}}));
    TableViewerTest::SetUp();
    // Creating a view does not run its query, so this returns at once. Its name sorts before
    // "people", so a listing that tried to count it would get stuck before reaching that table.
    Exec(std::string("CREATE VIEW a_runaway AS ") + kEndless + "SELECT COUNT(*) AS n FROM c");
  }

  // A write on the program's own handle, which would fail with "database is locked" or
  // wait for a connection if the viewer kept either.
  void ProgramWrites() {
    auto st = Svc().DB()->Exec(watchdog_, "INSERT INTO people (name) VALUES ('after')", {});
    EXPECT_TRUE(st) << st.error().message();
    // Takes the inserted row out again, because ViewerStillServes and the counts in the tests
    // expect five people.
    EXPECT_TRUE(Svc().DB()->Exec(ctx_, "DELETE FROM people WHERE name = 'after'", {}));
  }
  // Uses both of the viewer's handles, the restricted one for the SQL and the other for the page,
  // so a connection lost on either would show.
  void ViewerStillServes() {
    auto raw = tv_->ExecuteRawQuery(ctx_, "SELECT COUNT(*) AS n FROM people", {});
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(*raw, R"([{"n":5}])");
    auto page = tv_->GetTableData(ctx_, "people", {.Page = 1, .PageSize = 2}, {});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Pagination.Total, 5);
  }

  static constexpr const char* kLimitText = "the statement ran past its time limit of 200ms";
  // Only a safety net: without the time limit the calls would run until it ends.
  std::pair<base::Ctx, base::CancelFunc> watch_ = base::WithTimeout(ctx_, std::chrono::seconds(60));
  // Refers into watch_, which the fixture keeps for its whole life together with the cancel
  // function. The 60 seconds start when the fixture is built.
  const base::Ctx& watchdog_ = watch_.first;
};

TEST_F(RunawayTest, TheLimitComesFromTheSettings) {
  // A value out of range is not cut to the nearest allowed one: 7200 is above the maximum of 3600
  // and gives the default of 5 seconds, just like 0, a negative number or a word.
  const std::pair<std::string, base::Duration> cases[] = {
      {"", std::chrono::seconds(5)},     {"2.5", std::chrono::milliseconds(2500)}, {"0", std::chrono::seconds(5)},
      {"-1", std::chrono::seconds(5)},   {"soon", std::chrono::seconds(5)},        {"7200", std::chrono::seconds(5)},
      {"0.2", std::chrono::milliseconds(200)},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StatementLimit(builtin::Settings::FromJson(base::Json{{std::string(kStatementLimitSetting), text}})), want);
  }
}

TEST_F(RunawayTest, RawStatementsStopAtTheLimit) {
  // The two inserts differ: the first waits for a count that is never finished and so adds no row,
  // while the second adds rows until it is stopped and leaves something to undo.
  const std::string statements[] = {
      std::string(kEndless) + "SELECT COUNT(*) FROM c",
      std::string(kEndless) + "INSERT INTO people (name) SELECT COUNT(*) FROM c",
      std::string(kEndless) + "INSERT INTO people (name) SELECT 'p' || x FROM c",
      "SELECT n FROM a_runaway",
  };
  for (const auto& sql : statements) {
    SCOPED_TRACE(sql);
    auto r = tv_->ExecuteRawQuery(watchdog_, sql, {});
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), std::string("failed to execute query: ") + kLimitText);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM people"), 5) << "the stopped write is undone";
    // Comes right after the stopped statement, so a write lock that outlived it would show here.
    // It also has to leave five rows for the check that follows.
    ProgramWrites();
    ViewerStillServes();
  }
  // The call's own context ends a statement before the limit does.
  auto [quick, cancel] = base::WithCancel(ctx_);
  // Canceled before the call is made, so the outcome does not depend on a race with the 200ms
  // limit.
  cancel();
  auto canceled = tv_->ExecuteRawQuery(quick, std::string(kEndless) + "SELECT COUNT(*) FROM c", {});
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "failed to execute query: context canceled");
}

// More runaway queries than the restricted handle has connections: the later ones wait
// for a connection, each ends at its limit, and the handle is usable afterwards.
TEST_F(RunawayTest, RunawayQueriesFreeTheRestrictedHandle) {
  // With two connections the eight calls run in about four rounds of 200ms, well within the 60
  // seconds of the watchdog. Waiting for a connection does not use up a statement's limit: the
  // later calls end with the same text as the first ones.
  constexpr int kCalls = 8;
  // Sized in advance, so each thread writes its own element without a lock and the vector never
  // moves while they run. The elements are read after the joins.
  std::vector<std::string> errors(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      auto r = tv_->ExecuteRawQuery(watchdog_, std::string(kEndless) + "SELECT COUNT(*) FROM c", {});
      errors[static_cast<std::size_t>(i)] = r ? *r : r.error().message();
    });
  }
  for (auto& t : calls) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, std::string("failed to execute query: ") + kLimitText);
  ViewerStillServes();
}

// A view that never ends is listed without being counted, and browsing it stops at the
// limit; nine such calls at once leave the program's own handle untouched.
TEST_F(RunawayTest, ARunawayViewIsListedAndBrowsedWithinTheLimit) {
  auto tables = tv_->GetAllTables(watchdog_);
  ASSERT_TRUE(tables) << tables.error().message();
  std::map<std::string, std::int64_t> counts;
  for (const auto& t : *tables) counts[t.Name] = t.Count;
  EXPECT_EQ(counts.at("a_runaway"), 0);
  // at() would throw for a name that is missing, so these two checks also prove that both names
  // were listed.
  EXPECT_EQ(counts.at("people"), 5) << "counting stopped at the view";

  // One more than the eight connections of the program's handle, so calls that borrowed from it
  // would use it up.
  constexpr int kCalls = 9;
  std::vector<std::string> errors(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      auto r = tv_->GetTableData(watchdog_, "a_runaway", {.Page = 1, .PageSize = 20}, {});
      // A success is recorded as "rows" and a failed listing is appended to the text; either makes
      // the comparison after the joins fail.
      errors[static_cast<std::size_t>(i)] = r ? "rows" : r.error().message();
      auto listed = tv_->GetAllTables(watchdog_);
      if (!listed) errors[static_cast<std::size_t>(i)] += "; " + listed.error().message();
    });
  }
  // Runs while the threads are still busy with the view. The second call, after the joins, checks
  // that nothing is held once they are done.
  ProgramWrites();
  for (auto& t : calls) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, std::string("failed to query table data: ") + kLimitText);
  ProgramWrites();
  ViewerStillServes();
}

// The viewer works while every connection of the program's handle is busy: it takes
// none of them.
TEST_F(RunawayTest, TheViewerTakesNoneOfTheProgramsConnections) {
  constexpr int kProgramConnections = 8;  // the database service's default
  // Guards holding and release, which the holder threads and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  std::vector<std::thread> holders;
  for (int i = 0; i < kProgramConnections; ++i) {
    holders.emplace_back([&] {
      // The callback runs in the middle of the query, so its connection stays taken for as long as
      // the callback waits. Waiting on the condition gives up the mutex, which lets the other
      // holders in to be counted.
      auto st = Svc().DB()->Query(ctx_, "SELECT 1", {}, [&](const database::Row&) -> base::Result<bool> {
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return false;
      });
      EXPECT_TRUE(st) << st.error().message();
    });
  }
  {
    // Without this wait the viewer might be called while connections were still free, and the test
    // would prove nothing. All eight must be held at once, so a program handle with fewer
    // connections would block here for good.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding == kProgramConnections; });
  }
  // The checks from here to the joins use EXPECT and not ASSERT: an early return would destroy
  // threads that are still joinable, which ends the whole process.
  auto tables = tv_->GetAllTables(watchdog_);
  EXPECT_TRUE(tables) << tables.error().message();
  auto page = tv_->GetTableData(watchdog_, "people", {.Page = 1, .PageSize = 2}, {});
  EXPECT_TRUE(page) << page.error().message();
  auto updated = tv_->UpdateRow(watchdog_, "people", "1", "id", {{"note", "busy"}});
  EXPECT_TRUE(updated) << updated.error().message();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  // Wakes all the holders, since each of them waits on the same condition. The mutex is already
  // released, so they can go on at once.
  cv.notify_all();
  for (auto& t : holders) t.join();
  // Has to come after the release: Stored needs a connection of the program's handle, and until
  // then there was none to give.
  EXPECT_EQ(Stored("SELECT note FROM people WHERE id = 1"), "busy");
}

}  // namespace
}  // namespace pelto::tableviewer
