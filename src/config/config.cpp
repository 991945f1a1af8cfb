#include "config/config.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "builtin/settings.h"
#include "logger/logger.h"

namespace pelto::config {
namespace {

struct Stored {
  Config config;
  std::string endpoint;
};

// Replaced instances are kept for the life of the process: a reference handed out by Get
// stays valid.
std::atomic<const Stored*> g_stored{nullptr};
std::mutex g_keep_mu;
std::vector<std::unique_ptr<const Stored>>* g_kept = new std::vector<std::unique_ptr<const Stored>>();

const Stored& Require() {
  const Stored* s = g_stored.load(std::memory_order_acquire);
  if (s == nullptr) {
    logger::Error("config not initialized - call config.Initialize() at startup");
    std::abort();
  }
  return *s;
}

std::optional<std::string_view> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::string String(Environment environment) {
  return environment == Environment::kTestnet ? "testnet" : "mainnet";
}

Config BuildConfig(std::string_view endpoint) {
  if (endpoint.find("testnet") != std::string_view::npos) {
    return Config{.environment = Environment::kTestnet,
                  .is_testnet = true,
                  .is_mainnet = false,
                  .chain_id = kTestnetChainID,
                  .network_name = "Monad Testnet"};
  }
  return Config{.environment = Environment::kMainnet,
                .is_testnet = false,
                .is_mainnet = true,
                .chain_id = kMainnetChainID,
                .network_name = "Monad Mainnet"};
}

base::Status Validate(const Config& config, std::string_view endpoint) {
  if (config.is_mainnet && endpoint.find("testnet") != std::string_view::npos) {
    return base::Fail("CRITICAL: Using testnet RPC URL on mainnet configuration");
  }
  return base::Ok();
}

base::Status Initialize(const builtin::Settings& settings) {
  return InitializeWithEndpoint(builtin::GetChainRpcUrl(settings));
}

base::Status InitializeWithEndpoint(std::string endpoint) {
  auto* s = new Stored{.config = BuildConfig(endpoint), .endpoint = std::move(endpoint)};
  {
    std::lock_guard lock(g_keep_mu);
    g_kept->emplace_back(s);
  }
  g_stored.store(s, std::memory_order_release);
  return base::Ok();
}

base::Status ValidateForProduction() {
  const Stored& s = Require();
  return Validate(s.config, s.endpoint);
}

const Config& Get() { return Require().config; }
std::uint64_t GetChainID() { return Get().chain_id; }
bool IsTestnet() { return Get().is_testnet; }
Environment GetEnvironment() { return Get().environment; }
std::string GetNetworkName() { return Get().network_name; }

double ParseAmount(std::optional<std::string_view> text, double fallback) {
  if (!text || text->empty()) return fallback;
  auto v = base::ParseFloat(*text);
  // NaN, infinities and negative amounts would poison every price computed from them.
  if (!v || !std::isfinite(*v) || *v < 0) return fallback;
  return *v + 0.0;  // -0 reads as 0
}

double GetCostRatePerMillion() { return ParseAmount(Env("COST_RATE_PER_MILLION"), 1.0); }
base::BigInt ParseCostRateMicroPerMillion(std::optional<std::string_view> text) {
  const base::BigInt fallback = 1'000'000;
  // The gate is the double reader's, so both accept the same texts; what passes is a
  // plain decimal or exponent literal, converted digit by digit below.
  if (!text || text->empty()) return fallback;
  auto v = base::ParseFloat(*text);
  if (!v || !std::isfinite(*v) || *v < 0) return fallback;
  std::string_view t = *text;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  base::BigInt mantissa = 0;
  std::int64_t scale = 6;  // the power of ten the mantissa's digits are multiplied by
  std::size_t i = 0;
  bool fraction = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    mantissa = mantissa * 10 + (c - '0');
    if (fraction) --scale;
  }
  if (i < t.size()) {  // the exponent: [eE][+-]?digits, saturated far beyond any finite double
    std::string_view e = t.substr(i + 1);
    bool negative = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      negative = e[0] == '-';
      e.remove_prefix(1);
    }
    std::int64_t exponent = 0;
    for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    scale += negative ? -exponent : exponent;
  }
  if (mantissa == 0) return 0;  // "-0" and "0e999" alike
  if (scale >= 0) return mantissa * Pow(base::BigInt(10), static_cast<unsigned>(scale));
  // A finite double bounds the digits before the point, so only the division can be huge:
  // past the mantissa's own length it leaves nothing.
  auto digits = static_cast<std::int64_t>(mantissa.str().size());
  if (-scale > digits) return 0;
  return mantissa / Pow(base::BigInt(10), static_cast<unsigned>(-scale));
}

base::BigInt GetCostRateMicroPerMillion() {
  return ParseCostRateMicroPerMillion(Env("COST_RATE_PER_MILLION"));
}

double GetFreeTrialAmountUSDT() { return ParseAmount(Env("FREE_TRIAL_AMOUNT_USDT"), 5.0); }

void ResetForTesting() { g_stored.store(nullptr, std::memory_order_release); }

}  // namespace pelto::config
