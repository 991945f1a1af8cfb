/*
 * Checks what a chat turn leaves in the database, the session and the log, with real SQL tables
 * behind the service. The tests call SetupSessionAndTopic for the part before the model runs, or
 * PersistTurnReply with a ready-made reply, then read the tables back as text. Failures come from
 * SQL triggers that refuse chosen inserts, so the normal write path runs up to the refused row.
 * The clock stands still, which makes timestamps exact: kNow for the user and assistant rows, kNow
 * + 2 + j for the tool row of call j.
 */
#include "services/turn_persistence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/testing/test_support.h"
#include "services/agent_chat_service.h"
#include "services/thread_service.h"
#include "testkit/capture_sink.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Milliseconds since the epoch, the unit the rows store too, so std::to_string(kNow) compares
// directly with a column's text.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Valid is set even for an empty string, so Text("") is an empty text and not a NULL.
database::NullString Text(std::string s) { return {.String = std::move(s), .Valid = true}; }

// Because time never advances here, a timestamp above kNow in a row can only come from an offset
// the service added itself. Sleep returns at once, so nothing that waits on this clock slows a
// test.
class FixedTime final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return base::WallTime(std::chrono::milliseconds(kNow)); }
  base::Status Sleep(const base::Ctx&, base::Duration) const override { return base::Ok(); }
};

// Gives each test the service under test on top of the database the base fixture supplies, with
// helpers that fill tables, read them back and make inserts fail.
class TurnPersistenceTest : public database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The base fixture owns the database service, so this pointer gets a deleter that does
    // nothing. With the default deleter, the last copy to go would delete an object it does not
    // own.
    db_ = std::shared_ptr<database::Service>(&Svc(), [](database::Service*) {});
    threads_ = std::make_shared<ThreadManagementService>(db_, &time_);
    // The deps hold a plain pointer to time_. It stays valid because members are destroyed in
    // reverse order of declaration, so service_ and threads_ go before time_.
    service_ = std::make_unique<AgentChatService>(AgentChatServiceDeps{.db = db_, .threads = threads_, .time = &time_});
  }
  // A failing ASSERT leaves only this helper; the test that called it runs on, already marked as
  // failed.
  void Exec(const std::string& sql) {
    auto st = Svc().DB()->Exec(ctx_, sql, {});
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // Every row of a query, its columns as text ("NULL" for a null).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto st = Svc().DB()->Query(ctx_, sql, {}, [&](const database::Row& r) -> base::Result<bool> {
      std::vector<std::string> row;
      // An SQL NULL reads as upper-case NULL, which keeps it apart from the JSON text null that
      // some columns hold. The expectations below depend on that difference.
      for (int i = 0; i < r.ColumnCount(); ++i) row.push_back(r.IsNull(i) ? "NULL" : r.Text(i));
      out.push_back(std::move(row));
      return true;
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return out;
  }
  void AddSession(const std::string& id) {
    ASSERT_TRUE(Q().CreateSession(ctx_, {.ID = id, .Type = Text("agent"), .CreatedAt = 1, .UpdatedAt = 1}));
  }
  // Without a summary the column is left unset rather than set to an empty text. The session must
  // already exist as a row, since the topic refers to it.
  void AddTopic(const std::string& id, const std::string& session, const std::string& summary = "") {
    gen::CreateTopicParams p{.ID = id, .SessionID = Text(session), .CreatedAt = 1, .UpdatedAt = 1};
    if (!summary.empty()) p.HistorySummary = Text(summary);
    ASSERT_TRUE(Q().CreateTopic(ctx_, p));
  }
  // The id is pasted into the SQL unescaped, so it must not contain a single quote.
  void AddChunk(const std::string& id) { Exec("INSERT INTO chunks (id, text) VALUES ('" + id + "', 'x')"); }
  // A trigger that refuses inserts into `table` for which `when` holds.
  void Refuse(const std::string& table, const std::string& when, const std::string& name) {
    // RAISE(ABORT) undoes just the refused statement and gives its caller an error with this
    // message; rows from earlier statements stay. The condition may refer to NEW, the row about to
    // be inserted, and "1" refuses every insert into the table.
    Exec("CREATE TRIGGER " + name + " BEFORE INSERT ON " + table + " WHEN " + when +
         " BEGIN SELECT RAISE(ABORT, 'refused " + name + "'); END");
  }
  gen::Queries& Q() { return Svc().Queries(); }

  // A turn's reply with two tool calls, one with an object result, one with plain text.
  TurnReply TwoToolReply() {
    // The two results cover both shapes. The first carries a parsed state beside its text, with
    // the keys in a different order so that the two columns cannot be confused; the second has
    // text only, and its call has empty arguments.
    return TurnReply{
        .assistant_message_id = "am-1",
        .content = "Done.",
        .session_id = "s1",
        .topic_id = "t1",
        .reasoning = ModelReasoning{.Content = "hm", .Duration = 40},
        .tool_payloads = {ChatToolPayload{.APIName = "calculate", .Arguments = R"({"e":"1+1"})", .ID = "am-1_tool_0",
                                         .Identifier = "calculator", .Type = "builtin"},
                         ChatToolPayload{.APIName = "search", .Arguments = "", .ID = "am-1_tool_1",
                                         .Identifier = "tolv-web-browsing", .Type = "builtin"}},
        .tool_results = {ToolResultData{.content = R"({"b":1,"a":2})", .state = base::ParseJson(R"({"a":2,"b":1})").value()},
                        ToolResultData{.content = "say \"hi\""}},
        .metadata = TurnMetadataJson("/models/q.gguf", ModelUsage{.TotalTokens = 9},
                                     ModelPerformance{.TTFT = 5, .Duration = 40, .Latency = 40}),
    };
  }

  base::Ctx ctx_ = base::Ctx::Background();
  // Declared before the members that keep its address, so that it outlives them.
  FixedTime time_;
  std::shared_ptr<database::Service> db_;
  std::shared_ptr<ThreadManagementService> threads_;
  std::unique_ptr<AgentChatService> service_;
};

