/*
 * Drives whole chat turns through ChatRealStream and compares what each leaves behind: the events
 * sent to the page, the rows in the database, the prompts the model received and, where billing is
 * involved, the ledger. The fixture supplies the database, a clock that steps on sleep, a tool
 * registry and an event sink, and NewService wires them into a service around whatever ledger,
 * search or wallet a test passes in. A scripted model plays its queued streams in order, one per
 * model call, so a turn with a tool call needs a second stream for the answer. Tests that loop
 * over cases swap the sink before they build the service, since the service is handed the pointer
 * at construction. The last two tests call text helpers directly and need no fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "database/testing/test_support.h"
#include "orvane/chain.h"
#include "orvane/errors.h"
#include "orvane/testing/scripted_model.h"
#include "orvane/tool_registry.h"
#include "services/agent_chat_service.h"
#include "services/duckdb_store.h"
#include "services/testing/fake_embedder.h"
#include "services/testing/fake_ledger.h"
#include "testkit/recording_sink.h"
#include "services/thread_service.h"
#include "services/vector_search.h"
#include "testkit/temp_dir.h"
#include "testkit/capture_sink.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;
namespace ot = orvane::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A clock that moves only when slept on, so the document wait runs its whole minute at once.
class SteppingClock final : public base::TimeSource {
 public:
  // Time is a fixed start plus whatever has been slept, so two readings with no sleep between them
  // are equal. Row order in a test therefore can't lean on timestamps alone.
  base::WallTime Now() const override { return base::WallTime(std::chrono::milliseconds(1'700'000'000'000)) + now_; }
  base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override {
    // An ended context is reported before anything is counted, so a refused sleep neither raises
    // the counter nor moves the clock.
    if (ctx.done()) return base::Fail(*ctx.err());
    ++sleeps;
    now_ += d;
    return base::Ok();
  }
  // Mutable because Sleep is const in the interface. Tests read it to tell whether a turn waited
  // at all and how many polls it made.
  mutable std::atomic<int> sleeps{0};

 private:
  mutable base::Duration now_{0};
};

// Answers with a fixed address; nullopt plays the locked wallet.
class FakeWallet final : public CurrentWallet {
 public:
  explicit FakeWallet(std::optional<std::string> address) : address_(std::move(address)) {}
  std::optional<std::string> GetCurrentAddress() const override { return address_; }

 private:
  std::optional<std::string> address_;
};

// One database, clock and tool registry serve a whole test, even when it builds several services
// in a loop. Rows left by one case are therefore visible to the next unless the test deletes them.
class ChatTurnTest : public database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The deleter does nothing because Svc() hands out a reference to an object this pointer
    // doesn't own; a default deleter would destroy it when the last copy goes.
    db_ = std::shared_ptr<database::Service>(&Svc(), [](database::Service*) {});
    // Returns 4 whatever the arguments are, so scripts may call it with an empty argument object
    // and still get a successful result.
    ASSERT_TRUE(tools_->Register(orvane::NewSimpleTool(
        "calculate", "adds", {}, {}, false,
        [](const base::Ctx&, const std::map<std::string, std::string>&) -> base::Result<std::string> {
          return std::string("4");
        })));
  }
  // Builds a service from the fixture's current state. The clock and the sink go in as plain
  // pointers and must outlive the service, which is why looping tests declare their sink before
  // it. A null ledger gives an unbilled turn, and a null search means attached files are not
  // gathered.
  std::unique_ptr<AgentChatService> NewService(std::shared_ptr<RewardsLedger> ledger = nullptr,
                                               std::shared_ptr<VectorSearchService> search = nullptr,
                                               std::shared_ptr<CurrentWallet> wallet = nullptr) {
    auto s = std::make_unique<AgentChatService>(AgentChatServiceDeps{
        .events = events_,
        .db = db_,
        .vector_search = std::move(search),
        .threads = std::make_shared<ThreadManagementService>(db_, &clock_),
        .tools = tools_,
        .time = &clock_,
        .ledger = std::move(ledger),
        .wallet = std::move(wallet),
        .treasury_address = [] { return std::string("0xTreasury"); }});
    return s;
  }
  // Reads a result set as text so that a test can compare it with a literal. SQL NULL becomes the
  // upper-case word NULL, which keeps it apart from a column holding the JSON text null. A failing
  // query is recorded as a test failure, and the rows read until then are returned.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto st = Svc().DB()->Query(ctx_, sql, {}, [&](const database::Row& r) -> base::Result<bool> {
      std::vector<std::string> row;
      for (int i = 0; i < r.ColumnCount(); ++i) row.push_back(r.IsNull(i) ? "NULL" : r.Text(i));
      out.push_back(std::move(row));
      return true;
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  // Event types in the order they were sent. A payload without a type shows up as an empty string
  // rather than being dropped, so it still spoils an exact comparison.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const auto& e : events_->Events()) out.push_back(base::Json::parse(e.payload).value("type", ""));
    return out;
  }
  // The newest event, which is the completion once a turn has ended. At least one event must have
  // been recorded, because back() on an empty list is undefined.
  base::Json Last() { return base::Json::parse(events_->Events().back().payload); }
  // The wallet of the account Request() names. Without a ledger the tests give no wallet:
  // an unledgered turn never asks for one.
  static std::shared_ptr<CurrentWallet> UserWallet() { return std::make_shared<FakeWallet>("0xUser"); }
  // Names no topic, so the first turn gets one made for it; a test that wants a second turn in the
  // same topic copies topic_id from the completion. The assistant id is fixed so that rows can be
  // looked up as am-1.
  static ChatRequest Request(std::string message = "hello") {
    return ChatRequest{.SessionID = "s1", .UserID = "0xUser", .Message = std::move(message),
                       .MessageAssistantID = "am-1"};
  }

  SteppingClock clock_;
  testkit::RecordingSink sink_;
  // The sink that NewService hands out and that the helpers read. A test with several cases points
  // it at a fresh sink for each, so EventTypes and Last see that case alone; the replacement has
  // to live as long as the helpers are used.
  testkit::RecordingSink* events_ = &sink_;
  std::shared_ptr<database::Service> db_;
  std::shared_ptr<orvane::ToolRegistry> tools_ = orvane::NewToolRegistry();
};

TEST_F(ChatTurnTest, APlainReplyIsStreamedStoredAndKeptInTheHistoryOnce) {
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  // The think block arrives in the same text stream as the answer. It must be cut from the visible
  // content, and the remaining pieces join to "Hi there".
  model->AddStream(ot::TextAnswer({"<think>hm</think>", "Hi ", "there"}, {.input_tokens = 7, .output_tokens = 3,
                                                                         .total_tokens = 10}));
  service->SetChatModel(model);

  ASSERT_TRUE(service->ChatRealStream(ctx_, Request()));

  const auto types = EventTypes();
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types.back(), "complete");
  const auto done = Last();
  EXPECT_EQ(done["content"], "Hi there");
  EXPECT_EQ(done["message_id"], "am-1");
  EXPECT_EQ(done["usage"].dump(), R"({"totalInputTokens":7,"totalOutputTokens":3,"totalTokens":10})");
  EXPECT_FALSE(done.value("topic_id", "").empty());

  // The user's text reaches the model once: as the prompt, not also in the history.
  const auto calls = model->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  int user_messages = 0;
  // Adds one for each prompt message whose role is user, as the comparison converts to 0 or 1.
  for (const auto& m : calls[0].prompt) user_messages += m.role == "user";
  EXPECT_EQ(user_messages, 1);

  // When both rows carry the same created_at, the role decides: in descending order user comes
  // before assistant.
  EXPECT_EQ(Rows("SELECT role, content FROM messages ORDER BY created_at, role DESC"),
            (std::vector<std::vector<std::string>>{{"user", "hello"}, {"assistant", "Hi there"}}));
  // Lower-case null is JSON text stored in the column; a real SQL NULL would read NULL here. It
  // also shows that text inside think tags is dropped and not saved as reasoning.
  EXPECT_EQ(Rows("SELECT tools, reasoning FROM messages WHERE id = 'am-1'"),
            (std::vector<std::vector<std::string>>{{"null", "null"}}));
  // The cached history: the user message and the step's assistant message, nothing more.
  EXPECT_THAT(service->CachedSession("s1")->Snapshot().Messages, SizeIs(2));
}

TEST_F(ChatTurnTest, AToolCallThenTextStoresTheToolRowAndResultsFollowTheirCalls) {
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  // The first stream ends with the tool-calls finish reason, which makes the agent run the tool
  // and call the model again; the second stream is that next call's answer.
  model->AddStream(ot::StreamScript{.steps = {{.part = ot::ToolCallStreamPart("c1", "calculate",
                                                                               R"({"expression":"2+2"})")},
                                              {.part = ot::FinishPart(std::string(orvane::kFinishToolCalls),
                                                                      {.total_tokens = 5})}}});
  model->AddStream(ot::TextAnswer({"2+2 is 4."}, {.total_tokens = 6}));
  service->SetChatModel(model);

  ASSERT_TRUE(service->ChatRealStream(ctx_, Request("what is 2+2")));

  const auto done = Last();
  EXPECT_EQ(done["content"], "2+2 is 4.");
  ASSERT_EQ(done["tools"].size(), 1u);
  // The tool row's id is built from the assistant message id and the call's position: am-1 and
  // index 0 give am-1_tool_0.
  EXPECT_EQ(done["tools"][0]["id"], "am-1_tool_0");
  // Usage is summed over both model calls: 5 + 6 = 11.
  EXPECT_EQ(done["usage"]["totalTokens"], 11);
  // The tool's result is stored as JSON, so the string 4 keeps its quotation marks.
  EXPECT_EQ(Rows("SELECT content FROM messages WHERE role = 'tool'"),
            (std::vector<std::vector<std::string>>{{"\"4\""}}));

  // The history ends on the final answer, and every tool call is followed by its result.
  const auto history = service->CachedSession("s1")->Snapshot().Messages;
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().role, "assistant");
  std::vector<std::string> roles;
  for (const auto& m : history) roles.push_back(m.role);
  // The exact order matters, not just the last role: the assistant message that asks for the tool,
  // the tool's result, then the final answer. A result parted from its call would break the
  // history for the next turn.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
}

TEST_F(ChatTurnTest, ReasoningIsKeptWithTheReplyAndAThinkOnlyReplyStoresNothingVisible) {
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  auto reasoned = ot::TextAnswer({"Answer."});
  // Puts the reasoning parts ahead of the text parts TextAnswer made. The two deltas share the id
  // r and must come out joined: "Think" and "ing." give "Thinking."
  reasoned.steps.insert(reasoned.steps.begin(), {{.part = ot::ReasoningStart("r")},
                                                 {.part = ot::ReasoningDelta("r", "Think")},
                                                 {.part = ot::ReasoningDelta("r", "ing.")},
                                                 {.part = ot::ReasoningEnd("r")}});
  model->AddStream(reasoned);
  model->AddStream(ot::TextAnswer({"<think>only this</think>"}));
  service->SetChatModel(model);

  ASSERT_TRUE(service->ChatRealStream(ctx_, Request()));
  auto done = Last();
  EXPECT_EQ(done["content"], "Answer.");
  EXPECT_EQ(done["reasoning"]["content"], "Thinking.");
  EXPECT_THAT(Rows("SELECT reasoning FROM messages WHERE id = 'am-1'")[0][0], HasSubstr(R"("content":"Thinking.")"));

  auto second = Request("again");
  // A new assistant id keeps the second reply's row apart from the first, and the copied topic
  // makes it continue the same conversation.
  second.MessageAssistantID = "am-2";
  second.TopicID = done["topic_id"];
  ASSERT_TRUE(service->ChatRealStream(ctx_, second));
  done = Last();
  // With nothing visible left, the completion omits the content key altogether, whereas the row is
  // still written, with an empty content.
  EXPECT_FALSE(done.contains("content")) << done.dump();
  EXPECT_EQ(Rows("SELECT content FROM messages WHERE id = 'am-2'"), (std::vector<std::vector<std::string>>{{""}}));
}

// Whether a title is asked for is read from the log, so the wording of these two messages is part
// of what the test depends on. The user message count is 1, 2 and 3 over the three turns, which
// gives asked, asked, skipped.
TEST_F(ChatTurnTest, ATitleIsAskedOnTheFirstTwoExchangesOnly) {
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  for (int i = 0; i < 3; ++i) model->AddStream(ot::TextAnswer({"ok"}));
  service->SetChatModel(model);
  testkit::LogCapture logs;
  auto request = Request();
  for (int turn = 1; turn <= 3; ++turn) {
    ASSERT_TRUE(service->ChatRealStream(ctx_, request));
    // The first turn runs without a topic; later ones must reuse the one it made, or each would
    // start a conversation of its own and count a single user message.
    request.TopicID = Last()["topic_id"];
  }
  std::vector<std::string> checks;
  for (const auto& m : logs.messages()) {
    if (m.find("[TITLE CHECK] Conditions met") != std::string::npos) checks.push_back("asked");
    if (m.find("[TITLE CHECK] Skipped - not first turn (userMsgCount=3") != std::string::npos) checks.push_back("skipped");
  }
  EXPECT_EQ(checks, (std::vector<std::string>{"asked", "asked", "skipped"}));
}

TEST_F(ChatTurnTest, WithoutAnAssistantIdTheEventsCarryNoneAndTheRowsAGeneratedOne) {
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  model->AddStream(ot::StreamScript{.steps = {{.part = ot::ToolCallStreamPart("c1", "calculate", "{}")},
                                              {.part = ot::FinishPart(std::string(orvane::kFinishToolCalls))}}});
  model->AddStream(ot::TextAnswer({"done"}));
  service->SetChatModel(model);
  auto request = Request();
  request.MessageAssistantID = "";

  ASSERT_TRUE(service->ChatRealStream(ctx_, request));
  // A missing key would parse as null and differ from the empty string, so this also requires
  // message_id to be present in each event.
  for (const auto& e : events_->Events()) EXPECT_EQ(base::Json::parse(e.payload)["message_id"], "") << e.payload;
  const auto ids = Rows("SELECT id FROM messages WHERE role = 'assistant'");
  ASSERT_THAT(ids, SizeIs(1));
  // The generated value can't be predicted, so its length is checked here and the value itself is
  // then used to work out the id of the tool row.
  EXPECT_EQ(ids[0][0].size(), 36u);
  EXPECT_EQ(Last()["tools"][0]["id"], ids[0][0] + "_tool_0");
}

TEST_F(ChatTurnTest, AModelThatKeepsCallingToolsStopsAfterTenSteps) {
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  // Twelve tool-calling streams are queued against a limit of ten, so the turn ends at the step
  // limit and not because the script ran out. Reaching the limit still counts as success, and the
  // ten calls made are reported.
  for (int i = 0; i < 12; ++i) {
    model->AddStream(ot::StreamScript{
        .steps = {{.part = ot::ToolCallStreamPart("c" + std::to_string(i), "calculate", "{}")},
                  {.part = ot::FinishPart(std::string(orvane::kFinishToolCalls))}}});
  }
  service->SetChatModel(model);
  ASSERT_TRUE(service->ChatRealStream(ctx_, Request()));
  EXPECT_THAT(model->Calls(), SizeIs(10));
  EXPECT_EQ(Last()["tools"].size(), 10u);
}

// Each failure must still send a start and a complete, so the page isn't left waiting, and must
// return an error to the caller. The user's message is stored in each case, even when the turn is
// refused before the model runs.
TEST_F(ChatTurnTest, FailedTurnsTellThePageAndStoreOnlyTheUserMessage) {
  struct Case {
    std::string name;
    bool model;
    bool fail_run;
    bool ledger;
    std::string error;
    std::string content;
    std::string error_type;  // "" when the completion carries none
  };
  const std::vector<Case> cases = {
      {"no model", false, false, false, "no language model available", "Error: No language model available",
       "ConfigError"},
      {"failing run", true, true, false, "agent execution failed: provider down", "Error: provider down", "LLMError"},
      {"balance too low", true, false, true, "insufficient balance: ",
       "❌ Insufficient balance. Please deposit USDT to continue using AI services.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, and the final check expects a single user row, so what the
    // previous case stored has to go first.
    ASSERT_TRUE(Svc().DB()->Exec(ctx_, "DELETE FROM messages", {}));
    testkit::RecordingSink sink;
    events_ = &sink;
    auto ledger = std::make_shared<testing::FakeLedger>();
    // The wallet is given in each case, but only the last case has a ledger. That ledger holds no
    // funds for the wallet's address, which is what makes the balance too low.
    auto service = NewService(c.ledger ? ledger : nullptr, nullptr, UserWallet());
    auto model = std::make_shared<ot::ScriptedModel>();
    // The plain error must end the turn at once. Were it retried, the next call would pick up the
    // "never" answer and the turn would succeed.
    if (c.fail_run) model->AddStream(ot::StreamScript{.start_error = base::Error("provider down")});
    model->AddStream(ot::TextAnswer({"never"}));
    if (c.model) service->SetChatModel(model);

    auto st = service->ChatRealStream(ctx_, Request());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    EXPECT_EQ(EventTypes(), (std::vector<std::string>{"start", "complete"}));
    const auto done = Last();
    EXPECT_EQ(done["content"], c.content);
    // An absent error object reads as an empty type; a refused balance is told to the page through
    // the content alone.
    EXPECT_EQ(done.contains("error") ? done["error"]["type"].get<std::string>() : "", c.error_type);
    EXPECT_EQ(Rows("SELECT role FROM messages"), (std::vector<std::vector<std::string>>{{"user"}}));
  }
}

TEST_F(ChatTurnTest, AFundedTurnIsCheckedAndBilledToTheTreasury) {
  auto ledger = std::make_shared<testing::FakeLedger>();
  ledger->SetBalance("0xUser", MicroUSDT(10'000'000));
  auto service = NewService(ledger, nullptr, UserWallet());
  auto model = std::make_shared<ot::ScriptedModel>();
  model->AddStream(ot::TextAnswer({"ok"}, {.total_tokens = 2'000'000}));
  service->SetChatModel(model);

  ASSERT_TRUE(service->ChatRealStream(ctx_, Request()));
  // Billing is finished separately from the reply, so the ledger may be read only after this
  // returns; an empty result means no job is left over.
  EXPECT_THAT(service->FinishBillingJobs(std::chrono::seconds(30)), IsEmpty());
  // 2,000,000 tokens cost 2,000,000 micro USDT here: 10,000,000 - 2,000,000 = 8,000,000.
  EXPECT_EQ(ledger->Balance("0xUser"), MicroUSDT(8'000'000));
  ASSERT_THAT(ledger->Rewards(), SizeIs(1));
  // The contributor is the address returned by the treasury_address callback in NewService.
  EXPECT_EQ(ledger->Rewards()[0].contributor, "0xTreasury");
}

// The page names the account, but only the unlocked wallet is checked and billed.
TEST_F(ChatTurnTest, OnlyTheUnlockedWalletIsCheckedAndBilled) {
  // One combination of the wallet's address and the account the page names. When error is set the
  // turn must be refused with no model call and no movement on the ledger; when it is empty the
  // turn must succeed.
  struct Case {
    std::string name;
    std::shared_ptr<CurrentWallet> wallet;
    std::string user_id;
    // The text the ledger fails a deduction with; unset lets deductions through.
    std::optional<std::string> fail_deduct;
    std::string error;  // "" when the turn succeeds
  };
  const auto wallet = [](std::optional<std::string> a) { return std::make_shared<FakeWallet>(std::move(a)); };
  const std::vector<Case> cases = {
      {"no wallet service", nullptr, "0xAbC", {}, "insufficient balance: no unlocked wallet"},
      {"wallet locked", wallet(std::nullopt), "0xAbC", {}, "insufficient balance: no unlocked wallet"},
      {"another account named", wallet("0xAbC"), "0xOther", {},
       "insufficient balance: user_id does not match the unlocked wallet"},
      {"empty user_id", wallet("0xAbC"), "", {}, "insufficient balance: insufficient balance: have 0 micro USDT"},
      {"own account in other case", wallet("0xAbC"), "0XABC", {}, ""},
      {"failed deduction", wallet("0xAbC"), "0xabc", "ledger offline", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RecordingSink sink;
    events_ = &sink;
    auto ledger = std::make_shared<testing::FakeLedger>();
    ledger->fail_deduct = c.fail_deduct;
    // Every address the page could name is funded, so only the wallet rule can refuse.
    for (const auto* a : {"0xAbC", "0XABC", "0xabc", "0xOther"}) ledger->SetBalance(a, MicroUSDT(10'000'000), "0xRef");
    auto service = NewService(ledger, nullptr, c.wallet);
    auto model = std::make_shared<ot::ScriptedModel>();
    model->AddStream(ot::TextAnswer({"ok"}, {.total_tokens = 2'000'000}));
    service->SetChatModel(model);
    auto request = Request();
    request.UserID = c.user_id;

    auto st = service->ChatRealStream(ctx_, request);
    // Waited for in refused cases too, so the ledger checks below can't run ahead of a charge that
    // should not have been made.
    EXPECT_THAT(service->FinishBillingJobs(std::chrono::seconds(30)), IsEmpty());
    const auto done = Last();
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
      EXPECT_EQ(done["content"], "❌ Insufficient balance. Please deposit USDT to continue using AI services.");
      EXPECT_FALSE(done.contains("error"));
      EXPECT_THAT(model->Calls(), IsEmpty());
      EXPECT_THAT(ledger->Rewards(), IsEmpty());
      // The ledger keeps each spelling of the address as an account of its own, so a charge under
      // a wrong spelling would show up here.
      for (const auto* a : {"0xAbC", "0XABC", "0xabc", "0xOther"}) EXPECT_EQ(ledger->Balance(a), MicroUSDT(10'000'000));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(done["content"], "ok");
    // Deduction, debt, referrer and reward all go to the wallet's own spelling of its address.
    EXPECT_EQ(ledger->Balance("0xAbC"), MicroUSDT(c.fail_deduct ? 10'000'000 : 8'000'000));
    // The spelling the page sent must stay untouched. This holds only because the succeeding cases
    // use a user_id spelled differently from the wallet's 0xAbC; a case with the same spelling
    // would need another check.
    EXPECT_EQ(ledger->Balance(c.user_id), MicroUSDT(10'000'000));
    // A deduction that fails after the reply doesn't fail the turn: the amount is recorded as a
    // debt of the wallet's address, and the reward is still given.
    if (c.fail_deduct) {
      ASSERT_THAT(ledger->Debts(), SizeIs(1));
      EXPECT_EQ(ledger->Debts()[0].user, "0xAbC");
    } else {
      EXPECT_THAT(ledger->Debts(), IsEmpty());
    }
    ASSERT_THAT(ledger->Rewards(), SizeIs(1));
    EXPECT_EQ(ledger->Rewards()[0].user, "0xAbC");
    EXPECT_EQ(ledger->Rewards()[0].referrer, "0xRef");
  }
}

TEST_F(ChatTurnTest, AnAttachedFileWithoutSearchIsIgnoredAndAnUnknownOneIsWaitedForAMinute) {
  // No vector search: nothing is gathered, no wait.
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  model->AddStream(ot::TextAnswer({"ok"}));
  service->SetChatModel(model);
  auto request = Request();
  request.FileIDs = {"f1"};
  ASSERT_TRUE(service->ChatRealStream(ctx_, request));
  EXPECT_FALSE(Last().contains("chunksList"));
  EXPECT_EQ(clock_.sleeps, 0);

  // The wait itself: a short document without a marker is polled until the minute is out.
  ASSERT_TRUE(Svc().DB()->Exec(
      ctx_, "INSERT INTO files (id, file_type, name, size, url) VALUES ('f1', 'image', 'cat.png', 1, 'u')", {}));
  // Eighty characters of filler: the document exists, but its content doesn't count as ready, so
  // the wait keeps polling.
  ASSERT_TRUE(Svc().DB()->Exec(ctx_,
                               "INSERT INTO documents (id, content, file_type, total_char_count, total_line_count, "
                               "source_type, source, file_id) VALUES ('d1', '" +
                                   std::string(80, 'x') + "', 'image', 80, 1, 'file', 'x', 'f1')",
                               {}));
  EXPECT_EQ(service->WaitForDocumentContent(ctx_, "f1", kDocumentWaitLimit), std::nullopt);
  // Each sleep moves the clock by two seconds, and 30 x 2 s uses up the minute.
  EXPECT_EQ(clock_.sleeps, 30);  // polls at 0, 2, ..., 58 s

  ASSERT_TRUE(Svc().DB()->Exec(
      ctx_, "UPDATE documents SET content = 'Image Description (AI Generated): a cat', filename = 'cat.png'", {}));
  // The new content has 39 characters, fewer than the 80 that were not enough before, so it is the
  // description marker and not the length that ends the wait.
  auto chunk = service->WaitForDocumentContent(ctx_, "f1", kDocumentWaitLimit);
  ASSERT_TRUE(chunk);
  // The chunk stands for the whole document: it carries the document's id and a fixed similarity
  // of 1.0, not a score from a search.
  EXPECT_EQ(chunk->ID, "d1");
  EXPECT_EQ(chunk->Filename, "cat.png");
  EXPECT_EQ(chunk->Similarity, 1.0);

  // A missing document ends the wait at once.
  EXPECT_EQ(service->WaitForDocumentContent(ctx_, "nope", kDocumentWaitLimit), std::nullopt);
}

// As at shutdown: the page call's context ends while the turn runs. The run fails with
// the context's error, and nothing of the reply is stored.
TEST_F(ChatTurnTest, ACancelledCallEndsTheRunAndStoresNoReply) {
  // Only the derived context is cancelled; ctx_ stays live, so the queries after the turn still
  // work.
  auto [call_ctx, cancel] = base::WithCancel(ctx_);
  ASSERT_TRUE(tools_->Register(orvane::NewSimpleTool(
      "stop", "ends the call", {}, {}, false,
      [cancel = cancel](const base::Ctx&, const std::map<std::string, std::string>&) -> base::Result<std::string> {
        // Ends the call from inside the run and then returns a normal result. The tool itself
        // succeeds, so the failure can only come from the ended context.
        cancel();
        return std::string("4");
      })));
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  model->AddStream(ot::StreamScript{.steps = {{.part = ot::ToolCallStreamPart("c1", "stop", "{}")},
                                              {.part = ot::FinishPart(std::string(orvane::kFinishToolCalls))}}});
  model->AddStream(ot::TextAnswer({"never"}));
  service->SetChatModel(model);

  auto st = service->ChatRealStream(call_ctx, Request());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent execution failed: context canceled");
  EXPECT_EQ(Last()["error"]["type"], "LLMError");
  // The user's message was stored before the run began; the tool result that came back is not
  // stored, and neither is a reply. The completion checked above still reaches the page despite
  // the ended context.
  EXPECT_EQ(Rows("SELECT role FROM messages"), (std::vector<std::vector<std::string>>{{"user"}}));
}

TEST_F(ChatTurnTest, ChunksFoundForAnAttachedFileReachThePromptTheCompletionAndTheLinks) {
  // Declared before the store so that it is removed after it; the store's extension directory lies
  // inside.
  testkit::TempDir dir{"chatturn"};
  auto opened = NewDuckDBStore("", 2, {.extension_directory = (dir.path() / "ext").string()});
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<DuckDBStore> store = std::move(*opened);
  auto embedder = std::make_shared<testing::FakeEmbedder>(2);
  // The question gets the same vector as the chunk below, which makes that chunk an exact match.
  // The text must equal the request's message, and the vectors must have the two dimensions the
  // store was opened with.
  embedder->Set("what does it say", {1, 0});
  auto search = NewVectorSearchService(Svc().DB(), store, embedder);
  ASSERT_TRUE(search);
  auto file = Svc().Queries().CreateFile(ctx_, {.FileType = "text/plain", .Name = "notes.txt", .Size = 1, .Url = "u"});
  ASSERT_TRUE(file);
  gen::CreateDocumentParams doc{.FileType = "txt", .SourceType = "file", .Source = "s"};
  doc.FileID = database::Text(file->ID);
  auto document = Svc().Queries().CreateDocument(ctx_, doc);
  ASSERT_TRUE(document);
  // A chunk lives in two places under one id: its text here in the main database, its vector in
  // the DuckDB store. Search finds the id by vector, and the text for the prompt is then read by
  // that id, so both must say k1.
  ASSERT_TRUE(Svc().Queries().CreateChunk(ctx_, {.ID = "k1",
                                                 .DocumentID = database::Text(document->ID),
                                                 .Text = database::Text("the reindeer migrate north"),
                                                 .ChunkIndex = database::NullInt64{.Int64 = 0, .Valid = true}}));
  ASSERT_TRUE(store->UpsertVector(ctx_, "k1", file->ID, {1, 0}));

  auto service = NewService(nullptr, std::shared_ptr<VectorSearchService>(std::move(*search)));
  auto model = std::make_shared<ot::ScriptedModel>();
  model->AddStream(ot::TextAnswer({"It says the reindeer migrate."}));
  service->SetChatModel(model);
  auto request = Request("what does it say");
  request.FileIDs = {file->ID};
  ASSERT_TRUE(service->ChatRealStream(ctx_, request));

  const auto done = Last();
  ASSERT_EQ(done["chunksList"].size(), 1u) << done.dump();
  EXPECT_EQ(done["chunksList"][0]["id"], "k1");
  // The document was created without a filename, so this name comes from the file's row.
  EXPECT_EQ(done["chunksList"][0]["filename"], "notes.txt");
  // Kept in a variable because the two references below point into it.
  const auto calls = model->Calls();
  const auto& prompt = calls[0].prompt.back();
  const auto& text = std::get<orvane::TextPart>(prompt.content[0]).text;
  EXPECT_THAT(text, HasSubstr("## Relevant Context from Attached Files:"));
  EXPECT_THAT(text, HasSubstr("the reindeer migrate north"));
  EXPECT_EQ(Rows("SELECT chunk_id FROM message_query_chunks"), (std::vector<std::vector<std::string>>{{"k1"}}));
  // Search found a chunk, so there was no need to poll for the document's content.
  EXPECT_EQ(clock_.sleeps, 0);
  ASSERT_TRUE(store->Close());
}

// The files the session's agent has enabled are searched with the attached ones, each
// once; a disabled one is not.
TEST_F(ChatTurnTest, TheAgentsEnabledFilesJoinTheAttachedOnes) {
  testkit::TempDir dir{"chatturn"};
  auto opened = NewDuckDBStore("", 2, {.extension_directory = (dir.path() / "ext").string()});
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<DuckDBStore> store = std::move(*opened);
  auto embedder = std::make_shared<testing::FakeEmbedder>(2);
  // Any text gets this vector, as the test doesn't care what is embedded: no vectors are stored,
  // and the chunks have to come from the documents.
  embedder->SetFallback([](const std::string&) { return std::vector<float>{1, 0}; });
  auto search = NewVectorSearchService(Svc().DB(), store, embedder);
  ASSERT_TRUE(search);
  // Search knows none of them, so each is read from its described document.
  const std::vector<std::string> setup = {
      "INSERT INTO sessions (id, title) VALUES ('s1', 'chat')",
      "INSERT INTO agents (id, title) VALUES ('a1', 'helper')",
      "INSERT INTO agents_to_sessions (agent_id, session_id) VALUES ('a1', 's1')",
  };
  for (const auto& sql : setup) ASSERT_TRUE(Svc().DB()->Exec(ctx_, sql, {})) << sql;
  // The described content makes each document ready on the first look, so the turn never sleeps.
  // f1 is both attached and enabled for the agent, f2 is only enabled, and f3 is disabled.
  for (const auto* id : {"f1", "f2", "f3"}) {
    ASSERT_TRUE(Svc().DB()->Exec(ctx_, fmt::format("INSERT INTO files (id, file_type, name, size, url) VALUES "
                                                   "('{0}', 'image', '{0}.png', 1, 'u')", id), {}));
    ASSERT_TRUE(Svc().DB()->Exec(ctx_, fmt::format("INSERT INTO documents (id, content, file_type, total_char_count, "
                                                   "total_line_count, source_type, source, file_id, filename) VALUES "
                                                   "('d-{0}', 'Image Description (AI Generated): {0}', 'image', 1, 1, "
                                                   "'file', 'x', '{0}', '{0}.png')", id), {}));
  }
  ASSERT_TRUE(Svc().DB()->Exec(ctx_, "INSERT INTO agents_files (file_id, agent_id, enabled) VALUES ('f1', 'a1', 1), "
                                     "('f2', 'a1', 1), ('f3', 'a1', 0)", {}));
  auto service = NewService(nullptr, std::shared_ptr<VectorSearchService>(std::move(*search)));
  auto model = std::make_shared<ot::ScriptedModel>();
  model->AddStream(ot::TextAnswer({"ok"}));
  service->SetChatModel(model);
  auto request = Request();
  request.FileIDs = {"f1"};
  ASSERT_TRUE(service->ChatRealStream(ctx_, request));

  const auto done = Last();
  std::vector<std::string> files;
  for (const auto& c : done["chunksList"]) files.push_back(c["fileId"]);
  // f1 appears once although it was named twice, f2 joins through the agent, and f3 is left out.
  EXPECT_EQ(files, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(clock_.sleeps, 0);
  ASSERT_TRUE(store->Close());
}

// A turn on a thread starts from the thread's messages: one that already holds two user
// messages is past its first exchanges and gets no title.
TEST_F(ChatTurnTest, AThreadHoldingSeveralUserMessagesGetsNoTitle) {
  // Two user messages are already on the thread; the new question makes three, the count the skip
  // message is expected to report.
  const std::vector<std::string> setup = {
      "INSERT INTO sessions (id, title) VALUES ('s1', 'chat')",
      "INSERT INTO topics (id, title, session_id, created_at, updated_at) VALUES ('t1', 'topic', 's1', 1, 1)",
      "INSERT INTO threads (id, title, type, topic_id, source_message_id) VALUES ('th1', 'th', 'standalone', 't1', 'm0')",
      "INSERT INTO messages (id, role, content, session_id, topic_id, thread_id, created_at, updated_at) VALUES "
      "('m1', 'user', 'first', 's1', 't1', 'th1', 1, 1), ('m2', 'assistant', 'one', 's1', 't1', 'th1', 2, 2), "
      "('m3', 'user', 'second', 's1', 't1', 'th1', 3, 3), ('m4', 'assistant', 'two', 's1', 't1', 'th1', 4, 4)",
  };
  for (const auto& sql : setup) ASSERT_TRUE(Svc().DB()->Exec(ctx_, sql, {})) << sql;
  auto service = NewService();
  auto model = std::make_shared<ot::ScriptedModel>();
  model->AddStream(ot::TextAnswer({"three"}));
  service->SetChatModel(model);
  testkit::LogCapture logs;
  auto request = Request("third");
  request.TopicID = "t1";
  request.ThreadID = "th1";
  ASSERT_TRUE(service->ChatRealStream(ctx_, request));

  // The model saw the thread before the new question.
  const auto calls = model->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  std::vector<std::string> roles;
  for (const auto& m : calls[0].prompt) {
    // System messages are left out, so the comparison covers only the conversation: four stored
    // messages, then the new question.
    if (m.role != "system") roles.push_back(m.role);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user"}));
  // Both flags are needed: a turn that never reached the title check would also leave asked false.
  bool asked = false, skipped = false;
  for (const auto& m : logs.messages()) {
    asked = asked || m.find("[TITLE CHECK] Conditions met") != std::string::npos;
    skipped = skipped || m.find("[TITLE CHECK] Skipped - not first turn (userMsgCount=3") != std::string::npos;
  }
  EXPECT_FALSE(asked);
  EXPECT_TRUE(skipped);
  EXPECT_EQ(Rows("SELECT thread_id FROM messages WHERE id = 'am-1'"), (std::vector<std::vector<std::string>>{{"th1"}}));
}

// A model that is refused once with 429, then answers: the agent retries a plain model
// itself, but leaves a chain to its own fallback and makes one attempt.
TEST_F(ChatTurnTest, OnlyAPlainChatModelIsRetriedByTheTurn) {
  for (const bool chained : {false, true}) {
    SCOPED_TRACE(chained ? "chain" : "plain");
    testkit::RecordingSink sink;
    events_ = &sink;
    auto service = NewService();
    auto model = std::make_shared<ot::ScriptedModel>();
    // The refusal comes before any part is streamed. A second attempt would get the "ok" answer,
    // so the number of calls shows whether the turn was retried.
    model->AddStream(ot::StreamScript{
        .start_error = orvane::ProviderError{.message = "slow down", .status_code = 429}.ToError()});
    model->AddStream(ot::TextAnswer({"ok"}));
    std::shared_ptr<orvane::LanguageModel> chat = model;
    if (chained) {
      // The chain holds just this one model, so it has nothing to fall back on, and the turn fails
      // after a single call.
      auto chain = orvane::NewChain({model});
      ASSERT_TRUE(chain) << chain.error().message();
      chat = *chain;
    }
    service->SetChatModel(chat);
    auto st = service->ChatRealStream(ctx_, Request());
    if (chained) {
      EXPECT_FALSE(st);
      EXPECT_THAT(model->Calls(), SizeIs(1));
      EXPECT_EQ(Last()["error"]["type"], "LLMError");
    } else {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_THAT(model->Calls(), SizeIs(2));
      EXPECT_EQ(Last()["content"], "ok");
    }
  }
}

// The chain gives up on a model that broke off mid-answer and streams the next one's
// whole answer after what had gone out. The page saw the abandoned beginning as it
// streamed; the stored reply and "complete" hold only the answer that finished.
TEST_F(ChatTurnTest, AnAnswerAbandonedByTheChainIsNotStored) {
  auto service = NewService();
  auto first = std::make_shared<ot::ScriptedModel>("first");
  // The text is sent and then the stream breaks without closing it, so the page has already
  // received half an answer when the chain moves on to the second model.
  first->AddStream(ot::StreamScript{.steps = {{.part = ot::TextStart("a")},
                                              {.part = ot::TextDelta("a", "Abandoned half")},
                                              {.part = ot::ErrorPart(base::Error("connection reset"))}}});
  auto second = std::make_shared<ot::ScriptedModel>("second");
  second->AddStream(ot::TextAnswer({"Hello ", "world."}));
  auto chain = orvane::NewChain({first, second});
  ASSERT_TRUE(chain) << chain.error().message();
  service->SetChatModel(*chain);

  ASSERT_TRUE(service->ChatRealStream(ctx_, Request()));
  std::vector<std::string> chunks;
  for (const auto& e : events_->Events()) {
    const auto payload = base::Json::parse(e.payload);
    if (payload["type"] == "chunk") chunks.push_back(payload["content"]);
  }
  ASSERT_FALSE(chunks.empty());
  // The abandoned text did go out to the page, which makes the next checks meaningful: the final
  // content has to leave out something that was streamed.
  EXPECT_THAT(chunks.front(), HasSubstr("Abandoned half"));
  EXPECT_EQ(Last()["content"], "Hello world.");
  EXPECT_EQ(Rows("SELECT content FROM messages WHERE id = 'am-1'"),
            (std::vector<std::vector<std::string>>{{"Hello world."}}));
}

// The tags go together with what is between them, line breaks included, and the ends are trimmed.
// An opening tag that is never closed takes the rest of the text with it, so "  answer
// <tool_call>{unclosed" leaves "answer".
TEST(ChatTurnTextTest, ToolCallTagsAreRemoved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a<tool_call>{\"x\":1}</tool_call>b", "ab"},
      {"a<tool_call>x\ny</tool_call> b <tool_call>z</tool_call>c", "a b c"},
      {"  answer <tool_call>{unclosed", "answer"},
      {"<tool_call>only</tool_call>", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripToolCallTags(in), want) << in;
}

TEST(ChatTurnTextTest, TheEstimateCountsAQuarterOfEachTextsBytes) {
  const std::string prompt(1000, 'p'), context(44, 'c');
  // 399 bytes give 100, not the 99 that integer division would, and 400 bytes give 100 as well.
  EXPECT_EQ(EstimateTurnTokens("", std::string(399, 'm'), ""), 100);
  EXPECT_EQ(EstimateTurnTokens("", std::string(400, 'm'), ""), 100);
  EXPECT_EQ(EstimateTurnTokens("", std::string(2000, 'm'), ""), 500);
  // The three texts are added up: 1000 / 4 + 2000 / 4 + 44 / 4 = 250 + 500 + 11 = 761.
  EXPECT_EQ(EstimateTurnTokens(prompt, std::string(2000, 'm'), context), 250 + 500 + 11);
}

}  // namespace
}  // namespace pelto::services
