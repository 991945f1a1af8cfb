// The ledger: one object over the remote key-value service that every ledger operation
// hangs off, with its namespaces (the ids come from the settings), its client, the
// operators' alerter, the token supply source once the chain client is injected, and the
// record locks that read-change-write operations take (record_locks.h).
//
// Built once at start-up; lives until the process ends; nothing to flush. Safe for
// concurrent use: the only state that changes after construction is the supply source,
// set under a lock. The store caches nothing: every operation goes to the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/alert.h"
#include "base/big_int.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/token_bucket.h"
#include "blockchain/holder_store.h"
#include "store/keys.h"
#include "store/kv_client.h"
#include "store/record_locks.h"
#include "store/reward_type.h"
#include "store/supply_querier.h"
#include "types/ledger.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::store {

// The ids of the eight namespaces held by the store (the API-key namespace is read from
// the settings at each use).
struct Namespaces {
  std::string contributors{};
  std::string proofs{};
  std::string settlements{};
  std::string authz{};
  std::string p2p_marketplace{};
  std::string users{};
  std::string cashback{};
  std::string holder{};
  std::string apikey{};
};

// The limiter the store carries: 100 a second, bursts of 200, full at the start. No
// operation waits on it.
inline constexpr double kLimiterRate = 100;
inline constexpr double kLimiterBurst = 200;

// Amounts in base units (micro-USDT, or the token's smallest unit), of any size.
using Amount = base::BigInt;

// A balance change makes at most this many attempts, waiting 50, 100, 200 and 400 ms after
// a failed write only.
inline constexpr int kBalanceAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstRetryWait{50};

// The fixed starter credits: without a code, with one, and the referrer's reward.
inline constexpr std::int64_t kTrialUSDT = 5'000'000;
inline constexpr std::string_view kTrialPelto = "100000000000000000000";  // 100 tokens
inline constexpr std::int64_t kReferralTrialUSDT = 10'000'000;
inline constexpr std::string_view kReferralTrialPelto = "200000000000000000000";
inline constexpr std::int64_t kReferrerRewardUSDT = 5'000'000;
inline constexpr std::string_view kReferrerRewardPelto = "100000000000000000000";

// The alphabet of referral codes: upper-case letters without I and O, digits without 0
// and 1; codes are six of them.
inline constexpr std::string_view kReferralAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kReferralCodeLength = 6;
inline constexpr int kReferralCodeDraws = 10;
inline constexpr std::string_view kAPIKeyPrefix = "zq-";

// What a starter-credit claim granted the new user.
struct TrialGrant {
  std::int64_t usdt = 0;   // micro-USDT
  std::string pelto{};     // the token's smallest unit
  bool operator==(const TrialGrant&) const = default;
};

struct KVStoreOptions {
  // The Cloudflare and alert settings, from the root context; null reads as no settings at
  // all (no account: making the client fails), never as the process-wide ones.
  std::shared_ptr<const builtin::Settings> settings{};
  // The alerter's options (its task group above all); without them the store has no
  // alerter, and every operation works all the same.
  std::optional<alert::AlertOptions> alerts{};
  // The store's clock: record times, the waits between attempts (Sleep under the caller's
  // context) and the limiter. Must outlive the store.
  const base::TimeSource* clock = &base::SystemTime();
  // Random bytes for API keys and referral codes; the system's secure source when empty.
  std::function<base::Result<base::Bytes>(std::size_t)> random{};
};

// Implements the holder registry's seam (blockchain/holder_store.h) with its holder
// operations.
class KVStore final : public blockchain::HolderStore {
 public:
  ~KVStore() override;
  // From the settings: token, account id, base URL, request time limit, the eight
  // namespace ids and the alert settings. Fails only with "failed to create cloudflare
  // client: %w".
  static base::Result<std::shared_ptr<KVStore>> NewMultiNamespaceKVStore(KVStoreOptions options = {});

