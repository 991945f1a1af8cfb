// The local model runtime: the one owner of the llama.cpp runtime in the process.
//
// A Service installs the runtime when it is missing, loads its libraries once, and holds
// up to three models with their contexts: a chat model, an embedding model and a vision
// model. Each slot has its own lock, held for a whole load and a whole generation, so
// one user at a time works with each model. Lock order: a slot lock may be held while
// the initialisation lock is taken, never the reverse; Cleanup holds one slot lock at a
// time.
//
//   auto service = llamalib::NewService();            // returns at once
//   PELTO_TRY(service->WaitForInitialization(ctx));   // the libraries have loaded
//   PELTO_TRY(service->LoadChatModel(""));            // the best model in the folder
//   auto text = service->Generate("Hello", 256);
//
// Every member is safe from any thread. The service owns every native handle in its
// slots and frees them on each reload and in Cleanup. Callbacks handed to the streaming
// operations run on the generating thread under the chat lock and must not call the
// service's chat-slot operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "hardware/hardware.h"
#include "orvane/content.h"
#include "orvane/llamalib/llama/llama.h"
#include "orvane/llamalib/mtmd/mtmd.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::orvane::llamalib {

// What the service needs of the runtime's home on disk: its folders, the installation of
// the libraries and the downloads of the recommended models. The service owns one and
// calls it from its background tasks at the same time, so implementations must be safe
// from several threads. Every long call takes the service's context, which Cleanup ends.
class Installer {
 public:
  // A downloaded embedding model of the catalog: its catalog name and its file name in
  // the models folder.
  struct EmbeddingModel {
    std::string name{};
    std::string filename{};
  };

  virtual ~Installer() = default;
  virtual std::string GetLibraryPath() const = 0;      // the runtime library folder
  virtual std::string GetModelsDirectory() const = 0;  // every kind of model file
  virtual bool IsLlamaCppInstalled() const = 0;
  virtual base::Status InstallLlamaCpp(const base::Ctx& ctx) = 0;
  virtual base::Status AutoDownloadRecommendedEmbeddingModel(const base::Ctx& ctx) = 0;
  virtual base::Status AutoDownloadRecommendedTextModel(const base::Ctx& ctx) = 0;
  virtual base::Status AutoDownloadRecommendedChatModel(const base::Ctx& ctx) = 0;
  // Downloaded and valid catalog embedding models, in no fixed order.
  virtual std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const = 0;
  // The machine as detected when the installer was made; nothing when not detected.
  virtual std::shared_ptr<const hardware::HardwareSpecs> GetHardwareSpecs() const { return nullptr; }
  // Vision model files of the models folder, by name; none by default.
  virtual base::Result<std::vector<std::string>> GetAvailableVLModels() const { return std::vector<std::string>{}; }
  // The recommended vision model unless one is present, else the projector of the one
  // present when it is missing. Installers without downloads fail.
  virtual base::Status AutoDownloadRecommendedVLModel(const base::Ctx&) {
    return base::Fail("this installer downloads no vision models");
  }
};

// --- the runtime's conversation records ---

struct ToolCallResult {
  std::string ID{};
  std::string Name{};
  std::string Arguments{};  // the call's input as JSON text
};
PELTO_JSON(ToolCallResult, PELTO_FIELD(ID, "id"), PELTO_FIELD(Name, "name"), PELTO_FIELD(Arguments, "arguments"))

struct Message {
  std::string role{};     // "system", "user", "assistant" or "tool"
  std::string content{};  // for "tool": the tool's result
  std::vector<ToolCallResult> tool_calls{};
  std::string tool_call_id{};  // for "tool": the call answered
};

struct Tool {
  std::string name{};
  std::string description{};
  std::map<std::string, base::Json> parameters{};  // the input's JSON schema
};

struct GenerateResult {
  std::string text{};  // the text before the first tool call, trimmed
  std::vector<ToolCallResult> tool_calls{};
  bool has_tools = false;  // a tool-call block was found (never without tools)
};

// Receives one generated piece (one token's bytes, so a character of several bytes may
// arrive split); answers whether generation goes on.
using TokenCallback = std::function<bool(std::string_view piece)>;

struct ParsedToolCalls {
  std::string text{};
  std::vector<ToolCallResult> calls{};
  bool has_tools = false;
};
// Splits model output at its "<tool_call>" blocks: the text before the first block
// (trimmed), the calls that read as {"name": text, "arguments": any}, each with a fresh
// "call_<8 hex digits>" id, and whether any block was found at all. Output with no such
// block is read for the default model's native "<start_function_call>" calls (by the
// framework's tool-call parser, so arguments become texts); there `has_tools` holds only
// when a call was read.
ParsedToolCalls ParseToolCalls(std::string_view output);

