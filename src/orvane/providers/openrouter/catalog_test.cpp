/*
 * Checks decoding, indexing and ranking, both on the compiled-in document and on small inputs
 * written here. The first two tests name ids, counts and limits found in the compiled-in document,
 * so an edit to that document can require new expectations. The other two build their own input
 * and depend on the code alone.
 */
#include "orvane/providers/openrouter/catalog.h"

#include <gtest/gtest.h>

namespace pelto::orvane::providers::openrouter {
namespace {

TEST(CatalogTest, FreeModelChoiceByCriteria) {
  struct Case {
    const char* name;
    ModelSelectionCriteria criteria;
    const char* want;  // null: none qualifies
  };
  // The rows for 262144 and 262145 together fix the largest allowed window at exactly 262144. The
  // NVIDIA model has 128000, so it passes the 100000 minimum, but it wins only where attachments
  // are required.
  const std::vector<Case> cases = {
      {"chat chain: reasoning, attachments, 100k",
       {.require_reasoning = true, .require_attachments = true, .min_context_window = 100000},
       "nvidia/nemotron-nano-12b-v2-vl:free"},
      {"no needs: the excluded larger model is passed over", {}, "xiaomi/mimo-v2-flash:free"},
      {"summary chain: 50k", {.min_context_window = 50000}, "xiaomi/mimo-v2-flash:free"},
      {"attachments alone win on default max tokens", {.require_attachments = true},
       "nvidia/nemotron-nano-12b-v2-vl:free"},
      {"reasoning alone", {.require_reasoning = true}, "xiaomi/mimo-v2-flash:free"},
      {"a window equal to the minimum passes", {.min_context_window = 262144}, "xiaomi/mimo-v2-flash:free"},
      {"one above the largest allowed window", {.min_context_window = 262145}, nullptr},
      {"far above every window", {.min_context_window = 300000}, nullptr},
      {"a negative minimum tests nothing", {.min_context_window = -1}, "xiaomi/mimo-v2-flash:free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelInfo* got = GetCatalog().SelectFreeModel(c.criteria);
    if (c.want == nullptr) {
      // The message is evaluated only when the check fails, and then `got` is not null.
      EXPECT_EQ(got, nullptr) << got->id;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->id, c.want);
      EXPECT_EQ(GetCatalog().SelectFreeModel(c.criteria), got) << "the same entry every time";
    }
  }
}

TEST(CatalogTest, EmbeddedDocumentIsDecodedOnce) {
  const Catalog& catalog = GetCatalog();
  EXPECT_EQ(&GetCatalog(), &catalog);
  EXPECT_EQ(catalog.config().id, "openrouter");
  EXPECT_EQ(catalog.config().default_large_model, "anthropic/claude-sonnet-4");
  // The count takes in every id ending in ":free", also one on the exclusion list, because
  // exclusion applies at selection and not in the index.
  EXPECT_EQ(catalog.free_models().size(), 16u);
  auto it = catalog.free_models().find("nvidia/nemotron-nano-12b-v2-vl:free");
  ASSERT_NE(it, catalog.free_models().end());
  const ModelInfo& m = *it->second;
  EXPECT_EQ(m.name, "NVIDIA: Nemotron Nano 12B 2 VL (free)");
  EXPECT_EQ(m.context_window, 128000);
  EXPECT_EQ(m.default_max_tokens, 64000);
  EXPECT_TRUE(m.can_reason);
  EXPECT_TRUE(m.supports_attachments);
  EXPECT_EQ(m.reasoning_levels, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(m.default_reasoning_effort, "medium");
  const ModelInfo& coder = *catalog.free_models().at("qwen/qwen3-coder:free");
  EXPECT_FALSE(coder.can_reason);
  EXPECT_TRUE(coder.reasoning_levels.empty());
}

TEST(CatalogTest, DocumentsOfOurOwn) {
  // The shortest id that counts as free is the bare suffix. The near misses "a/b:free-trial" and
  // "free" have windows of 99 and 98, so admitting either by mistake would also change the model
  // chosen below.
  auto catalog = DecodeCatalog(R"({"name":"T","models":[
      {"id":":free","context_window":10},
      {"id":"a/b:free-trial","context_window":99},
      {"id":"free","context_window":98},
      {"id":"x/y:free","context_window":20,"default_max_tokens":1},
      {"id":"x/y:free","context_window":30,"default_max_tokens":2},
      {"id":"paid/model","context_window":1000}]})");
  std::vector<std::string> free;
  for (const auto& [id, _] : catalog->free_models()) free.push_back(id);
  // A colon sorts before "x", which gives this order.
  EXPECT_EQ(free, (std::vector<std::string>{":free", "x/y:free"}));
  EXPECT_EQ(catalog->free_models().at("x/y:free")->default_max_tokens, 2) << "the later duplicate wins";
  EXPECT_EQ(catalog->free_models().at("x/y:free"), &catalog->config().models[4]) << "entries, not copies";
  ASSERT_NE(catalog->SelectFreeModel({}), nullptr);
  // A window of 30 beats 10; the paid model's 1000 never competes, since it is not in the index.
  EXPECT_EQ(catalog->SelectFreeModel({})->id, "x/y:free");

  // The first two do not parse; the last two parse but have the wrong shape.
  for (const char* broken : {"", "{", "[1,2]", R"({"models":"none"})"}) {
    SCOPED_TRACE(broken);
    auto empty = DecodeCatalog(broken);
    EXPECT_TRUE(empty->free_models().empty());
    EXPECT_EQ(empty->SelectFreeModel({}), nullptr);
  }
}

TEST(CatalogTest, CompareModelsOrdersByWindowAttachmentsThenMaxTokens) {
  struct Case {
    ModelInfo candidate, best;
    int want;
  };
  // The first four rows set a later criterion against an earlier one, which must prevail. The last
  // row has differing ids and still ties, as the id takes no part in the ranking.
  const std::vector<Case> cases = {
      {{.context_window = 2}, {.context_window = 1, .supports_attachments = true}, 1},
      {{.context_window = 1, .default_max_tokens = 9}, {.context_window = 2}, -1},
      {{.context_window = 1, .supports_attachments = true}, {.context_window = 1, .default_max_tokens = 9}, 1},
      {{.context_window = 1, .default_max_tokens = 9}, {.context_window = 1, .supports_attachments = true}, -1},
      {{.context_window = 1, .default_max_tokens = 5}, {.context_window = 1, .default_max_tokens = 4}, 1},
      {{.context_window = 1, .default_max_tokens = 4}, {.context_window = 1, .default_max_tokens = 5}, -1},
      {{.id = "a", .context_window = 1, .default_max_tokens = 4}, {.id = "b", .context_window = 1, .default_max_tokens = 4}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int got = CompareModels(cases[i].candidate, cases[i].best);
    // Reduces the result to its sign, the only thing CompareModels promises.
    EXPECT_EQ((got > 0) - (got < 0), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace pelto::orvane::providers::openrouter
