// What a Service is made of: its slots, their locks and its background tasks. The public
// operations of Service forward here one to one; the lock order of service.h holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "orvane/llamalib/service.h"

namespace pelto::orvane::llamalib {

class Service::Impl {
 public:
  explicit Impl(ServiceOptions options);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Runs Cleanup when nobody has.
  ~Impl();

  base::Status InitializeLibrary();
  base::Status WaitForInitialization(const base::Ctx& ctx) const;

  bool IsChatModelLoaded() const;
  bool IsEmbeddingModelLoaded() const;
  std::string GetLoadedChatModel() const;
  std::string GetLoadedEmbeddingModel() const;
  llama::Model GetChatModel() const;
  llama::Context GetChatContext() const;
  llama::Vocab GetChatVocab() const;
  llama::Sampler GetChatSampler() const;
  llama::Context GetEmbeddingContext() const;
  std::tuple<llama::Model, llama::Context, llama::Vocab, llama::Sampler> GetChatResourcesUnsafe() const
      PELTO_REQUIRES(chat_mu_);
  void WithChatLock(const std::function<void()>& fn) const PELTO_EXCLUDES(chat_mu_);
  base::Error UnloadChatModelOnFaultUnsafe(base::Error err) PELTO_REQUIRES(chat_mu_);

  void OnEmbeddingModelReady(std::function<void()> fn);
  void OnInitialized(std::function<void(const base::Status&)> fn);
  bool IsLibraryLoaded() const { return is_initialized_; }
  bool IsInstalled() const;

  std::string GetModelsDirectory() const;
  std::string GetEmbeddingModelsDirectory() const;
  std::shared_ptr<const hardware::HardwareSpecs> GetHardwareSpecs() const;
  base::Status AutoDownloadRecommendedModel(const base::Ctx& ctx);

  base::Status LoadChatModel(std::string_view path) PELTO_EXCLUDES(chat_mu_);
  base::Status LoadEmbeddingModel(std::string_view path) PELTO_EXCLUDES(emb_mu_);
  base::Status LoadChatModelUnlessLoaded(std::string_view path = "") PELTO_EXCLUDES(chat_mu_);
  base::Result<std::string> SelectBestModel() const;
  base::Result<std::vector<std::string>> GetAvailableModels() const;

  base::Result<std::string> Generate(std::string_view prompt, int32_t max_tokens) PELTO_EXCLUDES(chat_mu_);
  base::Status GenerateStream(const base::Ctx& ctx, std::string_view prompt, int32_t max_tokens,
                              const TokenCallback& callback) PELTO_EXCLUDES(chat_mu_);
  base::Result<GenerateResult> GenerateWithTools(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                 const std::vector<Tool>& tools, int32_t max_tokens);
  base::Result<GenerateResult> GenerateStreamWithTools(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                       const std::vector<Tool>& tools, int32_t max_tokens,
                                                       const TokenCallback& callback);

  base::Status LoadVLModel(std::string_view path) PELTO_EXCLUDES(vl_mu_);
  base::Result<std::string> ProcessImageWithText(std::string_view image_path, std::string_view question,
                                                 int32_t max_tokens) PELTO_EXCLUDES(vl_mu_);
  TextAndError ProcessImageBytesWithText(const base::Ctx& ctx, std::span<const unsigned char> image,
                                         std::string_view question, int32_t max_tokens) PELTO_EXCLUDES(vl_mu_);
  base::Status ProcessImageBytesWithTextStream(const base::Ctx& ctx, std::span<const unsigned char> image,
                                               std::string_view question, int32_t max_tokens,
                                               const TokenCallback& callback) PELTO_EXCLUDES(vl_mu_);
  bool IsVLModelLoaded() const;
  std::string GetLoadedVLModel() const;
  base::Status AutoDownloadRecommendedVLModel(const base::Ctx& ctx);
  base::Status AutoDownloadRecommendedVLProjector();

  void Cleanup();

  // Installs, loads the libraries and starts the model tasks; the first task of tasks_.
  void InitializeInBackground(const base::Ctx& ctx);

  // Downloads, the library load and the model tasks; ended by Cleanup.
  base::TaskGroup& tasks() { return tasks_; }

 private:
  void RunChatModelTask(const base::Ctx& ctx);
  base::Result<std::string> SelectBestVLModel() const;
  // Describes a decoded image; `on_piece` answers whether to go on.
  base::Status DescribeBitmap(const base::Ctx* ctx, mtmd::Bitmap bitmap, std::string_view prompt, int32_t max_tokens,
                              const std::function<bool(std::string_view)>& on_piece) PELTO_REQUIRES(vl_mu_);

