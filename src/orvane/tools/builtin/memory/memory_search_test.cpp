/*
 * Drives the memory search tool through a registry with a recording fake behind it. A JSON input
 * goes in through Run, the tool passes the search on to the fake, and the tests compare both the
 * response text and the calls the fake wrote down. The fixture and the registered tool share one
 * fake, so a test sets its hits or failure first and calls Run afterwards. Two tests stand apart
 * from the fixture: one checks how the adapter chooses between its two functions, the other the
 * published description and parameters.
 */
#include "orvane/tools/builtin/memory/memory_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "testkit/capture_sink.h"

namespace pelto::orvane::tools::builtin::memory {
namespace {

using ::testing::Contains;

// Records what it was asked and answers with the hits or the failure it was given.
class FakeSearcher final : public MemorySearcher {
 public:
  // One recorded request. The method tells which override was entered, and category stays empty
  // for a plain search, so the two routes can be told apart afterwards.
  struct Call {
    std::string method{}, query{}, category{};
    int limit = 0;
  };
  base::Result<std::vector<MemorySearchResult>> SemanticSearch(const base::Ctx&, const std::string& query,
                                                               int limit) override {
    return Answer({.method = "plain", .query = query, .limit = limit});
  }
  base::Result<std::vector<MemorySearchResult>> SemanticSearchByCategory(const base::Ctx&, const std::string& query,
                                                                         const std::string& category,
                                                                         int limit) override {
    return Answer({.method = "category", .query = query, .category = category, .limit = limit});
  }
  // Returns a copy made under the lock, so a test can keep it while later searches add to the
  // record.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Tests write this and `failure` without taking mu_, so both must be set before the search
  // starts.
  std::vector<MemorySearchResult> hits;
  std::optional<base::Error> failure;

