/*
 * Compares whole prompts and date lines against exact strings, which works because clock and zone
 * are fixed. FixedTime freezes the instant, FixedOffset supplies a zone independent of the
 * machine, and PromptFixture combines both with a real language detector and a substitute agent
 * lookup. Another test captures the log output to check the language, lookup and length lines.
 */
#include "services/internal/system_prompt.h"

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/capture_sink.h"

namespace pelto::services {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class FixedTime final : public base::TimeSource {
 public:
  explicit FixedTime(base::WallTime t) : t_(t) {}
  base::WallTime Now() const override { return t_; }
  // Succeeds at once and leaves the time as it was, so nothing waits and Now keeps its value.
  base::Status Sleep(const base::Ctx&, base::Duration) const override { return base::Ok(); }

 private:
  base::WallTime t_;
};

// A zone at a fixed offset, computed without the machine's zone settings.
LocalZone FixedOffset(int offset_seconds) {
  // The offset is captured by value because the returned function outlives this call.
  return [offset_seconds](base::WallTime t) {
    // Shifting the seconds first and then reading them as UTC yields the zone's wall clock. With
    // -12600, 02:05:09 on December 6 becomes 22:35:09 on December 5, and the weekday moves with
    // it.
    const std::time_t shifted = std::chrono::system_clock::to_time_t(t) + offset_seconds;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    return LocalTime{.year = tm.tm_year + 1900, .month = tm.tm_mon + 1, .day = tm.tm_mday, .hour = tm.tm_hour,
                     .minute = tm.tm_min, .second = tm.tm_sec, .weekday = tm.tm_wday, .offset_seconds = offset_seconds};
  };
}

// 2026-12-06T02:05:09Z: a one-digit day that other zones push across midnight.
const base::WallTime kInstant = base::WallTime(std::chrono::seconds(1796522709));

// The zones cover a zero offset, which must print as +00:00, a shift within the same day, and a
// negative half-hour offset that changes date and weekday and exercises the separately printed
// sign.
TEST(SystemPromptTest, DateLineInThreeZones) {
  struct Case {
    int offset;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "Current date and time: Sunday, December 6, 2026 02:05:09 (2026-12-06T02:05:09+00:00)"},
           {7 * 3600, "Current date and time: Sunday, December 6, 2026 09:05:09 (2026-12-06T09:05:09+07:00)"},
           {-(3 * 3600 + 1800), "Current date and time: Saturday, December 5, 2026 22:35:09 (2026-12-05T22:35:09-03:30)"},
       }) {
    EXPECT_EQ(PromptDateLine(kInstant, FixedOffset(c.offset)), c.want);
  }
}

// nullopt leaves the role column unset, while "" makes it valid but empty. Both must lead to the
// default prompt, by different halves of the builder's condition.
database::generated::Agent AgentWithRole(std::optional<std::string> role) {
  database::generated::Agent a;
  if (role) a.SystemRole = {.String = *role, .Valid = true};
  return a;
}

class PromptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = NewChatLanguageDetector();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use an
    // empty detector_.
    ASSERT_TRUE(d) << d.error().message();
    detector_.emplace(*std::move(d));
  }
  SystemPromptBuilder Builder(SystemPromptBuilder::AgentLookup lookup) {
    // The builder receives pointers to the fixture's detector and clock and must not outlive the
    // fixture. Seven hours ahead of UTC, the frozen instant reads 09:05:09, the time in kOpening.
    return SystemPromptBuilder(&*detector_, std::move(lookup), &time_, FixedOffset(7 * 3600));
  }
  static SystemPromptBuilder::AgentLookup Agent(std::optional<std::string> role) {
    // Answers every session id with the same agent; the role is copied into the function, so it
    // doesn't depend on the caller's argument.
    return [role](const base::Ctx&, const std::string&) { return base::Result<database::generated::Agent>(AgentWithRole(role)); };
  }

  std::optional<langdetect::Detector> detector_;
  FixedTime time_{kInstant};
};

// Both {0} fields take the same argument, as the language appears twice in the opening.
constexpr std::string_view kOpening =
    "You are pelto AI assistant with pelto model. Current date and time: Sunday, December 6, 2026 09:05:09 "
    "(2026-12-06T09:05:09+07:00)\n\n<response_language>\nIMPORTANT: The user's message is detected to be in {0}. "
    "You MUST respond in {0} to match the user's language.\nIf the user writes in a specific language, always respond "
    "in that same language.\n</response_language>\n\n";

