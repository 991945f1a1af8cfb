// Web search and page crawling for the page and the agent.
//
// A Service answers a text query with one uniform list of web results, asking the Brave
// Search API first and the DuckDuckGo instant-answer API when Brave fails, and turns a
// list of page addresses into Markdown documents, at most three pages at a time.
//
// A Service is immutable once made: every member function may be called from any thread
// at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "search/crawler.h"
#include "search/providers.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::binder {
class Binder;
}

namespace pelto::search {

// The parameters that WebSearch takes apart: the query and the three search parameters.
struct SearchQuery {
  std::string query{};
  std::vector<std::string> search_categories{};
  std::vector<std::string> search_engines{};
  std::string search_time_range{};
};
PELTO_JSON(SearchQuery, PELTO_FIELD(query, "query"),
           PELTO_FIELD(search_categories, "searchCategories", base::kOmitEmpty),
           PELTO_FIELD(search_engines, "searchEngines", base::kOmitEmpty),
           PELTO_FIELD(search_time_range, "searchTimeRange", base::kOmitEmpty))

struct CrawlPagesRequest {
  std::vector<std::string> urls{};
  std::vector<CrawlImplType> impls{};
};
PELTO_JSON(CrawlPagesRequest, PELTO_FIELD(urls, "urls"), PELTO_FIELD(impls, "impls", base::kOmitEmpty))

struct CrawlPagesResponse {
  std::vector<CrawlResult> results{};
};
PELTO_JSON(CrawlPagesResponse, PELTO_FIELD(results, "results"))

// What a Service is made of (OptionsFromSettings for the settings' endpoints and key).
struct ServiceOptions {
  std::string brave_api_key{};
  std::string brave_origin{};
  std::string duckduckgo_origin{};
  // Empty: "naive".
  std::vector<CrawlImplType> crawler_impls{};
  // How pages are fetched; null: ConvertURL over the crawler's own client.
  PageFetcher fetch_page{};
};

// BRAVE_SEARCH_API_KEY (else the settings' key), the two origins from `settings` and
// CRAWLER_IMPLS.
ServiceOptions OptionsFromSettings(const builtin::Settings& settings);

class Service {
 public:
  explicit Service(ServiceOptions options);

  // Brave, then DuckDuckGo when Brave fails; the error is DuckDuckGo's.
  // Every call runs under the caller's context (the binder's per-call one for the page).
  base::Result<UniformSearchResponse> Query(const base::Ctx& ctx, const std::string& query,
                                            const std::optional<SearchParams>& params) const;
  // Query, asked again with fewer parameters while the answer is empty (up to three rounds).
  base::Result<UniformSearchResponse> WebSearch(const base::Ctx& ctx, const SearchQuery& query) const;
  // One entry per URL, in the order asked; never fails.
  CrawlPagesResponse CrawlPages(const base::Ctx& ctx, const CrawlPagesRequest& request) const;

  const BraveProvider& brave() const { return brave_; }
  const DuckDuckGoProvider& duckduckgo() const { return duckduckgo_; }
  const Crawler& crawler() const { return crawler_; }

 private:
  BraveProvider brave_;
  DuckDuckGoProvider duckduckgo_;
  Crawler crawler_;
};

std::shared_ptr<Service> NewService(ServiceOptions options);

// Binds "pelto/search.Service" (Query, WebSearch, CrawlPages).
void BindService(binder::Binder& b, Service* service);

}  // namespace pelto::search
