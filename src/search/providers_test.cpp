/*
 * Runs both providers against local fake servers and checks the requests they send, the results
 * they build and the exact wording of their errors. A typical test loads a reply with Answer, asks
 * through AskBrave or AskDuckDuckGo, then inspects the result and, where the request matters, what
 * Seen recorded. Tests that need a bad key, a bad origin or their own context build the provider
 * directly. CutAtCharBoundary is tested on its own, without a server.
 */
#include "search/providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "search/testing/api_fake.h"
#include "testkit/scoped_env.h"

namespace pelto::search {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ApiFake;
using testing::Gzip;
using testing::Json;

// Joins the "/res/v1" added by the BraveProvider constructor and the "/web/search" added by Query,
// so a change to either must be repeated here.
constexpr char kBravePath[] = "/res/v1/web/search";
// Expected in the request header, and looked for in error text, where it must not appear.
constexpr char kToken[] = "tok-3f9a";

class ProvidersTest : public ::testing::Test {
 protected:
  // A proxy set in the test environment must not divert requests to 127.0.0.1.
  testkit::ScopedEnv no_proxy_ = testkit::ScopedEnv::WithoutProxies();

  // A fresh provider per call is enough, since it keeps no state between queries. The default null
  // `params` stands for a query without parameters.
  base::Result<UniformSearchResponse> AskBrave(std::string_view q, const SearchParams* params = nullptr) {
    return BraveProvider(kToken, brave_.Origin()).Query(base::Ctx::Background(), q, params);
  }
  base::Result<UniformSearchResponse> AskDuckDuckGo(std::string_view q) {
    return DuckDuckGoProvider(ddg_.Origin()).Query(base::Ctx::Background(), q, nullptr);
  }

  // Both fakes are declared after no_proxy_, so they are built once the proxy variables are out of
  // the way and destroyed before it.
  ApiFake brave_{kBravePath};
  ApiFake ddg_{"/"};
};

TEST_F(ProvidersTest, BraveRequestAndAnswer) {
  // Members the wire records do not know, such as "type" and "age", must be ignored. The second
  // address has an unclosed bracket, so it does not parse.
  brave_.Answer({Json(R"({"query":{"original":"x"},"web":{"type":"search","results":[
      {"title":"Café <b>au</b> lait","url":"https://example.com:8443/cafe?x=1","description":"Hot & milky","age":"2d"},
      {"title":"Broken","url":"http://[::1","description":""}]}})")});
  auto resp = AskBrave("café au lait&more");
  ASSERT_TRUE(resp) << resp.error().message();

  auto seen = brave_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // Keys come out sorted, not in the order Query lists them. The two UTF-8 bytes of é become
  // %C3%A9, a space becomes +, and the & inside the query becomes %26 so that it does not start a
  // new key.
  EXPECT_EQ(seen[0].target, "/res/v1/web/search?count=15&q=caf%C3%A9+au+lait%26more&result_filter=web");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[0].Header("X-Subscription-Token"), kToken);

  EXPECT_EQ(resp->query, "café au lait&more");
  EXPECT_EQ(resp->result_numbers, 2);
  // Compared as a whole to show that empty optional members are left out, the port 8443 is missing
  // from parsedUrl, and markup in the title passes through unchanged.
  EXPECT_EQ(base::Dump(base::ToJson(resp->results[0])),
            R"({"category":"general","content":"Hot & milky","engines":["brave"],"parsedUrl":"example.com",)"
            R"("score":1,"title":"Café <b>au</b> lait","url":"https://example.com:8443/cafe?x=1"})");
  // A result whose address does not parse is kept, just without a host name.
  EXPECT_EQ(resp->results[1].parsed_url, "");
  EXPECT_EQ(resp->results[1].title, "Broken");
}

TEST_F(ProvidersTest, BraveFreshnessOnlyForAKnownTimeRange) {
  struct Case {
    const char* name;
    std::optional<std::string> time_range;  // nullopt: no parameters at all
    const char* freshness;                  // nullptr: no "freshness" key
  } cases[] = {
      {"absent parameters", std::nullopt, nullptr},
      {"empty", "", nullptr},
      {"anytime", "anytime", nullptr},
      {"unknown value", "decade", nullptr},
      {"day", "day", "pd"},
      {"week", "week", "pw"},
      {"month", "month", "pm"},
      {"year", "year", "py"},
  };
  // Set once for all eight rounds, so Forget has to drop the recorded requests and leave this
  // reply in place.
  brave_.Answer({Json(R"({"web":{"results":[]}})")});
  for (const auto& c : cases) {
    // Without this the requests of earlier rounds would add up and the size check of 1 would fail
    // from the second round on.
    brave_.Forget();
    // search_engines is filled to show that it leaves the request unchanged.
    SearchParams params{.search_engines = {"google"}, .search_time_range = c.time_range.value_or("")};
    // Null parameters and parameters with an empty time range take different branches in Query but
    // must give the same target.
    auto resp = AskBrave("q", c.time_range ? &params : nullptr);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_TRUE(resp->results.empty());
    auto seen = brave_.Seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    std::string expected = c.freshness ? fmt::format("/res/v1/web/search?count=15&freshness={}&q=q&result_filter=web", c.freshness)
                                       : "/res/v1/web/search?count=15&q=q&result_filter=web";
    EXPECT_EQ(seen[0].target, expected) << c.name;
  }
}

