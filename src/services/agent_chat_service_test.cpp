/*
 * Runs AgentChatService against the fixture's real database, with a clock that never waits and,
 * except in one test, a fake for the knowledge bases. A test usually writes rows through the
 * fixture's helpers, calls one method of the service, then checks three places: the returned
 * session record, the cache, and the rows read back. Rows must be stored before the call that
 * loads them, because a cached conversation is not read again while its topic stays the same.
 * Failures such as a lost insert race are forced through the hook between load and insert, with
 * database triggers supplying the error text.
 */
#include "services/agent_chat_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "database/testing/test_support.h"
#include "orvane/testing/scripted_model.h"
#include "services/knowledge_base.h"
#include "services/testing/fake_knowledge_bases.h"
#include "topic/topic.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeKnowledgeBases;

// Valid is set even for an empty string, so the result is never NULL; comparing a column with
// Text(...) therefore also checks that it was written.
database::NullString Text(std::string s) { return {.String = std::move(s), .Valid = true}; }

// A fixed clock whose waits return at once and are recorded.
class RecordingTime final : public base::TimeSource {
 public:
  // Rows the service stamps with this clock can be compared with the same literal,
  // 1'700'000'000'000.
  base::WallTime Now() const override { return base::WallTime(std::chrono::milliseconds(1'700'000'000'000)); }
  // The context is ignored, so a wait under a cancelled context still reports success here.
  base::Status Sleep(const base::Ctx&, base::Duration d) const override {
    std::lock_guard lock(mu_);
    // Kept in whole milliseconds: a 10 ms back-off is recorded as 10, and anything finer is cut
    // off.
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return base::Ok();
  }
  // Needed between the cases of a table, since one clock serves every service a test makes and old
  // waits would be compared too.
  void Reset() {
    std::lock_guard lock(mu_);
    waits_.clear();
  }
  std::vector<std::int64_t> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  // Mutable because Sleep is const: the service holds its clock as a const reference. The lock is
  // needed since several turns may sleep at once.
  mutable std::vector<std::int64_t> waits_;
};

