#include "config/config.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "builtin/settings.h"
#include "testkit/scoped_env.h"

namespace pelto::config {
namespace {

TEST(BuildConfig, EndpointDecidesTheNetwork) {
  struct Case {
    std::string endpoint;
    Environment env;
    std::uint64_t chain;
    std::string name;
  } cases[] = {
      {"https://testnet-rpc.chain.example", Environment::kTestnet, 10143, "Monad Testnet"},
      {"https://rpc.chain.example/testnet/v1", Environment::kTestnet, 10143, "Monad Testnet"},
      {"https://rpc.chain.example/?net=testnet", Environment::kTestnet, 10143, "Monad Testnet"},
      {"https://TESTNET-rpc.chain.example", Environment::kMainnet, 143, "Monad Mainnet"},
      {"https://Testnet.chain.example", Environment::kMainnet, 143, "Monad Mainnet"},
      {"https://rpc.chain.example", Environment::kMainnet, 143, "Monad Mainnet"},
      {"https://mainnet.chain.example", Environment::kMainnet, 143, "Monad Mainnet"},
      {"", Environment::kMainnet, 143, "Monad Mainnet"},
  };
  for (const auto& c : cases) {
    Config cfg = BuildConfig(c.endpoint);
    EXPECT_EQ(cfg.environment, c.env) << c.endpoint;
    EXPECT_EQ(cfg.is_testnet, c.env == Environment::kTestnet) << c.endpoint;
    EXPECT_EQ(cfg.is_mainnet, !cfg.is_testnet) << c.endpoint;
    EXPECT_EQ(cfg.chain_id, c.chain) << c.endpoint;
    EXPECT_EQ(cfg.network_name, c.name) << c.endpoint;
    EXPECT_TRUE(Validate(cfg, c.endpoint).has_value()) << c.endpoint;
  }
  EXPECT_EQ(String(Environment::kMainnet), "mainnet");
  EXPECT_EQ(String(Environment::kTestnet), "testnet");
}

TEST(Validate, MainnetConfigurationWithTestnetEndpointIsCritical) {
  auto st = Validate(BuildConfig("https://rpc.chain.example"), "https://testnet.chain.example");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "CRITICAL: Using testnet RPC URL on mainnet configuration");
}

class ProcessConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetForTesting(); }
};

TEST_F(ProcessConfigTest, InitializeReadsTheSettingsEndpointAndReplacesEarlierOnes) {
  ASSERT_TRUE(Initialize(builtin::Settings::FromJson({{"chain_rpc_url", "http://127.0.0.1:1/testnet"}})).has_value());
  EXPECT_TRUE(IsTestnet());
  EXPECT_EQ(GetChainID(), 10143u);
  EXPECT_EQ(GetEnvironment(), Environment::kTestnet);
  EXPECT_EQ(GetNetworkName(), "Monad Testnet");
  EXPECT_TRUE(ValidateForProduction().has_value());

  const Config& earlier = Get();
  ASSERT_TRUE(InitializeWithEndpoint("http://127.0.0.1:1/rpc").has_value());
  EXPECT_FALSE(IsTestnet());
  EXPECT_EQ(Get().chain_id, 143u);
  EXPECT_EQ(earlier.chain_id, 10143u) << "references handed out earlier stay valid";
}

TEST_F(ProcessConfigTest, EmptyEndpointGivesMainnet) {
  ASSERT_TRUE(Initialize(builtin::Settings()).has_value());
  EXPECT_EQ(GetEnvironment(), Environment::kMainnet);
  EXPECT_TRUE(ValidateForProduction().has_value());
}

using ProcessConfigDeathTest = ProcessConfigTest;

TEST_F(ProcessConfigDeathTest, UseBeforeInitializeStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ResetForTesting();
  const char* kText = "config not initialized - call config\\.Initialize\\(\\) at startup";
  EXPECT_DEATH(Get(), kText);
  EXPECT_DEATH(GetChainID(), kText);
  EXPECT_DEATH(IsTestnet(), kText);
  EXPECT_DEATH(GetEnvironment(), kText);
  EXPECT_DEATH(GetNetworkName(), kText);
  EXPECT_DEATH((void)ValidateForProduction(), kText);
}

