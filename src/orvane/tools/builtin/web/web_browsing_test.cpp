/*
 * Drives the three web tools the way an agent does: a test looks a tool up in the registry by
 * name, hands it JSON text and checks the ToolResponse. Behind the tools sits a real search
 * service whose two providers are fakes with scripted replies, and a local HTTP server plays the
 * web pages. The fixture wires these together anew for each test, so scripted replies and recorded
 * requests do not leak from one to the next. Several tests also capture the log, since the
 * handlers and the service report there what the model is not told.
 */
#include "orvane/tools/builtin/web/web_browsing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "search/testing/api_fake.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/scoped_env.h"

namespace pelto::orvane::tools::builtin::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using search::testing::ApiFake;
using search::testing::Json;

// The title and body go into the markup as they are, so a caller must write them already
// HTML-escaped. The fixed second sentence keeps short bodies long enough for the converter to
// accept the page.
std::string Page(const std::string& title, const std::string& body) {
  return "<html><head><title>" + title + "</title></head><body><main><p>" + body +
         "</p><p>Enough words here to pass the converter's length check for a page.</p></main></body></html>";
}

// Members are initialised in the order they are declared, so the proxy variables are gone before
// the fakes, the page server and the service exist, and come back only after those are destroyed.
class WebBrowsingTest : public ::testing::Test {
 protected:
  // A proxy set in the test environment must not divert requests to 127.0.0.1.
  testkit::ScopedEnv no_proxy_ = testkit::ScopedEnv::WithoutProxies();

  // The fakes are declared further down, yet their origins can be used here: a constructor body
  // runs after every member has been initialised.
  WebBrowsingTest() {
    service_ = search::NewService(search::ServiceOptions{
        .brave_api_key = "tok", .brave_origin = brave_.Origin(), .duckduckgo_origin = ddg_.Origin()});
    EXPECT_TRUE(RegisterWebBrowsing(registry_, service_));
  }

  // Runs one tool call from raw JSON text. A failed Result is reported as a test failure and
  // replaced by an empty response, so the calling test can go on to its own checks.
  ToolResponse Run(const std::string& tool, const std::string& input) {
    auto t = registry_.Get(tool);
    EXPECT_NE(t, nullptr) << tool;
    auto resp = t->Run(base::Ctx::Background(), ToolCall{.id = "call-1", .name = tool, .input = input});
    EXPECT_TRUE(resp) << "a tool never fails the step: " << resp.error().message();
    return resp ? *resp : ToolResponse{};
  }

  ApiFake brave_{"/res/v1/web/search"};
  ApiFake ddg_{"/"};
  testkit::FakeServer pages_{[](httplib::Server& s) {
    s.Get("/code", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Page("Ops &amp; Tricks", "if <code>a &lt; b &amp;&amp; c &gt; d</code> then swap"), "text/html");
    });
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Page("Plain", "A plain page about nothing in particular at all"), "text/html");
    });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  }};
  ToolRegistry registry_;
  std::shared_ptr<search::Service> service_;
};

// Pins the names, descriptions and parameter schemas the model is given; a change to any of them
// has to be made in this table too.
TEST_F(WebBrowsingTest, InfoMatchesTheCatalogue) {
  struct Case {
    const char* name;
    const char* description;
    const char* parameters;
    std::vector<std::string> required;
  } cases[] = {
      {kSearchTool, "Search the web for information. Returns a list of search results with title, content, and URL.",
       R"({"query":{"type":"string"},"searchCategories":{"items":{"type":"string"},"type":"array"},)"
       R"("searchEngines":{"items":{"type":"string"},"type":"array"},"searchTimeRange":{"type":"string"}})",
       {"query"}},
      {kCrawlSinglePageTool, "Retrieve content from a specific webpage. Returns the page title, content, URL and website.",
       R"({"url":{"type":"string"}})", {"url"}},
      {kCrawlMultiPagesTool, "Retrieve content from multiple webpages simultaneously. Returns an array of page results.",
       R"({"urls":{"items":{"type":"string"},"type":"array"}})", {"urls"}},
  };
  auto all = registry_.GetAll();
  // Comparing the sizes catches a tool that was added to the registration but not to the table.
  EXPECT_EQ(all.size(), std::size(cases));
  for (const auto& c : cases) {
    auto tool = registry_.Get(c.name);
    ASSERT_NE(tool, nullptr) << c.name;
    ToolInfo info = tool->Info();
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.description, c.description);
    EXPECT_TRUE(info.parallel) << c.name;
    // Compared as dumped text, so the order of the keys is checked along with the types.
    EXPECT_EQ(base::Dump(base::ToJson(info.parameters)), c.parameters) << c.name;
    // Has to be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(info.required) << c.name;
    // Fields declared with kOmitEmpty are not required: search has four parameters but lists just
    // "query".
    EXPECT_EQ(*info.required, c.required) << c.name;
    EXPECT_TRUE(tool->ProviderOptions().empty());
  }
}

