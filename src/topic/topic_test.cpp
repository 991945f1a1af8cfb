/*
 * Checks title making and the background updates against a scripted model, a test database and a
 * recording sink. The direct calls are checked for the title returned and the prompt sent, the
 * updates for the stored row, the events and the log. Time is controlled by GatedClock: an update
 * stays in its delay until the test opens the gate, so the state before and after the delay can be
 * seen. Because updates run in the background, a test waits for the sink or joins the task group
 * before it looks at results.
 */
#include "topic/topic.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binder/binder.h"
#include "database/testing/test_support.h"
#include "orvane/testing/scripted_model.h"
#include "testkit/recording_sink.h"

namespace pelto::topic {
namespace {

using orvane::testing::ScriptedModel;
using testkit::RecordingSink;
using ::testing::Contains;
using ::testing::HasSubstr;

// A clock whose waits last until the test opens the gate; it records what it was asked.
class GatedClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return base::WallTime(std::chrono::milliseconds(1'800'000'000'000)); }
  // Records the wait, wakes WaitForSleeper, then blocks until the gate opens or the context ends.
  // The length asked for is only recorded: with the gate open even a long wait returns at once.
  base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    waiting_.notify_all();
    while (!open_) {
      if (ctx.done()) return base::Fail(*ctx.err());
      // Nothing signals opened_ when the context ends, so the wait is cut into 10 ms pieces and
      // ctx is looked at between them. The mutex is released while waiting, which lets Open in.
      opened_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return base::Ok();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  // Counts the waits begun so far, finished ones included; false if there are still fewer than n
  // after 30 seconds.
  bool WaitForSleeper(std::size_t n) const {
    std::unique_lock lock(mu_);
    return waiting_.wait_for(lock, std::chrono::seconds(30), [&] { return waits_.size() >= n; });
  }
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  // Sleep is const in the interface but has to record and wait, hence mutable. Sleepers wait on
  // opened_, the test on waiting_.
  mutable std::mutex mu_;
  mutable std::condition_variable opened_, waiting_;
  mutable std::vector<base::Duration> waits_;
  bool open_ = false;
};

orvane::Response TextResponse(std::string text) {
  return orvane::Response{.content = {orvane::TextContent{.text = std::move(text)}}};
}

// Fixture with one chat topic, t1, and one generation topic, g1. The tasks keep a bare pointer to
// the service that started them, so a test that starts updates through it has to call Finish
// before its local service is destroyed.
class TopicTest : public database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    db_ = std::shared_ptr<database::Service>(&Svc(), [](database::Service*) {});
    auto& q = db_->Queries();
    // Summary, metadata and the old time 5 are set so that a test can see which columns an update
    // keeps and which it changes.
    ASSERT_TRUE(q.CreateTopic(ctx_, {.ID = "t1", .Title = {.String = "Old title", .Valid = true},
                                     .HistorySummary = {.String = "summary", .Valid = true},
                                     .Metadata = {.String = "{\"k\":1}", .Valid = true},
                                     .CreatedAt = 5, .UpdatedAt = 5}));
    ASSERT_TRUE(q.CreateGenerationTopic(ctx_, {.ID = "g1", .Title = {.String = "Old drawing", .Valid = true},
                                               .CoverUrl = {.String = "cover.png", .Valid = true},
                                               .CreatedAt = 5, .UpdatedAt = 5}));
  }
  std::unique_ptr<TopicService> Service(base::EventSink* sink) {
    return std::make_unique<TopicService>(db_, sink, TopicServiceOptions{.tasks = &tasks_, .time = &clock_});
  }
  // Ends the background updates and waits for them.
  void Finish() {
    // Opened first, so that updates still in their delay can go on to the end instead of holding
    // up Join.
    clock_.Open();
    EXPECT_TRUE(tasks_.Join(std::chrono::seconds(30)).empty());
  }
  std::string StoredTitle(const std::string& id) { return db_->Queries().GetTopic(ctx_, id)->Title.String; }

  std::shared_ptr<database::Service> db_;
  GatedClock clock_;
  base::TaskGroup tasks_;
  RecordingSink sink_;
};

