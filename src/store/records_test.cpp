/*
 * Exercises the API key, holder and period counter methods of the store against a fake key-value
 * service, checking stored text, returned values and error prefixes. Inside a test each step reads
 * the state that earlier steps left, so their order matters. Failures come from faults queued with
 * Inject, each spent by a matching request, or from values planted with Put. One test runs the
 * holder registry on top of the store, since the registry depends on the store's error text.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "blockchain/holder_registry.h"
#include "eth/address.h"
#include "store/kv_store.h"
#include "store/testing/ledger_fixture.h"
#include "testkit/capture_sink.h"

namespace pelto::store {
namespace {

using testing::kAPIKeys;
using testing::kAuthz;
using testing::kHolders;
using testing::kSettlements;

class RecordsTest : public testing::LedgerFixture {};

// Holders are compared as JSON, so every field that is serialized takes part and a mismatch prints
// readable text.
std::string Text(const blockchain::HolderInfo& h) { return base::Dump(base::ToJson(h)); }
std::vector<std::string> Texts(const std::vector<blockchain::HolderInfo>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(Text(h));
  return out;
}

TEST_F(RecordsTest, APIKeys) {
  auto first = store_->CreateAPIKey(ctx_, "0xAbC");
  ASSERT_TRUE(first) << first.error().message();
  // 3 characters of prefix and 64 hex digits for 32 random bytes.
  ASSERT_EQ(first->key.size(), 67u);
  EXPECT_TRUE(first->key.starts_with("zq-"));
  for (char c : first->key.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << first->key;
  EXPECT_EQ(first->address, "0xAbC");
  EXPECT_EQ(kv_.Value(kAPIKeys, first->key), "0xAbC");
  EXPECT_EQ(kv_.Value(kAuthz, "0xAbC"), first->key);

  auto second = store_->CreateAPIKey(ctx_, "0xAbC");
  ASSERT_TRUE(second);
  EXPECT_NE(second->key, first->key);
  // The index names the newest key only, yet both keys validate, since validation reads the key's
  // own record.
  EXPECT_EQ(*store_->GetAPIKeyByAddress(ctx_, "0xAbC"), second->key);
  EXPECT_EQ(*store_->ValidateAPIKey(ctx_, first->key), "0xAbC");
  EXPECT_EQ(*store_->ValidateAPIKey(ctx_, second->key), "0xAbC");
  EXPECT_EQ(*store_->ListAPIKeys(ctx_, "0xAbC"), std::vector<std::string>{second->key});

  // Revoking the first removes the address's index whatever key it names.
  ASSERT_TRUE(store_->RevokeAPIKey(ctx_, first->key));
  EXPECT_TRUE(store_->GetAPIKeyByAddress(ctx_, "0xAbC").error().message().starts_with(
      "API key not found for address: failed to get KV value: key not found"));
  // The second key still validates without the index; the list goes through the index and is
  // empty.
  EXPECT_TRUE(store_->ValidateAPIKey(ctx_, second->key));
  EXPECT_TRUE(store_->ListAPIKeys(ctx_, "0xAbC")->empty());
  // A repeated revoke stops at the owner lookup, because the key record is gone.
  EXPECT_TRUE(store_->RevokeAPIKey(ctx_, first->key).error().message().starts_with(
      "failed to get address for API key: API key not found: failed to get KV value: key not found"));

  EXPECT_EQ(store_->ValidateAPIKey(ctx_, "").error().message(), "API key is required");
  EXPECT_EQ(store_->ValidateAPIKey(ctx_, std::string(64, 'a')).error().message(), "invalid API key format");
  EXPECT_TRUE(store_->ValidateAPIKey(ctx_, "zq-" + std::string(64, '0')).error().message().starts_with(
      "API key not found: failed to get KV value: key not found"));
  // A record holding no owner counts as absent, and its message carries no cause behind the text.
  kv_.Put(kAPIKeys, "zq-empty", "");
  EXPECT_EQ(store_->GetAPIKey(ctx_, "zq-empty").error().message(), "API key not found");
  kv_.Put(kAuthz, "0xEmpty", "");
  EXPECT_EQ(store_->GetAPIKeyByAddress(ctx_, "0xEmpty").error().message(), "no API key found for address");

  // A failing reverse index takes the key back out.
  random_ = [](std::size_t n) { return base::Result<base::Bytes>(base::Bytes(n, 0xab)); };
  // The fixed bytes make the new key predictable: "zq-" and 32 times "ab". The pattern 0xD does
  // not occur in that key, so its own write succeeds and only the index write fails.
  kv_.Inject({.method = "PUT", .key_pattern = "0xD", .status = 500});
  auto failed = store_->CreateAPIKey(ctx_, "0xD");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to store reverse index: failed to set KV value: status 500"));
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_FALSE(kv_.Value(kAPIKeys, "zq-" + abab));
  random_ = [](std::size_t) { return base::Result<base::Bytes>(base::Fail(base::Error("no entropy"))); };
  EXPECT_EQ(store_->CreateAPIKey(ctx_, "0xE").error().message(), "failed to generate random key: no entropy");
}

TEST_F(RecordsTest, Holders) {
  EXPECT_EQ(*store_->GetHolderCount(ctx_), 0);
  EXPECT_FALSE(store_->ListHolders(ctx_)->has_value());  // none, as the registry's seam says
  auto missing = store_->GetHolder(ctx_, "0xA");
  ASSERT_FALSE(missing);
  // The holder registry tells absence by this text.
  EXPECT_NE(missing.error().message().find("not found"), std::string::npos);
  EXPECT_TRUE(missing.error().message().starts_with("failed to get holder data from KV: "));

  // Seven holders at three a page are listed as 3, 3 and 1, so both the count and the list must
  // follow the cursor to its end.
  kv_.SetPageSize(3);
  std::vector<blockchain::HolderInfo> want;
  for (int i = 0; i < 7; ++i) {
    blockchain::HolderInfo h{.Address = "0x" + std::to_string(i), .LastSeen = 100 + i, .Source = "desktop", .Registered = 50};
    ASSERT_TRUE(store_->SaveHolder(ctx_, h.Address, h));
    want.push_back(h);
  }
  // The comparison is textual, so a renamed or reordered field fails here.
  EXPECT_EQ(kv_.Value(kHolders, "holder:0x0"), R"({"address":"0x0","lastSeen":100,"source":"desktop","registered":50})");
  EXPECT_EQ(Text(*store_->GetHolder(ctx_, "0x3")), Text(want[3]));
  EXPECT_EQ(*store_->GetHolderCount(ctx_), 7);
  EXPECT_EQ(Texts(**store_->ListHolders(ctx_)), Texts(want));
  kv_.Put(kHolders, "other:1", "{}");  // not a holder key
  EXPECT_EQ(*store_->GetHolderCount(ctx_), 7);

  kv_.Put(kHolders, "holder:0x4", "{broken");
  {
    testkit::LogCapture log;
    auto listed = store_->ListHolders(ctx_);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->has_value());
    // Six of seven: the broken record costs one warning, not the call. Reading it directly,
    // further down, is an error.
    EXPECT_EQ((*listed)->size(), 6u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Failed to unmarshal holder data key=holder:0x4 error=")) << log.lines()[0];
  }
  EXPECT_TRUE(store_->GetHolder(ctx_, "0x4").error().message().starts_with("failed to unmarshal holder info: "));

  ASSERT_TRUE(store_->DeleteHolder(ctx_, "0x4"));
  // Deleting does not decode the value. The count works from keys, so the broken record was still
  // one of the 7.
  EXPECT_EQ(*store_->GetHolderCount(ctx_), 6);

  // The first page is read and the second listing fails: the error replaces the holders already
  // collected.
  kv_.Inject({.method = "LIST", .nth = 2, .status = 500});
  EXPECT_TRUE(store_->ListHolders(ctx_).error().message().starts_with("failed to list holder keys: "));
  kv_.Inject({.method = "LIST", .status = 500});
  EXPECT_TRUE(store_->GetHolderCount(ctx_).error().message().starts_with("failed to count holders: "));
  kv_.Inject({.method = "PUT", .status = 500});
  EXPECT_TRUE(store_->SaveHolder(ctx_, "0x9", {}).error().message().starts_with("failed to write holder data to KV: "));
  kv_.Inject({.method = "DELETE", .status = 500});
  EXPECT_TRUE(store_->DeleteHolder(ctx_, "0x1").error().message().starts_with("failed to delete holder data from KV: "));
}

TEST_F(RecordsTest, TheHolderRegistryRunsOnTheLedger) {
  constexpr std::string_view kAlice = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
  blockchain::HolderRegistry registry(store_, &clock_);
  // Parsed from lower case, while the record is found under the mixed-case kAlice: the registry
  // writes the checksummed spelling, whatever spelling came in.
  const auto alice = *eth::ParseAddress(base::ToLower(kAlice));
  // A new holder: the registry's not-found test matches the ledger's missing-key text.
  ASSERT_TRUE(registry.RegisterHolder(ctx_, alice, "desktop"));
  auto first = *store_->GetHolder(ctx_, kAlice);  // under the checksummed address
  EXPECT_EQ(first.Address, kAlice);
  EXPECT_EQ(first.Source, "desktop");
  EXPECT_EQ(first.Registered, first.LastSeen);
  // A refresh keeps the first registration.
  clock_.Set(base::WallTime(std::chrono::seconds(1'800'000'000)));
  // The refresh at a new clock reading changes Source and LastSeen; Registered must come from the
  // stored record.
  ASSERT_TRUE(registry.RegisterHolder(ctx_, alice, "mobile"));
  auto info = *registry.GetHolderInfo(ctx_, alice);
  EXPECT_EQ(info.Registered, first.Registered);
  EXPECT_EQ(info.LastSeen, 1'800'000'000);
  EXPECT_EQ(info.Source, "mobile");
  EXPECT_EQ(*registry.GetHolderCount(ctx_), 1);
  EXPECT_EQ(registry.GetAllHolders(ctx_)->size(), 1u);
  ASSERT_TRUE(registry.RemoveHolder(ctx_, alice));
  // With no holder left the export is the JSON null, not an empty array, in line with ListHolders
  // returning nullopt.
  EXPECT_EQ(*registry.ExportHolders(ctx_), "null");
  // A failed read that is no missing record is not taken for a new holder.
  kv_.Inject({.method = "GET", .status = 500});
  auto failed = registry.RegisterHolder(ctx_, alice, "desktop");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to check existing holder: failed to get holder data from KV: "))
      << failed.error().message();
  // The failed check stopped the registration before its write, so the record removed above is
  // still absent.
  EXPECT_FALSE(kv_.Value(kHolders, "holder:" + std::string(kAlice)));
}

TEST_F(RecordsTest, PeriodCounters) {
  const RewardType mining("mining");
  // Reading an absent counter gives 0 and stores nothing; the first number taken is 1, and that is
  // stored.
  EXPECT_EQ(*store_->GetCurrentPeriodID(ctx_, mining), 0);
  EXPECT_EQ(*store_->GetNextPeriodID(ctx_, mining), 1);
  EXPECT_EQ(kv_.Value(kSettlements, "settlement:period_counter:mining"), R"({"last_period_id":1,"reward_type":"mining"})");
  EXPECT_EQ(*store_->GetNextPeriodID(ctx_, mining), 2);
  EXPECT_EQ(*store_->GetCurrentPeriodID(ctx_, mining), 2);
  EXPECT_EQ(*store_->GetNextPeriodID(ctx_, RewardType("cashback")), 1);  // one counter per type
  ASSERT_TRUE(store_->ResetPeriodCounter(ctx_, mining));
  EXPECT_EQ(*store_->GetCurrentPeriodID(ctx_, mining), 0);
  EXPECT_EQ(*store_->GetNextPeriodID(ctx_, mining), 1);

  // A failed read is not a missing counter: nothing restarts.
  ASSERT_TRUE(store_->GetNextPeriodID(ctx_, mining));
  kv_.Inject({.method = "GET", .key_pattern = "settlement:period_counter:mining", .status = 500});
  auto failed = store_->GetNextPeriodID(ctx_, mining);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to read counter: failed to get KV value: status 500"))
      << failed.error().message();
  EXPECT_EQ(*store_->GetNextPeriodID(ctx_, mining), 3);
  kv_.Inject({.method = "GET", .key_pattern = "settlement:period_counter:mining", .status = 500});
  EXPECT_EQ(*store_->GetCurrentPeriodID(ctx_, mining), 0);  // the plain reader takes it for none

  kv_.Put(kSettlements, "settlement:period_counter:mining", "nope");
  EXPECT_TRUE(store_->GetNextPeriodID(ctx_, mining).error().message().starts_with("failed to unmarshal counter: "));
  EXPECT_TRUE(store_->GetCurrentPeriodID(ctx_, mining).error().message().starts_with("failed to unmarshal counter: "));
  // Neither call overwrote the undecodable value, so the counter is not silently restarted.
  EXPECT_EQ(kv_.Value(kSettlements, "settlement:period_counter:mining"), "nope");

  // This type has no counter yet, which is no error, so the call gets as far as the write and
  // fails there without giving out a number.
  kv_.Inject({.method = "PUT", .status = 500});
  EXPECT_TRUE(store_->GetNextPeriodID(ctx_, RewardType("revenue")).error().message().starts_with("failed to save counter: "));
  // The calls that ended in a read, decode or save error gave their locks back too.
  EXPECT_EQ(store_->record_locks().Entries(), 0u);
}

}  // namespace
}  // namespace pelto::store
