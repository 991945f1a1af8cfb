/*
 * Tests the crawler from its parsing helpers up to whole CrawlPages calls. The fixture serves
 * pages from a loopback server and lets the real converter fetch them, which covers result order,
 * error entries, log redaction, the refusal of loopback behind a host name, and the limit on
 * parallel pages. Where an exception or a cancellation has to strike at a chosen URL, the test
 * injects a fetch function instead. Handlers and fetchers run on several threads, so what they
 * count is atomic.
 */
#include "search/crawler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/scoped_env.h"

namespace pelto::search {
namespace {

using namespace std::chrono_literals;

// The third row takes every step at once: the full-width comma splits like the plain one, the
// space before "b" is trimmed and the empty piece between the two commas is dropped. Rows with
// nothing but separators fall back to "naive".
TEST(CrawlerImplsTest, FromTheVariable) {
  struct Case {
    const char* value;
    std::vector<CrawlImplType> want;
  } cases[] = {
      {"", {"naive"}},
      {"naive", {"naive"}},
      {"a\uFF0C b,,c", {"a", "b", "c"}},
      {" , ", {"naive"}},
      {"\uFF0C\uFF0C", {"naive"}},
      {" x \t,y\uFF0Cz ", {"x", "y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CrawlerImplsFrom(c.value), c.want) << c.value;

  {
    // Kept in a block of its own so that this setting is undone before the next guard changes the
    // same variable.
    testkit::ScopedEnv impls("CRAWLER_IMPLS", "one\uFF0Ctwo");
    EXPECT_EQ(GetCrawlerImplsFromEnv(), (std::vector<CrawlImplType>{"one", "two"}));
  }
  // nullopt stands for an unset variable, the case in which getenv returns null.
  testkit::ScopedEnv no_impls("CRAWLER_IMPLS", std::nullopt);
  EXPECT_EQ(GetCrawlerImplsFromEnv(), std::vector<CrawlImplType>{"naive"});
}

// In the first row the last segment loses ".html", its "-" and "_" become spaces and each word
// gets a capital. In "a%20b--c" the decoded space and the two dashes separate words without
// leaving empty ones, and the query and fragment are not part of the path. The last row does not
// parse as a URL and comes back as it is. Lambdas build the Cyrillic names because std::string's
// repeat constructor repeats a single byte, and these letters take two.
TEST(GenerateTitleFromURLTest, Table) {
  // 90 letters exceed the limit of 80, so 77 are kept: the capital and 76 more, and "..." brings
  // the title back to 80 bytes.
  const std::string long_name(90, 'a');
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://blog.example/blog/my-first_post.html", "My First Post"},
      {"https://site.example/index.php", "Index"},
      {"https://site.example/archive.php.html", "Archive"},
      {"https://site.example/page.htm", "Page"},
      {"https://site.example:8080", "site.example"},
      {"https://site.example:8080/", "site.example"},
      {"https://site.example///", "site.example"},
      {"https://site.example/docs/guide/", "Guide"},
      {"https://site.example/a%20b--c?x=1#top", "A B C"},
      {"https://site.example/" + long_name, "A" + std::string(76, 'a') + "..."},
      // Upper case beyond ASCII; a 40-letter name of two-byte letters is 80 bytes and fits.
      {"https://site.example/%C3%A9t%C3%A9-chaud", "Été Chaud"},
      {"https://site.example/" + [] { std::string s; for (int i = 0; i < 40; ++i) s += "ж"; return s; }(),
       [] { std::string s = "Ж"; for (int i = 1; i < 40; ++i) s += "ж"; return s; }()},
      // 41 two-byte letters are 82 bytes: cut back to 76 bytes, never into half a letter.
      {"https://site.example/" + [] { std::string s; for (int i = 0; i < 41; ++i) s += "ж"; return s; }(),
       [] { std::string s = "Ж"; for (int i = 1; i < 38; ++i) s += "ж"; return s + "..."; }()},
      {"http://[::1", "http://[::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateTitleFromURL(c.url), c.want) << c.url;
}

// Pages on loopback, converted by the real converter.
class CrawlerTest : public ::testing::Test {
 protected:
  // A proxy set in the test environment must not divert requests to 127.0.0.1.
  testkit::ScopedEnv no_proxy_ = testkit::ScopedEnv::WithoutProxies();

  static std::string Page(const std::string& title, const std::string& text) {
    // Without a title element or a heading the converter finds no title.
    std::string head = title.empty() ? "" : "<title>" + title + "</title>";
    // The heading's text differs from the title, so a test that expects the title also shows that
    // the title element is the one used.
    std::string h1 = title.empty() ? "" : "<h1>Heading</h1>";
    return "<html><head>" + head + "</head><body><main>" + h1 + "<p>" + text +
           " with enough words in it to pass the converter's length check.</p></main></body></html>";
  }

  // The counters are declared before `pages_`, whose handlers use them, and are therefore
  // destroyed only after the server. `now_` is the number of slow requests in progress, `peak_`
  // its highest value, and `hits_` counts requests for /titled alone.
  std::atomic<int> now_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> hits_{0};
  // Set in SetUp, once `pages_` is constructed. The handlers follow it only when a request
  // arrives, and the test bodies send those later.
  testkit::FakeServer* self_ = nullptr;
  testkit::FakeServer pages_{[this](httplib::Server& s) {
    s.Get("/slow/.*", [this](const httplib::Request&, httplib::Response& res) {
      int n = ++now_;
      // Raises `peak_` to n unless it is already as high. A failed exchange loads the current
      // value into p and the condition is tested again: with n = 2 and p = 1, if another thread
      // has stored 3 meanwhile, p becomes 3 and the loop ends.
      for (int p = peak_.load(); n > p && !peak_.compare_exchange_weak(p, n);) {
      }
      // Holds the request open so that parallel requests overlap and are counted together; `now_`
      // goes down only afterwards.
      self_->Pause(80ms);
      --now_;
      res.set_content(Page("Slow", "Slow page"), "text/html");
    });
    s.Get("/titled", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(Page("A Title", "First page"), "text/html; charset=utf-8");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/untitled-page_two.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Page("", "Second page"), "text/html");
    });
  }};
  void SetUp() override { self_ = &pages_; }
};

// A good page, a failing one, one without a title and a repeat of the first show that each result
// stays at its URL's position. The implementation name passed in is made up and changes nothing.
TEST_F(CrawlerTest, ResultsKeepTheRequestOrder) {
  Crawler crawler({});
  testkit::LogCapture logs;
  const std::vector<std::string> urls = {pages_.Url("/titled"), pages_.Url("/missing"),
                                         pages_.Url("/untitled-page_two.html"), pages_.Url("/titled")};
  auto results = crawler.CrawlPages(base::Ctx::Background(), urls, {"whatever"});
  ASSERT_EQ(results.size(), 4u);

  ASSERT_TRUE(results[0].success);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(results[0].success->title, "A Title");
  EXPECT_EQ(results[0].success->url, urls[0]);
  EXPECT_EQ(results[0].success->website, "127.0.0.1");
  EXPECT_EQ(results[0].success->crawler, "pelto");
  EXPECT_THAT(results[0].success->content, ::testing::HasSubstr("First page"));

  EXPECT_FALSE(results[1].success);
  ASSERT_TRUE(results[1].error);
  EXPECT_EQ(results[1].error->error_type, "CRAWLER_FAILED");
  // Two layers make up this text: CrawlSingle's prefix and the message of the fetch.
  EXPECT_EQ(results[1].error->error_message, "crawler failed: HTTP 404: 404 Not Found");
  EXPECT_EQ(results[1].error->url, urls[1]);
  // The missing `success` is left out of the JSON altogether, not written as null.
  EXPECT_EQ(base::Dump(base::ToJson(results[1])),
            R"({"error":{"errorMessage":"crawler failed: HTTP 404: 404 Not Found","errorType":"CRAWLER_FAILED","url":")" +
                urls[1] + R"("}})");

