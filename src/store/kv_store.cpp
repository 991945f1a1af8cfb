/*
 * Builds the store from its settings and gives the marketplace and cashback namespaces their read,
 * write and delete calls. NewMultiNamespaceKVStore makes the client first and fills in a store
 * when that has worked. The accessors hand the caller's context and key to that client and put
 * their own text in front of its errors. The settled-period calls sit on top of the cashback
 * accessors: ReadSettled decodes the list for both the plain reader and AddSettledCashbackPeriod,
 * which differ in how they take a failed read.
 */
#include "store/kv_store.h"

#include <algorithm>

#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "builtin/settings.h"

namespace pelto::store {

struct KVStore::Supply {
  mutable base::Mutex mu;
  std::shared_ptr<SupplyQuerier> querier PELTO_GUARDED_BY(mu);
};

// Supply exists from construction on, so the querier calls use supply_ without a null check; it is
// the querier inside that may be null.
KVStore::KVStore() : supply_(std::make_unique<Supply>()) {}

// Defaulted here, where Supply is a complete type: in the header the unique_ptr to it could not be
// destroyed and the code would not compile.
KVStore::~KVStore() = default;

base::Result<std::shared_ptr<KVStore>> KVStore::NewMultiNamespaceKVStore(KVStoreOptions options) {
  static const builtin::Settings kNone;
  // The reference points into options, which this function owns by value, or at the static, so it
  // stays valid until the return.
  const builtin::Settings& settings = options.settings ? *options.settings : kNone;
  auto client = KVClient::New(builtin::GetCfApiToken(settings), builtin::GetCfAccountId(settings),
                              {.base_url = builtin::GetCfKvBaseUrl(settings),
                               .timeout = builtin::GetCfKvRequestTimeout(settings)});
  // Failing before the store is allocated means no caller gets a store without a client.
  if (!client) return base::Fail(base::Errorf("failed to create cloudflare client: {}", client.error()));
  // The constructor is private, which rules out make_shared; plain new works inside a member
  // function.
  std::shared_ptr<KVStore> store(new KVStore());
  store->client_ = std::move(*client);
  store->account_id_ = builtin::GetCfAccountId(settings);
  // The ids are taken over unchecked, so settings that name just some of the namespaces still give
  // a store.
  store->namespaces_ = Namespaces{.contributors = builtin::GetCfKvContributorsNamespaceId(settings),
                                  .proofs = builtin::GetCfKvProofsNamespaceId(settings),
                                  .settlements = builtin::GetCfKvSettlementsNamespaceId(settings),
                                  .authz = builtin::GetCfKvAuthzNamespaceId(settings),
                                  .p2p_marketplace = builtin::GetCfKvP2pMarketplaceNamespaceId(settings),
                                  .users = builtin::GetCfKvUsersNamespaceId(settings),
                                  .cashback = builtin::GetCfKvCashbackNamespaceId(settings),
                                  .holder = builtin::GetCfKvHolderNamespaceId(settings),
                                  .apikey = builtin::GetCfKvApikeyNamespaceId(settings)};
  // The limiter below gets the same clock, so one time source serves both. It is a plain pointer
  // that the store does not own.
  store->clock_ = options.clock;
  store->random_ = std::move(options.random);
  store->rate_limiter_ = std::make_unique<base::TokenBucket>(kLimiterRate, kLimiterBurst, options.clock);
  if (options.alerts) store->telegram_alerter_ = alert::TelegramAlert::New(settings, std::move(*options.alerts));
  return store;
}

base::Result<base::Bytes> KVStore::Random(std::size_t n) const {
  // An injected source that fails passes its error on; there is no fallback to the system source.
  if (random_) return random_(n);
  return base::RandomBytes(n);
}

void KVStore::SetSupplyQuerier(std::shared_ptr<SupplyQuerier> querier) {
  // Holders of the previous querier keep their own reference, so replacing it does not cut off a
  // call already running on it.
  base::MutexLock lock(supply_->mu);
  supply_->querier = std::move(querier);
}

std::shared_ptr<SupplyQuerier> KVStore::supply_querier() const {
  base::MutexLock lock(supply_->mu);
  // Returns a copy of the pointer, so the lock covers the copy and not the queries the caller then
  // makes.
  return supply_->querier;
}

// --- marketplace ---

base::Status KVStore::StoreMarketplaceData(const base::Ctx& ctx, std::string_view key, std::string_view value) const {
  // No record lock is taken here. A caller that writes a value worked out from an earlier read has
  // to hold LockRecords across both calls.
  auto r = client_->SetValue(ctx, namespaces_.p2p_marketplace, key, value);
  if (!r) return base::Fail(base::Errorf("failed to write marketplace data to KV: {}", r.error()));
  return base::Ok();
}

base::Status KVStore::StoreMarketplaceDataWithTTL(const base::Ctx& ctx, std::string_view key, std::string_view value,
                                                  std::int64_t ttl_seconds) const {
  // The client takes the lifetime before the value, the reverse of this method's own order.
  auto r = client_->SetValueWithTTL(ctx, namespaces_.p2p_marketplace, key, ttl_seconds, value);
  if (!r) return base::Fail(base::Errorf("failed to write marketplace data with TTL to KV: {}", r.error()));
  return base::Ok();
}

base::Result<std::string> KVStore::GetMarketplaceData(const base::Ctx& ctx, std::string_view key) const {
  auto r = client_->GetValue(ctx, namespaces_.p2p_marketplace, key);
  if (!r) return base::Fail(base::Errorf("failed to get marketplace data from KV: {}", r.error()));
  return std::move(*r);
}

base::Status KVStore::DeleteMarketplaceData(const base::Ctx& ctx, std::string_view key) const {
  auto r = client_->DeleteValue(ctx, namespaces_.p2p_marketplace, key);
  if (!r) return base::Fail(base::Errorf("failed to delete marketplace data from KV: {}", r.error()));
  return base::Ok();
}

// --- cashback ---

base::Status KVStore::StoreCashbackData(const base::Ctx& ctx, std::string_view key, std::string_view value) const {
  auto r = client_->SetValue(ctx, namespaces_.cashback, key, value);
  if (!r) return base::Fail(base::Errorf("failed to write cashback data to KV: {}", r.error()));
  return base::Ok();
}

base::Status KVStore::StoreCashbackDataWithTTL(const base::Ctx& ctx, std::string_view key, std::string_view value,
                                               std::int64_t ttl_seconds) const {
  auto r = client_->SetValueWithTTL(ctx, namespaces_.cashback, key, ttl_seconds, value);
  if (!r) return base::Fail(base::Errorf("failed to write cashback data with TTL to KV: {}", r.error()));
  return base::Ok();
}

base::Result<std::string> KVStore::GetCashbackData(const base::Ctx& ctx, std::string_view key) const {
  auto r = client_->GetValue(ctx, namespaces_.cashback, key);
  // ReadSettled needs IsNotFound to see through this wrapping. If the cause were dropped,
  // AddSettledCashbackPeriod would fail for a list that does not exist yet.
  if (!r) return base::Fail(base::Errorf("failed to get cashback data from KV: {}", r.error()));
  return std::move(*r);
}

base::Status KVStore::DeleteCashbackData(const base::Ctx& ctx, std::string_view key) const {
  auto r = client_->DeleteValue(ctx, namespaces_.cashback, key);
  if (!r) return base::Fail(base::Errorf("failed to delete cashback data from KV: {}", r.error()));
  return base::Ok();
}

// --- settled cashback periods ---

base::Result<std::vector<std::uint64_t>> KVStore::ReadSettled(const base::Ctx& ctx, bool missing_only) const {
  auto raw = GetCashbackData(ctx, keys::kCashbackSettledPeriods);
  if (!raw) {
    // With missing_only false any failed read becomes an empty list; with true just a missing key
    // does. A status 500 therefore reads as no periods for GetSettledCashbackPeriods but stops
    // AddSettledCashbackPeriod, which would otherwise write a list holding nothing but its new
    // period.
    if (!missing_only || IsNotFound(raw.error())) return std::vector<std::uint64_t>{};
    return base::Fail(raw.error());
  }
  auto parsed = base::ParseJson(*raw);
  // From here on missing_only no longer matters: a value that was read but does not decode fails
  // for both callers.
  if (!parsed) return base::Fail(base::Errorf("failed to unmarshal settled periods: {}", parsed.error()));
  if (!parsed->is_array()) {
    return base::Fail(base::Errorf("failed to unmarshal settled periods: {}",
                                   base::Error(base::JsonTypeError(*parsed, "", "[]uint64"))));
  }
  std::vector<std::uint64_t> periods;
  // Catches wrong elements inside a proper list, such as [1,"2"] or [-1].
  if (auto st = base::FromJson(*parsed, periods); !st)
    return base::Fail(base::Errorf("failed to unmarshal settled periods: {}", st.error()));
  return periods;
}

base::Result<std::vector<std::uint64_t>> KVStore::GetSettledCashbackPeriods(const base::Ctx& ctx) const {
  return ReadSettled(ctx, false);
}

base::Status KVStore::AddSettledCashbackPeriod(const base::Ctx& ctx, std::uint64_t period) const {
  // Names the same namespace and key that ReadSettled reads and the last line writes. The lock
  // spans all three steps; without it two concurrent adds could read the same list and the later
  // write would drop the other's period.
  PELTO_ASSIGN_OR_RETURN(RecordLock lock,
                         LockRecords(ctx, {{.namespace_id = namespaces_.cashback,
                                            .key = std::string(keys::kCashbackSettledPeriods)}}));
  auto periods = ReadSettled(ctx, true);
  if (!periods) return base::Fail(base::Errorf("failed to get settled periods: {}", periods.error()));
  // Returns before the write, so repeating an add succeeds and costs one read.
  if (std::find(periods->begin(), periods->end(), period) != periods->end()) return base::Ok();
  periods->push_back(period);
  // Sorts the whole list and not just the new entry, because the stored order is not relied on:
  // [3,1] plus 2 is written as [1,2,3].
  std::sort(periods->begin(), periods->end());
  return StoreCashbackData(ctx, keys::kCashbackSettledPeriods, base::Dump(base::ToJson(*periods)));
}

}  // namespace pelto::store
