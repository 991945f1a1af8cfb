// The ledger's key layout: one builder per kind of key, by namespace. "As passed" means the
// text exactly as the caller gave it: keys are case-sensitive, so one address in two
// spellings names two records; the builders lower or raise the case only where the layout
// says so. Numbers are written in decimal. docs/ledger.md has the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/reward_type.h"

namespace pelto::store::keys {

// --- users ---
std::string Balance(std::string_view address);                           // "balance:%s", as passed
std::string Debt(std::string_view address, std::int64_t unix_nanos);     // "debt:%s:%d"
std::string TrialMachine(std::string_view machine_id);                   // "trial_machine:%s"
std::string ReferralCode(std::string_view code);                         // "referral:code:%s", code in upper case
std::string ReferralAddress(std::string_view owner);                     // "referral:address:%s", lower case
std::string ReferralClaim(std::string_view code, std::string_view new_user);  // "referral:claim:%s:%s", as passed
// The value of a machine marker.
inline constexpr std::string_view kTrialMachineValue = "true";

// --- API-key and authz ---
std::string ApiKey(std::string_view api_key);      // the key itself
std::string AuthzOwner(std::string_view owner);    // the owner address as passed

// --- contributors ---
std::string Contributor(std::string_view address);                            // the address in lower case
std::string JobReward(std::string_view contributor, std::int64_t unix_seconds);  // "job_rewards:%s:%d", as passed
inline constexpr std::string_view kJobRewardPrefix = "job_rewards:";

// --- proofs ---
// The address in lower case, ":" and the period id.
std::string ProofKey(std::string_view address, std::int64_t period_id);
// The address in lower case and ":".
std::string ProofPrefixForAddress(std::string_view address);
struct ParsedProofKey {
  std::string address{};  // as it stands in the key
  std::int64_t period_id = 0;
};
// Exactly two parts around one ":", the second a signed 64-bit decimal. Fails with
// "invalid proof key format: %s" or "invalid period ID in key: %s" (the whole key).
base::Result<ParsedProofKey> ParseProofKey(std::string_view key);

// --- settlements ---
std::string SettlementPeriod(std::int64_t period_id);  // the period id
std::string PeriodCounter(const RewardType& type);     // "settlement:period_counter:" + type
inline constexpr std::string_view kPeriodCounterPrefix = "settlement:period_counter";

// --- cashback ---
std::string Cashback(std::string_view user, std::string_view tx_hash);      // "cashback:%s:%s", as passed
std::string CashbackStats(std::string_view user);                           // "cashback_stats:%s"
std::string CashbackPeriodUsers(std::uint64_t period);                      // "cashback_period:%d:users"
std::string CashbackPeriodMerkleRoot(std::uint64_t period);                 // "cashback_period:%d:merkle_root"
std::string CashbackProof(std::uint64_t period, std::string_view user);     // "cashback_proof:%d:%s"
inline constexpr std::string_view kCashbackSettledPeriods = "cashback_settled_periods";

// --- holder ---
std::string Holder(std::string_view address);  // "holder:%s", as the holder registry passes it
inline constexpr std::string_view kHolderPrefix = "holder:";

// --- marketplace ---
std::string Order(std::string_view order_id);                  // "order:%s"
inline constexpr std::string_view kActiveOrders = "orders:active";
std::string OrdersByUser(std::string_view seller);             // "orders:user:%s", as given
std::string UserOrders(std::string_view seller);               // "user:%s:orders", lower case
std::string OrderStatusHistory(std::string_view order_id);     // "order:%s:status_history"
std::string OrderTrades(std::string_view order_id);            // "order:%s:trades"
std::string Trade(std::string_view trade_id);                  // "trade:%s"
std::string UserTrades(std::string_view wallet, std::string_view role);  // "user:%s:trades:%s", as given
inline constexpr std::string_view kRoleSeller = "seller";
inline constexpr std::string_view kRoleBuyer = "buyer";
// Deposit markers: the hash in lower case (with "0x", as the caller writes it).
std::string ProcessedTx(std::string_view tx_hash);   // "processed_tx:%s", value "completed"
std::string PendingSync(std::string_view tx_hash);   // "pending_sync:%s", value "processing"
inline constexpr std::string_view kProcessedTxValue = "completed";
inline constexpr std::string_view kPendingSyncValue = "processing";
inline constexpr std::int64_t kPendingSyncTTLSeconds = 300;

}  // namespace pelto::store::keys
