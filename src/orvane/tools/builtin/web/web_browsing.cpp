/*
 * Offers web search and page crawling to the agent as three parallel tools over one shared
 * service. Each handler first refuses an empty input, then calls WebBrowsingService and turns what
 * comes back into a ToolResponse. A refused input, a failed search or a wholly failed crawl thus
 * reaches the model as error text it can read, while the handler's Result itself stays successful.
 * The handlers hold the service by shared_ptr, which keeps it alive as long as a registered tool
 * needs it.
 */
#include "orvane/tools/builtin/web/web_browsing.h"

#include <chrono>

#include "logger/logger.h"
#include "net/http.h"
#include "orvane/tools/typed_tool.h"

namespace pelto::orvane::tools::builtin::web {
namespace {

template <typename T>
std::string Answer(const T& value) {
  return base::Dump(base::ToJson(value), {.escape_html = true});
}

// Every page failed: the model is told so, one line per URL, instead of an empty list it
// would read as empty pages.
ToolResponse AllFailed(const std::vector<CrawlFailure>& failures) {
  std::string text;
  for (const auto& f : failures) {
    // The break goes in front of each line but the first, so two failures give one line break and
    // none at the end.
    if (!text.empty()) text += '\n';
    text += fmt::format("{}: {}", f.url, f.message);
  }
  return NewTextErrorResponse(std::move(text));
}

ToolResponse CrawlAnswer(const base::Ctx& ctx, const WebBrowsingService& service, const std::vector<std::string>& urls) {
  std::vector<CrawlFailure> failures;
  CrawlPluginState state = service.CrawlMultiPages(ctx, urls, &failures);
  // One page that worked is enough for a JSON answer: with three URLs and one failure the model
  // gets two results, and the failure shows up in the log alone.
  if (state.results.empty() && !failures.empty()) return AllFailed(failures);
  return NewTextResponse(Answer(state));
}

}  // namespace

WebBrowsingService::WebBrowsingService(std::shared_ptr<const search::Service> search) : search_(std::move(search)) {}

base::Result<search::UniformSearchResponse> WebBrowsingService::Search(const base::Ctx& ctx,
                                                                     const search::SearchQuery& query) const {
  // A steady clock, since a change of the system time during the search must not bend the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  auto resp = search_->WebSearch(ctx, query);
  // The model sees this prefix, because the search handler passes the message on unchanged.
  if (!resp) return base::Fail(base::Errorf("search failed: {}", resp.error()));
  // The model is shown what the whole search cost, every round and provider included.
  resp->cost_time =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return resp;
}

// Results are matched to requests by position: pages[i] is taken to answer urls[i], so this relies
// on the crawler keeping the order and count of the URLs it was given.
CrawlPluginState WebBrowsingService::CrawlMultiPages(const base::Ctx& ctx, const std::vector<std::string>& urls,
                                                     std::vector<CrawlFailure>* failures) const {
  auto pages = search_->crawler().CrawlPages(ctx, urls, {});
  CrawlPluginState state;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    if (page.error) {
      // The log gets a redacted URL, while the failure below keeps urls[i] as asked, so the model
      // can tell which of its own URLs went wrong.
      logger::Printf("⚠️ Skipping failed crawl result for URL: {} (Error: {})", net::RedactUrl(page.error->url),
                     page.error->error_message);
      if (failures != nullptr) failures->push_back({.url = urls[i], .message = page.error->error_message});
      continue;
    }
    // Guards the dereference below: an entry without an error need not carry a page.
    if (!page.success) continue;
    const auto& s = *page.success;
    // Both URLs are kept: original_url ties the result to the request, data.url is the one the
    // crawler reports. A crawler that gives no name is listed under the default one.
    state.results.push_back(CrawlResult{
        .original_url = urls[i],
        .crawler = s.crawler.empty() ? std::string(search::kCrawlerName) : s.crawler,
        .data = CrawlData{.content = s.content, .url = s.url, .title = s.title},
    });
  }
  return state;
}

base::Status RegisterWebBrowsing(ToolRegistry& registry, std::shared_ptr<const search::Service> search) {
  auto service = std::make_shared<const WebBrowsingService>(std::move(search));

  auto search_tool = NewParallelAgentTool<WebBrowsingSearchInput>(
      kSearchTool, "Search the web for information. Returns a list of search results with title, content, and URL.",
      [service](const base::Ctx& ctx, const WebBrowsingSearchInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        if (in.query.empty()) return NewTextErrorResponse("query is required");
        // A time range left out or empty is passed as "anytime", so the model need not know that
        // word to search without an age limit.
        auto resp = service->Search(ctx, search::SearchQuery{
            .query = in.query,
            .search_categories = in.search_categories,
            .search_engines = in.search_engines,
            .search_time_range = in.search_time_range.empty() ? "anytime" : in.search_time_range,
        });
        if (!resp) return NewTextErrorResponse(resp.error().message());
        logger::Printf("🔍 Web search completed: query={}, results={}", in.query, resp->results.size());
        return NewTextResponse(Answer(*resp));
      });
  if (auto st = registry.Register(search_tool); !st) {
    return base::Fail(base::Errorf("failed to register search tool: {}", st.error()));
  }

  auto single = NewParallelAgentTool<CrawlSingleInput>(
      kCrawlSinglePageTool,
      "Retrieve content from a specific webpage. Returns the page title, content, URL and website.",
      [service](const base::Ctx& ctx, const CrawlSingleInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        if (in.url.empty()) return NewTextErrorResponse("url is required");
        ToolResponse answer = CrawlAnswer(ctx, *service, {in.url});
        // Logged whether or not the page worked; the answer itself carries the outcome.
        logger::Printf("🌐 Crawled single page: url={}", net::RedactUrl(in.url));
        return answer;
      });
  if (auto st = registry.Register(single); !st) {
    return base::Fail(base::Errorf("failed to register crawlSinglePage tool: {}", st.error()));
  }

  auto multi = NewParallelAgentTool<CrawlMultiInput>(
      kCrawlMultiPagesTool, "Retrieve content from multiple webpages simultaneously. Returns an array of page results.",
      [service](const base::Ctx& ctx, const CrawlMultiInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        if (in.urls.empty()) return NewTextErrorResponse("at least one URL is required");
        ToolResponse answer = CrawlAnswer(ctx, *service, in.urls);
        // Counts the URLs asked for, not the pages that worked: three URLs with one failure still
        // log 3.
        logger::Printf("🌐 Crawled {} pages", in.urls.size());
        return answer;
      });
  if (auto st = registry.Register(multi); !st) {
    return base::Fail(base::Errorf("failed to register crawlMultiPages tool: {}", st.error()));
  }
  return base::Ok();
}

}  // namespace pelto::orvane::tools::builtin::web
