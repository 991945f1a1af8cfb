/*
 * Runs the search service against two loopback fakes, one in place of each provider, and judges it
 * by what each fake received as well as by what came back. A test scripts the fakes with Answer,
 * calls the service, then reads Seen and the captured log. The provider order in Query is covered
 * first, then the rounds of WebSearch, and last the same methods called through the binder with
 * JSON arguments.
 */
#include "search/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "binder/binder.h"
#include "search/testing/api_fake.h"
#include "testkit/capture_sink.h"
#include "testkit/scoped_env.h"

namespace pelto::search {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ApiFake;
using testing::Json;

// A distinctive value, because the fallback test searches the captured log lines for it.
constexpr char kToken[] = "secret-token-77";
// Decodes without error to zero results, which the service treats differently from a failed
// request.
const char kEmptyBrave[] = R"({"web":{"results":[]}})";
const char kOneBrave[] = R"({"web":{"results":[{"title":"B","url":"https://b.example/","description":"d"}]}})";
const char kOneDdg[] = R"({"Heading":"D","AbstractText":"t","AbstractURL":"https://d.example/"})";

// The framework builds a new fixture for each test, so scripts and seen requests start out empty.
// Members are built in declaration order, so the proxy override is in force before the fakes start
// and is lifted after they have stopped.
class ServiceTest : public ::testing::Test {
 protected:
  // A proxy set in the test environment must not divert requests to 127.0.0.1.
  testkit::ScopedEnv no_proxy_ = testkit::ScopedEnv::WithoutProxies();

  // An empty token makes Brave fail before it sends anything. The crawler options keep their
  // defaults.
  std::shared_ptr<Service> Make(std::string token = kToken) {
    return NewService(ServiceOptions{
        .brave_api_key = std::move(token), .brave_origin = brave_.Origin(), .duckduckgo_origin = ddg_.Origin()});
  }

  ApiFake brave_{"/res/v1/web/search"};
  ApiFake ddg_{"/"};
};

// DuckDuckGo has a result ready, so an unwanted fallback would show up both as a non-empty answer
// and as a seen request.
TEST_F(ServiceTest, BraveAnswersEvenWithNoResults) {
  brave_.Answer({Json(kEmptyBrave)});
  ddg_.Answer({Json(kOneDdg)});
  testkit::LogCapture logs;
  auto resp = Make()->Query(base::Ctx::Background(), "q", std::nullopt);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->results.empty());
  EXPECT_EQ(brave_.Seen().size(), 1u);
  EXPECT_TRUE(ddg_.Seen().empty());
  EXPECT_THAT(logs.messages(), Contains("🔍 Search provider: Brave (query=q, results=0)"));
}

// A search runs under the caller's context (the binder's per-call one): once the caller
// has gone, neither provider is asked.
TEST_F(ServiceTest, AnEndedCallAsksNoProvider) {
  brave_.Answer({Json(kOneBrave)});
  ddg_.Answer({Json(kOneDdg)});
  testkit::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  // Cancelled before the call, so both providers have to notice the ended context without sending
  // a request.
  cancel();
  auto resp = Make()->Query(ctx, "q", std::nullopt);
  ASSERT_FALSE(resp);
  // Query returns the second provider's error, so this text comes from the DuckDuckGo attempt.
  EXPECT_THAT(resp.error().message(), HasSubstr("context canceled"));
  EXPECT_TRUE(brave_.Seen().empty());
  EXPECT_TRUE(ddg_.Seen().empty());
}

TEST_F(ServiceTest, FallsBackToDuckDuckGoWhenBraveFails) {
  // The reply body becomes part of Brave's error text, which the log check below matches in full.
  brave_.Answer({Json(R"({"message":"quota"})", 402)});
  ddg_.Answer({Json(kOneDdg)});
  testkit::LogCapture logs;
  auto resp = Make()->Query(base::Ctx::Background(), "q", SearchParams{.search_time_range = "week"});
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->results.size(), 1u);
  EXPECT_EQ(resp->results[0].engines, std::vector<std::string>{"duckduckgo"});
  // Compares the whole list, so an extra log line or a changed order fails the test too.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                R"(⚠️  Brave search failed: brave API returned status 402: {"message":"quota"}. Falling back to DuckDuckGo...)",
                "🔍 Search provider: DuckDuckGo (query=q, results=1)"}));
  // The token reaches Brave only.
  ASSERT_EQ(ddg_.Seen().size(), 1u);
  EXPECT_FALSE(ddg_.Seen()[0].HasHeader("X-Subscription-Token"));
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
}

TEST_F(ServiceTest, WithoutATokenEverySearchGoesToDuckDuckGo) {
  brave_.Answer({Json(kOneBrave)});
  ddg_.Answer({Json(kOneDdg)});
  auto service = Make("");
  testkit::LogCapture logs;
  // Two rounds show that an earlier Brave failure changes nothing for the next search: each one
  // ends at DuckDuckGo, giving two requests there and none at Brave.
  for (int i = 0; i < 2; ++i) {
    auto resp = service->Query(base::Ctx::Background(), "q", std::nullopt);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->results[0].url, "https://d.example/");
  }
  EXPECT_TRUE(brave_.Seen().empty());
  EXPECT_EQ(ddg_.Seen().size(), 2u);
  EXPECT_THAT(logs.messages(),
              Contains("⚠️  Brave search failed: BRAVE_SEARCH_API_KEY environment variable not set. Falling back to DuckDuckGo..."));
}