// Each test starts with a service in SetUp and may replace it through NewService when it needs
// other dependencies; the database and the fake knowledge bases carry over.
class AgentChatServiceTest : public database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The deleter does nothing because the base fixture owns the database service; with the
    // default one, the last shared pointer to go would delete an object it does not own.
    db_ = std::shared_ptr<database::Service>(&Svc(), [](database::Service*) {});
    // The name is what later shows up in "Chat with Manuals" and in the tool name
    // "search_Manuals".
    kbs_->Add("kb-1", "Manuals");
    service_ = NewService({});
  }
  // Database, knowledge bases and clock are overwritten whatever the caller set, so a test that
  // wants the real knowledge-base service has to construct AgentChatService itself.
  std::unique_ptr<AgentChatService> NewService(AgentChatServiceDeps deps) {
    deps.db = db_;
    deps.knowledge_bases = kbs_;
    deps.time = &time_;
    return std::make_unique<AgentChatService>(std::move(deps));
  }
  // The times 5 and 6 are tiny on purpose for comparisons: a row that was loaded is easily told
  // from one stamped by the fixed clock. A failed ASSERT leaves only this helper, and the calling
  // test runs on.
  void AddSession(const std::string& id, const std::string& title = "stored") {
    ASSERT_TRUE(Q().CreateSession(ctx_, {.ID = id, .Title = Text(title), .Type = Text("agent"), .CreatedAt = 5,
                                         .UpdatedAt = 6}));
  }
  // The session row has to exist first; a topic for an unknown session is refused, as a later test
  // checks.
  void AddTopic(const std::string& id, const std::string& session) {
    ASSERT_TRUE(Q().CreateTopic(ctx_, {.ID = id, .SessionID = Text(session), .CreatedAt = 1, .UpdatedAt = 1}));
  }
  // `at` decides the place in the history, because messages are loaded by creation time. With
  // `tools` empty the Tools column is left unset instead of holding an empty string.
  void AddMessage(const std::string& id, const std::string& role, const std::string& content, const std::string& topic,
                  std::int64_t at, const std::string& tools = "") {
    gen::CreateMessageParams p{.ID = id, .Role = role, .Content = Text(content), .TopicID = Text(topic),
                               .CreatedAt = at, .UpdatedAt = at};
    if (!tools.empty()) p.Tools = Text(tools);
    auto m = Q().CreateMessage(ctx_, p);
    ASSERT_TRUE(m) << m.error().message();
  }
  // Gives one "role:text" line per message, joining its text parts and skipping the others, so a
  // message that holds only a tool call becomes "assistant:".
  std::vector<std::string> Texts(const std::shared_ptr<AgentSession>& s) {
    std::vector<std::string> out;
    // The loop's range refers to a member of the temporary snapshot, which keeps the whole
    // snapshot alive until the loop ends. The session's lock is already released by then.
    for (const auto& m : s->Snapshot().messages) {
      std::string line = m.role + ":";
      for (const auto& part : m.content) {
        if (const auto* t = std::get_if<orvane::TextPart>(&part)) line += t->text;
      }
      out.push_back(line);
    }
    return out;
  }
  // A failure is recorded but does not stop the test; null comes back, so callers that dereference
  // the result should assert it first.
  std::shared_ptr<AgentSession> Get(const std::string& topic, const ChatRequest& r) {
    auto got = service_->GetOrCreateSession(ctx_, topic, r);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(nullptr);
  }
  gen::Queries& Q() { return db_->Queries(); }

  std::shared_ptr<database::Service> db_;
  std::shared_ptr<FakeKnowledgeBases> kbs_ = std::make_shared<FakeKnowledgeBases>();
  RecordingTime time_;
  // Declared last so that it is destroyed first: the service refers to time_ and must not outlive
  // it.
  std::unique_ptr<AgentChatService> service_;
};

// The cache holds one record per session, not per topic, so changing the topic replaces the record
// and returning to the first topic loads it afresh.
TEST_F(AgentChatServiceTest, CacheReusesASessionOnItsTopicAndReloadsOnAnother) {
  AddSession("s1");
  AddTopic("t1", "s1");
  AddTopic("t2", "s1");
  AddMessage("m1", "user", "hello", "t1", 10);
  AddMessage("m2", "assistant", "hi there", "t1", 11);
  AddMessage("m3", "user", "other topic", "t2", 12);

  auto first = Get("t1", {.SessionID = "s1", .UserID = "u1", .Context = {{"k", "v"}}});
  ASSERT_TRUE(first);
  EXPECT_THAT(Texts(first), ElementsAre("user:hello", "assistant:hi there"));
  EXPECT_EQ(first->db_session.Title.String, "stored");
  EXPECT_EQ(first->created_at, 5);
  EXPECT_EQ(first->user_id, "u1");
  EXPECT_EQ(first->Snapshot().context.at("k"), "v");

  // Same topic: the record is kept as it was, only its tool names follow the request.
  AddMessage("m4", "user", "written after the load", "t1", 13);
  auto again = Get("t1", {.SessionID = "s1", .UserID = "u2", .Tools = {"calculator"}});
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->user_id, "u1");
  EXPECT_THAT(again->Snapshot().tool_names, ElementsAre("calculator"));
  // Still two messages although m4 is in the database by now: a cache hit does not read the rows
  // again.
  EXPECT_EQ(Texts(again).size(), 2u);

  auto other = Get("t2", {.SessionID = "s1"});
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_THAT(Texts(other), ElementsAre("user:other topic"));
  EXPECT_EQ(other->Snapshot().topic_id, "t2");
  // A turn still holding the replaced record keeps it whole.
  EXPECT_EQ(first->Snapshot().topic_id, "t1");

  // The t1 record was replaced by the one for t2, so this is a new load, and it picks up m4.
  auto back = Get("t1", {.SessionID = "s1"});
  EXPECT_THAT(Texts(back), ElementsAre("user:hello", "assistant:hi there", "user:written after the load"));
  EXPECT_EQ(service_->CachedSessionCount(), 1u);
  EXPECT_EQ(service_->CachedSession("s1"), back);
}

