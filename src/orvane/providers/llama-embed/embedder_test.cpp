/*
 * Runs the llama.cpp embedder end to end against tiny GGUF models that the fixture writes once for
 * the suite, each varied in one or two settings to bring out one behaviour. A test opens a model
 * from the shared folder, embeds texts, then checks the vectors, the exact error text or the
 * captured log lines. The direct embedder needs its file at construction, while the deferred one
 * is made without it and loads on request or at the first embedding that finds the file. Both
 * refuse work after Close.
 */
#include "orvane/providers/llama-embed/embedder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "hardware/hardware.h"
#include "logger/logger.h"
#include "logger/text_handler.h"
#include "orvane/llamalib/testing/models.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::providers::llama_embed {
namespace {

namespace t = llamalib::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The model folder is shared by the whole suite because the models are costly to write and are
// opened by several tests. The log sink belongs to the fixture object, which googletest makes anew
// for each test, so a line logged by one test cannot satisfy another. A test that needs a special
// file adds it under a name of its own.
class EmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(t::LoadRuntimeOnce());
    dir_ = new testkit::TempDir("llama-embed");
    ASSERT_TRUE(t::WriteBertEmbedder(*dir_ / "bert.gguf", {}));
    ASSERT_TRUE(t::WriteBertEmbedder(*dir_ / "short.gguf", {.context_length = 16}));
    ASSERT_TRUE(t::WriteBertEmbedder(*dir_ / "zero.gguf", {.weight_scale = 0}));
    ASSERT_TRUE(t::WriteBertEmbedder(*dir_ / "unpooled.gguf", {.pooling = t::Pooling::kNone}));
    ASSERT_TRUE(t::WriteScriptedChatModel(*dir_ / "causal.gguf", {.script = {" a", " b"}, .pooling = t::Pooling::kMean}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(t::LoadRuntimeOnce());
    // The default logger is global to the process, so it is pointed at this test's sink before an
    // embedder is opened and put back in TearDown.
    logger::SetDefault(logger::Logger(std::make_shared<logger::TextHandler>(sink_)));
  }
  void TearDown() override { logger::ResetDefault(); }

  // Records a non-fatal failure and returns null when the model does not open, since ASSERT macros
  // need a function returning void; callers assert on the pointer themselves. The config is local,
  // so whatever the constructor writes back into it is lost here.
  static std::unique_ptr<LlamaEmbedder> Open(const std::string& name, int context_size = 0) {
    LlamaConfig config{.model_path = (*dir_ / name).string(), .context_size = context_size};
    auto embedder = NewLlamaEmbedder(&config);
    EXPECT_TRUE(embedder) << (embedder ? "" : embedder.error().message());
    return embedder ? std::move(*embedder) : nullptr;
  }
  // Matches part of a line, so tests need not know what the handler puts around the message.
  bool Logged(const std::string& text) {
    for (const auto& line : sink_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static inline testkit::TempDir* dir_ = nullptr;
  std::shared_ptr<testkit::CaptureSink> sink_ = std::make_shared<testkit::CaptureSink>();
};

// Sums in double so that rounding in the check itself stays far below the 1e-5 tolerance: {0.6,
// 0.8} gives 0.36 + 0.64, so a length of 1.
double Length(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

TEST(ExpandPathTest, TildeStandsForTheHomeFolder) {
  struct Case {
    std::string path;
    std::optional<std::string> home;
    std::string want;
  };
  // A leading tilde is replaced with or without a slash after it, so "~models" is not read as a
  // user's name. A bare "~" ends in a slash, an unknown home leaves the path as it was, and a
  // tilde further inside the path is ordinary text.
  const Case cases[] = {
      {"~/models/e.gguf", "/home/u", "/home/u/models/e.gguf"},
      {"~models/e.gguf", "/home/u", "/home/u/models/e.gguf"},
      {"~", "/home/u", "/home/u/"},
      {"~/x", std::nullopt, "~/x"},
      {"/abs/~/x", "/home/u", "/abs/~/x"},
      {"rel/x", "/home/u", "rel/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPath(c.path, c.home), c.want) << c.path;
}

// At the first start the embedding model is still downloading when the embedder is made:
// it answers that, then loads the model once the file is there.
TEST_F(EmbedderTest, ADeferredEmbedderLoadsItsModelOnceItArrives) {
  // The width must be known up front: the deferred embedder reports it before there is a model to
  // ask, and later holds the loaded model to it.
  const int width = Open("bert.gguf")->Dimensions();
  testkit::TempDir models{"models"};
  const fs::path path = models / "bert.gguf";
  DeferredEmbedder embedder(LlamaConfig{.model_path = path.string()}, width);
  EXPECT_EQ(embedder.Dimensions(), width);
  auto early = embedder.Embed(base::Ctx::Background(), {"hello"});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "embedding model not downloaded yet: " + path.string());
  EXPECT_FALSE(embedder.Loaded());

  // A download still running is no model either.
  fs::copy_file(*dir_ / "bert.gguf", path.string() + ".tmp");
  EXPECT_FALSE(embedder.Embed(base::Ctx::Background(), {"hello"}));

  // A failed Load is not final: the same object loads successfully below, once the file stands
  // under its real name.
  ASSERT_FALSE(embedder.Load());

  // Told that the download has finished, it loads at once; a second Load keeps the model.
  fs::rename(path.string() + ".tmp", path);
  ASSERT_TRUE(embedder.Load());
  EXPECT_TRUE(embedder.Loaded());
  EXPECT_TRUE(Logged("Embedder initialized once its model arrived: bert.gguf"));
  ASSERT_TRUE(embedder.Load());
  auto vectors = embedder.Embed(base::Ctx::Background(), {"hello", "world"});
  ASSERT_TRUE(vectors) << vectors.error().message();
  ASSERT_EQ(vectors->size(), 2u);
  EXPECT_EQ(vectors->at(0).size(), static_cast<size_t>(width));

  // Untold, the first embedding that finds the file loads it.
  DeferredEmbedder lazy(LlamaConfig{.model_path = path.string()}, width);
  auto first = lazy.Embed(base::Ctx::Background(), {"hello"});
  ASSERT_TRUE(first) << first.error().message();
  // Exact equality shows that the way a model came to be loaded, by Load or by the first
  // embedding, has no effect on its vectors.
  EXPECT_EQ(first->at(0), vectors->at(0));
  EXPECT_TRUE(lazy.Loaded());

  // Close is final. The model file is still in place, yet neither Embed nor Load brings the model
  // back.
  ASSERT_TRUE(embedder.Close());
  EXPECT_EQ(embedder.Embed(base::Ctx::Background(), {"hello"}).error().message(), "embedder is closed");
  EXPECT_EQ(embedder.Load().error().message(), "embedder is closed");

  // A model of another width is refused, not kept.
  DeferredEmbedder wrong(LlamaConfig{.model_path = path.string()}, width + 1);
  auto refused = wrong.Embed(base::Ctx::Background(), {"hello"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("dimensions, expected " + std::to_string(width + 1)));
  EXPECT_FALSE(wrong.Loaded());
}

// Walks the constructor's checks from the cheapest on: no config, no path, no file at the path,
// and a file the runtime cannot read. Each has its own message, so a user can tell a wrong path
// from a broken download.
TEST_F(EmbedderTest, ConstructionFailures) {
  EXPECT_EQ(NewLlamaEmbedder(nullptr).error().message(), "config must not be nil");
  LlamaConfig empty;
  EXPECT_EQ(NewLlamaEmbedder(&empty).error().message(), "model_path is required");

  const std::string absent = (*dir_ / "absent.gguf").string();
  LlamaConfig missing{.model_path = absent};
  EXPECT_EQ(NewLlamaEmbedder(&missing).error().message(),
            "model file not found: " + absent + " (stat " + absent + ": No such file or directory)");

  const std::string junk = (*dir_ / "junk.gguf").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the embedder reads it.
  std::ofstream(junk) << "not a model";
  LlamaConfig bad{.model_path = junk};
  EXPECT_EQ(NewLlamaEmbedder(&bad).error().message(),
            "failed to load embedding model from: " + junk + " (failed to load model)");
}

TEST_F(EmbedderTest, DefaultContextSizeIsWrittenBack) {
  // A negative size counts as unset, like zero. The config goes in by pointer, so the caller can
  // read afterwards which size was used: -5 becomes 2048.
  LlamaConfig config{.model_path = (*dir_ / "bert.gguf").string(), .context_size = -5};
  auto embedder = NewLlamaEmbedder(&config);
  ASSERT_TRUE(embedder) << embedder.error().message();
  EXPECT_EQ(config.context_size, 2048);
  EXPECT_EQ((*embedder)->Dimensions(), 32);
  EXPECT_TRUE(Logged("Embedding model loaded: bert.gguf (dimensions: 32)"));
}

// Each text is one batch: the setting, or the physical cores at most four, must be the
// batch threads (the runtime's own default is four on any machine).
TEST_F(EmbedderTest, ThreadsAreTheSettingElseThePhysicalCoresAtMostFour) {
  // The cap of four applies to the detected count and not to an explicit setting: 6 stays 6,
  // whereas 0 on a machine with 16 cores gives 4 and on one with 2 cores gives 2.
  const struct {
    int setting;
    int want;
  } cases[] = {{1, 1}, {3, 3}, {6, 6}, {0, std::clamp(hardware::DetectPhysicalCores(), 1, 4)},
               {-2, std::clamp(hardware::DetectPhysicalCores(), 1, 4)}};
  for (const auto& c : cases) {
    LlamaConfig config{.model_path = (*dir_ / "bert.gguf").string(), .threads = c.setting};
    auto embedder = NewLlamaEmbedder(&config);
    ASSERT_TRUE(embedder) << embedder.error().message();
    EXPECT_EQ((*embedder)->Threads(), c.want) << c.setting;
    ASSERT_TRUE((*embedder)->Embed(base::Ctx::Background(), {"threads"}));
  }
}

TEST_F(EmbedderTest, VectorsHaveUnitLengthAndDependOnTheTextOnly) {
  auto embedder = Open("bert.gguf");
  ASSERT_NE(embedder, nullptr);
  // The first and third texts are the same with another between them, so their equality shows that
  // position and neighbours do not leak into a vector.
  auto vectors = embedder->Embed(base::Ctx::Background(), {"the cat sat on the mat", "stock prices fell", "the cat sat on the mat"});
  ASSERT_TRUE(vectors) << vectors.error().message();
  ASSERT_EQ(vectors->size(), 3u);
  for (const auto& v : *vectors) {
    ASSERT_EQ(v.size(), 32u);
    EXPECT_NEAR(Length(v), 1.0, 1e-5);
  }
  EXPECT_NE((*vectors)[0], (*vectors)[1]);
  EXPECT_EQ((*vectors)[0], (*vectors)[2]);

  // The same text in a call of its own must give the identical vector, bit for bit.
  auto alone = embedder->Embed(base::Ctx::Background(), {"stock prices fell"});
  ASSERT_TRUE(alone);
  EXPECT_EQ((*alone)[0], (*vectors)[1]);
}

// A causal model keeps what it decoded in its memory: each text must start on an empty
// one, or each text lands behind the ones before it until the context is full.
TEST_F(EmbedderTest, EachTextStartsOnAnEmptyMemory) {
  auto embedder = Open("causal.gguf", 64);
  ASSERT_NE(embedder, nullptr);
  std::string text = "a";
  for (int i = 0; i < 29; ++i) text += " b a";
  // 60 tokens each, 480 in all: more than the context holds (64, which the library
  // rounds up to 256).
  const std::vector<std::string> texts(8, text);
  // With memory kept between texts, four of them would fill 240 places and the fifth would need
  // 300, past the 256 available. Comparing the vectors also catches a text that fits but was
  // influenced by an earlier one.
  auto vectors = embedder->Embed(base::Ctx::Background(), texts);
  ASSERT_TRUE(vectors) << vectors.error().message();
  for (const auto& v : *vectors) EXPECT_EQ(v, vectors->front());
}

TEST_F(EmbedderTest, EmbedFailures) {
  auto embedder = Open("bert.gguf");
  ASSERT_NE(embedder, nullptr);
  EXPECT_EQ(embedder->Embed(base::Ctx::Background(), {}).error().message(), "no texts provided");

  // One bad text fails the whole call, and the message names it by its zero-based index: "fine" is
  // 0 and the empty string is 1.
  auto empty_text = embedder->Embed(base::Ctx::Background(), {"fine", ""});
  ASSERT_FALSE(empty_text);
  EXPECT_EQ(empty_text.error().message(), "failed to generate embedding for text 1: empty text provided");

  // Cancelling before the call makes the outcome certain. The message carries no text index,
  // unlike the failures of a single text.
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  cancel();
  auto cancelled = embedder->Embed(ctx, {"never embedded"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

// A damaged vocabulary makes the runtime throw from inside llama_tokenize: the text fails
// and the embedder closes, as its model can no longer be trusted.
TEST_F(EmbedderTest, AModelTheRuntimeThrowsOnClosesTheEmbedder) {
  ASSERT_TRUE(t::WriteScriptedChatModel(*dir_ / "damaged.gguf", {.script = {" a", " b"}, .pooling = t::Pooling::kMean}));
  ASSERT_TRUE(t::DropByteToken(*dir_ / "damaged.gguf", 'z'));
  auto embedder = Open("damaged.gguf");
  ASSERT_NE(embedder, nullptr);
  // "a b" needs no "z", so the damaged model still works here; that proves the later failure comes
  // from the fault and not from opening the file.
  ASSERT_TRUE(embedder->Embed(base::Ctx::Background(), {"a b"}));
  auto got = embedder->Embed(base::Ctx::Background(), {"zebra"});
  ASSERT_FALSE(got);
  // The sentinel must still be found under the layers of context added to the message, since
  // callers test for the fault by identity.
  EXPECT_TRUE(got.error().Is(llamalib::llama::kErrRuntimeFault));
  EXPECT_THAT(got.error().message(),
              ::testing::StartsWith("failed to generate embedding for text 0: embedding model unloaded after a "
                                    "runtime fault: failed to tokenize text: llama.cpp runtime fault in llama_tokenize: "));
  EXPECT_TRUE(Logged("Embedding model freed"));
  EXPECT_EQ(embedder->Embed(base::Ctx::Background(), {"a b"}).error().message(),
            "failed to generate embedding for text 0: embedder is closed");
}

TEST_F(EmbedderTest, NoPooledEmbeddingIsAnError) {
  auto embedder = Open("unpooled.gguf");
  ASSERT_NE(embedder, nullptr);
  auto vectors = embedder->Embed(base::Ctx::Background(), {"hello"});
  ASSERT_FALSE(vectors);
  EXPECT_EQ(vectors.error().message(),
            "failed to generate embedding for text 0: failed to get embeddings from context: "
            "the model pools no embedding for the sequence");
}

// A vector of length zero cannot be scaled to length one: dividing by it would give NaN, so exact
// zeros are expected back.
TEST_F(EmbedderTest, AllZeroEmbeddingStaysZero) {
  auto embedder = Open("zero.gguf");
  ASSERT_NE(embedder, nullptr);
  auto vectors = embedder->Embed(base::Ctx::Background(), {"anything"});
  ASSERT_TRUE(vectors) << vectors.error().message();
  EXPECT_EQ((*vectors)[0], std::vector<float>(32, 0.0f));
}

TEST_F(EmbedderTest, LongTextIsTruncatedTwice) {
  // The two limits differ so that each cut shows up by itself: 42 tokens are first cut to the
  // configured 24, then to the model's 16.
  auto embedder = Open("short.gguf", 24);  // the model itself was trained on 16
  ASSERT_NE(embedder, nullptr);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word ";
  auto vectors = embedder->Embed(base::Ctx::Background(), {text});
  ASSERT_TRUE(vectors) << vectors.error().message();
  EXPECT_EQ((*vectors)[0].size(), 32u);
  EXPECT_TRUE(Logged("Text has 42 tokens, truncating to 24 tokens"));
  EXPECT_TRUE(Logged("Input text too long (24 tokens), truncating to model context size (16)"));
}

TEST_F(EmbedderTest, CloseReleasesOnceAndLaterCallsFail) {
  auto embedder = Open("bert.gguf");
  ASSERT_NE(embedder, nullptr);
  EXPECT_TRUE(embedder->Close());
  EXPECT_TRUE(Logged("Embedding context freed"));
  EXPECT_TRUE(Logged("Embedding model freed"));
  // The line count taken after the first Close shows that the second one succeeds without freeing
  // anything again.
  const size_t lines = sink_->lines().size();
  EXPECT_TRUE(embedder->Close());
  EXPECT_EQ(sink_->lines().size(), lines);
  auto after = embedder->Embed(base::Ctx::Background(), {"hello"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "failed to generate embedding for text 0: embedder is closed");
}

TEST_F(EmbedderTest, ConcurrentCallsGetTheVectorsOfSerialOnes) {
  auto embedder = Open("bert.gguf");
  ASSERT_NE(embedder, nullptr);
  const std::vector<std::string> texts = {"one fish", "two fish", "red fish", "blue fish"};
  auto serial = embedder->Embed(base::Ctx::Background(), texts);
  ASSERT_TRUE(serial);
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<base::Result<std::vector<std::vector<float>>>> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = embedder->Embed(base::Ctx::Background(), texts); });
  }
  // All threads are joined before the results are read and before an ASSERT can leave the test, as
  // destroying a joinable std::thread ends the process.
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *serial);
  }
}

}  // namespace
}  // namespace pelto::orvane::providers::llama_embed