TEST_F(TurnPersistenceTest, ATurnWithoutATopicGetsOneAndItsUserMessageIsStoredUnderIt) {
  testkit::LogCapture logs;
  // No session row is added first, so the setup has to create s1 as well as the topic.
  auto setup = service_->SetupSessionAndTopic(ctx_, {.SessionID = "s1", .Message = "hello", .MessageUserID = "u-1"});
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_TRUE(setup->is_new);
  EXPECT_EQ(setup->session_id, "s1");
  EXPECT_EQ(setup->user_message_id, "u-1");
  // Fatal, because the checks below compare other values with this id and would prove little if it
  // were empty.
  ASSERT_FALSE(setup->topic_id.empty());
  // The session in memory must agree with the database: it carries the new topic's id and already
  // holds the user message the model will be given.
  auto state = setup->session->Snapshot();
  EXPECT_EQ(state.topic_id, setup->topic_id);
  ASSERT_EQ(state.messages.size(), 1u);
  EXPECT_EQ(state.messages[0].role, "user");
  EXPECT_EQ(std::get<orvane::TextPart>(state.messages[0].content.at(0)).text, "hello");
  // Without a WHERE clause, this also proves that the setup stored exactly one message.
  EXPECT_THAT(Rows("SELECT id, role, content, session_id, topic_id, thread_id, created_at, updated_at FROM messages"),
              ElementsAre(ElementsAre("u-1", "user", "hello", "s1", setup->topic_id, "NULL", std::to_string(kNow),
                                      std::to_string(kNow))));
  EXPECT_THAT(logs.lines(), Contains("Auto-created topic topic_id=" + setup->topic_id));
  EXPECT_THAT(logs.lines(), Contains("Saved user message msg_id=u-1 topic=" + setup->topic_id + " thread=\"\""));

  // An empty message is stored as an empty text, and an empty id becomes a UUID.
  auto again = service_->SetupSessionAndTopic(ctx_, {.SessionID = "s1", .Message = "", .TopicID = setup->topic_id});
  ASSERT_TRUE(again);
  // The first turn left a message in session s1, so the second one no longer counts as new.
  EXPECT_FALSE(again->is_new);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(again->user_message_id.size(), 36u);
  EXPECT_THAT(Rows("SELECT content FROM messages WHERE id = '" + again->user_message_id + "'"),
              ElementsAre(ElementsAre("")));
}

