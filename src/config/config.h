// The network configuration (main or test network of the chain), derived once at start-up
// from the chain's JSON-RPC endpoint, and two economic settings read from the environment.
//
// Initialize runs on the start-up thread before any other thread exists; afterwards the
// configuration is only read, from any thread. Reading it before Initialize is a fault of
// the program and stops the process with "config not initialized - call
// config.Initialize() at startup".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/big_int.h"
#include "base/error.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::config {

enum class Environment { kMainnet, kTestnet };

// "mainnet" or "testnet".
std::string String(Environment environment);

struct Config {
  config::Environment environment = config::Environment::kMainnet;
  bool is_testnet = false;
  bool is_mainnet = true;
  std::uint64_t chain_id = 0;
  std::string network_name{};
};

inline constexpr std::uint64_t kMainnetChainID = 143;
inline constexpr std::uint64_t kTestnetChainID = 10143;

// The configuration an endpoint implies: "testnet" anywhere in the URL (case-sensitive)
// means the test network, anything else the main network.
Config BuildConfig(std::string_view endpoint);
// The production check of a configuration against the endpoint it is used with.
base::Status Validate(const Config& config, std::string_view endpoint);

// Builds the configuration from the chain endpoint of `settings` (builtin::GetChainRpcUrl)
// and stores it for the process, replacing any earlier one.
base::Status Initialize(const builtin::Settings& settings);
// The same with a given endpoint (tests, tools).
base::Status InitializeWithEndpoint(std::string endpoint);
// Checks the stored configuration against the endpoint it was built from:
// "CRITICAL: Using testnet RPC URL on mainnet configuration".
base::Status ValidateForProduction();

const Config& Get();
std::uint64_t GetChainID();
bool IsTestnet();
Environment GetEnvironment();
std::string GetNetworkName();

// USDT per million tokens: COST_RATE_PER_MILLION, read at every call; 1 when unset or not
// a finite, non-negative number.
double GetCostRatePerMillion();
// The same variable exactly: its decimal text times 1,000,000, truncated toward zero, in
// micro-USDT per million tokens, with no binary rounding on the way ("4.1" is 4,100,000,
// where the double gives 4,099,999). It accepts exactly the texts GetCostRatePerMillion
// accepts (exponent forms included) and gives 1,000,000 (the default rate 1) for the rest.
base::BigInt GetCostRateMicroPerMillion();
// The rule of it over a given text.
base::BigInt ParseCostRateMicroPerMillion(std::optional<std::string_view> text);

// Starter credit in USDT: FREE_TRIAL_AMOUNT_USDT, read at every call; 5 when unset or not
// a finite, non-negative number.
double GetFreeTrialAmountUSDT();

// The rule of both: the text as a finite number >= 0, else `fallback`.
double ParseAmount(std::optional<std::string_view> text, double fallback);

// Forgets the stored configuration (tests only).
void ResetForTesting();

}  // namespace pelto::config
