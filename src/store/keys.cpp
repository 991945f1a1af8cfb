/*
 * Builds the text keys under which ledger records are stored, and takes proof keys apart again.
 * The builders only format their arguments: they do not check for empty text or for a ":" inside a
 * part. Readers and writers of a record must use the same builder, because a difference in letter
 * case leads to another record.
 */
#include "store/keys.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace pelto::store::keys {
namespace {

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string Balance(std::string_view address) { return fmt::format("balance:{}", address); }
// The time is what separates one address's debts, so two with the same nanosecond value would
// share a key.
std::string Debt(std::string_view address, std::int64_t unix_nanos) {
  return fmt::format("debt:{}:{}", address, unix_nanos);
}
std::string TrialMachine(std::string_view machine_id) { return fmt::format("trial_machine:{}", machine_id); }
std::string ReferralCode(std::string_view code) { return fmt::format("referral:code:{}", Upper(code)); }
std::string ReferralAddress(std::string_view owner) {
  return fmt::format("referral:address:{}", base::ToLower(owner));
}
// Unlike ReferralCode, this keeps the code's case: "ab1" and "AB1" reach the same code record but
// give two different claim keys.
std::string ReferralClaim(std::string_view code, std::string_view new_user) {
  return fmt::format("referral:claim:{}:{}", code, new_user);
}

std::string ApiKey(std::string_view api_key) { return std::string(api_key); }
std::string AuthzOwner(std::string_view owner) { return std::string(owner); }

std::string Contributor(std::string_view address) { return base::ToLower(address); }
// Whole seconds only, so two rewards for one contributor within the same second get the same key.
std::string JobReward(std::string_view contributor, std::int64_t unix_seconds) {
  return fmt::format("job_rewards:{}:{}", contributor, unix_seconds);
}

std::string ProofKey(std::string_view address, std::int64_t period_id) {
  return fmt::format("{}:{}", base::ToLower(address), period_id);
}
// Matches the start of what ProofKey builds. The colon keeps "0xab" from also matching the keys of
// "0xabc".
std::string ProofPrefixForAddress(std::string_view address) { return base::ToLower(address) + ":"; }

base::Result<ParsedProofKey> ParseProofKey(std::string_view key) {
  const std::size_t colon = key.find(':');
  // Requires exactly one colon: "0xab" and "a:b:3" both fail. A colon at the very end passes here
  // and is caught below as an empty number.
  if (colon == std::string_view::npos || key.find(':', colon + 1) != std::string_view::npos)
    return base::Fail(fmt::format("invalid proof key format: {}", key));
  const std::string_view digits = key.substr(colon + 1);
  std::int64_t period = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  // A leading "+" is taken as a sign, as the usual decimal parsers take it.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') ++first;
  // from_chars takes "-" but not "+", hence the skip above: "0xab:+12" gives 12, while "+-5" keeps
  // its plus and fails.
  auto [end, ec] = std::from_chars(first, last, period);
  // Checking the end rejects trailing text such as "12x"; the error code covers numbers beyond 64
  // bits.
  if (digits.empty() || ec != std::errc() || end != last)
    return base::Fail(fmt::format("invalid period ID in key: {}", key));
  return ParsedProofKey{.address = std::string(key.substr(0, colon)), .period_id = period};
}

std::string SettlementPeriod(std::int64_t period_id) { return std::to_string(period_id); }
std::string PeriodCounter(const RewardType& type) { return fmt::format("{}:{}", kPeriodCounterPrefix, type.String()); }

std::string Cashback(std::string_view user, std::string_view tx_hash) {
  return fmt::format("cashback:{}:{}", user, tx_hash);
}
std::string CashbackStats(std::string_view user) { return fmt::format("cashback_stats:{}", user); }
std::string CashbackPeriodUsers(std::uint64_t period) { return fmt::format("cashback_period:{}:users", period); }
std::string CashbackPeriodMerkleRoot(std::uint64_t period) {
  return fmt::format("cashback_period:{}:merkle_root", period);
}
std::string CashbackProof(std::uint64_t period, std::string_view user) {
  return fmt::format("cashback_proof:{}:{}", period, user);
}

// Uses the shared prefix constant, so searches by that prefix keep matching these keys.
std::string Holder(std::string_view address) { return fmt::format("{}{}", kHolderPrefix, address); }

std::string Order(std::string_view order_id) { return fmt::format("order:{}", order_id); }
std::string OrdersByUser(std::string_view seller) { return fmt::format("orders:user:{}", seller); }
// Lowers the seller's case where OrdersByUser does not, so the two keys can differ in more than
// layout.
std::string UserOrders(std::string_view seller) { return fmt::format("user:{}:orders", base::ToLower(seller)); }
std::string OrderStatusHistory(std::string_view order_id) { return fmt::format("order:{}:status_history", order_id); }
std::string OrderTrades(std::string_view order_id) { return fmt::format("order:{}:trades", order_id); }
std::string Trade(std::string_view trade_id) { return fmt::format("trade:{}", trade_id); }
std::string UserTrades(std::string_view wallet, std::string_view role) {
  return fmt::format("user:{}:trades:{}", wallet, role);
}
std::string ProcessedTx(std::string_view tx_hash) { return fmt::format("processed_tx:{}", base::ToLower(tx_hash)); }
std::string PendingSync(std::string_view tx_hash) { return fmt::format("pending_sync:{}", base::ToLower(tx_hash)); }

}  // namespace pelto::store::keys