  const std::shared_ptr<KVClient>& client() const { return client_; }
  const std::string& account_id() const { return account_id_; }
  const Namespaces& namespaces() const { return namespaces_; }
  base::TokenBucket& rate_limiter() const { return *rate_limiter_; }

  // Sets or replaces the supply source; null until the chain client exists.
  void SetSupplyQuerier(std::shared_ptr<SupplyQuerier> querier);
  std::shared_ptr<SupplyQuerier> supply_querier() const;
  // The operators' alerter; null when the store has none.
  std::shared_ptr<alert::TelegramAlert> GetTelegramAlerter() const { return telegram_alerter_; }

  // The lock table of read-change-write operations, and its shorthand.
  RecordLocks& record_locks() const { return *locks_; }
  base::Result<RecordLock> LockRecords(const base::Ctx& ctx, std::vector<RecordRef> records) const {
    return locks_->Lock(ctx, std::move(records));
  }

  // --- marketplace namespace ---
  base::Status StoreMarketplaceData(const base::Ctx& ctx, std::string_view key, std::string_view value) const;
  base::Status StoreMarketplaceDataWithTTL(const base::Ctx& ctx, std::string_view key, std::string_view value,
                                           std::int64_t ttl_seconds) const;
  base::Result<std::string> GetMarketplaceData(const base::Ctx& ctx, std::string_view key) const;
  base::Status DeleteMarketplaceData(const base::Ctx& ctx, std::string_view key) const;

  // --- cashback namespace ---
  base::Status StoreCashbackData(const base::Ctx& ctx, std::string_view key, std::string_view value) const;
  base::Status StoreCashbackDataWithTTL(const base::Ctx& ctx, std::string_view key, std::string_view value,
                                        std::int64_t ttl_seconds) const;
  base::Result<std::string> GetCashbackData(const base::Ctx& ctx, std::string_view key) const;
  base::Status DeleteCashbackData(const base::Ctx& ctx, std::string_view key) const;

  // The settled cashback periods as stored. A failed read (a missing key included) gives
  // an empty list; a value that is no JSON list of unsigned integers fails with "failed to
  // unmarshal settled periods: %w".
  base::Result<std::vector<std::uint64_t>> GetSettledCashbackPeriods(const base::Ctx& ctx) const;
  // Adds one period (sorted, no duplicate; nothing written when it is there already),
  // under the record's lock. Unlike the plain reader, only a missing key counts as an
  // empty list here: any other failed read fails with "failed to get settled periods: %w"
  // instead of overwriting the list.
  base::Status AddSettledCashbackPeriod(const base::Ctx& ctx, std::uint64_t period) const;

  // --- balances, usage cost and debts (balances.cpp) ---
  //
  // Every change reads, changes and writes the record under its record lock ("balance:%s"
  // as passed), so changes in this process never undo each other. Only a missing record
  // reads as zero for a change; another failed read, a value that does not decode, or a
  // balance text that is not a non-negative base-10 integer ("invalid balance value: %s")
  // ends the change before anything is written. A failed write is tried again from a
  // fresh read, up to kBalanceAttempts times; when the fresh read holds exactly what the
  // failed write sent, that write landed and the change is done.

