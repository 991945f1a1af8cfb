/*
 * Drives one database service from many threads at once to show that statements neither fail nor
 * get lost. The first test overlaps a slow transaction with single-statement writers and readers,
 * gathers their errors and then counts the stored rows. The second asks for SQLite's foreign key
 * setting from eight threads, since that setting belongs to a connection and not to the database
 * file.
 */
#include <atomic>
#include <thread>

#include "database/testing/test_support.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;
namespace g = generated;

TEST_F(DatabaseTest, ManyThreadsReadAndWriteWhileATransactionRuns) {
  auto& svc = Svc();
  constexpr int kWriters = 8;
  constexpr int kReaders = 4;
  constexpr int kPerWriter = 60;
  std::atomic<bool> tx_started{false};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  // Called from the transaction, writer and reader threads alike: the counter is atomic, but the
  // vector needs the lock.
  auto record = [&](const base::Error& e) {
    failures++;
    std::lock_guard lock(mu);
    errors.push_back(e.message());
  };

  // A transaction that holds the write lock for a while, writing as it goes.
  std::thread tx_thread([&] {
    auto st = svc.WithTx(ctx_, [&](g::Queries& q) -> base::Status {
      // Set inside the callback, so the main thread starts the writers and readers only once the
      // transaction is under way.
      tx_started = true;
      for (int i = 0; i < 20; ++i) {
        g::CreateSessionParams s;
        s.ID = "tx-" + std::to_string(i);
        s.CreatedAt = s.UpdatedAt = i;
        PELTO_TRY(q.CreateSession(ctx_, s));
        // Twenty rounds of 10 ms keep the transaction open for at least 200 ms, time enough for
        // the others to meet it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return base::Ok();
    });
    if (!st) record(st.error());
  });
  while (!tx_started) std::this_thread::yield();

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        g::CreateSessionParams s;
        s.ID = "w" + std::to_string(w) + "-" + std::to_string(i);
        s.Title = Text("t");
        s.CreatedAt = s.UpdatedAt = i;
        if (auto r = svc.Queries().CreateSession(ctx_, s); !r) record(r.error());
      }
    });
  }
  std::atomic<bool> stop{false};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        if (auto got = svc.Queries().GetSession(ctx_, "inbox"); !got) record(got.error());
        if (auto agents = svc.Queries().ListAgents(ctx_, {.Limit = 100, .Offset = 0}); !agents) record(agents.error());
      }
    });
  }
  // The first kWriters entries are the writers. Readers loop until stop is set, so joining them
  // any earlier would hang.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  tx_thread.join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id LIKE 'w%'"), kWriters * kPerWriter);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id LIKE 'tx-%'"), 20);
}

TEST_F(DatabaseTest, ForeignKeysHoldOnEveryPooledConnection) {
  // Many threads at once make the pool open all of its connections; a cascade must work
  // on whichever one a statement lands.
  auto& svc = Svc();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Starts at -1 so that a query giving no row counts as bad too.
        std::int64_t fk = -1;
        auto st = svc.DB()->Query(ctx_, "PRAGMA foreign_keys", {}, [&](const Row& r) -> base::Result<bool> {
          fk = r.Int64(0);
          return false;
        });
        if (!st || fk != 1) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace pelto::database
