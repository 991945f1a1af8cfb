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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/alert.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/token_bucket.h"
#include "store/keys.h"
#include "store/kv_client.h"
#include "store/record_locks.h"
#include "store/reward_type.h"
#include "store/supply_querier.h"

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
};

// The limiter the store carries: 100 a second, bursts of 200, full at the start. No
// operation waits on it.
inline constexpr double kLimiterRate = 100;
inline constexpr double kLimiterBurst = 200;

struct KVStoreOptions {
  // The alerter's options (its task group above all); without them the store has no
  // alerter, and every operation works all the same.
  std::optional<alert::AlertOptions> alerts{};
  // The limiter's clock.
  const base::TimeSource* clock = &base::SystemTime();
};

class KVStore {
 public:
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

 private:
  KVStore() = default;
  base::Result<std::vector<std::uint64_t>> ReadSettled(const base::Ctx& ctx, bool missing_only) const;

  std::shared_ptr<KVClient> client_;
  std::string account_id_;
  Namespaces namespaces_;
  std::unique_ptr<base::TokenBucket> rate_limiter_;
  mutable std::mutex mu_;
  std::shared_ptr<SupplyQuerier> supply_querier_;  // guarded by mu_
  std::shared_ptr<alert::TelegramAlert> telegram_alerter_;
  std::unique_ptr<RecordLocks> locks_ = std::make_unique<RecordLocks>();
};

}  // namespace pelto::store
