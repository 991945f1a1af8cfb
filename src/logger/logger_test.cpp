/*
 * Checks the text the logger produces, from level names and value quoting up to the process-wide
 * default logger. Most tests attach a TextHandler to a CaptureSink, log through a Logger or the
 * free functions, and compare the captured line. The start-up form and the two standard sinks are
 * checked by capturing the real output streams instead. Tests that replace the default logger use
 * a fixture that resets it, since that state would otherwise carry over into the next test.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "base/task.h"
#include "testkit/capture_sink.h"
#include "logger/text_handler.h"

namespace pelto::logger {
namespace {

using namespace std::chrono_literals;
using testkit::CaptureSink;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Everything after "msg=" of a text line, without the newline.
std::string Tail(const std::string& line) {
  // Finds the first " msg=" and skips its five characters, so time, level and source, which vary
  // between runs, drop out of the comparison. A line without it is returned whole, less its
  // newline.
  auto pos = line.find(" msg=");
  std::string tail = pos == std::string::npos ? line : line.substr(pos + 5);
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  return tail;
}

TEST(Level, Text) {
  struct Case {
    int level;
    const char* text;
  };
  // Covers each named level, values between and beyond them, and both signs of the offset; -2
  // counts up from DEBUG, not down from INFO.
  for (const Case& c : std::vector<Case>{{-8, "DEBUG-4"},
                                         {-4, "DEBUG"},
                                         {-2, "DEBUG+2"},
                                         {0, "INFO"},
                                         {2, "INFO+2"},
                                         {4, "WARN"},
                                         {8, "ERROR"},
                                         {12, "ERROR+4"}}) {
    EXPECT_EQ(LevelText(static_cast<Level>(c.level)), c.text) << c.level;
  }
}

TEST(TextHandler, LineLayout) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(std::make_shared<TextHandler>(sink));
  // Must stay directly above the logging call: the expected source position is the line after this
  // one.
  const int line = __LINE__ + 1;
  log.Info("✅ Service ready", {{"port", 8080}});
  // MatchesRegex has to match the whole line, which fixes the order of the fields. The zone may be
  // Z or an offset, so the test passes in any time zone.
  EXPECT_THAT(sink->last(),
              MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[-+][0-9]{2}:[0-9]{2}) "
                           "level=INFO source=src/logger/logger_test\\.cpp:" +
                           std::to_string(line) + " msg=\"✅ Service ready\" port=8080\n"));
}

TEST(TextHandler, ValuesAndQuoting) {
  struct Case {
    const char* name;
    Value value;
    std::string text;
  };
  // Quotes are expected for empty text, spaces, equals signs, quotes, control characters and
  // invalid UTF-8, but not for a lone backslash or valid non-ASCII text. The uint case is the
  // largest 64-bit value, which would not survive a trip through a signed integer.
  const std::vector<Case> cases = {
      {"plain text", "plain", "plain"},
      {"empty text", "", "\"\""},
      {"space", "a b", "\"a b\""},
      {"equals", "a=b", "\"a=b\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"newline", "line\nbreak", "\"line\\nbreak\""},
      {"tab and control", std::string("a\tb\x01", 4), "\"a\\tb\\x01\""},
      {"backslash alone", "a\\b", "a\\b"},
      {"emoji", "✅", "✅"},
      {"invalid utf-8", "\xff", "\"\\xff\""},
      {"int", -42, "-42"},
      {"uint", std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"float", 1.5, "1.5"},
      {"big float", 1e21, "1e+21"},
      {"bool", true, "true"},
      {"duration", std::chrono::milliseconds(1500), "1.5s"},
      {"short duration", std::chrono::microseconds(850), "850µs"},
      {"error", base::Errorf("failed to open: {}", base::Error("no such file")), "\"failed to open: no such file\""},
  };
  auto sink = std::make_shared<CaptureSink>();
  Logger log(std::make_shared<TextHandler>(sink));
  for (const Case& c : cases) {
    log.Info("m", {{"v", c.value}});
    EXPECT_EQ(Tail(sink->last()), "m v=" + c.text) << c.name;
  }
  // Keys follow the same quoting rules as values, including the empty key.
  log.Info("key quoting", {{"a key", 1}, {"", 2}});
  EXPECT_EQ(Tail(sink->last()), "\"key quoting\" \"a key\"=1 \"\"=2");
}

TEST(TextHandler, GroupsAndWith) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(std::make_shared<TextHandler>(sink));

  // Nested groups flatten into dotted keys, and a group without attributes leaves no trace in the
  // line.
  log.Info("g", {Group("req", {{"method", "GET"}, Group("user", {{"id", 7}})}), Group("empty", {})});
  EXPECT_EQ(Tail(sink->last()), "g req.method=GET req.user.id=7");

  // An attribute added before the group is opened stays outside it: svc gets no "req." prefix.
  log.With({{"svc", "db"}}).WithGroup("req").Info("w", {{"id", 1}});
  EXPECT_EQ(Tail(sink->last()), "w svc=db req.id=1");

  // Each attribute takes the groups open when it was added, so x is under "a" alone and y under
  // "a.b".
  log.WithGroup("a").With({{"x", 1}}).WithGroup("b").Info("n", {{"y", 2}});
  EXPECT_EQ(Tail(sink->last()), "n a.x=1 a.b.y=2");

  // An empty group name changes nothing.
  log.WithGroup("").Info("e", {{"k", "v"}});
  EXPECT_EQ(Tail(sink->last()), "e k=v");
}

TEST(TextHandler, MinimumLevel) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(std::make_shared<TextHandler>(sink));
  // The handler was built without options, so this also fixes its default minimum level at info.
  log.Debug("hidden");
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  log.Warn("shown");
  log.Error("shown too");
  ASSERT_EQ(sink->lines().size(), 2u);
  EXPECT_THAT(sink->lines()[0], HasSubstr(" level=WARN "));
  EXPECT_THAT(sink->lines()[1], HasSubstr(" level=ERROR "));

  // Writes to the same sink with its own options, showing that the level belongs to the handler.
  // With the source left out, msg follows level directly.
  Logger verbose(std::make_shared<TextHandler>(sink, HandlerOptions{.level = Level::kDebug, .add_source = false}));
  verbose.Debug("now shown");
  EXPECT_THAT(sink->last(), HasSubstr("level=DEBUG msg=\"now shown\""));
  EXPECT_THAT(sink->last(), ::testing::Not(HasSubstr("source=")));
}

// The default logger is process-wide: each test leaves it as it found it.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetDefault();
  }
};

TEST_F(DefaultLoggerTest, BeforeSetUpLinesArePlain) {
  ::testing::internal::CaptureStderr();
  // The trailing newline is dropped and one is added back, so the output has no blank line.
  Print("hello plain\n");
  Printf("🚀 Starting {} services", 3);
  Info("record", {{"k", 1}});
  Debug("dropped");
  std::string out = ::testing::internal::GetCapturedStderr();
  const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  // regex_match must cover the entire capture, so a printed debug line would fail the test. Only
  // the record carries a level; the two plain lines have just the date.
  EXPECT_TRUE(std::regex_match(out, std::regex(date + " hello plain\n" + date + " 🚀 Starting 3 services\n" + date +
                                               " INFO record k=1\n")))
      << out;
}

TEST(Sinks, StdoutAndStderrSinksWriteWholeLinesToTheirOwnStream) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The sinks write to the descriptors directly, past stdio; the capture still sees this because
  // it redirects the descriptors themselves.
  ASSERT_TRUE(StdoutSink()->Write("to stdout\n"));
  ASSERT_TRUE(StderrSink()->Write("to stderr\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to stdout\n");
  EXPECT_EQ(StdoutSink(), StdoutSink());  // one writer, so concurrent lines never interleave
}

TEST_F(DefaultLoggerTest, AfterSetUpPlainLinesAreInfoRecords) {
  auto sink = std::make_shared<CaptureSink>();
  SetDefault(Logger(std::make_shared<TextHandler>(sink)));
  // As in the layout test, this must stay directly above the call. It shows that Printf reports
  // its caller's position and not one inside the logger's header.
  const int line = __LINE__ + 1;
  Printf("[Cashback] period {} settled", 4);
  EXPECT_THAT(sink->last(), HasSubstr("level=INFO source=src/logger/logger_test.cpp:" + std::to_string(line) +
                                      " msg=\"[Cashback] period 4 settled\"\n"));
  Printf("no arguments");
  EXPECT_THAT(sink->last(), HasSubstr("msg=\"no arguments\"\n"));
  Print("with newline\n");
  EXPECT_THAT(sink->last(), HasSubstr("msg=\"with newline\"\n"));
  Debug("dropped");
  Warn("⚠️ Warning: slow", {{"took", 2s}});
  EXPECT_THAT(sink->last(), HasSubstr("level=WARN"));
  EXPECT_THAT(sink->last(), HasSubstr("msg=\"⚠️ Warning: slow\" took=2s"));
  // Two Printf lines, one Print line and the warning make four; the debug record never reached the
  // sink.
  EXPECT_EQ(sink->lines().size(), 4u);
}

TEST_F(DefaultLoggerTest, BackgroundTaskFailuresBecomeErrorRecords) {
  // The reporter is not installed here: the test relies on the one set during static
  // initialization, which picks up this sink through the default logger.
  auto sink = std::make_shared<CaptureSink>();
  SetDefault(Logger(std::make_shared<TextHandler>(sink)));
  {
    // A group without a reporter of its own reports through the logger's.
    base::TaskGroup tasks;
    // One task fails by returning an error and the next by throwing; both must end up as error
    // records.
    tasks.Go("deposit-sync", [](const base::Ctx&) { return base::Status(base::Fail("rpc down")); });
    tasks.Go("summary", [](const base::Ctx&) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(tasks.Join(5s).empty());
  }
  auto lines = sink->lines();
  // Exactly one record for each failed task. The checks below do not depend on order, as the tasks
  // may finish in either one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines, ::testing::Each(HasSubstr("level=ERROR")));
  // The error text is quoted because it contains a space, while "boom" in the next check stays
  // bare.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("task=deposit-sync err=\"rpc down\"")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("task=summary err=boom")));
}

}  // namespace
}  // namespace pelto::logger
