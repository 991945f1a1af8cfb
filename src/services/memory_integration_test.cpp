/*
 * Runs exchanges, searches and tool calls through the memory integration and checks the prompt
 * blocks, tool answers, log lines and rows that come out. The tests choose the vectors of their
 * query texts or build chunks around them, so that the order of hits and their relevance can be
 * worked out by hand. File chunks are placed nearer to the query than any memory where a test must
 * show that they do not crowd memories out. The integration and the direct checks share one memory
 * service, so a row stored through one is seen by the other.
 */
#include "services/memory_integration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/tool_registry.h"
#include "orvane/tools/builtin/memory/memory_search.h"
#include "services/testing/memory_fixture.h"

namespace pelto::services {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// With these numbers a buffer of 16 messages is past the threshold of 15; five are taken from its
// front and 11 remain.
constexpr BufferConfig kStartUpBuffer{.max_buffer_size = 20, .archive_batch_size = 5, .archive_threshold = 15};

// Adds an enrichment service without a language model to the fixture, and an integration over it
// and the fixture's own memory service.
class MemoryIntegrationTest : public testing::MemoryFixture {
 protected:
  // The base set-up has to run first, because both services made here take memories_ from it.
  void SetUp() override {
    MemoryFixture::SetUp();
    auto e = NewMemoryEnrichmentService(memories_, nullptr);
    // A failed assertion leaves SetUp at once, so the result is not dereferenced when it holds an
    // error.
    ASSERT_TRUE(e);
    enrichment_ = *e;
    integration_ = NewMemoryIntegration(memories_, enrichment_, kStartUpBuffer);
  }
  // The tool's answer to `input`, run as the agent runs it.
  orvane::ToolResponse RunTool(orvane::ToolRegistry& registry, const std::string& input) {
    auto tool = registry.Get(orvane::tools::builtin::memory::kSearchMemoryTool);
    // An EXPECT with an early return, because ASSERT macros do not compile in a function that
    // returns a value.
    EXPECT_NE(tool, nullptr);
    if (!tool) return {};
    auto resp = tool->Run(ctx_, {.id = "m1", .name = "search_memory", .input = input});
    EXPECT_TRUE(resp) << resp.error().message();
    // A failed run gives a default response, so the caller goes on to its own checks instead of
    // reading an error as a value.
    return resp ? *resp : orvane::ToolResponse{};
  }

  std::shared_ptr<MemoryEnrichmentService> enrichment_;
  std::shared_ptr<MemoryIntegration> integration_;
};

// The same search error takes two ways: BuildHybridContext logs it and gives empty text, while
// GetRelevantMemories hands it to the caller.
TEST_F(MemoryIntegrationTest, AnEmptyUserTextGetsNoBlockAndOneLogLine) {
  auto block = integration_->BuildHybridContext(ctx_, "", {});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, "");
  EXPECT_THAT(log_.messages(), Contains("⚠️  Failed to retrieve memories: search query cannot be empty"));
  auto direct = integration_->GetRelevantMemories(ctx_, "", 5);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "search query cannot be empty");
}

// The block of a turn lists the five nearest memories, nearest first, past nearer chunks.
TEST_F(MemoryIntegrationTest, TheBlockHoldsTheFiveNearestMemories) {
  // The query sits at the origin, so a memory's distance is simply how far out it was placed.
  embedder_->Set("q", {0, 0, 0, 0});
  // Stored farthest first, so that a block in order of insertion would fail the test.
  for (int i = 7; i >= 1; --i) Remember("m" + std::to_string(i), "s" + std::to_string(i), float(i) + 1);
  ChunkVectors(100, 0, 0.01f);
  auto block = integration_->BuildHybridContext(ctx_, "q", {});
  ASSERT_TRUE(block);
  std::string want = "Relevant memories from past conversations:\n\n";
  // Memory i lies at distance i + 1, which makes its relevance 1 / (2 + i): 0.33 for m1 at
  // distance 2, down to 0.14 for m5 at distance 6.
  for (int i = 1; i <= 5; ++i) {
    want += fmt::format("{}. [fact] m{}\n   Summary: s{}\n   (Relevance: {:.2f})\n\n", i, i, i, 1.0 / (2 + i));
  }
  EXPECT_EQ(*block, want);
}