  ASSERT_TRUE(results[2].success);
  EXPECT_EQ(results[2].success->title, "Untitled Page Two");
  ASSERT_TRUE(results[3].success);
  EXPECT_EQ(hits_.load(), 2);  // a URL given twice is crawled twice

  auto lines = logs.messages();
  EXPECT_THAT(lines, ::testing::Contains("❌ All crawlers failed for " + urls[1] + ": HTTP 404: 404 Not Found"));
  EXPECT_THAT(lines, ::testing::Contains("⚠️  [crawlNaive] Empty title for " + urls[2] + ", generating from URL"));
}

// The three paths reach different log lines: two fail, one of them with a key in its path, and the
// third succeeds without a title, so the line about generating one is written too.
TEST_F(CrawlerTest, LogLinesCarryNoUserInfoOrKeys) {
  Crawler crawler({});
  testkit::LogCapture logs;
  std::vector<std::string> urls;
  for (std::string path : {"/missing", "/v2/SHRTPATHKEY01", "/untitled-page_two.html"}) {
    std::string url = pages_.Url(path);
    // User-info goes in right after "//" and a key is added as a query, so every URL carries
    // something that must not be logged.
    urls.push_back(url.replace(url.find("//") + 2, 0, "alice:hunter2@") + "?api_key=QUERYSECRET");
  }
  auto results = crawler.CrawlPages(base::Ctx::Background(), urls, {});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[2].success);
  // With no lines captured, the loop below would pass without checking anything.
  ASSERT_FALSE(logs.messages().empty());
  for (const auto& line : logs.messages()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("hunter2"))) << line;
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("QUERYSECRET"))) << line;
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("SHRTPATHKEY01"))) << line;
  }
  // Redaction keeps the line useful: user-info and query are gone, the key in the path is replaced
  // by a marker, and host and path remain readable.
  EXPECT_THAT(logs.messages(), ::testing::Contains("🔍 [crawlNaive] URL: " + pages_.Url("/v2/[REDACTED]")));
}

