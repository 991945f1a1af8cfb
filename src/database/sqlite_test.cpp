// The connection layer: statement reuse, snapshots, pool limits and closing.
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "database/testing/test_support.h"
#include "database/testing/faulty_vfs.h"

namespace pelto::database {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> Open(int connections) {
    PoolOptions o;
    o.max_connections = connections;
    auto p = Pool::Open((dir_.path() / "t.db").string(), o);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  std::int64_t One(Pool& p, const std::string& sql) {
    std::int64_t v = -1;
    auto st = p.Query(ctx_, sql, {}, [&](const Row& r) -> base::Result<bool> {
      v = r.Int64(0);
      return false;
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return v;
  }
  testing::TempDir dir_;
  base::Ctx ctx_ = base::Ctx::Background();
};

TEST_F(PoolTest, AReadStoppedAfterItsFirstRowHoldsNoSnapshot) {
  auto reader = Open(1);
  ASSERT_TRUE(reader->ExecScript(ctx_, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  EXPECT_EQ(One(*reader, "SELECT x FROM t ORDER BY x"), 1);  // stops after the first of three rows

  // Another connection writes and checkpoints; a snapshot left open by the stopped read
  // would keep the checkpoint from completing.
  auto writer = Open(1);
  ASSERT_TRUE(writer->ExecScript(ctx_, "INSERT INTO t VALUES (4)"));
  std::vector<std::int64_t> cp;
  ASSERT_TRUE(writer->Query(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](const Row& r) -> base::Result<bool> {
    for (int i = 0; i < r.ColumnCount(); ++i) cp.push_back(r.Int64(i));
    return false;
  }));
  ASSERT_EQ(cp.size(), 3u);
  EXPECT_EQ(cp[0], 0) << "checkpoint blocked by a reader";
  EXPECT_EQ(One(*reader, "SELECT COUNT(*) FROM t"), 4) << "the reader sees the new row";
}

TEST_F(PoolTest, ReusedStatementsBindFreshArgumentsAndManyTextsStayCorrect) {
  auto p = Open(1);
  ASSERT_TRUE(p->ExecScript(ctx_, "CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"));
  for (int i = 0; i < 300; ++i) {  // more texts than a connection keeps prepared
    std::string sql = "INSERT INTO t (k, v) VALUES (?, ?) -- " + std::to_string(i % 280);
    const Value args[] = {std::string("k") + std::to_string(i), std::int64_t{i}};
    ASSERT_TRUE(p->Exec(ctx_, sql, args)) << i;
  }
  EXPECT_EQ(One(*p, "SELECT SUM(v) FROM t"), 299 * 300 / 2);
  // A failed run leaves the statement usable for the next call.
  const Value dup[] = {std::string("k1"), std::int64_t{1}};
  auto failed = p->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?) -- 1", dup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "UNIQUE constraint failed: t.k");
  const Value fresh[] = {std::string("new"), std::int64_t{7}};
  EXPECT_TRUE(p->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?) -- 1", fresh));
  const Value few[] = {std::string("x")};
  auto wrong = p->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?) -- 1", few);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sql: expected 2 arguments, got 1");
}

// A second statement in one text used to be dropped without a word after the first ran.
TEST_F(PoolTest, ATextOfTwoStatementsRunsNeither) {
  auto p = Open(1);
  ASSERT_TRUE(p->ExecScript(ctx_, "CREATE TABLE t (x INTEGER)"));
  for (const char* sql : {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (1); bogus",
                          "INSERT INTO t VALUES (1);;DELETE FROM t"}) {
    auto st = p->Exec(ctx_, sql, {});
    ASSERT_FALSE(st) << sql;
    EXPECT_TRUE(st.error().Is(kErrMultipleStatements)) << st.error().message();
  }
  EXPECT_EQ(One(*p, "SELECT COUNT(*) FROM t"), 0);
  EXPECT_TRUE(p->Exec(ctx_, "INSERT INTO t VALUES (1); -- a note\n ; ", {}));
  EXPECT_EQ(One(*p, "SELECT COUNT(*) FROM t"), 1);
}

// An authorizer's refusal is the statement's error, after the refusals every handle for
// untrusted statements makes.
TEST_F(PoolTest, RestrictedHandlesAskTheAuthorizer) {
  auto p = Open(2);
  ASSERT_TRUE(p->ExecScript(ctx_, "CREATE TABLE t (x INTEGER, secret TEXT); INSERT INTO t VALUES (1, 's')"));
  std::vector<std::string> asked;
  std::mutex mu;
  auto restricted = p->OpenRestricted([&](const AuthRequest& r) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    asked.push_back(fmt::format("{}:{}.{}", r.action, r.arg1, r.arg2));
    if (r.arg2 == "secret") return "no secrets";
    return std::nullopt;
  });
  ASSERT_TRUE(restricted) << restricted.error().message();
  EXPECT_EQ(One(**restricted, "SELECT x FROM t"), 1);
  auto refused = (*restricted)->Exec(ctx_, "SELECT secret FROM t", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no secrets");
  EXPECT_FALSE(asked.empty());
  auto attach = (*restricted)->Exec(ctx_, fmt::format("ATTACH '{}' AS other", (dir_.path() / "o.db").string()), {});
  ASSERT_FALSE(attach);
  EXPECT_EQ(attach.error().message(), "attaching a database is not allowed");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "o.db"));
  // The original handle is not restricted.
  EXPECT_TRUE(p->Exec(ctx_, "SELECT secret FROM t", {}));
}

