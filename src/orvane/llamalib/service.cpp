#include "orvane/llamalib/service.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "logger/logger.h"
#include "orvane/llamalib/internal/installer_home.h"
#include "orvane/llamalib/loader/loader.h"

namespace pelto::orvane::llamalib {
namespace {

// Cleanup waits for its tasks in rounds of this length; a download that honours its
// context ends within one, a model load in progress may take several.
constexpr base::Duration kJoinRound = std::chrono::seconds(10);

inline constexpr base::Sentinel kErrServiceClosed{"llama.cpp service is closed"};

}  // namespace

std::unique_ptr<Service> NewService(ServiceOptions options) {
  if (!options.installer) options.installer = NewHomeInstaller(options.settings);
  const bool start = options.initialize_in_background;
  std::unique_ptr<Service> service(new Service(std::move(options)));
  logger::Printf("📍 [NewService] Created library-based service instance: {}", fmt::ptr(service.get()));
  if (start) {
    service->tasks_.Go("llama.cpp initialization",
                       [svc = service.get()](const base::Ctx& ctx) { svc->InitializeInBackground(ctx); });
  }
  return service;
}

Service::Service(ServiceOptions options)
    : installer_(std::move(options.installer)),
      chat_threads_(ChooseThreads(options.chat_threads > 0 ? 0 : hardware::DetectPhysicalCores(), 8,
                                  options.chat_threads)),
      embedding_threads_(ChooseThreads(options.embedding_threads > 0 ? 0 : hardware::DetectPhysicalCores(), 4,
                                       options.embedding_threads)),
      forced_context_size_(options.context_size),
      available_memory_(options.available_memory ? std::move(options.available_memory)
                                                 : std::function<int64_t()>([] {
                                                     return hardware::DetectAvailableMemoryBytes();
                                                   })),
      ready_(base::WithCancel(base::Ctx::Background())),
      start_failed_(base::WithCancel(base::Ctx::Background())) {}

Service::~Service() { Cleanup(); }

void Service::InitializeInBackground(const base::Ctx& ctx) {
  // Without this, every start without a runtime would hold start-up in its waits for the
  // library until their time limits (a minute in all) for something that cannot come.
  auto give_up = [this](const base::Error& why) {
    {
      std::lock_guard lock(init_mu_);
      start_failure_ = why;
    }
    start_failed_.second();
    TellInitialized(base::Fail(base::Errorf("llama.cpp library is not available: {}", why)));
  };
  logger::Printf("🚀 Initializing llama.cpp library in background...");
  if (installer_->IsLlamaCppInstalled()) {
    logger::Printf("✅ llama.cpp is already installed");
    // The installed runtime is compared with the one wanted (the pinned release, else
    // the bundle) and replaced when it differs or is incomplete; a failure keeps it.
    if (auto st = installer_->InstallLlamaCpp(ctx); !st) {
      logger::Printf("⚠️  llama.cpp runtime not checked or updated, keeping the installed one: {}", st.error());
    }
  } else {
    logger::Printf("🔧 llama.cpp not found, attempting auto-installation...");
    if (auto st = installer_->InstallLlamaCpp(ctx); !st) {
      logger::Printf("⚠️  Failed to install llama.cpp: {}", st.error());
      logger::Printf("   llama.cpp features will not be available");
      return give_up(st.error());
    }
    logger::Printf("✅ llama.cpp installed successfully");
  }
  if (auto st = InitializeLibrary(); !st) {
    logger::Printf("⚠️  Failed to initialize llama.cpp library: {}", st.error());
    return give_up(st.error());
  }
  logger::Printf("✅ llama.cpp library initialized successfully!");
  TellInitialized(base::Ok());

  tasks_.Go("embedding model download", [this](const base::Ctx& c) {
    logger::Printf("📦 Checking embedding models...");
    if (auto st = installer_->AutoDownloadRecommendedEmbeddingModel(c); !st) {
      logger::Printf("⚠️  Failed to auto-download embedding model: {}", st.error());
      return;
    }
    logger::Printf("✅ Embedding model ready!");
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(ready_mu_);
      if (closed_) return;
      embedding_model_ready_ = true;
      waiting.swap(on_embedding_ready_);
    }
    for (const auto& fn : waiting) fn();
  });
  tasks_.Go("chat model download and load", [this](const base::Ctx& c) { RunChatModelTask(c); });
  tasks_.Go("vision model download", [this](const base::Ctx& c) {
    logger::Printf("📦 Checking VL models...");
    if (auto st = AutoDownloadRecommendedVLModel(c); !st) {
      logger::Printf("⚠️  Failed to auto-download VL model: {}", st.error());
      return;
    }
    logger::Printf("✅ VL model ready!");
  });
}

