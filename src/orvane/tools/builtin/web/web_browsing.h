// The web browsing tools of the agent: a web search and the crawl of one page or of
// several, over a web search Service of their own. Their answers are compact JSON with
// "<", ">" and "&" escaped.
//
// The tools are parallel: one WebBrowsingService serves overlapping calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "orvane/tool_registry.h"
#include "search/search.h"

namespace pelto::orvane::tools::builtin::web {

inline constexpr char kSearchTool[] = "tolv-web-browsing__search";
inline constexpr char kCrawlSinglePageTool[] = "tolv-web-browsing__crawlSinglePage";
inline constexpr char kCrawlMultiPagesTool[] = "tolv-web-browsing__crawlMultiPages";

struct WebBrowsingSearchInput {
  std::string query{};
  std::vector<std::string> search_categories{};
  std::vector<std::string> search_engines{};
  std::string search_time_range{};
};
PELTO_JSON(WebBrowsingSearchInput, PELTO_FIELD(query, "query"),
           PELTO_FIELD(search_categories, "searchCategories", base::kOmitEmpty),
           PELTO_FIELD(search_engines, "searchEngines", base::kOmitEmpty),
           PELTO_FIELD(search_time_range, "searchTimeRange", base::kOmitEmpty))

struct CrawlSingleInput {
  std::string url{};
};
PELTO_JSON(CrawlSingleInput, PELTO_FIELD(url, "url"))

struct CrawlMultiInput {
  std::vector<std::string> urls{};
};
PELTO_JSON(CrawlMultiInput, PELTO_FIELD(urls, "urls"))

struct CrawlData {
  std::string content{};
  std::string url{};
  std::string title{};
  std::string description{};  // never filled
};
PELTO_JSON(CrawlData, PELTO_FIELD(content, "content"), PELTO_FIELD(url, "url"), PELTO_FIELD(title, "title"),
           PELTO_FIELD(description, "description", base::kOmitEmpty))

// One page that worked, as the model reads it.
struct CrawlResult {
  std::string original_url{};  // the URL as the model gave it
  std::string crawler{};
  CrawlData data{};
};
PELTO_JSON(CrawlResult, PELTO_FIELD(original_url, "originalUrl"), PELTO_FIELD(crawler, "crawler"),
           PELTO_FIELD(data, "data"))

struct CrawlPluginState {
  std::vector<CrawlResult> results{};
};
PELTO_JSON(CrawlPluginState, PELTO_FIELD(results, "results"))

// A page that could not be crawled: the URL asked for and why.
struct CrawlFailure {
  std::string url{};
  std::string message{};
};

class WebBrowsingService {
 public:
  explicit WebBrowsingService(std::shared_ptr<const search::Service> search);

  // WebSearch under the tool call's context, with CostTime replaced by the time of the
  // whole call.
  base::Result<search::UniformSearchResponse> Search(const base::Ctx& ctx, const search::SearchQuery& query) const;
  // The pages that worked, in request order; the others are logged and left out
  // (into `failures`, when given). Fetched under the tool call's context.
  CrawlPluginState CrawlMultiPages(const base::Ctx& ctx, const std::vector<std::string>& urls,
                                   std::vector<CrawlFailure>* failures = nullptr) const;

 private:
  std::shared_ptr<const search::Service> search_;
};

// Registers the three tools over `search`; the first failed registration is returned and
// the tools after it are not registered.
base::Status RegisterWebBrowsing(ToolRegistry& registry, std::shared_ptr<const search::Service> search);

}  // namespace pelto::orvane::tools::builtin::web