TEST_F(TurnPersistenceTest, AThreadTurnReplacesTheHistoryAndLoadsTheTopicsSummary) {
  AddSession("s1");
  AddTopic("t1", "s1", "we spoke of ducks");
  // This message belongs to the topic but not to the thread. It serves as the thread's source
  // message and is also the one that must be absent from the history checked below.
  ASSERT_TRUE(Q().CreateMessage(ctx_, {.ID = "m0", .Role = "user", .Content = Text("topic talk"),
                                       .SessionID = Text("s1"), .TopicID = Text("t1"), .CreatedAt = 1, .UpdatedAt = 1}));
  ASSERT_TRUE(Q().CreateThread(ctx_, {.ID = "th1", .Title = "side", .Type = "standalone", .TopicID = "t1",
                                      .SourceMessageID = "m0", .CreatedAt = 1, .UpdatedAt = 1}));
  // Both rows carry the thread's id, and their times 2 and 3 fix the order in which the history
  // must come back.
  for (auto [id, role, text, at] : {std::tuple{"a", "user", "first", 2}, std::tuple{"b", "assistant", "second", 3}}) {
    ASSERT_TRUE(Q().CreateMessage(ctx_, {.ID = id, .Role = role, .Content = Text(text), .SessionID = Text("s1"),
                                         .TopicID = Text("t1"), .ThreadID = Text("th1"), .CreatedAt = at,
                                         .UpdatedAt = at}));
  }
  auto setup = service_->SetupSessionAndTopic(
      ctx_, {.SessionID = "s1", .Message = "third", .MessageUserID = "u-3", .TopicID = "t1", .ThreadID = "th1"});
  ASSERT_TRUE(setup) << setup.error().message();
  auto state = setup->session->Snapshot();
  std::vector<std::string> texts;
  for (const auto& m : state.messages) texts.push_back(m.role + ":" + std::get<orvane::TextPart>(m.content.at(0)).text);
  // "topic talk" is missing: a thread turn sees the thread's own messages and then the new one.
  EXPECT_THAT(texts, ElementsAre("user:first", "assistant:second", "user:third"));
  EXPECT_EQ(state.thread_id, "th1");
  EXPECT_EQ(state.context.at("history_summary"), "we spoke of ducks");
  EXPECT_THAT(Rows("SELECT topic_id, thread_id FROM messages WHERE id = 'u-3'"), ElementsAre(ElementsAre("t1", "th1")));
}

TEST_F(TurnPersistenceTest, AReplyWithTwoToolCallsIsStoredColumnByColumn) {
  AddSession("s1");
  AddTopic("t1", "s1");
  service_->PersistTurnReply(ctx_, TwoToolReply());
  // The JSON columns are compared as exact text, so key order counts. The metadata's outer keys
  // are sorted (model, performance, usage), while performance keeps ttft, duration, latency. A
  // call's arguments are a string inside the JSON, hence the escaped quotes.
  EXPECT_THAT(Rows("SELECT id, role, content, reasoning, tools, metadata, search, error, session_id, topic_id, "
                   "thread_id, created_at, updated_at FROM messages WHERE role = 'assistant'"),
              ElementsAre(ElementsAre(
                  "am-1", "assistant", "Done.", R"({"content":"hm","duration":40})",
                  R"([{"apiName":"calculate","arguments":"{\"e\":\"1+1\"}","id":"am-1_tool_0","identifier":"calculator","type":"builtin"},{"apiName":"search","arguments":"","id":"am-1_tool_1","identifier":"tolv-web-browsing","type":"builtin"}])",
                  R"({"model":"/models/q.gguf","performance":{"ttft":5,"duration":40,"latency":40},"usage":{"totalTokens":9}})",
                  "NULL", "NULL", "s1", "t1", "NULL", std::to_string(kNow), std::to_string(kNow))));
  // A plugin row shares its tool message's id, and the join relies on that: a tool row without a
  // plugin row would drop out and fail the size check. Sorting by created_at gives call order,
  // since later calls get later times.
  const auto tools = Rows(
      "SELECT m.id, m.content, m.created_at, m.updated_at, p.id, p.tool_call_id, p.type, p.api_name, p.arguments, "
      "p.identifier, p.state FROM messages m JOIN message_plugins p ON p.id = m.id WHERE m.role = 'tool' "
      "ORDER BY m.created_at");
  ASSERT_EQ(tools.size(), 2u);
  for (const auto& row : tools) EXPECT_EQ(row[0], row[4]);
  EXPECT_EQ(tools[0][0].size(), 36u);
  // The result's text is stored encoded as a JSON string, quotes included, even when it is itself
  // JSON. The state is stored as the object it is. Call 0 gets kNow + 2 + 0.
  EXPECT_THAT(std::vector(tools[0].begin() + 1, tools[0].end()),
              ElementsAre(R"("{\"b\":1,\"a\":2}")", std::to_string(kNow + 2), std::to_string(kNow + 2), tools[0][0],
                          "am-1_tool_0", "builtin", "calculate", R"({"e":"1+1"})", "calculator", R"({"a":2,"b":1})"));
  // Empty arguments and an absent state both become SQL NULL, unlike reasoning and tools on the
  // assistant row, which become the text null. Call 1 gets kNow + 2 + 1.
  EXPECT_THAT(std::vector(tools[1].begin() + 1, tools[1].end()),
              ElementsAre(R"("say \"hi\"")", std::to_string(kNow + 3), std::to_string(kNow + 3), tools[1][0],
                          "am-1_tool_1", "builtin", "search", "NULL", "tolv-web-browsing", "NULL"));
}