// Eight threads ask for a session that has no row yet; all must end with the same record, or turns
// would append to separate histories.
TEST_F(AgentChatServiceTest, TurnsOfOneNewSessionAtOnceShareOneRecord) {
  constexpr int kTurns = 8;
  std::vector<std::shared_ptr<AgentSession>> got(kTurns);
  std::vector<std::thread> turns;
  for (int i = 0; i < kTurns; ++i) {
    // `i` is captured by value since the loop changes it. Each thread writes only its own slot of
    // `got`, which therefore needs no lock.
    turns.emplace_back([&, i] {
      auto s = service_->GetOrCreateSession(base::Ctx::Background(), "", {.SessionID = "s-new"});
      if (s) got[i] = *s;
    });
  }
  for (auto& t : turns) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  // Without this check eight failed calls would pass the loop above, as null equals null.
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(service_->CachedSessionCount(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE id = 's-new'"), 1);
  // Appends of two turns at once both land in the one record.
  std::thread a([&] { got[0]->Update([](AgentSessionState& st) { st.messages.push_back(orvane::NewUserMessage("a")); }); });
  // Goes through got[1], the same record as got[0]. Update runs the whole change under the
  // session's lock, so neither append can overwrite the other and the size ends at 2.
  std::thread b([&] { got[1]->Update([](AgentSessionState& st) { st.messages.push_back(orvane::NewUserMessage("b")); }); });
  a.join();
  b.join();
  EXPECT_EQ(got[0]->Snapshot().messages.size(), 2u);
}

TEST_F(AgentChatServiceTest, EmptyTopicGivesAnEmptyHistory) {
  AddSession("s1");
  AddTopic("t1", "s1");
  AddMessage("m1", "user", "hello", "t1", 10);
  // The session does have a message under t1; an empty topic must not fall back to it.
  auto s = Get("", {.SessionID = "s1"});
  ASSERT_TRUE(s);
  EXPECT_THAT(s->Snapshot().messages, IsEmpty());
  EXPECT_EQ(s->Snapshot().topic_id, "");
}

// The title and the search tool both depend on finding the knowledge base. An unknown id is no
// error: the session is created under the default title.
TEST_F(AgentChatServiceTest, NewSessionsAreStoredWithTheirKnowledgeBaseTitle) {
  struct Case {
    std::string session, kb, want_title;
  };
  for (const Case& c : std::vector<Case>{{"new-known", "kb-1", "Chat with Manuals"},
                                         {"new-unknown", "kb-missing", "New Conversation"},
                                         {"new-none", "", "New Conversation"}}) {
    SCOPED_TRACE(c.session);
    auto s = Get("", {.SessionID = c.session, .KnowledgeBaseID = c.kb});
    ASSERT_TRUE(s);
    EXPECT_THAT(s->Snapshot().messages, IsEmpty());
    // The requested id is kept on the record even when no such knowledge base exists.
    EXPECT_EQ(s->knowledge_base_id, c.kb);
    auto row = Q().GetSession(ctx_, c.session);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Title, Text(c.want_title));
    EXPECT_EQ(row->Type, Text("agent"));
    EXPECT_EQ(row->CreatedAt, 1'700'000'000'000);
    EXPECT_EQ(row->Pinned, 0);
    EXPECT_FALSE(row->Description.Valid);
  }
  EXPECT_THAT(service_->CachedSession("new-known")->Snapshot().tool_names, ElementsAre("search_Manuals"));
  // Empty names mean every enabled tool, so a missing knowledge base does not leave the
  // conversation without tools.
  EXPECT_THAT(service_->CachedSession("new-unknown")->Snapshot().tool_names, IsEmpty());
}

// The service treats a failed insert as a lost race only when the error speaks of a unique
// constraint and not of a foreign key; it then waits and loads again, up to three times.
TEST_F(AgentChatServiceTest, RaceWithAnotherWriterIsRetriedOnlyForAUniqueFailure) {
  // Another connection inserts the row between the failed load and the insert.
  service_ = NewService({.before_create_session = [this] { AddSession("s-race", "written elsewhere"); }});
  auto s = Get("", {.SessionID = "s-race"});
  ASSERT_TRUE(s);
  // The other writer's row wins: the title is theirs, not "New Conversation".
  EXPECT_EQ(s->db_session.Title.String, "written elsewhere");
  EXPECT_EQ(service_->CachedSessionCount(), 1u);
  // One wait of 10 ms, because the first reload already finds the row.
  EXPECT_THAT(time_.Waits(), ElementsAre(10));

  struct Case {
    std::string name, raised, want;
    std::vector<std::int64_t> waits;
  };
  // The first case names both constraints, so it fails at once with no wait; its prefix appears
  // twice because the insert and its caller each add it. In the second no row ever turns up, so
  // the loads after 10, 20 and 30 ms all fail and the last load's error is reported.
  const std::vector<Case> cases = {
      {"unique and foreign key is no race", "UNIQUE constraint failed: sessions.id; FOREIGN KEY constraint failed",
       "failed to create session in DB: failed to create session in DB: UNIQUE constraint failed: sessions.id; "
       "FOREIGN KEY constraint failed",
       {}},
      {"a row that never appears", "UNIQUE constraint failed: sessions.id",
       "failed to load session after race condition (tried 3 times): session not found in DB: sql: no rows in "
       "result set",
       {10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    time_.Reset();
    // RAISE(ABORT) makes the insert fail with exactly the chosen text, so the service's reading of
    // the message is tested without a real constraint violation.
    const std::string sql = fmt::format(
        "CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, '{}'); END;", c.raised);
    // The trigger is created in the hook, after the load has failed and just before the insert it
    // must refuse.
    service_ = NewService({.before_create_session = [this, sql] { Exec(sql); }});
    auto got = service_->GetOrCreateSession(ctx_, "", {.SessionID = "s-" + c.name});
    // Dropped before the assertions, so that a failing case leaves no trigger behind. IF EXISTS
    // covers the hook not having run.
    Exec("DROP TRIGGER IF EXISTS refuse;");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.want));
    EXPECT_EQ(time_.Waits(), c.waits);
    // A failed creation must leave nothing in the cache, or the next turn would be handed a
    // session without a row.
    EXPECT_EQ(service_->CachedSessionCount(), 0u);
  }
}

TEST_F(AgentChatServiceTest, LongTopicsKeepTheirNewestThousandMessages) {
  AddSession("s1");
  AddTopic("t1", "s1");
  // One transaction spares 1500 separate commits. Row i gets the time 100 + i, so the order by
  // time is the order of the numbers.
  ASSERT_TRUE(db_->WithTx(ctx_, [](gen::Queries& q) -> base::Status {
    for (int i = 0; i < 1500; ++i) {
      auto m = q.CreateMessage(base::Ctx::Background(), {.ID = fmt::format("m{}", i),
                                                         .Role = i % 2 == 0 ? "user" : "assistant",
                                                         .Content = Text(fmt::format("n{}", i)),
                                                         .TopicID = Text("t1"),
                                                         .CreatedAt = 100 + i,
                                                         .UpdatedAt = 100 + i});
      if (!m) return base::Fail(m.error());
    }
    return base::Ok();
  }));
  auto loaded = service_->LoadSessionFromDB(ctx_, "s1", "", "t1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->messages.size(), 1000u);
  // 1500 rows less the newest 1000 leaves n0 to n499 out, so the window begins at n500 and, oldest
  // first, ends at n1499.
  EXPECT_EQ(loaded->messages.front().Content.String, "n500");
  EXPECT_EQ(loaded->messages.back().Content.String, "n1499");

  // The topic exists and has messages, but a missing session row still fails the load.
  auto missing = service_->LoadSessionFromDB(ctx_, "nope", "", "t1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found in DB: sql: no rows in result set");
  // The added prefix keeps the cause, so callers can test for a missing row without comparing
  // text.
  EXPECT_TRUE(missing.error().Is(database::kErrNoRows));
}

// Three stored rows become four messages: the assistant row holds both the call and the final
// answer, and is split so that the order is user, call, result, answer.
TEST_F(AgentChatServiceTest, StoredToolTurnsReloadWithTheirCallsAndResults) {
  AddSession("s1");
  AddTopic("t1", "s1");
  AddMessage("u1", "user", "what is 2+2", "t1", 10);
  AddMessage("a1", "assistant", "It is 4.", "t1", 20,
             R"([{"apiName":"calculate","arguments":"{\"expression\":\"2+2\"}","id":"call-1",)"
             R"("identifier":"calculator","type":"builtin"}])");
  // The tool row is later than the assistant row (22 against 20), yet its result must come before
  // the answer text. Its content is itself JSON: the string "4" with its quotes.
  AddMessage("r1", "tool", R"("4")", "t1", 22);
  // The plugin row shares the tool message's id, r1, and carries call-1; this ties the stored
  // result to its call.
  ASSERT_TRUE(Q().CreateMessagePlugin(ctx_, {.ID = "r1", .ToolCallID = Text("call-1"), .Type = Text("builtin"),
                                             .ApiName = Text("calculate"), .Identifier = Text("calculator")}));
  auto s = Get("t1", {.SessionID = "s1"});
  ASSERT_TRUE(s);
  // Held in a local because the pointers taken below point into it; a temporary snapshot would be
  // gone by then.
  auto messages = s->Snapshot().messages;
  ASSERT_EQ(messages.size(), 4u);
  const auto* call = std::get_if<orvane::ToolCallPart>(&messages[1].content.at(0));
  ASSERT_NE(call, nullptr);
  // The tool's name comes from "identifier", not from "apiName", which is "calculate" here.
  EXPECT_EQ(call->tool_name, "calculator");
  EXPECT_EQ(call->tool_call_id, "call-1");
  // The stored arguments are JSON inside a JSON string; one level of escaping is removed and the
  // rest is passed on as text.
  EXPECT_EQ(call->input, R"({"expression":"2+2"})");
  const auto* result = std::get_if<orvane::ToolResultPart>(&messages[2].content.at(0));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(messages[2].role, "tool");
  EXPECT_EQ(result->tool_call_id, "call-1");
  EXPECT_THAT(Texts(s).back(), "assistant:It is 4.");
}

TEST_F(AgentChatServiceTest, ReasoningFollowsTheLoadedModelsFileName) {
  std::string path;
  // The path is captured by reference, so one service sees a different loaded model on each check.
  service_ = NewService({.loaded_chat_model = [&path] { return path; }});
  struct Case {
    std::string path;
    bool want;
  };
  // Case is ignored, as QWEN3 shows, and only the file name counts: a "qwen" folder holding
  // llama-3.gguf gives false.
  for (const Case& c : std::vector<Case>{{"/models/QWEN3-8B-Q4.gguf", true},
                                         {"/models/nvidia/Llama-Nemotron-Nano.gguf", true},
                                         {"/models/qwen/llama-3.gguf", false},
                                         {"", false},
                                         {"mistral.gguf", false}}) {
    SCOPED_TRACE(c.path);
    path = "/models/qwen2.gguf";  // the flag of the turn before, which must not stick
    service_->DetectReasoningCapability();
    ASSERT_TRUE(service_->IsReasoningModel());
    path = c.path;
    service_->DetectReasoningCapability();
    EXPECT_EQ(service_->IsReasoningModel(), c.want);
  }
  // No local runtime at all.
  service_ = NewService({});
  // The flag starts as false, so what this adds is that a null path callback is accepted.
  service_->DetectReasoningCapability();
  EXPECT_FALSE(service_->IsReasoningModel());
}

TEST_F(AgentChatServiceTest, ModelsAreHeldAndTheTitleModelReachesTheTopicService) {
  auto topics = std::make_shared<topic::TopicService>(db_, nullptr, topic::TopicServiceOptions{});
  service_ = NewService({.topics = topics});
  auto title = std::make_shared<orvane::testing::ScriptedModel>("scripted", "title-model");
  title->AddResponse(orvane::Response{.content = {orvane::TextContent{.text = "Adding Small Numbers"}}});
  // Given no responses, since this model is only held and never asked.
  auto chat = std::make_shared<orvane::testing::ScriptedModel>("scripted", "chat-model");
  service_->SetChatModel(chat);
  service_->SetTitleModel(title);
  service_->SetSummaryModel(chat);
  EXPECT_EQ(service_->ChatModel(), chat);
  EXPECT_EQ(service_->TitleModel(), title);
  EXPECT_EQ(service_->SummaryModel(), chat);
  EXPECT_THAT(log_.lines(), ::testing::Contains(::testing::HasSubstr(
                                "✅ AgentChatService: Title model set (scripted/title-model)")));
  // The topic service was made without this title model, so getting the scripted answer shows that
  // SetTitleModel passed it on.
  auto got = topics->GenerateTitle(ctx_, {orvane::NewUserMessage("what is 2+2")}, "en");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "Adding Small Numbers");
}

TEST_F(AgentChatServiceTest, TopicsAndTimestampsAreWrittenNow) {
  AddSession("s1");
  auto topic = service_->CreateTopicForSessionSync(ctx_, "s1");
  ASSERT_TRUE(topic) << topic.error().message();
  EXPECT_EQ(topic->size(), 36u);
  auto row = Q().GetTopic(ctx_, *topic);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Title, Text("New Conversation"));
  EXPECT_EQ(row->SessionID, Text("s1"));

  ASSERT_TRUE(service_->UpdateSessionTimestamp(ctx_, "s1"));
  auto session = Q().GetSession(ctx_, "s1");
  ASSERT_TRUE(session);
  // Moved from 6 to the clock's time, while the title below shows that the other columns survive
  // the update.
  EXPECT_EQ(session->UpdatedAt, 1'700'000'000'000);
  EXPECT_EQ(session->Title, Text("stored"));
  auto missing = service_->UpdateSessionTimestamp(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: sql: no rows in result set");
  auto orphan = service_->CreateTopicForSessionSync(ctx_, "no-such-session");
  ASSERT_FALSE(orphan);
  // Only the prefix is compared; what follows is the database's own wording.
  EXPECT_THAT(orphan.error().message(), ::testing::StartsWith("failed to create topic: "));
}

TEST_F(AgentChatServiceTest, TheKnowledgeBaseServiceAnswersThroughTheSeam) {
  auto kb = NewKnowledgeBaseService(db_, {.asset_dir = (dir_.path() / "kb-assets").string()});
  ASSERT_TRUE(kb) << kb.error().message();
  auto id = (*kb)->CreateKnowledgeBase(ctx_, "Field Notes", "");
  ASSERT_TRUE(id) << id.error().message();
  // Built directly because NewService would put in the fake, which takes precedence over
  // kb_service for the reads.
  auto service = std::make_unique<AgentChatService>(AgentChatServiceDeps{.db = db_, .kb_service = *kb, .time = &time_});
  EXPECT_NE(service->RAG(), nullptr);

  auto s = service->GetOrCreateSession(ctx_, "", {.SessionID = "s-kb", .KnowledgeBaseID = *id});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->db_session.Title, Text("Chat with Field Notes"));
  // The space in "Field Notes" becomes an underscore in the tool name.
  EXPECT_THAT((*s)->Snapshot().tool_names, ElementsAre("search_Field_Notes"));
  // A knowledge base without files answers without embedding anything.
  auto found = service->GetToolRegistry()->Execute(ctx_, "search_Field_Notes", {{"query", "anything"}});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, R"({"found":0,"results":[]})");
}

