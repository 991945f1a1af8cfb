/*
 * Drives AgentChatService with a fake ledger and a fake memory and checks what its background jobs
 * leave behind: balances, debts, alerts, rewards, stored exchanges and log lines. The jobs run on
 * other threads, so a test starts them, waits for them and only then reads the results. Billing
 * jobs are waited for through the service's own FinishBillingJobs, while summary and memory jobs
 * belong to the task group given to the service and are waited for with its Join. Fakes are set up
 * before the job that uses them starts, and log capture begins before the lines a test expects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <stdexcept>

#include "builtin/settings.h"
#include "services/agent_chat_service.h"
#include "services/testing/fake_ledger.h"
#include "testkit/capture_sink.h"

namespace pelto::services {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeLedger;

// An upper bound for the joins, not a delay: a test goes on as soon as its jobs are done. The
// tests take an empty join result to mean that nothing was left running.
constexpr auto kWait = std::chrono::seconds(30);

// A memory with two ways to fail: throw_it leaves by an exception before anything is stored, fail
// returns an error after the exchange has been stored.
class FakeMemory final : public ChatMemory {
 public:
  base::Result<std::string> BuildHybridContext(const base::Ctx&, const std::string&,
                                               const std::vector<orvane::Message>&) override {
    return std::string();
  }
  base::Status StoreConversationMemory(const base::Ctx&, const std::string& user_text,
                                       const std::string& reply) override {
    if (throw_it) throw std::runtime_error("memory exploded");
    std::lock_guard lock(mu);
    // Joined into one string so that a test can compare the whole exchange at once: "question" and
    // "answer" become "question|answer".
    stored.emplace_back(user_text + "|" + reply);
    if (fail) return base::Fail(base::Error("vector store closed"));
    return base::Ok();
  }
  base::Status RegisterMemoryTool(orvane::ToolRegistry&) override { return base::Ok(); }

  // Neither flag is guarded by mu, so a test sets them before it starts the job that reads them.
  bool throw_it = false;
  bool fail = false;
  // Guards stored against concurrent jobs. A test may read stored without the lock once it has
  // joined the group that ran them.
  std::mutex mu;
  std::vector<std::string> stored;
};

class TurnJobsTest : public ::testing::Test {
 protected:
  // Fills in only the dependencies a test left unset. The service gets the ledger that ledger_
  // points to at this moment, so a test that wants a fresh one must replace ledger_ first. A
  // service without a ledger or a treasury source can't be made here and is constructed directly.
  std::unique_ptr<AgentChatService> NewService(AgentChatServiceDeps deps = {}) {
    if (!deps.ledger) deps.ledger = ledger_;
    if (!deps.app_tasks) deps.app_tasks = &app_tasks_;
    // Only an empty function is replaced. One that returns an empty address is kept, which the "no
    // treasury address" case relies on.
    if (!deps.treasury_address) deps.treasury_address = [] { return std::string("0xTreasury"); };
    return std::make_unique<AgentChatService>(std::move(deps));
  }
  // Makes a session with fixed ids whose messages have a role but no content, since only their
  // number matters to these tests.
  std::shared_ptr<AgentSession> Session(int messages) {
    AgentSessionState state;
    for (int i = 0; i < messages; ++i) state.messages.push_back({.role = "user"});
    return std::make_shared<AgentSession>("s1", "0xUser", "", database::generated::Session{.ID = "s1"}, state);
  }
  // Runs the service's billing jobs to their end.
  void FinishBilling(AgentChatService& service) { EXPECT_THAT(service.FinishBillingJobs(kWait), IsEmpty()); }

  // Shared by the fixture and the service, so a test can still inspect it after the jobs are done.
  // Tests with several cases put a new one here for each case, so that counts start from zero.
  std::shared_ptr<FakeLedger> ledger_ = std::make_shared<FakeLedger>();
  // Services get a plain pointer to this group. It outlives them because they are locals of the
  // test body, destroyed before the fixture.
  base::TaskGroup app_tasks_;
};

// At the fake's default rate a token costs one micro USDT, so 1500 tokens take 10000 down to 8500.
// The exact list of log lines also fixes the order: first the deduction, then the reward.
TEST_F(TurnJobsTest, ASuccessfulChargeLowersTheBalanceAndRecordsTheReward) {
  ledger_->SetBalance("0xUser", 10'000);
  auto service = NewService();
  testkit::LogCapture logs;
  service->StartTurnBilling(ModelUsage{.TotalInputTokens = 1000, .TotalOutputTokens = 500, .TotalTokens = 1500},
                            "0xUser");
  FinishBilling(*service);
  EXPECT_EQ(ledger_->Balance("0xUser"), 8'500);
  EXPECT_THAT(ledger_->Debts(), IsEmpty());
  // The size check is an ASSERT because the next statement indexes the first element, which must
  // not happen on an empty list.
  ASSERT_EQ(ledger_->Rewards().size(), 1u);
  const auto reward = ledger_->Rewards()[0];
  EXPECT_EQ(reward.contributor, "0xTreasury");
  EXPECT_EQ(reward.user, "0xUser");
  EXPECT_EQ(reward.tokens, 1500);
  EXPECT_THAT(logs.messages(),
              ElementsAre("[BALANCE] Deducted 1500 micro USDT from user 0xUser for 1500 tokens. New balance: 8500 "
                          "micro USDT",
                          "[BALANCE] Recorded reward: 1500 tokens → contributor: 0xTreasury, user: 0xUser (90/5/5 split)"));
}

// A balance of 100 can't cover a cost of 500. The balance stays as it was, and debt and alert
// carry the full 500, not the missing 400. The third case shows that a debt that can't be written
// holds back neither the alert nor the reward.
TEST_F(TurnJobsTest, AFailedChargeLeavesADebtAnAlertAndStillTheReward) {
  struct Case {
    const char* name;
    bool alerts;
    bool debt_fails;
  };
  for (const auto& c : {Case{"alerts configured", true, false}, Case{"no alerter", false, false},
                        Case{"the debt fails too", true, true}}) {
    SCOPED_TRACE(c.name);
    ledger_ = std::make_shared<FakeLedger>();
    ledger_->SetBalance("0xUser", 100);
    ledger_->alerts = c.alerts;
    if (c.debt_fails) ledger_->fail_debt = "kv write failed";
    testkit::LogCapture logs;
    auto service = NewService();
    service->StartTurnBilling(ModelUsage{.TotalTokens = 500}, "0xUser");
    FinishBilling(*service);
    EXPECT_EQ(ledger_->Balance("0xUser"), 100);
    // Contains rather than an exact list, because the other lines differ from case to case.
    EXPECT_THAT(logs.messages(),
                Contains("[BALANCE] Failed to deduct balance for user 0xUser: insufficient balance: have 100, need 500"));
    if (c.debt_fails) {
      EXPECT_THAT(ledger_->Debts(), IsEmpty());
      EXPECT_THAT(logs.messages(), Contains("[BALANCE] Failed to record debt for user 0xUser: kv write failed"));
    } else {
      ASSERT_EQ(ledger_->Debts().size(), 1u);
      EXPECT_EQ(ledger_->Debts()[0].user, "0xUser");
      EXPECT_EQ(ledger_->Debts()[0].amount, 500);
      EXPECT_EQ(ledger_->Debts()[0].reason, "insufficient balance: have 100, need 500");
    }
    if (c.alerts) {
      ASSERT_EQ(ledger_->Alerts().size(), 1u);
      EXPECT_EQ(ledger_->Alerts()[0].user, "0xUser");
      // The alert carries its amount as text, the debt as a number.
      EXPECT_EQ(ledger_->Alerts()[0].amount, "500");
      EXPECT_EQ(ledger_->Alerts()[0].error, "insufficient balance: have 100, need 500");
    } else {
      EXPECT_THAT(ledger_->Alerts(), IsEmpty());
    }
    EXPECT_EQ(ledger_->Rewards().size(), 1u);
  }
}

// The zero address counts as no referrer in the log line and its split, yet the reward record
// still holds it as the ledger gave it. The shares add up to 100 either way: 90/5/5 without a
// referrer, 85/5/5/5 with one.
TEST_F(TurnJobsTest, TheRewardLineNamesAReferrerOnlyWhenThereIsOne) {
  struct Case {
    const char* name;
    std::optional<std::string> referrer;  // none: no balance record at all
    std::string line;
  };
  const std::string split3 = "[BALANCE] Recorded reward: 7 tokens → contributor: 0xTreasury, user: 0xUser (90/5/5 split)";
  const std::vector<Case> cases = {
      {"no record", std::nullopt, split3},
      {"the zero address", std::string(kZeroAddress), split3},
      {"a referrer", "0xRef",
       "[BALANCE] Recorded reward: 7 tokens → contributor: 0xTreasury, user: 0xUser, affiliator: 0xRef (85/5/5/5 split)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger_ = std::make_shared<FakeLedger>();
    // Without this call the user has no balance record. The reward must still be recorded then,
    // with an empty referrer.
    if (c.referrer) ledger_->SetBalance("0xUser", 100, *c.referrer);
    testkit::LogCapture logs;
    auto service = NewService();
    service->StartTurnBilling(ModelUsage{.TotalTokens = 7}, "0xUser");
    FinishBilling(*service);
    // The reward line is the last one of the job, so looking at the back leaves out whatever the
    // charge logged before it.
    EXPECT_EQ(logs.messages().back(), c.line);
    ASSERT_EQ(ledger_->Rewards().size(), 1u);
    EXPECT_EQ(ledger_->Rewards()[0].referrer, c.referrer.value_or(""));
  }
  // A failed reward is logged with the treasury address.
  ledger_ = std::make_shared<FakeLedger>();
  ledger_->fail_reward = "store down";
  testkit::LogCapture logs;
  auto service = NewService();
  service->StartTurnBilling(ModelUsage{.TotalTokens = 7}, "0xUser");
  FinishBilling(*service);
  EXPECT_EQ(logs.messages().back(), "[BALANCE] Failed to record job reward for 0xTreasury: store down");
}

// Covers the conditions that stop billing altogether, then a rate of 0, which skips the deduction
// but not the reward.
TEST_F(TurnJobsTest, NothingToChargeStartsNoJobAndAFreeRunIsNotDeducted) {
  struct Case {
    const char* name;
    std::optional<ModelUsage> usage;
    std::string treasury;
  };
  for (const auto& c : {Case{"no usage", std::nullopt, "0xTreasury"}, Case{"0 tokens", ModelUsage{}, "0xTreasury"},
                        Case{"no treasury address", ModelUsage{.TotalTokens = 5}, ""}}) {
    SCOPED_TRACE(c.name);
    ledger_ = std::make_shared<FakeLedger>();
    ledger_->SetBalance("0xUser", 100);
    // The lambda owns a copy of the address, so it doesn't depend on the case object. Being set,
    // it is not replaced by NewService, even when it returns an empty string.
    auto service = NewService({.treasury_address = [t = c.treasury] { return t; }});
    service->StartTurnBilling(c.usage, "0xUser");
    FinishBilling(*service);
    EXPECT_THAT(ledger_->Rewards(), IsEmpty());
    EXPECT_EQ(ledger_->Balance("0xUser"), 100);
  }
  // Without a treasury source nothing is billed, whatever the process-wide settings hold.
  const auto process = builtin::Current();
  // Installs a valid-looking source of treasury addresses for the whole process, to show that the
  // service doesn't fall back on it.
  builtin::Install(builtin::Settings::FromJson(
      base::Json{{"treasury_addresses", {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"}}}));
  ledger_ = std::make_shared<FakeLedger>();
  ledger_->SetBalance("0xUser", 100);
  // Built directly, because NewService would supply the treasury address whose absence is tested
  // here.
  auto sourceless = std::make_unique<AgentChatService>(AgentChatServiceDeps{.ledger = ledger_, .app_tasks = &app_tasks_});
  sourceless->StartTurnBilling(ModelUsage{.TotalTokens = 5}, "0xUser");
  FinishBilling(*sourceless);
  // Restored only after the billing join, so that a job would have run under the installed
  // settings, and before the checks, so that later tests find the settings they expect.
  builtin::Install(*process);
  EXPECT_THAT(ledger_->Rewards(), IsEmpty());
  EXPECT_EQ(ledger_->Balance("0xUser"), 100);

  // Without a ledger nothing is billed, whatever the usage.
  auto unbilled = std::make_unique<AgentChatService>(AgentChatServiceDeps{});
  // The usage would be billable, so the missing ledger is what stops it.
  unbilled->StartTurnBilling(ModelUsage{.TotalTokens = 5}, "0xUser");
  EXPECT_THAT(unbilled->FinishBillingJobs(kWait), IsEmpty());

  // A cost rate of 0: no deduction, so no debt and no alert, but the reward.
  ledger_ = std::make_shared<FakeLedger>();
  ledger_->rate_per_million = 0;
  // Alerts are switched on so that the empty list below means none was raised, not that none could
  // be.
  ledger_->alerts = true;
  auto service = NewService();
  testkit::LogCapture logs;
  service->StartTurnBilling(ModelUsage{.TotalTokens = 50}, "0xUser");
  FinishBilling(*service);
  EXPECT_THAT(ledger_->Debts(), IsEmpty());
  EXPECT_THAT(ledger_->Alerts(), IsEmpty());
  EXPECT_EQ(ledger_->Rewards().size(), 1u);
  // A single matching element means the reward line is the only one, with no line about a
  // deduction.
  EXPECT_THAT(logs.messages(), ElementsAre(HasSubstr("[BALANCE] Recorded reward: 50 tokens")));
}

// Empty fields are written as empty strings and not left out, so the keys are present even in a
// default payload.
TEST_F(TurnJobsTest, TheEmptyPayloadOfThePagesBindings) {
  auto service = NewService();
  EXPECT_EQ(StreamEventJson(service->GetStreamEventPayloadType()), R"({"type":"","session_id":"","message_id":""})");
}

// The rate is first cut to whole millionths, then multiplied by the tokens and divided by 1000000,
// again cutting off the remainder.
TEST_F(TurnJobsTest, TheCostRuleTruncates) {
  EXPECT_EQ(UsageCost(1'000'000, 1), 1'000'000);
  EXPECT_EQ(UsageCost(3, 0.5), 1);              // 3 × 500000 ÷ 1000000 = 1.5
  // 2.0000009 becomes 2000000 millionths, and 1 × 2000000 ÷ 1000000 = 2.
  EXPECT_EQ(UsageCost(1, 2.0000009), 2);        // the rate's millionths are truncated first
  EXPECT_EQ(UsageCost(0, 7), 0);
  // The token count still fits in 64 bits, but the cost of 9 × 10^21 doesn't, so the result type
  // has to be wider.
  EXPECT_EQ(UsageCost(9'000'000'000'000'000'000LL, 1000), MicroUSDT("9000000000000000000000"));  // past 64 bits
}

// Both jobs would wait without end if nothing stopped them. Each has a limit of 20 milliseconds,
// and both must end with a deadline error, not a cancellation.
TEST_F(TurnJobsTest, JobsAreCutOffAtTheirLimits) {
  ledger_->block_deduct = true;
  std::atomic<bool> summary_deadline{false};
  testkit::LogCapture logs;
  auto service = NewService({.auto_summarize =
                                 [&](const base::Ctx& ctx, const std::shared_ptr<AgentSession>&, const std::string&) {
                                   // Returns once the job's context has ended. The error is read
                                   // after that, since it tells which kind of end it was.
                                   ctx.Wait();
                                   summary_deadline = ctx.err() && ctx.err()->Is(base::kErrDeadlineExceeded);
                                 },
                             .job_limits = {.summary = std::chrono::milliseconds(20),
                                            .billing = std::chrono::milliseconds(20)}});
  service->StartSummaryJob(Session(2), "t1");
  service->StartTurnBilling(ModelUsage{.TotalTokens = 5}, "0xUser");
  FinishBilling(*service);
  EXPECT_THAT(app_tasks_.Join(kWait), IsEmpty());
  EXPECT_TRUE(summary_deadline);
  EXPECT_THAT(logs.messages(),
              Contains("[BALANCE] Failed to deduct balance for user 0xUser: context deadline exceeded"));
  EXPECT_EQ(ledger_->Rewards().size(), 1u);  // what the ledger does with an ended context is its own affair
}

// An exception must not leave its job: each one is caught and logged under its own label, and the
// joins still find nothing running.
TEST_F(TurnJobsTest, AThrowInsideAJobIsCaughtAndLogged) {
  auto memory = std::make_shared<FakeMemory>();
  memory->throw_it = true;
  ledger_->throw_in_deduct = true;
  testkit::LogCapture logs;
  auto service = NewService({.auto_summarize = [](const base::Ctx&, const std::shared_ptr<AgentSession>&,
                                                  const std::string&) { throw std::runtime_error("summary exploded"); }});
  // Registration has to come before StartTurnJobs, because a service without a memory integration
  // starts no memory job.
  ASSERT_TRUE(service->RegisterMemoryTool(memory));
  service->StartTurnJobs(Session(2), "t1", {.Message = "q"}, "answer");
  service->StartTurnBilling(ModelUsage{.TotalTokens = 5}, "0xUser");
  FinishBilling(*service);
  EXPECT_THAT(app_tasks_.Join(kWait), IsEmpty());
  const auto messages = logs.messages();
  // The checks don't depend on the order of the lines, since the jobs run independently of one
  // another.
  EXPECT_THAT(messages, Contains("❌ [PANIC] Auto-summarize panic recovered: summary exploded"));
  EXPECT_THAT(messages, Contains("❌ [PANIC] Memory storage panic recovered: memory exploded"));
  EXPECT_THAT(messages, Contains("❌ [PANIC] Balance deduction/recording panic recovered: ledger exploded"));
}

// The summary steps are held at a gate while the live session grows from 20 to 25 messages. They
// must still see 20, which shows that the job works on a copy taken when it was started.
TEST_F(TurnJobsTest, TheSummaryJobSeesTheSessionAsItWasWhenItStarted) {
  std::vector<std::string> calls;
  std::mutex mu;
  std::promise<void> go;
  // Shared, because both steps wait on the same gate and a plain future can be read only once.
  auto gate = go.get_future().share();
  auto step = [&](const char* name) {
    // The name is captured by value because the parameter is gone once step returns. The other
    // captures are references to locals that live until the join.
    return [&, name](const base::Ctx&, const std::shared_ptr<AgentSession>& s, const std::string& topic) {
      gate.wait();
      std::lock_guard lock(mu);
      calls.push_back(fmt::format("{} {} {} {}", name, s->session_id, topic, s->Snapshot().messages.size()));
    };
  };
  auto service = NewService();
  service->SetSummarySteps(step("auto"), step("incremental"));  // as start-up does, once the summariser exists
  auto session = Session(20);
  service->StartTurnJobs(session, "t1", {.Message = "q"}, "answer");  // no memory integration: no memory job
  session->Update([](AgentSessionState& st) { st.messages.resize(25); });  // the next turn goes on
  // Opened only after the update. Opened earlier, a step could run before the session grew and
  // would see 20 messages even without a copy.
  go.set_value();
  EXPECT_THAT(app_tasks_.Join(kWait), IsEmpty());
  // The strict order also requires the automatic step to run before the incremental one.
  EXPECT_THAT(calls, ElementsAre("auto s1 t1 20", "incremental s1 t1 20"));
  EXPECT_EQ(session->Snapshot().messages.size(), 25u);
}

// Each of the two calls lacks the input for one job, so together they give exactly one stored
// exchange and one summary.
TEST_F(TurnJobsTest, TheMemoryJobStoresTheExchangeAndOnlyWhenThereIsAReply) {
  auto memory = std::make_shared<FakeMemory>();
  std::atomic<int> summaries{0};
  auto service = NewService({.auto_summarize = [&](const base::Ctx&, const std::shared_ptr<AgentSession>&,
                                                   const std::string&) { ++summaries; }});
  ASSERT_TRUE(service->RegisterMemoryTool(memory));
  service->StartTurnJobs(Session(2), "", {.Message = "question"}, "answer");  // no topic: no summary job
  service->StartTurnJobs(Session(2), "t1", {.Message = "other"}, "");         // empty reply: no memory job
  EXPECT_THAT(app_tasks_.Join(kWait), IsEmpty());
  EXPECT_THAT(memory->stored, ElementsAre("question|answer"));
  EXPECT_EQ(summaries.load(), 1);

  // A group of its own for the second service, so its job is joined separately. It is declared
  // before that service and therefore outlives it.
  base::TaskGroup more;
  memory->fail = true;
  auto failing = NewService({.app_tasks = &more});
  testkit::LogCapture logs;
  failing->StartMemoryJob({.Message = "q"}, "a");  // no integration on this service: nothing
  ASSERT_TRUE(failing->RegisterMemoryTool(memory));
  failing->StartMemoryJob({.Message = "q"}, "a");
  EXPECT_THAT(more.Join(kWait), IsEmpty());
  // The exact list proves that the first StartMemoryJob logged nothing. The store error ends as a
  // warning in the log and isn't passed to the caller.
  EXPECT_THAT(logs.messages(), ElementsAre("✅ AgentChatService: Memory tool registered (search_memory)",
                                           "⚠️  [Memory] Failed to store conversation: vector store closed"));
}

// Summaries are tied to the application's group and end when it is cancelled. A charge is not, so
// it can finish before the ledger is closed.
TEST_F(TurnJobsTest, AtShutdownSummariesStopAtOnceAndChargesInFlightComplete) {
  ledger_->SetBalance("0xUser", 100);
  ledger_->hold_deduct = true;
  std::atomic<bool> summary_running{false}, summary_cancelled{false}, summary_after_cleanup{false};
  std::atomic<bool> cleaned_up{false};
  auto service = NewService({.auto_summarize = [&](const base::Ctx& ctx, const std::shared_ptr<AgentSession>&,
                                                   const std::string&) {
                               summary_running = true;
                               ctx.Wait();
                               summary_cancelled = ctx.err() && ctx.err()->Is(base::kErrCanceled);
                               summary_after_cleanup = cleaned_up.load();
                             }});
  service->StartSummaryJob(Session(2), "t1");
  service->StartTurnBilling(ModelUsage{.TotalTokens = 40}, "0xUser");
  // Both jobs must be under way before the cancellation. Otherwise the test could pass without
  // having interrupted a running summary or a charge in flight.
  ASSERT_TRUE(ledger_->WaitUntilDeducting());
  while (!summary_running) std::this_thread::yield();

  // The application's order: its group is cancelled and joined, then the hook runs.
  app_tasks_.Cancel();
  EXPECT_THAT(app_tasks_.Join(kWait), IsEmpty());
  EXPECT_TRUE(summary_cancelled);
  ledger_->Release();  // the charge in flight goes on: its context is not the application's
  EXPECT_THAT(service->FinishBillingJobs(kWait), IsEmpty());
  // The cleanups.
  cleaned_up = true;
  // The ledger lists calls that arrive after this point, so the checks below can show that no job
  // outlived the cleanup.
  ledger_->Close();

  EXPECT_FALSE(summary_after_cleanup);
  // 100 less the 40 tokens charged at one micro USDT each.
  EXPECT_EQ(ledger_->Balance("0xUser"), 60);
  EXPECT_EQ(ledger_->Rewards().size(), 1u);
  EXPECT_THAT(ledger_->CallsAfterClose(), IsEmpty());
  // Destroying the service must not reach the closed ledger either, hence the second look at the
  // list.
  service.reset();
  EXPECT_THAT(ledger_->CallsAfterClose(), IsEmpty());
}

}  // namespace
}  // namespace pelto::services
