/*
 * Drives the DuckDB wrapper from outside through its public calls: value conversion, chunked
 * reads, the connection pool, transactions, bulk loads, the offline lock-down, file modes and the
 * loading of the library. Each test makes its own temporary folder and database, most of them
 * through OpenIn, so the tests share no tables or files. What they do share is process-wide: the
 * loaded library and the umask, which the test that changes it puts back. Tests that start threads
 * count outcomes in atomics and judge the totals after joining.
 */
#include "duckdb/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::duckdb {
namespace {

using base::Ctx;

// With an empty `file` the path stays empty and the database lives in memory. gtest's ASSERT
// macros need a void function, so a failed open is recorded with EXPECT and returned as null;
// every caller checks the pointer before using it.
std::unique_ptr<Database> OpenIn(const testkit::TempDir& dir, std::string file = "", int connections = 4) {
  auto db = Database::Open({.path = file.empty() ? "" : (dir / file).string(),
                            .extension_directory = (dir / "extensions").string(),
                            .connections = connections});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// std::get throws when the cell holds another alternative, so each comparison below checks the C++
// type of the cell as well as its value.
TEST(DuckDBDatabase, ReadsEveryCellTypeAndBindsEveryParameterType) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  // The order must match the seven placeholders of the query. The quotes inside "it's" and "b'c"
  // would break the statement if values were pasted into its text instead of bound.
  std::vector<Value> params = {Value{int64_t{-7}}, Value{2.5}, Value{std::string("it's")}, Value{true}, Value{Null{}},
                               Value{FloatArray{{0.5f, -0.25f}}}, Value{TextList{{"a", "b'c"}}}};
  // A Cell cannot hold a list of texts, so the TextList parameter is checked through its length,
  // 2. The last three columns are literals that cover a narrow integer, a FLOAT and a FLOAT list.
  auto rows = db->Query(Ctx::Background(),
                        "SELECT ?::BIGINT AS i, ?::DOUBLE AS d, ?::VARCHAR AS s, ?::BOOLEAN AS b, ?::INTEGER AS n, "
                        "?::FLOAT[2] AS a, len(?::VARCHAR[]) AS l, 3::TINYINT AS t, 1.5::FLOAT AS f, [1.0, 2.0]::FLOAT[] AS fl",
                        params);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"i", "d", "s", "b", "n", "a", "l", "t", "f", "fl"}));
  const auto& r = rows->rows[0];
  EXPECT_EQ(std::get<int64_t>(r[0]), -7);
  EXPECT_EQ(std::get<double>(r[1]), 2.5);
  EXPECT_EQ(std::get<std::string>(r[2]), "it's");
  EXPECT_EQ(std::get<bool>(r[3]), true);
  EXPECT_TRUE(std::holds_alternative<Null>(r[4]));
  // The fractions used here are exact in binary, so comparing floats with == is sound.
  EXPECT_EQ(std::get<std::vector<float>>(r[5]), (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(std::get<int64_t>(r[6]), 2);
  EXPECT_EQ(std::get<int64_t>(r[7]), 3);
  EXPECT_EQ(std::get<double>(r[8]), 1.5);
  EXPECT_EQ(std::get<std::vector<float>>(r[9]), (std::vector<float>{1.0f, 2.0f}));
}

// DuckDB takes every core unless told: a database runs on the threads it is given, or on
// a quarter of the cores.
TEST(DuckDBDatabase, RunsOnTheThreadsItIsGiven) {
  testkit::TempDir dir("duckdb");
  // Zero takes the default branch, 3 the explicit one; the setting is read back from DuckDB itself
  // rather than from the options.
  for (int threads : {0, 3}) {
    auto db = Database::Open({.path = "", .extension_directory = (dir / "extensions").string(), .threads = threads});
    ASSERT_TRUE(db) << db.error().message();
    auto rows = (*db)->Query(Ctx::Background(), "SELECT current_setting('threads')::BIGINT");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(std::get<int64_t>(rows->rows.at(0).at(0)), threads > 0 ? threads : DefaultThreads()) << threads;
  }
  EXPECT_GE(DefaultThreads(), 1);
}

TEST(DuckDBDatabase, ReadsResultsLargerThanOneChunk) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  // 5000 rows do not fit in one chunk of 2,048, so the rows must be collected over at least three
  // fetches.
  auto rows = db->Query(Ctx::Background(), "SELECT range AS i, range::VARCHAR AS s FROM range(5000)");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 5000u);
  EXPECT_EQ(std::get<int64_t>(rows->rows[4999][0]), 4999);
  // Row 2048 is the first one past a full chunk, where an index not restarted for the new chunk
  // would show.
  EXPECT_EQ(std::get<std::string>(rows->rows[2048][1]), "2048");
}

