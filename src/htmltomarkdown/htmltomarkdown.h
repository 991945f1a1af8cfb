// Web pages to Markdown: ConvertURL fetches a page over http or https, decodes it
// (brotli, character set), parses it, optionally prunes navigation, converts it with
// the base and CommonMark plugins, drops noise lines and returns the Markdown with the
// page's title and website. ConvertNode is the conversion step alone.
//
// Both keep no shared state and may run in parallel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "htmltomarkdown/converter.h"
#include "htmltomarkdown/dom.h"
#include "net/http.h"

namespace pelto::htmltomarkdown {

struct CrawlSuccessResult {
  std::string title{};
  std::string content{};
  std::string url{};
  std::string website{};
  std::string crawler{};
};
PELTO_JSON(CrawlSuccessResult, PELTO_FIELD(title, "title"), PELTO_FIELD(content, "content"),
           PELTO_FIELD(url, "url"), PELTO_FIELD(website, "website"),
           PELTO_FIELD(crawler, "crawler"))

// The HTTP side of a fetch that the caller may tune. Only http and https are ever
// fetched, redirect targets included.
struct HttpClient {
  int max_redirects = 10;
  base::Duration connect_timeout = std::chrono::seconds(30);
  // The client's own limit on a whole fetch, within the one of ConvertURL (zero: none).
  base::Duration timeout{0};
  // Limit on the wait for the response head (zero: none of its own).
  base::Duration head_timeout{0};
  bool proxy_from_env = true;
  // Connections of this pool rather than the process-wide ones (null: those).
  std::shared_ptr<net::ConnectionPool> pool{};
  // A page fetched for a public host never leads to the machine's own or its network's
  // addresses, by its address or by a redirect; one fetched for such an address stays in
  // its class (net::AddressRule::kLikeTheUrl).
  net::AddressRule address_rule = net::AddressRule::kLikeTheUrl;
};

inline constexpr base::Duration kFetchTimeout = std::chrono::seconds(45);
inline constexpr std::size_t kMaxBodyBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kMinContentBytes = 50;

// Fetches and converts one page. `client` null: the defaults above. The 45 s limit
// covers the request and the body; `ctx` can end it sooner.
base::Result<CrawlSuccessResult> ConvertURL(const base::Ctx& ctx, std::string_view url,
                                            const HttpClient* client,
                                            std::vector<ConvertOptionFunc> options = {});

// Converts a parsed tree (changing it); Content is the uncleaned Markdown.
base::Result<CrawlSuccessResult> ConvertNode(Node* root,
                                             const std::vector<ConvertOptionFunc>& options = {});

// --- helpers ---
std::string ExtractWebsite(std::string_view url);
// The binary-content test over the first 1024 bytes (NUL above 5 %, controls above 20 %).
bool IsValidUTF8Content(std::string_view body);
// Removes navigation and page furniture; html, body, main and article always stay.
void RemoveNavigation(Node* node);
std::string GetTitle(Node* root);
std::string GetTextContent(Node* root);
// Title and plain text read from markup that was never parsed (a page refused for its
// nesting depth): the first <title>, and the text outside tags, script and style, each
// piece trimmed and joined with one space as GetTextContent joins them.
struct RawPage {
  std::string title{};
  std::string text{};
};
RawPage ReadRawPage(std::string_view html);
std::string CleanMarkdownContent(std::string_view text);
bool IsNoisePattern(std::string_view line);

}  // namespace pelto::htmltomarkdown
