#include "store/record_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelto::store {
namespace {

TEST(RecordLocksTest, IncrementsThroughTheLockEndExact) {
  RecordLocks locks;
  int counter = 0;  // the "record": read, changed and written back under its lock
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto lock = locks.LockOne(base::Ctx::Background(), {.namespace_id = "users", .key = "balance:0xabc"});
        ASSERT_TRUE(lock);
        const int read = counter;
        std::this_thread::yield();
        counter = read + 1;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(counter, 8 * 500);
  EXPECT_EQ(locks.Entries(), 0u);
}

TEST(RecordLocksTest, KeysAreTheirExactTextWithinTheirNamespace) {
  RecordLocks locks;
  const base::Ctx ctx = base::Ctx::Background();
  auto upper = locks.LockOne(ctx, {.namespace_id = "users", .key = "balance:0xAbC"});
  ASSERT_TRUE(upper);
  // Another spelling, or the same key in another namespace, is another record.
  auto lower = locks.LockOne(ctx, {.namespace_id = "users", .key = "balance:0xabc"});
  ASSERT_TRUE(lower);
  auto other_ns = locks.LockOne(ctx, {.namespace_id = "cashback", .key = "balance:0xAbC"});
  ASSERT_TRUE(other_ns);
  EXPECT_EQ(locks.Entries(), 3u);
  // The same text is the same record: a second taker waits, here until its context ends.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(20));
  auto same = locks.LockOne(short_ctx, {.namespace_id = "users", .key = "balance:0xAbC"});
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().Is(base::kErrDeadlineExceeded));
  upper->Release();
  lower->Release();
  other_ns->Release();
  EXPECT_EQ(locks.Entries(), 0u);
}

TEST(RecordLocksTest, OppositeOrdersNeverDeadlock) {
  RecordLocks locks;
  const RecordRef a{.namespace_id = "contributors", .key = "0xa"};
  const RecordRef b{.namespace_id = "contributors", .key = "0xb"};
  const RecordRef c{.namespace_id = "users", .key = "balance:0xa"};
  std::atomic<int> done{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::vector<RecordRef> set = t % 2 == 0 ? std::vector<RecordRef>{a, b, c} : std::vector<RecordRef>{c, b, a, b};
        auto lock = locks.Lock(base::Ctx::Background(), set);
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->records().size(), 3u);  // duplicates once
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(done.load(), 6 * 300);
  EXPECT_EQ(locks.Entries(), 0u);
}

TEST(RecordLocksTest, AWaitEndedByItsContextLeavesNothingLocked) {
  RecordLocks locks;
  const base::Ctx ctx = base::Ctx::Background();
  const RecordRef a{.namespace_id = "n", .key = "a"};
  const RecordRef b{.namespace_id = "n", .key = "b"};
  auto held_b = locks.LockOne(ctx, b);
  ASSERT_TRUE(held_b);
  auto [waiting_ctx, cancel] = base::WithCancel(ctx);
  std::thread waiter([&, ctx2 = waiting_ctx] {
    // Takes "a", then waits for "b" until cancelled; "a" is given back.
    auto both = locks.Lock(ctx2, {a, b});
    ASSERT_FALSE(both);
    EXPECT_TRUE(both.error().Is(base::kErrCanceled));
  });
  // Once the waiter holds "a" and waits for "b", both entries exist.
  while (locks.Entries() < 2) std::this_thread::yield();
  cancel();
  waiter.join();
  EXPECT_EQ(locks.Entries(), 1u);
  auto a_again = locks.LockOne(ctx, a);  // free again
  ASSERT_TRUE(a_again);
  a_again->Release();
  held_b->Release();
  EXPECT_EQ(locks.Entries(), 0u);

}

}  // namespace
}  // namespace pelto::store
