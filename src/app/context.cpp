#include "app/context.h"

#include <filesystem>

#include "app/internal/model_chains.h"
#include "audio_recorder/audio_recorder.h"
#include "blockchain/client.h"
#include "builtin/settings.h"
#include "crashreport/redact.h"
#include "crashreport/sentry.h"
#include "database/service.h"
#include "logger/logger.h"
#include "orvane/chain.h"
#include "orvane/llamalib/installer/catalog.h"
#include "orvane/llamalib/installer/installer.h"
#include "orvane/llamalib/service.h"
#include "orvane/providers/llama-embed/embedder.h"
#include "orvane/providers/llama/provider.h"
#include "orvane/tool_registry.h"
#include "orvane/tools/builtin/register.h"
#include "paths/paths.h"
#include "search/search.h"
#include "services/cache/manager.h"
#include "services/duckdb_store.h"
#include "services/file_loader.h"
#include "services/knowledge_base.h"
#include "services/memory_integration.h"
#include "services/rag_processor.h"
#include "services/vector_search.h"
#include "store/kv_store.h"
#include "tts/tts.h"
#include "whisper/whisper.h"

namespace pelto::app {
namespace {

// The width of the vectors of chunks and memories.
constexpr int kEmbeddingDimension = 384;

// The session buffer of the memory integration: past 15 messages the oldest 5 become
// memories.
constexpr int kMemoryBufferSize = 20;
constexpr int kMemoryArchiveBatch = 5;
constexpr int kMemoryArchiveThreshold = 15;

}  // namespace

void CaptureException(const base::Error& err) { crashreport::CurrentHub().CaptureException(err); }

bool FlushCrashReports(base::Duration limit) { return crashreport::FlushSentry(limit); }

Context::Context(ContextOptions options)
    : options_(std::move(options)), settings_(options_.settings ? options_.settings : builtin::Current()) {}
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
  logger::Printf("🚀 Starting InitLanguageModels()...");
  InitLanguageModels();
  logger::Printf("✅ InitLanguageModels() completed");
  logger::Printf("🚀 Starting InitMemoryServices()...");
  InitMemoryServices();
  logger::Printf("✅ InitMemoryServices() completed");
  return base::Ok();
}

void Context::InitSentry() {
  // A failure is logged by the set-up itself and start-up goes on without reports.
  (void)crashreport::InitSentry(options_.use_builtin_sentry_dsns ? builtin::GetSentryDsns(*settings_) : options_.sentry_dsns,
                                options_.log_handler);
}

base::Status Context::InitDatabase() {
  std::string path = options_.database_path.empty() ? paths::Database() : options_.database_path;
  auto svc = database::Service::Open(path);
  if (!svc) return base::Fail(svc.error());
  db = std::shared_ptr<database::Service>(std::move(*svc));
  queries = &db->Queries();
  return base::Ok();
}

void Context::InitBasicServices() {
  search_service = search::NewService(search::OptionsFromSettings(*settings_));
  tts_service = std::make_shared<tts::TTSService>();
  logger::Printf("TTS initialized");
  if (auto whisper = whisper::Service::NewService(settings_); !whisper) {
    logger::Printf("Warning: Whisper init failed: {}", whisper.error().message());
  } else {
    whisper_service = std::move(*whisper);
    logger::Printf("Whisper initialized");
  }
  // The application handle comes later, from the entry point.
  audio_recorder = audio_recorder::AudioRecorderService::New({
      .input_format = builtin::GetRecorderInputFormat(*settings_),
      .device = builtin::GetRecorderInputDevice(*settings_),
      .download_page = builtin::GetFfmpegDownloadPage(*settings_),
      .tasks = &tasks,
  });
  tool_registry = orvane::NewToolRegistry();
  if (auto st = orvane::tools::builtin::RegisterAllWithDB(*tool_registry, db ? db->DB() : nullptr, settings_); !st) {
    logger::Printf("Warning: Failed to register builtin tools: {}", st.error().message());
  } else {
    logger::Printf("Tool Registry initialized with builtin tools");
  }
}

void Context::InitLlamaService() {
  // Installation, library loading and model downloads go on in the service's own tasks;
  // the steps that need the runtime wait for it themselves.
  lib_service = orvane::llamalib::NewService({.chat_threads = builtin::GetLlamaChatThreads(*settings_),
                                               .embedding_threads = builtin::GetLlamaEmbeddingThreads(*settings_),
                                               .context_size = builtin::GetLlamaContextSize(*settings_),
                                               .settings = settings_});
  logger::Printf("LlamaService created (initializing in background)");
}

