// The vision slot: a vision-language model with its projector, which turns an image and a
// question into model input, and the descriptions it generates.
#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "builtin/settings.h"
#include "logger/logger.h"
#include "orvane/llamalib/installer/catalog.h"
#include "orvane/llamalib/internal/service_impl.h"
#include "orvane/llamalib/service.h"

namespace pelto::orvane::llamalib {
namespace fs = std::filesystem;
namespace {

// The size asked for; ContextSizeFor settles the one that is used.
constexpr uint32_t kVisionContextSize = 16384;
// Must not be below kImageBatchSize: the runtime does not accept a decode larger than the
// context's n_batch.
constexpr uint32_t kVisionBatchSize = 2048;
// Image input goes to the model in batches of this many tokens.
constexpr int32_t kImageBatchSize = 512;
// All bits set: the runtime draws a fresh seed for each chain.
constexpr uint32_t kDefaultSeed = 4294967295u;

inline constexpr base::Sentinel kErrVLModelNotLoaded{"VL model not loaded"};

std::string BaseName(std::string_view path) { return fs::path(path).filename().string(); }

// Only absence counts here: a file that cannot be examined is left for the load to report.
bool FileExists(std::string_view path) {
  // For a missing file exists() returns false and leaves ec clear, so the result is false. If the
  // look-up itself fails ec is set and the result is true. The left operand runs first, so ec is
  // read after it has been set.
  std::error_code ec;
  return fs::exists(fs::path(path), ec) || ec;
}

llama::Sampler NewVisionSampler() {
  llama::Sampler chain = llama::SamplerChainInit(llama::SamplerChainDefaultParams());
  if (chain == nullptr) return nullptr;
  // The chain owns the samplers added to it and runs them in this order. Top-k leaves at most 40
  // candidates and top-p cuts those down by probability before the temperature sharpens them.
  llama::SamplerChainAdd(chain, llama::SamplerInitTopK(40));
  llama::SamplerChainAdd(chain, llama::SamplerInitTopP(0.95f, 1));
  // Descriptions should say what is there, not invent: a low temperature.
  llama::SamplerChainAdd(chain, llama::SamplerInitTempExt(0.1f, 0.0f, 1.0f));
  // Must come last: it draws the one token from the candidates the others left.
  llama::SamplerChainAdd(chain, llama::SamplerInitDist(kDefaultSeed));
  return chain;
}

// The marker shows the tokenizer where the image goes. It expects one marker for each bitmap, and
// DescribeBitmap passes a single bitmap.
std::string BytesPrompt(std::string_view question) {
  return "Here is an image: " + mtmd::DefaultMarker() + "\n\n" + std::string(question);
}

// Frees what it holds on every way out.
struct BitmapHolder {
  // The holder must not be copied, as both copies would free the same handle.
  mtmd::Bitmap bitmap;
  ~BitmapHolder() { mtmd::BitmapFree(bitmap); }
};
struct ChunksHolder {
  mtmd::InputChunks chunks;
  ~ChunksHolder() { mtmd::InputChunksFree(chunks); }
};

}  // namespace

// Lists the .gguf files of models_dir and tries three rules in turn: the catalog's pairing, a name
// built from the model's, then any projector at all. For a model "Pix-2B.gguf" the second rule
// accepts "mmproj-pix-2b-f16.gguf" in any mix of cases.
base::Result<std::string> FindProjectorForModel(std::string_view model_path, std::string_view models_dir,
                                                const builtin::Settings& settings) {
  std::string model_name = BaseName(model_path);
  if (model_name.ends_with(".gguf")) model_name.resize(model_name.size() - 5);

  std::error_code ec;
  std::vector<std::string> names;
  // Uses the forms that report through ec instead of throwing. An error ends the loop, and the
  // check after it fails the call, so the choice is not made from a half-read folder.
  for (fs::directory_iterator it(fs::path(models_dir), ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that an entry whose type cannot be read does not end the scan; its
    // name stays in the running.
    std::error_code kind;
    if (it->is_directory(kind)) continue;
    std::string name = it->path().filename().string();
    if (base::ToLower(name).ends_with(".gguf")) names.push_back(std::move(name));
  }
  if (ec) {
    return base::Fail(base::Errorf("failed to read models directory: {}",
                                   base::Error(fmt::format("open {}: {}", models_dir, ec.message()))));
  }
  // Directory order is unspecified. Sorting makes the choice repeatable: among several matches the
  // first in byte order wins.
  std::sort(names.begin(), names.end());
  auto in_folder = [&](const std::string& name) { return (fs::path(models_dir) / name).string(); };

  // A catalog model's projector keeps the name of its download address, which the name
  // rules below cannot tell from another size's projector.
  if (auto spec = installer::VLModelSpecForFile(BaseName(model_path), settings); spec && !spec->projector_url.empty()) {
    const std::string paired = installer::LastPathSegment(spec->projector_url);
    // The comparison is exact, case included. A projector that is not in the folder leaves the
    // choice to the name rules.
    if (std::find(names.begin(), names.end(), paired) != names.end()) return in_folder(paired);
  }
  const std::string own = "mmproj-" + base::ToLower(model_name);
  for (const auto& name : names) {
    if (base::ToLower(name).starts_with(own)) return in_folder(name);
  }
  // The last resort accepts any name that starts with "mmproj", so a folder with a single
  // projector works whatever the file is called.
  for (const auto& name : names) {
    if (base::ToLower(name).starts_with("mmproj")) return in_folder(name);
  }
  return base::Fail(fmt::format("no matching projector file found for model {}", model_name));
}

base::Result<std::string> Service::Impl::SelectBestVLModel() const {
  auto models = installer_->GetAvailableVLModels();
  if (!models) return base::Fail(base::Errorf("failed to get available VL models: {}", models.error()));
  // front() below is undefined on an empty list, so this case has to leave first.
  if (models->empty()) {
    return base::Fail(fmt::format("no VL models found in {}. Run AutoDownloadRecommendedVLModel() first",
                                  installer_->GetModelsDirectory()));
  }
  // The installer's order decides which model is best; nothing is compared here.
  return models->front();
}

// Fills the slot in the order its parts depend on each other: model, projector, multimodal
// context, text context, sampler. The lock is held throughout, so no image call sees a half-filled
// slot, and a failure after the model has loaded frees what was already set up.
base::Status Service::Impl::LoadVLModel(std::string_view given_path) {
  base::MutexLock lock(vl_mu_);
  PELTO_TRY(EnsureLibrary());
  // The runtime loads without its multimodal library; only the vision slot needs it.
  if (!mtmd::Loaded()) return base::Fail("failed to load VL model: the mtmd library is not loaded");
  std::string path(given_path);
  if (path.empty()) {
    auto best = SelectBestVLModel();
    if (!best) return base::Fail(base::Errorf("failed to auto-select VL model: {}", best.error()));
    path = *best;
    logger::Printf("🤖 Auto-selected VL model: {}", path);
  }
  // The last check before the old model is given up. A failure up to here leaves it loaded; a
  // later one leaves the slot empty.
  if (!FileExists(path)) return base::Fail(fmt::format("VL model file not found: {}", path));

  if (vl_mtmd_ctx_ != nullptr) logger::Printf("♻️  Unloading previous VL multimodal context...");
  // The old model goes before the new one is read, so the two are not held in memory together.
  FreeVisionSlot();
  vl_model_path_.clear();

  logger::Printf("📥 Loading VL model: {}", BaseName(path));
  auto model = llama::ModelLoadFromFile(path, llama::ModelDefaultParams());
  // Nothing to free here, since the slot was emptied above and the new model did not load.
  if (!model) return base::Fail(base::Errorf("failed to load VL model from file: {}", model.error()));
  vl_model_ = *model;
  vl_vocab_ = llama::ModelGetVocab(vl_model_);

  // The search covers the installer's models folder, not the folder of `path`, so a model loaded
  // from elsewhere still needs its projector there.
  auto projector = FindProjectorForModel(path, installer_->GetModelsDirectory(), *settings_);
  if (!projector) {
    FreeVisionSlot();
    return base::Fail(base::Errorf("failed to find projector file: {}", projector.error()));
  }
  logger::Printf("📱 Found projector: {}", BaseName(*projector));

  mtmd::ContextParams mparams = mtmd::ContextParamsDefault();
  mparams.use_gpu = true;
  auto mctx = mtmd::InitFromFile(*projector, vl_model_, mparams);
  if (!mctx) {
    FreeVisionSlot();
    return base::Fail(base::Errorf("failed to initialize MTMD context: {}", mctx.error()));
  }
  vl_mtmd_ctx_ = *mctx;
  // A projector can load and still not handle images, for example one made for audio, so this is
  // asked separately.
  if (!mtmd::SupportVision(vl_mtmd_ctx_)) {
    FreeVisionSlot();
    return base::Fail("model does not support vision");
  }

  llama::ContextParams params = llama::ContextDefaultParams();
  params.n_ctx = ContextSizeFor(vl_model_, kVisionContextSize, "Vision");
  params.n_batch = kVisionBatchSize;
  params.n_threads = chat_threads_;
  params.n_threads_batch = chat_threads_;
  auto context = llama::InitFromModel(vl_model_, params);
  if (!context) {
    FreeVisionSlot();
    return base::Fail(base::Errorf("failed to create VL context: {}", context.error()));
  }
  vl_context_ = *context;
  vl_sampler_ = NewVisionSampler();
  // Set only at the end, so a path is reported only for a load that went all the way through.
  vl_model_path_ = path;
  logger::Printf("✅ VL model loaded successfully: {}", BaseName(path));
  return base::Ok();
}

// The answer may be out of date once the lock is released, so the image calls test the same three
// pointers again under their own lock.
bool Service::Impl::IsVLModelLoaded() const {
  base::MutexLock lock(vl_mu_);
  return vl_model_ != nullptr && vl_context_ != nullptr && vl_mtmd_ctx_ != nullptr;
}

std::string Service::Impl::GetLoadedVLModel() const {
  base::MutexLock lock(vl_mu_);
  // Returned as a copy made under the lock. It is empty after a failed load, because LoadVLModel
  // clears it before it starts on the new model.
  return vl_model_path_;
}

// Evaluates prompt and image, then generates one token at a time and passes its text to on_piece.
// The caller must hold vl_mu_, must have checked that the slot is filled, and keeps ownership of
// the bitmap. An end token, max_tokens reached and on_piece returning false all count as success.
// A null ctx means the run cannot be cancelled.
base::Status Service::Impl::DescribeBitmap(const base::Ctx* ctx, mtmd::Bitmap bitmap, std::string_view prompt,
                                           int32_t max_tokens, const std::function<bool(std::string_view)>& on_piece) {
  const mtmd::InputText text = mtmd::NewInputText(prompt, true, true);
  ChunksHolder chunks{mtmd::InputChunksInit()};
  auto tokenized = mtmd::Tokenize(vl_mtmd_ctx_, chunks.chunks, text, std::span(&bitmap, 1));
  if (!tokenized) return base::Fail(base::Errorf("failed to tokenize input with image: {}", tokenized.error()));
  // Success has two layers: the call must return a value, and that value, the runtime's status,
  // must be 0. Evaluation and decoding below follow the same pattern.
  if (*tokenized != 0) return base::Fail("failed to tokenize input with image");
  // Drops the previous question and answer from the context. Without this the new prompt, which
  // starts at position 0, would clash with what is still stored there.
  llama::MemoryClear(llama::GetMemory(vl_context_), true);
  llama::Pos past = 0;
  // The `true` asks for the logits of the last prompt token, which the first sampling step below
  // reads. Evaluation starts at position 0 in sequence 0.
  auto evaluated = mtmd::HelperEvalChunks(vl_mtmd_ctx_, vl_context_, chunks.chunks, 0, 0, kImageBatchSize, true, &past);
  if (!evaluated) return base::Fail(base::Errorf("failed to process multimodal input: {}", evaluated.error()));
  if (*evaluated != 0) return base::Fail("failed to process multimodal input");
  // With max_tokens 0 or less the prompt is still evaluated, but no text is produced and the
  // result is success.
  for (int32_t i = 0; i < max_tokens; ++i) {
    // Cancellation is noticed between tokens only; the evaluation of the image above runs to its
    // end.
    if (ctx != nullptr) PELTO_TRY(ctx->Check());
    auto sampled = llama::SamplerSample(vl_sampler_, vl_context_, -1);
    if (!sampled) return base::Fail(base::Errorf("failed to sample token: {}", sampled.error()));
    llama::Token next = *sampled;
    if (next < 0) return base::Fail("failed to sample token");
    // Tested before rendering, so the end token's own text does not reach on_piece.
    if (llama::VocabIsEOG(vl_vocab_, next)) break;
    auto piece = llama::TokenPiece(vl_vocab_, next);
    if (!piece) return base::Fail(base::Errorf("failed to render token: {}", piece.error()));
    // The piece is delivered before its token is decoded, so a callback that stops here saves that
    // decode.
    if (!on_piece(*piece)) break;
    // Such a batch carries no positions: the runtime continues from the last one in the context's
    // memory. The decode also yields the logits for the next round.
    auto decoded = llama::Decode(vl_context_, llama::BatchGetOne(std::span(&next, 1)));
    if (!decoded) return base::Fail(base::Errorf("failed to decode token: {}", decoded.error()));
    if (*decoded != 0) {
      return base::Fail(base::Errorf("failed to decode token: {}", base::Error(fmt::format("decode returned status {}", *decoded))));
    }
  }
  return base::Ok();
}

base::Result<std::string> Service::Impl::ProcessImageWithText(std::string_view image_path, std::string_view question,
                                                              int32_t max_tokens) {
  // Held until the description is finished, so a load cannot swap the model midway; other vision
  // calls wait for that long.
  base::MutexLock lock(vl_mu_);
  if (vl_model_ == nullptr || vl_context_ == nullptr || vl_mtmd_ctx_ == nullptr) return base::Fail(kErrVLModelNotLoaded);
  if (!FileExists(image_path)) return base::Fail(fmt::format("image file not found: {}", image_path));
  logger::Printf("🖼️  Processing image: {}", BaseName(image_path));
  logger::Printf("💬 Prompt: {}", question);
  // Declared after the lock, so the bitmap is freed while the lock is still held.
  BitmapHolder bitmap{mtmd::BitmapInitFromFile(vl_mtmd_ctx_, image_path)};
  if (bitmap.bitmap == nullptr) return base::Fail("failed to load image");
  // Adds a fixed instruction after the question. The calls that take image bytes send the question
  // alone.
  const std::string prompt = BytesPrompt(question) + "\n\nDescribe what you see in detail.";
  std::string out;
  // Passes no context, so this call runs until the model or max_tokens ends it. On failure the
  // text gathered so far is dropped.
  auto described = DescribeBitmap(nullptr, bitmap.bitmap, prompt, max_tokens, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!described) return base::Fail(UnloadVisionModelOnFault(described.error()));
  logger::Printf("✅ Image processed successfully");
  return out;
}

// Returns text and status side by side because both can be set: a run cancelled after five tokens
// gives five pieces of text and the error.
Service::TextAndError Service::Impl::ProcessImageBytesWithText(const base::Ctx& ctx, std::span<const unsigned char> image,
                                                               std::string_view question, int32_t max_tokens) {
  base::MutexLock lock(vl_mu_);
  if (vl_model_ == nullptr || vl_context_ == nullptr || vl_mtmd_ctx_ == nullptr) {
    return {.text = {}, .status = base::Fail(kErrVLModelNotLoaded)};
  }
  if (image.empty()) return {.text = {}, .status = base::Fail("empty image data")};
  logger::Printf("🖼️  Processing image bytes ({} bytes)", image.size());
  logger::Printf("💬 Prompt: {}", question);
  BitmapHolder bitmap{mtmd::BitmapInitFromBuf(vl_mtmd_ctx_, image)};
  if (bitmap.bitmap == nullptr) return {.text = {}, .status = base::Fail("failed to load image from bytes")};
  std::string out;
  base::Status st = DescribeBitmap(&ctx, bitmap.bitmap, BytesPrompt(question), max_tokens, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!st) {
    // An ended context keeps what was generated; any other failure gives no text.
    if (!ctx.Check()) return {.text = std::move(out), .status = std::move(st)};
    // Reached only while the context is still live, so a cancelled call does not go through
    // UnloadVisionModelOnFault.
    return {.text = {}, .status = base::Fail(UnloadVisionModelOnFault(st.error()))};
  }
  logger::Printf("✅ Image bytes processed successfully");
  return {.text = std::move(out), .status = base::Ok()};
}

// Pieces go straight to the callback, so those sent before a failure stay with the caller and only
// the status tells of it. The callback runs with vl_mu_ held: a slow one delays the other vision
// calls, and it should not make one itself. Returning false ends the stream as a success.
base::Status Service::Impl::ProcessImageBytesWithTextStream(const base::Ctx& ctx, std::span<const unsigned char> image,
                                                            std::string_view question, int32_t max_tokens,
                                                            const TokenCallback& callback) {
  base::MutexLock lock(vl_mu_);
  logger::Printf("🖼️  Processing image bytes with streaming ({} bytes)", image.size());
  if (vl_model_ == nullptr || vl_context_ == nullptr || vl_mtmd_ctx_ == nullptr) return base::Fail(kErrVLModelNotLoaded);
  if (image.empty()) return base::Fail("empty image data");
  logger::Printf("💬 Prompt: {}", question);
  BitmapHolder bitmap{mtmd::BitmapInitFromBuf(vl_mtmd_ctx_, image)};
  if (bitmap.bitmap == nullptr) return base::Fail("failed to load image from bytes");
  if (auto st = DescribeBitmap(&ctx, bitmap.bitmap, BytesPrompt(question), max_tokens, callback); !st) {
    return base::Fail(UnloadVisionModelOnFault(st.error()));
  }
  logger::Printf("✅ Image bytes streaming completed");
  return base::Ok();
}

// Does not take vl_mu_, so a loaded model can go on answering during the download. Nothing is
// loaded here; LoadVLModel with an empty path then picks from the installer's list.
base::Status Service::Impl::AutoDownloadRecommendedVLModel(const base::Ctx& ctx) {
  logger::Printf("📦 Auto-downloading VL model...");
  if (auto st = installer_->AutoDownloadRecommendedVLModel(ctx); !st) {
    return base::Fail(base::Errorf("failed to download VL model: {}", st.error()));
  }
  return AutoDownloadRecommendedVLProjector();
}

base::Status Service::Impl::AutoDownloadRecommendedVLProjector() {
  logger::Printf("✅ VL projector files should be available with the model");
  return base::Ok();
}

}  // namespace pelto::orvane::llamalib
