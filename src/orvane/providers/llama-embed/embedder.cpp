/*
 * Turns texts into unit-length vectors with a local llama.cpp model, loaded either at once or on
 * demand. NewLlamaEmbedder checks the file, loads the model and makes a context; Embed then
 * tokenizes, truncates, decodes and normalises one text at a time under the lock that guards those
 * handles. DeferredEmbedder wraps such an embedder and creates it on the first Load or Embed that
 * finds the file. Its own lock covers loading and closing, not the embedding work, which relies on
 * the inner lock. Closing is final for both.
 */
#include "orvane/providers/llama-embed/embedder.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/mutex.h"
#include "hardware/hardware.h"
#include "logger/logger.h"
#include "paths/paths.h"

namespace pelto::orvane::providers::llama_embed {
namespace fs = std::filesystem;
namespace llama = llamalib::llama;

std::string ExpandPath(std::string_view path, const std::optional<std::string>& home) {
  if (!path.starts_with('~') || !home || home->empty()) return std::string(path);
  // The slashes must go because joining an absolute path would discard home: "/home/u" joined with
  // "/a" is "/a", but with "a" it is "/home/u/a". A bare "~" gives "/home/u/".
  std::string_view rest = path.substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return (fs::path(*home) / rest).string();
}

// The context and vocabulary depend on the model, so the three are released together. A null
// context is what marks the embedder as closed for GenerateEmbedding.
struct LlamaEmbedder::Handles {
  void FreeLocked() PELTO_REQUIRES(mu);
  // Frees the model when `err` is a runtime fault (llama::kErrRuntimeFault).
  base::Error UnloadOnFault(base::Error err) PELTO_REQUIRES(mu);

  base::Mutex mu;
  llama::Model model PELTO_GUARDED_BY(mu) = nullptr;
  llama::Context context PELTO_GUARDED_BY(mu) = nullptr;
  llama::Vocab vocab PELTO_GUARDED_BY(mu) = nullptr;
};

struct DeferredEmbedder::State {
  // Loads the model unless loaded or closed; see Load.
  base::Status LoadLocked(const LlamaConfig& config, int dimensions) PELTO_REQUIRES(mu);

  base::Mutex mu;
  // Set once by LoadLocked and not reset, even by Close, because Embed uses the bare pointer after
  // releasing the lock.
  std::unique_ptr<LlamaEmbedder> inner PELTO_GUARDED_BY(mu);
  bool closed PELTO_GUARDED_BY(mu) = false;
};

LlamaEmbedder::LlamaEmbedder() : handles_(std::make_unique<Handles>()) {}

// Fills the new embedder's guarded members before anyone else can see it: no lock needed.
base::Result<std::unique_ptr<LlamaEmbedder>> NewLlamaEmbedder(LlamaConfig* config) PELTO_NO_THREAD_SAFETY_ANALYSIS {
  if (config == nullptr) return base::Fail("config must not be nil");
  if (config->model_path.empty()) return base::Fail("model_path is required");
  // Done before the record is copied into the embedder, so the stored size is at least 1 and the
  // truncation in GenerateEmbedding can rely on it.
  if (config->context_size < 1) config->context_size = kDefaultContextSize;

  const std::string path = ExpandPath(config->model_path, paths::CurrentHost().home);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    base::Error cause(fmt::format("stat {}: {}", path, ec.message()));
    return base::Fail(base::Errorf("model file not found: {} ({})", path, cause));
  }

  auto model = llama::ModelLoadFromFile(path, llama::ModelDefaultParams());
  if (!model) return base::Fail(base::Errorf("failed to load embedding model from: {} ({})", path, model.error()));

  std::unique_ptr<LlamaEmbedder> embedder(new LlamaEmbedder());
  embedder->config_ = *config;
  // From here on the embedder owns the model, so an early return frees it through the destructor.
  embedder->handles_->model = *model;
  embedder->dimensions_ = llama::ModelNEmbd(*model);
  logger::Printf("Embedding model loaded: {} (dimensions: {})", fs::path(path).filename().string(),
                 embedder->dimensions_);

  // The model file decides how token vectors are pooled; only sizes and the embeddings
  // switch are ours. Batch sizes equal the context, so a truncated text is one batch.
  llama::ContextParams params = llama::ContextDefaultParams();
  params.n_ctx = static_cast<uint32_t>(config->context_size);
  params.n_batch = static_cast<uint32_t>(config->context_size);
  params.n_ubatch = static_cast<uint32_t>(config->context_size);
  params.embeddings = true;
  // A configured count is used as it is, even above the cap. Otherwise 8 detected cores give 4
  // threads, 2 give 2, and a detection result of 0 gives 1.
  const int threads =
      config->threads > 0 ? config->threads : std::clamp(hardware::DetectPhysicalCores(), 1, kDefaultThreadCap);
  params.n_threads = threads;
  params.n_threads_batch = threads;
  auto context = llama::InitFromModel(*model, params);
  if (!context) {
    // The destructor frees the model.
    return base::Fail(base::Errorf("failed to create context for embeddings: {}", context.error()));
  }
  embedder->handles_->context = *context;
  embedder->handles_->vocab = llama::ModelGetVocab(*model);
  // With rank pooling the context yields one score per classifier output instead of an embedding,
  // so the width can differ from dimensions_. GenerateEmbedding compares the two before it reads
  // any values.
  embedder->pooled_width_ = llama::PoolingType(*context) == LLAMA_POOLING_TYPE_RANK
                                ? llama::ModelNClsOut(*model)
                                : llama::ModelNEmbdOut(*model);
  return embedder;
}

