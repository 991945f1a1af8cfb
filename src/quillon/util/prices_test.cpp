/*
 * Runs the price lookups against a local fake HTTP server and checks both sides of the exchange:
 * the path and query that arrive, and the price or error made from the scripted answer. The
 * fixture supplies the server, a background context and options that point at it. One test sets up
 * its own server with a handler, because it needs the parameters as the server decodes them. The
 * remaining cases cover settings, malformed answers, a stalled body and a missing origin.
 */
#include "quillon/util/prices.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "builtin/settings.h"
#include "testkit/fake_server.h"

namespace pelto::quillon::util {
namespace {

class Prices : public ::testing::Test {
 protected:
  // The explicit ten seconds are shorter than the default limit, so a hanging request fails the
  // test sooner.
  PriceOptions Options() { return PriceOptions{.base_url = fake_.Url(), .timeout = std::chrono::seconds(10)}; }
  testkit::FakeServer fake_;
  base::Ctx ctx_ = base::Ctx::Background();
};

TEST_F(Prices, NativeCoinByPlatform) {
  // The last rows show that an id without a mapping, the empty one included, is returned
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"ethereum", "ethereum"},       {"base", "ethereum"},
      {"linea", "ethereum"},          {"scroll", "ethereum"},
      {"zksync", "ethereum"},         {"arbitrum-one", "ethereum"},
      {"optimistic-ethereum", "ethereum"}, {"avalanche", "avalanche-2"},
      {"polygon-pos", "matic-network"}, {"binance-smart-chain", "binancecoin"},
      {"fantom", "fantom"},           {"monad", "monad"},
      {"bittorrent", "bittorrent"},   {"", ""},
  };
  for (const auto& [platform, coin] : table) EXPECT_EQ(NativeCoinOfPlatform(platform), coin) << platform;

  // The reply is scripted on the coin path, not the token path, so a price can come back only if
  // the placeholder was diverted. The address is sent in upper case to cover the case-insensitive
  // comparison as well.
  fake_.Script("GET", "/api/v3/simple/price", {testkit::Reply{.body = R"({"ethereum":{"usd":3000.5}})"}});
  auto price = GetCoinGeckoRateInUSDOnPlatform(ctx_, "arbitrum-one", "0xEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE",
                                               Options());
  ASSERT_TRUE(price) << price.error().message();
  // 3000.5 has an exact binary representation, so comparing for equality is sound.
  EXPECT_EQ(*price, 3000.5);
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The fake lists the query's parameters sorted by name.
  EXPECT_EQ(requests[0].query,
            "ids=ethereum&include_24hr_change=false&include_24hr_vol=false&include_last_updated_at=false"
            "&include_market_cap=false&vs_currencies=usd");
}

TEST_F(Prices, OriginAndTimeLimitComeFromTheSettingsGiven) {
  struct Case {
    const char* timeout;
    base::Duration want;
  };
  // "0.5" shows that fractions of a second survive, and "86401" lies one second above the accepted
  // range. The other rejected values are empty, zero, negative and not a number.
  for (const Case& c : {Case{"5", std::chrono::seconds(5)}, Case{"0.5", std::chrono::milliseconds(500)},
                        Case{"", kDefaultPriceTimeout}, Case{"0", kDefaultPriceTimeout},
                        Case{"-3", kDefaultPriceTimeout}, Case{"soon", kDefaultPriceTimeout},
                        Case{"86401", kDefaultPriceTimeout}}) {
    SCOPED_TRACE(c.timeout);
    const PriceOptions o = PriceOptionsFromSettings(
        builtin::Settings::FromJson({{"coingecko_base_url", fake_.Url()}, {"price_timeout_seconds", c.timeout}}));
    EXPECT_EQ(o.base_url, fake_.Url());
    EXPECT_EQ(o.timeout, c.want);
  }
  // The price is the JSON integer 2, which must be accepted as a number and come back as 2.0.
  fake_.Script("GET", "/api/v3/simple/price", {testkit::Reply{.body = R"({"bitcoin":{"usd":2}})"}});
  auto price = GetCoinGeckoSimplePrice(ctx_, "bitcoin",
                                       PriceOptionsFromSettings(builtin::Settings::FromJson({{"coingecko_base_url", fake_.Url()}})));
  ASSERT_TRUE(price) << price.error().message();
  EXPECT_EQ(*price, 2.0);
  // Default settings name no origin, so the lookup has to end in an error.
  EXPECT_FALSE(GetCoinGeckoSimplePrice(ctx_, "bitcoin", PriceOptionsFromSettings(builtin::Settings())));
}

