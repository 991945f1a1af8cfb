/*
 * Checks the ledger records' JSON: key order, local times, omitted settlement fields and the zero
 * time, each read back after writing.
 */
#include "types/ledger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "testkit/scoped_env.h"

namespace pelto::types {
namespace {

using namespace std::chrono;

TEST(LedgerRecords, JobRewardJsonInDeclaredOrderWithLocalTimesAndSettlementOmittedWhenEmpty) {
  // POSIX counts TZ offsets westward, so the minus sign puts the zone ahead of UTC.
  testkit::ScopedEnv tz("TZ", "XYZ-2");  // two hours east of UTC, no daylight saving
  // Makes the C library take up the changed TZ before a time is formatted.
  tzset();
  const auto at = sys_seconds(seconds(1738339509)) + milliseconds(250);  // 2025-01-31T16:05:09.25Z
  JobRewardRecord r{.Timestamp = LedgerTime::From(at),
                    .ContributorAddress = "0xC",
                    .UserAddress = "0xU",
                    .DeveloperAddress = "0xD",
                    .ContributorAmount = "90",
                    .DeveloperAmount = "5",
                    .UserAmount = "5",
                    .AffiliatorAmount = "0",
                    .TokenUsage = 1200,
                    .RewardType = "mining"};
  // 16:05:09.25 UTC must appear as 18:05:09.25+02:00. SettledPeriodID 0 and IsSettled false are
  // omitted, but HasReferrer false is written because its field lacks kOmitEmpty.
  const std::string json = base::Dump(base::ToJson(r));
  EXPECT_EQ(json,
            R"({"timestamp":"2025-01-31T18:05:09.25+02:00","contributor_address":"0xC","user_address":"0xU",)"
            R"("referrer_address":"","developer_address":"0xD","contributor_amount":"90","developer_amount":"5",)"
            R"("user_amount":"5","affiliator_amount":"0","token_usage":1200,"reward_type":"mining","has_referrer":false})");
  // Non-empty settlement fields are written, so the round trip covers them as well.
  r.SettledPeriodID = 4;
  r.IsSettled = true;
  auto back = base::FromJson<JobRewardRecord>(base::ToJson(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  // The zero time is written as the first instant of year 1 and read back as unset.
  CashbackRecord c{.UserAddress = "0xU", .RateBPS = 175};
  EXPECT_EQ(base::ToJson(c)["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(base::FromJson<CashbackRecord>(base::ToJson(c))->Timestamp.IsZero());
}

}  // namespace
}  // namespace pelto::types