LlamaEmbedder::~LlamaEmbedder() { (void)Close(); }

int LlamaEmbedder::Threads() {
  base::MutexLock lock(handles_->mu);
  return llama::NThreadsBatch(handles_->context);
}

// Waits for a text in progress, since GenerateEmbedding holds the same lock throughout. An Embed
// with texts left then fails on its next one.
base::Status LlamaEmbedder::Close() {
  base::MutexLock lock(handles_->mu);
  handles_->FreeLocked();
  return base::Ok();
}

// The context goes first because it uses the model. The vocabulary belongs to the model, so it is
// only cleared, not freed. The null checks let this run again after a fault has already unloaded
// everything.
void LlamaEmbedder::Handles::FreeLocked() {
  if (context != nullptr) {
    llama::Free(context);
    context = nullptr;
    logger::Print("Embedding context freed");
  }
  if (model != nullptr) {
    (void)llama::ModelFree(model);
    model = nullptr;
    vocab = nullptr;
    logger::Print("Embedding model freed");
  }
}

// Other errors pass through unchanged and leave the model loaded. After a fault the handles are
// null, so the next text is refused before it reaches the runtime.
base::Error LlamaEmbedder::Handles::UnloadOnFault(base::Error err) {
  if (!err.Is(llama::kErrRuntimeFault) || model == nullptr) return err;
  logger::Printf("⚠️  Unloading embedding model after a runtime fault: {}", err);
  FreeLocked();
  return base::Errorf("embedding model unloaded after a runtime fault: {}", err);
}

base::Result<std::vector<std::vector<float>>> LlamaEmbedder::Embed(const base::Ctx& ctx,
                                                                   const std::vector<std::string>& texts) {
  if (texts.empty()) return base::Fail("no texts provided");
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Checked between texts, so a cancelled call still finishes the text it is on.
    if (auto err = ctx.err()) return base::Fail(*err);
    auto vector = GenerateEmbedding(texts[i]);
    // The index counts from 0: a failure on the second text names text 1, and the vectors made so
    // far are dropped.
    if (!vector) return base::Fail(base::Errorf("failed to generate embedding for text {}: {}", i, vector.error()));
    vectors.push_back(std::move(*vector));
  }
  return vectors;
}

// Holds the lock from the closed check to the final copy, because the context's memory and its
// pooled output are shared by all callers.
base::Result<std::vector<float>> LlamaEmbedder::GenerateEmbedding(std::string_view text) {
  base::MutexLock lock(handles_->mu);
  if (text.empty()) return base::Fail("empty text provided");
  if (handles_->context == nullptr) return base::Fail("embedder is closed");

  auto tokenized = llama::Tokenize(handles_->vocab, text, true, true);
  if (!tokenized) return base::Fail(handles_->UnloadOnFault(base::Errorf("failed to tokenize text: {}", tokenized.error())));
  std::vector<llama::Token> tokens = std::move(*tokenized);
  if (tokens.empty()) return base::Fail(fmt::format("failed to tokenize text: {:?}", text));
  const auto context_size = static_cast<size_t>(config_.context_size);
  // Tokens are cut from the end. The context was made with this size for its batches too, so a
  // longer text would not fit in one.
  if (tokens.size() > context_size) {
    logger::Printf("Text has {} tokens, truncating to {} tokens", tokens.size(), context_size);
    tokens.resize(context_size);
  }
  // A second limit, the length the model was trained on, applies after the first: 3000 tokens with
  // a context of 2048 and a trained length of 512 are cut to 2048, then to 512. A model that
  // reports no length is taken as 2048.
  int32_t trained = llama::ModelNCtxTrain(handles_->model);
  if (trained <= 0) trained = kDefaultContextSize;
  if (tokens.size() > static_cast<size_t>(trained)) {
    logger::Printf("Input text too long ({} tokens), truncating to model context size ({})", tokens.size(), trained);
    tokens.resize(static_cast<size_t>(trained));
  }

  // Each text is decoded alone from position 0: what an earlier text left in the memory
  // would otherwise sit in the same sequence and be pooled with it.
  llama::MemoryClear(llama::GetMemory(handles_->context), true);
  auto status = llama::Decode(handles_->context, llama::BatchGetOne(tokens));
  // Decoding can fail with an error or with a nonzero status. The message shows the status, or -1
  // when there is none; a bare status is no runtime fault and leaves the model loaded.
  if (!status || *status != 0) {
    base::Error cause = status ? base::Error(fmt::format("decode returned {}", *status)) : status.error();
    return base::Fail(
        handles_->UnloadOnFault(base::Errorf("failed to decode tokens: error code {} ({})", status.value_or(-1), cause)));
  }

  // Must come before the read below, which takes dimensions_ values: a narrower pooled output
  // would be read past its end.
  if (pooled_width_ != dimensions_) {
    base::Error cause(fmt::format("pooled embedding has {} values, not {}", pooled_width_, dimensions_));
    return base::Fail(base::Errorf("failed to get embeddings from context: {}", cause));
  }
  auto pooled = llama::GetEmbeddingsSeq(handles_->context, 0, dimensions_);
  if (!pooled) {
    return base::Fail(handles_->UnloadOnFault(base::Errorf("failed to get embeddings from context: {}", pooled.error())));
  }
  if (pooled->empty()) {
    base::Error cause("the model pools no embedding for the sequence");
    return base::Fail(base::Errorf("failed to get embeddings from context: {}", cause));
  }

  // Scales the vector to length 1, summing in double to limit rounding. For (3, 4) the sum is 25
  // and the factor 0.2, giving (0.6, 0.8). A zero sum is skipped because dividing by it would turn
  // the zeros into NaN.
  double sum = 0;
  for (float v : *pooled) sum += static_cast<double>(v) * static_cast<double>(v);
  std::vector<float> vector(pooled->begin(), pooled->end());
  if (sum != 0) {
    const auto factor = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& v : vector) v *= factor;
  }
  return vector;
}