  base::Status InitializeLibraryLocked() PELTO_REQUIRES(init_mu_);
  base::Status LoadChatModelLocked(std::string_view path) PELTO_REQUIRES(chat_mu_);
  base::Status EnsureLibrary();
  void FreeChatSlot() PELTO_REQUIRES(chat_mu_);
  void FreeEmbeddingSlot() PELTO_REQUIRES(emb_mu_);
  void FreeVisionSlot() PELTO_REQUIRES(vl_mu_);
  // As UnloadChatModelOnFaultUnsafe, for the vision slot.
  base::Error UnloadVisionModelOnFault(base::Error err) PELTO_REQUIRES(vl_mu_);
  base::Result<std::string> FormatPrompt(std::string_view prompt) PELTO_REQUIRES(chat_mu_);
  base::Result<std::string> FormatConversation(const std::vector<Message>& messages, const std::vector<Tool>& tools)
      PELTO_REQUIRES(chat_mu_);
  // Both tools variants; `callback` may be null.
  base::Result<GenerateResult> GenerateToolsResult(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                   const std::vector<Tool>& tools, int32_t max_tokens,
                                                   const TokenCallback* callback) PELTO_EXCLUDES(chat_mu_);
  // `on_piece` gets each piece and answers whether to go on.
  base::Status RunGeneration(const base::Ctx& ctx, std::string_view prompt, int32_t max_tokens,
                             const std::function<bool(std::string_view)>& on_piece) PELTO_REQUIRES(chat_mu_);
  // The context size for a model loaded into the chat or vision slot, logged with why.
  uint32_t ContextSizeFor(llama::Model model, uint32_t wanted, std::string_view slot) const;
  // Hands the background start's outcome to OnInitialized's callers, once.
  void TellInitialized(const base::Status& outcome);

  // Never null: the options' settings, else an empty value.
  const std::shared_ptr<const builtin::Settings> settings_;
  std::unique_ptr<Installer> installer_;
  const int32_t chat_threads_;
  const int32_t embedding_threads_;
  const uint32_t forced_context_size_;
  const std::function<int64_t()> available_memory_;

  mutable base::Mutex init_mu_;
  std::string lib_path_ PELTO_GUARDED_BY(init_mu_);
  std::optional<base::Error> start_failure_ PELTO_GUARDED_BY(init_mu_);
  std::atomic<bool> is_initialized_{false};
  std::atomic<bool> closed_{false};

  mutable base::Mutex chat_mu_;
  llama::Model chat_model_ PELTO_GUARDED_BY(chat_mu_) = nullptr;
  llama::Context chat_context_ PELTO_GUARDED_BY(chat_mu_) = nullptr;
  llama::Vocab chat_vocab_ PELTO_GUARDED_BY(chat_mu_) = nullptr;
  llama::Sampler chat_sampler_ PELTO_GUARDED_BY(chat_mu_) = nullptr;
  std::string chat_model_path_ PELTO_GUARDED_BY(chat_mu_);

  mutable base::Mutex emb_mu_;
  llama::Model emb_model_ PELTO_GUARDED_BY(emb_mu_) = nullptr;
  llama::Context emb_context_ PELTO_GUARDED_BY(emb_mu_) = nullptr;
  llama::Vocab emb_vocab_ PELTO_GUARDED_BY(emb_mu_) = nullptr;
  std::string emb_model_path_ PELTO_GUARDED_BY(emb_mu_);

  mutable base::Mutex vl_mu_;
  llama::Model vl_model_ PELTO_GUARDED_BY(vl_mu_) = nullptr;
  llama::Context vl_context_ PELTO_GUARDED_BY(vl_mu_) = nullptr;
  llama::Vocab vl_vocab_ PELTO_GUARDED_BY(vl_mu_) = nullptr;
  llama::Sampler vl_sampler_ PELTO_GUARDED_BY(vl_mu_) = nullptr;
  mtmd::Context vl_mtmd_ctx_ PELTO_GUARDED_BY(vl_mu_) = nullptr;
  std::string vl_model_path_ PELTO_GUARDED_BY(vl_mu_);

  base::Mutex ready_mu_;
  std::optional<base::Status> init_outcome_ PELTO_GUARDED_BY(ready_mu_);
  std::vector<std::function<void(const base::Status&)>> on_initialized_ PELTO_GUARDED_BY(ready_mu_);
  bool embedding_model_ready_ PELTO_GUARDED_BY(ready_mu_) = false;
  std::vector<std::function<void()>> on_embedding_ready_ PELTO_GUARDED_BY(ready_mu_);

  // Set once, by the first InitializeLibrary that succeeds; never reset.
  std::pair<base::Ctx, base::CancelFunc> ready_;
  // Set when the background start gave up (no runtime to install or load), with its
  // reason, so that waiters stop waiting for a library that this start will not bring.
  std::pair<base::Ctx, base::CancelFunc> start_failed_;
  std::once_flag cleaned_up_;
  // Declared last so that its tasks are joined before any member they use goes.
  base::TaskGroup tasks_;
};

}  // namespace pelto::orvane::llamalib
