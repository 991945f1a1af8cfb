/*
 * Runs the automatic and incremental summary steps on a topic in the test database, with a
 * scripted model in place of the real one and a clock that stands still. The fixture owns one
 * session and one topic. Each test stores numbered messages, runs a step, then reads the topic
 * row, the model's recorded calls, the log and the event sink. The expected counts all follow from
 * one rule the tables pin down: the newest 20 stored messages (12 in reasoning mode) stay out of
 * the summary. The model must be in place before the service is built, since building hands it
 * over.
 */
#include "services/history_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/testing/test_support.h"
#include "orvane/testing/scripted_model.h"
#include "testkit/recording_sink.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;
using orvane::testing::ScriptedModel;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::int64_t kNow = 1'700'000'000'000;

// Keeps time still so that timestamps in the metadata can be compared as exact text. Sleep returns
// at once, so waiting on this clock costs a test nothing.
class FixedTime final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return base::WallTime(std::chrono::milliseconds(kNow)); }
  base::Status Sleep(const base::Ctx&, base::Duration) const override { return base::Ok(); }
};

// The value counts as present even when the string is empty; a NULL column is written with a
// default NullString instead.
database::NullString Text(std::string s) { return {.String = std::move(s), .Valid = true}; }

orvane::Response Answer(std::string text) {
  return orvane::Response{.content = {orvane::TextContent{.text = std::move(text)}}};
}

class SummaryTest : public database::testing::DatabaseTest {
 protected:
  // The session row goes in before the topic that names it. The title is set so that a test can
  // check that writing a summary leaves it alone.
  void SetUp() override {
    // The deleter does nothing because the base fixture owns the service; a normal shared_ptr
    // would destroy it a second time.
    db_ = std::shared_ptr<database::Service>(&Svc(), [](database::Service*) {});
    ASSERT_TRUE(db_->Queries().CreateSession(ctx_, {.ID = "s1", .CreatedAt = 1, .UpdatedAt = 1}));
    ASSERT_TRUE(db_->Queries().CreateTopic(ctx_, {.ID = "t1", .Title = Text("Kept title"), .SessionID = Text("s1"),
                                                  .CreatedAt = 1, .UpdatedAt = 1}));
    Make(false);
  }
  // A service whose reasoning flag follows the loaded model's file name.
  void Make(bool reasoning) {
    // Replacing the service leaves the previous summarizer with a reference to a destroyed object,
    // so nothing may use it until it is replaced at the end of this method.
    chat_ = std::make_unique<AgentChatService>(AgentChatServiceDeps{
        .events = &sink_,
        .db = db_,
        .loaded_chat_model = [reasoning] { return std::string(reasoning ? "/models/qwen3-4b.gguf" : "/models/gemma.gguf"); },
        .time = &time_});
    chat_->DetectReasoningCapability();
    // Passes on whatever model_ holds now, null included. A test that assigns a new model_ has to
    // call Make again, or the service goes on using the earlier one.
    chat_->SetSummaryModel(model_);
    summarizer_ = std::make_unique<HistorySummarizer>(*chat_, &time_);
  }
  // Stored messages m0, m1, ... alternating user and assistant, oldest first.
  void Store(int count) {
    // Numbering continues from earlier calls, so ids stay unique and times keep rising: Store(25)
    // then Store(1) adds m25, created at 125. Even numbers are user messages and odd ones
    // assistant messages.
    for (int i = stored_; i < stored_ + count; ++i) {
      auto m = db_->Queries().CreateMessage(
          ctx_, {.ID = fmt::format("m{}", i), .Role = i % 2 == 0 ? "user" : "assistant",
                 .Content = Text(fmt::format("message {}", i)), .TopicID = Text("t1"), .CreatedAt = 100 + i,
                 .UpdatedAt = 100 + i});
      ASSERT_TRUE(m) << m.error().message();
    }
    // Raised only after the loop, because the loop's bound is computed from it and would otherwise
    // move with every message.
    stored_ += count;
  }
  // Only the number of messages matters here. The prompts are built from the stored rows, so the
  // text "x" never shows up in them.
  static AgentSession Session(std::size_t messages) {
    AgentSessionState state;
    for (std::size_t i = 0; i < messages; ++i) state.messages.push_back(orvane::NewUserMessage("x"));
    return AgentSession("s1", "u1", "", gen::Session{}, std::move(state));
  }
  // Reads the row again on each call, so a test sees what the last step wrote and not an earlier
  // copy.
  gen::Topic Topic() { return *db_->Queries().GetTopic(ctx_, "t1"); }
  // Puts the topic into an already summarised state without running a step. The update also writes
  // the title, so the current one is read first and passed back; no metadata means NULL.
  void SetSummary(std::string summary, std::optional<std::string> metadata) {
    gen::Topic t = Topic();
    ASSERT_TRUE(db_->Queries().UpdateTopic(
        ctx_, {.Title = t.Title, .HistorySummary = Text(std::move(summary)),
               .Metadata = metadata ? Text(*metadata) : database::NullString{}, .UpdatedAt = 2, .ID = "t1"}));
  }

