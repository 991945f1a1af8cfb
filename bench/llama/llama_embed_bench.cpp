// Embedding throughput of LlamaEmbedder against a minimal loop that calls libllama
// directly, on a generated model of realistic size (width 384, six layers, a 250k-token
// vocabulary: about 107 million parameters). Both run the same texts with the same
// context settings, one text per decode; the difference is the embedder's overhead.
#include <benchmark/benchmark.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvane/llamalib/testing/models.h"
#include "orvane/providers/llama-embed/embedder.h"
#include "testkit/temp_dir.h"
#include "smoke.h"

namespace {

namespace t = pelto::orvane::llamalib::testing;
using pelto::orvane::providers::llama_embed::LlamaConfig;
using pelto::orvane::providers::llama_embed::LlamaEmbedder;
using pelto::orvane::providers::llama_embed::NewLlamaEmbedder;

constexpr int kContextSize = 2048;

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = {
      "The quarterly report shows revenue growth in every region except the north.",
      "Install the package, then restart the service so the new settings take effect.",
      "She walked along the river at dusk, listening to the birds settle in the reeds.",
      "Vector search finds the chunks whose embeddings lie closest to the question.",
      "A short note.",
      "The committee postponed its decision until the environmental study is complete, "
      "citing concerns raised by residents at the last public hearing about traffic and noise.",
  };
  return texts;
}

const std::string& ModelPath() {
  // Destroyed at exit, so the 400 MB model does not outlive the run.
  static pelto::testkit::TempDir dir("llama-bench");
  static const std::string path = [] {
    const std::string file = (dir / "embedder-107m.gguf").string();
    auto written = t::WriteBertEmbedder(file, {.width = 384,
                                               .layers = 6,
                                               .heads = 12,
                                               .feed_forward = 1536,
                                               .context_length = 512,
                                               .vocab_size = 250002});
    if (!written) std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return file;
  }();
  return path;
}

// What any caller of libllama has to do per text, and nothing more.
class DirectLoop {
 public:
  DirectLoop() {
    model_ = llama_model_load_from_file(ModelPath().c_str(), llama_model_default_params());
    if (model_ == nullptr) return;
    llama_context_params params = llama_context_default_params();
    params.n_ctx = params.n_batch = params.n_ubatch = kContextSize;
    params.embeddings = true;
    context_ = llama_init_from_model(model_, params);
    vocab_ = llama_model_get_vocab(model_);
    n_embd_ = llama_model_n_embd(model_);
  }
  ~DirectLoop() {
    if (context_ != nullptr) llama_free(context_);
    if (model_ != nullptr) llama_model_free(model_);
  }
  bool ok() const { return context_ != nullptr; }

  bool Embed(const std::string& text) {
    const int32_t n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens_.data(),
                                     kContextSize, true, true);
    llama_memory_clear(llama_get_memory(context_), true);
    if (llama_decode(context_, llama_batch_get_one(tokens_.data(), n)) != 0) return false;
    const float* pooled = llama_get_embeddings_seq(context_, 0);
    double sum = 0;
    for (int32_t k = 0; k < n_embd_; ++k) sum += static_cast<double>(pooled[k]) * pooled[k];
    std::vector<float> vector(pooled, pooled + n_embd_);
    const auto factor = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& v : vector) v *= factor;
    benchmark::DoNotOptimize(vector.data());
    return true;
  }

 private:
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  int32_t n_embd_ = 0;
  std::vector<llama_token> tokens_ = std::vector<llama_token>(kContextSize);
};

// The embedder and the direct loop take turns text by text, the order alternating, so
// whatever else the machine does falls on both alike. The iteration time is the
// embedder's; "overhead" is the median over all texts of its time over the direct
// loop's for the same text, minus one.
void BM_EmbedderAgainstDirectLoop(benchmark::State& state) {
  if (auto loaded = t::LoadRuntimeOnce(); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  LlamaConfig config{.model_path = ModelPath(), .context_size = kContextSize};
  auto embedder = NewLlamaEmbedder(&config);
  DirectLoop direct;
  if (!embedder || !direct.ok()) {
    state.SkipWithError("model or context failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto ctx = pelto::base::Ctx::Background();
  std::vector<double> ratios;
  double embedder_seconds = 0;
  double direct_seconds = 0;
  bool embedder_first = true;
  for (auto _ : state) {
    double round = 0;
    for (const std::string& text : Texts()) {
      double e = 0;
      double d = 0;
      for (int turn = 0; turn < 2; ++turn) {
        const bool embedder_turn = (turn == 0) == embedder_first;
        const auto start = Clock::now();
        const bool done = embedder_turn ? (*embedder)->Embed(ctx, {text}).has_value() : direct.Embed(text);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!done) {
          state.SkipWithError("embedding failed");
          return;
        }
        (embedder_turn ? e : d) = seconds;
      }
      embedder_first = !embedder_first;
      ratios.push_back(e / d);
      embedder_seconds += e;
      direct_seconds += d;
      round += e;
    }
    state.SetIterationTime(round);
  }
  std::sort(ratios.begin(), ratios.end());
  const auto texts = static_cast<double>(ratios.size());
  state.counters["embedder texts/s"] = texts / embedder_seconds;
  state.counters["direct texts/s"] = texts / direct_seconds;
  state.counters["overhead %"] = (ratios[ratios.size() / 2] - 1.0) * 100.0;
}

BENCHMARK(BM_EmbedderAgainstDirectLoop)->Unit(benchmark::kMillisecond)->MinTime(pelto::bench::SmokeOr(0.01, 10.0))->UseManualTime();

// The embedder's one extra library call per text: the counting pass of its two-pass
// tokenisation. Single-threaded, so it stays measurable on a busy machine, and its time
// over a text's embedding time bounds the embedder's overhead from above.
void BM_TokenizeOnePass(benchmark::State& state) {
  if (auto loaded = t::LoadRuntimeOnce(); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(ModelPath().c_str(), params);
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const llama_vocab* vocab = llama_model_get_vocab(model);
  for (auto _ : state) {
    for (const std::string& text : Texts()) {
      benchmark::DoNotOptimize(
          llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true));
    }
  }
  state.counters["texts/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * Texts().size()), benchmark::Counter::kIsRate);
  llama_model_free(model);
}
BENCHMARK(BM_TokenizeOnePass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