// Covers three labels: "gzip" is inflated, a different one is not, and a missing one means the
// body is read as it is.
TEST_F(ProvidersTest, BraveGzipBodyIsDecodedOnlyWhenMarkedExactlyGzip) {
  const std::string body = R"({"web":{"results":[{"title":"T","url":"https://a.example/","description":"D"}]}})";
  brave_.Answer({testkit::Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = Gzip(body)}});
  auto resp = AskBrave("q");
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->results.size(), 1u);
  EXPECT_EQ(resp->results[0].content, "D");
  EXPECT_EQ(resp->results[0].parsed_url, "a.example");

  // Any other label leaves the body as it came, which is then no JSON.
  brave_.Answer({testkit::Reply{.headers = {{"Content-Encoding", "x-gzip"}}, .body = Gzip(body)}});
  auto undecoded = AskBrave("q");
  ASSERT_FALSE(undecoded);
  EXPECT_THAT(undecoded.error().message(), StartsWith("failed to decode response: "));

  // The request asks for gzip, but a server may answer uncompressed.
  brave_.Answer({testkit::Reply{.body = body}});
  auto plain = AskBrave("q");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->results.size(), 1u);
}

TEST_F(ProvidersTest, BraveFailures) {
  // A gzip stream ends in an 8-byte trailer. Dropping 12 bytes for the "gzip cut short" case
  // removes it and 4 bytes of compressed data but leaves the header whole, so the failure comes
  // from InflateGzip and not from CheckGzipHeader.
  const std::string good = Gzip(R"({"web":{"results":[]}})");
  struct Case {
    const char* name;
    testkit::Reply reply;
    const char* message;  // exact, or the prefix when `prefix_only`
    // Set for the JSON errors, where the decoder adds its own detail after the fixed part.
    bool prefix_only;
  } cases[] = {
      {"error status with its body", Json(R"({"error":"rate limited"})", 429),
       R"(brave API returned status 429: {"error":"rate limited"})", false},
      {"server error", testkit::Reply{.status = 503, .content_type = "application/octet-stream", .body = "busy"},
       "brave API returned status 503: busy", false},
      {"compressed error body", testkit::Reply{.status = 403, .headers = {{"Content-Encoding", "gzip"}}, .body = Gzip("bad token")},
       "brave API returned status 403: bad token", false},
      {"garbage JSON", Json("<html>not json</html>"), "failed to decode response: invalid JSON", true},
      {"a member of the wrong kind", Json(R"({"web":{"results":"none"}})"), "failed to decode response: json: cannot unmarshal", true},
      {"not gzip at all", testkit::Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = "plain text body"},
       "failed to create gzip reader: gzip: invalid header", false},
      {"empty gzip body", testkit::Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = ""},
       "failed to create gzip reader: EOF", false},
      {"gzip cut short", testkit::Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = good.substr(0, good.size() - 12)},
       "failed to decode response: unexpected EOF", false},
  };
  for (const auto& c : cases) {
    brave_.Answer({c.reply});
    auto resp = AskBrave("q");
    ASSERT_FALSE(resp) << c.name;
    if (c.prefix_only) {
      EXPECT_THAT(resp.error().message(), StartsWith(c.message)) << c.name;
    } else {
      // The exact match also shows that a status failure gets no prefix in front of the provider's
      // name.
      EXPECT_EQ(resp.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(ProvidersTest, BraveRefusesBeforeSending) {
  // A good reply is loaded so that a request sent by mistake would succeed and be noticed.
  brave_.Answer({Json(R"({"web":{"results":[]}})")});
  auto no_key = BraveProvider("", brave_.Origin()).Query(base::Ctx::Background(), "q", nullptr);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "BRAVE_SEARCH_API_KEY environment variable not set");

  // The empty origin fails as a missing setting; the second has a scheme other than http or https,
  // and the third is no URL.
  for (const char* origin : {"", "ftp://files.example", "not a url"}) {
    auto no_origin = BraveProvider(kToken, origin).Query(base::Ctx::Background(), "q", nullptr);
    ASSERT_FALSE(no_origin) << origin;
    EXPECT_THAT(no_origin.error().message(), StartsWith("failed to create request: ")) << origin;
  }
  // The provider without a key points at this fake, so an empty record shows that the key is
  // checked before anything is sent.
  EXPECT_TRUE(brave_.Seen().empty());
}

TEST_F(ProvidersTest, TransportFailuresAndSlowAnswers) {
  // Nothing listens on port 1 of loopback.
  auto refused = BraveProvider(kToken, "http://127.0.0.1:1").Query(base::Ctx::Background(), "q", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("failed to execute request: "));
  // The token travels in a header, so an error about the address has no reason to contain it.
  EXPECT_THAT(refused.error().message(), ::testing::Not(HasSubstr(kToken)));

  // The reply is valid but comes after 2 s, while the context ends after 100 ms, long before the
  // provider's own 30 s limit. Only the context can cause this failure.
  ddg_.Answer({testkit::Reply{.body = R"({"AbstractText":"A","AbstractURL":"https://a.example/"})", .delay = 2000ms}});
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), 100ms);
  auto late = DuckDuckGoProvider(ddg_.Origin()).Query(ctx, "q", nullptr);
  cancel();
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), StartsWith("failed to execute request: "));
  // Is must find the deadline error beneath the prefix that Send wraps around it.
  EXPECT_TRUE(late.error().Is(base::kErrDeadlineExceeded));

  // The cost runs to the response head.
  ddg_.Answer({testkit::Reply{.body = "{}", .delay = 150ms}});
  auto slow = AskDuckDuckGo("q");
  ASSERT_TRUE(slow) << slow.error().message();
  // Just a lower bound, because a busy machine may take longer than the delay.
  EXPECT_GE(slow->cost_time, 150);
}

TEST_F(ProvidersTest, DuckDuckGoRequest) {
  ddg_.Answer({Json("{}")});
  auto resp = AskDuckDuckGo("rust vs c++");
  ASSERT_TRUE(resp) << resp.error().message();
  auto seen = ddg_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // Query puts "?" right after the origin, with no slash; the request still arrives with the root
  // path. The plus signs of the query become %2B, since a bare + would mean a space.
  EXPECT_EQ(seen[0].target, "/?format=json&no_html=1&q=rust+vs+c%2B%2B&skip_disambig=1");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "Selvarin/1.0");
  EXPECT_FALSE(seen[0].HasHeader("X-Subscription-Token"));
  EXPECT_EQ(resp->result_numbers, 0);
  // The measured time differs from run to run, so it is spliced into the expected text. Zero
  // results must appear as an empty array, not be left out.
  EXPECT_EQ(base::Dump(base::ToJson(*resp)), R"({"costTime":)" + std::to_string(resp->cost_time) +
                                                 R"(,"query":"rust vs c++","resultNumbers":0,"results":[]})");
}

