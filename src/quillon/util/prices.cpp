/*
 * Asks a CoinGecko-style HTTP API for a USD price and picks one number out of the JSON answer. A
 * lookup by network is reduced to one by platform id, and the native coin's placeholder address is
 * diverted from there to the lookup by coin id. Both kinds of lookup send their request through
 * Fetch and then check the answer's shape step by step, so an unexpected body becomes an error
 * rather than a price. No state is kept between calls.
 */
#include "quillon/util/prices.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "builtin/settings.h"
#include "net/http.h"

namespace pelto::quillon::util {
namespace {

// Changes ASCII letters only and does not depend on the locale, which is enough for hexadecimal
// addresses.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

base::Result<base::Json> Fetch(const base::Ctx& ctx, const std::string& path_and_query, const PriceOptions& options) {
  // The paths passed in begin with a slash, so trailing ones are cut from the origin: "host//" and
  // "host" give the same URL.
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A zero or negative timeout becomes the default, so a PriceOptions made without one still has a
  // limit.
  net::Request request{
      .method = "GET",
      .url = base + path_and_query,
      .timeout = options.timeout.count() > 0 ? options.timeout : kDefaultPriceTimeout,
      .max_body_bytes = kMaxPriceAnswerBytes,
  };
  PELTO_ASSIGN_OR_RETURN(net::Response response, net::Do(ctx, request));
  // The status is not examined: an error page fails as a body that does not decode.
  return base::ParseJson(response.body);
}

// Begins with "&" because it is appended to a query that already has parameters.
constexpr std::string_view kTail =
    "&include_market_cap=false&include_24hr_vol=false&include_24hr_change=false&include_last_updated_at=false";

}  // namespace

base::Duration PriceTimeout(const builtin::Settings& settings) {
  auto seconds = base::ParseFloat(settings.Get(kPriceTimeoutSetting));
  // Writing !(x > 0) instead of x <= 0 also turns away NaN, for which every ordered comparison is
  // false. The upper bound of one day keeps infinity and huge values out of the cast below:
  // "86400" is accepted, "86401" gives the default.
  if (!seconds || !(*seconds > 0) || *seconds > 86400.0) return kDefaultPriceTimeout;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(*seconds));
}

PriceOptions PriceOptionsFromSettings(const builtin::Settings& settings) {
  return PriceOptions{.base_url = settings.Get(kPriceBaseUrlSetting), .timeout = PriceTimeout(settings)};
}

// The match is exact and case-sensitive; an empty id comes back empty.
std::string NativeCoinOfPlatform(std::string_view platform) {
  for (std::string_view p : {"ethereum", "base", "linea", "scroll", "zksync", "arbitrum-one", "optimistic-ethereum"})
    if (platform == p) return "ethereum";
  if (platform == "avalanche") return "avalanche-2";
  if (platform == "polygon-pos") return "matic-network";
  if (platform == "binance-smart-chain") return "binancecoin";
  return std::string(platform);  // "fantom", "monad" and any other id ask for themselves
}

base::Result<double> GetCoinGeckoRateInUSD(const base::Ctx& ctx, const networks::Network& network,
                                           std::string_view token, const PriceOptions& options) {
  return GetCoinGeckoRateInUSDOnPlatform(ctx, network.GetCoinGeckoPlatformID(), token, options);
}

base::Result<double> GetCoinGeckoRateInUSDOnPlatform(const base::Ctx& ctx, std::string_view platform,
                                                     std::string_view token, const PriceOptions& options) {
  const std::string lower = Lower(token);
  // Comparing the lower-cased form lets the placeholder match in any mix of cases.
  if (lower == kNativeTokenPlaceholder) return GetCoinGeckoSimplePrice(ctx, NativeCoinOfPlatform(platform), options);
  PELTO_ASSIGN_OR_RETURN(
      base::Json j, Fetch(ctx,
                          fmt::format("/api/v3/simple/token_price/{}?contract_addresses={}&vs_currencies=USD{}",
                                      base::PercentEncode(platform), base::PercentEncode(token), kTail),
                          options));
  // The answer is searched by the lower-cased address, while the request and the error texts keep
  // the caller's spelling. A checksummed "0xdAC1..." is therefore found under "0xdac1...".
  auto entry = j.is_object() ? j.find(lower) : j.end();
  if (!j.is_object() || entry == j.end()) return base::Fail(fmt::format("token {} not found in coingecko response", token));
  // The key is lower-case "usd" although the request says "USD". An entry that is not an object,
  // such as null, ends in the same error as a missing price.
  auto usd = entry->is_object() ? entry->find("usd") : entry->end();
  if (!entry->is_object() || usd == entry->end() || !usd->is_number())
    return base::Fail(fmt::format("usd price not found for token {}", token));
  return usd->get<double>();
}

base::Result<double> GetCoinGeckoSimplePrice(const base::Ctx& ctx, std::string_view coin, const PriceOptions& options) {
  PELTO_ASSIGN_OR_RETURN(
      base::Json j,
      Fetch(ctx, fmt::format("/api/v3/simple/price?ids={}&vs_currencies=usd{}", base::PercentEncode(coin), kTail),
            options));
  // Unlike a token address, the coin id is matched as given: "Bitcoin" does not find an entry
  // named "bitcoin".
  auto entry = j.is_object() ? j.find(std::string(coin)) : j.end();
  if (!j.is_object() || entry == j.end() || !entry->is_object())
    return base::Fail(fmt::format("price for {} not found in coingecko response", coin));
  auto usd = entry->find("usd");
  if (usd == entry->end() || !usd->is_number())
    return base::Fail(fmt::format("price for {} not found in coingecko response", coin));
  return usd->get<double>();
}

}  // namespace pelto::quillon::util
