// Web pages to Markdown: ConvertURL fetches a page over http or https, decodes it
// (brotli, character set), parses it, optionally prunes navigation, converts it with
// the base and CommonMark plugins, drops noise lines and returns the Markdown with the
// page's title and website. The conversion step alone is htmltomarkdown/page.h.
//
// Keeps no shared state; calls may run in parallel.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "htmltomarkdown/page.h"
#include "net/http.h"

namespace pelto::htmltomarkdown {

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

}  // namespace pelto::htmltomarkdown