// A second registration under the same names must succeed and swap the tool objects, leaving three
// entries and not six.
TEST_F(WebBrowsingTest, RegisteringAgainReplacesTheTools) {
  auto before = registry_.Get(kSearchTool);
  ASSERT_TRUE(RegisterWebBrowsing(registry_, service_));
  EXPECT_NE(registry_.Get(kSearchTool), before);
  EXPECT_EQ(registry_.GetAll().size(), 3u);
}

TEST_F(WebBrowsingTest, SearchAnswersTheResponseAsEscapedJson) {
  brave_.Answer({Json(R"({"web":{"results":[{"title":"<b>Fish</b> & chips","url":"https://f.example/","description":"a > b"}]}})")});
  testkit::LogCapture logs;
  auto resp = Run(kSearchTool, R"({"query":"fish"})");
  EXPECT_FALSE(resp.is_error) << resp.content;
  EXPECT_EQ(resp.type, "text");
  // Without a time range the request carries no freshness.
  ASSERT_EQ(brave_.Seen().size(), 1u);
  // The whole request target is compared, so any extra parameter would fail the test, not just a
  // freshness one.
  EXPECT_EQ(brave_.Seen()[0].target, "/res/v1/web/search?count=15&q=fish&result_filter=web");
  auto json = base::ParseJson(resp.content);
  ASSERT_TRUE(json);
  // The cost differs from run to run, so the fixed part of the answer starts behind it. The
  // measured number is read back from the answer and put in front, which lets the full text be
  // compared exactly.
  const std::string expected_tail =
      R"(,"query":"fish","resultNumbers":1,"results":[{"category":"general","content":"a \u003e b","engines":["brave"],)"
      R"("parsedUrl":"f.example","score":1,"title":"\u003cb\u003eFish\u003c/b\u003e \u0026 chips","url":"https://f.example/"}]})";
  EXPECT_EQ(resp.content, R"({"costTime":)" + std::to_string((*json)["costTime"].get<std::int64_t>()) + expected_tail);
  EXPECT_THAT(logs.messages(), ::testing::Contains("🔍 Web search completed: query=fish, results=1"));

  // The same query with a time range shows that the field reaches the provider: "week" becomes
  // "pw" in the request.
  Run(kSearchTool, R"({"query":"fish","searchTimeRange":"week"})");
  EXPECT_THAT(brave_.Seen().back().target, HasSubstr("freshness=pw"));
}

TEST_F(WebBrowsingTest, SearchCostCoversEveryRound) {
  // Empty twice (with and without engines), then answered bare: three rounds of 60 ms.
  const char* empty = R"({"web":{"results":[]}})";
  // The replies are used up in order, one for each round. Only the last holds a result, which is
  // what makes the search go through all three.
  brave_.Answer({testkit::Reply{.body = empty, .delay = 60ms}, testkit::Reply{.body = empty, .delay = 60ms},
                 testkit::Reply{.body = R"({"web":{"results":[{"title":"t","url":"https://x.example/"}]}})", .delay = 60ms}});
  auto resp = Run(kSearchTool, R"({"query":"q","searchEngines":["bing"]})");
  ASSERT_FALSE(resp.is_error) << resp.content;
  EXPECT_EQ(brave_.Seen().size(), 3u);
  auto json = base::ParseJson(resp.content);
  ASSERT_TRUE(json);
  // Three rounds of 60 ms make at least 180. A cost taken from the last round alone would come to
  // about 60 and fail here.
  EXPECT_GE((*json)["costTime"].get<std::int64_t>(), 180);
}

TEST_F(WebBrowsingTest, SearchFailures) {
  // Both providers fail, and the message expected below is that of duckduckgo with its status 503,
  // not brave's 500: the error of the fallback is the one reported.
  brave_.Answer({Json("{}", 500)});
  ddg_.Answer({testkit::Reply{.status = 503, .content_type = "text/plain", .body = "down"}});
  struct Case {
    const char* input;
    const char* content;
  } cases[] = {
      {R"({"query":"q"})", "search failed: duckduckgo API returned status 503: down"},
      {R"({"query":""})", "query is required"},
      {R"({})", "query is required"},
      {R"(null)", "query is required"},
  };
  // Three of the inputs reach the handler with an empty query: an empty string, a missing field
  // and a bare null are all refused with the same words.
  for (const auto& c : cases) {
    auto resp = Run(kSearchTool, c.input);
    EXPECT_TRUE(resp.is_error) << c.input;
    EXPECT_EQ(resp.content, c.content) << c.input;
  }
}

TEST_F(WebBrowsingTest, CrawlMultiPagesDropsAFailingMiddlePage) {
  // The failing page sits in the middle on purpose. If results were paired with URLs by their own
  // index, the second result would carry the URL of the failed page; it must carry urls[2].
  const std::vector<std::string> urls = {pages_.Url("/code"), pages_.Url("/gone"), pages_.Url("/plain")};
  testkit::LogCapture logs;
  auto resp = Run(kCrawlMultiPagesTool, base::Dump(base::Json{{"urls", urls}}));
  ASSERT_FALSE(resp.is_error) << resp.content;
  auto json = base::ParseJson(resp.content);
  ASSERT_TRUE(json) << resp.content;
  const auto& results = (*json)["results"];
  ASSERT_EQ(results.size(), 2u) << resp.content;
  EXPECT_EQ(results[0]["originalUrl"], urls[0]);
  EXPECT_EQ(results[0]["crawler"], "pelto");
  EXPECT_EQ(results[0]["data"]["title"], "Ops & Tricks");
  EXPECT_EQ(results[0]["data"]["url"], urls[0]);
  EXPECT_EQ(results[1]["originalUrl"], urls[2]);
  EXPECT_EQ(results[1]["data"]["title"], "Plain");
  // Keys in order, no description or website, markup characters escaped.
  EXPECT_THAT(resp.content, ::testing::StartsWith(R"({"results":[{"originalUrl":")" + urls[0] +
                                                  R"(","crawler":"pelto","data":{"content":")"));
  // Ends with both closing braces, which shows that the title is the last key of the data and the
  // data the last key of the result.
  EXPECT_THAT(resp.content, HasSubstr(R"(","title":"Ops \u0026 Tricks"}})"));
  EXPECT_THAT(resp.content, HasSubstr(R"(a \u003c b \u0026\u0026 c \u003e d)"));
  EXPECT_THAT(resp.content, Not(HasSubstr("website")));
  EXPECT_THAT(resp.content, Not(HasSubstr("description")));
  // Holds for the entire answer, so neither page markup nor an unescaped character from the page
  // text got through.
  EXPECT_THAT(resp.content, Not(HasSubstr("<")));
  // The failed page is missing from the answer, so the log is where its URL and reason must
  // appear.
  EXPECT_THAT(logs.messages(), ::testing::Contains("⚠️ Skipping failed crawl result for URL: " + urls[1] +
                                                   " (Error: crawler failed: HTTP 404: 404 Not Found)"));
  EXPECT_THAT(logs.messages(), ::testing::Contains("🌐 Crawled 3 pages"));
}

TEST_F(WebBrowsingTest, ACrawlInWhichEveryPageFailedSaysSo) {
  const std::string gone = pages_.Url("/gone");
  // A port on the local machine where no server is expected, to get a failed connection besides
  // the HTTP error.
  const std::string refused = "http://127.0.0.1:1/x";
  auto single = Run(kCrawlSinglePageTool, base::Dump(base::Json{{"url", gone}}));
  EXPECT_TRUE(single.is_error);
  EXPECT_EQ(single.content, gone + ": crawler failed: HTTP 404: 404 Not Found");

  auto multi = Run(kCrawlMultiPagesTool, base::Dump(base::Json{{"urls", {gone, refused}}}));
  EXPECT_TRUE(multi.is_error);
  auto lines = multi.content;
  // Matched as a prefix, since the text after "request failed: " comes from the connection error
  // and is not fixed here.
  EXPECT_THAT(lines, ::testing::StartsWith(gone + ": crawler failed: HTTP 404: 404 Not Found\n" + refused +
                                           ": crawler failed: request failed: "));
  // Exactly one line break: two lines, with none at the end.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(WebBrowsingTest, CrawlSinglePage) {
  testkit::LogCapture logs;
  const std::string url = pages_.Url("/plain");
  auto resp = Run(kCrawlSinglePageTool, base::Dump(base::Json{{"url", url}}));
  ASSERT_FALSE(resp.is_error) << resp.content;
  auto json = base::ParseJson(resp.content);
  ASSERT_TRUE(json);
  ASSERT_EQ((*json)["results"].size(), 1u);
  EXPECT_EQ((*json)["results"][0]["originalUrl"], url);
  // Three keys and not four, because the empty description is omitted.
  EXPECT_EQ((*json)["results"][0]["data"].size(), 3u);  // content, url, title
  EXPECT_THAT(logs.messages(), ::testing::Contains("🌐 Crawled single page: url=" + url));
}

// Crawled URLs carry what the model put in them: user-info and keys reach no log line.
TEST_F(WebBrowsingTest, CrawlLogsRedactTheUrls) {
  testkit::LogCapture logs;
  // Puts user-info right after the "//" and a key in the query. The insert position is that of the
  // slashes plus 2, so the host, port and path stay as the server expects them.
  auto secret = [&](const std::string& path) {
    std::string url = pages_.Url(path);
    return url.replace(url.find("//") + 2, 0, "alice:hunter2@") + "?api_key=QUERYSECRET";
  };
  Run(kCrawlSinglePageTool, base::Dump(base::Json{{"url", secret("/plain")}}));
  // Neither page can be fetched, as the server has no handler for the second path, so both URLs
  // also pass through the log line for skipped pages. The second carries its key in the path,
  // where cutting the query would not remove it.
  Run(kCrawlMultiPagesTool, base::Dump(base::Json{{"urls", {secret("/gone"), secret("/v2/SHRTPATHKEY01")}}}));
  // Without this check an empty log would pass the loop below without testing anything.
  ASSERT_FALSE(logs.messages().empty());
  for (const auto& line : logs.messages()) {
    EXPECT_THAT(line, Not(HasSubstr("hunter2"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("QUERYSECRET"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("SHRTPATHKEY01"))) << line;
  }
  // Redaction leaves the log useful: the host, port and an ordinary path are still there once the
  // user-info and query are gone.
  EXPECT_THAT(logs.messages(), ::testing::Contains("🌐 Crawled single page: url=" + pages_.Url("/plain")));
}

// The first three cases decode and are refused by the handler for being empty. The last two have
// the wrong JSON type, a string for a list and a list for a string, and fail while being decoded,
// before the handler runs.
TEST_F(WebBrowsingTest, CrawlInputsTheHandlerRefusesOrNeverSees) {
  struct Case {
    const char* tool;
    const char* input;
    const char* content;  // exact, or the prefix when `prefix`
    bool prefix;
  } cases[] = {
      {kCrawlSinglePageTool, R"({"url":""})", "url is required", false},
      {kCrawlSinglePageTool, R"({})", "url is required", false},
      {kCrawlMultiPagesTool, R"({"urls":[]})", "at least one URL is required", false},
      {kCrawlMultiPagesTool, R"({"urls":"https://a.example/"})", "invalid parameters: ", true},
      {kCrawlSinglePageTool, R"({"url":["https://a.example/"]})", "invalid parameters: ", true},
  };
  for (const auto& c : cases) {
    auto resp = Run(c.tool, c.input);
    EXPECT_TRUE(resp.is_error) << c.input;
    // The text after the prefix is the decoder's own, so it is not pinned.
    if (c.prefix) {
      EXPECT_THAT(resp.content, ::testing::StartsWith(c.content)) << c.input;
    } else {
      EXPECT_EQ(resp.content, c.content) << c.input;
    }
  }
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::web