// Framework messages for the runtime's: roles other than the four known become "user".
std::vector<orvane::Message> MessagesToOrvane(const std::vector<Message>& messages);

// The chat-slot score of a model file by its size and lower-case name; the highest wins.
int ScoreChatModel(std::string_view lower_name, uint64_t size_bytes);

// The projector file of a vision model in `models_dir`: the one the model catalog pairs
// with the model's file name when present; else "mmproj-" + the model's name (any letter
// case); else the first "mmproj" file by name. The catalog's addresses come from `settings`.
base::Result<std::string> FindProjectorForModel(std::string_view model_path, std::string_view models_dir,
                                                const builtin::Settings& settings);

// --- sizing a context to the model and the machine ---

struct ContextSizeInputs {
  uint32_t wanted = 0;               // the slot's own size (16384 for chat and vision)
  uint32_t forced = 0;               // a size the settings force; 0: none
  uint32_t trained = 0;              // the model's trained context; 0: unknown
  uint64_t kv_bytes_per_token = 0;   // the cache's cost of one position; 0: unknown
  int64_t available_bytes = 0;       // memory the process may still take; 0: unknown
};

struct ContextSizeChoice {
  uint32_t size = 0;
  std::string reason;  // for the log line
};

// The smaller of `wanted` and the trained context; then, when the cache at that size
// would take more than half of the memory still available, the size that fits there
// (a multiple of 256, at least 512). A forced size wins over both.
ContextSizeChoice ChooseContextSize(const ContextSizeInputs& in);

// Bytes the key/value cache takes per position (16-bit keys and values in every layer);
// 0 for null.
uint64_t KvBytesPerToken(llama::Model model);

// Threads for generation and embedding: the physical cores, at most 8 and 4; a setting
// above 0 wins.
int32_t ChooseThreads(int physical_cores, int cap, int32_t setting);

struct ServiceOptions {
  // Unset: the runtime's home in the user's home folder, with the real installer.
  std::unique_ptr<Installer> installer{};
  // Runs the background initialisation (install, load, model tasks); off for tests that
  // drive each step themselves.
  bool initialize_in_background = true;
  // Threads of the chat and vision contexts; 0: the physical cores, at most 8. The
  // runtime's threads meet at a barrier after every step, so more threads than cores (or
  // than a loaded machine has free) make a generation slower, not faster.
  int32_t chat_threads = 0;
  // Threads of the embedding context; 0: the physical cores, at most 4.
  int32_t embedding_threads = 0;
  // Positions of the chat and vision contexts; 0: chosen by ChooseContextSize.
  uint32_t context_size = 0;
  // Memory the process may still take; unset: hardware::DetectAvailableMemoryBytes.
  std::function<int64_t()> available_memory{};
  // What the home installer (when `installer` is unset) and the vision slot's projector
  // lookup read: hub, catalog, pinned release. The runtime's maker passes its own (the
  // application its context's); null: none.
  std::shared_ptr<const builtin::Settings> settings{};
};