TEST_F(TopicTest, GenerateTitleShapesTheAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  };
  // 60 one-byte characters, cut to exactly 50.
  const std::string han(60, 'x');
  // Byte 50 is the last byte of the 17th character, which takes bytes 48 to 50, so the cut moves
  // back to 48 and keeps 16 characters.
  std::string three_byte;
  for (int i = 0; i < 20; ++i) three_byte += "\xe6\x97\xa5";  // 日, 60 bytes
  const std::vector<Case> cases = {
      {"blanks around", "  \n\tSleep Functions \n ", "Sleep Functions"},
      {"60 bytes", han, han.substr(0, 50)},
      {"three-byte script", three_byte, three_byte.substr(0, 48)},
      {"a think section first", "<think>what is it about\nhmm</think>\n Garden Planning ", "Garden Planning"},
      {"only an unclosed think section", "<think>still thinking", std::string(kDefaultTitle)},
      {"empty", " \n ", std::string(kDefaultTitle)},
  };
  for (const Case& c : cases) {
    // A new model for each case, so that the single call counted below belongs to this case.
    auto model = std::make_shared<ScriptedModel>();
    model->AddResponse(TextResponse(c.answer));
    auto service = Service(nullptr);
    service->SetTitleModel(model);
    auto title = service->GenerateTitle(ctx_, {orvane::NewUserMessage("how do I plan a garden")}, "de-DE");
    ASSERT_TRUE(title) << c.name;
    EXPECT_EQ(*title, c.want) << c.name;
    ASSERT_EQ(model->Calls().size(), 1u) << c.name;
    const auto prompt = model->Calls()[0].prompt;
    ASSERT_EQ(prompt.size(), 2u);
    EXPECT_THAT(std::get<orvane::TextPart>(prompt[0].content[0]).text,
                HasSubstr("- Use the language specified by the locale code: de-DE\n"));
    EXPECT_EQ(std::get<orvane::TextPart>(prompt[1].content[0]).text, "user: how do I plan a garden\n");
  }
}

TEST_F(TopicTest, ConversationTextAndDefaults) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddResponse(TextResponse("Roles"));
  auto service = Service(nullptr);
  // No messages, and no model: the default without asking anything.
  EXPECT_EQ(*service->GenerateTitle(ctx_, {}, "en-US"), kDefaultTitle);
  // The model exists but is not set yet, so its answer is still there for the call further down.
  EXPECT_EQ(*service->GenerateTitle(ctx_, {orvane::NewUserMessage("hi")}, "en-US"), kDefaultTitle);
  service->SetTitleModel(model);
  EXPECT_EQ(*service->GenerateTitle(ctx_, {}, "en-US"), kDefaultTitle);
  EXPECT_TRUE(model->Calls().empty());
  // Without user messages every message speaks with its role.
  std::vector<orvane::Message> no_user = {orvane::NewSystemMessage("be brief"),
                                          orvane::Message{.role = "assistant", .content = {orvane::TextPart{.text = "hello"}}}};
  EXPECT_EQ(*service->GenerateTitle(ctx_, no_user, "en-US"), "Roles");
  EXPECT_EQ(std::get<orvane::TextPart>(model->Calls()[0].prompt[1].content[0]).text, "system: be brief\nassistant: hello\n");
  // A failing model gives the default too.
  model->AddResponse(base::Fail("model down"));
  EXPECT_EQ(*service->GenerateTitleFromPrompt(ctx_, "draw a cat", "en-US"), kDefaultTitle);
}

