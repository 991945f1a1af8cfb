/*
 * Manages the life of the llama.cpp runtime and of three model slots (chat, embedding and vision),
 * behind a Service that forwards to its Impl. A background task installs or checks the runtime,
 * loads it, announces the outcome and then starts three tasks that fetch models. The outcome is
 * published in two ways: contexts that are cancelled to wake WaitForInitialization, and callback
 * lists. Each slot has its own mutex, and so do initialization and the callback lists. Cleanup
 * closes the service, joins the tasks, empties the slots and only then frees the back end.
 */
#include "orvane/llamalib/service.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "builtin/settings.h"
#include "logger/logger.h"
#include "orvane/llamalib/internal/installer_home.h"
#include "orvane/llamalib/internal/service_impl.h"
#include "orvane/llamalib/loader/loader.h"

namespace pelto::orvane::llamalib {
namespace {

// Cleanup waits for its tasks in rounds of this length; a download that honours its
// context ends within one, a model load in progress may take several.
constexpr base::Duration kJoinRound = std::chrono::seconds(10);

// What a late InitializeLibrary or EnsureLibrary fails with once Cleanup has begun.
inline constexpr base::Sentinel kErrServiceClosed{"llama.cpp service is closed"};

}  // namespace

std::unique_ptr<Service> NewService(ServiceOptions options) {
  // The settings come first because the default installer is built from them.
  if (!options.settings) options.settings = std::make_shared<const builtin::Settings>();
  if (!options.installer) options.installer = NewHomeInstaller(options.settings);
  // Read now, because options is moved from on the next line.
  const bool start = options.initialize_in_background;
  std::unique_ptr<Service> service(new Service(std::make_unique<Service::Impl>(std::move(options))));
  logger::Printf("📍 [NewService] Created library-based service instance: {}", fmt::ptr(service.get()));
  if (start) {
    // The task keeps a bare pointer to the Impl. That holds because ~Impl runs Cleanup, which
    // joins the tasks before any member is destroyed.
    Service::Impl* impl = service->impl_.get();
    impl->tasks().Go("llama.cpp initialization", [impl](const base::Ctx& ctx) { impl->InitializeInBackground(ctx); });
  }
  return service;
}

// An explicit thread count skips the core detection: chat_threads = 6 calls ChooseThreads(0, 8,
// 6), while 0 calls it with the detected cores, 8 and 0. The two contexts at the end serve as
// one-way signals: they derive from the background context, so they end only when this class
// cancels them.
Service::Impl::Impl(ServiceOptions options)
    : settings_(std::move(options.settings)),
      installer_(std::move(options.installer)),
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

// Harmless after an explicit Cleanup, whose body runs once.
Service::Impl::~Impl() { Cleanup(); }

// Runs as a task, in a fixed order: runtime on disk, library loaded, outcome told, model tasks
// started. Each way out tells the outcome, through give_up or through TellInitialized, so that
// callers of OnInitialized get an answer either way.
void Service::Impl::InitializeInBackground(const base::Ctx& ctx) {
  // Without this, every start without a runtime would hold start-up in its waits for the
  // library until their time limits (a minute in all) for something that cannot come.
  auto give_up = [this](const base::Error& why) {
    {
      // The reason is stored before the signal below, since WaitForInitialization dereferences
      // start_failure_ as soon as it sees start_failed_ ended. The lock is released first, so
      // neither the woken waiters nor the callbacks run under it.
      base::MutexLock lock(init_mu_);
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
    // Unlike the update above, a failure here ends the start, as there is no older runtime to fall
    // back on.
    if (auto st = installer_->InstallLlamaCpp(ctx); !st) {
      logger::Printf("⚠️  Failed to install llama.cpp: {}", st.error());
      logger::Printf("   llama.cpp features will not be available");
      return give_up(st.error());
    }
    logger::Printf("✅ llama.cpp installed successfully");
  }
  // Success also ends ready_, so threads blocked in WaitForInitialization may go on before the
  // callbacks below have run.
  if (auto st = InitializeLibrary(); !st) {
    logger::Printf("⚠️  Failed to initialize llama.cpp library: {}", st.error());
    return give_up(st.error());
  }
  logger::Printf("✅ llama.cpp library initialized successfully!");
  TellInitialized(base::Ok());

  // The three model tasks run independently: a failure in one is logged and leaves the others
  // alone.
  tasks_.Go("embedding model download", [this](const base::Ctx& c) {
    logger::Printf("📦 Checking embedding models...");
    // On failure the callbacks stay queued and are not run; Cleanup drops them.
    if (auto st = installer_->AutoDownloadRecommendedEmbeddingModel(c); !st) {
      logger::Printf("⚠️  Failed to auto-download embedding model: {}", st.error());
      return;
    }
    logger::Printf("✅ Embedding model ready!");
    std::vector<std::function<void()>> waiting;
    {
      base::MutexLock lock(ready_mu_);
      if (closed_) return;
      // Setting the flag and taking the list under one lock means that a callback is either in the
      // list taken here or finds the flag set in OnEmbeddingModelReady; none is lost or run twice.
      embedding_model_ready_ = true;
      waiting.swap(on_embedding_ready_);
    }
    // Run without the lock, so a callback may itself call OnEmbeddingModelReady.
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

void Service::Impl::RunChatModelTask(const base::Ctx& ctx) {
  logger::Printf("📦 Checking text models...");
  // A failed download does not end the task: a model already on disk can still be loaded below.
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

base::Status Service::Impl::InitializeLibrary() {
  base::MutexLock lock(init_mu_);
  return InitializeLibraryLocked();
}

// Must be called with init_mu_ held. A second caller that waited for the lock finds
// is_initialized_ set and returns at once. Any failure before the flag is set leaves it false, so
// a later call goes through the whole sequence again.
base::Status Service::Impl::InitializeLibraryLocked() {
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
  // Not fatal: text and embedding models work without it, and the vision operations answer as for
  // a null handle.
  if (auto st = mtmd::Load(lib_path_); !st) {
    logger::Printf("⚠️  Failed to load mtmd library (VL features may not work): {}", st.error());
  } else {
    logger::Printf("✅ mtmd library loaded (VL support enabled)");
  }
  // The back end is started only after both libraries have been tried.
  if (auto st = loader::Init(); !st) {
    return base::Fail(base::Errorf("failed to initialize the llama.cpp back end: {}", st.error()));
  }
  // Set before ready_ ends, so a woken waiter that goes on to EnsureLibrary takes its short way
  // out.
  is_initialized_ = true;
  ready_.second();  // a level: cancelling an ended context again changes nothing
  logger::Printf("✅ llama.cpp library loaded and backend initialized successfully");
  return base::Ok();
}

// The tests here take no lock and only save time; InitializeLibraryLocked repeats them under
// init_mu_, which is what decides. Failures carry the same prefix whichever test finds them.
base::Status Service::Impl::EnsureLibrary() {
  if (closed_) return base::Fail(base::Errorf("failed to initialize library: {}", base::Error(kErrServiceClosed)));
  if (is_initialized_) return base::Ok();
  if (auto st = InitializeLibrary(); !st) return base::Fail(base::Errorf("failed to initialize library: {}", st.error()));
  return base::Ok();
}

// Blocks until one of three things happens: the library is ready, the background start gave up, or
// the caller's context ended.
base::Status Service::Impl::WaitForInitialization(const base::Ctx& ctx) const {
  if (ready_.first.done()) return base::Ok();
  // A child of the caller's context that either signal can also end, so a single Wait covers all
  // three. The two registrations must stay alive until the wait is over.
  auto [any, stop] = base::WithCancel(ctx);
  auto on_ready = ready_.first.OnCancel(stop);
  auto on_failure = start_failed_.first.OnCancel(stop);
  any.Wait();
  stop();
  // A library loaded by hand after the background start gave up still counts.
  if (ready_.first.done()) return base::Ok();
  if (start_failed_.first.done()) {
    base::MutexLock lock(init_mu_);
    return base::Fail(base::Errorf("llama.cpp library is not available: {}", *start_failure_));
  }
  // Neither signal came, so the caller's own context ended and its error is the answer.
  return ctx.Check();
}

bool Service::Impl::IsChatModelLoaded() const {
  base::MutexLock lock(chat_mu_);
  // A model without a context cannot generate, so a half-filled slot counts as not loaded.
  return chat_model_ != nullptr && chat_context_ != nullptr;
}

bool Service::Impl::IsEmbeddingModelLoaded() const {
  base::MutexLock lock(emb_mu_);
  return emb_model_ != nullptr && emb_context_ != nullptr;
}

std::string Service::Impl::GetLoadedChatModel() const {
  base::MutexLock lock(chat_mu_);
  return chat_model_path_;
}

std::string Service::Impl::GetLoadedEmbeddingModel() const {
  base::MutexLock lock(emb_mu_);
  return emb_model_path_;
}

// The lock covers only the reading of the pointer. To keep the model from being unloaded during
// use, work inside WithChatLock; the same goes for the context, vocabulary and sampler getters.
llama::Model Service::Impl::GetChatModel() const {
  base::MutexLock lock(chat_mu_);
  return chat_model_;
}

llama::Context Service::Impl::GetChatContext() const {
  base::MutexLock lock(chat_mu_);
  return chat_context_;
}

llama::Vocab Service::Impl::GetChatVocab() const {
  base::MutexLock lock(chat_mu_);
  return chat_vocab_;
}

llama::Context Service::Impl::GetEmbeddingContext() const {
  base::MutexLock lock(emb_mu_);
  return emb_context_;
}

llama::Sampler Service::Impl::GetChatSampler() const {
  base::MutexLock lock(chat_mu_);
  return chat_sampler_;
}

// Takes no lock: the caller must already hold chat_mu_, which WithChatLock provides. The four
// handles then belong together and stay valid until that lock is released or the slot is freed
// under it.
std::tuple<llama::Model, llama::Context, llama::Vocab, llama::Sampler> Service::Impl::GetChatResourcesUnsafe() const {
  return {chat_model_, chat_context_, chat_vocab_, chat_sampler_};
}

// Inside fn use the Unsafe operations, since the ordinary chat getters take this same lock. An
// unload has to wait until fn returns.
void Service::Impl::WithChatLock(const std::function<void()>& fn) const {
  base::MutexLock lock(chat_mu_);
  fn();
}

// Runs fn at once on the caller's thread if the model is ready, else queues it for the download
// task. After Cleanup has begun fn is dropped without a call.
void Service::Impl::OnEmbeddingModelReady(std::function<void()> fn) {
  {
    base::MutexLock lock(ready_mu_);
    if (closed_) return;
    if (!embedding_model_ready_) {
      on_embedding_ready_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// Works like OnEmbeddingModelReady, but fn also hears of a failure. The outcome is copied under
// the lock so that fn can run outside it.
void Service::Impl::OnInitialized(std::function<void(const base::Status&)> fn) {
  base::Status outcome = base::Ok();
  {
    base::MutexLock lock(ready_mu_);
    if (closed_) return;
    if (!init_outcome_) {
      on_initialized_.push_back(std::move(fn));
      return;
    }
    outcome = *init_outcome_;
  }
  fn(outcome);
}

// Only the first outcome counts and later ones are ignored. If the background start failed and the
// library is then loaded by hand, callbacks still get the failure, while WaitForInitialization
// answers Ok.
void Service::Impl::TellInitialized(const base::Status& outcome) {
  std::vector<std::function<void(const base::Status&)>> waiting;
  {
    base::MutexLock lock(ready_mu_);
    if (closed_ || init_outcome_) return;
    init_outcome_ = outcome;
    waiting.swap(on_initialized_);
  }
  // These run on the calling task's thread and delay what follows. They must not call Cleanup,
  // which waits for that very task.
  for (const auto& fn : waiting) fn(outcome);
}

bool Service::Impl::IsInstalled() const { return installer_->IsLlamaCppInstalled(); }

std::string Service::Impl::GetModelsDirectory() const { return installer_->GetModelsDirectory(); }

// Embedding models share the one models directory.
std::string Service::Impl::GetEmbeddingModelsDirectory() const { return installer_->GetModelsDirectory(); }

std::shared_ptr<const hardware::HardwareSpecs> Service::Impl::GetHardwareSpecs() const {
  return installer_->GetHardwareSpecs();
}

base::Status Service::Impl::AutoDownloadRecommendedModel(const base::Ctx& ctx) {
  return installer_->AutoDownloadRecommendedChatModel(ctx);
}

// Called with chat_mu_ held. The context works on the model and so is freed before it; the
// vocabulary is part of the model, so its pointer is only cleared. The path is left as it was, and
// callers that go on using the service clear it themselves.
void Service::Impl::FreeChatSlot() {
  llama::SamplerFree(chat_sampler_);
  chat_sampler_ = nullptr;
  llama::Free(chat_context_);
  chat_context_ = nullptr;
  if (chat_model_ != nullptr) (void)llama::ModelFree(chat_model_);
  chat_model_ = nullptr;
  chat_vocab_ = nullptr;
}

// Called with chat_mu_ held. Other errors, and a fault when the slot is already empty, come back
// unchanged. A fault with a model loaded empties the slot, so IsChatModelLoaded turns false, and
// the error returned says that the model is gone.
base::Error Service::Impl::UnloadChatModelOnFaultUnsafe(base::Error err) {
  if (!err.Is(llama::kErrRuntimeFault) || chat_model_ == nullptr) return err;
  // Logged before the path is cleared below.
  logger::Printf("⚠️  Unloading chat model {} after a runtime fault: {}", chat_model_path_, err);
  FreeChatSlot();
  chat_model_path_.clear();
  return base::Errorf("chat model unloaded after a runtime fault: {}", err);
}

// The vision counterpart of UnloadChatModelOnFaultUnsafe. It changes the vl_ fields without
// locking, so the caller must hold vl_mu_.
base::Error Service::Impl::UnloadVisionModelOnFault(base::Error err) {
  if (!err.Is(llama::kErrRuntimeFault) || vl_model_ == nullptr) return err;
  logger::Printf("⚠️  Unloading VL model {} after a runtime fault: {}", vl_model_path_, err);
  FreeVisionSlot();
  vl_model_path_.clear();
  return base::Errorf("VL model unloaded after a runtime fault: {}", err);
}

// Called with emb_mu_ held; context before model, as in the chat slot.
void Service::Impl::FreeEmbeddingSlot() {
  llama::Free(emb_context_);
  emb_context_ = nullptr;
  if (emb_model_ != nullptr) (void)llama::ModelFree(emb_model_);
  emb_model_ = nullptr;
  emb_vocab_ = nullptr;
}

// Called with vl_mu_ held. The multimodal context was created on the vision model, so it is freed
// ahead of the model, like the llama context.
void Service::Impl::FreeVisionSlot() {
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

// The order matters: close, cancel, join, free the slots, free the back end. Each lock is released
// before the next is taken, so no lock order arises between the slots.
void Service::Impl::Cleanup() {
  // A second caller on another thread waits here until the first has finished, then returns with
  // everything freed.
  std::call_once(cleaned_up_, [this] {
    {
      // What waits for the embedding model holds on to its owners; nothing runs it now.
      base::MutexLock lock(ready_mu_);
      // Set before the join, so a task still running cannot load the library again or start
      // callbacks after this point.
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
      base::MutexLock lock(vl_mu_);
      FreeVisionSlot();
    }
    {
      base::MutexLock lock(chat_mu_);
      FreeChatSlot();
    }
    {
      base::MutexLock lock(emb_mu_);
      FreeEmbeddingSlot();
    }
    {
      base::MutexLock lock(init_mu_);
      // Models and contexts are gone by now, as they need the back end. A library that never
      // finished initializing has nothing to free here.
      if (is_initialized_) {
        loader::BackendFree();
        is_initialized_ = false;
      }
    }
    logger::Printf("✅ Service cleaned up");
  });
}

// --- Service: each operation is its implementation's ---

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it. Destroying the Impl
// runs Cleanup, so this may block until the running tasks end.
Service::~Service() = default;

base::Status Service::InitializeLibrary() { return impl_->InitializeLibrary(); }
base::Status Service::WaitForInitialization(const base::Ctx& ctx) const { return impl_->WaitForInitialization(ctx); }
bool Service::IsChatModelLoaded() const { return impl_->IsChatModelLoaded(); }
bool Service::IsEmbeddingModelLoaded() const { return impl_->IsEmbeddingModelLoaded(); }
std::string Service::GetLoadedChatModel() const { return impl_->GetLoadedChatModel(); }
std::string Service::GetLoadedEmbeddingModel() const { return impl_->GetLoadedEmbeddingModel(); }
// The handles given out here and below stay the service's own: callers must not free them, and
// they dangle once the slot is emptied by a fault or by Cleanup.
llama::Model Service::GetChatModel() const { return impl_->GetChatModel(); }
llama::Context Service::GetChatContext() const { return impl_->GetChatContext(); }
llama::Vocab Service::GetChatVocab() const { return impl_->GetChatVocab(); }
llama::Sampler Service::GetChatSampler() const { return impl_->GetChatSampler(); }
llama::Context Service::GetEmbeddingContext() const { return impl_->GetEmbeddingContext(); }

// The two Unsafe operations run inside WithChatLock's callback, where the chat lock is
// held but the analysis cannot follow it into the callback.
std::tuple<llama::Model, llama::Context, llama::Vocab, llama::Sampler> Service::GetChatResourcesUnsafe() const
    PELTO_NO_THREAD_SAFETY_ANALYSIS {
  return impl_->GetChatResourcesUnsafe();
}
base::Error Service::UnloadChatModelOnFaultUnsafe(base::Error err) PELTO_NO_THREAD_SAFETY_ANALYSIS {
  return impl_->UnloadChatModelOnFaultUnsafe(std::move(err));
}
void Service::WithChatLock(const std::function<void()>& fn) const { impl_->WithChatLock(fn); }

void Service::OnEmbeddingModelReady(std::function<void()> fn) { impl_->OnEmbeddingModelReady(std::move(fn)); }
void Service::OnInitialized(std::function<void(const base::Status&)> fn) { impl_->OnInitialized(std::move(fn)); }
bool Service::IsLibraryLoaded() const { return impl_->IsLibraryLoaded(); }
bool Service::IsInstalled() const { return impl_->IsInstalled(); }

std::string Service::GetModelsDirectory() const { return impl_->GetModelsDirectory(); }
std::string Service::GetEmbeddingModelsDirectory() const { return impl_->GetEmbeddingModelsDirectory(); }
std::shared_ptr<const hardware::HardwareSpecs> Service::GetHardwareSpecs() const { return impl_->GetHardwareSpecs(); }
base::Status Service::AutoDownloadRecommendedModel(const base::Ctx& ctx) {
  return impl_->AutoDownloadRecommendedModel(ctx);
}

base::Status Service::LoadChatModel(std::string_view path) { return impl_->LoadChatModel(path); }
base::Status Service::LoadEmbeddingModel(std::string_view path) { return impl_->LoadEmbeddingModel(path); }
base::Status Service::LoadChatModelUnlessLoaded(std::string_view path) { return impl_->LoadChatModelUnlessLoaded(path); }
base::Result<std::string> Service::SelectBestModel() const { return impl_->SelectBestModel(); }
base::Result<std::vector<std::string>> Service::GetAvailableModels() const { return impl_->GetAvailableModels(); }

base::Result<std::string> Service::Generate(std::string_view prompt, int32_t max_tokens) {
  return impl_->Generate(prompt, max_tokens);
}
base::Status Service::GenerateStream(const base::Ctx& ctx, std::string_view prompt, int32_t max_tokens,
                                     const TokenCallback& callback) {
  return impl_->GenerateStream(ctx, prompt, max_tokens, callback);
}
base::Result<GenerateResult> Service::GenerateWithTools(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                        const std::vector<Tool>& tools, int32_t max_tokens) {
  return impl_->GenerateWithTools(ctx, messages, tools, max_tokens);
}
base::Result<GenerateResult> Service::GenerateStreamWithTools(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                              const std::vector<Tool>& tools, int32_t max_tokens,
                                                              const TokenCallback& callback) {
  return impl_->GenerateStreamWithTools(ctx, messages, tools, max_tokens, callback);
}

base::Status Service::LoadVLModel(std::string_view path) { return impl_->LoadVLModel(path); }
base::Result<std::string> Service::ProcessImageWithText(std::string_view image_path, std::string_view question,
                                                        int32_t max_tokens) {
  return impl_->ProcessImageWithText(image_path, question, max_tokens);
}
Service::TextAndError Service::ProcessImageBytesWithText(const base::Ctx& ctx, std::span<const unsigned char> image,
                                                         std::string_view question, int32_t max_tokens) {
  return impl_->ProcessImageBytesWithText(ctx, image, question, max_tokens);
}
base::Status Service::ProcessImageBytesWithTextStream(const base::Ctx& ctx, std::span<const unsigned char> image,
                                                      std::string_view question, int32_t max_tokens,
                                                      const TokenCallback& callback) {
  return impl_->ProcessImageBytesWithTextStream(ctx, image, question, max_tokens, callback);
}
bool Service::IsVLModelLoaded() const { return impl_->IsVLModelLoaded(); }
std::string Service::GetLoadedVLModel() const { return impl_->GetLoadedVLModel(); }
base::Status Service::AutoDownloadRecommendedVLModel(const base::Ctx& ctx) {
  return impl_->AutoDownloadRecommendedVLModel(ctx);
}
// Takes no context, unlike the model download above, so a caller cannot cancel it through an
// argument.
base::Status Service::AutoDownloadRecommendedVLProjector() { return impl_->AutoDownloadRecommendedVLProjector(); }

// May be called ahead of destruction, for example at exit. Afterwards InitializeLibrary fails with
// kErrServiceClosed and newly registered callbacks are dropped.
void Service::Cleanup() { impl_->Cleanup(); }

}  // namespace pelto::orvane::llamalib