void Service::RunChatModelTask(const base::Ctx& ctx) {
  logger::Printf("📦 Checking text models...");
  if (auto st = installer_->AutoDownloadRecommendedTextModel(ctx); !st) {
    logger::Printf("⚠️  Failed to auto-download text model: {}", st.error());
  } else {
    logger::Printf("✅ Text model ready!");
  }
  auto models = GetAvailableModels();
  if (!models) {
    logger::Printf("⚠️  Failed to check available models: {}", models.error());
    return;
  }
  if (models->empty()) return;
  logger::Printf("✅ Found {} model(s), auto-loading first model...", models->size());
  // A caller may have loaded a model meanwhile (the local provider's first request): it
  // is kept, never loaded a second time.
  if (auto st = LoadChatModelUnlessLoaded(); !st) {
    logger::Printf("⚠️  Failed to auto-load chat model: {}", st.error());
    return;
  }
  logger::Printf("✅ Chat model loaded and ready!");
}

base::Status Service::InitializeLibrary() {
  std::lock_guard lock(init_mu_);
  return InitializeLibraryLocked();
}

base::Status Service::InitializeLibraryLocked() {
  if (is_initialized_) return base::Ok();
  // A task that finishes after Cleanup must not bring the runtime back during exit.
  if (closed_) return base::Fail(kErrServiceClosed);
  if (!installer_->IsLlamaCppInstalled()) {
    return base::Fail(fmt::format("llama.cpp library not found in {}. Please run installer first",
                                  installer_->GetLibraryPath()));
  }
  lib_path_ = installer_->GetLibraryPath();
  logger::Printf("📚 Loading llama.cpp library from directory: {}", lib_path_);
  if (auto st = loader::Load(lib_path_); !st) {
    return base::Fail(base::Errorf("failed to load llama.cpp library from {}: {}", lib_path_, st.error()));
  }
  if (auto st = mtmd::Load(lib_path_); !st) {
    logger::Printf("⚠️  Failed to load mtmd library (VL features may not work): {}", st.error());
  } else {
    logger::Printf("✅ mtmd library loaded (VL support enabled)");
  }
  if (auto st = loader::Init(); !st) {
    return base::Fail(base::Errorf("failed to initialize the llama.cpp back end: {}", st.error()));
  }
  is_initialized_ = true;
  ready_.second();  // a level: cancelling an ended context again changes nothing
  logger::Printf("✅ llama.cpp library loaded and backend initialized successfully");
  return base::Ok();
}

base::Status Service::EnsureLibrary() {
  if (closed_) return base::Fail(base::Errorf("failed to initialize library: {}", base::Error(kErrServiceClosed)));
  if (is_initialized_) return base::Ok();
  if (auto st = InitializeLibrary(); !st) return base::Fail(base::Errorf("failed to initialize library: {}", st.error()));
  return base::Ok();
}

base::Status Service::WaitForInitialization(const base::Ctx& ctx) const {
  if (ready_.first.done()) return base::Ok();
  auto [any, stop] = base::WithCancel(ctx);
  auto on_ready = ready_.first.OnCancel(stop);
  auto on_failure = start_failed_.first.OnCancel(stop);
  any.Wait();
  stop();
  // A library loaded by hand after the background start gave up still counts.
  if (ready_.first.done()) return base::Ok();
  if (start_failed_.first.done()) {
    std::lock_guard lock(init_mu_);
    return base::Fail(base::Errorf("llama.cpp library is not available: {}", *start_failure_));
  }
  return ctx.Check();
}

bool Service::IsChatModelLoaded() const {
  std::lock_guard lock(chat_mu_);
  return chat_model_ != nullptr && chat_context_ != nullptr;
}

bool Service::IsEmbeddingModelLoaded() const {
  std::lock_guard lock(emb_mu_);
  return emb_model_ != nullptr && emb_context_ != nullptr;
}

std::string Service::GetLoadedChatModel() const {
  std::lock_guard lock(chat_mu_);
  return chat_model_path_;
}

std::string Service::GetLoadedEmbeddingModel() const {
  std::lock_guard lock(emb_mu_);
  return emb_model_path_;
}

llama::Model Service::GetChatModel() const {
  std::lock_guard lock(chat_mu_);
  return chat_model_;
}

llama::Context Service::GetChatContext() const {
  std::lock_guard lock(chat_mu_);
  return chat_context_;
}

llama::Vocab Service::GetChatVocab() const {
  std::lock_guard lock(chat_mu_);
  return chat_vocab_;
}

llama::Context Service::GetEmbeddingContext() const {
  std::lock_guard lock(emb_mu_);
  return emb_context_;
}

llama::Sampler Service::GetChatSampler() const {
  std::lock_guard lock(chat_mu_);
  return chat_sampler_;
}

std::tuple<llama::Model, llama::Context, llama::Vocab, llama::Sampler> Service::GetChatResourcesUnsafe() const {
  return {chat_model_, chat_context_, chat_vocab_, chat_sampler_};
}