  // Members are destroyed in reverse order, so the summarizer goes before the chat service it
  // refers to, and both go before the clock and the sink.
  std::shared_ptr<database::Service> db_;
  FixedTime time_;
  testkit::RecordingSink sink_;
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  std::unique_ptr<AgentChatService> chat_;
  std::unique_ptr<HistorySummarizer> summarizer_;
  int stored_ = 0;
};

// Pairs of cases sit on either side of each limit. Without reasoning, 22 stored less 20 kept
// leaves 2 to summarise, while 21 leaves 1, which is too few; the session must hold at least 20
// messages. With reasoning, 14 less 12 leaves 2, 13 leaves 1, and the session needs 10.
TEST_F(SummaryTest, AutomaticThresholds) {
  struct Case {
    bool reasoning;
    std::size_t session_messages;
    int stored;
    bool summarised;
    std::string metadata;  // when summarised
  };
  const std::vector<Case> cases = {
      {false, 20, 21, false, ""},
      {false, 20, 22, true,
       R"({"summarized_at":1700000000000,"message_count":2,"summarized_message_count":2,"reasoning_mode":"disabled"})"},
      {false, 19, 22, false, ""},  // half of 19 is below 10
      {true, 10, 13, false, ""},
      {true, 10, 14, true,
       R"({"summarized_at":1700000000000,"message_count":2,"summarized_message_count":2,"reasoning_mode":"enabled"})"},
      {true, 9, 14, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("reasoning={} session={} stored={}", c.reasoning, c.session_messages, c.stored));
    ASSERT_TRUE(db_->DB()->ExecScript(ctx_, "DELETE FROM messages; UPDATE topics SET history_summary = NULL, metadata = NULL"));
    // Must go back to zero together with the deleted rows, so that the next messages start at m0
    // again and the expected prompt text holds for every case.
    stored_ = 0;
    Store(c.stored);
    // A fresh model for each case keeps its call list and any unused answer from reaching the next
    // one.
    model_ = std::make_shared<ScriptedModel>();
    model_->AddResponse(Answer("  They talked.  "));
    Make(c.reasoning);
    summarizer_->AutoSummarizeIfNeeded(ctx_, Session(c.session_messages), "t1");
    gen::Topic t = Topic();
    EXPECT_EQ(t.HistorySummary.Valid, c.summarised);
    if (!c.summarised) {
      EXPECT_TRUE(model_->Calls().empty());
      continue;
    }
    // The answer's outer blanks are trimmed before it is stored, and the event's summary_length of
    // 12 counts the trimmed text.
    EXPECT_EQ(t.HistorySummary.String, "They talked.");
    EXPECT_EQ(t.Metadata.String, c.metadata);
    EXPECT_EQ(t.Title.String, "Kept title");
    EXPECT_EQ(t.UpdatedAt, kNow);
    // The model was asked with exactly the two messages, over the two oldest rows.
    ASSERT_EQ(model_->Calls().size(), 1u);
    const auto prompt = model_->Calls()[0].prompt;
    ASSERT_EQ(prompt.size(), 2u);
    EXPECT_EQ(prompt[0].role, "system");
    EXPECT_THAT(orvane::GetMessageText(prompt[0]), HasSubstr("- Maximum 400 tokens\n- Output ONLY the summary text"));
    EXPECT_EQ(orvane::GetMessageText(prompt[1]),
              "<chat_history>\nuser: message 0\n\nassistant: message 1\n\n\n</chat_history>\n\nPlease summarize the "
              "above conversation and retain key information. The summarized content will be used as context for "
              "subsequent prompts.");
  }
  // The sink is shared by all cases and survives each Make, so the two events are those of the two
  // summarised cases.
  const auto events = sink_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "chat:summary:auto-complete");
  EXPECT_EQ(events[0].payload, R"({"topic_id":"t1","message_count":2,"summary_length":12})");
}