DeferredEmbedder::DeferredEmbedder(LlamaConfig config, int dimensions,
                                   std::function<base::Status(const base::Ctx&)> runtime_ready)
    : config_(std::move(config)),
      dimensions_(dimensions),
      runtime_ready_(std::move(runtime_ready)),
      state_(std::make_unique<State>()) {}

// Defined here because State is complete only in this file; destroying it also destroys the inner
// embedder, which frees its handles.
DeferredEmbedder::~DeferredEmbedder() = default;

base::Status DeferredEmbedder::Close() {
  base::MutexLock lock(state_->mu);
  // Set even when nothing is loaded yet, so that a later Load or Embed cannot bring the model in.
  state_->closed = true;
  if (state_->inner) (void)state_->inner->Close();
  return base::Ok();
}

bool DeferredEmbedder::Loaded() {
  base::MutexLock lock(state_->mu);
  // Stays true after Close, since the inner embedder is closed but kept.
  return state_->inner != nullptr;
}

base::Status DeferredEmbedder::Load() {
  base::MutexLock lock(state_->mu);
  return state_->LoadLocked(config_, dimensions_);
}

base::Status DeferredEmbedder::State::LoadLocked(const LlamaConfig& wanted, int dimensions) {
  // Tested before inner, because after Close a loaded embedder is still there and would otherwise
  // count as ready.
  if (closed) return base::Fail("embedder is closed");
  if (inner) return base::Ok();
  const std::string path = ExpandPath(wanted.model_path, paths::CurrentHost().home);
  std::error_code ec;
  // A missing file changes no state, so each later call looks again.
  if (!fs::is_regular_file(path, ec)) return base::Fail(fmt::format("embedding model not downloaded yet: {}", path));
  // NewLlamaEmbedder may write the default context size back, so it gets a copy and the caller's
  // record stays as it was.
  LlamaConfig config = wanted;
  PELTO_ASSIGN_OR_RETURN(auto loaded, NewLlamaEmbedder(&config));
  // On a mismatch the local owner frees the model on return and inner stays null, so the next call
  // loads and checks the file afresh.
  if (loaded->Dimensions() != dimensions) {
    return base::Fail(fmt::format("embedding model {} gives {} dimensions, expected {}", path, loaded->Dimensions(),
                                  dimensions));
  }
  logger::Printf("Embedder initialized once its model arrived: {} (dims: {})", fs::path(path).filename().string(),
                 dimensions);
  inner = std::move(loaded);
  return base::Ok();
}

base::Result<std::vector<std::vector<float>>> DeferredEmbedder::Embed(const base::Ctx& ctx,
                                                                      const std::vector<std::string>& texts) {
  // Waited for without the lock, so that Close never waits for the runtime.
  if (runtime_ready_) PELTO_TRY(runtime_ready_(ctx));
  base::MutexLock lock(state_->mu);
  // Loading under the lock means that concurrent first calls load the model once; the others wait
  // and find it ready.
  PELTO_TRY(state_->LoadLocked(config_, dimensions_));
  // The inner embedder serialises its own texts; holding our lock would only add a wait.
  LlamaEmbedder* inner = state_->inner.get();
  // The pointer stays valid after this because inner is not replaced or reset while the State
  // lives. If Close comes in between, the inner embedder reports that it is closed.
  lock.unlock();
  return inner->Embed(ctx, texts);
}

}  // namespace pelto::orvane::providers::llama_embed
