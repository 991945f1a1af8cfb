// The holder registry over the in-memory stand-in of the ledger's holder records.
#include "blockchain/holder_registry.h"

#include <gtest/gtest.h>

#include "blockchain/testing/fake_holder_store.h"
#include "eth/address.h"
#include "testkit/capture_sink.h"

namespace pelto::blockchain {
namespace {

using base::Ctx;
using testing::FakeHolderStore;

// The first two constants are one address in two spellings. Registering with one and looking up
// with the other shows that the record's key does not depend on the letter case of the input.
constexpr std::string_view kAliceLower = "0x70997970c51812dc3a010c7d01b50e0d17dc79c8";
constexpr std::string_view kAlice = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
constexpr std::string_view kBob = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";

// A clock that stands still until a test moves it.
class StillClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return now_; }
  // Returns at once with the context's state and leaves the time where it is.
  base::Status Sleep(const Ctx& ctx, base::Duration) const override { return ctx.Check(); }
  void Set(std::int64_t unix_seconds) { now_ = base::WallTime(std::chrono::seconds(unix_seconds)); }

 private:
  base::WallTime now_{};
};

// Each test shares store_ with the registry, so it can set failures and inspect records behind the
// registry's back. The order of the members matters: registry_ takes store_ and the address of
// clock_ when it is built, so both must be declared before it, and clock_ is then also destroyed
// after it.
class HolderRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHolderStore> store_ = std::make_shared<FakeHolderStore>();
  StillClock clock_;
  HolderRegistry registry_{store_, &clock_};
  Ctx ctx_ = Ctx::Background();
};