TEST_F(Prices, TokenPriceAnswers) {
  // Mixed case on purpose: the scripted answers use the lower-case key, while the errors and the
  // query must show this spelling.
  const std::string checksummed = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
  struct Case {
    std::string name;
    testkit::Reply reply;
    std::optional<double> price;
    // An empty text means that only the failure is checked, not its wording. The 429 case uses
    // this: its body is not JSON, so the message comes from the parser.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lower-case key", {.body = R"({"0xdac17f958d2ee523a2206206994597c13d831ec7":{"usd":1.001}})"}, 1.001, ""},
      {"missing token", {.body = "{}"}, std::nullopt, "token " + checksummed + " not found in coingecko response"},
      {"missing usd", {.body = R"({"0xdac17f958d2ee523a2206206994597c13d831ec7":{"eur":1}})"}, std::nullopt,
       "usd price not found for token " + checksummed},
      {"error status", {.status = 429, .body = "Too Many Requests"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case asks for the same path, so its reply is scripted just before the call.
    fake_.Script("GET", "/api/v3/simple/token_price/ethereum", {c.reply});
    auto price = GetCoinGeckoRateInUSDOnPlatform(ctx_, "ethereum", checksummed, Options());
    if (c.price) {
      ASSERT_TRUE(price) << price.error().message();
      EXPECT_EQ(*price, *c.price);
    } else {
      ASSERT_FALSE(price);
      if (!c.error.empty()) {
        EXPECT_EQ(price.error().message(), c.error);
      }
    }
  }
  auto requests = fake_.Requests();
  ASSERT_FALSE(requests.empty());
  // The first request stands for all of them, since each case sends the same query.
  EXPECT_EQ(requests[0].query, "contract_addresses=" + checksummed +
                                   "&include_24hr_change=false&include_24hr_vol=false"
                                   "&include_last_updated_at=false&include_market_cap=false&vs_currencies=USD");
}

// The platform, address and coin hold characters with a meaning in URLs, such as "&", "#", "/" and
// "=". Left unencoded, "x&ids=y #" would split into two parameters and lose its end as a fragment.
TEST(PriceRequests, ValuesArriveEncoded) {
  // The handler runs on the server's thread while the test body reads the list, so both take this
  // lock.
  std::mutex mu;
  std::vector<std::string> seen;  // path, then each parameter the server parsed
  testkit::FakeServer fake([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(req.path);
      // httplib keeps parameters in a sorted multimap, which is why the expected names are
      // alphabetical and not in the order sent.
      for (const auto& [k, v] : req.params) seen.push_back(k + "=" + v);
      // An empty object is valid JSON without a price, so both lookups fail, but only after their
      // requests have been recorded.
      res.set_content("{}", "application/json");
    };
    // The pattern covers the token path and the coin path with one handler.
    s.Get(R"(/api/v3/simple/.*)", record);
  });
  auto ctx = base::Ctx::Background();
  PriceOptions options{.base_url = fake.Url(), .timeout = std::chrono::seconds(10)};
  (void)GetCoinGeckoRateInUSDOnPlatform(ctx, "a&b#c/d e", "0x1&x=1#f", options);
  auto coin = GetCoinGeckoSimplePrice(ctx, "x&ids=y #", options);
  ASSERT_FALSE(coin);
  // The error shows the id as the caller wrote it, not in its encoded form.
  EXPECT_EQ(coin.error().message(), "price for x&ids=y # not found in coingecko response");
  std::lock_guard lock(mu);
  const std::vector<std::string> want = {
      "/api/v3/simple/token_price/a&b#c/d e",  // one segment, decoded by the server
      "contract_addresses=0x1&x=1#f",
      "include_24hr_change=false",
      "include_24hr_vol=false",
      "include_last_updated_at=false",
      "include_market_cap=false",
      "vs_currencies=USD",
      "/api/v3/simple/price",
      "ids=x&ids=y #",
      "include_24hr_change=false",
      "include_24hr_vol=false",
      "include_last_updated_at=false",
      "include_market_cap=false",
      "vs_currencies=usd",
  };
  EXPECT_EQ(seen, want);
}

TEST_F(Prices, AStalledAnswerIsCutAtTheLimit) {
  // The body starts with "{" and then stalls, so the limit has to cover reading the body and not
  // just the wait for a first byte.
  fake_.Script("GET", "/api/v3/simple/price",
               {testkit::Reply{.pieces = {{.bytes = "{"}}, .end = testkit::BodyEnd::kStall}});
  auto options = Options();
  options.timeout = std::chrono::milliseconds(200);
  auto price = GetCoinGeckoSimplePrice(ctx_, "ethereum", options);
  ASSERT_FALSE(price);
  // Checking the kind of error tells a timeout apart from a parse failure on the lone "{".
  EXPECT_TRUE(price.error().Is(base::kErrDeadlineExceeded)) << price.error().message();
}

TEST_F(Prices, WithoutAHostTheRequestFails) {
  auto price = GetCoinGeckoSimplePrice(ctx_, "ethereum", PriceOptions{});
  EXPECT_FALSE(price);
}

}  // namespace
}  // namespace pelto::quillon::util