TEST_F(SummaryTest, AutomaticThenIncrementalVersions) {
  Store(25);
  model_->AddResponse(Answer("First summary."));
  summarizer_->AutoSummarizeIfNeeded(ctx_, Session(25), "t1");
  // 25 stored less the 20 kept gives 5 covered messages, m0 to m4. This metadata carries no
  // summary_version, which the incremental step then reads as 0.
  EXPECT_EQ(Topic().Metadata.String,
            R"({"summarized_at":1700000000000,"message_count":5,"summarized_message_count":5,"reasoning_mode":"disabled"})");
  {
    // The same task's incremental step finds only the kept messages new.
    testkit::LogCapture log;
    summarizer_->IncrementalSummarizeIfNeeded(ctx_, Session(25), "t1");
    // 25 rows less 5 covered are 20 new ones, exactly the number kept back. The line is logged,
    // yet there is nothing to fold in and the model is not asked again.
    EXPECT_THAT(log.messages(), Contains("🔄 Re-summarizing topic t1 (v0 → v1, 20 new messages)"));
    EXPECT_EQ(model_->Calls().size(), 1u);
    EXPECT_EQ(Topic().HistorySummary.String, "First summary.");
  }
  // With 26 rows there are 21 new ones; 20 are kept back, so only m5 is folded in and the covered
  // count goes from 5 to 6.
  Store(1);
  model_->AddResponse(Answer("Second summary."));
  summarizer_->IncrementalSummarizeIfNeeded(ctx_, Session(26), "t1");
  gen::Topic t = Topic();
  EXPECT_EQ(t.HistorySummary.String, "Second summary.");
  EXPECT_EQ(t.Metadata.String,
            R"({"initial_summary_at":1700000000000,"last_summarized_at":1700000000000,"reasoning_mode":"disabled",)"
            R"("summarized_message_count":6,"summary_version":1})");
  ASSERT_EQ(model_->Calls().size(), 2u);
  const auto prompt = model_->Calls()[1].prompt;
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_EQ(prompt[0].role, "user");
  EXPECT_THAT(orvane::GetMessageText(prompt[0]),
              HasSubstr("EXISTING SUMMARY:\nFirst summary.\n\nNEW MESSAGES TO INCORPORATE:\nAssistant: message 5\n\n\nINSTRUCTIONS:"));
  // The automatic step never runs again on a summarised topic.
  summarizer_->AutoSummarizeIfNeeded(ctx_, Session(40), "t1");
  // A session of 40 and 26 stored rows pass both limits of the automatic step, so only the
  // existing summary holds it back.
  EXPECT_EQ(model_->Calls().size(), 2u);
  EXPECT_EQ(sink_.Events().size(), 1u);  // the incremental step sends nothing
}