class Service;
// Starts the background initialisation as a task of the service's own and returns.
std::unique_ptr<Service> NewService(ServiceOptions options = {});

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Runs Cleanup when nobody has.
  ~Service();

  // Loads the runtime libraries and starts the back end, once. Fails once the service
  // has been cleaned up.
  base::Status InitializeLibrary();
  // Ready (no error), the context's own error, or the reason the background start gave
  // up, whichever comes first.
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
  // The chat handles without the chat lock: only for functions run by WithChatLock.
  std::tuple<llama::Model, llama::Context, llama::Vocab, llama::Sampler> GetChatResourcesUnsafe() const;
  // Runs `fn` under the chat lock (not re-entrant: `fn` must not take it again).
  void WithChatLock(const std::function<void()>& fn) const;
  // For an error of a call on the chat handles: when the runtime threw
  // (llama::kErrRuntimeFault), the model can no longer be trusted, so the chat slot is
  // freed and the error says so ("chat model unloaded after a runtime fault: ..."); any
  // other error comes back as it was. Only for functions run by WithChatLock.
  base::Error UnloadChatModelOnFaultUnsafe(base::Error err);

  // Runs `fn` once the background start's embedding-model step has succeeded (the
  // recommended embedding model downloaded, or one found present): on that task's thread,
  // or at once on the caller's when it already has. Never when the step failed or the
  // service was cleaned up first. A first start builds its embedder from this.
  void OnEmbeddingModelReady(std::function<void()> fn);
  // Runs `fn` with the background start's outcome: no error once the libraries have
  // loaded, else why the start gave up ("llama.cpp library is not available: ...", the
  // error WaitForInitialization gives). On the start's task, which Cleanup joins, so what
  // `fn` loads is in place before the back end is freed; at once on the caller's thread
  // when the outcome is known already. Never after Cleanup, nor without a background start.
  void OnInitialized(std::function<void(const base::Status&)> fn);
  // True once the libraries have loaded.
  bool IsLibraryLoaded() const;
  // True when the runtime's libraries are installed, loaded or not.
  bool IsInstalled() const;

  std::string GetModelsDirectory() const;
  std::string GetEmbeddingModelsDirectory() const;
  // The installer's view of the machine; null when it has none.
  std::shared_ptr<const hardware::HardwareSpecs> GetHardwareSpecs() const;
  base::Status AutoDownloadRecommendedModel(const base::Ctx& ctx);

  // Loads a chat or embedding model file, replacing the slot's model; an empty path
  // chooses one.
  base::Status LoadChatModel(std::string_view path);
  base::Status LoadEmbeddingModel(std::string_view path);
  // `path` (empty: the best chat model), unless the slot holds it (for an empty path: any
  // model) once the chat lock is taken. A load running at the time of the call counts: the
  // caller waits for it and keeps its model, so callers that race load once. The start-up
  // task loads this way too.
  base::Status LoadChatModelUnlessLoaded(std::string_view path = "");
  // The best-scoring chat model file of the models folder (creating the folder).
  base::Result<std::string> SelectBestModel() const;
  // Every ".gguf" file of the models folder, by name; none when the folder is missing.
  base::Result<std::vector<std::string>> GetAvailableModels() const;

  // Generation with the chat model. A maximum of zero or less decodes nothing; the
  // contexts are tested between tokens.
  base::Result<std::string> Generate(std::string_view prompt, int32_t max_tokens);
  base::Status GenerateStream(const base::Ctx& ctx, std::string_view prompt, int32_t max_tokens,
                              const TokenCallback& callback);
  // Generation over a conversation rendered by the model's own chat template (the
  // universal ChatML one for a model without), with `tools` offered to it. With tools,
  // the output is read for tool calls; without, the result is the whole text, trimmed.
  base::Result<GenerateResult> GenerateWithTools(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                 const std::vector<Tool>& tools, int32_t max_tokens);
  // As GenerateWithTools, handing each piece to `callback` too; when the callback asks to
  // stop, the result is read from the text so far.
  base::Result<GenerateResult> GenerateStreamWithTools(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                       const std::vector<Tool>& tools, int32_t max_tokens,
                                                       const TokenCallback& callback);

  // --- the vision slot: a vision-language model with its projector ---

  // Loads a vision model file and its projector, replacing the slot's model (also the
  // same one); an empty path takes the first vision model of the folder. A failure
  // leaves the slot empty.
  base::Status LoadVLModel(std::string_view path);
  // A description of the image file, answering `question`, of at most `max_tokens`.
  base::Result<std::string> ProcessImageWithText(std::string_view image_path, std::string_view question,
                                                 int32_t max_tokens);
  // The same for an image's bytes. When `ctx` ends during generation, the text so far
  // comes back beside the context's error.
  struct TextAndError {
    std::string text;
    base::Status status;
  };
  TextAndError ProcessImageBytesWithText(const base::Ctx& ctx, std::span<const unsigned char> image,
                                         std::string_view question, int32_t max_tokens);
  // Hands each piece to `callback` instead; a false answer ends generation without error.
  base::Status ProcessImageBytesWithTextStream(const base::Ctx& ctx, std::span<const unsigned char> image,
                                               std::string_view question, int32_t max_tokens,
                                               const TokenCallback& callback);
  bool IsVLModelLoaded() const;
  std::string GetLoadedVLModel() const;
  // The installer's vision download (see Installer), then the projector step, which only
  // reports that projectors come with their models.
  base::Status AutoDownloadRecommendedVLModel(const base::Ctx& ctx);
  base::Status AutoDownloadRecommendedVLProjector();

  // Frees every slot and the back end, ends the background tasks and closes the
  // service: later loads fail. Waits for a running load or generation.
  void Cleanup();

 private:
  friend std::unique_ptr<Service> NewService(ServiceOptions options);
  // The slots, their locks and the background tasks (internal/service_impl.h).
  class Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  const std::unique_ptr<Impl> impl_;
};

}  // namespace pelto::orvane::llamalib
