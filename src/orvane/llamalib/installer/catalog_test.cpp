/*
 * Pins down which entry each memory size selects, how addresses grow out of the hub settings, and
 * how an embedding entry is written as JSON. Expected names, counts and addresses are spelled out
 * as literals, so a change to a catalog entry has to be repeated here. The tests share one
 * constant settings object and otherwise keep nothing between them. Where log lines matter, a
 * capture is opened before the selection runs and read afterwards.
 */
#include "orvane/llamalib/installer/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "builtin/settings.h"
#include "testkit/capture_sink.h"

namespace pelto::orvane::llamalib::installer {
namespace {

using ::testing::ElementsAre;

class CatalogTest : public ::testing::Test {
 protected:
  // Only the hub and two publisher accounts are given. The addresses expected below under
  // "unsloth" and "nomic-ai" therefore come out without an account setting of their own.
  const builtin::Settings settings_ = builtin::Settings::FromJson({{"model_hub_domain", "hub.example"},
                                                                   {"model_hub_granite_account", "granite-owner"},
                                                                   {"model_hub_minilm_account", "minilm-owner"}});
};

// The rows sit on both sides of each switch: 5 and 6 GB for the low-memory warning, 11 and 12 for
// the 8b vision model, 23 and 24 for Nemotron and the 32b vision model.
TEST_F(CatalogTest, SelectionByAvailableMemory) {
  struct Case {
    int64_t ram;
    std::string function_calling;
    std::string vision;
    // True for 0 and 5 GB, below the 6 GB the smallest vision entry asks for; at 6 that entry fits
    // and the warning must be absent.
    bool low_memory_line;
  };
  for (const auto& c : std::vector<Case>{
           {0, "functiongemma-270m-it-bf16", "qwen3-vl-4b-instruct-q4_k_m", true},
           {5, "functiongemma-270m-it-bf16", "qwen3-vl-4b-instruct-q4_k_m", true},
           {6, "functiongemma-270m-it-bf16", "qwen3-vl-4b-instruct-q4_k_m", false},
           {11, "functiongemma-270m-it-bf16", "qwen3-vl-4b-instruct-q4_k_m", false},
           {12, "functiongemma-270m-it-bf16", "qwen3-vl-8b-instruct-q4_k_m", false},
           {23, "functiongemma-270m-it-bf16", "qwen3-vl-8b-instruct-q4_k_m", false},
           {24, "Nemotron-3-Nano-30B-A3B-Q4_K_M", "qwen3-vl-32b-instruct-q4_k_m", false},
           {64, "Nemotron-3-Nano-30B-A3B-Q4_K_M", "qwen3-vl-32b-instruct-q4_k_m", false},
       }) {
    // Opened inside the loop so that a warning logged for one row is not looked for among the
    // messages of the next.
    testkit::LogCapture log;
    EXPECT_EQ(SelectOptimalFunctionCallingModel(c.ram, settings_).name, c.function_calling) << c.ram;
    EXPECT_EQ(SelectOptimalQwenModel(c.ram, settings_).name, c.vision) << c.ram;
    auto messages = log.messages();
    bool low = std::find(messages.begin(), messages.end(),
                         fmt::format("⚠️  System has low RAM ({}GB), using smallest model", c.ram)) != messages.end();
    EXPECT_EQ(low, c.low_memory_line) << c.ram;
  }
}

// ElementsAre accepts exactly these lines in this order: one from the first call, two from the
// second, with the warning ahead of the choice.
TEST_F(CatalogTest, SelectionLogLines) {
  testkit::LogCapture log;
  SelectOptimalFunctionCallingModel(23, settings_);
  SelectOptimalQwenModel(5, settings_);
  EXPECT_THAT(log.messages(),
              ElementsAre("📦 Selected function calling model: functiongemma-270m-it-bf16 (270m, BF16) - requires 1GB RAM "
                          "(system has 23GB)",
                          "⚠️  System has low RAM (5GB), using smallest model",
                          "📦 Selected VL model: qwen3-vl-4b-instruct-q4_k_m (4b, Q4_K_M) - requires 6GB RAM (system "
                          "has 5GB)"));
}

TEST_F(CatalogTest, AddressesFollowTheHubSettings) {
  auto embedding = EmbeddingModelCatalog(settings_);
  ASSERT_EQ(embedding.size(), 5u);
  const auto& granite = embedding.at(std::string(kRecommendedEmbeddingModel));
  EXPECT_EQ(granite.url,
            "https://hub.example/granite-owner/granite-embedding-107m-multilingual-GGUF/resolve/main/"
            "granite-embedding-107m-multilingual-Q6_K_L.gguf");
  EXPECT_EQ(granite.languages.size(), 18u);
  EXPECT_EQ(embedding.at("paraphrase-multilingual-minilm-l12-v2-f16").languages.size(), 12u);
  EXPECT_EQ(embedding.at("paraphrase-multilingual-minilm-l12-v2-f16").url,
            "https://hub.example/minilm-owner/paraphrase-multilingual-MiniLM-L12-v2.gguf/resolve/main/"
            "paraphrase-multilingual-MiniLM-L12-118M-v2-F16.gguf");
  EXPECT_EQ(embedding.at("nomic-embed-text-v1.5-q4_k_m").dimensions, 768);
  // The address and the stored file name are separate fields, so this loop catches an entry where
  // only one of them was changed.
  for (const auto& [name, m] : embedding) {
    EXPECT_EQ(LastPathSegment(m.url), m.filename) << name;
    EXPECT_EQ(m.type, "embedding");
    EXPECT_EQ(m.sha256, "");
  }

  auto vision = QwenVLModelCatalog(settings_);
  // A fatal check, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(vision.size(), 3u);
  EXPECT_EQ(vision[0].url,
            "https://hub.example/granite-owner/Qwen_Qwen3-VL-4B-Instruct-GGUF/resolve/main/"
            "Qwen_Qwen3-VL-4B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(LastPathSegment(vision[0].projector_url), "mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf");
  EXPECT_EQ(vision[2].parameters, "32b");

  auto tools = FunctionCallingModelCatalog(settings_);
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0].url, "https://hub.example/unsloth/functiongemma-270m-it-GGUF/resolve/main/functiongemma-270m-it-BF16.gguf");
  EXPECT_EQ(tools[4].min_ram, 32);