TEST_F(PoolTest, CallsWaitForAFreeConnectionAndEndWithTheirContext) {
  auto p = Open(1);
  auto tx = p->Begin(ctx_);
  ASSERT_TRUE(tx);
  // The only connection is held: a call waits, and gives up when its context ends.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto r = p->Exec(ctx, "SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded));
  cancel();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE((*tx)->Commit());
  });
  EXPECT_EQ(One(*p, "SELECT 5"), 5);
  release.join();
  EXPECT_FALSE((*tx)->Commit()) << "a finished transaction cannot finish again";
}

// A write with RETURNING makes its changes at the first step, but outside a transaction
// it commits only when the statement ends. A caller that reads one row and stops must
// still learn whether that commit failed: a confirmed row that is not stored is lost data.
TEST_F(PoolTest, AWriteThatReturnsRowsFailsWhenItsCommitFails) {
  struct Case {
    const char* name;
    const char* schema;
    const char* insert;
    std::int64_t write_budget;  // bytes the disk takes before it is full; -1: unlimited
    const char* want;
  };
  const Case cases[] = {
      {.name = "disk full at commit",
       .schema = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)",
       .insert = "INSERT INTO t (v) VALUES ('x') RETURNING id",
       .write_budget = 0,
       .want = "database or disk is full"},
      {.name = "deferred foreign key checked at commit",
       .schema = "CREATE TABLE p (id TEXT PRIMARY KEY);"
                 "CREATE TABLE t (id INTEGER PRIMARY KEY, p TEXT REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)",
       .insert = "INSERT INTO t (p) VALUES ('missing') RETURNING id",
       .write_budget = -1,
       .want = "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PoolOptions one;
    one.max_connections = 1;
    auto opened = Pool::Open(testing::FaultyVfs::Uri(dir.path() / "t.db"), one);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& p = **opened;
    ASSERT_TRUE(p.ExecScript(ctx_, c.schema));
    std::optional<testing::ScopedDiskFault> fault;
    if (c.write_budget >= 0) fault.emplace(c.write_budget, SQLITE_FULL);
    int rows = 0;
    auto st = p.Query(ctx_, c.insert, {}, [&](const Row&) -> base::Result<bool> {
      ++rows;
      return false;  // as a one-row call does
    });
    fault.reset();
    ASSERT_FALSE(st) << "the row was confirmed";
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(One(p, "SELECT COUNT(*) FROM t"), 0);
    // The connection is clean afterwards: the next write goes through.
    EXPECT_TRUE(p.ExecScript(ctx_, "DELETE FROM t"));
  }
}

// A statement that would run for minutes ends when its context does, whichever way the
// context ends; the connection serves the next call.
TEST_F(PoolTest, ARunningStatementEndsWithItsContext) {
  auto p = Open(1);
  constexpr const char* kEndless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000000) SELECT COUNT(*) FROM c";
  {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    auto st = p->Query(ctx, kEndless, {}, [](const Row&) -> base::Result<bool> { return true; });
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context canceled");
  }
  {
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(50));
    auto st = p->ExecScript(ctx, std::string("CREATE TABLE t AS ") + kEndless);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
  }
  EXPECT_EQ(One(*p, "SELECT COUNT(*) FROM sqlite_master WHERE name = 't'"), 0) << "the interrupted write is undone";
  EXPECT_EQ(One(*p, "SELECT 7"), 7);
}