TEST(ParseAmount, OnlyFiniteNonNegativeNumbers) {
  struct Case {
    std::optional<std::string_view> text;
    double want;
  } cases[] = {
      {"0.5", 0.5},      {"0", 0},          {"-0", 0},        {"12", 12},           {"1e2", 100},
      {std::nullopt, 7}, {"", 7},           {"abc", 7},       {"0.5usdt", 7},       {" 0.5", 7},
      {"NaN", 7},        {"nan", 7},        {"-1", 7},        {"-0.0001", 7},       {"inf", 7},
      {"+Inf", 7},       {"-inf", 7},       {"1e400", 7},
  };
  for (const auto& c : cases) {
    double got = ParseAmount(c.text, 7);
    EXPECT_EQ(got, c.want) << (c.text ? std::string(*c.text) : "(unset)");
    EXPECT_FALSE(std::signbit(got)) << (c.text ? std::string(*c.text) : "(unset)");
  }
}

TEST(CostRateMicroPerMillion, ExactDecimalTextTruncatedToMicroUSDT) {
  struct Case {
    std::optional<std::string_view> text;
    base::BigInt want;
  } cases[] = {
      {"1", 1'000'000},         {"0.5", 500'000},       {"0.25", 250'000},     {"0.0000005", 0},
      {"4.1", 4'100'000},       {"0.1", 100'000},       {"1e2", 100'000'000},  {"2.5e-1", 250'000},
      {"1.0000019", 1'000'001}, {"+2", 2'000'000},      {"-0", 0},             {".5", 500'000},
      {"5.", 5'000'000},        {"0e999", 0},           {"1E-6", 1},           {"1e-7", 0},
      {"123456789.123456789", base::BigInt("123456789123456")},
      // Everything the double reader refuses gives the default rate 1.
      {std::nullopt, 1'000'000}, {"", 1'000'000},     {"abc", 1'000'000},    {"-1", 1'000'000},
      {"NaN", 1'000'000},        {"inf", 1'000'000},  {"1e400", 1'000'000},  {" 1", 1'000'000},
      {"1e", 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "(unset)");
    EXPECT_EQ(ParseCostRateMicroPerMillion(c.text), c.want);
    // The same texts pass both readers' gate.
    bool accepted = c.text && ParseAmount(c.text, -1) >= 0;
    if (!accepted) {
      EXPECT_EQ(ParseCostRateMicroPerMillion(c.text), 1'000'000);
    }
  }
  // Rates far past 64 and 256 bits keep every digit.
  EXPECT_EQ(ParseCostRateMicroPerMillion("1e300").str(), "1" + std::string(306, '0'));
  EXPECT_EQ(ParseCostRateMicroPerMillion("123456789012345678901234567890e50").str(),
            "123456789012345678901234567890" + std::string(56, '0'));
  // The double reader's product for comparison: the binary form loses a micro-USDT.
  EXPECT_EQ(static_cast<std::int64_t>(ParseAmount("4.1", 1) * 1'000'000), 4'099'999);
}

TEST(EnvironmentAmounts, ReadAtEveryCallWithTheirDefaults) {
  {
    testkit::ScopedEnv env({{"COST_RATE_PER_MILLION", std::nullopt}, {"FREE_TRIAL_AMOUNT_USDT", std::nullopt}});
    EXPECT_EQ(GetCostRatePerMillion(), 1.0);
    EXPECT_EQ(GetFreeTrialAmountUSDT(), 5.0);
  }
  {
    testkit::ScopedEnv env({{"COST_RATE_PER_MILLION", "0.5"}, {"FREE_TRIAL_AMOUNT_USDT", "0"}});
    EXPECT_EQ(GetCostRatePerMillion(), 0.5);
    EXPECT_EQ(GetCostRateMicroPerMillion(), 500'000);
    EXPECT_EQ(GetFreeTrialAmountUSDT(), 0.0);
  }
  {
    testkit::ScopedEnv env({{"COST_RATE_PER_MILLION", "junk"}, {"FREE_TRIAL_AMOUNT_USDT", "-3"}});
    EXPECT_EQ(GetCostRatePerMillion(), 1.0);
    EXPECT_EQ(GetFreeTrialAmountUSDT(), 5.0);
  }
}

}  // namespace
}  // namespace pelto::config