  // A hub given with its scheme (a loopback test server) is taken as it is.
  EXPECT_EQ(ModelHubBaseUrl(builtin::Settings::FromJson({{"model_hub_domain", "http://127.0.0.1:8080/"}})),
            "http://127.0.0.1:8080");
  // Without a hub the whole address is empty, not a path lacking its host.
  const builtin::Settings none;
  EXPECT_EQ(ModelHubBaseUrl(none), "");
  EXPECT_EQ(FunctionCallingModelCatalog(none)[0].url, "");
}

// Compares text instead of parsed JSON, since parsing would hide the key order. The start and end
// are matched separately; the rest of the address and the filename between them are not checked.
TEST_F(CatalogTest, EmbeddingModelJsonKeysInOrder) {
  auto json = ToJson(EmbeddingModelCatalog(settings_).at("nomic-embed-text-v1.5-q4_k_m"));
  EXPECT_TRUE(json.starts_with(R"({"name":"nomic-embed-text-v1.5-q4_k_m","description":"Nomic Embed Text v1.5 (Q4_K_M) - )"
                               R"(Popular, high-quality embeddings","url":"https://hub.example/nomic-ai/)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"("size":550000000,"sha256":"","quantization":"Q4_K_M","dimensions":768,"languages":["en",)"
                             R"("de","fr","it","pt","es","nl","pl","ru","zh","ja","ko","ar","hi","tr","th","vi","id"],)"
                             R"("type":"embedding"})"))
      << json;
}

}  // namespace
}  // namespace pelto::orvane::llamalib::installer