// Shows how the stored metadata decides where the incremental step resumes. Unreadable metadata
// stops it and keeps the old summary, while NULL counts as version 0 with nothing covered.
TEST_F(SummaryTest, IncrementalMetadataForms) {
  Store(45);
  struct Case {
    std::string name;
    std::optional<std::string> metadata;
    bool written;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{oops", false, "⚠️  incrementalSummarize: Failed to parse metadata: invalid JSON"},
      {"null: version 0, nothing covered", std::nullopt, true, "🔄 Re-summarizing topic t1 (v0 → v1, 45 new messages)"},
      {"later version", R"({"summarized_message_count":20,"summary_version":3,"initial_summary_at":7})", true,
       "🔄 Re-summarizing topic t1 (v3 → v4, 25 new messages)"},
  };
  for (const Case& c : cases) {
    SetSummary("Old summary.", c.metadata);
    // Every queued answer has the same text, so one left unused by an earlier case cannot change
    // the result of a later one.
    model_->AddResponse(Answer("Newer."));
    testkit::LogCapture log;
    summarizer_->IncrementalSummarizeIfNeeded(ctx_, Session(0), "t1");
    bool found = false;
    // Compares only the start of each line, so whatever follows the expected text is not checked.
    for (const auto& m : log.messages()) found = found || m.starts_with(c.log);
    EXPECT_TRUE(found) << c.name;
    EXPECT_EQ(Topic().HistorySummary.String, c.written ? "Newer." : "Old summary.") << c.name;
  }
  // State after the last case: 45 rows less 20 covered are 25 new, 20 of them are kept back and 5
  // folded in, giving 25 covered. The version goes from 3 to 4 and the initial time of 7 is
  // carried over.
  EXPECT_EQ(Topic().Metadata.String,
            R"({"initial_summary_at":7,"last_summarized_at":1700000000000,"reasoning_mode":"disabled",)"
            R"("summarized_message_count":25,"summary_version":4})");
}

// 22 rows and a session of 20 just reach the automatic limits, so each case gets as far as needing
// the model.
TEST_F(SummaryTest, AnswersAndMissingModels) {
  Store(22);
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // none: no summary model
    std::optional<std::string> stored;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"closed think section first", "<think>hmm\nok</think>\nThe gist.", "The gist.",
       "⚠️  WARNING: Summary contains <think> tags, stripping..."},
      {"only an unclosed think section", "<think>never done", std::nullopt, "❌ Auto-summary failed: empty summary generated"},
      {"no summary model", std::nullopt, std::nullopt, "❌ Auto-summary failed: summary model not configured"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->DB()->ExecScript(ctx_, "UPDATE topics SET history_summary = NULL, metadata = NULL"));
    // A case without an answer leaves the pointer null, which Make then installs as "no summary
    // model".
    model_ = c.answer ? std::make_shared<ScriptedModel>() : nullptr;
    if (c.answer) model_->AddResponse(Answer(*c.answer));
    Make(false);
    testkit::LogCapture log;
    summarizer_->AutoSummarizeIfNeeded(ctx_, Session(20), "t1");
    EXPECT_THAT(log.messages(), Contains(c.log)) << c.name;
    gen::Topic t = Topic();
    // A failed attempt must leave the column NULL, not store an empty summary. An unclosed think
    // section swallows the whole answer and so counts as empty.
    EXPECT_EQ(t.HistorySummary.Valid, c.stored.has_value()) << c.name;
    if (c.stored) {
      EXPECT_EQ(t.HistorySummary.String, *c.stored) << c.name;
    }
  }
  // The incremental step without a model logs and keeps the summary.
  SetSummary("Kept.", std::nullopt);
  testkit::LogCapture log;
  // Relies on the table's last case, which left the service without a model. NULL metadata makes
  // all 22 rows new, 2 more than are kept back, so the step does need one.
  summarizer_->IncrementalSummarizeIfNeeded(ctx_, Session(0), "t1");
  EXPECT_THAT(log.messages(), Contains("❌ Incremental summary failed: summary model not configured"));
  EXPECT_EQ(Topic().HistorySummary.String, "Kept.");
  // An empty topic id does nothing at all.
  summarizer_->AutoSummarizeIfNeeded(ctx_, Session(50), "");
  summarizer_->IncrementalSummarizeIfNeeded(ctx_, Session(50), "");
}

}  // namespace
}  // namespace pelto::services
