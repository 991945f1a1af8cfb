/*
 * Drives the store's trial claims, referrer rewards and code creation against a fake key-value
 * store, and checks the records left behind as well as the results. Tests put records under
 * literal keys, call store_, then read the keys back, which pins the key format and letter case
 * too. Failures are scripted: kv_.Inject makes matching requests fail or lose their answer, and
 * replacing random_ decides which codes are drawn. The recorded waits of clock_ show the retry
 * schedule. A derived fixture adds a fake Telegram server for the operators' alert.
 */
#include <gtest/gtest.h>

#include "alert/testing/fake_telegram.h"
#include "base/task.h"
#include "base/text.h"
#include "store/kv_store.h"
#include "store/testing/ledger_fixture.h"
#include "testkit/capture_sink.h"
#include "testkit/scoped_env.h"

namespace pelto::store {
namespace {

using namespace std::chrono_literals;
using testing::FakeKV;
using testing::kUsers;

// Mixed case on purpose, so that tests notice where the store folds case and where it keeps the
// spelling.
constexpr const char* kOwner = "0xOwner";

// Seeds and reads referral records directly in the fake store, so claim tests don't depend on
// CreateReferralCode.
class ReferralTest : public testing::LedgerFixture {
 protected:
  // A code of kOwner's, "ABC234".
  void SeedCode(const std::string& code = "ABC234", const std::string& owner = kOwner) {
    // The key uses the code as given. Pass it in upper case, since that is the key the store looks
    // under.
    kv_.Put(kUsers, "referral:code:" + code,
            base::Dump(base::ToJson(types::ReferralData{.Code = code, .OwnerAddress = owner, .TotalEarningsPelto = "0"})));
    // The index key holds the address in lower case, while the record keeps the owner's own
    // spelling.
    kv_.Put(kUsers, "referral:address:" + base::ToLower(owner), code);
  }
  // Looks under exactly the key given, without folding case, and expects a stored record to parse.
  std::optional<types::ReferralData> StoredCode(const std::string& code) {
    auto raw = kv_.Value(kUsers, "referral:code:" + code);
    if (!raw) return std::nullopt;
    return *base::FromJsonText<types::ReferralData>(*raw);
  }
};

// Each case lists what the store holds before, the call, and what must remain after; for refused
// claims that means an unchanged balance.
TEST_F(ReferralTest, Claims) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string address, machine, code;
    std::string error;  // empty: success
    TrialGrant grant{};
    // "(none)" is what StoredUSDT gives when the address has no balance record, which differs from
    // a balance of "0".
    std::string usdt_after, pelto_after, referrer_after;
    // Tells whether a marker exists after the call, not who wrote it: the case on a marked machine
    // fails and still expects true, because its own setup put the marker there.
    bool marker_after = false;
  } cases[] = {
      {"fresh, no code", nullptr, "0xNew", "m1", "", "", {5'000'000, "100000000000000000000"}, "5000000",
       "100000000000000000000", "", true},
      {"another user's code", [this] { SeedCode(); }, "0xNew", "m1", "abc234", "",
       {10'000'000, "200000000000000000000"}, "10000000", "200000000000000000000", kOwner, true},
      {"own code in another case", [this] { SeedCode(); }, "0XOWNER", "m1", "ABC234",
       "cannot use your own referral code", {}, "(none)", "", "", false},
      {"unknown code", nullptr, "0xNew", "m1", "ZZZZZZ", "invalid referral code: referral code not found: failed to get KV value: key not found",
       {}, "(none)", "", "", false},
      {"second claim by the address",
       [this] { Seed("0xNew", "1", "0", true); }, "0xNew", "m2", "",
       "free trial already claimed by this address", {}, "1", "0", "", false},
      {"another address on a marked machine",
       [this] { kv_.Put(kUsers, "trial_machine:m1", "true"); }, "0xNew", "m1", "",
       "free trial already claimed by this device", {}, "(none)", "", "", true},
      {"empty machine id: no check, no marker",
       [this] { kv_.Put(kUsers, "trial_machine:", "true"); }, "0xNew", "", "", "",
       {5'000'000, "100000000000000000000"}, "5000000", "100000000000000000000", "", false},
      {"marker other than exactly true", [this] { kv_.Put(kUsers, "trial_machine:m1", "TRUE"); }, "0xNew",
       "m1", "", "", {5'000'000, "100000000000000000000"}, "5000000", "100000000000000000000", "", true},
      {"invalid token balance", [this] { Seed("0xNew", "1", "x"); }, "0xNew", "m1", "",
       "invalid balance value: x", {}, "1", "x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is torn down and set up by hand between cases so that no balance, code or marker
    // carries over to the next. The framework's own SetUp comes before the first pass and its
    // TearDown after the last.
    TearDown();
    for (const auto& ns : {kUsers}) {
      for (const auto& k : kv_.Keys(ns)) (void)store_->client()->DeleteValue(ctx_, ns, k);
    }
    SetUp();
    if (c.before) c.before();
    auto got = store_->ClaimFreeTrialWithReferral(ctx_, c.address, c.machine, c.code);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.grant);
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, as the tail can carry text from lower layers.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
    EXPECT_EQ(StoredUSDT(c.address), c.usdt_after);
    // Skipped when there is no balance record; the "(none)" comparison above has covered that
    // case.
    if (auto b = Stored(c.address)) {
      EXPECT_EQ(b->PeltoBalance, c.pelto_after);
      EXPECT_EQ(b->ReferrerAddress, c.referrer_after);
      EXPECT_EQ(b->Address, c.address);
    }
    // An empty machine id has no marker to look for; its case seeds the bare "trial_machine:" key
    // to show that it is ignored.
    if (!c.machine.empty()) {
      EXPECT_EQ(kv_.Value(kUsers, "trial_machine:" + c.machine).has_value(), c.marker_after);
    }
  }
}