void Service::WithChatLock(const std::function<void()>& fn) const {
  std::lock_guard lock(chat_mu_);
  fn();
}

void Service::OnEmbeddingModelReady(std::function<void()> fn) {
  {
    std::lock_guard lock(ready_mu_);
    if (closed_) return;
    if (!embedding_model_ready_) {
      on_embedding_ready_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Service::OnInitialized(std::function<void(const base::Status&)> fn) {
  base::Status outcome = base::Ok();
  {
    std::lock_guard lock(ready_mu_);
    if (closed_) return;
    if (!init_outcome_) {
      on_initialized_.push_back(std::move(fn));
      return;
    }
    outcome = *init_outcome_;
  }
  fn(outcome);
}

void Service::TellInitialized(const base::Status& outcome) {
  std::vector<std::function<void(const base::Status&)>> waiting;
  {
    std::lock_guard lock(ready_mu_);
    if (closed_ || init_outcome_) return;
    init_outcome_ = outcome;
    waiting.swap(on_initialized_);
  }
  for (const auto& fn : waiting) fn(outcome);
}

bool Service::IsInstalled() const { return installer_->IsLlamaCppInstalled(); }

std::string Service::GetModelsDirectory() const { return installer_->GetModelsDirectory(); }

std::string Service::GetEmbeddingModelsDirectory() const { return installer_->GetModelsDirectory(); }

std::shared_ptr<const hardware::HardwareSpecs> Service::GetHardwareSpecs() const {
  return installer_->GetHardwareSpecs();
}

base::Status Service::AutoDownloadRecommendedModel(const base::Ctx& ctx) {
  return installer_->AutoDownloadRecommendedChatModel(ctx);
}

void Service::FreeChatSlot() {
  llama::SamplerFree(chat_sampler_);
  chat_sampler_ = nullptr;
  llama::Free(chat_context_);
  chat_context_ = nullptr;
  if (chat_model_ != nullptr) (void)llama::ModelFree(chat_model_);
  chat_model_ = nullptr;
  chat_vocab_ = nullptr;
}

base::Error Service::UnloadChatModelOnFaultUnsafe(base::Error err) {
  if (!err.Is(llama::kErrRuntimeFault) || chat_model_ == nullptr) return err;
  logger::Printf("⚠️  Unloading chat model {} after a runtime fault: {}", chat_model_path_, err);
  FreeChatSlot();
  chat_model_path_.clear();
  return base::Errorf("chat model unloaded after a runtime fault: {}", err);
}

base::Error Service::UnloadVisionModelOnFault(base::Error err) {
  if (!err.Is(llama::kErrRuntimeFault) || vl_model_ == nullptr) return err;
  logger::Printf("⚠️  Unloading VL model {} after a runtime fault: {}", vl_model_path_, err);
  FreeVisionSlot();
  vl_model_path_.clear();
  return base::Errorf("VL model unloaded after a runtime fault: {}", err);
}

void Service::FreeEmbeddingSlot() {
  llama::Free(emb_context_);
  emb_context_ = nullptr;
  if (emb_model_ != nullptr) (void)llama::ModelFree(emb_model_);
  emb_model_ = nullptr;
  emb_vocab_ = nullptr;
}

void Service::FreeVisionSlot() {
  if (vl_mtmd_ctx_ != nullptr) (void)mtmd::Free(vl_mtmd_ctx_);
  vl_mtmd_ctx_ = nullptr;
  llama::SamplerFree(vl_sampler_);
  vl_sampler_ = nullptr;
  llama::Free(vl_context_);
  vl_context_ = nullptr;
  if (vl_model_ != nullptr) (void)llama::ModelFree(vl_model_);
  vl_model_ = nullptr;
  vl_vocab_ = nullptr;
}

void Service::Cleanup() {
  std::call_once(cleaned_up_, [this] {
    {
      // What waits for the embedding model holds on to its owners; nothing runs it now.
      std::lock_guard lock(ready_mu_);
      closed_ = true;
      on_embedding_ready_.clear();
      on_initialized_.clear();
    }
    tasks_.Cancel();
    // The tasks end their downloads on the cancelled context; a load already running
    // finishes, and the slots it filled are freed below.
    while (!tasks_.Join(kJoinRound).empty()) {
    }
    {
      std::lock_guard lock(vl_mu_);
      FreeVisionSlot();
    }
    {
      std::lock_guard lock(chat_mu_);
      FreeChatSlot();
    }
    {
      std::lock_guard lock(emb_mu_);
      FreeEmbeddingSlot();
    }
    {
      std::lock_guard lock(init_mu_);
      if (is_initialized_) {
        loader::BackendFree();
        is_initialized_ = false;
      }
    }
    logger::Printf("✅ Service cleaned up");
  });
}

}  // namespace pelto::orvane::llamalib
