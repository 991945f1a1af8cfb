/*
 * Finds a pattern in candidates as characters in order, gaps allowed and ASCII case ignored, and
 * ranks the matches. FuzzyScore goes through the pattern one character at a time and keeps, for
 * each candidate position, the best score ending there, so the best placement counts and not the
 * first. FuzzyFind scores the candidates, drops those that do not match and sorts the rest.
 */
#include <algorithm>
#include <limits>

#include "quillon/db/internal/fuzzy.h"

namespace pelto::quillon::db::internal {
namespace {

// Marks a position the pattern cannot reach. Test for it before doing arithmetic, since kNone plus
// a bonus would pass for a real score.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min() / 4;

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::int64_t> FuzzyScore(std::string_view pattern, std::string_view candidate) {
  const std::size_t m = pattern.size();
  const std::size_t n = candidate.size();
  if (m == 0 || m > n) return std::nullopt;
  auto bonus = [&](std::size_t j) -> std::int64_t {
    std::int64_t b = 0;
    if (j == 0 || candidate[j - 1] == '_') b += kSeparatorBonus;
    if (j == 0) b += kFirstCharBonus;
    return b;
  };
  // best[j]: the best score of the pattern so far with its last character placed at j.
  std::vector<std::int64_t> best(n, kNone), next(n, kNone);
  for (std::size_t j = 0; j < n; ++j) {
    if (Fold(candidate[j]) != Fold(pattern[0])) continue;
    const std::int64_t leading = std::min<std::int64_t>(static_cast<std::int64_t>(j) * kLeadingPenalty, kMaxLeadingPenalty);
    best[j] = bonus(j) - leading;
  }
  for (std::size_t i = 1; i < m; ++i) {
    std::fill(next.begin(), next.end(), kNone);
    // The best of best[k] + k * kGapPenalty over k <= j - 2: a gap of j - k - 1 costs
    // (j - k - 1) * kGapPenalty.
    std::int64_t before = kNone;
    const char want = Fold(pattern[i]);
    // Starts at i because i earlier characters need i places before this one, which also keeps j -
    // 1 in range.
    for (std::size_t j = i; j < n; ++j) {
      if (j >= 2 && best[j - 2] != kNone) {
        before = std::max(before, best[j - 2] + static_cast<std::int64_t>(j - 2) * kGapPenalty);
      }
      if (Fold(candidate[j]) != want) continue;
      std::int64_t from = kNone;
      if (best[j - 1] != kNone) from = best[j - 1] + kAdjacentBonus;
      // For "ab" in "a_____b", k is 0 and j is 6, so best[0] loses 5 * kGapPenalty.
      if (before != kNone) from = std::max(from, before - static_cast<std::int64_t>(j - 1) * kGapPenalty);
      if (from != kNone) next[j] = from + bonus(j);
    }
    best.swap(next);
  }
  const std::int64_t top = *std::max_element(best.begin(), best.end());
  if (top == kNone) return std::nullopt;
  return top;
}

std::vector<FuzzyMatch> FuzzyFind(std::string_view pattern, std::size_t count,
                                  const std::function<std::string_view(std::size_t)>& candidate) {
  std::vector<FuzzyMatch> out;
  for (std::size_t k = 0; k < count; ++k) {
    if (auto score = FuzzyScore(pattern, candidate(k))) out.push_back({.index = k, .score = *score});
  }
  std::stable_sort(out.begin(), out.end(), [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.score > b.score; });
  return out;
}

}  // namespace pelto::quillon::db::internal