TEST_F(ReferralTest, AClaimWithACodeRewardsTheOwnerOnce) {
  SeedCode();
  Seed(kOwner, "7", "1");
  auto got = store_->ClaimFreeTrialWithReferral(ctx_, "0xNew", "m1", "abc234");
  ASSERT_TRUE(got) << got.error().message();
  // 7 held before plus the reward of 5000000. The tokens likewise go from 1 to
  // 100000000000000000001, a sum that would overflow 64 bits.
  EXPECT_EQ(StoredUSDT(kOwner), "5000007");
  EXPECT_EQ(Stored(kOwner)->PeltoBalance, "100000000000000000001");
  auto code = StoredCode("ABC234");  // written back under the upper-case key
  ASSERT_TRUE(code);
  EXPECT_EQ(code->TotalReferrals, 1);
  // Earnings count the reward alone, not the 7 the owner already had.
  EXPECT_EQ(code->TotalEarningsUSDT, 5'000'000);
  EXPECT_EQ(code->TotalEarningsPelto, "100000000000000000000");
  EXPECT_FALSE(code->UpdatedAt.IsZero());
  // A second record under the typed spelling would split the code's counts in two.
  EXPECT_FALSE(kv_.Value(kUsers, "referral:code:abc234"));

  auto raw = kv_.Value(kUsers, "referral:claim:abc234:0xNew");  // the code as passed
  ASSERT_TRUE(raw);
  auto claim = *base::FromJsonText<types::ReferralClaim>(*raw);
  EXPECT_EQ(claim.ReferralCode, "abc234");
  EXPECT_EQ(claim.ReferredUser, "0xNew");
  EXPECT_EQ(claim.ReferrerRewardUSDT, 5'000'000);
  EXPECT_EQ(claim.ReferrerRewardPelto, "100000000000000000000");
  EXPECT_EQ(claim.NewUserBonusUSDT, 10'000'000);
  EXPECT_EQ(claim.NewUserBonusPelto, "200000000000000000000");  // what the new user was credited
  EXPECT_EQ(claim.Status, "completed");
  ASSERT_TRUE(claim.CompletedAt);
  // Both times come from one clock reading in RewardReferrer.
  EXPECT_EQ(*claim.CompletedAt, claim.CreatedAt);
  // The keys in the record's order.
  EXPECT_TRUE(raw->starts_with("{\"referral_code\":\"abc234\",\"referred_user\":\"0xNew\",\"referrer_reward_usdt\":5000000,"
                               "\"referrer_reward_pelto\":\"100000000000000000000\",\"new_user_bonus_usdt\":10000000,"
                               "\"new_user_bonus_pelto\":\"200000000000000000000\",\"status\":\"completed\",\"created_at\":"))
      << *raw;
}

TEST_F(ReferralTest, HasClaimedTrial) {
  EXPECT_FALSE(*store_->HasClaimedTrial(ctx_, "0xA", "m1"));
  kv_.Put(kUsers, "trial_machine:m1", "TRUE");
  EXPECT_FALSE(*store_->HasClaimedTrial(ctx_, "0xA", "m1"));
  kv_.Put(kUsers, "trial_machine:m1", "true");
  EXPECT_TRUE(*store_->HasClaimedTrial(ctx_, "0xA", "m1"));  // the marker alone
  EXPECT_FALSE(*store_->HasClaimedTrial(ctx_, "0xA", ""));
  // Zero balances with the flag set: the flag decides, not the amounts.
  Seed("0xB", "0", "0", true);
  EXPECT_TRUE(*store_->HasClaimedTrial(ctx_, "0xB", ""));
  // The marker still holds "true" from above and 0xA has no claim of its own, so only the failing
  // read can turn the answer to false.
  kv_.Inject({.method = "GET", .key_pattern = "trial_machine:.*", .status = 500});
  EXPECT_FALSE(*store_->HasClaimedTrial(ctx_, "0xA", "m1"));  // a failed marker read is no marker
}

