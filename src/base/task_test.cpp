/*
 * Exercises task groups and detached threads: how failures are reported, how threads are named,
 * how cancellation reaches tasks, and what Join and the destructor wait for. Task lambdas hand
 * their results to the test body through promises, atomics or containers, which are read only
 * after a Join, a future or the destructor shows the writer has finished. Tasks that block in
 * ctx.Wait() need a deadline, a Cancel, a parent's cancel or the group's destructor to end them.
 */
#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelto::base {
namespace {

using namespace std::chrono_literals;

// Collects "task: what" lines from a group's failure reporter.
struct Reports {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> lines;

  // The callback captures this, so the Reports object must outlive every group and the
  // process-wide setting that holds it.
  FailureReporter Reporter() {
    return [this](std::string_view task, std::string_view what) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(task) + ": " + std::string(what));
      arrived.notify_all();
    };
  }
  // Needed for detached threads, which no Join covers. There is no time limit, so a report that
  // never arrives hangs the test.
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    arrived.wait(lock, [&] { return lines.size() >= n; });
  }
  // Sorted because tasks finish in no fixed order; a copy, so the caller reads it without the
  // lock.
  std::vector<std::string> Sorted() {
    std::lock_guard lock(mu);
    auto out = lines;
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(TaskGroupTest, FailuresAreReportedAndJoinWaits) {
  Reports reports;
  TaskGroup tasks(reports.Reporter());
  tasks.Go("throws", [](const Ctx&) { throw std::runtime_error("boom"); });
  tasks.Go("fails", [](const Ctx&) { return Status(Fail("bad input")); });
  tasks.Go("fine", [](const Ctx&) {});
  // The 20ms limit belongs to this task alone: ctx.Wait() returns once it expires, and the error
  // from ctx.Check() is then reported like any other failure.
  tasks.Go("limited", 20ms, [](const Ctx& ctx) {
    ctx.Wait();
    return ctx.Check();
  });
  // An empty result means no task was still running at the limit, so the reports can be compared
  // below.
  EXPECT_TRUE(tasks.Join(10s).empty());
  EXPECT_TRUE(tasks.Running().empty());
  EXPECT_EQ(reports.Sorted(), (std::vector<std::string>{"fails: bad input", "limited: context deadline exceeded",
                                                        "throws: boom"}));
}

std::string ThisThreadName() {
  // Fifteen bytes of name plus the terminating NUL.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Task and detached threads carry their names (cut to the kernel's 15 bytes, never inside
// a character), not the program's.
TEST(TaskGroupTest, ThreadsAreNamedAfterTheirTask) {
  std::mutex mu;
  std::vector<std::string> names;
  auto record = [&] {
    std::lock_guard lock(mu);
    names.push_back(ThisThreadName());
  };
  {
    TaskGroup tasks;
    tasks.Go("crawl pages", [&](const Ctx&) { record(); });
    // The text before the "ü" is 14 bytes and the letter takes two, so a cut at 15 would split it.
    // The whole letter goes, leaving the trailing space expected below.
    tasks.Go("enrichment of \u00fcber", [&](const Ctx&) { record(); });  // "ü" stands across the cut
    ASSERT_TRUE(tasks.Join(10s).empty());
  }
  std::promise<std::string> detached;
  Detach("cleanup", [&] { detached.set_value(ThisThreadName()); });
  // Both tasks have ended, so names is read without the lock.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"crawl pages", "enrichment of "}));
  EXPECT_EQ(detached.get_future().get(), "cleanup");
}

TEST(TaskGroupTest, CancelEndsEveryTaskAndRefusesNewOnes) {
  TaskGroup tasks([](std::string_view, std::string_view) {});
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Go("waits", [&](const Ctx& ctx) {
      ctx.Wait();
      ++ended;
      return ctx.Check();
    }));
  }
  // Exact, since each task blocks until Cancel.
  EXPECT_EQ(tasks.Running().size(), 3u);
  tasks.Cancel();
  EXPECT_TRUE(tasks.ctx().done());
  EXPECT_TRUE(tasks.Join(10s).empty());
  EXPECT_EQ(ended.load(), 3);

  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks.Go("late", [&](const Ctx&) { ran = true; }));
  EXPECT_TRUE(tasks.Join(1s).empty());
  EXPECT_FALSE(ran.load()) << "work arriving during shutdown must not start";
}

TEST(TaskGroupTest, JoinNamesWhatItAbandons) {
  // A task that ignores its context (a blocking call without one) outlives the limit.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> end = ended->get_future();
  {
    TaskGroup tasks([](std::string_view, std::string_view) {});
    tasks.Go("quick", [](const Ctx&) {});
    // Captures shared handles by value, because this task outlives the group and must not refer to
    // anything the block owns.
    tasks.Go("stuck import", [released, finished, ended](const Ctx&) {
      released.wait();
      *finished = true;
      ended->set_value();
    });
    tasks.Cancel();
    // Cancelling does not wake the stuck task, which waits on released, so only its name comes
    // back.
    EXPECT_EQ(tasks.Join(50ms), std::vector<std::string>{"stuck import"});
    // The group goes away without waiting for the abandoned task.
  }
  // Still false, which shows that the destructor returned while the task was blocked.
  EXPECT_FALSE(finished->load());
  release->set_value();
  // Keeps the test from ending before the released task has run to its last statement.
  end.wait();
}

TEST(TaskGroupTest, DestructorWaitsForTasksThatWereNotAbandoned) {
  std::vector<int> written;  // outlives the group only as long as the test body
  {
    TaskGroup tasks([](std::string_view, std::string_view) {});
    // Nobody calls Cancel or Join here, so the destructor itself has to end the context and then
    // wait; otherwise the write would be missing.
    tasks.Go("writer", [&written](const Ctx& ctx) {
      ctx.Wait();
      written.push_back(1);
    });
  }
  EXPECT_EQ(written, std::vector<int>{1});
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Ctx::Background());
  TaskGroup tasks([](std::string_view, std::string_view) {}, parent);
  std::promise<Status> seen;
  tasks.Go("child", [&seen](const Ctx& ctx) {
    ctx.Wait();
    seen.set_value(ctx.Check());
  });
  // Only the parent is cancelled, never the group, so the error seen must have come down from it.
  cancel();
  auto st = seen.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(tasks.Join(10s).empty());
}

TEST(TaskGroupTest, GroupWithoutReporterUsesTheProcessReporter) {
  Reports reports;
  SetFailureReporter(reports.Reporter());
  {
    TaskGroup tasks;
    tasks.Go("fails", [](const Ctx&) { return Status(Fail("bad input")); });
    EXPECT_TRUE(tasks.Join(10s).empty());
  }
  Detach("detached", [] { throw std::runtime_error("boom"); });
  // Join covered the group's task, but the detached one may still be running.
  reports.WaitFor(2);
  // Must come before reports goes out of scope, as the installed callback points at it.
  SetFailureReporter(nullptr);
  EXPECT_EQ(reports.Sorted(), (std::vector<std::string>{"detached: boom", "fails: bad input"}));
}

}  // namespace
}  // namespace pelto::base
