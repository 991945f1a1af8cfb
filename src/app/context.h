// The root context: creates every long-lived back-end service once, in a fixed order,
// and holds them. Only the database step can make start-up fail; every other step
// that fails (or whose prerequisite is absent) logs a line and leaves its member
// absent, and later steps and the entry point test members for absence.
//
// Members are written by InitAll on the start-up thread before any page call can
// arrive and only read afterwards. The Context releases nothing itself: the entry
// point registers the shutdown cleanups.
//
// Subsystems still to come keep their member here as a pointer to a declared type;
// their step runs its failure path ("not part of this build") until the subsystem
// fills the step in, so the rest of start-up already sees them absent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/task.h"
#include "builtin/settings.h"
#include "orvane/llamalib/installer/catalog.h"

namespace pelto::database {
class Service;
namespace generated {
class Queries;
}
}  // namespace pelto::database
namespace pelto::logger {
class Handler;
}
namespace pelto::orvane {
class ToolRegistry;
class LanguageModel;
class Provider;
namespace llamalib {
class Service;
}  // namespace llamalib
namespace providers::llama_embed {
class Embedder;
}
namespace providers::openrouter {
class Catalog;
}
}  // namespace pelto::orvane
namespace pelto::services {
class DuckDBStore;
class FileLoader;
class VectorSearchService;
class KnowledgeBaseService;
class RAGProcessor;
class WalletService;
class VoDAService;
class QuillonService;
class DepositSyncService;
class MemoryService;
class MemoryEnrichmentService;
class MemoryIntegration;
namespace cache {
class CacheManager;
}
}  // namespace pelto::services
namespace pelto::store {
class KVStore;
}
namespace pelto::search {
class Service;
}
namespace pelto::tts {
class TTSService;
}
namespace pelto::whisper {
class Service;
}
namespace pelto::audio_recorder {
class AudioRecorderService;
}
namespace pelto::blockchain {
class Client;
}

namespace pelto::app {

// Sends an error to the crash-report service as an exception (nothing before
// InitSentry or when it failed). The entry point reaches crash reports only here.
void CaptureException(const base::Error& err);
// Waits at most `limit` for queued crash reports; true when none is left.
bool FlushCrashReports(base::Duration limit);

// Where the steps find their settings; tests replace parts of it.
struct ContextOptions {
  // The settings every step reads; null: the process's (builtin::Current()), taken once
  // when the Context is made.
  std::shared_ptr<const builtin::Settings> settings{};
  // Crash-report endpoints; empty for the built-in settings.
  std::vector<std::string> sentry_dsns{};
  bool use_builtin_sentry_dsns = true;
  // Where log records go, behind the crash-report handler; empty: text lines on
  // standard error.
  std::shared_ptr<logger::Handler> log_handler{};
  // The database file; empty for the data directory's default.
  std::string database_path{};
  // How long the embedder and model steps wait for the local runtime.
  base::Duration runtime_wait = std::chrono::seconds(30);
  // How long the chain step waits for the endpoint to give its chain id.
  base::Duration chain_connect_wait = std::chrono::seconds(10);
  // Makes the local chat provider over the runtime and the tool registry; empty: the
  // runtime's own provider.
  std::function<base::Result<std::shared_ptr<orvane::Provider>>(const std::shared_ptr<orvane::llamalib::Service>&,
                                                                const std::shared_ptr<orvane::ToolRegistry>&)>
      local_chat_provider{};
  // The catalogue the chains' OpenRouter links choose free models from; null: the
  // compiled-in one. Must outlive the Context.
  const orvane::providers::openrouter::Catalog* openrouter_catalog = nullptr;
  // The embedding models the runtime knows; unset: its built-in catalogue.
  std::function<std::map<std::string, orvane::llamalib::installer::EmbeddingModel>()> embedding_catalog{};
};

class Context {
 public:
  explicit Context(ContextOptions options = {});
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The settings the steps read.
  const builtin::Settings& settings() const { return *settings_; }
  const std::shared_ptr<const builtin::Settings>& settings_ptr() const { return settings_; }

  // Runs the steps in order; returns the database step's error unchanged.
  base::Status InitAll();

  void InitSentry();
  base::Status InitDatabase();
  void InitBasicServices();
  void InitLlamaService();
  void InitVectorStore();
  void InitEmbedder();
  void InitVectorSearch();
  void InitFileLoader();
  void InitKnowledgeBase();
  void InitKVStore();
  void InitWalletService();
  void InitBlockchainClient();
  void InitVoDAService();
  void InitQuillonService();
  void InitLanguageModels();
  void InitMemoryServices();

  // The end of the embedder step, once the embedding model `model` (named `name`) has
  // loaded: logs it, puts the cache layer in front of it and makes the result `embedder`.
  void UseEmbeddingModel(std::shared_ptr<orvane::providers::llama_embed::Embedder> model, std::string_view name);

  // Members, in the order of the root context's record; absent ones are null.
  std::shared_ptr<database::Service> db;
  database::generated::Queries* queries = nullptr;  // owned by db
  std::shared_ptr<orvane::llamalib::Service> lib_service;
  std::shared_ptr<orvane::providers::llama_embed::Embedder> embedder;
  std::shared_ptr<services::cache::CacheManager> cache_manager;
  std::shared_ptr<services::DuckDBStore> duckdb_store;
  std::shared_ptr<services::FileLoader> file_loader;
  std::shared_ptr<store::KVStore> kv_store;
  std::shared_ptr<search::Service> search_service;
  std::shared_ptr<tts::TTSService> tts_service;
  std::shared_ptr<whisper::Service> whisper_service;
  std::shared_ptr<audio_recorder::AudioRecorderService> audio_recorder;
  std::shared_ptr<services::VectorSearchService> vector_search;
  std::shared_ptr<services::KnowledgeBaseService> kb_service;
  std::shared_ptr<services::RAGProcessor> rag_processor;
  std::shared_ptr<orvane::ToolRegistry> tool_registry;
  std::shared_ptr<services::WalletService> wallet_service;
  std::shared_ptr<services::VoDAService> voda_service;
  std::shared_ptr<services::QuillonService> quillon_service;
  std::shared_ptr<blockchain::Client> blockchain_client;
  std::shared_ptr<services::DepositSyncService> deposit_sync_service;
  std::shared_ptr<orvane::LanguageModel> chat_model;
  std::shared_ptr<orvane::LanguageModel> title_model;
  std::shared_ptr<orvane::LanguageModel> summary_model;
  std::shared_ptr<orvane::LanguageModel> cleanup_model;
  std::shared_ptr<services::MemoryService> memory_service;
  std::shared_ptr<services::MemoryEnrichmentService> memory_enrichment;
  std::shared_ptr<services::MemoryIntegration> memory_integration;

  // The background work done on behalf of the program (drop imports, later the
  // services' own loops). Shutdown cancels and joins it before the cleanups run.
  // Declared last, so that it is ended before the members its tasks use are released.
  base::TaskGroup tasks;

 private:
  // The language-model step under its time limit.
  void BuildLanguageModels(const base::Ctx& ctx);

  ContextOptions options_;
  std::shared_ptr<const builtin::Settings> settings_;
};

std::unique_ptr<Context> NewContext(ContextOptions options = {});

}  // namespace pelto::app