void Context::InitVectorStore() {
  std::error_code ec;
  std::filesystem::create_directories(paths::FileBase(), ec);
  const std::string path = paths::DuckDB();
  // Opened by its first search or write, not here: a start that never touches the
  // vectors pays neither for loading DuckDB nor for opening the file, and the bridge is
  // up sooner. The step's lines are written when that open succeeds or fails (each
  // failed attempt is retried by the next call, and its error is that call's answer).
  duckdb_store = std::shared_ptr<services::DuckDBStore>(services::NewLazyDuckDBStore(
      path, kEmbeddingDimension,
      {.duckdb_threads = builtin::GetDuckDBThreads(*settings_), .on_open = [path](const base::Status& st) {
         if (st) {
           logger::Printf("DuckDB initialized (path: {})", path);
         } else {
           logger::Printf("Warning: DuckDB init failed: {}", st.error().message());
         }
       }}));
}

void Context::InitEmbedder() {
  if (!lib_service) {
    logger::Printf("Warning: LibService not available, skipping embedder initialization");
    return;
  }
  // The embedder calls into the runtime libraries, which the service loads in the
  // background. An installed runtime is not waited for: its load (most of a start's time)
  // goes on behind the bridge, the embedder loads its model once the libraries are in, and
  // an embedding asked for before then waits for them. A runtime that must be installed
  // first is waited for here, and one that cannot install or load leaves the knowledge
  // base off.
  auto wait_for_runtime = [&] {
    auto [wait, cancel] = base::WithTimeout(base::Ctx::Background(), options_.runtime_wait);
    auto ready = lib_service->WaitForInitialization(wait);
    cancel();
    if (!ready) {
      logger::Printf("Warning: Failed to wait for llama library initialization: {}", ready.error().message());
      logger::Printf("Embedder will not be available");
    }
    return ready.has_value();
  };
  bool behind = !lib_service->IsLibraryLoaded() && lib_service->IsInstalled();
  if (!behind && !wait_for_runtime()) return;
  const std::string name(orvane::llamalib::installer::kRecommendedEmbeddingModel);
  const auto catalog = options_.embedding_catalog ? options_.embedding_catalog()
                                                  : orvane::llamalib::installer::EmbeddingModelCatalog(*settings_);
  const auto entry = catalog.find(name);
  if (entry == catalog.end()) {
    logger::Printf("Warning: Embedding model not found: {}", name);
    return;
  }
  const auto models = orvane::llamalib::installer::NewLlamaCppInstaller().models_dir;
  orvane::providers::llama_embed::LlamaConfig config{
      .model_path = (std::filesystem::path(models) / entry->second.filename).string(),
      .context_size = 2048,
      .threads = builtin::GetLlamaEmbeddingThreads(*settings_),
  };
  std::error_code ec;
  const bool model_there = std::filesystem::exists(config.model_path, ec);
  // A deferred embedder promises its width before loading: only a catalogued one can.
  const bool known_width = entry->second.dimensions > 0;
  if (behind && !known_width) {
    if (!wait_for_runtime()) return;
    behind = false;
  }
  if ((!model_there && known_width) || behind) {
    std::function<base::Status(const base::Ctx&)> runtime_ready;
    if (behind) {
      std::weak_ptr<orvane::llamalib::Service> weak = lib_service;
      runtime_ready = [weak](const base::Ctx& c) -> base::Status {
        auto lib = weak.lock();
        if (!lib) return base::Fail("llama.cpp service is gone");
        return lib->WaitForInitialization(c);
      };
    }
    auto deferred = std::make_shared<orvane::providers::llama_embed::DeferredEmbedder>(
        config, entry->second.dimensions, std::move(runtime_ready));
    if (!model_there) {
      // At the first start the runtime's task is still downloading the model: vector
      // search starts now over an embedder that loads the model as soon as the download
      // has finished, instead of staying off until the next start.
      logger::Printf("Embedder waits for its model: {} (loaded once downloaded)", config.model_path);
      lib_service->OnEmbeddingModelReady([deferred] {
        if (auto st = deferred->Load(); !st) {
          logger::Printf("Warning: Embedder not loaded after the embedding model download: {}", st.error().message());
        }
      });
    }
    if (behind) {
      // The runtime's start task runs this (Cleanup joins it, so the model is loaded
      // before the back end goes), or this thread when the libraries loaded meanwhile.
      lib_service->OnInitialized([deferred, model_there](const base::Status& st) {
        if (!st) {
          logger::Printf("Warning: Failed to wait for llama library initialization: {}", st.error().message());
          logger::Printf("Embedder will not be available");
          return;
        }
        if (!model_there) return;  // the download's end loads it
        if (auto loaded = deferred->Load(); !loaded) {
          logger::Printf("Warning: Embedder init failed: {}", loaded.error().message());
        }
      });
    }
    UseEmbeddingModel(deferred, entry->second.name);
    return;
  }
  auto model = orvane::providers::llama_embed::NewLlamaEmbedder(&config);
  if (!model) {
    logger::Printf("Warning: Embedder init failed: {}", model.error().message());
    return;
  }
  UseEmbeddingModel(std::shared_ptr<orvane::providers::llama_embed::Embedder>(std::move(*model)), entry->second.name);
}

