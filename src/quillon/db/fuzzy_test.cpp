#include "quillon/db/internal/fuzzy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelto::quillon::db::internal {
namespace {

TEST(FuzzyMatcher, MatchesTheCharactersInOrderIgnoringCase) {
  struct Case {
    std::string pattern, candidate;
    bool match;
  };
  const Case cases[] = {
      {.pattern = "wbtc", .candidate = "WBTC_token_0x2260", .match = true},
      {.pattern = "WbTc", .candidate = "wbtc_token", .match = true},
      {.pattern = "wtk", .candidate = "WBTC_token", .match = true},  // scattered is fine
      {.pattern = "ctbw", .candidate = "WBTC_token", .match = false},  // out of order
      {.pattern = "wbtcc", .candidate = "WBTC_token", .match = false},  // one c too many
      {.pattern = "", .candidate = "WBTC_token", .match = false},
      {.pattern = "long pattern", .candidate = "short", .match = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " in " + c.candidate);
    EXPECT_EQ(FuzzyScore(c.pattern, c.candidate).has_value(), c.match);
  }
}

// Each row: the pattern scores higher in the first candidate than in the second.
TEST(FuzzyMatcher, ScoresWhatAPersonMeansHigher) {
  struct Case {
    std::string why, pattern, better, worse;
  };
  const Case cases[] = {
      {.why = "consecutive", .pattern = "usdt", .better = "USDT_token", .worse = "U_S_D_T"},
      {.why = "after _", .pattern = "token", .better = "USDT_token", .worse = "USDTtoken"},
      {.why = "first character", .pattern = "dai", .better = "DAI_token", .worse = "xDAI_token"},
      {.why = "long gap", .pattern = "ab", .better = "a_____b", .worse = "a______________b"},
      {.why = "leading characters", .pattern = "coin", .better = "xcoin", .worse = "xxxcoin"},
      // The best placement counts, not the first one found: "t" of "USDT" comes first.
      {.why = "best placement", .pattern = "token", .better = "USDT_token", .worse = "USDT_tXoXkXeXn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto better = FuzzyScore(c.pattern, c.better);
    auto worse = FuzzyScore(c.pattern, c.worse);
    ASSERT_TRUE(better && worse);
    EXPECT_GT(*better, *worse);
  }
}

TEST(FuzzyMatcher, FindsBestFirstAndKeepsTheSourceOrderOfTies) {
  const std::vector<std::string> source = {"b_token_2", "a_token_1", "nothing", "token_x", "b_token_3"};
  auto found = FuzzyFind("token", source.size(), [&](std::size_t k) -> std::string_view { return source[k]; });
  std::vector<std::size_t> order;
  for (const auto& m : found) order.push_back(m.index);
  // "token_x" starts with the match; the other three tie and keep their order.
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 0, 1, 4}));
  EXPECT_EQ(found[1].score, found[2].score);
}

}  // namespace
}  // namespace pelto::quillon::db::internal