TEST_F(ReferralTest, FiveFailingBalanceWritesCreditNothing) {
  // One fault is used up per request, so five are needed to fail all five attempts.
  for (int i = 0; i < 5; ++i) kv_.Inject({.method = "PUT", .key_pattern = "balance:0xNew", .status = 500});
  auto got = store_->ClaimFreeTrialWithReferral(ctx_, "0xNew", "m1", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to claim trial after 5 retries");
  // Four waits for five attempts, doubling from 50 ms, with none after the last.
  EXPECT_EQ(clock_.Waits(), (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 400ms}));
  EXPECT_FALSE(Stored("0xNew"));
  // No marker, so the device can still claim later.
  EXPECT_FALSE(kv_.Value(kUsers, "trial_machine:m1"));
}

// The first write is stored but reported as failed. The second attempt reads back the very bytes
// it sent and takes the claim as granted, before looking at TrialClaimed.
TEST_F(ReferralTest, AClaimWhoseAnswerWasLostIsGrantedOnceAndMarked) {
  kv_.Inject({.method = "PUT", .key_pattern = "balance:0xNew", .kind = FakeKV::FaultKind::kDropAfterApply});
  auto got = store_->ClaimFreeTrialWithReferral(ctx_, "0xNew", "m1", "");
  ASSERT_TRUE(got) << got.error().message();  // not "already claimed by this address"
  // 10000000 here would mean that the retry had credited a second time.
  EXPECT_EQ(StoredUSDT("0xNew"), "5000000");
  EXPECT_EQ(kv_.Value(kUsers, "trial_machine:m1"), "true");
}

TEST_F(ReferralTest, AFailingReferrerRewardLeavesTheClaimStanding) {
  SeedCode();
  testkit::LogCapture log;
  // The faults match the owner's balance only, so the new user's grant goes through and the reward
  // alone runs out of attempts.
  for (int i = 0; i < 5; ++i) kv_.Inject({.method = "PUT", .key_pattern = "balance:0xOwner", .status = 500});
  auto got = store_->ClaimFreeTrialWithReferral(ctx_, "0xNew", "m1", "ABC234");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(StoredUSDT("0xNew"), "10000000");
  EXPECT_FALSE(Stored(kOwner));
  // The statistics come after the credit, so a reward that failed is not counted.
  EXPECT_EQ(StoredCode("ABC234")->TotalReferrals, 0);
  // Five failed writes give one warning; the retries themselves log nothing.
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with(
      "Warning: Failed to reward referrer: failed to update referrer balance after 5 retries: failed to set KV value: status 500"))
      << log.messages()[0];
}

TEST_F(ReferralTest, ThePlainClaimUsesTheConfiguredAmount) {
  testkit::ScopedEnv amount("FREE_TRIAL_AMOUNT_USDT", "2.5");
  // Existing amounts and a referrer are seeded to show that the claim adds to the record instead
  // of replacing it.
  Seed("0xA", "1", "3", false, "0xR");
  ASSERT_TRUE(store_->ClaimFreeTrial(ctx_, "0xA", "m9"));
  auto b = Stored("0xA");
  // 2.5 becomes 2500000 units, plus the 1 already held. The tokens stay at 3 and the referrer at
  // 0xR, since this path passes "0" and nullopt.
  EXPECT_EQ(b->USDTBalance, "2500001");
  EXPECT_EQ(b->PeltoBalance, "3");
  EXPECT_EQ(b->ReferrerAddress, "0xR");
  EXPECT_TRUE(b->TrialClaimed);
  // 0xB has never claimed; the marker left on m9 by the first claim is what refuses it.
  EXPECT_EQ(store_->ClaimFreeTrial(ctx_, "0xB", "m9").error().message(), "free trial already claimed by this device");
}

TEST_F(ReferralTest, Codes) {
  for (int i = 0; i < 50; ++i) {
    auto code = store_->GenerateReferralCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    for (char ch : *code) EXPECT_NE(kReferralAlphabet.find(ch), std::string_view::npos) << *code;
  }
  auto made = store_->CreateReferralCode(ctx_, "0xAbC");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->OwnerAddress, "0xAbC");
  EXPECT_EQ(made->TotalEarningsPelto, "0");
  EXPECT_EQ(kv_.Value(kUsers, "referral:address:0xabc"), made->Code);
  // Another spelling of the same address reaches the same index, so the existing code comes back
  // and no second one is made.
  auto again = store_->CreateReferralCode(ctx_, "0XABC");  // the index is lower case
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, made->Code);
  EXPECT_EQ(store_->GetReferralCodeByAddress(ctx_, "0xabc")->Code, made->Code);
  EXPECT_EQ(store_->GetReferralData(ctx_, base::ToLower(made->Code))->OwnerAddress, "0xAbC");
  EXPECT_TRUE(store_->GetReferralCodeByAddress(ctx_, "0xNone").error().message().starts_with(
      "no referral code for this address: failed to get KV value: key not found"));
  // Stored in upper case and asked for in lower, so the lookup finds the record and fails on its
  // unfinished JSON, not on a missing key.
  kv_.Put(kUsers, "referral:code:BROKEN", "{");
  EXPECT_TRUE(store_->GetReferralData(ctx_, "broken").error().message().starts_with("failed to unmarshal referral data: "));
}

