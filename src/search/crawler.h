// Pages to Markdown for web search: each URL is fetched and cleaned by the converter,
// at most three at a time per call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "htmltomarkdown/htmltomarkdown.h"

namespace pelto::search {

// Names a crawler implementation; "naive" is the one there is.
using CrawlImplType = std::string;
inline constexpr std::string_view kCrawlImplNaive = "naive";
// The crawler name written into every page's record.
inline constexpr std::string_view kCrawlerName = "pelto";
// Pages fetched at once by one CrawlPages call.
inline constexpr int kCrawlWorkers = 3;

using htmltomarkdown::CrawlSuccessResult;

struct CrawlErrorResult {
  std::string error_message{};
  std::string error_type{};  // "CRAWLER_FAILED" or "PANIC"
  std::string url{};
};
PELTO_JSON(CrawlErrorResult, PELTO_FIELD(error_message, "errorMessage"), PELTO_FIELD(error_type, "errorType"),
           PELTO_FIELD(url, "url"))

// A crawl that worked has only `success`, one that failed only `error`, and one whose
// task failed unexpectedly both.
struct CrawlResult {
  std::optional<CrawlSuccessResult> success{};
  std::optional<CrawlErrorResult> error{};
};
PELTO_JSON(CrawlResult, PELTO_FIELD(success, "success", base::kOmitEmpty),
           PELTO_FIELD(error, "error", base::kOmitEmpty))

// Fetches and converts one page under `ctx`; it may be called from several threads at once.
using PageFetcher = std::function<base::Result<CrawlSuccessResult>(const base::Ctx& ctx, const std::string& url)>;

class Crawler {
 public:
  // `fetch` null: ConvertURL over this crawler's client (45 s, no proxy, a connection pool
  // of its own: 10 idle connections closed after 30 s, 5 per host, 30 s for the head).
  explicit Crawler(std::vector<CrawlImplType> impls, PageFetcher fetch = nullptr);

  // One result per URL, stored by position; `impls` empty: the crawler's own. Waits for
  // every page. The pages are fetched under `ctx` by the calling thread and the tasks of a
  // task group the call owns: once `ctx` ends, every page still open fails with its error.
  std::vector<CrawlResult> CrawlPages(const base::Ctx& ctx, const std::vector<std::string>& urls,
                                      const std::vector<CrawlImplType>& impls) const;

  const std::vector<CrawlImplType>& impls() const { return impls_; }
  const htmltomarkdown::HttpClient& client() const { return client_; }

 private:
  CrawlResult CrawlSingle(const base::Ctx& ctx, const std::string& url, const std::vector<CrawlImplType>& impls) const;
  base::Result<CrawlSuccessResult> CrawlNaive(const base::Ctx& ctx, const std::string& url) const;

  std::vector<CrawlImplType> impls_{};
  htmltomarkdown::HttpClient client_;
  PageFetcher fetch_{};
};

// A title for a page that has none, made from the last segment of its URL's path.
std::string GenerateTitleFromURL(std::string_view url);

// The implementations named by a CRAWLER_IMPLS value: split at "," (or the full-width
// "，"), pieces trimmed, empty ones dropped; "naive" alone when none is left.
std::vector<CrawlImplType> CrawlerImplsFrom(std::string_view value);
// The same for the process's CRAWLER_IMPLS.
std::vector<CrawlImplType> GetCrawlerImplsFromEnv();

}  // namespace pelto::search
