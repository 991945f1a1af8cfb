/*
 * Pins the exact text of the store's keys and the properties of reward types with tables of cases.
 * The first table runs each builder while the table itself is being filled and then compares the
 * text; the second sends hand-written keys through the parser and expects either both parts or an
 * error quoting the key; the third asks a reward type built from each text what kind it is and how
 * many decimals it has. The tests share no state and need no server, so they can run in any order.
 */
#include "store/keys.h"

#include <gtest/gtest.h>

#include "store/reward_type.h"

namespace pelto::store {
namespace {

// Letter case is part of the layout and differs by builder: ReferralCode raises "ab12Cd" to
// "AB12CD" while ReferralClaim keeps it, and OrdersByUser keeps "0xAbC" while UserOrders lowers
// it. Making the builders uniform would look up existing records under another key.
TEST(KeyLayout, EachBuilderSpellsItsRow) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {keys::Balance("0xAbC"), "balance:0xAbC"},
      {keys::Debt("0xAbC", 1700000000123456789), "debt:0xAbC:1700000000123456789"},
      {keys::TrialMachine("abc"), "trial_machine:abc"},
      {keys::ReferralCode("ab12Cd"), "referral:code:AB12CD"},
      {keys::ReferralAddress("0xAbC"), "referral:address:0xabc"},
      {keys::ReferralClaim("ab12Cd", "0xDeF"), "referral:claim:ab12Cd:0xDeF"},
      {keys::ApiKey("zq-00ff"), "zq-00ff"},
      {keys::AuthzOwner("0xAbC"), "0xAbC"},
      {keys::Contributor("0xAbC"), "0xabc"},
      {keys::JobReward("0xAbC", 1700000000), "job_rewards:0xAbC:1700000000"},
      {keys::ProofKey("0xAbC", 7), "0xabc:7"},
      {keys::ProofKey("0xAbC", -1), "0xabc:-1"},
      {keys::ProofPrefixForAddress("0xAbC"), "0xabc:"},
      {keys::SettlementPeriod(42), "42"},
      {keys::PeriodCounter(kRewardRevenue), "settlement:period_counter:revenue"},
      {keys::Cashback("0xAbC", "0xHASH"), "cashback:0xAbC:0xHASH"},
      {keys::CashbackStats("0xAbC"), "cashback_stats:0xAbC"},
      {keys::CashbackPeriodUsers(3), "cashback_period:3:users"},
      {keys::CashbackPeriodMerkleRoot(3), "cashback_period:3:merkle_root"},
      {keys::CashbackProof(3, "0xAbC"), "cashback_proof:3:0xAbC"},
      {std::string(keys::kCashbackSettledPeriods), "cashback_settled_periods"},
      {keys::Holder("0xAbC"), "holder:0xAbC"},
      {keys::Order("o1"), "order:o1"},
      {std::string(keys::kActiveOrders), "orders:active"},
      {keys::OrdersByUser("0xAbC"), "orders:user:0xAbC"},
      {keys::UserOrders("0xAbC"), "user:0xabc:orders"},
      {keys::OrderStatusHistory("o1"), "order:o1:status_history"},
      {keys::OrderTrades("o1"), "order:o1:trades"},
      {keys::Trade("t1"), "trade:t1"},
      {keys::UserTrades("0xAbC", keys::kRoleBuyer), "user:0xAbC:trades:buyer"},
      {keys::ProcessedTx("0xABcd"), "processed_tx:0xabcd"},
      {keys::PendingSync("0xABcd"), "pending_sync:0xabcd"},
  };
  // EXPECT rather than ASSERT lets one run report every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The key must split at exactly one colon, and the number must use up all the text after it: "7 "
// fails on its trailing blank, while "+3" reads as 3. The last row is one more than the largest
// signed 64-bit value, so overflow is an error and not a wrapped number.
TEST(KeyLayout, ProofKeysParseBackOrFailWithTheWholeKey) {
  struct Case {
    const char* key;
    const char* address;
    std::int64_t period;
    // A null error marks a row that must parse; only then are address and period compared.
    const char* error;
  } cases[] = {
      {"0xabc:7", "0xabc", 7, nullptr},
      {"0xAbC:7", "0xAbC", 7, nullptr},  // the address part as it stands
      {"0xabc:-3", "0xabc", -3, nullptr},
      {"0xabc:+3", "0xabc", 3, nullptr},
      {"0xabc", nullptr, 0, "invalid proof key format: 0xabc"},
      {"a:b:c", nullptr, 0, "invalid proof key format: a:b:c"},
      {"0xabc:x", nullptr, 0, "invalid period ID in key: 0xabc:x"},
      {"0xabc:", nullptr, 0, "invalid period ID in key: 0xabc:"},
      {"0xabc:7 ", nullptr, 0, "invalid period ID in key: 0xabc:7 "},
      {"0xabc:9223372036854775808", nullptr, 0, "invalid period ID in key: 0xabc:9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = keys::ParseProofKey(c.key);
    if (c.error != nullptr) {
      // The error may be read only from a failed result, so the test stops here if the key parsed
      // after all.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->address, c.address);
    EXPECT_EQ(parsed->period_id, c.period);
  }
}

// Kinds match by exact, case-sensitive text. "Revenue" is therefore neither kind and gets 18
// decimals, not the 6 of "revenue", which would scale an amount by a factor of 10^12.
TEST(RewardTypeTest, KindsAndDecimalsCompareExactly) {
  struct Case {
    const char* text;
    bool pelto;
    bool stable;
    int decimals;
  } cases[] = {
      {"mining", true, false, 18},  {"cashback", true, false, 18}, {"referral", true, false, 18},
      {"revenue", false, true, 6},  {"Revenue", false, false, 18}, {"MINING", false, false, 18},
      {"", false, false, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RewardType t(c.text);
    EXPECT_EQ(t.String(), c.text);
    EXPECT_EQ(t.IsPeltoReward(), c.pelto);
    EXPECT_EQ(t.IsStablecoinReward(), c.stable);
    EXPECT_EQ(t.Decimals(), c.decimals);
    // Normalize leaves unknown and empty kinds as they are, too.
    EXPECT_EQ(t.Normalize(), t);
  }
}

}  // namespace
}  // namespace pelto::store