TEST_F(ReferralTest, CodeDrawsNeverOverwriteAndOnlyNotFoundIsFree) {
  // Every draw gives "AAAAAA" (byte 0), which another owner holds.
  random_ = [](std::size_t n) { return base::Result<base::Bytes>(base::Bytes(n, 0)); };
  SeedCode("AAAAAA", "0xOther");
  // Each draw repeats the taken code, so creation runs out of draws and must leave both the other
  // owner's record and the index alone.
  auto full = store_->CreateReferralCode(ctx_, "0xMe");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "failed to generate unique referral code");
  EXPECT_EQ(StoredCode("AAAAAA")->OwnerAddress, "0xOther");
  EXPECT_FALSE(kv_.Value(kUsers, "referral:address:0xme"));

  // A lookup failing otherwise ends the creation.
  random_ = [](std::size_t n) { return base::Result<base::Bytes>(base::Bytes(n, 1)); };  // "BBBBBB"
  // A single fault: it fails the first check of BBBBBB and is spent by the time the creation is
  // repeated.
  kv_.Inject({.method = "GET", .key_pattern = "referral:code:BBBBBB", .status = 500});
  auto failed = store_->CreateReferralCode(ctx_, "0xMe");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to check referral code: failed to get KV value: status 500"))
      << failed.error().message();
  // The failed check must not count as a free code, so nothing was written under it.
  EXPECT_FALSE(kv_.Value(kUsers, "referral:code:BBBBBB"));
  // Then it is free.
  EXPECT_EQ(store_->CreateReferralCode(ctx_, "0xMe")->Code, "BBBBBB");

  // A third address is needed, because 0xMe now has a code and would get it back before anything
  // is drawn.
  random_ = [](std::size_t) { return base::Result<base::Bytes>(base::Fail(base::Error("no entropy"))); };
  EXPECT_EQ(store_->CreateReferralCode(ctx_, "0xThird").error().message(), "failed to generate code: no entropy");
}

// Turns alerts on by overriding the fixture's hooks; the claim code under test stays the same.
class ReferralAlertTest : public ReferralTest {
 protected:
  // The base URL points the alerter at the fake server, which keeps the messages for the test to
  // read.
  base::Json ExtraSettings() override {
    return {{"telegram_bot_token", "1:tok"}, {"telegram_chat_id", "chat"}, {"telegram_api_base_url", telegram_.BaseUrl()}};
  }
  std::optional<alert::AlertOptions> Alerts() override { return alert::AlertOptions{.tasks = &tasks_, .clock = &clock_}; }
  // Pending sends are joined before the base fixture goes down, so none is still running while the
  // objects it uses are taken apart.
  void TearDown() override {
    EXPECT_TRUE(tasks_.Join(60s).empty());
    ReferralTest::TearDown();
  }
  alert::testing::FakeTelegram telegram_;
  // Declared after telegram_ and therefore destroyed before it, so the task group is gone before
  // the server its tasks talk to.
  base::TaskGroup tasks_;
};

TEST_F(ReferralAlertTest, TheClaimReachesTheOperators) {
  SeedCode();
  ASSERT_TRUE(store_->ClaimFreeTrialWithReferral(ctx_, "0xNewUser", "machine-1", "abc234"));
  // The alert is sent from a task, so the messages are complete only after the join.
  EXPECT_TRUE(tasks_.Join(60s).empty());
  auto messages = telegram_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& text = messages[0].text;
  EXPECT_NE(text.find("Referral Trial Claimed"), std::string::npos) << text;
  // One unbroken match fixes the fields' order as well as their values, and it ends before the
  // timestamp's value. The code appears as typed, and the referrer's bonus is 5000000 against the
  // new user's 10000000.
  EXPECT_NE(text.find("\"user_address\":\"0xNewUser\",\"referrer_address\":\"0xOwner\",\"referral_code\":\"abc234\","
                      "\"trial_usdt\":\"10000000\",\"trial_pelto\":\"200000000000000000000\",\"referrer_bonus\":\"5000000\","
                      "\"machine_id\":\"machine-1\",\"is_referral\":true,\"timestamp\":"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace pelto::store
