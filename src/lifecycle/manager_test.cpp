/*
 * Drives the Manager through registration and shutdown and checks both which cleanups ran and
 * which lines it logged. A capture set up before the Manager collects those lines, and measured
 * times are masked so that whole sequences can be compared exactly. Plain cleanups record their
 * names in a vector, which gives the running order. Cleanups with a limit run on another thread,
 * so one that outlasts its limit owns its gate through a shared pointer and is followed by waiting
 * on the log. Since a Manager shuts down only once, cases that need a new shutdown build a new
 * Manager.
 */
#include "lifecycle/manager.h"

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/capture_sink.h"

namespace pelto::lifecycle {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Log lines as the Manager writes them.
struct Captured {
  testkit::LogCapture capture;

  // Durations vary from run to run; "(took 1.2ms)" reads "(took D)".
  std::vector<std::string> Normalized() const {
    // The last alternative takes times above a minute: in "(took 1m2.5s)" the digits match "1" and
    // the unit matches "m2.5s".
    static const std::regex took(R"(\(took [0-9.]+(ns|µs|ms|s|m[0-9.]+s)\))");
    // The closing line has no parentheses around its time, so the pattern is anchored to the end
    // of the line instead.
    static const std::regex in(R"(completed in [0-9.]+(ns|µs|ms|s|m[0-9.]+s)$)");
    std::vector<std::string> out;
    for (const auto& l : capture.messages()) {
      out.push_back(std::regex_replace(std::regex_replace(l, took, "(took D)"), in, "completed in D"));
    }
    return out;
  }
  std::vector<std::string> Raw() const { return capture.messages(); }
  // Needed for lines written by an abandoned cleanup, which may come at any moment after Shutdown
  // has returned.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = 10s) const {
    return capture.WaitFor(line, limit);
  }
};

// A gate a cleanup blocks on until the test opens it; shared so that abandoned work may
// outlive the test body.
struct Gate {
  // Must stay declared before the future below, whose initializer calls get_future() on it;
  // members are initialized in declaration order.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// "took 52.1ms" -> 52.1ms as a duration.
std::chrono::nanoseconds TookOf(const std::string& line) {
  std::smatch m;
  static const std::regex re(R"(\(took ([0-9.]+)(ns|µs|ms|s)\))");
  // A line without a time gives a negative duration, so a check for a minimum time fails on it
  // rather than passing by accident.
  if (!std::regex_search(line, m, re)) return -1ns;
  double v = std::stod(m[1]);
  // For "52.1ms" v is 52.1 and the scale 1e6, about 52.1 million nanoseconds. Seconds are the last
  // case, as the pattern admits no other unit.
  double scale = m[2] == "ns" ? 1 : m[2] == "µs" ? 1e3 : m[2] == "ms" ? 1e6 : 1e9;
  return std::chrono::nanoseconds(static_cast<long long>(v * scale));
}

// Member order matters: the capture exists before the Manager, and on destruction the vector goes
// first, then the Manager, then the capture. A cleanup that may outlive the test body must
// therefore not capture the fixture.
class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Captured> log = std::make_shared<Captured>();
  Manager m;
  std::vector<std::string> ran;
};

TEST_F(ManagerTest, RunsLastRegisteredFirstBetweenFramingLines) {
  // The name is captured by value because the loop variable is gone by the time Shutdown calls the
  // function.
  for (std::string name : {"A", "B", "C"}) m.RegisterCleanup(name, [this, name] { ran.push_back(name); });
  EXPECT_EQ(m.Count(), 3);
  m.Shutdown();
  EXPECT_THAT(ran, ElementsAre("C", "B", "A"));
  EXPECT_THAT(log->Normalized(), ElementsAre("📝 Registered cleanup: A (total: 1)",
                                             "📝 Registered cleanup: B (total: 2)",
                                             "📝 Registered cleanup: C (total: 3)",
                                             "🚀 Starting shutdown sequence (3 cleanup functions)",
                                             "🧹 Cleaning up: C", "✅ Cleanup completed: C (took D)",
                                             "🧹 Cleaning up: B", "✅ Cleanup completed: B (took D)",
                                             "🧹 Cleaning up: A", "✅ Cleanup completed: A (took D)",
                                             "🎉 Shutdown sequence completed in D"));
}

TEST(ManagerCrash, CrashInTheMiddleIsLoggedWithItsValueAndTheRestStillRun) {
  // Each case pairs a thrown value with the text expected after the cleanup's name. An int is
  // neither a standard exception nor text, so 42 is reported by a fixed phrase.
  struct Case {
    std::function<void()> crash;
    std::string value;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw std::string("text value"); }, "text value"},
      {[] { throw "literal"; }, "literal"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    // A new capture and Manager for each case: old lines would upset the counts below, and a
    // second Shutdown on the same Manager would run nothing.
    auto log = std::make_shared<Captured>();
    Manager m;
    std::vector<std::string> ran;
    m.RegisterCleanup("A", [&] { ran.push_back("A"); });
    m.RegisterCleanup("B", c.crash);
    m.RegisterCleanup("C", [&] { ran.push_back("C"); });
    m.Shutdown();
    EXPECT_THAT(ran, ElementsAre("C", "A"));
    auto lines = log->Normalized();
    // Three registrations, the starting line, two lines for each of C, B and A, and the closing
    // line: 11. It is an ASSERT because the iterator arithmetic below relies on that length.
    ASSERT_EQ(lines.size(), 3u + 1 + 2 + 2 + 2 + 1);
    // C's pair ends at index 5, so B's pair is at 6 and 7. The crash line takes the place of the
    // completion line.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 6, lines.begin() + 8),
                ElementsAre("🧹 Cleaning up: B", "❌ Cleanup panic in B: " + c.value));
    EXPECT_EQ(lines.back(), "🎉 Shutdown sequence completed in D");
  }
}