void Context::UseEmbeddingModel(std::shared_ptr<orvane::providers::llama_embed::Embedder> model, std::string_view name) {
  logger::Printf("Embedder initialized (model: {}, dims: {})", name, model->Dimensions());
  cache_manager = services::cache::NewCacheManager(model);
  if (const auto& cache = cache_manager->EmbeddingCacheOf()) {
    embedder = cache;
  } else {
    embedder = std::move(model);
  }
  logger::Printf("Cache layer initialized");
}

void Context::InitVectorSearch() {
  if (!embedder) {
    logger::Printf("Warning: Embedder not available, VectorSearch disabled");
    return;
  }
  auto svc = services::NewVectorSearchService(db ? db->DB() : nullptr, duckdb_store, embedder);
  if (!svc) {
    logger::Printf("Warning: VectorSearch init failed: {}", svc.error().message());
    return;
  }
  vector_search = std::move(*svc);
  logger::Printf("VectorSearch initialized");
}

void Context::InitFileLoader() { file_loader = std::make_shared<services::FileLoader>(); }

void Context::InitKnowledgeBase() {
  if (!db || !vector_search || !file_loader) return;
  rag_processor = services::NewRAGProcessor(db->DB(), duckdb_store, file_loader, vector_search->GetEmbedder());
  auto kb = services::NewKnowledgeBaseService(db, {.rag = rag_processor,
                                                   .vector_search = vector_search,
                                                   .loader = file_loader,
                                                   .asset_dir = paths::KBAssets()});
  if (!kb) {
    logger::Printf("Warning: KnowledgeBase init failed: {}", kb.error().message());
    return;
  }
  kb_service = std::move(*kb);
  logger::Printf("KnowledgeBase initialized");
}

void Context::InitKVStore() {
  auto store = store::KVStore::NewMultiNamespaceKVStore({.settings = settings_, .alerts = alert::AlertOptions{.tasks = &tasks}});
  if (!store) {
    logger::Printf("Warning: Failed to initialize KVStore: {}", store.error().message());
    return;
  }
  kv_store = std::move(*store);
  logger::Printf("KVStore initialized with Cloudflare KV");
}

void Context::InitWalletService() {
  // The wallet comes with its subsystem; VoDA and Quillon then report it missing.
}

void Context::InitBlockchainClient() {
  const std::string url = builtin::GetChainRpcUrl(*settings_);
  // The address may carry a key in its user-info or query, and transport errors quote it.
  const std::string shown_url = crashreport::RedactSecrets(url);
  const std::string token = builtin::GetPeltoTokenAddress(*settings_);
  const std::string market = builtin::GetOtcMarketAddress(*settings_);
  const std::string usdt = builtin::GetStablecoinAddress(*settings_);
  // A silent endpoint must not hold start-up: its limit ends the chain-id read.
  auto [ctx, release] = base::WithTimeout(base::Ctx::Background(), options_.chain_connect_wait);
  auto client = blockchain::NewClient(ctx, url, token, market, usdt);
  release();
  if (!client) {
    logger::Printf("Warning: Failed to initialize blockchain client: {}",
                   crashreport::RedactSecrets(client.error().message()));
    logger::Printf("  RPC URL: {}", shown_url);
    logger::Printf("  Marketplace will work in local-only mode");
    return;
  }
  blockchain_client = *client;
  logger::Printf("✅ Blockchain client initialized");
  // The ledger's supply source and the deposit sync join here once the ledger exists;
  // until then kv_store is always absent and both steps log nothing.
  const auto chain_id = blockchain_client->GetChainID();
  logger::Printf("  RPC URL: {}", shown_url);
  logger::Printf("  Chain ID: {}", chain_id ? chain_id->str() : std::string("<nil>"));
  logger::Printf("  Token Address: {}", token);
  logger::Printf("  Escrow Address: {}", market);
  logger::Printf("  USDT Address: {}", usdt);
}