TEST(DuckDBDatabase, ChunkedQueriesHandOverEveryRowAndStopAtTheSinksError) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  std::vector<int64_t> seen;
  size_t calls = 0, widest = 0;
  std::vector<Value> params = {Value{int64_t{5000}}};
  // The sink runs inside the call, so it can write to the locals by reference. The column names
  // are checked on every chunk, not just the first.
  ASSERT_TRUE(db->QueryChunks(Ctx::Background(), "SELECT range AS i FROM range(?)", params, [&](const Rows& chunk) -> base::Status {
    EXPECT_EQ(chunk.columns, std::vector<std::string>{"i"});
    ++calls;
    widest = std::max(widest, chunk.rows.size());
    for (const auto& row : chunk.rows) seen.push_back(std::get<int64_t>(row[0]));
    return base::Ok();
  }));
  ASSERT_EQ(seen.size(), 5000u);
  // `range` counts up from 0, so each value must equal its position; this catches lost, repeated
  // and reordered chunks alike.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i));
  // 5000 / 2048 is about 2.4, hence no fewer than three calls when none may carry more than 2,048
  // rows.
  EXPECT_GE(calls, 3u);
  EXPECT_LE(widest, 2048u);

  calls = 0;
  // The query has several chunks to give, so a count of exactly one call proves that nothing is
  // handed over after the sink has failed.
  auto st = db->QueryChunks(Ctx::Background(), "SELECT range FROM range(5000)", {}, [&](const Rows&) -> base::Status {
    ++calls;
    return base::Fail("enough");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(calls, 1u);
}

// A mirror of a table trusts itself only while this count stands still.
TEST(DuckDBDatabase, WritesCountEveryStatementButReads) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  const auto ctx = Ctx::Background();
  // The checks are relative to this value, so statements that opening the database may have
  // counted do not matter.
  const uint64_t start = db->Writes();
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(db->Writes(), start + 2);
  ASSERT_TRUE(db->Query(ctx, "SELECT * FROM t"));
  ASSERT_TRUE(db->QueryChunks(ctx, "SELECT * FROM t", {}, [](const Rows&) { return base::Ok(); }));
  EXPECT_EQ(db->Writes(), start + 2);
  // The key 1 is already there, so the insert fails on the primary key and must still raise the
  // count.
  EXPECT_FALSE(db->Exec(ctx, "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(db->Writes(), start + 3) << "a failed write may still have written";
  ASSERT_TRUE(db->InTransaction(ctx, [](Transaction& tx) { return tx.Exec("UPDATE t SET x = 2"); }));
  // From start + 3 the transaction adds three, because its BEGIN and COMMIT count like the UPDATE
  // between them.
  EXPECT_EQ(db->Writes(), start + 6) << "BEGIN, UPDATE, COMMIT";
}

TEST(DuckDBDatabase, ReportsDuckDBsOwnErrorText) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string fragment;
  };
  // Each case holds only a fragment of the expected message, so rewording around it does not break
  // the test. The third gives no value for one placeholder; the fourth binds two floats where the
  // cast wants three.
  const Case cases[] = {
      {"SELEC 1", {}, "syntax error"},
      {"SELECT * FROM missing_table", {}, "missing_table"},
      {"SELECT ?", {}, "takes 1 parameters, 0 given"},
      {"SELECT ?::FLOAT[3]", {Value{FloatArray{{1, 2}}}}, "FLOAT[3]"},
  };
  for (const auto& c : cases) {
    auto st = db->Exec(Ctx::Background(), c.sql, c.params);
    ASSERT_FALSE(st) << c.sql;
    EXPECT_NE(st.error().message().find(c.fragment), std::string::npos) << c.sql << ": " << st.error().message();
  }
  // The connection that failed still serves statements.
  EXPECT_TRUE(db->Exec(Ctx::Background(), "SELECT 1"));
}

