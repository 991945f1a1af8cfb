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
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::database {
class Service;
namespace generated {
class Queries;
}
}  // namespace pelto::database
namespace pelto::orvane {
class ToolRegistry;
class LanguageModel;
namespace llamalib {
class Service;
class Embedder;
}  // namespace llamalib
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
// InitSentry or when it failed).
void CaptureException(const base::Error& err);
// Waits at most `limit` for queued crash reports; true when none is left.
bool FlushCrashReports(base::Duration limit);

// Where the steps find their settings; tests replace parts of it.
struct ContextOptions {
  // Crash-report endpoints; empty for the built-in settings.
  std::vector<std::string> sentry_dsns;
  bool use_builtin_sentry_dsns = true;
  // The database file; empty for the data directory's default.
  std::string database_path;
  // How long the embedder and model steps wait for the local runtime.
  base::Duration runtime_wait = std::chrono::seconds(30);
};

class Context {
 public:
  explicit Context(ContextOptions options = {});
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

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

  // Members, in the order of the root context's record; absent ones are null.
  std::shared_ptr<database::Service> DB;
  database::generated::Queries* Queries = nullptr;  // owned by DB
  std::shared_ptr<orvane::llamalib::Service> LibService;
  std::shared_ptr<orvane::llamalib::Embedder> Embedder;
  std::shared_ptr<services::cache::CacheManager> CacheManager;
  std::shared_ptr<services::DuckDBStore> DuckDBStore;
  std::shared_ptr<services::FileLoader> FileLoader;
  std::shared_ptr<store::KVStore> KVStore;
  std::shared_ptr<search::Service> SearchService;
  std::shared_ptr<tts::TTSService> TTSService;
  std::shared_ptr<whisper::Service> WhisperService;
  std::shared_ptr<audio_recorder::AudioRecorderService> AudioRecorder;
  std::shared_ptr<services::VectorSearchService> VectorSearch;
  std::shared_ptr<services::KnowledgeBaseService> KBService;
  std::shared_ptr<services::RAGProcessor> RAGProcessor;
  std::shared_ptr<orvane::ToolRegistry> ToolRegistry;
  std::shared_ptr<services::WalletService> WalletService;
  std::shared_ptr<services::VoDAService> VoDAService;
  std::shared_ptr<services::QuillonService> QuillonService;
  std::shared_ptr<blockchain::Client> BlockchainClient;
  std::shared_ptr<services::DepositSyncService> DepositSyncService;
  std::shared_ptr<orvane::LanguageModel> ChatModel;
  std::shared_ptr<orvane::LanguageModel> TitleModel;
  std::shared_ptr<orvane::LanguageModel> SummaryModel;
  std::shared_ptr<orvane::LanguageModel> CleanupModel;
  std::shared_ptr<services::MemoryService> MemoryService;
  std::shared_ptr<services::MemoryEnrichmentService> MemoryEnrichment;
  std::shared_ptr<services::MemoryIntegration> MemoryIntegration;

 private:
  ContextOptions options_;
};

std::unique_ptr<Context> NewContext(ContextOptions options = {});

}  // namespace pelto::app