void Context::InitVoDAService() {
  if (!wallet_service) {
    logger::Printf("Warning: WalletService not initialized, cannot init VoDAService");
    return;
  }
}

void Context::InitQuillonService() {
  if (!wallet_service) {
    logger::Printf("Warning: WalletService not initialized, cannot init QuillonService");
    return;
  }
}

void Context::InitLanguageModels() {
  // The chains need the local runtime; without it nothing happens and nothing is logged.
  if (!lib_service) return;
  // One limit for the wait on the runtime and the look-ups of every chain's links.
  auto [ctx, release] = base::WithTimeout(base::Ctx::Background(), options_.runtime_wait);
  BuildLanguageModels(ctx);
  release();
}

void Context::BuildLanguageModels(const base::Ctx& ctx) {
  base::Result<std::shared_ptr<orvane::Provider>> provider = base::Fail("no local chat provider");
  if (options_.local_chat_provider) {
    provider = options_.local_chat_provider(lib_service, tool_registry);
  } else if (auto own = orvane::providers::llama::New({orvane::providers::llama::WithService(lib_service),
                                                       orvane::providers::llama::WithToolRegistry(tool_registry)})) {
    provider = std::shared_ptr<orvane::Provider>(*own);
  } else {
    provider = base::Fail(own.error());
  }
  if (!provider) {
    logger::Printf("Warning: Llama provider failed: {}", provider.error().message());
    return;
  }
  // The runtime's own provider waits for the libraries and then picks the best model of
  // the folder; with an installed runtime still loading and no model there, that wait
  // would hold the bridge back only to meet the same empty folder.
  if (!options_.local_chat_provider && !lib_service->IsLibraryLoaded() && lib_service->IsInstalled()) {
    if (auto best = lib_service->SelectBestModel(); !best) {
      const base::Error cause = base::Errorf("failed to auto-select model: {}", best.error());
      logger::Printf("Warning: Local LLM failed: {}", base::Errorf("failed to load chat model: {}", cause).message());
      return;
    }
  }
  // Waits for the runtime's library and, when none is loaded yet, loads its chat model.
  auto local = (*provider)->LanguageModel(ctx, "");
  if (!local) {
    logger::Printf("Warning: Local LLM failed: {}", local.error().message());
    return;
  }
  logger::Printf("ℹ️  Using SIMPLE providers (single API key)");
  const ChainSources sources{.catalog = options_.openrouter_catalog, .settings = settings_};
  std::shared_ptr<orvane::LanguageModel>* members[] = {&chat_model, &title_model, &summary_model, &cleanup_model};
  static_assert(std::size(members) == kModelChains.size());
  for (std::size_t i = 0; i < kModelChains.size(); ++i) {
    const ChainSpec& spec = kModelChains[i];
    auto chain = orvane::NewChain(BuildModelChain(ctx, *local, spec, sources),
                                  {orvane::WithCircuitBreaker(kLinkFailureThreshold, kLinkRetryAfter),
                                   orvane::WithPartIdleTimeout(builtin::GetChainStreamIdleTimeout(*settings_))});
    if (!chain) {
      logger::Printf("Warning: {} chain creation failed: {}", spec.name, chain.error().message());
      continue;
    }
    *members[i] = *chain;
  }
  logger::Printf("Language models initialized with {}", "SIMPLE providers");
}

void Context::InitMemoryServices() {
  if (!db || !duckdb_store || !embedder) {
    logger::Printf("Warning: Prerequisites not met for Memory services");
    return;
  }
  auto memories = services::NewMemoryService(db, {.store = duckdb_store, .embedder = embedder});
  if (!memories) {
    logger::Printf("Warning: MemoryService init failed: {}", memories.error().message());
    return;
  }
  memory_service = std::move(*memories);
  if (chat_model) {
    logger::Printf("Memory enrichment: using LLM");
  } else {
    logger::Printf("Memory enrichment: rule-based fallback");
  }
  auto enrichment = services::NewMemoryEnrichmentService(memory_service, chat_model);
  if (!enrichment) {
    logger::Printf("Warning: MemoryEnrichment init failed: {}", enrichment.error().message());
    return;
  }
  memory_enrichment = std::move(*enrichment);
  memory_integration = services::NewMemoryIntegration(
      memory_service, memory_enrichment,
      {.max_buffer_size = kMemoryBufferSize, .archive_batch_size = kMemoryArchiveBatch, .archive_threshold = kMemoryArchiveThreshold});
  logger::Printf("Memory services initialized (MemGPT-style)");
}

}  // namespace pelto::app