TEST_F(ManagerTest, OverrunningTimedCleanupIsAbandonedAndOutlivesTheManager) {
  auto gate = std::make_shared<Gate>();
  // A Manager on the heap rather than the fixture's, so that it can be destroyed while its cleanup
  // is still blocked.
  auto manager = std::make_unique<Manager>();
  manager->RegisterCleanup("Database Connection", [this] { ran.push_back("db"); });
  manager->RegisterCleanupWithTimeout(
      "Sentry Flush",
      [gate] {
        gate->opened.wait();
        throw std::runtime_error("late failure");
      },
      50ms);
  manager->Shutdown();  // returns although the flush is still blocked
  EXPECT_THAT(ran, ElementsAre("db"));
  auto lines = log->Normalized();
  EXPECT_THAT(lines, ElementsAre("📝 Registered cleanup: Database Connection (total: 1)",
                                 "📝 Registered cleanup: Sentry Flush (total: 2)",
                                 "🚀 Starting shutdown sequence (2 cleanup functions)",
                                 "🧹 Cleaning up: Sentry Flush",
                                 "⏱️  Cleanup timeout for Sentry Flush after 50ms",
                                 "✅ Cleanup completed: Sentry Flush (took D)",
                                 "🧹 Cleaning up: Database Connection",
                                 "✅ Cleanup completed: Database Connection (took D)",
                                 "🎉 Shutdown sequence completed in D"));
  // Index 5 is the completion line of the flush. An abandoned cleanup gets one too, and its time
  // must include the 50ms spent waiting.
  EXPECT_GE(TookOf(log->Raw()[5]), 50ms) << log->Raw()[5];

  manager.reset();  // the abandoned cleanup owns what it still uses
  // Opened only after the Manager is gone, so the late exception is thrown and logged with no
  // Manager left to lean on.
  gate->open.set_value();
  // The detached thread writes this line, so the wait also keeps the capture alive until it has
  // arrived.
  EXPECT_TRUE(log->WaitFor("❌ Cleanup panic in Sentry Flush (timeout wrapper): late failure"));
}

TEST_F(ManagerTest, TimedCleanupThatCrashesAtOnceReachesTheOuterCompletionLine) {
  // The exception is caught inside the timeout wrapper, so the outer code sees a normal return and
  // logs a completion after the crash line. An untimed cleanup that throws gets no completion
  // line.
  m.RegisterCleanupWithTimeout("T", [] { throw std::runtime_error("boom"); }, 10s);
  m.Shutdown();
  EXPECT_THAT(log->Normalized(), ElementsAre("📝 Registered cleanup: T (total: 1)",
                                             "🚀 Starting shutdown sequence (1 cleanup functions)",
                                             "🧹 Cleaning up: T",
                                             "❌ Cleanup panic in T (timeout wrapper): boom",
                                             "✅ Cleanup completed: T (took D)",
                                             "🎉 Shutdown sequence completed in D"));
}

TEST_F(ManagerTest, TimedCleanupWithinItsLimitLogsNoTimeout) {
  m.RegisterCleanupWithTimeout("T", [this] { ran.push_back("T"); }, 10s);
  m.Shutdown();
  EXPECT_THAT(ran, ElementsAre("T"));
  // The word occurs both in the overrun line and in the crash line's "(timeout wrapper)", so this
  // rules out either.
  for (const auto& line : log->Raw()) EXPECT_EQ(line.find("timeout"), std::string::npos) << line;
}

TEST_F(ManagerTest, EmptySecondShutdownAndLateRegistration) {
  // Shutting down with nothing registered still uses up the one shutdown: the next call only
  // warns, and the later registration is refused.
  m.Shutdown();
  m.Shutdown();
  m.RegisterCleanup("Late", [this] { ran.push_back("late"); });
  m.Shutdown();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_TRUE(ran.empty());
  EXPECT_THAT(log->Raw(), ElementsAre("ℹ️  No cleanup functions registered", "⚠️  Warning: Shutdown already called",
                                      "⚠️  Warning: Attempted to register cleanup 'Late' after shutdown",
                                      "⚠️  Warning: Shutdown already called"));
}

TEST_F(ManagerTest, CleanupMayCallBackIntoTheManager) {
  int seen_count = -1;
  // Registered first, so A runs last, after B. Its calls need the Manager's lock, which is why
  // cleanups have to run outside it; Inner is refused and the nested Shutdown only warns.
  m.RegisterCleanup("A", [&] {
    seen_count = m.Count();
    m.RegisterCleanup("Inner", [&] { ran.push_back("inner"); });
    m.Shutdown();
  });
  m.RegisterCleanup("B", [this] { ran.push_back("B"); });
  m.Shutdown();
  EXPECT_EQ(seen_count, 2);
  // Still 2: running the cleanups does not lower the count, and the refused one was not added.
  EXPECT_EQ(m.Count(), 2);
  EXPECT_THAT(ran, ElementsAre("B"));
  auto lines = log->Normalized();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "⚠️  Warning: Attempted to register cleanup 'Inner' after shutdown"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "✅ Cleanup completed: A (took D)"), lines.end());
}

TEST_F(ManagerTest, ConcurrentShutdownsRunEachCleanupOnce) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i) m.RegisterCleanup("C" + std::to_string(i), [&] { ++runs; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { m.Shutdown(); });
  // All threads are joined before the checks, so whichever one ran the cleanups has finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 5);
  auto lines = log->Raw();
  // Of eight calls one does the work and the other seven warn.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "⚠️  Warning: Shutdown already called"), 7);
}

}  // namespace
}  // namespace pelto::lifecycle