  // The record as stored, with the address asked for and empty amounts as "0"; a zero
  // record when there is none, it cannot be read or does not decode. Never fails.
  types::UserBalance GetUserBalance(const base::Ctx& ctx, std::string_view address) const;
  // "deduction amount must be positive", "insufficient balance: have %s, need %s" (not
  // retried), "failed to deduct balance after %d retries".
  base::Status DeductBalanceAtomic(const base::Ctx& ctx, std::string_view address, const Amount& amount) const;
  // "addition amount must be positive", "failed to add balance after %d retries".
  base::Status AddBalanceAtomic(const base::Ctx& ctx, std::string_view address, const Amount& amount) const;
  // Both records under one lock. "transfer amount must be positive", "cannot transfer to
  // same address", "failed to get sender balance: %w", "failed to get recipient balance:
  // %w", "insufficient balance: have %s, need %s", "failed to update sender balance: %w",
  // "failed to update recipient balance: %w" (the sender restored), and "CRITICAL: failed
  // to update recipient and rollback sender: %w (rollback error: %v)".
  base::Status TransferBalanceAtomic(const base::Ctx& ctx, std::string_view from, std::string_view to,
                                     const Amount& amount) const;
  // DeductBalanceAtomic of the usage cost of `tokens`.
  base::Status CheckAndDeductBalance(const base::Ctx& ctx, std::string_view address, std::int64_t tokens) const;
  // tokens × the exact rate in micro-USDT per million (config::GetCostRateMicroPerMillion,
  // read at every call) ÷ 1,000,000, rounded down.
  static Amount CalculateUsageCost(std::int64_t tokens);
  // Empty when the balance covers the cost of `tokens`; else "insufficient balance: have
  // %s micro USDT, need %s micro USDT", or "invalid balance value: %s".
  base::Status CheckSufficientBalance(const base::Ctx& ctx, std::string_view address, std::int64_t tokens) const;
  // A new "debt:%s:%d" record (nanoseconds of the store's clock). "failed to store debt
  // record: %w".
  base::Status RecordDebt(const base::Ctx& ctx, std::string_view address, const Amount& amount,
                          std::string_view reason) const;

  // --- starter credit and referral (referral.cpp) ---
  //
  // A claim holds the locks of the claimant's balance record and of the machine marker
  // for the whole grant, so two claims for one address or one machine are served one
  // after the other and the second is refused. The referrer's reward then takes the
  // owner's balance record and the code record, one after the other.

  // Whether the address has had its starter credit, or the machine is marked "true".
  base::Result<bool> HasClaimedTrial(const base::Ctx& ctx, std::string_view address,
                                     std::string_view machine_id) const;
  // Grants 5 USDT and 100 tokens, or with a code of another user 10 USDT and 200 tokens
  // and the owner's reward. "invalid referral code: %w", "cannot use your own referral
  // code", "free trial already claimed by this device", "free trial already claimed by
  // this address", "failed to claim trial after %d retries". A failed referrer reward
  // does not fail the claim.
  base::Result<TrialGrant> ClaimFreeTrialWithReferral(const base::Ctx& ctx, std::string_view address,
                                                      std::string_view machine_id, std::string_view code) const;
  // The plain starter credit of FREE_TRIAL_AMOUNT_USDT, no tokens, the referrer kept.
  base::Status ClaimFreeTrial(const base::Ctx& ctx, std::string_view address, std::string_view machine_id) const;
  // Six characters of kReferralAlphabet from the store's random source.
  base::Result<std::string> GenerateReferralCode() const;
  // The owner's code, made when there is none (under the lock of the owner's index).
  // "failed to check referral code: %w", "failed to generate unique referral code",
  // "failed to generate code: %w", "failed to save referral data: %w", "failed to save
  // address mapping: %w".
  base::Result<types::ReferralData> CreateReferralCode(const base::Ctx& ctx, std::string_view owner) const;
  // "referral code not found: %w", "failed to unmarshal referral data: %w".
  base::Result<types::ReferralData> GetReferralData(const base::Ctx& ctx, std::string_view code) const;
  // "no referral code for this address: %w", then GetReferralData's.
  base::Result<types::ReferralData> GetReferralCodeByAddress(const base::Ctx& ctx, std::string_view address) const;

  // --- API keys, holder records, period counters (records.cpp) ---

