/*
 * Answers web searches from Brave first and DuckDuckGo second, and passes page crawling to a
 * separate crawler. Query makes one pass over the two providers; WebSearch repeats Query with
 * fewer parameters while the answers come back empty. BindService publishes these calls by name
 * for the binder, which reaches them through a plain pointer.
 */
#include "search/search.h"

#include "binder/binder.h"
#include "builtin/settings.h"
#include "logger/logger.h"

namespace pelto::search {

ServiceOptions OptionsFromSettings(const builtin::Settings& settings) {
  return ServiceOptions{
      .brave_api_key = builtin::GetBraveSearchApiKey(settings),
      .brave_origin = builtin::GetBraveSearchBaseUrl(settings),
      .duckduckgo_origin = builtin::GetDuckDuckGoBaseUrl(settings),
      .crawler_impls = GetCrawlerImplsFromEnv(),
  };
}

Service::Service(ServiceOptions options)
    : brave_(std::move(options.brave_api_key), options.brave_origin),
      duckduckgo_(options.duckduckgo_origin),
      crawler_(std::move(options.crawler_impls), std::move(options.fetch_page)) {}

// Only an error moves the search on to DuckDuckGo: a Brave answer with zero results counts as
// success and is returned.
base::Result<UniformSearchResponse> Service::Query(const base::Ctx& ctx, const std::string& query,
                                                   const std::optional<SearchParams>& params) const {
  // Points into the caller's params, so it is valid for both provider calls; null means no
  // parameters.
  const SearchParams* p = params ? &*params : nullptr;
  auto brave = brave_.Query(ctx, query, p);
  if (brave) {
    logger::Printf("🔍 Search provider: Brave (query={}, results={})", query, brave->results.size());
    return brave;
  }
  logger::Printf("⚠️  Brave search failed: {}. Falling back to DuckDuckGo...", brave.error().message());
  auto ddg = duckduckgo_.Query(ctx, query, p);
  if (ddg) {
    logger::Printf("🔍 Search provider: DuckDuckGo (query={}, results={})", query, ddg->results.size());
    return ddg;
  }
  logger::Printf("❌ All search providers failed for query: {}", query);
  // Carries DuckDuckGo's error; Brave's is kept in the log alone.
  return ddg;
}

// Widens the search step by step. With engines {bing}, range "week" and empty answers, round one
// sends both, round two drops the engines and round three sends the bare query. Without engines
// the second round is skipped. An error in any round returns at once.
base::Result<UniformSearchResponse> Service::WebSearch(const base::Ctx& ctx, const SearchQuery& q) const {
  PELTO_ASSIGN_OR_RETURN(auto resp, Query(ctx, q.query, SearchParams{
                                                       .search_categories = q.search_categories,
                                                       .search_engines = q.search_engines,
                                                       .search_time_range = q.search_time_range,
                                                   }));
  if (resp.results.empty() && !q.search_engines.empty()) {
    PELTO_ASSIGN_OR_RETURN(resp, Query(ctx, q.query, SearchParams{
                                                    .search_categories = q.search_categories,
                                                    .search_time_range = q.search_time_range,
                                                }));
  }
  if (resp.results.empty()) {
    PELTO_ASSIGN_OR_RETURN(resp, Query(ctx, q.query, std::nullopt));
  }
  return resp;
}

CrawlPagesResponse Service::CrawlPages(const base::Ctx& ctx, const CrawlPagesRequest& request) const {
  return CrawlPagesResponse{.results = crawler_.CrawlPages(ctx, request.urls, request.impls)};
}

std::shared_ptr<Service> NewService(ServiceOptions options) { return std::make_shared<Service>(std::move(options)); }

// The binder receives a raw pointer, so whoever holds the shared_ptr from NewService must keep it
// while calls can arrive.
void BindService(binder::Binder& b, Service* service) {
  b.Service("pelto/search.Service", service)
      .Method("CrawlPages", &Service::CrawlPages)
      .Method("Query", &Service::Query)
      .Method("WebSearch", &Service::WebSearch);
}

}  // namespace pelto::search