TEST_F(TopicTest, UpdateWaitsThenStoresAndAnnounces) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddResponse(TextResponse("Garden Planning"));
  auto service = Service(&sink_);
  service->SetTitleModel(model);
  ASSERT_TRUE(service->UpdateTopicTitle(ctx_, "t1", {orvane::NewUserMessage("how do I plan a garden")}));
  // Waits until the update has reached its delay; without this the checks below could pass merely
  // because the task had not started.
  ASSERT_TRUE(clock_.WaitForSleeper(1));
  // Nothing happens before the delay has passed.
  EXPECT_TRUE(sink_.Events().empty());
  EXPECT_TRUE(model->Calls().empty());
  EXPECT_EQ(clock_.waits(), std::vector<base::Duration>{std::chrono::seconds(2)});
  clock_.Open();
  // The event follows the database write, so once it arrives the row is stored; after Finish the
  // count shows that no second event came.
  ASSERT_TRUE(sink_.WaitForCount(1));
  Finish();
  ASSERT_EQ(sink_.Events().size(), 1u);
  EXPECT_EQ(sink_.Events()[0].name, "chat:topic:updated");
  EXPECT_EQ(sink_.Events()[0].payload, R"({"topic_id":"t1","title":"Garden Planning"})");
  auto topic = db_->Queries().GetTopic(ctx_, "t1");
  EXPECT_EQ(topic->Title.String, "Garden Planning");
  EXPECT_EQ(topic->HistorySummary.String, "summary");
  EXPECT_EQ(topic->Metadata.String, "{\"k\":1}");
  EXPECT_EQ(topic->UpdatedAt, 1'800'000'000'000);
  // The locale of a background title is always en-US.
  EXPECT_THAT(std::get<orvane::TextPart>(model->Calls()[0].prompt[0].content[0]).text, HasSubstr("locale code: en-US"));
}

TEST_F(TopicTest, FailedUpdatesKeepTheStoredTitle) {
  struct Case {
    std::string name;
    // A factory, so each case builds its own model when it runs; a null result leaves the service
    // without one.
    std::function<std::shared_ptr<ScriptedModel>()> model;
    std::string topic;
    bool with_sink = true;
    std::string want_title;  // of t1 afterwards
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"no model", [] { return nullptr; }, "t1", true, "Old title", "⚠️  Title model not configured, using default title"},
      {"failing model",
       [] {
         auto m = std::make_shared<ScriptedModel>();
         m->AddResponse(base::Fail("model down"));
         return m;
       },
       "t1", true, "Old title", "⚠️  Title generation failed: model down, using default"},
      {"only an unclosed think section",
       [] {
         auto m = std::make_shared<ScriptedModel>();
         m->AddResponse(TextResponse("<think>no end"));
         return m;
       },
       "t1", true, "Old title", "📝 Raw title response: \"\""},
      {"missing topic",
       [] {
         auto m = std::make_shared<ScriptedModel>();
         m->AddResponse(TextResponse("Fine"));
         return m;
       },
       "gone", true, "Old title", "⚠️  Failed to fetch topic for update: sql: no rows in result set"},
      {"no sink: stored, nothing sent",
       [] {
         auto m = std::make_shared<ScriptedModel>();
         m->AddResponse(TextResponse("Stored Quietly"));
         return m;
       },
       "t1", false, "Stored Quietly", "✅ Updated topic t1 with title: Stored Quietly"},
  };
  // The cases share the row t1, so the one that stores a title has to stay last; the others expect
  // the old title. Clock, tasks, sink and log are new each time, so nothing from one case can
  // satisfy another.
  for (const Case& c : cases) {
    testkit::LogCapture log;
    GatedClock clock;
    clock.Open();
    base::TaskGroup tasks;
    RecordingSink sink;
    TopicService service(db_, c.with_sink ? &sink : nullptr, {.tasks = &tasks, .time = &clock});
    if (auto m = c.model()) service.SetTitleModel(m);
    ASSERT_TRUE(service.UpdateTopicTitle(ctx_, c.topic, {orvane::NewUserMessage("hello there")}));
    EXPECT_TRUE(tasks.Join(std::chrono::seconds(30)).empty());
    EXPECT_EQ(StoredTitle("t1"), c.want_title) << c.name;
    // Empty for the stored case too, because there the service was given no sink.
    EXPECT_TRUE(sink.Events().empty()) << c.name;
    EXPECT_THAT(log.messages(), Contains(c.want_log)) << c.name;
  }
}

