#include "quillon/common/abis.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelto::quillon::common {
namespace {

TEST(ProjectABIs, HoldsTheEightDescriptionsAsTheyStand) {
  const std::pair<std::string, std::string> entries[] = {
      {"DepositCashbackDistributor", "cashbackdistributor"}, {"PeltoToken", "peltotoken"},
      {"MiningRewardDistributor", "miningdistributor"},      {"MockStablecoin", "mockstablecoin"},
      {"OTCMarket", "otcmarket"},                            {"PaymentVault", "vault"},
      {"ReferralRewardDistributor", "referraldistributor"},  {"RevenueDistributor", "revenuedistributor"},
  };
  ASSERT_EQ(ProjectABIs().size(), std::size(entries));
  for (const auto& [name, folder] : entries) {
    SCOPED_TRACE(name);
    auto it = ProjectABIs().find(name);
    ASSERT_NE(it, ProjectABIs().end());
    std::ifstream in(std::filesystem::path(PELTO_SOURCE_DIR) / "src/generate/abi" / folder / (folder + ".abi.json"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(it->second, text.str());
    auto parsed = base::ParseJson(it->second);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->is_array());
  }
}

}  // namespace
}  // namespace pelto::quillon::common
