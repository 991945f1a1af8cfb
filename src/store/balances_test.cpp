/*
 * Runs the balance, usage-cost, transfer and debt operations of the store against a fake key-value
 * service and checks both the returned error and the raw value left behind. Tests seed a record,
 * queue faults for coming GET or PUT requests, make the call, then read the stored text back.
 * Waits between attempts go through the fixture's clock, so the tests can inspect them and run
 * code during a wait. A fault must be queued before the call it is meant to hit, and recorded
 * waits add up within a test until they are cleared.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "store/kv_store.h"
#include "store/testing/ledger_fixture.h"
#include "testkit/scoped_env.h"

namespace pelto::store {
namespace {

using namespace std::chrono_literals;
using testing::FakeKV;
using testing::kUsers;

// Adds nothing to the fixture. GoogleTest builds a new fixture object for each test, while the
// rows of a table inside one test share theirs.
class BalancesTest : public testing::LedgerFixture {};

TEST_F(BalancesTest, ReadingABalance) {
  // Never written, not JSON, or not a record: the zero record with the address asked for.
  for (const char* stored : {static_cast<const char*>(nullptr), "not json", "[1]", "{\"usdt_balance\":5}"}) {
    SCOPED_TRACE(stored ? stored : "(none)");
    // The null row runs first, while the key has not been written yet; later rows overwrite the
    // same key. The last row is valid JSON but holds the amount as a number instead of a string,
    // so it does not count as a record.
    if (stored) kv_.Put(kUsers, "balance:0xA", stored);
    EXPECT_EQ(store_->GetUserBalance(ctx_, "0xA"),
              (types::UserBalance{.Address = "0xA", .USDTBalance = "0", .PeltoBalance = "0"}));
  }
  // Empty amounts read as "0"; the address is the one asked for; unknown keys are ignored.
  kv_.Put(kUsers, "balance:0xA",
          R"({"address":"other","usdt_balance":"","trial_claimed":true,"referrer_address":"0xR","extra":1})");
  EXPECT_EQ(store_->GetUserBalance(ctx_, "0xA"), (types::UserBalance{.Address = "0xA",
                                                                     .USDTBalance = "0",
                                                                     .PeltoBalance = "0",
                                                                     .TrialClaimed = true,
                                                                     .ReferrerAddress = "0xR"}));
  // An invalid balance text is returned as read.
  Seed("0xB", "12a");
  // Reading does not validate the amount. The check comes when a change is attempted, where the
  // same text is refused with "invalid balance value: 12a".
  EXPECT_EQ(store_->GetUserBalance(ctx_, "0xB").USDTBalance, "12a");
  // A failed read is a zero record too.
  kv_.Inject({.method = "GET", .status = 500});
  // The stored text is still "12a", so "0" here comes from the failed read. A caller of this
  // method cannot tell a failure from an account without money.
  EXPECT_EQ(store_->GetUserBalance(ctx_, "0xB").USDTBalance, "0");
}

// Each row sets the raw record, makes one change, and compares the error and the raw record
// afterwards. A successful change rewrites the whole record with its missing fields filled in,
// while a refused one must leave the original text exactly as it was, even when it is incomplete.
TEST_F(BalancesTest, DeductionsAndAdditions) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // raw value under balance:0xA
    bool deduct;
    int amount;
    std::string error;                  // empty: success
    std::optional<std::string> after;   // raw value after; nullopt: still missing
  } cases[] = {
      {"deduct part", R"({"address":"0xA","usdt_balance":"100","pelto_balance":"7","trial_claimed":true,"referrer_address":"0xR"})",
       true, 40, "", R"({"address":"0xA","usdt_balance":"60","pelto_balance":"7","trial_claimed":true,"referrer_address":"0xR"})"},
      {"deduct exactly", R"({"usdt_balance":"100"})", true, 100, "",
       R"({"address":"0xA","usdt_balance":"0","pelto_balance":"0","trial_claimed":false,"referrer_address":""})"},
      {"deduct one more", R"({"usdt_balance":"100"})", true, 101, "insufficient balance: have 100, need 101",
       R"({"usdt_balance":"100"})"},
      {"deduct from none", std::nullopt, true, 1, "insufficient balance: have 0, need 1", std::nullopt},
      {"deduct zero", R"({"usdt_balance":"100"})", true, 0, "deduction amount must be positive", R"({"usdt_balance":"100"})"},
      {"deduct negative", std::nullopt, true, -1, "deduction amount must be positive", std::nullopt},
      {"add zero", std::nullopt, false, 0, "addition amount must be positive", std::nullopt},
      {"add to none", std::nullopt, false, 5, "",
       R"({"address":"0xA","usdt_balance":"5","pelto_balance":"0","trial_claimed":false,"referrer_address":""})"},
      {"add to empty value", "", false, 5, "",
       R"({"address":"0xA","usdt_balance":"5","pelto_balance":"0","trial_claimed":false,"referrer_address":""})"},
      {"not JSON", "not json", false, 5, "invalid JSON: ", "not json"},
      {"letters in balance", R"({"usdt_balance":"12a"})", false, 5, "invalid balance value: 12a", R"({"usdt_balance":"12a"})"},
      {"negative balance", R"({"usdt_balance":"-5"})", true, 1, "invalid balance value: -5", R"({"usdt_balance":"-5"})"},
      {"negative balance add", R"({"usdt_balance":"-5"})", false, 10, "invalid balance value: -5", R"({"usdt_balance":"-5"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv_.ClearRequests();
    // A missing key and a key with an empty value are separate starting states. The delete matters
    // because rows share one key: "deduct from none" follows a row that leaves 100 behind, and
    // would otherwise succeed.
    if (c.stored) {
      kv_.Put(kUsers, "balance:0xA", *c.stored);
    } else {
      (void)store_->client()->DeleteValue(ctx_, kUsers, "balance:0xA");
    }
    auto st = c.deduct ? store_->DeductBalanceAtomic(ctx_, "0xA", c.amount)
                       : store_->AddBalanceAtomic(ctx_, "0xA", c.amount);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // ASSERT leaves the test at once, so error() is not asked of a successful result below. The
      // comparison is by prefix because the row for bad JSON gives only the start of its message.
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
    EXPECT_EQ(kv_.Value(kUsers, "balance:0xA"), c.after);
  }
  EXPECT_TRUE(clock_.Waits().empty());  // refusals and failed reads are not retried
  // Lock entries are dropped when a call ends, after refusals as well as successes; otherwise the
  // table would keep an entry for addresses no longer in use.
  EXPECT_EQ(store_->record_locks().Entries(), 0u);
}

TEST_F(BalancesTest, TwoSpellingsAreTwoAccounts) {
  ASSERT_TRUE(store_->AddBalanceAtomic(ctx_, "0xAbC", 10));
  ASSERT_TRUE(store_->AddBalanceAtomic(ctx_, "0xabc", 3));
  EXPECT_EQ(StoredUSDT("0xAbC"), "10");
  EXPECT_EQ(StoredUSDT("0xabc"), "3");
  // A third spelling finds neither the 10 nor the 3, because the balance key is built from the
  // address exactly as passed.
  auto st = store_->DeductBalanceAtomic(ctx_, "0xABC", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insufficient balance: have 0, need 1");
}

TEST_F(BalancesTest, AFailedReadOtherThanMissingEndsTheChangeUnwritten) {
  Seed("0xA", "100");
  // GetUserBalance would turn this failure into a zero record. Building a change on that would
  // store 0 + 5 = 5 and wipe out the 100, so the change has to stop at the read instead.
  kv_.Inject({.method = "GET", .key_pattern = "balance:0xA", .status = 500});
  auto st = store_->AddBalanceAtomic(ctx_, "0xA", 5);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to get KV value: status 500")) << st.error().message();
  EXPECT_EQ(StoredUSDT("0xA"), "100");
}

TEST_F(BalancesTest, FiveFailingWritesWaitThroughTheInjectedClock) {
  Seed("0xA", "100");
  for (bool deduct : {true, false}) {
    SCOPED_TRACE(deduct ? "deduct" : "add");
    // Without this the second round would also see the four waits of the first.
    clock_.ClearWaits();
    // One fault for each of the five attempts. A write refused with status 500 is not applied, so
    // the balance is still 100 when the second round starts.
    for (int i = 0; i < 5; ++i) kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .status = 500});
    auto st = deduct ? store_->DeductBalanceAtomic(ctx_, "0xA", 10) : store_->AddBalanceAtomic(ctx_, "0xA", 10);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              deduct ? "failed to deduct balance after 5 retries" : "failed to add balance after 5 retries");
    // The wait doubles from 50 ms and falls only between attempts: five attempts give four waits,
    // 750 ms in total, with none after the last failure.
    EXPECT_EQ(clock_.Waits(), (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 400ms}));
    EXPECT_EQ(StoredUSDT("0xA"), "100");
  }
  // The fifth attempt succeeding ends the change after four waits.
  clock_.ClearWaits();
  for (int i = 0; i < 4; ++i) kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .status = 500});
  ASSERT_TRUE(store_->DeductBalanceAtomic(ctx_, "0xA", 10));
  EXPECT_EQ(clock_.Waits().size(), 4u);
  EXPECT_EQ(StoredUSDT("0xA"), "90");
}

TEST_F(BalancesTest, ACancelledCallerStopsWaiting) {
  Seed("0xA", "100");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The cancellation arrives during the first wait. With five faults queued, a loop that ignored
  // it would go on failing and record four waits instead of one.
  clock_.OnSleep([&cancel] { cancel(); });
  for (int i = 0; i < 5; ++i) kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .status = 500});
  auto st = store_->AddBalanceAtomic(ctx, "0xA", 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(clock_.Waits().size(), 1u);
  EXPECT_EQ(StoredUSDT("0xA"), "100");
}

TEST_F(BalancesTest, ARetryStartsFromAnotherWritersChange) {
  Seed("0xA", "100");
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .status = 500});
  // The hook runs between the failed first write and the second attempt. The retry must read
  // again: 500 - 30 = 470, whereas writing the 70 worked out earlier would erase the other change.
  clock_.OnSleep([this] { Seed("0xA", "500"); });  // another installation's deposit meanwhile
  ASSERT_TRUE(store_->DeductBalanceAtomic(ctx_, "0xA", 30));
  EXPECT_EQ(StoredUSDT("0xA"), "470");
}

TEST_F(BalancesTest, AWriteWhoseAnswerWasLostIsNotAppliedTwice) {
  Seed("0xA", "100");
  // This fault stores the value but loses the answer, so the caller sees a failure although the
  // balance is already 70. Deducting again on the retry would leave 40.
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .kind = FakeKV::FaultKind::kDropAfterApply});
  ASSERT_TRUE(store_->DeductBalanceAtomic(ctx_, "0xA", 30));
  EXPECT_EQ(StoredUSDT("0xA"), "70");
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .kind = FakeKV::FaultKind::kDropAfterApply});
  ASSERT_TRUE(store_->AddBalanceAtomic(ctx_, "0xA", 5));
  EXPECT_EQ(StoredUSDT("0xA"), "75");
  // One wait for each of the two changes, since each had one write that seemed to fail.
  EXPECT_EQ(clock_.Waits().size(), 2u);
  int puts = 0;
  for (const auto& r : kv_.Requests()) puts += r.method == "PUT";
  EXPECT_EQ(puts, 2);  // one write each: the retry found it and wrote nothing more

  // The fifth write's answer lost: the change landed, so it is no failure.
  for (int i = 0; i < 4; ++i) kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .status = 500});
  // Faults are used up in order, so this one meets the fifth and last write. The result cannot be
  // taken from that write's error alone: 75 - 5 = 70 is already stored.
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .kind = FakeKV::FaultKind::kDropAfterApply});
  ASSERT_TRUE(store_->DeductBalanceAtomic(ctx_, "0xA", 5));
  EXPECT_EQ(StoredUSDT("0xA"), "70");
}

TEST_F(BalancesTest, UsageCostAtTheExactRate) {
  // The cost is tokens times rate, rounded down, with no division by a million: 1500 at 0.5 gives
  // 750. A rate of 0.0000005 gives 0 even for 1,000,000,000 tokens, where the plain product would
  // be 500, so a rate that small counts as zero. An unset, empty, unreadable, negative or too
  // large rate falls back to 1.
  struct Case {
    std::optional<std::string> rate;
    std::int64_t tokens;
    std::string cost;
  } cases[] = {
      {"1", 1500, "1500"},        {"0.5", 1500, "750"},          {"0.25", 1500, "375"},
      {"0.25", 3, "0"},           {"0.0000005", 1, "0"},         {"0.0000005", 1'000'000'000, "0"},
      {"4.1", 1'000'000, "4100000"},  // the binary product would give 4099999
      {"1e2", 3, "300"},          {"2.5e-1", 1000, "250"},       {std::nullopt, 1500, "1500"},
      {"", 1500, "1500"},         {"abc", 1500, "1500"},         {"-1", 1500, "1500"},
      {"NaN", 1500, "1500"},      {"1e400", 1500, "1500"},       {"1", 0, "0"},
      {"1", -3, "-3"},            {"0.5", -3, "-2"},  // rounds down, never toward zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.rate ? *c.rate : "(unset)") + " × " + std::to_string(c.tokens));
    // Set anew for each row, with nullopt standing for an unset variable. The rate is read when
    // the cost is calculated, so a change takes effect without building a new store.
    testkit::ScopedEnv env("COST_RATE_PER_MILLION", c.rate);
    EXPECT_EQ(KVStore::CalculateUsageCost(c.tokens).str(), c.cost);
  }
}

TEST_F(BalancesTest, SufficiencyAndChargeByTokens) {
  testkit::ScopedEnv rate("COST_RATE_PER_MILLION", "0.5");
  Seed("0xA", "750");
  EXPECT_TRUE(store_->CheckSufficientBalance(ctx_, "0xA", 1500));  // equal to the cost
  // 1502 × 0.5 = 751, one more than the balance. 1501 tokens would still pass, because 750.5 is
  // rounded down to 750.
  auto short_of = store_->CheckSufficientBalance(ctx_, "0xA", 1502);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().message(), "insufficient balance: have 750 micro USDT, need 751 micro USDT");
  auto none = store_->CheckSufficientBalance(ctx_, "0xNone", 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "insufficient balance: have 0 micro USDT, need 1 micro USDT");
  Seed("0xBad", "12a");
  // Zero tokens cost nothing, yet the check still fails: the balance has to be readable whatever
  // the cost.
  auto bad = store_->CheckSufficientBalance(ctx_, "0xBad", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid balance value: 12a");

  // 1000 × 0.5 = 500, and 750 - 500 leaves 250.
  ASSERT_TRUE(store_->CheckAndDeductBalance(ctx_, "0xA", 1000));
  EXPECT_EQ(StoredUSDT("0xA"), "250");
  // 1 × 0.5 is rounded down to 0, which the deduction refuses as not positive. Callers charging
  // very small usage must expect this error.
  auto zero = store_->CheckAndDeductBalance(ctx_, "0xA", 1);  // a cost of 0 is no deduction
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "deduction amount must be positive");
}

TEST_F(BalancesTest, Transfers) {
  // Both refusals come before any look at the balances: nothing is seeded yet, and neither message
  // speaks of missing funds.
  EXPECT_EQ(store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 0).error().message(), "transfer amount must be positive");
  EXPECT_EQ(store_->TransferBalanceAtomic(ctx_, "0xA", "0xA", 1).error().message(), "cannot transfer to same address");
  Seed("0xA", "100");
  EXPECT_EQ(store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 101).error().message(),
            "insufficient balance: have 100, need 101");
  ASSERT_TRUE(store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 40));
  EXPECT_EQ(StoredUSDT("0xA"), "60");
  EXPECT_EQ(StoredUSDT("0xB"), "40");

  // A failing recipient write rolls the sender back and tries again.
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xB", .status = 500});
  ASSERT_TRUE(store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 10));
  EXPECT_EQ(StoredUSDT("0xA"), "50");
  EXPECT_EQ(StoredUSDT("0xB"), "50");

  // Recipient failing every time: the sender restored, the recipient's error reported.
  clock_.ClearWaits();
  for (int i = 0; i < 5; ++i) kv_.Inject({.method = "PUT", .key_pattern = "balance:0xB", .status = 500});
  auto st = store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to update recipient balance: failed to set KV value: status 500"))
      << st.error().message();
  EXPECT_EQ(clock_.Waits().size(), 4u);
  EXPECT_EQ(StoredUSDT("0xA"), "50");
  EXPECT_EQ(StoredUSDT("0xB"), "50");

  // Sender failing every time.
  for (int i = 0; i < 5; ++i) kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .status = 500});
  // Because the sender's write comes first, its failure means the recipient has not been credited
  // and nothing needs rolling back.
  st = store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to update sender balance: failed to set KV value: status 500"));
  EXPECT_EQ(StoredUSDT("0xA"), "50");

  // The recipient's write and the rollback both failing: the sender stays debited.
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xB", .status = 500});
  // The sender's first PUT is the debit, which must succeed for this case to arise; the second is
  // the rollback. The different status, 503, lets the message show which error came from which
  // write.
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .nth = 2, .status = 503});
  // Each fault strikes once, so another attempt would have gone through. The failure shows that
  // the transfer gives up as soon as a rollback fails, rather than debiting an uncertain sender
  // again.
  st = store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "CRITICAL: failed to update recipient and rollback sender: failed to set KV value: status 500"))
      << st.error().message();
  EXPECT_NE(st.error().message().find("(rollback error: failed to set KV value: status 503"), std::string::npos);
  // 40 + 50 = 90: ten units are now missing from the original 100, and the error text is what
  // tells the caller.
  EXPECT_EQ(StoredUSDT("0xA"), "40");
  EXPECT_EQ(StoredUSDT("0xB"), "50");

  // Lost answers: each write counts once.
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xA", .kind = FakeKV::FaultKind::kDropAfterApply});
  ASSERT_TRUE(store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 5));
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xB", .kind = FakeKV::FaultKind::kDropAfterApply});
  ASSERT_TRUE(store_->TransferBalanceAtomic(ctx_, "0xA", "0xB", 5));
  // Two transfers of 5 take the sender from 40 to 30 and the recipient from 50 to 60. A repeated
  // write would show up as a further 5 on either side.
  EXPECT_EQ(StoredUSDT("0xA"), "30");
  EXPECT_EQ(StoredUSDT("0xB"), "60");
  EXPECT_EQ(store_->record_locks().Entries(), 0u);
}

TEST_F(BalancesTest, DebtRecords) {
  const base::WallTime t = base::WallTime(std::chrono::seconds(1'750'000'000)) + 123'456'789ns;
  clock_.Set(t - 1ms);  // Now() steps one millisecond first
  ASSERT_TRUE(store_->RecordDebt(ctx_, "0xA", 1500, "insufficient balance: have 0, need 1500"));
  // The key and the "timestamp" field carry the full nanoseconds, while "created_at" is cut to
  // whole seconds.
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto raw = kv_.Value(kUsers, "debt:0xA:" + std::to_string(nanos));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "{\"address\":\"0xA\",\"amount\":\"1500\",\"reason\":\"insufficient balance: have 0, need 1500\","
                  "\"timestamp\":" + std::to_string(nanos) + ",\"created_at\":\"" +
                      base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(t)) + "\"}");
  EXPECT_EQ(base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(t)).find('.'), std::string::npos);

  // Two in the same second: two keys.
  ASSERT_TRUE(store_->RecordDebt(ctx_, "0xA", 0, "deduction amount must be positive"));
  int debts = 0;
  for (const auto& k : kv_.Keys(kUsers)) debts += k.starts_with("debt:0xA:");
  EXPECT_EQ(debts, 2);

  // No key pattern, since the key depends on the time. A single fault is enough to fail the call,
  // so debt writes are not retried as balance changes are.
  kv_.Inject({.method = "PUT", .status = 500});
  auto st = store_->RecordDebt(ctx_, "0xA", 1, "r");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to store debt record: failed to set KV value: status 500"));
}

}  // namespace
}  // namespace pelto::store