TEST_F(PromptFixture, GoldenPrompts) {
  // The cases store pointers to these two values, so they have to stay alive until the loop below
  // has finished.
  const base::Json summary_text("They planned a garden.");
  const base::Json summary_number(42);
  struct Case {
    std::string name;
    SystemPromptBuilder::AgentLookup lookup;
    SystemPromptInput input;
    std::string want;
  };
  // Serves the cases without a user message, since empty text counts as English.
  const std::string english = fmt::format(fmt::runtime(kOpening), "English");
  const std::string concise = "\n\nBe concise and direct in your responses.";
  // Each expected text is the opening, then the optional sections, then the closing instruction.
  // An empty role, a failing lookup and a numeric summary must all give exactly the plain prompt.
  // The memory case also fixes the order, memories before the knowledge base hint, and shows that
  // `<tulips> & roses` goes in without escaping.
  const std::vector<Case> cases = {
      {"agent with a role", Agent("You are a gardener."), {.session_id = "s1", .user_message = ""},
       english + "\nYou are a gardener.\n\n" + concise},
      {"empty role", Agent(""), {.session_id = "s1"}, english + concise},
      {"failing lookup",
       [](const base::Ctx&, const std::string&) -> base::Result<database::generated::Agent> {
         return base::Fail("sql: no rows in result set");
       },
       {.session_id = "s1"}, english + concise},
      {"summary as text", Agent(std::nullopt), {.session_id = "s1", .history_summary = &summary_text},
       english +
           "\n<chat_history_summary>\n<docstring>Previous conversation summary (older messages have been "
           "compressed):</docstring>\n<summary>They planned a garden.</summary>\n</chat_history_summary>\n\n" +
           concise},
      {"summary of another type", Agent(std::nullopt), {.session_id = "s1", .history_summary = &summary_number},
       english + concise},
      {"memories, then the knowledge base, reasoning", Agent(std::nullopt),
       {.session_id = "s1", .knowledge_base_id = "kb1", .memory_context = "Likes <tulips> & roses", .reasoning = true},
       english +
           "\n<relevant_memories>\n<docstring>Relevant information from past conversations (Hybrid "
           "Context):</docstring>\nLikes <tulips> & roses\n</relevant_memories>\n\n"
           "You have access to a knowledge base. Use the search tool to find relevant information before answering "
           "questions. \n\n/no_think\n\nIMPORTANT: Provide concise answers. Use minimal internal reasoning."},
      {"Indonesian message",
       Agent(std::nullopt),
       {.session_id = "s1",
        .user_message = "Saya ingin memesan tiket kereta api ke Yogyakarta untuk hari Sabtu depan, apakah masih tersedia?"},
       fmt::format(fmt::runtime(kOpening), "Indonesian") + concise},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Builder(c.lookup).Build(c.input), c.want) << c.name;
  }
}

TEST_F(PromptFixture, LanguageAndRoleLogLines) {
  {
    // Each capture lives in a block of its own, so lines logged by one check can't satisfy the
    // next.
    testkit::LogCapture log;
    EXPECT_EQ(Builder(Agent(std::nullopt)).DetectLanguage(""), "English");
    EXPECT_TRUE(log.messages().empty());  // no detection line for empty text
  }
  {
    testkit::LogCapture log;
    // Not empty, but too little for a confident match, so unlike the empty text it logs the
    // fallback.
    EXPECT_EQ(Builder(Agent(std::nullopt)).DetectLanguage("ok"), "English");
    EXPECT_THAT(log.messages(), Contains("🌐 Language detection: No confident match, defaulting to English"));
  }
  {
    testkit::LogCapture log;
    EXPECT_EQ(Builder(Agent(std::nullopt))
                  .DetectLanguage("Demain matin, nous irons nous promener dans le parc, puis nous déjeunerons."),
              "French");
    EXPECT_THAT(log.messages(), Contains("🌐 Language detected: French"));
  }
  testkit::LogCapture log;
  auto failing = [](const base::Ctx&, const std::string&) -> base::Result<database::generated::Agent> {
    return base::Fail("sql: no rows in result set");
  };
  // The lookup error must show up in the log, while Build still returns a prompt.
  const std::string prompt = Builder(failing).Build({.session_id = "s9"});
  EXPECT_THAT(log.messages(), Contains("⚠️  Could not fetch agent for session s9: sql: no rows in result set, using "
                                       "default system prompt"));
  EXPECT_THAT(log.messages(), Contains("🧠 Building system prompt (reasoning=false)"));
  // Ties the logged length to the string actually returned, so an append after the log call would
  // fail here.
  EXPECT_THAT(log.messages(), Contains(fmt::format("📝 System prompt length: {} chars", prompt.size())));
}

}  // namespace
}  // namespace pelto::services