// A handle with a statement time limit stops a runaway read or write there, with a text
// that names the limit; the stopped write is undone and leaves the file's write lock free
// for every other handle; the same connections serve the next call. A sibling handle
// shares the SQL functions but not the connections.
TEST_F(PoolTest, StatementsStopAtTheirHandlesTimeLimit) {
  constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  PoolOptions o{.max_connections = 2,
                .functions = {ScalarFunction{.name = "twice", .args = 1, .fn = [](std::span<const Value> v) -> base::Result<Value> {
                  return std::get<std::int64_t>(v[0]) * 2;
                }}}};
  auto opened = Pool::Open((dir_.path() / "t.db").string(), o);
  ASSERT_TRUE(opened) << opened.error().message();
  auto main = *opened;
  ASSERT_TRUE(main->ExecScript(ctx_, "CREATE TABLE t (x INTEGER)"));
  auto sibling = main->OpenSibling(1, std::chrono::milliseconds(100));
  ASSERT_TRUE(sibling) << sibling.error().message();
  auto restricted = main->OpenRestricted({}, 1, std::chrono::milliseconds(100));
  ASSERT_TRUE(restricted) << restricted.error().message();
  // Only a safety net: without the limit the statements would run on until it ends.
  auto [watchdog, stop] = base::WithTimeout(ctx_, std::chrono::seconds(60));
  const std::string statements[] = {
      std::string(kEndless) + "SELECT COUNT(*) FROM c",
      std::string(kEndless) + "INSERT INTO t SELECT COUNT(*) FROM c",
      std::string(kEndless) + "INSERT INTO t SELECT x FROM c",
  };
  for (auto* handle : {sibling->get(), restricted->get()}) {
    for (const auto& sql : statements) {
      SCOPED_TRACE(sql);
      auto st = handle->Query(watchdog, sql, {}, [](const Row&) -> base::Result<bool> { return true; });
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "the statement ran past its time limit of 100ms");
      const auto* limit = st.error().As<StatementTimeLimit>();
      ASSERT_NE(limit, nullptr);
      EXPECT_EQ(limit->limit, std::chrono::milliseconds(100));
      // The write was undone and the file's write lock let go: the other handle writes at once.
      EXPECT_EQ(One(*main, "SELECT COUNT(*) FROM t"), 0);
      auto [quick, stop_quick] = base::WithTimeout(ctx_, std::chrono::seconds(5));
      EXPECT_TRUE(main->Exec(quick, "INSERT INTO t VALUES (1); ", {}));
      EXPECT_TRUE(main->Exec(ctx_, "DELETE FROM t", {}));
      EXPECT_EQ(One(*handle, "SELECT 7"), 7);
    }
  }
  auto script = (*sibling)->ExecScript(watchdog, std::string("CREATE TABLE u AS ") + kEndless + "SELECT x FROM c");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message(), "the statement ran past its time limit of 100ms");
  EXPECT_EQ(One(*main, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'u'"), 0);
  EXPECT_EQ(One(**sibling, "SELECT twice(21)"), 42);
  // The original handle keeps no limit.
  EXPECT_EQ(One(*main, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT COUNT(*) FROM c"),
            2000000);
}

// Another process holds the write lock: a statement waiting for it in the busy timeout
// gives up when its context ends, instead of sleeping out the timeout.
TEST_F(PoolTest, AWaitForAnotherProcessesWriteLockEndsWithTheContext) {
  auto ours = Open(1);
  ASSERT_TRUE(ours->ExecScript(ctx_, "CREATE TABLE t (x INTEGER)"));
  // A second pool stands for another process: it shares no in-process lock with ours.
  auto theirs = Open(1);
  auto held = theirs->Begin(ctx_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(50));
  auto st = ours->Exec(ctx, "INSERT INTO t VALUES (1)", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded") << "the busy timeout is 10 s";
  ASSERT_TRUE((*held)->Commit());
  EXPECT_TRUE(ours->Exec(ctx_, "INSERT INTO t VALUES (1)", {}));
}

// Writers of one process queue for one lock instead of meeting SQLite's busy error: with
// no busy timeout at all, concurrent single writes and transactions all succeed, and a
// writer whose context ends leaves the queue without holding up the others.
TEST_F(PoolTest, WritersTakeTurnsWithoutBusyFailures) {
  PoolOptions o;
  o.busy_timeout = std::chrono::milliseconds(0);
  auto opened = Pool::Open((dir_.path() / "w.db").string(), o);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& p = **opened;
  ASSERT_TRUE(p.ExecScript(ctx_, "CREATE TABLE t (w INTEGER, i INTEGER)"));

  auto [gone, cancel_gone] = base::WithCancel(ctx_);
  auto blocker = p.Begin(ctx_);
  ASSERT_TRUE(blocker);
  std::thread leaver([&, cancel = cancel_gone] {
    // Queues behind the open transaction, then gives up.
    std::thread later([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel();
    });
    auto st = p.Exec(gone, "INSERT INTO t VALUES (-1, -1)", {});
    later.join();
    EXPECT_FALSE(st);
  });
  leaver.join();
  ASSERT_TRUE((*blocker)->Commit());

  constexpr int kWriters = 8, kWrites = 50;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const Value args[] = {std::int64_t{w}, std::int64_t{i}};
        base::Status st;
        if (i % 5 == 0) {
          auto tx = p.Begin(ctx_);
          st = tx ? (*tx)->Exec(ctx_, "INSERT INTO t VALUES (?, ?)", args) : base::Status(base::Fail(tx.error()));
          if (st) st = (*tx)->Commit();
        } else {
          st = p.Exec(ctx_, "INSERT INTO t VALUES (?, ?)", args);
        }
        if (!st) {
          ++failures;
          ADD_FAILURE() << st.error().message();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(One(p, "SELECT COUNT(*) FROM t"), kWriters * kWrites);
}

TEST_F(PoolTest, FailuresCarrySqlitesExtendedCode) {
  auto p = Open(1);
  ASSERT_TRUE(p->ExecScript(ctx_, "CREATE TABLE t (k TEXT PRIMARY KEY, u TEXT UNIQUE, n TEXT NOT NULL)"));
  ASSERT_TRUE(p->Exec(ctx_, "INSERT INTO t VALUES ('a', 'x', 'n')", {}));
  struct Case {
    const char* sql;
    int code;
    bool unique;
  };
  const Case cases[] = {
      {.sql = "INSERT INTO t VALUES ('a', 'y', 'n')", .code = SQLITE_CONSTRAINT_PRIMARYKEY, .unique = true},
      {.sql = "INSERT INTO t VALUES ('b', 'x', 'n')", .code = SQLITE_CONSTRAINT_UNIQUE, .unique = true},
      {.sql = "INSERT INTO t VALUES ('c', 'z', NULL)", .code = SQLITE_CONSTRAINT_NOTNULL, .unique = false},
      {.sql = "SELECT * FROM missing", .code = SQLITE_ERROR, .unique = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = p->Exec(ctx_, c.sql, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(SqliteCode(st.error()), c.code) << st.error().message();
    EXPECT_EQ(IsUniqueViolation(st.error()), c.unique);
    // Wrapping keeps the code reachable.
    EXPECT_EQ(SqliteCode(base::Errorf("failed to create: {}", st.error())), c.code);
  }
  EXPECT_EQ(SqliteCode(base::Error(kErrNoRows)), 0);
}

TEST_F(PoolTest, NewDatabaseFilesAreReadableByTheUserAlone) {
  auto p = Open(1);
  ASSERT_TRUE(p->ExecScript(ctx_, "CREATE TABLE t (x INTEGER)"));
  for (const char* name : {"t.db", "t.db-wal", "t.db-shm"}) {
    auto perms = std::filesystem::status(dir_.path() / name).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
}

TEST_F(PoolTest, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  const auto dir = dir_.path();
  std::filesystem::create_directories(dir / "a-folder.db");
  std::filesystem::create_directories(dir / "locked");
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  struct Case {
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {(dir / "missing" / "t.db").string(), "No such file or directory"},
      {(dir / "a-folder.db").string(), "Is a directory"},
  };
  // root may write anywhere, so the unwritable folder only shows as another user.
  if (::geteuid() != 0) cases.push_back({(dir / "locked" / "t.db").string(), "Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = Pool::Open(c.path, {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "unable to open database file: " + c.path + ": " + c.reason);
    EXPECT_EQ(SqliteCode(p.error()) & 0xff, SQLITE_CANTOPEN);
  }
}

TEST_F(PoolTest, ClosedPoolRefusesCalls) {
  auto p = Open(2);
  EXPECT_EQ(One(*p, "SELECT 1"), 1);
  ASSERT_TRUE(p->Close());
  auto r = p->Exec(ctx_, "SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: database is closed");
  EXPECT_TRUE(p->Close());
}

}  // namespace
}  // namespace pelto::database
