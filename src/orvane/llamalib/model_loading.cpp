// Filling the chat and embedding slots, and choosing the chat model.
#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "logger/logger.h"
#include "orvane/llamalib/internal/service_impl.h"
#include "orvane/llamalib/service.h"

namespace pelto::orvane::llamalib {
namespace fs = std::filesystem;
namespace {

// The chat size is only the wanted one, which ContextSizeFor may lower or a setting replace; the
// embedding size is used as it stands. The batch sizes limit how many tokens one decode call may
// take.
constexpr uint32_t kChatContextSize = 16384;
constexpr uint32_t kChatBatchSize = 2048;
constexpr uint32_t kEmbeddingContextSize = 2048;
constexpr uint32_t kEmbeddingBatchSize = 512;
// All bits set: the runtime draws a fresh seed for each chain.
constexpr uint32_t kDefaultSeed = 4294967295u;

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool IsModelFileName(std::string_view lower_name) { return lower_name.ends_with(".gguf"); }

// Embedding, vision and projector files share the folder with the chat models.
bool IsChatCandidateName(std::string_view lower_name) {
  // Matched anywhere in the lower-cased name, so callers must pass it through Lower first. The
  // separators around "vl" keep those two letters inside a longer word from excluding a chat
  // model.
  static constexpr std::array<std::string_view, 7> kOthers = {"embedding", "embed",     "-vl-",     "_vl_",
                                                              "qwen3-vl",  "mmproj",    "projector"};
  return IsModelFileName(lower_name) &&
         std::none_of(kOthers.begin(), kOthers.end(), [&](std::string_view o) { return Contains(lower_name, o); });
}

// The folder's entries in name order.
base::Result<std::vector<fs::directory_entry>> ReadFolder(const fs::path& folder) {
  // The error_code forms keep the iterator from throwing. An error part way through fails the
  // whole read, so callers do not get a partial list.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail(base::Error(fmt::format("open {}: {}", folder.string(), ec.message())));
  // Directory iteration has no fixed order. Sorting makes the model list repeatable and decides
  // which file wins a tie in SelectBestModel.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return entries;
}

bool IsFolder(const fs::directory_entry& entry) {
  // An entry that cannot be examined counts as not a folder; SelectBestModel then drops it when
  // its size cannot be read either.
  std::error_code ec;
  return entry.is_directory(ec);
}

std::string BaseName(std::string_view path) { return fs::path(path).filename().string(); }

// Only absence counts here: a file that cannot be examined is left for the load to report.
bool FileExists(std::string_view path) {
  std::error_code ec;
  // exists() gives false both for absence and for an error, and ec tells them apart: a missing
  // file leaves it clear, while a denied look-up sets it and so gives true.
  return fs::exists(fs::path(path), ec) || ec;
}

llama::Sampler NewChatSampler() {
  // The chain applies its samplers in the order they are added and owns them from then on. Top-k
  // keeps 40 candidates, top-p trims those to 0.95 of the probability but leaves at least one,
  // temperature rescales the rest, and the dist sampler draws the token, so it has to come last.
  llama::Sampler chain = llama::SamplerChainInit(llama::SamplerChainDefaultParams());
  if (chain == nullptr) return nullptr;
  llama::SamplerChainAdd(chain, llama::SamplerInitTopK(40));
  llama::SamplerChainAdd(chain, llama::SamplerInitTopP(0.95f, 1));
  llama::SamplerChainAdd(chain, llama::SamplerInitTempExt(0.8f, 0.0f, 1.0f));
  llama::SamplerChainAdd(chain, llama::SamplerInitDist(kDefaultSeed));
  return chain;
}

}  // namespace

// Adds up points for size, quantisation, chat tuning and family. For example,
// "qwen3-8b-instruct-q4_k_m.gguf" at 4800 MiB scores 100 + 20 + 30 + 150 = 300. The name must
// already be lower case.
int ScoreChatModel(std::string_view lower_name, uint64_t size_bytes) {
  const uint64_t mib = size_bytes / 1048576;
  int score = mib >= 4000 ? 100 : mib >= 2000 ? 50 : mib >= 1000 ? 25 : 10;
  // Only the first tag found counts, from the highest points down.
  for (const auto& [tag, points] : {std::pair{"q8", 50}, {"q6", 40}, {"q5", 30}, {"q4", 20}}) {
    if (Contains(lower_name, tag)) {
      score += points;
      break;
    }
  }
  if (Contains(lower_name, "instruct") || Contains(lower_name, "chat")) score += 30;
  // The order matters, as the first match ends the search: a name holding both "llama" and
  // "nemotron" gets 250, not 100 or 350.
  static constexpr std::array<std::pair<std::string_view, int>, 6> kFamilies = {
      {{"orchestrator", 250}, {"nemotron", 250}, {"openthinker", 200}, {"qwen3", 150}, {"llama", 100}, {"mistral", 80}}};
  for (const auto& [family, points] : kFamilies) {
    if (Contains(lower_name, family)) {
      score += points;
      break;
    }
  }
  return score;
}

base::Result<std::string> Service::Impl::SelectBestModel() const {
  const fs::path folder = installer_->GetModelsDirectory();
  // Creating the folder first means that a fresh installation is told that no models were found,
  // not that the folder could not be read.
  if (auto made = base::RealFileSystem().MkdirAll(folder.string(), 0700); !made) {
    return base::Fail(base::Errorf("failed to create models directory: {}", made.error()));
  }
  auto entries = ReadFolder(folder);
  if (!entries) return base::Fail(base::Errorf("failed to read models directory: {}", entries.error()));

  std::error_code ec;
  std::string best_path;
  int best_score = 0;
  for (const auto& entry : *entries) {
    const std::string lower = Lower(entry.path().filename().string());
    if (IsFolder(entry) || !IsChatCandidateName(lower)) continue;
    // A file whose size cannot be read, such as a dangling link, is passed over without failing
    // the whole choice.
    const uint64_t size = entry.file_size(ec);
    if (ec) continue;
    const int score = ScoreChatModel(lower, size);
    // Strictly higher only: on equal scores the first by name stays.
    if (best_path.empty() || score > best_score) {
      best_path = entry.path().string();
      best_score = score;
    }
  }
  if (best_path.empty()) return base::Fail(fmt::format("no GGUF models found in {}", folder.string()));
  return best_path;
}

base::Result<std::vector<std::string>> Service::Impl::GetAvailableModels() const {
  const fs::path folder = installer_->GetModelsDirectory();
  std::error_code ec;
  // A folder that does not exist yet is an empty list, not an error, and is not created here. The
  // list goes by extension alone, so embedding and projector files appear in it too.
  if (!fs::exists(folder, ec) && !ec) return std::vector<std::string>{};
  auto entries = ReadFolder(folder);
  if (!entries) return base::Fail(base::Errorf("failed to read models directory: {}", entries.error()));
  std::vector<std::string> paths;
  for (const auto& entry : *entries) {
    if (!IsFolder(entry) && IsModelFileName(Lower(entry.path().filename().string()))) {
      paths.push_back(entry.path().string());
    }
  }
  return paths;
}

ContextSizeChoice ChooseContextSize(const ContextSizeInputs& in) {
  constexpr uint32_t kMinimum = 512;
  constexpr uint32_t kStep = 256;
  // A forced size skips both the trained limit and the memory limit below.
  if (in.forced > 0) return {.size = in.forced, .reason = "set in the settings"};
  ContextSizeChoice choice{.size = in.wanted, .reason = "the default"};
  if (in.trained > 0 && in.trained < choice.size) {
    choice = {.size = in.trained, .reason = fmt::format("the model's trained context")};
  }
  if (in.kv_bytes_per_token > 0 && in.available_bytes > 0) {
    // Half of the available memory is the budget for the cache. With 128 KiB a position and 2500
    // MiB available, the budget is 1250 MiB; 16384 positions would need 2048 MiB, so the size is
    // cut to the 10000 that fit, rounded down to 9984, a multiple of 256. A zero for either input
    // means unknown and skips this step.
    const uint64_t budget = static_cast<uint64_t>(in.available_bytes) / 2;
    if (in.kv_bytes_per_token * choice.size > budget) {
      uint64_t fits = budget / in.kv_bytes_per_token / kStep * kStep;
      // The floor of 512 wins even when the budget holds fewer positions. Taking the smaller of it
      // and choice.size keeps the clamp's bounds in order for a model trained on less than 512.
      const auto size = static_cast<uint32_t>(std::clamp<uint64_t>(fits, std::min(kMinimum, choice.size), choice.size));
      choice = {.size = size,
                .reason = fmt::format("its cache of {} KiB a position must fit in half of the {} MiB available",
                                      in.kv_bytes_per_token / 1024, in.available_bytes >> 20)};
    }
  }
  return choice;
}

// Zero means unknown, which turns off the memory limit in ChooseContextSize. With 32 layers, width
// 4096, 32 heads and 8 key-value heads, kv_width is 4096 / 32 * 8 = 1024, and the result is 32 * 2
// * 1024 * 2 = 131072 bytes, or 128 KiB.
uint64_t KvBytesPerToken(llama::Model model) {
  const int32_t layers = llama::ModelNLayer(model);
  const int32_t heads = llama::ModelNHead(model);
  const int32_t kv_heads = llama::ModelNHeadKv(model);
  if (model == nullptr || layers <= 0 || heads <= 0 || kv_heads <= 0) return 0;
  const uint64_t kv_width = static_cast<uint64_t>(llama::ModelNEmbd(model)) / heads * kv_heads;
  return static_cast<uint64_t>(layers) * 2 * kv_width * 2;  // keys and values, 2 bytes each
}

// A positive setting is taken as it is, even above the cap. Otherwise, with a cap of 8, 12 cores
// give 8 and an unknown count of 0 gives 1. The cap must be at least 1 for the clamp to be valid.
int32_t ChooseThreads(int physical_cores, int cap, int32_t setting) {
  if (setting > 0) return setting;
  return std::clamp(physical_cores, 1, cap);
}

uint32_t Service::Impl::ContextSizeFor(llama::Model model, uint32_t wanted, std::string_view slot) const {
  // A negative trained size becomes 0, or unknown, since the cast would otherwise make it huge.
  // Memory is not measured when a forced size makes the answer irrelevant.
  const ContextSizeInputs in{
      .wanted = wanted,
      .forced = forced_context_size_,
      .trained = static_cast<uint32_t>(std::max(0, llama::ModelNCtxTrain(model))),
      .kv_bytes_per_token = KvBytesPerToken(model),
      .available_bytes = forced_context_size_ > 0 ? 0 : available_memory_(),
  };
  const ContextSizeChoice choice = ChooseContextSize(in);
  logger::Printf("📐 {} context: {} positions ({}; trained {}, {} threads)", slot, choice.size, choice.reason,
                 in.trained, chat_threads_);
  return choice.size;
}

base::Status Service::Impl::LoadChatModel(std::string_view path) {
  base::MutexLock lock(chat_mu_);
  return LoadChatModelLocked(path);
}

base::Status Service::Impl::LoadChatModelUnlessLoaded(std::string_view path) {
  base::MutexLock lock(chat_mu_);
  // An empty path accepts whichever model is loaded. Paths are compared as text, so another
  // spelling of the same file causes a reload. The check and the load share one lock, so two
  // callers cannot both find the slot empty and load twice.
  if (chat_model_ != nullptr && chat_context_ != nullptr && (path.empty() || path == chat_model_path_)) {
    return base::Ok();
  }
  return LoadChatModelLocked(path);
}

// The caller must hold chat_mu_. A model that is already loaded is replaced even if the path is
// the same.
base::Status Service::Impl::LoadChatModelLocked(std::string_view given_path) {
  PELTO_TRY(EnsureLibrary());
  std::string path(given_path);
  if (path.empty()) {
    auto best = SelectBestModel();
    if (!best) return base::Fail(base::Errorf("failed to auto-select model: {}", best.error()));
    path = *best;
    logger::Printf("🤖 Auto-selected chat model: {}", path);
  }
  // Checked before the old model is freed, so a wrong path leaves the current chat model in place.
  if (!FileExists(path)) return base::Fail(fmt::format("model file not found: {}", path));
  // The old model goes before the new one is read, so the two are not held in memory together. If
  // the load then fails, the slot stays empty.
  if (chat_model_ != nullptr) {
    logger::Printf("♻️  Unloading previous chat model...");
    FreeChatSlot();
  }
  logger::Printf("📥 Loading chat model: {}", BaseName(path));
  auto model = llama::ModelLoadFromFile(path, llama::ModelDefaultParams());
  if (!model) return base::Fail(base::Errorf("failed to load model from file: {}", model.error()));
  // Stored before the context exists, so that FreeChatSlot can release the model if creating the
  // context fails.
  chat_model_ = *model;
  chat_vocab_ = llama::ModelGetVocab(chat_model_);

  llama::ContextParams params = llama::ContextDefaultParams();
  params.n_ctx = ContextSizeFor(chat_model_, kChatContextSize, "Chat");
  params.n_batch = kChatBatchSize;
  // A prompt decodes as a batch, on the batch threads: without these it ran on the
  // runtime's default of four whatever the setting.
  params.n_threads = chat_threads_;
  params.n_threads_batch = chat_threads_;
  auto context = llama::InitFromModel(chat_model_, params);
  if (!context) {
    FreeChatSlot();
    return base::Fail(base::Errorf("failed to create context: {}", context.error()));
  }
  chat_context_ = *context;
  chat_sampler_ = NewChatSampler();
  chat_model_path_ = path;
  logger::Printf("✅ Chat model loaded successfully: {}", BaseName(path));
  return base::Ok();
}

// Follows the same steps as the chat load, but under emb_mu_ and with a fixed context size that is
// not fitted to memory. There is no check for an already loaded model: each call that finds its
// file loads it afresh.
base::Status Service::Impl::LoadEmbeddingModel(std::string_view given_path) {
  base::MutexLock lock(emb_mu_);
  PELTO_TRY(EnsureLibrary());
  std::string path(given_path);
  if (path.empty()) {
    const auto downloaded = installer_->GetDownloadedEmbeddingModels();
    if (downloaded.empty()) return base::Fail("no embedding models available");
    // The catalog lists them in no fixed order; the first is as good as any.
    path = (fs::path(installer_->GetModelsDirectory()) / downloaded.front().filename).string();
    logger::Printf("🤖 Auto-selected embedding model: {}", downloaded.front().name);
  }
  if (!FileExists(path)) return base::Fail(fmt::format("embedding model file not found: {}", path));
  if (emb_model_ != nullptr) {
    logger::Printf("♻️  Unloading previous embedding model...");
    FreeEmbeddingSlot();
  }
  logger::Printf("📥 Loading embedding model: {}", BaseName(path));
  auto model = llama::ModelLoadFromFile(path, llama::ModelDefaultParams());
  if (!model) return base::Fail(base::Errorf("failed to load embedding model: {}", model.error()));
  emb_model_ = *model;
  emb_vocab_ = llama::ModelGetVocab(emb_model_);

  llama::ContextParams params = llama::ContextDefaultParams();
  params.n_ctx = kEmbeddingContextSize;
  params.n_batch = kEmbeddingBatchSize;
  params.n_threads = embedding_threads_;
  params.n_threads_batch = embedding_threads_;  // every embedded text is one batch
  // Makes the context give out embedding vectors, which it does not do by default.
  params.embeddings = true;
  auto context = llama::InitFromModel(emb_model_, params);
  if (!context) {
    FreeEmbeddingSlot();
    return base::Fail(base::Errorf("failed to create embedding context: {}", context.error()));
  }
  emb_context_ = *context;
  emb_model_path_ = path;
  logger::Printf("✅ Embedding model loaded successfully: {}", BaseName(path));
  return base::Ok();
}

}  // namespace pelto::orvane::llamalib