TEST(DuckDBDatabase, ConflictingWritersSeeATransactionError) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Ctx::Background(), "CREATE TABLE t (id TEXT PRIMARY KEY, v INTEGER)"));
  ASSERT_TRUE(db->Exec(Ctx::Background(), "INSERT INTO t VALUES ('a', 0)"));
  // Many writers updating one row: whichever loses a race must see the conflict kind.
  std::atomic<int> conflicts{0}, others{0};
  std::vector<std::thread> threads;
  // Four threads make 400 upserts of one key. The pool has four connections by default, so the
  // writers can truly overlap.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // The temporary vector lives until the end of the full expression, so the span made from
        // it stays valid throughout the call.
        auto st = db->Exec(Ctx::Background(), "INSERT OR REPLACE INTO t VALUES ('a', ?)", std::vector<Value>{Value{int64_t{i}}});
        // The conditional selects one of the two atomics and the increment then applies to that
        // one.
        if (!st) (KindOf(st.error()) == ErrorKind::kTransaction ? conflicts : others)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Only the other failures are held to zero: how many conflicts occur depends on timing, and a
  // run without one is fine.
  EXPECT_EQ(others.load(), 0);
  auto rows = db->Query(Ctx::Background(), "SELECT count(*) FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::get<int64_t>(rows->rows[0][0]), 1);
}

TEST(DuckDBDatabase, ConnectionsServeInParallelAndWaitWhenAllAreBusy) {
  testkit::TempDir dir("duckdb");
  // Two connections for eight threads, so callers have to queue for a free one.
  auto db = OpenIn(dir, "", 2);
  ASSERT_TRUE(db);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The number differs for every call: thread 3 in round 7 sends 3007 and expects 3008. An
        // answer delivered to the wrong caller would therefore be noticed.
        auto rows = db->Query(Ctx::Background(), "SELECT ? + 1", std::vector<Value>{Value{int64_t{t * 1000 + i}}});
        if (!rows || std::get<int64_t>(rows->rows[0][0]) != t * 1000 + i + 1) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(DuckDBDatabase, CancellingTheContextInterruptsARunningStatement) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // The pause gives the statement time to start, so the cancellation meets a running query and not
  // one still waiting to begin.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // Runs for minutes unless interrupted.
  auto st = db->Exec(ctx, "SELECT count(*) FROM range(1000000000000) a WHERE a.range % 7 = 3");
  // The join comes before the first ASSERT, which may return from the test; destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrCanceled)) << st.error().message();
  EXPECT_TRUE(db->Exec(Ctx::Background(), "SELECT 1"));
}

