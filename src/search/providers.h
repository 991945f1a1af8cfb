// The two search APIs behind Service::Query and the uniform result records they answer.
//
// Each provider sends one GET per query over the shared HTTP client (30 s, proxies from
// the environment) and is safe to use from several threads. A provider without an origin
// fails every query as a request that cannot be built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::search {

struct SearchParams {
  std::vector<std::string> search_categories{};  // carried, used by neither provider
  std::vector<std::string> search_engines{};     // only changes WebSearch's retries
  std::string search_time_range{};               // "anytime", "day", "week", "month", "year"
};
PELTO_JSON(SearchParams, PELTO_FIELD(search_categories, "searchCategories", base::kOmitEmpty),
           PELTO_FIELD(search_engines, "searchEngines", base::kOmitEmpty),
           PELTO_FIELD(search_time_range, "searchTimeRange", base::kOmitEmpty))

struct UniformSearchResult {
  std::string category{};
  std::string content{};
  std::vector<std::string> engines{};
  std::string iframe_src{};
  std::string img_src{};
  std::string parsed_url{};  // host name of url without port; empty when url does not parse
  std::string published_date{};
  double score = 0;
  std::string thumbnail{};
  std::string title{};
  std::string url{};
};
PELTO_JSON(UniformSearchResult, PELTO_FIELD(category, "category", base::kOmitEmpty), PELTO_FIELD(content, "content"),
           PELTO_FIELD(engines, "engines"), PELTO_FIELD(iframe_src, "iframeSrc", base::kOmitEmpty),
           PELTO_FIELD(img_src, "imgSrc", base::kOmitEmpty), PELTO_FIELD(parsed_url, "parsedUrl"),
           PELTO_FIELD(published_date, "publishedDate", base::kOmitEmpty), PELTO_FIELD(score, "score"),
           PELTO_FIELD(thumbnail, "thumbnail", base::kOmitEmpty), PELTO_FIELD(title, "title"),
           PELTO_FIELD(url, "url"))

struct UniformSearchResponse {
  // Milliseconds from sending the request to the response head of the provider that answered.
  std::int64_t cost_time = 0;
  std::string query{};
  int result_numbers = 0;
  std::vector<UniformSearchResult> results{};
};
PELTO_JSON(UniformSearchResponse, PELTO_FIELD(cost_time, "costTime"), PELTO_FIELD(query, "query"),
           PELTO_FIELD(result_numbers, "resultNumbers"), PELTO_FIELD(results, "results"))

inline constexpr std::int64_t kBraveResultCount = 15;
inline constexpr std::size_t kMaxDuckDuckGoResults = 15;
// DuckDuckGo topic texts longer than this many bytes are cut for the title.
inline constexpr std::size_t kTopicTitleBytes = 100;

class BraveProvider {
 public:
  // `origin`: scheme and host of the API, to which "/res/v1" is appended.
  BraveProvider(std::string api_key, std::string_view origin);

  std::string Name() const { return "brave"; }
  base::Result<UniformSearchResponse> Query(const base::Ctx& ctx, std::string_view query,
                                            const SearchParams* params) const;
  const std::string& base_url() const { return base_url_; }

 private:
  std::string api_key_{};
  std::string base_url_{};  // empty without an origin
};

class DuckDuckGoProvider {
 public:
  DuckDuckGoProvider(std::string_view origin);

  std::string Name() const { return "duckduckgo"; }
  // The parameters are not used.
  base::Result<UniformSearchResponse> Query(const base::Ctx& ctx, std::string_view query,
                                            const SearchParams* params) const;
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_{};
};

// "freshness" of a Brave request for a time range; empty for none.
std::string BraveFreshness(std::string_view time_range);

// `text` cut to at most `max_bytes` bytes, backing off to the start of the character that
// would be split; unchanged when it fits.
std::string_view CutAtCharBoundary(std::string_view text, std::size_t max_bytes);

}  // namespace pelto::search