// Doubled braces are fmt's escape for single ones. `url` and `text` are inserted without JSON
// escaping, so they must not contain quotes or backslashes.
std::string Topic(const std::string& url, const std::string& text) {
  return fmt::format(R"({{"FirstURL":"{}","Text":"{}","Result":"<a>x</a>","Icon":{{"URL":"/i.png","Height":""}}}})", url, text);
}

TEST_F(ProvidersTest, DuckDuckGoResultsFromAbstractTopicsAndGroups) {
  const std::string long_text(150, 'x');
  // 99 ASCII bytes and a two-byte letter straddle the 100-byte cut.
  const std::string straddling = std::string(99, 'a') + "é tail";
  // Eight candidates, counting the abstract. Three must vanish: the group entry without a URL, the
  // bare string, and the entry with neither URL nor topics.
  ddg_.Answer({Json(R"({"Heading":"Go","Abstract":"","AbstractText":"Go is a language.","AbstractSource":"Wiki",)"
                    R"("AbstractURL":"https://go.example/","Results":[],"RelatedTopics":[)" +
                    Topic("https://t1.example/a", "First topic") + "," +
                    R"({"Name":"Group","Topics":[)" + Topic("https://g1.example/", "In group") + "," +
                    Topic("", "no url") + "," + Topic("https://g2.example/", long_text) + "]}," +
                    R"("a bare string",)" + Topic("", "no url, no group") + "," +
                    Topic("https://t2.example/", straddling) + "]}")});
  auto resp = AskDuckDuckGo("go");
  ASSERT_TRUE(resp) << resp.error().message();
  // The order is that of the reply, not of the scores: the group's entries stay where the group
  // stood, so 0.7 comes before the last 0.8.
  struct Want {
    const char* url;
    double score;
  } want[] = {{"https://go.example/", 1.0}, {"https://t1.example/a", 0.8}, {"https://g1.example/", 0.7},
              {"https://g2.example/", 0.7}, {"https://t2.example/", 0.8}};
  ASSERT_EQ(resp->results.size(), std::size(want));
  EXPECT_EQ(resp->result_numbers, 5);
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(resp->results[i].url, want[i].url) << i;
    EXPECT_EQ(resp->results[i].score, want[i].score) << i;
    EXPECT_EQ(resp->results[i].engines, std::vector<std::string>{"duckduckgo"}) << i;
    EXPECT_EQ(resp->results[i].category, "general") << i;
  }
  EXPECT_EQ(resp->results[0].title, "Go");
  EXPECT_EQ(resp->results[0].content, "Go is a language.");
  EXPECT_EQ(resp->results[1].title, "First topic");
  EXPECT_EQ(resp->results[1].parsed_url, "t1.example");
  // 150 bytes are cut to 100 before the dots are added; the content below keeps all 150.
  EXPECT_EQ(resp->results[3].title, std::string(100, 'x') + "...");
  EXPECT_EQ(resp->results[3].content, long_text);
  // Backs off to the letter's start instead of ending in half of it.
  EXPECT_EQ(resp->results[4].title, std::string(99, 'a') + "...");
  EXPECT_EQ(resp->results[4].content, straddling);
}

