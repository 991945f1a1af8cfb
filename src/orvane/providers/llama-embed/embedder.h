// Text embeddings from a GGUF embedding model run by the local llama.cpp runtime.
//
// LlamaEmbedder owns its own model and context, apart from the runtime service's model
// slots; the runtime libraries must be loaded (llamalib::loader::Load and Init) before one
// is made. Embed may be called from any thread: one lock serialises single texts, so two
// concurrent calls interleave text by text on the one context. Dimensions never changes
// and takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "orvane/llamalib/llama/llama.h"

namespace pelto::orvane::providers::llama_embed {

// What the knowledge base embeds through; the embedding cache implements it too.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // Releases what the embedder holds; later calls of Embed fail.
  virtual base::Status Close() = 0;
  // The length of every vector Embed returns.
  virtual int Dimensions() const = 0;
  // One vector per text, in order; on any error no vectors at all.
  virtual base::Result<std::vector<std::vector<float>>> Embed(const base::Ctx& ctx,
                                                               const std::vector<std::string>& texts) = 0;
};

struct LlamaConfig {
  std::string model_path;  // a leading "~" stands for the home folder
  int context_size = 0;    // tokens; below 1 means 2048 (written back into the record)
  // Threads of the context (each text is one batch, so they are its batch threads); below
  // 1: the physical cores, at most kDefaultThreadCap. The runtime's own default is four
  // whatever the machine.
  int threads = 0;
};

inline constexpr int kDefaultContextSize = 2048;
inline constexpr int kDefaultThreadCap = 4;

class LlamaEmbedder final : public Embedder {
 public:
  ~LlamaEmbedder() override;
  LlamaEmbedder(const LlamaEmbedder&) = delete;
  LlamaEmbedder& operator=(const LlamaEmbedder&) = delete;

  // Always succeeds; a second call does nothing.
  base::Status Close() override;
  int Dimensions() const override { return dimensions_; }
  // The threads the context runs a text on; 0 once closed.
  int Threads();
  // Vectors of unit length (an all-zero one stays zero). Errors: "no texts provided";
  // the context's own error when it is done before a text; "failed to generate embedding
  // for text <i>: <cause>". When the runtime threw on the model (a damaged file), the
  // embedder closes itself: the cause says "embedding model unloaded after a runtime
  // fault: ...", and later texts get "embedder is closed".
  base::Result<std::vector<std::vector<float>>> Embed(const base::Ctx& ctx,
                                                       const std::vector<std::string>& texts) override;

 private:
  friend base::Result<std::unique_ptr<LlamaEmbedder>> NewLlamaEmbedder(LlamaConfig* config);
  LlamaEmbedder();
  base::Result<std::vector<float>> GenerateEmbedding(std::string_view text);

  LlamaConfig config_;
  // The model, its context and vocabulary under the lock that serialises texts.
  struct Handles;
  const std::unique_ptr<Handles> handles_;
  int32_t dimensions_ = 0;
  int32_t pooled_width_ = 0;  // what the context pools into, checked against dimensions_
};

// Loads the model and makes its context. Errors: "config must not be nil",
// "model_path is required", "model file not found: <path> (<cause>)", "failed to load
// embedding model from: <path> (<cause>)", "failed to create context for embeddings:
// <cause>". Nothing is left allocated on failure.
base::Result<std::unique_ptr<LlamaEmbedder>> NewLlamaEmbedder(LlamaConfig* config);

// An embedder for a model that may not be there yet (its download still running at the
// first start): made at once with the model's known width, it loads the model when told
// the download has finished (Load), or else on the first Embed that finds the file, and
// keeps it from then on. Until then every Embed
// fails with "embedding model not downloaded yet: <path>"; a model of another width fails
// with "embedding model <path> gives <n> dimensions, expected <m>" and is not kept.
// Given `runtime_ready`, Embed first waits on it under the caller's context (the runtime
// libraries may still be loading) and fails with its error. Thread-safe like
// LlamaEmbedder; Close ends it for good.
class DeferredEmbedder final : public Embedder {
 public:
  DeferredEmbedder(LlamaConfig config, int dimensions,
                   std::function<base::Status(const base::Ctx&)> runtime_ready = {});
  ~DeferredEmbedder() override;
  base::Status Close() override;
  int Dimensions() const override { return dimensions_; }
  base::Result<std::vector<std::vector<float>>> Embed(const base::Ctx& ctx,
                                                       const std::vector<std::string>& texts) override;
  // Loads the model now, unless loaded already (the first start calls it when the
  // download has finished, so the first embedding waits for no load). The errors of Embed's
  // load; "embedder is closed" after Close.
  base::Status Load();
  // True once the model is loaded.
  bool Loaded();

 private:
  LlamaConfig config_;
  const int dimensions_;
  const std::function<base::Status(const base::Ctx&)> runtime_ready_;
  // The loaded embedder and the closed mark, under their lock.
  struct State;
  const std::unique_ptr<State> state_;
};

// `path` with a leading "~" replaced by `home` ("~/a" and "~a" both land in home); any
// other path, or an unknown home, leaves it unchanged.
std::string ExpandPath(std::string_view path, const std::optional<std::string>& home);

}  // namespace pelto::orvane::providers::llama_embed