TEST_F(MemoryIntegrationTest, WithoutServicesEachOperationDoesNothing) {
  MemoryIntegration none(nullptr, nullptr, kStartUpBuffer);
  auto block = none.BuildHybridContext(ctx_, "anything", {});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, "");
  // This text yields a fact once an enrichment service is there, so the zero rows come from the
  // null service and not from the wording.
  EXPECT_TRUE(none.StoreConversationMemory(ctx_, "my name is Ana", "hi"));
  EXPECT_EQ(Count("SELECT count(*) FROM user_memories"), 0);
  EXPECT_TRUE(none.ArchiveOldMemories(ctx_, 30));
  EXPECT_EQ(none.EnrichAndStoreMessages(ctx_, {orvane::NewUserMessage("my name is Ana")}).FactCount, 0);
  // Sixteen messages are past the threshold, yet all come back: without an enrichment service none
  // may be taken out, since they would be lost.
  std::vector<orvane::Message> many(16, orvane::NewUserMessage("my name is Ana"));
  EXPECT_EQ(none.ProcessSessionBuffer(ctx_, many).size(), 16u);

  orvane::ToolRegistry registry;
  EXPECT_TRUE(none.RegisterMemoryTool(registry));
  EXPECT_TRUE(registry.GetAll().empty());
  EXPECT_THAT(log_.messages(), Contains("⚠️  Memory service not available, skipping memory tool registration"));
  // A null service is not a failed search, so the warning for failed searches must stay out of the
  // log.
  EXPECT_THAT(log_.messages(), Not(Contains(HasSubstr("Failed to retrieve memories"))));
}

// Without a language model the user's cues give the facts; the reply gives none.
TEST_F(MemoryIntegrationTest, StoringAnExchangeWithoutAModel) {
  // The reply holds the cue "my name is" as well, so a single row titled from the user's text
  // shows that the reply was not read for facts.
  ASSERT_TRUE(integration_->StoreConversationMemory(ctx_, "hello, my name is Ana", "my name is Pelto, I like work"));
  auto rows = memories_->ListMemories(ctx_, 10, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Title, "User Name");
  EXPECT_EQ((*rows)[0].Details, "hello, my name is Ana");
  EXPECT_THAT(log_.messages(), Contains("🧠 [Memory] Stored 1 facts from conversation"));

  // Without an enrichment service storing still succeeds, and stores nothing.
  MemoryIntegration search_only(memories_, nullptr, kStartUpBuffer);
  EXPECT_TRUE(search_only.StoreConversationMemory(ctx_, "my name is Bea", "hi"));
  EXPECT_EQ(Count("SELECT count(*) FROM user_memories"), 1);

  // The session buffer: past fifteen messages the first five become memories.
  std::vector<orvane::Message> many;
  for (int i = 0; i < 16; ++i) many.push_back(orvane::NewUserMessage("my name is user" + std::to_string(i)));
  auto rest = integration_->ProcessSessionBuffer(ctx_, many);
  EXPECT_EQ(rest.size(), 11u);
  // One row from the exchange above and five from the buffer's first batch.
  EXPECT_EQ(Count("SELECT count(*) FROM user_memories"), 6);
  EXPECT_EQ(integration_->EnrichAndStoreMessages(ctx_, {orvane::NewUserMessage("i prefer tea")}).FactCount, 1);
}

