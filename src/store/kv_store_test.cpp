/*
 * Tests the store against a FakeKV that plays the key-value service, reached through the base URL
 * in the settings. The fixture builds a fresh store for each test; the tests then seed or inspect
 * the fake directly and compare that with what the store returns. Injected statuses drive the
 * failure paths, and error texts are checked by prefix where the client or the decoder adds its
 * own ending. The last test swaps in a stub supply source and does not touch the fake's data.
 */
#include "store/kv_store.h"

#include <gtest/gtest.h>

#include "builtin/settings.h"
#include "store/testing/fake_kv.h"

namespace pelto::store {
namespace {

using testing::FakeKV;

class KVStoreTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor because ASSERT_TRUE returns from the enclosing function,
  // which a constructor does not allow. By now kv_ exists, so its URL can go into the settings.
  void SetUp() override {
    auto s = KVStore::NewMultiNamespaceKVStore({.settings = std::make_shared<const builtin::Settings>(Settings())});
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  // Inside the fixture the bare name Settings means this method, so the type is written
  // builtin::Settings throughout.
  builtin::Settings Settings() const {
    return builtin::Settings::FromJson({{"cf_api_token", "test-token"},
                                        {"cf_account_id", "test-account"},
                                        {"cf_kv_base_url", kv_.BaseUrl()},
                                        {"cf_kv_p2p_marketplace_namespace_id", "market"},
                                        {"cf_kv_cashback_namespace_id", "cashback"},
                                        {"cf_kv_users_namespace_id", "users"}});
  }
  const base::Ctx ctx_ = base::Ctx::Background();
  FakeKV kv_;
  // Declared after kv_ and so destroyed before it: the fixture lets go of the store while the fake
  // is still there.
  std::shared_ptr<KVStore> store_;
};

TEST_F(KVStoreTest, ConstructionReadsTheSettingsAndNeedsNoAlerterOrSupply) {
  EXPECT_EQ(store_->account_id(), "test-account");
  EXPECT_EQ(store_->namespaces().p2p_marketplace, "market");
  EXPECT_EQ(store_->namespaces().users, "users");
  EXPECT_EQ(store_->GetTelegramAlerter(), nullptr);
  EXPECT_EQ(store_->supply_querier(), nullptr);
  // 200 is kLimiterBurst.
  EXPECT_DOUBLE_EQ(store_->rate_limiter().Available(), 200);  // created full, never waited on

  // Settings given as a value are the ones read.
  auto failed = KVStore::NewMultiNamespaceKVStore(
      {.settings = std::make_shared<const builtin::Settings>(
           builtin::Settings::FromJson({{"cf_api_token", "t"}, {"cf_account_id", "a"}}))});
  // Token and account id are both given, so the base URL is the one client setting left to
  // complain about.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to create cloudflare client: KV base URL is required");

  // Without a value the store reads no settings, not the process-wide ones.
  builtin::Install(Settings());
  // The process-wide settings installed above are complete, so a store that fell back to them
  // would be built and the assertion below would fail.
  auto none = KVStore::NewMultiNamespaceKVStore();
  // Puts empty process-wide settings back before the assertions, since a failing ASSERT_FALSE
  // leaves the test at once and would let the installed ones leak into later tests.
  builtin::Install(builtin::Settings());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to create cloudflare client: API token is required");
}

TEST_F(KVStoreTest, AccessorsReachTheirNamespaceAndWrapTheirFailures) {
  ASSERT_TRUE(store_->StoreMarketplaceData(ctx_, "order:1", "{\"a\":1}"));
  ASSERT_TRUE(store_->StoreMarketplaceDataWithTTL(ctx_, "pending_sync:0x1", "processing", 300));
  ASSERT_TRUE(store_->StoreCashbackData(ctx_, "cashback_stats:0x1", "{}"));
  ASSERT_TRUE(store_->StoreCashbackDataWithTTL(ctx_, "tmp", "x", 300));
  // Listing the keys in the fake shows where the writes landed; reading back through the store
  // alone would not notice two accessors sharing a wrong namespace.
  EXPECT_EQ(kv_.Keys("market"), (std::vector<std::string>{"order:1", "pending_sync:0x1"}));
  EXPECT_EQ(kv_.Keys("cashback"), (std::vector<std::string>{"cashback_stats:0x1", "tmp"}));
  EXPECT_EQ(*store_->GetMarketplaceData(ctx_, "order:1"), "{\"a\":1}");
  EXPECT_EQ(*store_->GetCashbackData(ctx_, "cashback_stats:0x1"), "{}");
  ASSERT_TRUE(store_->DeleteMarketplaceData(ctx_, "order:1"));
  ASSERT_TRUE(store_->DeleteCashbackData(ctx_, "tmp"));

  auto missing = store_->GetMarketplaceData(ctx_, "order:1");
  ASSERT_FALSE(missing);
  // The text has three layers: the accessor's prefix, the client's prefix and the cause.
  EXPECT_TRUE(missing.error().message().starts_with("failed to get marketplace data from KV: failed to get KV value: key not found"));
  // The cause has to survive the wrapping, because AddSettledCashbackPeriod tells a missing list
  // from a failed read by the same check.
  EXPECT_TRUE(IsNotFound(missing.error()));

  // One row per accessor call: the HTTP method to make fail, the call itself, and the start of the
  // error it must give. The prefixes differ between the plain and the TTL writes, so a mixed-up
  // text shows.
  struct Case {
    const char* method;
    std::function<base::Status()> run;
    const char* prefix;
  } cases[] = {
      {"PUT", [&] { return store_->StoreMarketplaceData(ctx_, "k", "v"); }, "failed to write marketplace data to KV: failed to set KV value: status 500"},
      {"PUT", [&] { return store_->StoreMarketplaceDataWithTTL(ctx_, "k", "v", 300); }, "failed to write marketplace data with TTL to KV: failed to set KV value with TTL: status 500"},
      {"DELETE", [&] { return store_->DeleteMarketplaceData(ctx_, "k"); }, "failed to delete marketplace data from KV: failed to delete KV value: status 500"},
      {"PUT", [&] { return store_->StoreCashbackData(ctx_, "k", "v"); }, "failed to write cashback data to KV: failed to set KV value: status 500"},
      {"PUT", [&] { return store_->StoreCashbackDataWithTTL(ctx_, "k", "v", 300); }, "failed to write cashback data with TTL to KV: failed to set KV value with TTL: status 500"},
      {"DELETE", [&] { return store_->DeleteCashbackData(ctx_, "k"); }, "failed to delete cashback data from KV: failed to delete KV value: status 500"},
      {"GET", [&]() -> base::Status {
         // Drops the value and keeps the error, so that a read fits the table's Status signature.
         auto r = store_->GetCashbackData(ctx_, "k");
         if (!r) return base::Fail(r.error());
         return base::Ok();
       }, "failed to get cashback data from KV: failed to get KV value: status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Injected inside the loop, right before the call it is meant for, and limited to that row's
    // method.
    kv_.Inject({.method = c.method, .status = 500});
    auto st = c.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
  }
}

TEST_F(KVStoreTest, SettledCashbackPeriods) {
  // Missing: an empty list and no error.
  EXPECT_TRUE(store_->GetSettledCashbackPeriods(ctx_)->empty());
  kv_.Put("cashback", "cashback_settled_periods", "[3,1]");
  EXPECT_EQ(*store_->GetSettledCashbackPeriods(ctx_), (std::vector<std::uint64_t>{3, 1}));  // as stored

  // The values fail at different steps of ReadSettled: the object parses but is no list, the next
  // two are lists with an element that is no unsigned integer, and the last is not JSON at all.
  for (const char* bad : {"{\"a\":1}", "[1,\"2\"]", "[-1]", "not json"}) {
    SCOPED_TRACE(bad);
    kv_.Put("cashback", "cashback_settled_periods", bad);
    auto r = store_->GetSettledCashbackPeriods(ctx_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to unmarshal settled periods: ")) << r.error().message();
    auto add = store_->AddSettledCashbackPeriod(ctx_, 2);
    ASSERT_FALSE(add);
    // Both prefixes appear because the add wraps the reader's error. A value that does not decode
    // is not treated as an empty list, so the add ends before its write.
    EXPECT_TRUE(add.error().message().starts_with("failed to get settled periods: failed to unmarshal settled periods: "));
  }

  kv_.Put("cashback", "cashback_settled_periods", "[1,3]");
  ASSERT_TRUE(store_->AddSettledCashbackPeriod(ctx_, 2));
  // 2 is appended to give [1,3,2] and then sorted.
  EXPECT_EQ(kv_.Value("cashback", "cashback_settled_periods"), "[1,2,3]");
  // Empties the request log, which still holds the PUT of the first add; the loop below should see
  // just the second one.
  kv_.ClearRequests();
  ASSERT_TRUE(store_->AddSettledCashbackPeriod(ctx_, 2));
  for (const auto& r : kv_.Requests()) EXPECT_NE(r.method, "PUT");  // a duplicate writes nothing

  // Missing key: the list starts with the period.
  kv_.Put("cashback", "cashback_settled_periods", "");
  ASSERT_TRUE(store_->DeleteCashbackData(ctx_, "cashback_settled_periods"));
  // The read now reports not found, which the add takes as an empty list, so 5 becomes the sole
  // entry.
  ASSERT_TRUE(store_->AddSettledCashbackPeriod(ctx_, 5));
  EXPECT_EQ(kv_.Value("cashback", "cashback_settled_periods"), "[5]");

  // A failed read other than a missing key never overwrites the stored list.
  kv_.Inject({.method = "GET", .key_pattern = "cashback_settled_periods", .status = 500});
  EXPECT_TRUE(store_->GetSettledCashbackPeriods(ctx_)->empty());  // the plain reader takes it for none
  // Set up anew for the add, so that its read fails in the same way as the plain reader's did.
  kv_.Inject({.method = "GET", .key_pattern = "cashback_settled_periods", .status = 500});
  auto add = store_->AddSettledCashbackPeriod(ctx_, 9);
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().message().starts_with("failed to get settled periods: failed to get cashback data from KV: "));
  // Still the list from before: had the failed read counted as empty, [9] would stand here.
  EXPECT_EQ(kv_.Value("cashback", "cashback_settled_periods"), "[5]");
  // The adds above ended by writing, by finding a duplicate and by failing; an empty lock table
  // shows that none of these paths left its record lock behind.
  EXPECT_EQ(store_->record_locks().Entries(), 0u);
}

// A stub with fixed answers. The two numbers differ, so a call that reached the wrong method would
// show in the result.
class StaticSupply final : public SupplyQuerier {
 public:
  base::Result<base::BigInt> GetMaxSupply(const base::Ctx&) override { return 100; }
  base::Result<base::BigInt> GetTotalSupply(const base::Ctx&) override { return 7; }
};

TEST_F(KVStoreTest, TheSupplySourceIsSetOnceTheChainClientExists) {
  auto supply = std::make_shared<StaticSupply>();
  store_->SetSupplyQuerier(supply);
  // Compares pointers: the store must hand back the very object it was given.
  ASSERT_EQ(store_->supply_querier(), supply);
  // Fetches the source from the store again and calls it through the interface; 7 is the stub's
  // total supply, not its maximum of 100.
  EXPECT_EQ(*store_->supply_querier()->GetTotalSupply(ctx_), 7);
}

}  // namespace
}  // namespace pelto::store
