/*
 * Checks how contexts end: by their own cancel function, through a parent, or by a deadline, and
 * what the waiting calls and OnCancel callbacks then do. The timed tests pair a short trigger with
 * a far longer limit, so a slow machine does not fail them, while a wait that is not interrupted
 * does.
 */
#include "base/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelto::base {
namespace {

using namespace std::chrono_literals;

TEST(CtxTest, BackgroundIsNeverDone) {
  Ctx bg = Ctx::Background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_TRUE(bg.Check());
}

TEST(CtxTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Ctx::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  // The grandchild was not cancelled directly; its reason is the one passed down from child.
  EXPECT_TRUE(grandchild.err()->Is(kErrCanceled));

  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(sibling.done());
  cancel_sibling();  // a second cancel changes nothing
  EXPECT_TRUE(sibling.err()->Is(kErrCanceled));
}

TEST(CtxTest, DeadlineFiresAndKeepsTheEarliest) {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 30ms);
  // A child cannot extend its parent's deadline.
  auto [child, cancel_child] = WithTimeout(ctx, 10s);
  EXPECT_EQ(child.deadline(), ctx.deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
  // The parent is marked done before it runs the callback that ends the child, so its error is
  // certain to be set once the child's wait returns.
  EXPECT_TRUE(ctx.err()->Is(kErrDeadlineExceeded));
  EXPECT_EQ(ctx.remaining(), Duration::zero());

  // No wait is needed: WithDeadline itself cancels a context whose deadline has passed.
  auto [past, cancel_past] = WithDeadline(Ctx::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(past.err()->Is(kErrDeadlineExceeded));
}

TEST(CtxTest, SleepIsInterruptedByCancel) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  Status st = ctx.Sleep(10s);
  t.join();
  EXPECT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled));
  // The cancel comes after about 20 ms; a Sleep that missed it would take the full 10 s.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Ctx::Background().Sleep(1ms));
}

TEST(CtxTest, OnCancelRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  int fired = 0, dropped = 0;
  // The registration has to stay in a variable: dropping it would unregister the callback, as
  // happens to `gone` below.
  auto keep = ctx.OnCancel([&] { ++fired; });
  {
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a done context runs at once";
}

TEST(CtxTest, ConcurrentCancelAndUnregisterDoNotRace) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, c = ctx] {
        for (int k = 0; k < 20; ++k) {
          auto [child, cancel_child] = WithCancel(c);
          auto reg = child.OnCancel([&] { calls.fetch_add(1); });
          if (k % 2 == 0) cancel_child();
        }
      });
    }
    // Races with the threads' own cancels, so a child may be ended from either side, or be done
    // before its callback is registered.
    cancel();
    for (auto& t : threads) t.join();
    // Each of the 4 threads cancels its child on the 10 even values of k, and each of those
    // callbacks runs once, which gives 40. Odd rounds add to the count only when the parent's
    // cancel reaches them.
    EXPECT_GE(calls.load(), 40);
  }
}

}  // namespace
}  // namespace pelto::base
