// How the thread count of a context changes the time of local generation and embedding,
// the measurements behind the runtime's default (the physical cores, at most 8 for chat
// and 4 for embedding). The runtime's threads meet at a barrier after every step, so the
// figure that matters is not the best time but how far the slow answers stray on a
// machine that is doing other work too: each run reports the median and the 90th
// percentile of its answers.
//
// BM_GenerateThreads: a 7-token answer of a generated chat model of 35 or 140 million
// parameters (`model_m`) through the runtime service's Generate, whose context runs the
// prompt and every step on `threads`.
// BM_EmbedThreads: one text of 40 words through LlamaEmbedder on a generated BERT model
// (width 384, six layers, the bge vocabulary), its context on `threads`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hardware/hardware.h"
#include "orvane/llamalib/service.h"
#include "orvane/llamalib/testing/models.h"
#include "orvane/providers/llama-embed/embedder.h"
#include "testkit/temp_dir.h"

namespace {

namespace t = pelto::orvane::llamalib::testing;
namespace llamalib = pelto::orvane::llamalib;
namespace llama_embed = pelto::orvane::providers::llama_embed;
using Clock = std::chrono::steady_clock;

constexpr int32_t kAnswerTokens = 7;

pelto::testkit::TempDir& Home() {
  // Destroyed at exit, so the generated models do not outlive the run.
  static pelto::testkit::TempDir dir("llama-threads-bench");
  return dir;
}

// The chat models, by their argument: 35 (million parameters: width 384, six layers) and
// 140 (width 640, 18 layers, feed-forward 2048), both with a 32k vocabulary.
const std::string& ChatModel(int64_t millions) {
  static const std::string small = [] {
    const std::string file = (Home() / "models" / "chat-35m.gguf").string();
    auto written = t::WriteScriptedChatModel(file, {.script = {" The", " light", " kept", " on", " all", " night", "."},
                                                    .context_length = 4096,
                                                    .width = 384,
                                                    .layers = 6,
                                                    .heads = 6,
                                                    .feed_forward = 1024,
                                                    .vocab_size = 32000});
    if (!written) std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return file;
  }();
  if (millions <= 35) return small;
  static const std::string large = [] {
    const std::string file = (Home() / "models" / "chat-140m.gguf").string();
    auto written = t::WriteScriptedChatModel(file, {.script = {" The", " light", " kept", " on", " all", " night", "."},
                                                    .context_length = 4096,
                                                    .width = 640,
                                                    .layers = 18,
                                                    .heads = 10,
                                                    .feed_forward = 2048,
                                                    .vocab_size = 32000});
    if (!written) std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return file;
  }();
  return large;
}

const std::string& EmbeddingModel() {
  static const std::string path = [] {
    const std::string file = (Home() / "models" / "embedder.gguf").string();
    auto written = t::WriteBertEmbedder(file, {.width = 384, .layers = 6, .heads = 12, .feed_forward = 1536,
                                               .context_length = 512});
    if (!written) std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return file;
  }();
  return path;
}

class BenchInstaller final : public llamalib::Installer {
 public:
  std::string GetLibraryPath() const override { return (Home() / "bin").string(); }
  std::string GetModelsDirectory() const override { return (Home() / "models").string(); }
  bool IsLlamaCppInstalled() const override { return true; }
  pelto::base::Status InstallLlamaCpp(const pelto::base::Ctx&) override { return pelto::base::Ok(); }
  pelto::base::Status AutoDownloadRecommendedEmbeddingModel(const pelto::base::Ctx&) override {
    return pelto::base::Ok();
  }
  pelto::base::Status AutoDownloadRecommendedTextModel(const pelto::base::Ctx&) override { return pelto::base::Ok(); }
  pelto::base::Status AutoDownloadRecommendedChatModel(const pelto::base::Ctx&) override { return pelto::base::Ok(); }
  std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const override { return {}; }
};

bool Runtime(benchmark::State& state) {
  if (auto loaded = t::LoadRuntimeOnce(); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return false;
  }
  if (auto linked = t::LinkRuntime(Home() / "bin"); !linked) {
    state.SkipWithError(linked.error().message().c_str());
    return false;
  }
  return true;
}

void Report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50 ms"] = ms[ms.size() / 2];
  state.counters["p90 ms"] = ms[ms.size() * 9 / 10];
  state.counters["max ms"] = ms.back();
}

void BM_GenerateThreads(benchmark::State& state) {
  if (!Runtime(state)) return;
  const auto threads = static_cast<int32_t>(state.range(0));
  auto service = llamalib::NewService({.installer = std::make_unique<BenchInstaller>(),
                                       .initialize_in_background = false,
                                       .chat_threads = threads});
  if (auto st = service->LoadChatModel(ChatModel(state.range(1))); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto text = service->Generate("Tell me about the lighthouse.", kAnswerTokens + 1);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->data());
  }
  Report(state, std::move(ms));
}

void BM_EmbedThreads(benchmark::State& state) {
  if (!Runtime(state)) return;
  llama_embed::LlamaConfig config{.model_path = EmbeddingModel(), .threads = static_cast<int>(state.range(0))};
  auto embedder = llama_embed::NewLlamaEmbedder(&config);
  if (!embedder) {
    state.SkipWithError(embedder.error().message().c_str());
    return;
  }
  const std::vector<std::string> text = {
      "The committee postponed its decision until the environmental study is complete, citing concerns raised by "
      "residents at the last public hearing about traffic, noise and the loss of the old orchard by the river bank."};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto vectors = (*embedder)->Embed(pelto::base::Ctx::Background(), text);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!vectors) {
      state.SkipWithError(vectors.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(vectors->data());
  }
  Report(state, std::move(ms));
}

// 1 up to every logical processor, with the machine's physical core count among them.
std::vector<int> ThreadCounts() {
  const int logical = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2, 4, 8, logical, pelto::hardware::DetectPhysicalCores()};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::erase_if(counts, [&](int n) { return n < 1 || n > logical; });
  return counts;
}

void GenerateArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "model_m"});
  for (int64_t model : {35, 140}) {
    for (int n : ThreadCounts()) b->Args({n, model});
  }
}

void EmbedArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("threads");
  for (int n : ThreadCounts()) b->Arg(n);
}

BENCHMARK(BM_GenerateThreads)->Apply(GenerateArgs)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_EmbedThreads)->Apply(EmbedArgs)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