// A memory integration whose registration answers as told.
class FakeMemory final : public ChatMemory {
 public:
  explicit FakeMemory(base::Status answer) : answer_(std::move(answer)) {}
  base::Result<std::string> BuildHybridContext(const base::Ctx&, const std::string&,
                                               const std::vector<orvane::Message>&) override {
    return std::string();
  }
  base::Status StoreConversationMemory(const base::Ctx&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  // Counts the call first, then either returns the prepared failure with nothing registered or
  // adds the search_memory tool.
  base::Status RegisterMemoryTool(orvane::ToolRegistry& registry) override {
    ++calls;
    if (!answer_) return answer_;
    return registry.Register(orvane::NewSimpleTool("search_memory", "memories", {}, {}, true,
                                                   [](const base::Ctx&, const std::map<std::string, std::string>&) {
                                                     return base::Result<std::string>("m");
                                                   }));
  }
  int calls = 0;

 private:
  base::Status answer_;
};

TEST_F(AgentChatServiceTest, MemoryToolRegistrationPassesTheIntegrationsAnswerOn) {
  // Null counts as success and leaves the service without a memory.
  EXPECT_TRUE(service_->RegisterMemoryTool(nullptr));
  EXPECT_EQ(service_->Memory(), nullptr);

  auto failing = std::make_shared<FakeMemory>(base::Fail("memory store closed"));
  auto st = service_->RegisterMemoryTool(failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "memory store closed");
  EXPECT_EQ(service_->Memory(), failing);  // held for turns even when its tool failed

  auto working = std::make_shared<FakeMemory>(base::Ok());
  EXPECT_TRUE(service_->RegisterMemoryTool(working));
  EXPECT_EQ(working->calls, 1);
  // The failing integration returned before registering, so this tool can only come from the
  // working one.
  EXPECT_NE(service_->GetToolRegistry()->Get("search_memory"), nullptr);
}

TEST_F(AgentChatServiceTest, BuiltinToolsAreRegisteredAgainAtConstruction) {
  auto registry = orvane::NewToolRegistry();
  auto tool = [](std::string name) {
    return orvane::NewSimpleTool(std::move(name), "d", {}, {}, false,
                                 [](const base::Ctx&, const std::map<std::string, std::string>&) {
                                   return base::Result<std::string>("x");
                                 });
  };
  ASSERT_TRUE(registry->Register(tool("calculator")));
  database::Service* seen = nullptr;
  // Registers one tool and then fails, to show what remains of a partial registration. It runs
  // inside the constructor, so `seen` is set when NewService returns.
  service_ = NewService({.tools = registry, .register_builtin_tools = [&](orvane::ToolRegistry& r, database::Service& db) {
    seen = &db;
    if (auto st = r.Register(tool("tolv-web-browsing__search")); !st) return st;
    // The explicit base::Status gives both returns the same type, which the lambda's deduced
    // return type requires.
    return base::Status(base::Fail("python tool: interpreter missing"));
  }});
  EXPECT_EQ(seen, db_.get());
  // The registry handed in is used itself, not copied, so tools added by its other holders are
  // seen by the service.
  EXPECT_EQ(service_->GetToolRegistry(), registry);
  // The tools registered before the failure stay, beside the ones start-up made.
  EXPECT_NE(registry->Get("calculator"), nullptr);
  EXPECT_NE(registry->Get("tolv-web-browsing__search"), nullptr);
  // The failure is only logged as a warning; the service is still constructed and usable.
  EXPECT_THAT(log_.lines(), ::testing::Contains(::testing::HasSubstr(
                                "⚠️  Warning: Failed to register qorb builtin tools: python tool: interpreter missing")));
}

}  // namespace
}  // namespace pelto::services