TEST_F(TopicTest, GenerationTopicsAndTaskFailures) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddResponse(TextResponse("Cat Portrait"));
  auto service = Service(&sink_);
  service->SetTitleModel(model);
  ASSERT_TRUE(service->UpdateGenerationTopicTitleFromPrompt(ctx_, "g1", "a cat in a hat"));
  clock_.Open();
  ASSERT_TRUE(sink_.WaitForCount(1));
  Finish();
  EXPECT_EQ(sink_.Events()[0].name, "generation:topic:updated");
  EXPECT_EQ(sink_.Events()[0].payload, R"({"topic_id":"g1","title":"Cat Portrait"})");
  auto row = db_->Queries().GetGenerationTopic(ctx_, "g1");
  EXPECT_EQ(row->Title.String, "Cat Portrait");
  EXPECT_EQ(row->CoverUrl.String, "cover.png");
  EXPECT_EQ(StoredTitle("t1"), "Old title");
}

// A model that throws stands for any unexpected failure inside the task.
class ThrowingModel final : public ScriptedModel {
 public:
  // Throws instead of returning an error, which bypasses the error handling in ModelTitle and
  // reaches the catch in StartUpdate.
  base::Result<orvane::Response> Generate(const base::Ctx&, const orvane::Call&) override {
    throw std::runtime_error("boom");
  }
};

// Both kinds of update are run because each logs its own text. The exception has to end inside the
// task, with the stored title and the sink left as they were.
TEST_F(TopicTest, AnExceptionInTheTaskIsCaughtAndLogged) {
  testkit::LogCapture log;
  auto service = Service(&sink_);
  service->SetTitleModel(std::make_shared<ThrowingModel>());
  ASSERT_TRUE(service->UpdateTopicTitle(ctx_, "t1", {orvane::NewUserMessage("hi")}));
  ASSERT_TRUE(service->UpdateGenerationTopicTitle(ctx_, "g1", {orvane::NewUserMessage("hi")}));
  Finish();
  EXPECT_THAT(log.messages(), Contains("❌ [PANIC] Topic title generation panic recovered: boom"));
  EXPECT_THAT(log.messages(), Contains("❌ [PANIC] Generation topic title panic recovered: boom"));
  EXPECT_EQ(StoredTitle("t1"), "Old title");
  EXPECT_TRUE(sink_.Events().empty());
}

// Calls the function directly. In the second case the blank on each side of the removed section
// stays, which gives two in a row, while the blank left at the end is trimmed. A closing tag with
// no opening one is ordinary text.
TEST(StripThinkTags, Sections) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"<think>a</think>Title", "Title"},
           {"One <think>x\ny</think> Two <think>z</think>", "One  Two"},
           {"Keep <think>open", "Keep"},
           {"<think>a</think> B <think>unclosed", "B"},
           {"  plain  ", "plain"},
           {"</think> stray close", "</think> stray close"},
       }) {
    EXPECT_EQ(StripThinkTags(c.in), c.want) << c.in;
  }
}

TEST_F(TopicTest, BoundMethodsTakeThePagesMessages) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddResponse(TextResponse("From The Page"));
  auto service = Service(nullptr);
  service->SetTitleModel(model);
  binder::Binder b;
  BindTopicService(b, service.get());
  // The arguments are a JSON array of the messages and the locale; the context is handed to Call
  // separately and has no place in the array.
  auto got = b.Call(ctx_, binder::MethodId("pelto/topic.TopicService.GenerateTitle"),
                    base::Json::parse(R"([[{"role":"user","content":[{"type":"text","data":{"text":"page words"}}]}], "fr-FR"])"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "From The Page");
  EXPECT_EQ(std::get<orvane::TextPart>(model->Calls()[0].prompt[1].content[0]).text, "user: page words\n");
  std::vector<std::string> names;
  for (const auto& m : b.Methods()) names.push_back(m.name);
  EXPECT_EQ(names.size(), 6u);
  EXPECT_THAT(names, Contains("pelto/topic.TopicService.UpdateTopicTitleFromPrompt"));
}

}  // namespace
}  // namespace pelto::topic