  // "zq-" and 64 lower-case hex digits of 32 random bytes, with the reverse index.
  base::Result<types::APIKey> CreateAPIKey(const base::Ctx& ctx, std::string_view address) const;
  base::Result<std::string> GetAPIKey(const base::Ctx& ctx, std::string_view key) const;
  base::Result<std::string> ValidateAPIKey(const base::Ctx& ctx, std::string_view key) const;
  // Removes the key and the owner address's index, whatever key the index names.
  base::Status RevokeAPIKey(const base::Ctx& ctx, std::string_view key) const;
  base::Result<std::string> GetAPIKeyByAddress(const base::Ctx& ctx, std::string_view address) const;
  // The address's key, or an empty list when it has none or cannot be read.
  base::Result<std::vector<std::string>> ListAPIKeys(const base::Ctx& ctx, std::string_view address) const;

  base::Status SaveHolder(const base::Ctx& ctx, std::string_view address,
                          const blockchain::HolderInfo& info) override;
  // "failed to get holder data from KV: %w" (wrapping "key not found" for none).
  base::Result<blockchain::HolderInfo> GetHolder(const base::Ctx& ctx, std::string_view address) override;
  // Every page; records that cannot be read or decoded are skipped with a warning. None
  // (not an empty list) when no holder is left.
  base::Result<std::optional<std::vector<blockchain::HolderInfo>>> ListHolders(const base::Ctx& ctx) override;
  base::Status DeleteHolder(const base::Ctx& ctx, std::string_view address) override;
  base::Result<std::int64_t> GetHolderCount(const base::Ctx& ctx) override;

  // The next period number of the type, under the counter's record lock. Only a missing
  // counter starts at 0; another failed read gives "failed to read counter: %w".
  base::Result<std::int64_t> GetNextPeriodID(const base::Ctx& ctx, const RewardType& type) const;
  // The last number handed out; 0 when the counter cannot be read.
  base::Result<std::int64_t> GetCurrentPeriodID(const base::Ctx& ctx, const RewardType& type) const;
  base::Status ResetPeriodCounter(const base::Ctx& ctx, const RewardType& type) const;

 private:
  // The supply source under its lock (kv_store.cpp).
  struct Supply;
  KVStore();
  base::Result<std::vector<std::uint64_t>> ReadSettled(const base::Ctx& ctx, bool missing_only) const;

  // A balance record read for a change, with the bytes it was read from (none when
  // missing).
  struct BalanceRead {
    types::UserBalance record{};
    std::optional<std::string> raw{};
  };
  base::Result<BalanceRead> ReadBalanceForChange(const base::Ctx& ctx, std::string_view address) const;
  // Read-change-write of one balance record under its lock with the retries above.
  // `change` turns the record read into the record to write, or fails (not retried).
  base::Status ChangeBalance(const base::Ctx& ctx, std::string_view address,
                             const std::function<base::Result<types::UserBalance>(types::UserBalance)>& change,
                             std::string_view exhausted_format, bool with_write_error = false) const;
  // `referrer` nullopt keeps the record's.
  base::Status ClaimTrialWithDualReward(const base::Ctx& ctx, std::string_view address,
                                        std::string_view machine_id, std::int64_t usdt, std::string_view pelto,
                                        std::optional<std::string_view> referrer) const;
  base::Status RewardReferrer(const base::Ctx& ctx, std::string_view code, std::string_view new_user,
                              std::int64_t new_user_usdt, std::string_view new_user_pelto) const;
  base::Result<base::Bytes> Random(std::size_t n) const;

  std::shared_ptr<KVClient> client_;
  std::string account_id_;
  Namespaces namespaces_;
  std::unique_ptr<base::TokenBucket> rate_limiter_;
  std::unique_ptr<Supply> supply_;
  std::shared_ptr<alert::TelegramAlert> telegram_alerter_;
  std::unique_ptr<RecordLocks> locks_ = std::make_unique<RecordLocks>();
  const base::TimeSource* clock_ = &base::SystemTime();
  std::function<base::Result<base::Bytes>(std::size_t)> random_;
};

}  // namespace pelto::store
