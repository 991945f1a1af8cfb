// Local generation through the runtime service against a minimal loop that calls libllama
// directly, on a generated chat model of realistic size (width 384, six layers, a
// 32k-token vocabulary: about 35 million parameters). Both format the same prompt, clear
// the memory, decode it and sample the same 64-token answer with the same sampler chain
// and context settings; the difference is the service's overhead. Both run the same
// number of threads (the argument): with several, every step waits for the slowest thread,
// which on a shared machine measures the machine's load rather than the code (see
// bench_llama_threads); one thread has no such waits.
#include <benchmark/benchmark.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvane/llamalib/service.h"
#include "orvane/llamalib/testing/models.h"
#include "testkit/temp_dir.h"
#include "smoke.h"

namespace {

namespace t = pelto::orvane::llamalib::testing;
namespace llamalib = pelto::orvane::llamalib;

constexpr int32_t kAnswerTokens = 64;
constexpr std::string_view kPrompt = "Write a short story about a lighthouse keeper and a storm.";

pelto::testkit::TempDir& Home() {
  // Destroyed at exit, so the generated models do not outlive the run.
  static pelto::testkit::TempDir dir("llama-generate-bench");
  return dir;
}

const std::string& ModelPath() {
  static const std::string path = [] {
    std::vector<std::string> script;
    for (int i = 0; i < kAnswerTokens; ++i) script.push_back(fmt::format(" w{}", i));
    const std::string file = (Home() / "models" / "story-35m.gguf").string();
    auto written = t::WriteScriptedChatModel(file, {.script = script,
                                                    .context_length = 16384,
                                                    .width = 384,
                                                    .layers = 6,
                                                    .heads = 6,
                                                    .feed_forward = 1024,
                                                    .vocab_size = 32000});
    if (!written) std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return file;
  }();
  return path;
}

// The runtime folder and the models folder of the benchmark's own home; it installs and
// downloads nothing.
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

// What any caller of libllama has to do per answer, with the service's settings.
class DirectLoop {
 public:
  explicit DirectLoop(int32_t threads) {
    model_ = llama_model_load_from_file(ModelPath().c_str(), llama_model_default_params());
    if (model_ == nullptr) return;
    llama_context_params params = llama_context_default_params();
    params.n_ctx = 16384;
    params.n_batch = 2048;
    params.n_threads = threads;
    context_ = llama_init_from_model(model_, params);
    vocab_ = llama_model_get_vocab(model_);
    sampler_ = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(sampler_, llama_sampler_init_top_k(40));
    llama_sampler_chain_add(sampler_, llama_sampler_init_top_p(0.95f, 1));
    llama_sampler_chain_add(sampler_, llama_sampler_init_temp_ext(0.8f, 0.0f, 1.0f));
    llama_sampler_chain_add(sampler_, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  }
  ~DirectLoop() {
    if (sampler_ != nullptr) llama_sampler_free(sampler_);
    if (context_ != nullptr) llama_free(context_);
    if (model_ != nullptr) llama_model_free(model_);
  }
  bool ok() const { return context_ != nullptr; }

  // The number of tokens generated, or -1.
  int Generate(std::string_view prompt) {
    const std::string content(prompt);
    llama_chat_message message{.role = "user", .content = content.c_str()};
    std::vector<char> formatted(65536);
    const int32_t length =
        llama_chat_apply_template("chatml", &message, 1, true, formatted.data(), static_cast<int32_t>(formatted.size()));
    if (length < 0) return -1;
    llama_memory_clear(llama_get_memory(context_), true);
    // Room for the worst case: a space becomes a three-byte marker that may fall back to
    // one token per byte.
    std::vector<llama_token> tokens(4 * static_cast<size_t>(length) + 8);
    const int32_t n = llama_tokenize(vocab_, formatted.data(), length, tokens.data(),
                                     static_cast<int32_t>(tokens.size()), true, true);
    if (n <= 0) return -1;
    llama_batch batch = llama_batch_get_one(tokens.data(), n);
    std::string text;
    llama_token next = 0;
    int count = 0;
    for (; count < kAnswerTokens + 1; ++count) {
      if (llama_decode(context_, batch) != 0) return -1;
      next = llama_sampler_sample(sampler_, context_, -1);
      if (llama_vocab_is_eog(vocab_, next)) break;
      char piece[256];
      const int32_t m = llama_token_to_piece(vocab_, next, piece, sizeof piece, 0, false);
      text.append(piece, static_cast<size_t>(std::max(m, 0)));
      batch = llama_batch_get_one(&next, 1);
    }
    benchmark::DoNotOptimize(text.data());
    return count;
  }

 private:
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  llama_sampler* sampler_ = nullptr;
};

// The service and the direct loop take turns answer by answer, the order alternating, so
// whatever else the machine does falls on both alike. The iteration time is the
// service's; "overhead" is the median of its time over the direct loop's for the
// neighbouring answer, minus one.
void BM_ServiceGenerateAgainstDirectLoop(benchmark::State& state) {
  if (auto loaded = t::LoadRuntimeOnce(); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  if (auto linked = t::LinkRuntime(Home() / "bin"); !linked) {
    state.SkipWithError(linked.error().message().c_str());
    return;
  }
  const auto threads = static_cast<int32_t>(state.range(0));
  auto service = llamalib::NewService({.installer = std::make_unique<BenchInstaller>(),
                                       .initialize_in_background = false,
                                       .chat_threads = threads});
  DirectLoop direct(threads);
  if (auto st = service->LoadChatModel(ModelPath()); !st || !direct.ok()) {
    state.SkipWithError(st ? "direct loop: model or context failed" : st.error().message().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double service_seconds = 0;
  double direct_seconds = 0;
  bool service_first = true;
  for (auto _ : state) {
    double s = 0;
    double d = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool service_turn = (turn == 0) == service_first;
      const auto start = Clock::now();
      bool done = false;
      if (service_turn) {
        auto text = service->Generate(kPrompt, kAnswerTokens + 1);
        done = text.has_value();
        if (done) benchmark::DoNotOptimize(text->data());
      } else {
        done = direct.Generate(kPrompt) == kAnswerTokens;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!done) {
        state.SkipWithError("generation failed");
        return;
      }
      (service_turn ? s : d) = seconds;
    }
    service_first = !service_first;
    ratios.push_back(s / d);
    service_seconds += s;
    direct_seconds += d;
    state.SetIterationTime(s);
  }
  std::sort(ratios.begin(), ratios.end());
  const auto answers = static_cast<double>(ratios.size());
  state.counters["service tokens/s"] = answers * kAnswerTokens / service_seconds;
  state.counters["direct tokens/s"] = answers * kAnswerTokens / direct_seconds;
  state.counters["overhead %"] = (ratios[ratios.size() / 2] - 1.0) * 100.0;
}

BENCHMARK(BM_ServiceGenerateAgainstDirectLoop)
    ->ArgName("threads")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(pelto::bench::SmokeOr(0.01, 10.0))
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
