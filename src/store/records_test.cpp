#include <gtest/gtest.h>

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

TEST_F(RecordsTest, APIKeys) {
  auto first = store_->CreateAPIKey(ctx_, "0xAbC");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->Key.size(), 67u);
  EXPECT_TRUE(first->Key.starts_with("zq-"));
  for (char c : first->Key.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << first->Key;
  EXPECT_EQ(first->Address, "0xAbC");
  EXPECT_EQ(kv_.Value(kAPIKeys, first->Key), "0xAbC");
  EXPECT_EQ(kv_.Value(kAuthz, "0xAbC"), first->Key);

  auto second = store_->CreateAPIKey(ctx_, "0xAbC");
  ASSERT_TRUE(second);
  EXPECT_NE(second->Key, first->Key);
  EXPECT_EQ(*store_->GetAPIKeyByAddress(ctx_, "0xAbC"), second->Key);
  EXPECT_EQ(*store_->ValidateAPIKey(ctx_, first->Key), "0xAbC");
  EXPECT_EQ(*store_->ValidateAPIKey(ctx_, second->Key), "0xAbC");
  EXPECT_EQ(*store_->ListAPIKeys(ctx_, "0xAbC"), std::vector<std::string>{second->Key});

  // Revoking the first removes the address's index whatever key it names.
  ASSERT_TRUE(store_->RevokeAPIKey(ctx_, first->Key));
  EXPECT_TRUE(store_->GetAPIKeyByAddress(ctx_, "0xAbC").error().message().starts_with(
      "API key not found for address: failed to get KV value: key not found"));
  EXPECT_TRUE(store_->ValidateAPIKey(ctx_, second->Key));
  EXPECT_TRUE(store_->ListAPIKeys(ctx_, "0xAbC")->empty());
  EXPECT_TRUE(store_->RevokeAPIKey(ctx_, first->Key).error().message().starts_with(
      "failed to get address for API key: API key not found: failed to get KV value: key not found"));

  EXPECT_EQ(store_->ValidateAPIKey(ctx_, "").error().message(), "API key is required");
  EXPECT_EQ(store_->ValidateAPIKey(ctx_, std::string(64, 'a')).error().message(), "invalid API key format");
  EXPECT_TRUE(store_->ValidateAPIKey(ctx_, "zq-" + std::string(64, '0')).error().message().starts_with(
      "API key not found: failed to get KV value: key not found"));
  kv_.Put(kAPIKeys, "zq-empty", "");
  EXPECT_EQ(store_->GetAPIKey(ctx_, "zq-empty").error().message(), "API key not found");
  kv_.Put(kAuthz, "0xEmpty", "");
  EXPECT_EQ(store_->GetAPIKeyByAddress(ctx_, "0xEmpty").error().message(), "no API key found for address");

  // A failing reverse index takes the key back out.
  random_ = [](std::size_t n) { return base::Result<base::Bytes>(base::Bytes(n, 0xab)); };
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
  EXPECT_TRUE(store_->ListHolders(ctx_)->empty());
  auto missing = store_->GetHolder(ctx_, "0xA");
  ASSERT_FALSE(missing);
  // The holder registry tells absence by this text.
  EXPECT_NE(missing.error().message().find("not found"), std::string::npos);
  EXPECT_TRUE(missing.error().message().starts_with("failed to get holder data from KV: "));

  kv_.SetPageSize(3);
  std::vector<types::HolderInfo> want;
  for (int i = 0; i < 7; ++i) {
    types::HolderInfo h{.Address = "0x" + std::to_string(i), .LastSeen = 100 + i, .Source = "desktop", .Registered = 50};
    ASSERT_TRUE(store_->SaveHolder(ctx_, h.Address, h));
    want.push_back(h);
  }
  EXPECT_EQ(kv_.Value(kHolders, "holder:0x0"), R"({"address":"0x0","lastSeen":100,"source":"desktop","registered":50})");
  EXPECT_EQ(*store_->GetHolder(ctx_, "0x3"), want[3]);
  EXPECT_EQ(*store_->GetHolderCount(ctx_), 7);
  EXPECT_EQ(*store_->ListHolders(ctx_), want);
  kv_.Put(kHolders, "other:1", "{}");  // not a holder key
  EXPECT_EQ(*store_->GetHolderCount(ctx_), 7);

  kv_.Put(kHolders, "holder:0x4", "{broken");
  {
    testkit::LogCapture log;
    auto listed = store_->ListHolders(ctx_);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 6u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Failed to unmarshal holder data key=holder:0x4 error=")) << log.lines()[0];
  }
  EXPECT_TRUE(store_->GetHolder(ctx_, "0x4").error().message().starts_with("failed to unmarshal holder info: "));

  ASSERT_TRUE(store_->DeleteHolder(ctx_, "0x4"));
  EXPECT_EQ(*store_->GetHolderCount(ctx_), 6);

  kv_.Inject({.method = "LIST", .nth = 2, .status = 500});
  EXPECT_TRUE(store_->ListHolders(ctx_).error().message().starts_with("failed to list holder keys: "));
  kv_.Inject({.method = "LIST", .status = 500});
  EXPECT_TRUE(store_->GetHolderCount(ctx_).error().message().starts_with("failed to count holders: "));
  kv_.Inject({.method = "PUT", .status = 500});
  EXPECT_TRUE(store_->SaveHolder(ctx_, "0x9", {}).error().message().starts_with("failed to write holder data to KV: "));
  kv_.Inject({.method = "DELETE", .status = 500});
  EXPECT_TRUE(store_->DeleteHolder(ctx_, "0x1").error().message().starts_with("failed to delete holder data from KV: "));
}

TEST_F(RecordsTest, PeriodCounters) {
  const RewardType mining("mining");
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
  EXPECT_EQ(kv_.Value(kSettlements, "settlement:period_counter:mining"), "nope");

  kv_.Inject({.method = "PUT", .status = 500});
  EXPECT_TRUE(store_->GetNextPeriodID(ctx_, RewardType("revenue")).error().message().starts_with("failed to save counter: "));
  EXPECT_EQ(store_->record_locks().Entries(), 0u);
}

}  // namespace
}  // namespace pelto::store