TEST(DuckDBDatabase, TransactionCommitsAllOrNothing) {
  testkit::TempDir dir("duckdb");
  // With a single connection, a transaction that failed to give it back would leave the next
  // count() waiting.
  auto db = OpenIn(dir, "", 1);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Ctx::Background(), "CREATE TABLE t (k INTEGER PRIMARY KEY)"));
  // Stops at the first failing key and returns its error, which makes the transaction body fail in
  // turn.
  auto insert = [](Transaction& tx, std::vector<int64_t> keys) -> base::Status {
    for (int64_t k : keys) {
      const Value v{k};
      PELTO_TRY(tx.Exec("INSERT INTO t VALUES (?)", std::span<const Value>(&v, 1)));
    }
    return base::Ok();
  };
  auto count = [&] { return std::get<int64_t>(db->Query(Ctx::Background(), "SELECT count(*) FROM t")->rows.at(0).at(0)); };

  ASSERT_TRUE(db->InTransaction(Ctx::Background(), [&](Transaction& tx) { return insert(tx, {1, 2, 3}); }));
  EXPECT_EQ(count(), 3);
  // A failing statement in the middle takes back the rows before it.
  auto st = db->InTransaction(Ctx::Background(), [&](Transaction& tx) { return insert(tx, {4, 5, 1, 6}); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Duplicate key"), std::string::npos) << st.error().message();
  EXPECT_EQ(count(), 3);
  // So does a body that fails on its own, and the one connection is free again after it.
  st = db->InTransaction(Ctx::Background(), [&](Transaction& tx) -> base::Status {
    PELTO_TRY(insert(tx, {7}));
    return base::Fail("stopped");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stopped");
  EXPECT_EQ(count(), 3);
  // A context that ends stops the body at its next statement.
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // 8 is inserted before the cancellation and 9 is refused after it. The count of 3 shows that the
  // rollback still works when the context has already ended.
  st = db->InTransaction(ctx, [&, &cancel = cancel](Transaction& tx) -> base::Status {
    PELTO_TRY(insert(tx, {8}));
    cancel();
    return insert(tx, {9});
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrCanceled)) << st.error().message();
  EXPECT_EQ(count(), 3);
}

// A body that prepares its statement first learns that it does not compile before any
// row is tried; the transaction is rolled back and the connection is free again.
TEST(DuckDBDatabase, TransactionPreparesBeforeItRuns) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir, "", 1);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Ctx::Background(), "CREATE TABLE t (k INTEGER PRIMARY KEY)"));
  // Rises only when Prepare has succeeded, so it tells whether the body got past the bad
  // statement.
  int rows_tried = 0;
  auto st = db->InTransaction(Ctx::Background(), [&](Transaction& tx) -> base::Status {
    PELTO_TRY(tx.Exec("INSERT INTO t VALUES (1)"));
    PELTO_TRY(tx.Prepare("INSERT INTO missing VALUES (?)"));
    ++rows_tried;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("missing"), std::string::npos) << st.error().message();
  EXPECT_EQ(rows_tried, 0);
  // Runs on the same single connection, so it would not get through had the failed transaction
  // kept it. Prepare and Exec use the same text, the case in which the prepared statement is
  // reused.
  ASSERT_TRUE(db->InTransaction(Ctx::Background(), [&](Transaction& tx) -> base::Status {
    PELTO_TRY(tx.Prepare("INSERT INTO t VALUES (?)"));
    const Value v{int64_t{2}};
    return tx.Exec("INSERT INTO t VALUES (?)", std::span<const Value>(&v, 1));
  }));
  auto rows = db->Query(Ctx::Background(), "SELECT k FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);  // the first body's row was taken back
  EXPECT_EQ(std::get<int64_t>(rows->rows[0][0]), 2);
}

TEST(DuckDBDatabase, BulkStatementsReadRowsInChunksInsideTheTransaction) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir, "bulk.db", 1);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(Ctx::Background(), "CREATE TABLE t (k VARCHAR PRIMARY KEY, v FLOAT[2])"));
  // The names here are what the SQL uses as columns of "rows", and their order is the order of the
  // values in each row. The width matters for the array column only.
  const BulkColumn columns[] = {{.name = "k", .kind = BulkColumn::Kind::kText},
                                {.name = "v", .kind = BulkColumn::Kind::kFloatArray, .width = 2}};
  // Builds `n` rows from number `first` on: 4999 gives the key "k4999" and the vector {4999,
  // -4999}. Whole numbers of this size are exact as floats.
  auto rows_of = [](int first, int n) {
    std::vector<std::vector<Value>> rows;
    for (int i = first; i < first + n; ++i) {
      rows.push_back({Value{fmt::format("k{}", i)}, Value{FloatArray{{float(i), -float(i)}}}});
    }
    return rows;
  };
  auto insert = [&](const std::vector<std::vector<Value>>& rows) {
    return db->InTransaction(Ctx::Background(), [&](Transaction& tx) {
      return tx.ExecOverRows("INSERT INTO t SELECT k, v FROM rows", columns, rows);
    });
  };
  auto count = [&] { return std::get<int64_t>(db->Query(Ctx::Background(), "SELECT count(*) FROM t")->rows.at(0).at(0)); };

  // More rows than one chunk holds.
  ASSERT_TRUE(insert(rows_of(0, 5000)));
  EXPECT_EQ(count(), 5000);
  auto last = db->Query(Ctx::Background(), "SELECT v FROM t WHERE k = 'k4999'");
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<std::vector<float>>(last->rows.at(0).at(0)), (std::vector<float>{4999, -4999}));

  // A key already present, far into the rows: nothing of the call stays.
  auto st = insert(rows_of(4990, 3000));
  ASSERT_FALSE(st);
  EXPECT_EQ(KindOf(st.error()), ErrorKind::kConstraint) << st.error().message();
  EXPECT_EQ(count(), 5000);

  // Values that do not fit their column are refused before DuckDB sees them.
  auto wrong = rows_of(9000, 3);
  // Three components against a width of 2. Row numbers in the messages count from 0, so the second
  // row is reported as row 1.
  wrong[1][1] = Value{FloatArray{{1, 2, 3}}};
  st = insert(wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "duckdb: row 1 column v: not a value of the column's type");
  // A row with too few values gets a message of its own about the count, naming no column.
  wrong[1] = {Value{std::string("only one")}};
  st = insert(wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "duckdb: row 1 has 1 values for 2 columns");
  EXPECT_EQ(count(), 5000);
}