TEST_F(ServiceTest, BothFailingGivesDuckDuckGosError) {
  brave_.Answer({Json("{}", 500)});
  ddg_.Answer({testkit::Reply{.status = 503, .content_type = "text/plain", .body = "later"}});  // DuckDuckGo asks no gzip
  testkit::LogCapture logs;
  auto resp = Make()->Query(base::Ctx::Background(), "q", std::nullopt);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "duckduckgo API returned status 503: later");
  EXPECT_THAT(logs.messages(), Contains("❌ All search providers failed for query: q"));

  // Without origins both fail before sending.
  auto bare = NewService(ServiceOptions{.brave_api_key = kToken});
  auto none = bare->Query(base::Ctx::Background(), "q", std::nullopt);
  ASSERT_FALSE(none);
  // The prefix shows that the request could not even be built, unlike the status error above.
  EXPECT_THAT(none.error().message(), ::testing::StartsWith("failed to create request: "));
}

// The second case runs all three rounds. Neither the category nor the engine appears in Brave's
// query string, so its first two targets are equal although the engines were dropped in between;
// the third loses freshness=pw because the bare round sends no time range.
TEST_F(ServiceTest, WebSearchAsksAgainWithFewerParameters) {
  // brave_answers may be shorter than targets, since the fake repeats its last reply: one
  // kEmptyBrave serves three rounds.
  struct Case {
    const char* name;
    SearchQuery query;
    std::vector<std::string> brave_answers;
    std::vector<std::string> targets;  // what Brave receives, round by round
    std::size_t results;
  } cases[] = {
      {"answered at once",
       {.query = "q", .search_engines = {"bing"}, .search_time_range = "week"},
       {kOneBrave},
       {"count=15&freshness=pw&q=q&result_filter=web"},
       1},
      {"engines dropped, then every parameter",
       {.query = "q", .search_categories = {"news"}, .search_engines = {"bing"}, .search_time_range = "week"},
       {kEmptyBrave},
       {"count=15&freshness=pw&q=q&result_filter=web", "count=15&freshness=pw&q=q&result_filter=web",
        "count=15&q=q&result_filter=web"},
       0},
      {"the second round answers",
       {.query = "q", .search_engines = {"bing"}, .search_time_range = "day"},
       {kEmptyBrave, kOneBrave},
       {"count=15&freshness=pd&q=q&result_filter=web", "count=15&freshness=pd&q=q&result_filter=web"},
       1},
      {"without engines only the bare round follows",
       {.query = "q", .search_time_range = "month"},
       {kEmptyBrave, kOneBrave},
       {"count=15&freshness=pm&q=q&result_filter=web", "count=15&q=q&result_filter=web"},
       1},
  };
  auto service = Make();
  for (const auto& c : cases) {
    std::vector<testkit::Reply> replies;
    for (const auto& body : c.brave_answers) replies.push_back(Json(body));
    // Answer rewinds the script to its first reply but leaves the seen requests, so Forget is
    // needed as well; otherwise targets from earlier cases would be counted in this one.
    brave_.Answer(replies);
    brave_.Forget();
    auto resp = service->WebSearch(base::Ctx::Background(), c.query);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->results.size(), c.results) << c.name;
    std::vector<std::string> targets;
    // Keeps what follows the question mark. With no question mark, find gives npos, and adding one
    // wraps to 0, so the whole target is kept.
    for (const auto& s : brave_.Seen()) targets.push_back(s.target.substr(s.target.find('?') + 1));
    EXPECT_EQ(targets, c.targets) << c.name;
  }

  // A failing round ends the search with its error.
  brave_.Answer({Json(kEmptyBrave), Json("{}", 500)});
  // Round one gets Brave's empty answer, round two gets its 500 and falls back to this reply,
  // which is not JSON. The decode error is returned and the empty first answer is discarded.
  ddg_.Answer({Json("nope")});
  auto failed = service->WebSearch(base::Ctx::Background(), {.query = "q", .search_engines = {"bing"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("failed to decode response: "));
}

TEST_F(ServiceTest, PageMethodsThroughTheBinder) {
  brave_.Answer({Json(kOneBrave)});
  auto service = Make();
  binder::Binder b;
  // The service is declared before the binder, so it is destroyed after it and the raw pointer
  // stays valid throughout.
  BindService(b, service.get());
  auto ctx = base::Ctx::Background();
  // Arguments are a JSON array in the order of the method's parameters, without the context, which
  // Call takes separately.
  auto call = [&](const char* method, const char* args) {
    return b.Call(ctx, binder::MethodId(std::string("pelto/search.Service.") + method), *base::ParseJson(args));
  };

  // A JSON null stands for the absent optional params.
  auto query = call("Query", R"(["q", null])");
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ((*query)["resultNumbers"], 1);
  EXPECT_EQ((*query)["results"][0]["url"], "https://b.example/");

  auto with_params = call("Query", R"(["q", {"searchTimeRange":"year"}])");
  ASSERT_TRUE(with_params) << with_params.error().message();
  // Looks at the newest request, since the one from the first call is still in the list.
  EXPECT_THAT(brave_.Seen().back().target, HasSubstr("freshness=py"));

  auto web = call("WebSearch", R"([{"query":"q","searchEngines":["brave"]}])");
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ((*web)["query"], "q");

  // An empty list of URLs succeeds, and results is written as an empty array rather than left out.
  auto crawl = call("CrawlPages", R"([{"urls":[]}])");
  ASSERT_TRUE(crawl) << crawl.error().message();
  EXPECT_EQ(base::Dump(*crawl), R"({"results":[]})");

  brave_.Answer({Json("{}", 500)});
  auto failed = call("Query", R"(["q", null])");
  ASSERT_FALSE(failed);
  // The page is shown DuckDuckGo's error (its fake has no answer scripted).
  EXPECT_EQ(failed.error().message(), "duckduckgo API returned status 404: ");
}

}  // namespace
}  // namespace pelto::search
