// Our fuzzy matcher: a candidate matches when it holds the pattern's characters in
// order, ASCII letter case ignored, and the best way of placing them is scored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace pelto::quillon::db::internal {

// Per matched character: after the previous match, at the candidate's start or right
// after "_", and on the candidate's first character. Per character skipped: between two
// matches, and before the first (at most kMaxLeadingPenalty in all).
inline constexpr int kAdjacentBonus = 30;
inline constexpr int kSeparatorBonus = 20;
inline constexpr int kFirstCharBonus = 15;
inline constexpr int kGapPenalty = 1;
inline constexpr int kLeadingPenalty = 5;
inline constexpr int kMaxLeadingPenalty = 15;

// The best score of `pattern` in `candidate`, or nothing when it does not match. An empty
// pattern matches nothing.
std::optional<std::int64_t> FuzzyScore(std::string_view pattern, std::string_view candidate);

struct FuzzyMatch {
  std::size_t index = 0;
  std::int64_t score = 0;
};

// Every matching candidate, best first; equal scores keep the candidates' order.
std::vector<FuzzyMatch> FuzzyFind(std::string_view pattern, std::size_t count,
                                  const std::function<std::string_view(std::size_t)>& candidate);

}  // namespace pelto::quillon::db::internal