TEST(DuckDBDatabase, ObserverSeesEveryStatementAndCloseEndsUse) {
  testkit::TempDir dir("duckdb");
  auto db = OpenIn(dir, "x.db");
  ASSERT_TRUE(db);
  std::vector<std::string> seen;
  // Set after opening, so the list below holds just the two statements of this test, in the order
  // they ran and word for word.
  db->SetObserver([&](std::string_view sql) { seen.emplace_back(sql); });
  ASSERT_TRUE(db->Exec(Ctx::Background(), "CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(db->Exec(Ctx::Background(), "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(seen, (std::vector<std::string>{"CREATE TABLE t (v INTEGER)", "INSERT INTO t VALUES (1)"}));
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());
  auto st = db->Exec(Ctx::Background(), "SELECT 1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "duckdb: database is closed");

  // The file keeps its rows.
  auto again = OpenIn(dir, "x.db");
  ASSERT_TRUE(again);
  auto rows = again->Query(Ctx::Background(), "SELECT v FROM t");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(std::get<int64_t>(rows->rows.at(0).at(0)), 1);
}

TEST(DuckDBDatabase, NothingReachesTheNetworkOrTheFileSystem) {
  std::atomic<int> requests{0};
  testkit::FakeServer fake([&](httplib::Server& s) {
    // Answers whatever path is asked for with valid CSV. A statement that got through would then
    // succeed and be counted, instead of failing for some unrelated reason such as a 404.
    s.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
      requests++;
      res.set_content("a,b\n1,2\n", "text/csv");
      return httplib::Server::HandlerResponse::Handled;
    });
  });
  testkit::TempDir dir("duckdb");
  {
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before DuckDB is asked to read it.
    std::ofstream(dir / "local.csv") << "a,b\n1,2\n";
  }
  auto db = OpenIn(dir, "offline.db");
  ASSERT_TRUE(db);
  const std::string refused[] = {
      fmt::format("INSTALL vss FROM '{}'", fake.Url()),
      "LOAD vss",
      "LOAD httpfs",
      fmt::format("SELECT * FROM read_csv('{}')", fake.Url("/data.csv")),
      fmt::format("SELECT * FROM '{}'", fake.Url("/data.csv")),
      fmt::format("SELECT * FROM read_csv('{}')", (dir / "local.csv").string()),
      fmt::format("COPY (SELECT 1) TO '{}'", (dir / "out.csv").string()),
      fmt::format("ATTACH '{}' AS other", (dir / "other.db").string()),
      "SET enable_external_access = true",
      "SET autoinstall_known_extensions = true",
      "SET autoload_known_extensions = true",
      "SET allow_community_extensions = true",
      "SET lock_configuration = false",
      fmt::format("SET extension_directory = '{}'", dir.string()),
  };
  for (const auto& sql : refused) {
    // EXPECT inside the loop lets every statement have its turn even when an earlier one wrongly
    // succeeds.
    auto st = db->Exec(Ctx::Background(), sql);
    EXPECT_FALSE(st) << sql << " succeeded";
  }
  // A statement may report failure after having sent its request, so the server's count is checked
  // separately from the errors.
  EXPECT_EQ(requests.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir / "other.db"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "extensions"));
  // The database file itself works as usual.
  EXPECT_TRUE(db->Exec(Ctx::Background(), "CREATE TABLE t AS SELECT 1 AS v"));
  // A checkpoint writes to the database file, which shows that the ban on external access does not
  // extend to the database's own storage.
  EXPECT_TRUE(db->Exec(Ctx::Background(), "CHECKPOINT"));
}

