// The connection layer: statement reuse, snapshots, pool limits and closing.
#include <mutex>
#include <thread>

#include "database/test_support.h"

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