TEST_F(TurnPersistenceTest, AReplyWithoutReasoningOrToolsStoresNullInBoth) {
  AddSession("s1");
  service_->PersistTurnReply(ctx_, {.assistant_message_id = "am-2", .content = "", .session_id = "s1",
                                    .metadata = TurnMetadataJson("", std::nullopt, {})});
  // Three kinds of nothing meet in this row: empty content stays an empty text, missing reasoning
  // and tools are the JSON text null, and an empty topic id is SQL NULL. Unset performance figures
  // are left out, which gives an empty object.
  EXPECT_THAT(Rows("SELECT content, reasoning, tools, metadata, topic_id FROM messages"),
              ElementsAre(ElementsAre("", "null", "null", R"({"model":"","performance":{},"usage":null})", "NULL")));
  EXPECT_EQ(Count("SELECT count(*) FROM message_queries"), 0);
}

TEST_F(TurnPersistenceTest, ACallWithoutAResultGetsNoToolRow) {
  AddSession("s1");
  auto reply = TwoToolReply();
  reply.topic_id = "";
  // Only the slot is emptied; it is not erased, because slot j must go on matching call j.
  reply.tool_results[0].reset();
  service_->PersistTurnReply(ctx_, reply);
  // The remaining row keeps kNow + 3: the offset follows the call's position, not the number of
  // rows written so far.
  EXPECT_THAT(Rows("SELECT p.tool_call_id, m.created_at FROM messages m JOIN message_plugins p ON p.id = m.id"),
              ElementsAre(ElementsAre("am-1_tool_1", std::to_string(kNow + 3))));
  // The assistant row still lists the call that has no result.
  EXPECT_THAT(Rows("SELECT tools FROM messages WHERE role = 'assistant'")[0][0], HasSubstr("am-1_tool_0"));
}

TEST_F(TurnPersistenceTest, ThreeChunksAreLinkedThroughOneQuery) {
  AddSession("s1");
  for (auto id : {"c1", "c2", "c3"}) AddChunk(id);
  auto reply = TwoToolReply();
  reply.tool_payloads.clear();
  reply.topic_id = "";
  reply.user_text = "what is up";
  // Similarities become whole percents by cutting, not rounding: 0.876 gives 87.6 and is stored as
  // 87, 1.0 gives 100 and 0.5 gives 50.
  reply.chunks = {ChatFileChunk{.ID = "c1", .Similarity = 0.876}, ChatFileChunk{.ID = "c2", .Similarity = 1.0},
                  ChatFileChunk{.ID = "c3", .Similarity = static_cast<double>(0.5f)}};
  testkit::LogCapture logs;
  service_->PersistTurnReply(ctx_, reply);
  const auto queries = Rows("SELECT id, message_id, rewrite_query, user_query FROM message_queries");
  ASSERT_EQ(queries.size(), 1u);
  // The message serves as both the rewritten and the original query text.
  EXPECT_THAT(std::vector(queries[0].begin() + 1, queries[0].end()), ElementsAre("am-1", "what is up", "what is up"));
  const auto& qid = queries[0][0];
  EXPECT_THAT(Rows("SELECT message_id, query_id, chunk_id, similarity FROM message_query_chunks ORDER BY chunk_id"),
              ElementsAre(ElementsAre("am-1", qid, "c1", "87"), ElementsAre("am-1", qid, "c2", "100"),
                          ElementsAre("am-1", qid, "c3", "50")));
  EXPECT_THAT(logs.messages(), Contains("💾 Linked 3 RAG chunks to message am-1"));
  // Nothing to link: no query row.
  EXPECT_TRUE(service_->LinkMessageToChunks(ctx_, "am-1", "q", {}));
  // An empty message id is a success without any write too, even with a chunk given. The count
  // below stays at the one query of the turn above.
  EXPECT_TRUE(service_->LinkMessageToChunks(ctx_, "", "q", {RAGChunkParams{.id = "c1"}}));
  EXPECT_EQ(Count("SELECT count(*) FROM message_queries"), 1);
}