 private:
  // The call is recorded before the failure is looked at, so a failed search still shows up in
  // calls(). A set failure wins over any hits, and it is not moved from, so each later call fails
  // in the same way.
  base::Result<std::vector<MemorySearchResult>> Answer(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    if (failure) return base::Fail(*failure);
    return hits;
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

class MemorySearchTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros cannot be used in a constructor. The members below are
  // already built when this body runs.
  MemorySearchTest() { EXPECT_TRUE(RegisterMemorySearch(registry_, searcher_)); }

  // Keeps two kinds of outcome apart: the Result must hold a value even for a refused query or a
  // failed search, while the tool's own verdict is in is_error. If the Result does hold an error,
  // the test is marked as failed and an empty response is returned.
  ToolResponse Run(const std::string& input) {
    auto tool = registry_.Get(kSearchMemoryTool);
    EXPECT_NE(tool, nullptr);
    auto resp = tool->Run(base::Ctx::Background(), ToolCall{.id = "m1", .name = kSearchMemoryTool, .input = input});
    EXPECT_TRUE(resp) << "the tool never fails the step";
    return resp ? *resp : ToolResponse{};
  }

  std::shared_ptr<FakeSearcher> searcher_ = std::make_shared<FakeSearcher>();
  ToolRegistry registry_;
};

// A limit of 0 or -3 is replaced by 5, the same as when none is given, and an empty category takes
// the plain route as if it were absent. The fake has no hits here, so each case also gets the
// fixed "nothing found" text, which is not an error.
TEST_F(MemorySearchTest, RoutesTheSearchAndItsLimit) {
  struct Case {
    const char* input;
    const char* method;
    const char* category;
    int limit;
  } cases[] = {
      {R"({"query":"coffee"})", "plain", "", 5},
      {R"({"query":"coffee","limit":0})", "plain", "", 5},
      {R"({"query":"coffee","limit":-3})", "plain", "", 5},
      {R"({"query":"coffee","limit":12})", "plain", "", 12},
      {R"({"query":"coffee","category":"fact","limit":2})", "category", "fact", 2},
      {R"({"query":"coffee","category":""})", "plain", "", 5},
  };
  for (const auto& c : cases) {
    // The fake keeps its record from case to case, so the count is taken first and must grow by
    // exactly one: the fourth case starts at 3 and ends at 4.
    const std::size_t before = searcher_->calls().size();
    ToolResponse resp = Run(c.input);
    EXPECT_EQ(resp.content, "No relevant memories found for your query.") << c.input;
    EXPECT_FALSE(resp.is_error) << c.input;
    auto calls = searcher_->calls();
    // Must stop the test on a mismatch, because calling back() on an empty vector is undefined.
    ASSERT_EQ(calls.size(), before + 1) << c.input;
    EXPECT_EQ(calls.back().method, c.method) << c.input;
    EXPECT_EQ(calls.back().category, c.category) << c.input;
    EXPECT_EQ(calls.back().limit, c.limit) << c.input;
    EXPECT_EQ(calls.back().query, "coffee") << c.input;
  }
}

// A valid category is sent along to show that it does not make up for the empty query. The empty
// call record proves that the refusal comes before the searcher is reached.
TEST_F(MemorySearchTest, EmptyQueryIsRefusedWithoutSearching) {
  ToolResponse resp = Run(R"({"query":"","category":"fact"})");
  EXPECT_TRUE(resp.is_error);
  EXPECT_EQ(resp.content, "query parameter is required");
  EXPECT_TRUE(searcher_->calls().empty());
}

TEST_F(MemorySearchTest, SearchFailureIsToldAndLogged) {
  // Has to exist before Run, so that the log line is written while the capture is in place.
  testkit::LogCapture logs;
  searcher_->failure = base::Error("embedding failed: model not loaded");
  ToolResponse resp = Run(R"({"query":"coffee"})");
  EXPECT_TRUE(resp.is_error);
  EXPECT_EQ(resp.content, "memory search failed: embedding failed: model not loaded");
  EXPECT_THAT(logs.messages(), Contains("⚠️  Memory search failed: embedding failed: model not loaded"));
}

TEST_F(MemorySearchTest, AnswersWithCountQueryResultsAndSummary) {
  // The first hit carries the characters that get escaped, in its title and its summary. The
  // second has an empty summary, so its indented text line is left out of the numbered list. Its
  // similarity stays 0.87654 in the results but reads 87.7% in the list, as 87.654 is rounded to
  // one decimal.
  searcher_->hits = {
      {.id = "m-1", .category = "preference", .title = "Coffee <black> & strong", .summary = "Takes it\u2028black",
       .similarity = 0.5},
      {.id = "m-2", .category = "fact", .title = "Lives in Oulu", .summary = "", .similarity = 0.87654},
  };
  ToolResponse resp = Run(R"({"query":"what does the user drink?"})");
  EXPECT_FALSE(resp.is_error);
  EXPECT_EQ(resp.content,
            R"({"count":2,"query":"what does the user drink?","results":[)"
            R"({"id":"m-1","category":"preference","title":"Coffee \u003cblack\u003e \u0026 strong",)"
            R"("summary":"Takes it\u2028black","similarity":0.5},)"
            R"({"id":"m-2","category":"fact","title":"Lives in Oulu","summary":"","similarity":0.87654}],)"
            R"("summary":"Found 2 relevant memories:\n\n1. [preference] Coffee \u003cblack\u003e \u0026 strong\n)"
            R"(   Takes it\u2028black\n   (Relevance: 50.0%)\n\n2. [fact] Lives in Oulu\n   (Relevance: 87.7%)\n\n"})");
}

TEST_F(MemorySearchTest, NumbersJsonCannotHoldAreAFailure) {
  // The search itself succeeds here; the failure arises when the answer is turned into JSON, which
  // has no form for NaN, and so it carries a different prefix from a failed search.
  searcher_->hits = {{.id = "m-1", .title = "x", .similarity = std::numeric_limits<double>::quiet_NaN()}};
  ToolResponse resp = Run(R"({"query":"coffee"})");
  EXPECT_TRUE(resp.is_error);
  EXPECT_EQ(resp.content, "failed to marshal results: unsupported value: NaN");
}

TEST(MemoryServiceAdapterTest, FallsBackToThePlainSearchWithoutACategoryFunction) {
  // Both functions write into one list, so the final comparison checks the route, the arguments
  // and the order together.
  std::vector<std::string> seen;
  auto plain = [&](const base::Ctx&, const std::string& q, int limit) -> base::Result<std::vector<MemorySearchResult>> {
    seen.push_back(fmt::format("plain {} {}", q, limit));
    return std::vector<MemorySearchResult>{};
  };
  // With no category function the category is dropped and the rest goes through: "q", "fact", 3
  // arrives as "plain q 3".
  MemoryServiceAdapter without(plain);
  ASSERT_TRUE(without.SemanticSearchByCategory(base::Ctx::Background(), "q", "fact", 3));
  MemoryServiceAdapter with(plain, [&](const base::Ctx&, const std::string& q, const std::string& category,
                                       int limit) -> base::Result<std::vector<MemorySearchResult>> {
    seen.push_back(fmt::format("category {} {} {}", q, category, limit));
    return std::vector<MemorySearchResult>{};
  });
  ASSERT_TRUE(with.SemanticSearchByCategory(base::Ctx::Background(), "q", "fact", 3));
  // Having a category function must not divert a search that names no category.
  ASSERT_TRUE(with.SemanticSearch(base::Ctx::Background(), "q", 4));
  EXPECT_EQ(seen, (std::vector<std::string>{"plain q 3", "category q fact 3", "plain q 4"}));
}

TEST(MemorySearchInfoTest, MatchesTheCatalogue) {
  ToolRegistry registry;
  ASSERT_TRUE(RegisterMemorySearch(registry, std::make_shared<FakeSearcher>()));
  auto tool = registry.Get(kSearchMemoryTool);
  ASSERT_NE(tool, nullptr);
  ToolInfo info = tool->Info();
  EXPECT_EQ(info.description,
            "Search past conversations and stored memories about the user. \nUse this tool when you need to:\n"
            "- Recall previous discussions or decisions\n- Remember user preferences or personal information\n"
            "- Find context from earlier conversations\n- Look up tasks or projects mentioned before\n\n"
            "The search uses semantic similarity, so you can describe what you're looking for in natural language.");
  EXPECT_TRUE(info.parallel);
  // The keys come out in alphabetical order, whatever order the input type declares them in.
  EXPECT_EQ(base::Dump(base::ToJson(info.parameters)),
            R"({"category":{"type":"string"},"limit":{"type":"integer"},"query":{"type":"string"}})");
  ASSERT_TRUE(info.required);
  EXPECT_EQ(*info.required, std::vector<std::string>{"query"});
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::memory