// A URL of a name is a public host's: the crawler does not connect to the machine's own
// addresses for it, though the name resolves there.
TEST_F(CrawlerTest, APublicHostNeverReachesLoopback) {
  Crawler crawler({});
  testkit::LogCapture logs;
  auto results = crawler.CrawlPages(base::Ctx::Background(), {fmt::format("http://localhost:{}/titled", pages_.port())}, {});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].error);
  EXPECT_THAT(results[0].error->error_message, ::testing::HasSubstr("refused to connect to loopback address"));
  // The handler never ran, so the refusal came before any request was sent.
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(CrawlerTest, AtMostThreePagesAtOnceAndNoProxy) {
  // A proxy meant for browsing must not carry the crawler's requests: this one refuses all.
  testkit::ScopedEnv proxy({{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", ""}});
  Crawler crawler({});
  std::vector<std::string> urls;
  // More pages than workers: with three at a time, eight pages need at least three rounds (3 + 3 +
  // 2).
  for (int i = 0; i < 8; ++i) urls.push_back(pages_.Url("/slow/" + std::to_string(i)));
  auto results = crawler.CrawlPages(base::Ctx::Background(), urls, {});
  ASSERT_EQ(results.size(), 8u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.success) << (r.error ? r.error->error_message : "");
  }
  // Exactly three: more would break the limit, and fewer would mean that the helpers did not run
  // alongside the caller. The pool allows five connections per host, so it is not what holds the
  // number down.
  EXPECT_EQ(peak_.load(), 3);

  EXPECT_TRUE(crawler.CrawlPages(base::Ctx::Background(), {}, {}).empty());
}

TEST(CrawlerPanicTest, AThrowingCrawlBecomesAPanicEntryWhileTheOthersFinish) {
  std::atomic<int> fetched{0};
  // Throws before counting, so `fetched` ends at 4 for the five URLs. The exception has to be
  // caught inside the worker loop for the URLs after "boom" to be served.
  Crawler crawler({}, [&](const base::Ctx&, const std::string& url) -> base::Result<CrawlSuccessResult> {
    if (url == "boom") throw std::runtime_error("index out of range");
    ++fetched;
    return CrawlSuccessResult{.title = "T", .content = "body", .url = url, .website = "w", .crawler = "pelto"};
  });
  testkit::LogCapture logs;
  auto results = crawler.CrawlPages(base::Ctx::Background(), {"a", "boom", "c", "d", "e"}, {});
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(fetched.load(), 4);
  for (std::size_t i : {0u, 2u, 3u, 4u}) {
    ASSERT_TRUE(results[i].success) << i;
    EXPECT_FALSE(results[i].error) << i;
  }
  ASSERT_TRUE(results[1].success);
  ASSERT_TRUE(results[1].error);
  // Both parts are present: `success` repeats the panic text as its content, with the remaining
  // fields empty except the URL, so a reader that looks only at `success` still sees the failure.
  EXPECT_EQ(base::Dump(base::ToJson(results[1])),
            R"({"success":{"title":"","content":"panic: index out of range","url":"boom","website":"","crawler":""},)"
            R"("error":{"errorMessage":"panic: index out of range","errorType":"PANIC","url":"boom"}})");
  EXPECT_THAT(logs.messages(), ::testing::Contains("❌ [PANIC] Crawler panic recovered for URL boom: index out of range"));
}

// The pages are fetched under the caller's context, the helpers' as well as the caller's
// own: once it ends, every page still waiting ends with it and the call returns.
TEST(CrawlerContextTest, TheCallersCancellationEndsEveryPage) {
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  Crawler crawler({}, [cancel = cancel](const base::Ctx& page_ctx, const std::string& url)
                          -> base::Result<CrawlSuccessResult> {
    // "stop" must be among the first three URLs. Three workers take "a", "b" and "stop"; the first
    // two block in Wait until the third cancels. Placed fourth, it would never be taken, as all
    // the workers would be waiting already.
    if (url == "stop") cancel();
    // Wait returns once the context has ended, and only then does Check have an error to pass on.
    // For "d" and "e", taken after the cancellation, it has already ended.
    page_ctx.Wait();
    return base::Fail(page_ctx.Check().error());
  });
  testkit::LogCapture logs;
  auto results = crawler.CrawlPages(ctx, {"a", "b", "stop", "d", "e"}, {});
  ASSERT_EQ(results.size(), 5u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->error_message, "crawler failed: context canceled");
  }
}

// Pins the limits that crawler.h states in its constructor comment; a change to CrawlerClient has
// to be made in both places as well as here.
TEST(CrawlerDefaultsTest, ClientLimits) {
  Crawler crawler({});
  EXPECT_EQ(crawler.impls(), std::vector<CrawlImplType>{"naive"});
  const auto& c = crawler.client();
  EXPECT_EQ(c.timeout, 45s);
  EXPECT_EQ(c.head_timeout, 30s);
  EXPECT_FALSE(c.proxy_from_env);
  // Fatal, because the lines after it dereference the pool.
  ASSERT_TRUE(c.pool);
  EXPECT_EQ(c.pool->limits().max_idle, 10);
  EXPECT_EQ(c.pool->limits().idle_timeout, 30s);
  EXPECT_EQ(c.pool->limits().max_per_host, 5);
}

}  // namespace
}  // namespace pelto::search