// Each case refuses one insert and states how many tool rows, plugin rows and chunk links must
// survive it.
TEST_F(TurnPersistenceTest, EachFailingInsertIsLoggedAndTheRestIsStored) {
  AddSession("s1");
  AddChunk("c1");
  AddChunk("c3");
  struct Case {
    const char* name;
    std::string table, when;
    std::string logged;  // a line that must be logged
    std::int64_t tool_rows, plugin_rows, links;
  };
  // The counts show what depends on what. Without the assistant row or the query row there are no
  // links, yet both tool rows are stored. A refused tool row takes its plugin row with it (1 and
  // 1), while a refused plugin row leaves its tool row (2 and 1). One refused link leaves the
  // other.
  const std::vector<Case> cases = {
      {"assistant row", "messages", "NEW.role = 'assistant'",
       "⚠️  Warning: Failed to save assistant message to DB: failed to save assistant message: refused", 2, 2, 0},
      {"first tool row", "messages", "NEW.role = 'tool' AND NEW.created_at = " + std::to_string(kNow + 2), "", 1, 1, 2},
      {"first plugin row", "message_plugins", "NEW.tool_call_id = 'am-1_tool_0'", "", 2, 1, 2},
      {"query row", "message_queries", "1",
       "⚠️  Warning: Failed to link message to RAG chunks: failed to create message query: refused", 2, 2, 0},
      {"one chunk link", "message_query_chunks", "NEW.chunk_id = 'c1'", "Failed to link message to chunk", 2, 2, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trigger = "refuse_" + std::to_string(n++);
    Exec("DELETE FROM message_query_chunks");
    Exec("DELETE FROM message_queries");
    // The plugin table is not emptied by name: the exact plugin counts below rely on its rows
    // going away together with their messages.
    Exec("DELETE FROM messages");
    Refuse(c.table, c.when, trigger);
    auto reply = TwoToolReply();
    reply.topic_id = "";
    reply.chunks = {ChatFileChunk{.ID = "c1", .Similarity = 0.5}, ChatFileChunk{.ID = "c3", .Similarity = 0.25}};
    testkit::LogCapture logs;
    service_->PersistTurnReply(ctx_, reply);
    // Dropped before the next case, so that each case meets only its own refusal.
    Exec("DROP TRIGGER " + trigger);
    if (!c.logged.empty()) {
      bool found = false;
      // Searched as a part of the line, since the database's own wording surrounds the refusal
      // message.
      for (const auto& line : logs.lines()) found = found || line.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << c.logged;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM messages WHERE role = 'tool'"), c.tool_rows);
    EXPECT_EQ(Count("SELECT count(*) FROM message_plugins"), c.plugin_rows);
    EXPECT_EQ(Count("SELECT count(*) FROM message_query_chunks"), c.links);
  }
}

TEST_F(TurnPersistenceTest, AFailedUserInsertIsLoggedAndTheSetupGoesOn) {
  Refuse("messages", "NEW.role = 'user'", "no_user");
  testkit::LogCapture logs;
  auto setup = service_->SetupSessionAndTopic(ctx_, {.SessionID = "s1", .Message = "hi"});
  ASSERT_TRUE(setup) << setup.error().message();
  // The empty id is how a caller learns that the row was not stored, as the setup itself still
  // succeeds.
  EXPECT_THAT(setup->user_message_id, IsEmpty());
  // The message is in the session all the same, so the model can answer it.
  EXPECT_EQ(setup->session->Snapshot().messages.size(), 1u);
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned = warned || line.starts_with("Failed to save user message to DB error=\"failed to save user message:");
  }
  EXPECT_TRUE(warned);
}

TEST_F(TurnPersistenceTest, AFailedSessionLookupFailsTheSetup) {
  // s9 has no row yet, so getting the session means inserting one, and that is what fails.
  Refuse("sessions", "1", "no_session");
  auto setup = service_->SetupSessionAndTopic(ctx_, {.SessionID = "s9", .Message = "hi"});
  ASSERT_FALSE(setup);
  EXPECT_THAT(setup.error().message(), HasSubstr("failed to get/create session: "));
  // The setup stops at the session, before it stores the user message.
  EXPECT_EQ(Count("SELECT count(*) FROM messages"), 0);
}

}  // namespace
}  // namespace pelto::services