// "search_memory" over the real memory service: the hits in its order, each record
// filled from the memory and its hit; a category keeps only its own hits.
TEST_F(MemoryIntegrationTest, TheRegisteredToolAnswersTheMemoryServicesHits) {
  embedder_->Set("q", {0, 0, 0, 0});
  // Distances 1, 2 and 3 put these three within a limit of 3. The preference at 9 and the fact at
  // 10 fall outside it, which shows whether a category is applied before or after the limit.
  const Memory a = Remember("Ana", "The user is Ana", 1, "fact");
  const Memory b = Remember("Thesis", "Writes a thesis", 2, "task");
  const Memory c = Remember("Oulu", "Lives in Oulu", 3, "fact");
  Remember("Tea", "Likes tea", 9, "preference");
  Remember("Far fact", "A fact far away", 10, "fact");
  ChunkVectors(50, 0, 0.01f);

  orvane::ToolRegistry registry;
  ASSERT_TRUE(integration_->RegisterMemoryTool(registry));
  ASSERT_EQ(registry.GetAll().size(), 1u);
  // RunTool looks the tool up by the constant and this line by the literal; with one tool
  // registered, both have to name the same one.
  EXPECT_TRUE(registry.Get("search_memory")->Info().parallel);

  // One tool input and the memories expected back, in order; an empty list stands for the tool's
  // sentence about finding nothing.
  struct Case {
    std::string name;
    std::string input;
    std::vector<Memory> want;
  };
  const Case cases[] = {
      {"the plain search", R"({"query":"q","limit":3})", {a, b, c}},
      {"an empty category is the plain search", R"({"query":"q","category":"","limit":3})", {a, b, c}},
      {"a category narrows the hits of the limit", R"({"query":"q","category":"fact","limit":3})", {a, c}},
      {"a category with no hit among them", R"({"query":"q","category":"preference","limit":3})", {}},
      {"categories compare exactly", R"({"query":"q","category":"Fact","limit":3})", {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const orvane::ToolResponse resp = RunTool(registry, cs.input);
    EXPECT_FALSE(resp.is_error) << resp.content;
    if (cs.want.empty()) {
      // No hits are answered with a plain sentence instead of JSON, so the parsing below must be
      // skipped.
      EXPECT_EQ(resp.content, "No relevant memories found for your query.");
      continue;
    }
    auto answer = base::ParseJson(resp.content);
    ASSERT_TRUE(answer) << resp.content;
    std::vector<orvane::tools::builtin::memory::MemorySearchResult> got;
    ASSERT_TRUE(base::FromJson((*answer)["results"], got));
    ASSERT_EQ(got.size(), cs.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Memory& m = cs.want[i];
      EXPECT_EQ(got[i].id, m.ID);
      EXPECT_EQ(got[i].category, m.Category);
      EXPECT_EQ(got[i].title, m.Title);
      EXPECT_EQ(got[i].summary, m.Summary);
    }
    EXPECT_DOUBLE_EQ(got[0].similarity, 0.5);  // a at distance 1
    // Both lists with more than one hit, {a, b, c} and {a, c}, end with c, whose similarity is 1 /
    // (1 + 3).
    if (got.size() > 1) {
      EXPECT_DOUBLE_EQ(got.back().similarity, 0.25);  // c at distance 3
    }
  }
}

// The road of one fact: an exchange stored after a turn comes back in a later turn's
// block, in a store whose nearest vectors are all file chunks.
TEST_F(MemoryIntegrationTest, AStoredFactComesBackInALaterTurnsBlock) {
  const std::vector<float> asked = testing::VectorOf("what is my name");
  std::vector<VectorRecord> chunks;
  for (int i = 0; i < 200; ++i) {
    std::vector<float> v = asked;
    // Each chunk shifts one of four components a little: chunk 0 moves the first by 0.0001, chunk
    // 199 the fourth by 0.005. All 200 stay within 0.005 of the question and no two are alike.
    v[i % 4] += 0.0001f * static_cast<float>(i / 4 + 1);
    chunks.push_back({.id = "chunk-" + std::to_string(i), .file_id = "file-1", .embedding = v});
  }
  ASSERT_TRUE(store_->UpsertVectors(ctx_, chunks));

  ASSERT_TRUE(integration_->StoreConversationMemory(ctx_, "my name is Ana", "Nice to meet you, Ana!"));
  auto stored = memories_->ListMemories(ctx_, 10, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // Exactly one vector under the memory's id, so the block below can be found by vector search.
  EXPECT_EQ(VectorsOf((*stored)[0].ID), 1);

  auto block = integration_->BuildHybridContext(ctx_, "what is my name", {});
  ASSERT_TRUE(block);
  EXPECT_THAT(*block, HasSubstr("1. [fact] User Name\n   Summary: User introduced themselves: my name is Ana\n"));
  // A second entry would mean that something besides the one stored fact, such as a chunk, had
  // reached the block.
  EXPECT_THAT(*block, Not(HasSubstr("2. ")));
}

}  // namespace
}  // namespace pelto::services
