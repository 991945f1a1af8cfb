// Sample values for the encoding check that the generator writes beside the page
// bindings (json_check.cpp): each Fill picks, by seed, one value from a table of the
// texts and numbers that JSON writers get wrong (escapes, invalid UTF-8, line
// separators, integer limits, -0, non-finite and exponent-form doubles, blobs).
// Consecutive seeds walk a table, so a run over enough seeds puts every sample in every
// field.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "database/sqlite.h"

namespace pelto::database::testing {

// Receives one case: its kind ("record" or "statement"), its name, the tree's text and
// the streamed text.
using EncodingCheck =
    std::function<void(std::string_view kind, std::string_view name, const std::string& tree, const std::string& streamed)>;

// Enough seeds for every sample of the longest table to reach every field.
inline constexpr int kSampleSeeds = 16;

void Fill(std::string& v, int seed);
void Fill(std::int64_t& v, int seed);
void Fill(double& v, int seed);
void Fill(NullString& v, int seed);
void Fill(NullInt64& v, int seed);
void Fill(NullFloat64& v, int seed);
void Fill(std::optional<base::Bytes>& v, int seed);
void Fill(Any& v, int seed);

// A list of seed % 4 items, each filled from its own seed.
template <typename T>
void Fill(std::vector<T>& v, int seed) {
  v.assign(static_cast<size_t>(seed % 4), T{});
  for (size_t i = 0; i < v.size(); ++i) Fill(v[i], seed + static_cast<int>(i) + 1);
}

}  // namespace pelto::database::testing