TEST_F(HolderRegistryTest, RegisteringKeepsTheFirstTimeAndUpdatesTheRest) {
  testkit::LogCapture log;
  clock_.Set(1'700'000'000);
  ASSERT_TRUE(registry_.RegisterHolder(ctx_, *eth::ParseAddress(kAliceLower), "desktop"));
  // Records() returns a copy, so the reference `first` points into this local snapshot and not
  // into the live store.
  auto records = store_->Records();
  ASSERT_EQ(records.size(), 1u);
  const HolderInfo& first = records.at("holder:" + std::string(kAlice));
  EXPECT_EQ(first.Address, kAlice);
  EXPECT_EQ(first.LastSeen, 1'700'000'000);
  EXPECT_EQ(first.Registered, 1'700'000'000);
  EXPECT_EQ(first.Source, "desktop");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"✅ [HOLDER REGISTRY] Registered new holder: " +
                                                      std::string(kAlice) + " (source: desktop)"});

  // The second registration comes 500 seconds later, in the other spelling and from another
  // source. LastSeen must move to 1'700'000'500 while Registered stays at 1'700'000'000, and the
  // store must still hold one record.
  clock_.Set(1'700'000'500);
  ASSERT_TRUE(registry_.RegisterHolder(ctx_, *eth::ParseAddress(kAlice), "mobile"));
  auto info = registry_.GetHolderInfo(ctx_, *eth::ParseAddress(kAliceLower));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Registered, 1'700'000'000);
  EXPECT_EQ(info->LastSeen, 1'700'000'500);
  EXPECT_EQ(info->Source, "mobile");
  EXPECT_EQ(store_->Records().size(), 1u);
  EXPECT_EQ(log.messages().size(), 1u) << "a known holder is not announced again";
}

TEST_F(HolderRegistryTest, OnlyAMissingRecordStartsANewHolder) {
  struct Case {
    std::string cause;
    bool missing;
  };
  // The fake wraps each cause in "failed to get holder data from KV: " before the registry sees
  // it, so the marks have to be found inside a longer text. "record not found" matches through
  // "not found", and "bucket does not exist" through "does not exist"; a reset connection matches
  // none of them.
  const Case cases[] = {
      {"key not found", true},       {"record not found", true}, {"no such key", true},
      {"bucket does not exist", true}, {"connection reset by peer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    // A store of its own for each case lets saves() start from zero and keeps one case's failure
    // out of the next.
    auto store = std::make_shared<FakeHolderStore>();
    store->fail_get = c.cause;
    HolderRegistry registry(store, &clock_);
    auto done = registry.RegisterHolder(ctx_, *eth::ParseAddress(kBob), "desktop");
    if (c.missing) {
      EXPECT_TRUE(done) << done.error().message();
      EXPECT_EQ(store->saves(), 1);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(),
                "failed to check existing holder: failed to get holder data from KV: connection reset by peer");
      // No save at all shows that the unreadable record was left alone, not merely that an error
      // was returned.
      EXPECT_EQ(store->saves(), 0);
    }
  }
}

TEST_F(HolderRegistryTest, SaveFailuresOfNewAndKnownHolders) {
  // Only saving fails here. The read finds nothing in the empty store, so the call takes the
  // new-holder path and the error carries "failed to register holder: ".
  store_->fail_save = "quota exceeded";
  auto fresh = registry_.RegisterHolder(ctx_, *eth::ParseAddress(kAlice), "desktop");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "failed to register holder: failed to write holder data to KV: quota exceeded");

  // With the switch cleared, one registration goes through and leaves a record behind. The next
  // failing save therefore happens on the known-holder path, which adds no prefix.
  store_->fail_save.reset();
  ASSERT_TRUE(registry_.RegisterHolder(ctx_, *eth::ParseAddress(kAlice), "desktop"));
  store_->fail_save = "quota exceeded";
  auto known = registry_.RegisterHolder(ctx_, *eth::ParseAddress(kAlice), "desktop");
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().message(), "failed to write holder data to KV: quota exceeded") << "returned unchanged";
}

TEST_F(HolderRegistryTest, ListingCountingExportingAndRemoving) {
  // Must run before the first registration, as "null" is expected only while the store has no
  // records.
  auto none = registry_.ExportHolders(ctx_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "null");

  clock_.Set(100);
  // Bob's record sorts first because "holder:0x3C..." comes before "holder:0x70..." in byte order,
  // '3' being less than '7'. The different times, 100 and 200, let the export below show which
  // record is which.
  ASSERT_TRUE(registry_.RegisterHolder(ctx_, *eth::ParseAddress(kBob), "desktop"));
  clock_.Set(200);
  ASSERT_TRUE(registry_.RegisterHolder(ctx_, *eth::ParseAddress(kAlice), "desktop"));

  // Capturing starts after both registrations, so their two log lines stay out and only the line
  // from the listing is expected.
  testkit::LogCapture log;
  auto all = registry_.GetAllHolders(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  // The store's listing order: its keys' byte order.
  EXPECT_EQ(*all, (std::vector<eth::Address>{*eth::ParseAddress(kBob), *eth::ParseAddress(kAlice)}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"📊 [HOLDER REGISTRY] Found 2 registered holders"});
  EXPECT_EQ(*registry_.GetHolderCount(ctx_), 2);

  auto exported = registry_.ExportHolders(ctx_);
  ASSERT_TRUE(exported) << exported.error().message();
  // The expected text fixes the field names, the order of the fields and the two-space indent, so
  // a change to the JSON mapping of HolderInfo shows up here.
  EXPECT_EQ(*exported, "[\n"
                       "  {\n"
                       "    \"address\": \"" + std::string(kBob) + "\",\n"
                       "    \"lastSeen\": 100,\n"
                       "    \"source\": \"desktop\",\n"
                       "    \"registered\": 100\n"
                       "  },\n"
                       "  {\n"
                       "    \"address\": \"" + std::string(kAlice) + "\",\n"
                       "    \"lastSeen\": 200,\n"
                       "    \"source\": \"desktop\",\n"
                       "    \"registered\": 200\n"
                       "  }\n"
                       "]");

  // Removing one of two holders must bring the count from 2 to 1 and make a later lookup fail with
  // the store's own text, to which the registry adds nothing.
  ASSERT_TRUE(registry_.RemoveHolder(ctx_, *eth::ParseAddress(kBob)));
  EXPECT_EQ(*registry_.GetHolderCount(ctx_), 1);
  auto gone = registry_.GetHolderInfo(ctx_, *eth::ParseAddress(kBob));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "failed to get holder data from KV: key not found");
}

TEST_F(HolderRegistryTest, StoreFailuresReachTheCaller) {
  // The switches are independent, so one setup serves all four calls. Listing and export put
  // "failed to list holders: " before the store's text, while counting and removing hand it on
  // unchanged.
  store_->fail_list = "timeout";
  store_->fail_count = "timeout";
  store_->fail_delete = "timeout";
  auto all = registry_.GetAllHolders(ctx_);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "failed to list holders: failed to list holder keys: timeout");
  auto exported = registry_.ExportHolders(ctx_);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "failed to list holders: failed to list holder keys: timeout");
  auto count = registry_.GetHolderCount(ctx_);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "failed to count holders: timeout");
  auto removed = registry_.RemoveHolder(ctx_, *eth::ParseAddress(kAlice));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "failed to delete holder data from KV: timeout");
}

}  // namespace
}  // namespace pelto::blockchain
