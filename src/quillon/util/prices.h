// USD prices from the public price API: a token's price on a network's platform, or a
// coin's price by its id. One request per call, no caching, no retry.
//
// Each request runs under the caller's context and a time limit (PriceTimeout(settings):
// the settings key "price_timeout_seconds", 30 s unless it holds a positive number of
// seconds), with a body cap (kMaxPriceAnswerBytes). The platform id goes in as one
// percent-encoded path segment, the address and the coin id as percent-encoded query
// values. The API's origin is the setting "coingecko_base_url" (PriceOptionsFromSettings);
// without it every lookup fails with the request's error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "quillon/networks/networks.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::quillon::util {

inline constexpr std::string_view kPriceBaseUrlSetting = "coingecko_base_url";
inline constexpr std::string_view kPriceTimeoutSetting = "price_timeout_seconds";
inline constexpr std::int64_t kMaxPriceAnswerBytes = std::int64_t{1} << 20;
// The address that stands for a network's native coin.
inline constexpr std::string_view kNativeTokenPlaceholder = "0xeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

inline constexpr base::Duration kDefaultPriceTimeout = std::chrono::seconds(30);

base::Duration PriceTimeout(const builtin::Settings& settings);

struct PriceOptions {
  std::string base_url{};     // the API's origin; empty: every lookup fails
  base::Duration timeout{0};  // zero: kDefaultPriceTimeout
};
// The origin and the time limit that `settings` give.
PriceOptions PriceOptionsFromSettings(const builtin::Settings& settings);

// The coin asked for a platform's native coin ("arbitrum-one" asks for "ethereum").
std::string NativeCoinOfPlatform(std::string_view platform);

base::Result<double> GetCoinGeckoRateInUSD(const base::Ctx& ctx, const networks::Network& network,
                                           std::string_view token, const PriceOptions& options = {});
base::Result<double> GetCoinGeckoRateInUSDOnPlatform(const base::Ctx& ctx, std::string_view platform,
                                                     std::string_view token, const PriceOptions& options = {});
base::Result<double> GetCoinGeckoSimplePrice(const base::Ctx& ctx, std::string_view coin,
                                             const PriceOptions& options = {});

}  // namespace pelto::quillon::util