TEST_F(ProvidersTest, DuckDuckGoAbstractNeedsTextAndUrlAndResultsStopAt15) {
  // A heading and text without a URL must not become a result.
  ddg_.Answer({Json(R"({"Heading":"H","AbstractText":"text only","AbstractURL":""})")});
  auto text_only = AskDuckDuckGo("q");
  ASSERT_TRUE(text_only);
  EXPECT_TRUE(text_only->results.empty());

  std::string topics;
  // With the abstract this makes 21 candidates, six over the cap.
  for (int i = 0; i < 20; ++i) topics += (i ? "," : "") + Topic(fmt::format("https://t{}.example/", i), "t");
  ddg_.Answer({Json(R"({"AbstractText":"A","AbstractURL":"https://a.example/","RelatedTopics":[)" + topics + "]}")});
  auto capped = AskDuckDuckGo("q");
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->results.size(), 15u);
  EXPECT_EQ(capped->result_numbers, 15);
  EXPECT_EQ(capped->results[0].url, "https://a.example/");
  // The abstract takes index 0, so topics t0 to t13 fill indexes 1 to 14.
  EXPECT_EQ(capped->results[14].url, "https://t13.example/");
}

TEST_F(ProvidersTest, DuckDuckGoFailures) {
  ddg_.Answer({testkit::Reply{.status = 500, .content_type = "text/plain", .body = "down"}});
  auto status = AskDuckDuckGo("q");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "duckduckgo API returned status 500: down");

  // The JSON stops after the colon, so decoding fails although the status is 200.
  ddg_.Answer({Json("{\"RelatedTopics\":")});
  auto garbage = AskDuckDuckGo("q");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), StartsWith("failed to decode response: "));

  // This provider needs no key, so the missing origin is the first thing it can refuse.
  auto no_origin = DuckDuckGoProvider("").Query(base::Ctx::Background(), "q", nullptr);
  ASSERT_FALSE(no_origin);
  EXPECT_THAT(no_origin.error().message(), StartsWith("failed to create request: "));
}

// Limits count bytes, not characters. In "a€b" the euro sign fills bytes 1 to 3: a limit of 3
// falls inside it and backs off to 1, while a limit of 4 falls right after it and keeps it.
TEST(CutAtCharBoundaryTest, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"aé", 2, "a"},           // é is two bytes
      {"a€b", 3, "a"},          // € is three
      {"a€b", 4, "a€"},
      {"😀😀", 5, "😀"},        // four-byte characters
      {"ab\x80\x80\x80\x80z", 5, "ab\x80\x80\x80"},  // stray continuation bytes are cut as bytes
  };
  // In the last row the cut walks from 5 to 2, still meets a continuation byte there, and returns
  // to 5, so two letters and three stray bytes remain.
  for (const auto& c : cases) EXPECT_EQ(CutAtCharBoundary(c.text, c.max), c.want) << c.text << " " << c.max;
}

}  // namespace
}  // namespace pelto::search
