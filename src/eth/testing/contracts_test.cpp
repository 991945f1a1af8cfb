/*
 * Deploys contracts on a fresh node through Deploy and then asks the node for the code at each
 * address. The token and the stablecoin go first, because the other constructors take their
 * addresses. The test ends with two deployments that have to fail.
 */
#include <gtest/gtest.h>

#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"

namespace pelto::eth::testing {
namespace {

using base::Ctx;

TEST(TestContracts, EachDeploysThroughTheToolkit) {
  auto node = Anvil::Start();
  ASSERT_TRUE(node) << node.error().message();
  auto client = Client::Dial(Ctx::Background(), (*node)->url());
  ASSERT_TRUE(client);
  const Ctx ctx = Ctx::Background();
  const PrivateKey& owner = (*node)->keys()[0];
  // One account is both the deployer and the address given for the constructors' roles.
  const AbiValue me = owner.address();

  auto token = Deploy(ctx, **client, owner, "PeltoToken", {me, me});
  ASSERT_TRUE(token) << token.error().message();
  auto coin = Deploy(ctx, **client, owner, "MockStablecoin");
  ASSERT_TRUE(coin) << coin.error().message();
  struct Case {
    std::string name;
    std::vector<AbiValue> args;
  };
  const std::vector<Case> cases = {
      {"PaymentVault", {AbiValue(*coin), me}},
      {"OTCMarket", {AbiValue(*token), AbiValue(*coin), me}},
      {"DepositCashbackDistributor", {AbiValue(*token)}},
      {"MiningRewardDistributor", {AbiValue(*token)}},
      {"RevenueDistributor", {AbiValue(*coin)}},
      {"ReferralRewardDistributor", {AbiValue(*token)}},
  };
  std::vector<Address> addresses = {*token, *coin};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = Deploy(ctx, **client, owner, c.name, c.args);
    ASSERT_TRUE(at) << at.error().message();
    addresses.push_back(*at);
  }
  for (const auto& a : addresses) {
    auto code = (*client)->CodeAt(ctx, a, BlockRef::Latest());
    // A receipt with an address isn't taken as enough: the account must also hold code.
    ASSERT_TRUE(code);
    EXPECT_FALSE(code->empty()) << a.Hex();
  }
  // Wrong constructor arguments are refused before anything is sent.
  EXPECT_FALSE(Deploy(ctx, **client, owner, "PeltoToken", {me}));
  // Fails while its files are being read, so no transaction is built.
  EXPECT_FALSE(Deploy(ctx, **client, owner, "NoSuchContract"));
}

}  // namespace
}  // namespace pelto::eth::testing
