// Embedding throughput of LlamaEmbedder against a minimal loop that calls libllama
// directly, on a generated model of realistic size (width 384, six layers, a 250k-token
// vocabulary: about 107 million parameters). Both run the same texts with the same
// context settings, one text per decode; the difference is the embedder's overhead.
#include <benchmark/benchmark.h>
#include <llama.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvane/llamalib/testing/models.h"
#include "orvane/providers/llama-embed/embedder.h"
#include "testkit/temp_dir.h"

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
  static pelto::testkit::TempDir* dir = new pelto::testkit::TempDir("llama-bench");
  static const std::string path = [] {
    const std::string file = (*dir / "embedder-107m.gguf").string();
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

bool Ready(benchmark::State& state) {
  if (auto loaded = t::LoadRuntimeOnce(); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return false;
  }
  return true;
}

void BM_LlamaEmbedder(benchmark::State& state) {
  if (!Ready(state)) return;
  LlamaConfig config{.model_path = ModelPath(), .context_size = kContextSize};
  auto embedder = NewLlamaEmbedder(&config);
  if (!embedder) {
    state.SkipWithError(embedder.error().message().c_str());
    return;
  }
  const auto ctx = pelto::base::Ctx::Background();
  size_t i = 0;
  for (auto _ : state) {
    auto vectors = (*embedder)->Embed(ctx, {Texts()[i++ % Texts().size()]});
    if (!vectors) {
      state.SkipWithError(vectors.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(vectors->front().data());
  }
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// What any caller of libllama has to do per text, and nothing more.
void BM_DirectLibllama(benchmark::State& state) {
  if (!Ready(state)) return;
  llama_model* model = llama_model_load_from_file(ModelPath().c_str(), llama_model_default_params());
  llama_context_params params = llama_context_default_params();
  params.n_ctx = params.n_batch = params.n_ubatch = kContextSize;
  params.embeddings = true;
  llama_context* context = llama_init_from_model(model, params);
  if (model == nullptr || context == nullptr) {
    state.SkipWithError("model or context failed");
    return;
  }
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int32_t n_embd = llama_model_n_embd(model);
  std::vector<llama_token> tokens(kContextSize);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = Texts()[i++ % Texts().size()];
    const int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                     kContextSize, true, true);
    llama_memory_clear(llama_get_memory(context), true);
    if (llama_decode(context, llama_batch_get_one(tokens.data(), n)) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    const float* pooled = llama_get_embeddings_seq(context, 0);
    double sum = 0;
    for (int32_t k = 0; k < n_embd; ++k) sum += static_cast<double>(pooled[k]) * pooled[k];
    std::vector<float> vector(pooled, pooled + n_embd);
    const auto factor = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& v : vector) v *= factor;
    benchmark::DoNotOptimize(vector.data());
  }
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  llama_free(context);
  llama_model_free(model);
}

BENCHMARK(BM_LlamaEmbedder)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DirectLibllama)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);

}  // namespace

// The two run interleaved at random, repetition by repetition, so a change in the
// machine's load falls on both alike.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