// The database file and its WAL are the user's alone, however often DuckDB remakes the
// WAL, and the process's umask is what it was afterwards.
TEST(DuckDBDatabase, FilesAreCreatedReadableByTheUserAlone) {
  testkit::TempDir dir;
  // Under this mask a new file would normally come out as 0644, so a mode of 0600 below must be
  // the wrapper's doing and not the environment's.
  const mode_t old_mask = ::umask(022);
  // A missing file gives -1, which can never pass for 0600. The mask 0777 drops the file type bits
  // that stat returns along with the permissions.
  auto mode = [&](const char* name) -> int {
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  };
  {
    auto db = OpenIn(dir, "store.db", 2);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(mode("store.db"), 0600);
    ASSERT_TRUE(db->Exec(Ctx::Background(), "CREATE TABLE t (x INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(db->Exec(Ctx::Background(), "INSERT INTO t VALUES (1)"));
    EXPECT_EQ(mode("store.db.wal"), 0600);
    // Moves the logged changes into the database file, so that the next insert has to start a new
    // WAL, whose mode is checked again.
    ASSERT_TRUE(db->Exec(Ctx::Background(), "CHECKPOINT"));
    ASSERT_TRUE(db->Query(Ctx::Background(), "SELECT x FROM t"));
    ASSERT_TRUE(db->Exec(Ctx::Background(), "INSERT INTO t VALUES (2)"));
    EXPECT_EQ(mode("store.db.wal"), 0600) << "the WAL made again after the checkpoint";
    // There is no call that only reads the umask: setting it returns the previous one, and setting
    // the same value leaves it as it was.
    EXPECT_EQ(::umask(022), 022) << "the umask between statements";
    ASSERT_TRUE(db->Close());
    EXPECT_EQ(mode("store.db"), 0600);
  }
  EXPECT_EQ(::umask(old_mask), 022);
}

TEST(DuckDBDatabase, OpeningFailsWithTheReason) {
  testkit::TempDir dir("duckdb");
  std::filesystem::create_directories(dir / "a-folder");
  // A folder is given as the database file, so DuckDB cannot open it; the test asks only for some
  // text, since the wording is not fixed here.
  auto db = Database::Open({.path = (dir / "a-folder").string(), .extension_directory = (dir / "ext").string()});
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().message().empty());
  auto no_ext = Database::Open({.path = ""});
  ASSERT_FALSE(no_ext);
  EXPECT_EQ(no_ext.error().message(), "duckdb: an extension directory is required");
}

// The library is loaded by the first open, and a file is used only when it has every
// function the module calls.
TEST(DuckDBLibrary, LoadsWithTheFirstOpenAndChecksEveryFunction) {
  testkit::TempDir dir("duckdb-library");
  auto db = Database::Open({.path = "", .extension_directory = (dir / "ext").string()});
  ASSERT_TRUE(db) << db.error().message();
  // Not checked to be false beforehand, because another test in the same process may already have
  // loaded the library.
  EXPECT_TRUE(LibraryLoaded());
  ASSERT_TRUE((*db)->Close());

  EXPECT_TRUE(CheckLibrary("libduckdb.so"));
  auto missing = CheckLibrary("libpelto-no-such-library.so");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("duckdb: cannot load libpelto-no-such-library.so: "))
      << missing.error().message();
  // The C library loads without trouble but has no DuckDB functions, so this gets past the loading
  // and fails in the check of the functions.
  auto other = CheckLibrary("libc.so.6");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("libc.so.6 has no function duckdb_")) << other.error().message();
}

}  // namespace
}  // namespace pelto::duckdb
