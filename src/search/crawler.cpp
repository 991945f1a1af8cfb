/*
 * Crawls a list of URLs in parallel and returns one result for each, at the URL's own position.
 * CrawlPages shares an atomic index between the calling thread and up to two helper tasks; each
 * URL goes through CrawlSingle and CrawlNaive to the fetch function, which is either injected or
 * the HTML converter over the crawler's own client. An ordinary failure becomes an error entry and
 * an exception becomes an entry with both parts set, so one bad page does not stop the others. A
 * page that arrives without a title gets one built from its URL. Implementation names are parsed
 * and stored but do not change how a page is fetched.
 */
#include "search/crawler.h"

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cwctype>
#include <exception>
#include <mutex>

#include "base/task.h"
#include "base/text.h"
#include "base/utf8.h"
#include "htmltomarkdown/url.h"
#include "logger/logger.h"
#include "net/http.h"
#include "search/providers.h"

namespace pelto::search {
namespace {

// Both limits count bytes. A title over 80 is cut to at most 77, which leaves room for the three
// bytes of "..." within the 80.
constexpr std::size_t kMaxTitleBytes = 80;
constexpr std::size_t kCutTitleBytes = 77;

// The crawler's client: a pool of its own so that crawls neither exhaust a site's
// connections nor pass through a proxy meant for the user's browsing.
htmltomarkdown::HttpClient CrawlerClient() {
  return htmltomarkdown::HttpClient{
      .timeout = std::chrono::seconds(45),
      .head_timeout = std::chrono::seconds(30),
      .proxy_from_env = false,
      .pool = std::make_shared<net::ConnectionPool>(net::ConnectionPool::Limits{
          .max_idle = 10,
          .idle_timeout = std::chrono::seconds(30),
          .max_per_host = 5,
      }),
  };
}

// Full Unicode case and space tables without depending on the process locale.
locale_t Utf8Locale() {
  // Created once, on first use, and kept for the life of the process; initialization of a static
  // local is thread-safe. newlocale returns null when the locale is not available, so callers
  // check before using it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Without the locale, only the ASCII spaces are recognized and any other character counts as part
// of a word.
bool IsSpaceRune(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  locale_t loc = Utf8Locale();
  return loc != nullptr && iswspace_l(static_cast<wint_t>(c), loc);
}

std::string UpperFirst(std::string_view word) {
  std::size_t len = 0;
  char32_t c = base::DecodeRune(word, 0, &len);
  // The replacement character can stand for bytes that do not decode or be present in the text
  // itself; the sequence length tells them apart. A word that starts with undecodable bytes is
  // returned untouched instead of having them rewritten.
  if (c == base::kReplacementChar && base::Utf8SequenceLength(word, 0) == 0) return std::string(word);
  char32_t up = c;
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') up = c - 'a' + 'A';
  } else if (locale_t loc = Utf8Locale(); loc != nullptr) {
    up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  }
  std::string out;
  base::AppendRune(out, up);
  // The rest is copied from `len`, the size of the old first letter: for "été" that is 2 bytes, so
  // "É" is followed by "té".
  out.append(word.substr(len));
  return out;
}

// Splits at runs of space, so neighbouring, leading and trailing spaces yield no empty words.
// Bytes are copied from the input as they are, not re-encoded. The loop moves only by `len`, so it
// relies on DecodeRune reporting at least one byte.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    char32_t c = base::DecodeRune(s, i, &len);
    if (IsSpaceRune(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes it empty for the next
      // word.
      word.clear();
    } else {
      word.append(s.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string_view TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

// --- titles and implementations ---

std::string GenerateTitleFromURL(std::string_view url) {
  auto u = htmltomarkdown::ParseUrl(url);
  if (!u) return std::string(url);
  std::string_view path = TrimSlashes(u->path);
  if (path.empty()) return u->Hostname();
  // With no slash in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
  // last segment.
  std::string_view last = path.substr(path.rfind('/') + 1);
  // Each ending is tried once, in this order: "archive.php.html" loses ".html" and then ".php",
  // while "a.html.php" loses only ".php".
  for (std::string_view ext : {".html", ".htm", ".php"}) {
    if (last.ends_with(ext)) last.remove_suffix(ext.size());
  }
  std::string name(last);
  for (char& c : name) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::string title;
  for (const auto& w : Words(name)) {
    if (!title.empty()) title += ' ';
    title += UpperFirst(w);
  }
  // Cutting at a character boundary may give fewer than 77 bytes: 41 two-byte letters are 82
  // bytes, the cut falls back to 76, and the result is 79 bytes long.
  if (title.size() > kMaxTitleBytes) return std::string(CutAtCharBoundary(title, kCutTitleBytes)) + "...";
  return title;
}

std::vector<CrawlImplType> CrawlerImplsFrom(std::string_view value) {
  std::vector<CrawlImplType> impls;
  if (!value.empty()) {
    std::string text;
    constexpr std::string_view kFullWidthComma = "\uFF0C";
    // Going byte by byte is sound in UTF-8: the comma's sequence cannot begin in the middle of
    // another character.
    for (std::size_t i = 0; i < value.size();) {
      if (value.substr(i).starts_with(kFullWidthComma)) {
        text += ',';
        i += kFullWidthComma.size();
      } else {
        text += value[i++];
      }
    }
    std::string_view rest = text;
    while (true) {
      auto comma = rest.find(',');
      // For the last piece `comma` is npos, and substr then takes all that is left. `rest` is a
      // view into `text`, which must not change during the loop.
      auto piece = base::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) impls.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (impls.empty()) impls.emplace_back(kCrawlImplNaive);
  return impls;
}

std::vector<CrawlImplType> GetCrawlerImplsFromEnv() {
  const char* value = std::getenv("CRAWLER_IMPLS");
  // getenv returns null for an unset variable, and a string_view must not be built from a null
  // pointer.
  return CrawlerImplsFrom(value == nullptr ? "" : value);
}

// --- the crawler ---
//
// URLs reach the log only through net::RedactUrl: a crawled URL may carry user-info, a
// key in its query or its path.

Crawler::Crawler(std::vector<CrawlImplType> impls, PageFetcher fetch)
    : impls_(impls.empty() ? std::vector<CrawlImplType>{std::string(kCrawlImplNaive)} : std::move(impls)),
      client_(CrawlerClient()),
      fetch_(std::move(fetch)) {
  if (!fetch_) {
    // The lambda holds its own copy of the client, so it stays valid when the Crawler is copied or
    // moved. The pool is a shared pointer, so that copy and `client_` still use the same
    // connections.
    fetch_ = [client = client_](const base::Ctx& ctx, const std::string& url) {
      return htmltomarkdown::ConvertURL(ctx, url, &client,
                                        {htmltomarkdown::WithCrawler(std::string(kCrawlerName)),
                                         htmltomarkdown::WithMainContentOnly()});
    };
  }
}

std::vector<CrawlResult> Crawler::CrawlPages(const base::Ctx& ctx, const std::vector<std::string>& urls,
                                             const std::vector<CrawlImplType>& impls) const {
  const std::vector<CrawlImplType>& use = impls.empty() ? impls_ : impls;
  // Sized before any worker starts and never resized, so workers can write to different elements
  // without a lock.
  std::vector<CrawlResult> results(urls.size());
  if (urls.empty()) return results;

  // Each worker takes the next URL until none is left; an entry is written by one worker
  // only, and read after every worker has said it is done.
  std::atomic<std::size_t> next{0};
  auto work = [&](const base::Ctx& page_ctx) {
    // The atomic increment gives out each index once. Every worker stops at its first index past
    // the end: with five URLs and three workers the counter finishes at 8.
    for (std::size_t i = next++; i < urls.size(); i = next++) {
      const std::string& url = urls[i];
      std::string why;
      // The handler sits inside the loop, so after an exception the worker records the entry and
      // goes on to the next URL.
      try {
        results[i] = CrawlSingle(page_ctx, url, use);
        continue;
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
        why = "unknown exception";
      }
      logger::Printf("❌ [PANIC] Crawler panic recovered for URL {}: {}", net::RedactUrl(url), why);
      std::string text = "panic: " + why;
      results[i] = CrawlResult{
          .success = CrawlSuccessResult{.content = text, .url = url},
          .error = CrawlErrorResult{.error_message = text, .error_type = "PANIC", .url = url},
      };
    }
  };
  // The helpers are tasks of a group this call owns, under the caller's context; the
  // caller waits for each to finish its last page before the group (and `results`) goes.
  base::TaskGroup helpers_group({}, ctx);
  std::mutex mu;
  std::condition_variable finished;
  std::size_t running = 0;
  // The calling thread is a worker too, hence the minus one: eight URLs give two helpers, one URL
  // gives none. An empty list has already returned above; here it would make the unsigned result
  // wrap.
  const std::size_t helpers = std::min<std::size_t>(kCrawlWorkers, urls.size()) - 1;
  for (std::size_t t = 0; t < helpers; ++t) {
    {
      std::lock_guard lock(mu);
      // Counted before the task starts. A quick helper could otherwise decrement first and wrap
      // the unsigned counter below zero.
      ++running;
    }
    const bool started = helpers_group.Go("crawl pages", [&](const base::Ctx& task_ctx) {
      work(task_ctx);
      std::lock_guard lock(mu);
      // Notifying under the lock keeps the caller from leaving its wait, and destroying
      // `finished`, before notify_all has returned.
      if (--running == 0) finished.notify_all();
    });
    if (!started) {
      std::lock_guard lock(mu);
      --running;
      break;  // fewer workers; the caller's own share still drains the list
    }
  }
  work(ctx);
  std::unique_lock lock(mu);
  // The condition covers helpers that ended before the wait began, as well as spurious wake-ups.
  // Taking `mu` after the last helper's decrement also makes that helper's writes to `results`
  // visible here.
  finished.wait(lock, [&] { return running == 0; });
  return results;
}

CrawlResult Crawler::CrawlSingle(const base::Ctx& ctx, const std::string& url,
                                 const std::vector<CrawlImplType>&) const {
  // Every implementation name leads to the one crawler there is.
  auto page = CrawlNaive(ctx, url);
  if (page) return CrawlResult{.success = std::move(*page)};
  logger::Printf("❌ All crawlers failed for {}: {}", net::RedactUrl(url), page.error().message());
  return CrawlResult{.error = CrawlErrorResult{
                         .error_message = fmt::format("crawler failed: {}", page.error().message()),
                         .error_type = "CRAWLER_FAILED",
                         .url = url,
                     }};
}

// Returns the fetcher's error unchanged; CrawlSingle adds the "crawler failed" prefix and the
// error type. On success, only an empty title is altered.
base::Result<CrawlSuccessResult> Crawler::CrawlNaive(const base::Ctx& ctx, const std::string& url) const {
  logger::Printf("🔍 [crawlNaive] URL: {}", net::RedactUrl(url));
  auto page = fetch_(ctx, url);
  if (!page) {
    logger::Printf("❌ [crawlNaive] Failed: {}", page.error().message());
    return page;
  }
  if (page->title.empty()) {
    logger::Printf("⚠️  [crawlNaive] Empty title for {}, generating from URL", net::RedactUrl(url));
    page->title = GenerateTitleFromURL(url);
  }
  logger::Printf("✅ [crawlNaive] Title: {}, Website: {}, Content: {} chars", page->title, page->website,
                 page->content.size());
  return page;
}

}  // namespace pelto::search
