#include "app/context.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/log.h"
#include "builtin/settings.h"
#include "database/service.h"
#include "logger/redact.h"
#include "logger/sentry.h"
#include "orvane/tool_registry.h"
#include "paths/paths.h"
#include "services/duckdb_store.h"

namespace pelto::app {
namespace {

// The width of the vectors of chunks and memories.
constexpr int kEmbeddingDimension = 384;

// The failure of a step whose subsystem is not part of this build yet.
base::Error NotBuilt(std::string_view what) { return base::Error(fmt::format("{} is not part of this build", what)); }

}  // namespace

void CaptureException(const base::Error& err) { logger::CurrentHub().CaptureException(err); }

bool FlushCrashReports(base::Duration limit) { return logger::FlushSentry(limit); }

Context::Context(ContextOptions options) : options_(std::move(options)) {}
Context::~Context() = default;

std::unique_ptr<Context> NewContext(ContextOptions options) { return std::make_unique<Context>(std::move(options)); }

base::Status Context::InitAll() {
  InitSentry();
  PELTO_TRY(InitDatabase());
  InitBasicServices();
  InitLlamaService();
  InitVectorStore();
  InitEmbedder();
  InitVectorSearch();
  InitFileLoader();
  InitKnowledgeBase();
  InitKVStore();
  InitWalletService();
  InitBlockchainClient();
  InitVoDAService();
  InitQuillonService();
  Logf("🚀 Starting InitLanguageModels()...");
  InitLanguageModels();
  Logf("✅ InitLanguageModels() completed");
  Logf("🚀 Starting InitMemoryServices()...");
  InitMemoryServices();
  Logf("✅ InitMemoryServices() completed");
  return base::Ok();
}

void Context::InitSentry() {
  // A failure is logged by the set-up itself and start-up goes on without reports.
  (void)logger::InitSentry(options_.use_builtin_sentry_dsns ? builtin::GetSentryDsns() : options_.sentry_dsns);
}

base::Status Context::InitDatabase() {
  std::string path = options_.database_path.empty() ? paths::Database() : options_.database_path;
  database::ServiceOptions opts;
  opts.log = [](database::LogLevel level, std::string_view msg, const database::LogAttrs& attrs) {
    LogAttrs out;
    for (const auto& [k, v] : attrs) out.push_back({k, v});
    LogRecord(level == database::LogLevel::kInfo ? Level::kInfo : level == database::LogLevel::kWarn ? Level::kWarn : Level::kError,
              msg, std::move(out));
  };
  auto svc = database::Service::Open(path, std::move(opts));
  if (!svc) return base::Fail(svc.error());
  DB = std::shared_ptr<database::Service>(std::move(*svc));
  Queries = &DB->Queries();
  return base::Ok();
}

void Context::InitBasicServices() {
  // Web search, text-to-speech, transcription and the recorder come with their
  // subsystems; until then they stay absent.
  auto whisper = base::Result<int>(base::Fail(NotBuilt("the speech transcription service")));
  if (!whisper) Logf("Warning: Whisper init failed: {}", whisper.error().message());

  ToolRegistry = orvane::NewToolRegistry();
  base::Status tools = base::Fail(NotBuilt("the built-in tool set"));
  if (!tools) {
    Logf("Warning: Failed to register builtin tools: {}", tools.error().message());
  } else {
    Logf("Tool Registry initialized with builtin tools");
  }
}

void Context::InitLlamaService() {
  // The local model runtime comes with its subsystem; LibService stays absent.
}

void Context::InitVectorStore() {
  std::error_code ec;
  std::filesystem::create_directories(paths::FileBase(), ec);
  const std::string path = paths::DuckDB();
  auto store = services::NewDuckDBStore(path, kEmbeddingDimension);
  if (!store) {
    Logf("Warning: DuckDB init failed: {}", store.error().message());
    return;
  }
  DuckDBStore = std::shared_ptr<services::DuckDBStore>(std::move(*store));
  Logf("DuckDB initialized (path: {})", path);
}

void Context::InitEmbedder() {
  if (!LibService) {
    Logf("Warning: LibService not available, skipping embedder initialization");
    return;
  }
}

void Context::InitVectorSearch() {
  if (!Embedder) {
    Logf("Warning: Embedder not available, VectorSearch disabled");
    return;
  }
}

void Context::InitFileLoader() {
  // The file loader comes with the knowledge-base subsystem.
}

void Context::InitKnowledgeBase() {
  if (!VectorSearch) return;
}

void Context::InitKVStore() {
  auto kv = base::Result<int>(base::Fail(NotBuilt("the rewards ledger")));
  if (!kv) {
    Logf("Warning: Failed to initialize KVStore: {}", kv.error().message());
    return;
  }
}

void Context::InitWalletService() {
  // The wallet comes with its subsystem; VoDA and Quillon then report it missing.
}

void Context::InitBlockchainClient() {
  std::string rpc = builtin::GetChainRpcUrl();
  auto client = base::Result<int>(base::Fail(NotBuilt("the chain client")));
  if (!client) {
    Logf("Warning: Failed to initialize blockchain client: {}", client.error().message());
    // The address may carry a key in its user-info or query.
    Logf("  RPC URL: {}", logger::RedactSecrets(rpc));
    Logf("  Marketplace will work in local-only mode");
    return;
  }
}

void Context::InitVoDAService() {
  if (!WalletService) {
    Logf("Warning: WalletService not initialized, cannot init VoDAService");
    return;
  }
}

void Context::InitQuillonService() {
  if (!WalletService) {
    Logf("Warning: WalletService not initialized, cannot init QuillonService");
    return;
  }
}

void Context::InitLanguageModels() {
  // The chains need the local runtime; without it nothing happens and nothing is logged.
  if (!LibService) return;
}

void Context::InitMemoryServices() {
  if (!DB || !DuckDBStore || !Embedder) {
    Logf("Warning: Prerequisites not met for Memory services");
    return;
  }
}

}  // namespace pelto::app
