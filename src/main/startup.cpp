#include "main/internal/startup.h"

#include <pthread.h>
#include <signal.h>

#include "main/internal/files_dropped.h"

#include "audio_recorder/audio_recorder.h"
#include "base/text.h"
#include "builtin/settings.h"
#include "config/config.h"
#include "database/binding/binding.h"
#include "database/generated/queries.h"
#include "database/service.h"
#include "localfs/binding.h"
#include "logger/logger.h"
#include "orvane/llamalib/service.h"
#include "orvane/tools/builtin/register.h"
#include "paths/paths.h"
#include "search/search.h"
#include "services/duckdb_store.h"
#include "main/internal/ingestion.h"
#include "quillon/networks/networks.h"
#include "quillon/util/explorers/explorers.h"
#include "services/file_processor.h"
#include "services/file_service.h"
#include "services/knowledge_base.h"
#include "services/vector_search.h"
#include "tts/tts.h"
#include "whisper/whisper.h"

namespace pelto::main {
namespace {

void BindMachineId(binder::Binder& b, machineid::Service* s) {
  b.Service("pelto/machineid.Service", s)
      .Method("GetID", &machineid::Service::GetID)
      .Method("GetProtectedID", &machineid::Service::GetProtectedID);
}

void BindTableViewer(binder::Binder& b, tableviewer::Service* s) {
  using tableviewer::Service;
  b.Service("pelto/tableviewer.Service", s)
      .Method("BatchDelete", &Service::BatchDelete)
      .Method("DeleteRow", &Service::DeleteRow)
      .Method("ExecuteRawQuery", &Service::ExecuteRawQuery)
      .Method("GetAllTables", &Service::GetAllTables)
      .Method("GetTableData", &Service::GetTableData)
      .Method("GetTableDetails", &Service::GetTableDetails)
      .Method("InsertRow", &Service::InsertRow)
      .Method("UpdateRow", &Service::UpdateRow);
}

template <typename T>
shell::BoundService Bound(std::string name, T* service, void (*bind)(binder::Binder&, T*)) {
  shell::BoundService s;
  s.name = std::move(name);
  s.bind = [service, bind](binder::Binder& b) { bind(b, service); };
  return s;
}

// Video transcription over the transcription service.
class SpeechAdapter final : public services::SpeechTranscriber {
 public:
  explicit SpeechAdapter(std::shared_ptr<whisper::Service> service) : service_(std::move(service)) {}
  bool IsWhisperInstalled() override { return service_->IsWhisperInstalled(); }
  base::Result<std::vector<std::string>> ListDownloadedModels() override { return service_->ListModels(); }
  base::Result<std::string> Transcribe(const base::Ctx& ctx, const std::string& model,
                                       const std::string& audio_path) override {
    return service_->Transcribe(ctx, model, audio_path);
  }

 private:
  std::shared_ptr<whisper::Service> service_;
};

}  // namespace

std::shared_ptr<services::SpeechTranscriber> NewSpeechTranscriber(std::shared_ptr<whisper::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<SpeechAdapter>(std::move(service));
}

services::EnrichmentPoolOptions EnrichmentSettings(const builtin::Settings& settings) {
  services::EnrichmentPoolOptions o;
  auto read = [&](std::string_view key, int& out) {
    const std::string text = settings.Get(key);
    if (text.empty()) return;
    auto n = base::ParseInt(text);
    if (!n || *n < 1 || *n > kMaxEnrichmentWorkers) {
      logger::Printf("Warning: setting {} is not a number from 1 to {}; using {}", key, kMaxEnrichmentWorkers, out);
      return;
    }
    out = static_cast<int>(*n);
  };
  read(kImageWorkersSetting, o.image_workers);
  read(kVideoWorkersSetting, o.video_workers);
  return o;
}

services::EnrichmentLimits EnrichmentLimitSettings(const builtin::Settings& settings) {
  services::EnrichmentLimits limits;
  auto read = [&](std::string_view key, base::Duration& out, std::int64_t most) {
    const std::string text = settings.Get(key);
    if (text.empty()) return;
    auto n = base::ParseInt(text);
    const auto current = std::chrono::duration_cast<std::chrono::seconds>(out).count();
    if (!n || *n < 1 || *n > most) {
      logger::Printf("Warning: setting {} is not a number from 1 to {}; using {}", key, most, current);
      return;
    }
    out = std::chrono::seconds(*n);
  };
  read(kTesseractLimitSetting, limits.tesseract, 86400);
  read(kFfprobeLimitSetting, limits.ffprobe, 86400);
  read(kFfmpegLimitSetting, limits.ffmpeg, 86400);
  read(kTranscriptionLimitSetting, limits.transcription, 604800);
  return limits;
}

std::unique_ptr<FileProcessorService> NewFileProcessorService(app::Context& ctx, const std::string& file_base) {
  if (!ctx.db || !ctx.file_loader) return std::make_unique<FileProcessorService>(nullptr, file_base);
  // The import service's own retrieval processor shares the embedder of vector search,
  // none when vector search is absent; enrichment runs in the application's task group,
  // which shutdown ends before the store and the database close.
  auto processor = std::make_shared<services::FileProcessorService>(services::FileProcessorConfig{
      .db = ctx.db->DB(),
      .loader = ctx.file_loader,
      .store = ctx.duckdb_store,
      .embedder = ctx.vector_search ? ctx.vector_search->GetEmbedder() : nullptr,
      .library = ctx.lib_service,
      .whisper = ctx.whisper_service,
      .file_base_dir = file_base,
      .tasks = &ctx.tasks,
      .enrichment = EnrichmentSettings(ctx.settings()),
      // Images are read by tesseract and the runtime's vision slot; videos are heard by
      // the transcription service (when start-up made none, their tasks log that).
      .bind_enrichment = services::BindMediaEnrichment({.speech = NewSpeechTranscriber(ctx.whisper_service),
                                                        .limits = EnrichmentLimitSettings(ctx.settings())}),
  });
  return std::make_unique<FileProcessorService>(NewIngestion(std::move(processor)), file_base);
}

// The order of the list is the order of the page's service list; services of subsystems
// not yet built keep their place in the comments.
std::vector<shell::BoundService> BuildServiceList(app::Context& ctx, Desktop& d, AbsentServices absent) {
  std::vector<shell::BoundService> list;
  list.push_back(Bound<database::generated::Queries>("pelto/database/generated.Queries", ctx.queries,
                                                     &database::generated::RegisterQueries));
  list.push_back(Bound<database::Service>("pelto/database.Service", ctx.db.get(), &database::binding::RegisterService));
  // The table viewer over the database service's handle. Bound also when it could not
  // be made, so its methods answer an error rather than not existing.
  if (ctx.db) {
    if (auto tv = tableviewer::NewService(ctx.db->DB(), tableviewer::StatementLimit(ctx.settings()))) {
      d.table_viewer = std::move(*tv);
    } else {
      logger::Error("failed to open the table viewer", {{"error", tv.error()}});
    }
  }
  list.push_back(Bound<tableviewer::Service>("pelto/tableviewer.Service", d.table_viewer.get(), &BindTableViewer));
  list.push_back(Bound<search::Service>("pelto/search.Service", ctx.search_service.get(), &search::BindService));
  list.push_back(Bound<tts::TTSService>("pelto/tts.TTSService", ctx.tts_service.get(), &tts::BindTTSService));
  // Bound also when start-up could not make it, so its methods answer an error.
  list.push_back(Bound<whisper::Service>("pelto/whisper.Service", ctx.whisper_service.get(), &whisper::BindService));
  list.push_back(Bound<audio_recorder::AudioRecorderService>("pelto/audio_recorder.AudioRecorderService",
                                                             ctx.audio_recorder.get(),
                                                             &audio_recorder::BindAudioRecorderService));
  // Vector search follows them when start-up made it.
  if (ctx.vector_search || absent == AbsentServices::kBindUnavailable) {
    list.push_back(Bound<services::VectorSearchService>("pelto/services.VectorSearchService", ctx.vector_search.get(),
                                                        &services::BindVectorSearch));
  }
  list.push_back(shell::NewService(d.files.get(), "main.FileProcessorService"));
  if (ctx.kb_service || absent == AbsentServices::kBindUnavailable) {
    list.push_back(Bound<services::KnowledgeBaseService>("pelto/services.KnowledgeBaseService", ctx.kb_service.get(),
                                                         &services::BindKnowledgeBase));
  }
  d.file_service = std::make_unique<services::FileService>(paths::FileBase());
  list.push_back(Bound<services::FileService>("pelto/services.FileService", d.file_service.get(),
                                              &services::BindFileService));
  list.push_back(Bound<localfs::Service>(localfs::kServiceName, &d.local_files, &localfs::BindService));
  namespace localsystem = orvane::tools::builtin::localsystem;
  list.push_back(Bound<localsystem::LocalSystemService>(localsystem::kServiceName, &d.local_system,
                                                        &localsystem::BindLocalSystemService));
  list.push_back(Bound<machineid::Service>("pelto/machineid.Service", &d.machine_id, &BindMachineId));
  // The image service (bound also without an engine, so its methods answer an error);
  // the shell's own follow.
  list.push_back(Bound<image::Service>(std::string(image::kServiceName), d.images.get(), &image::BindImageService));
  list.push_back(shell::NewService(&d.notifications, "pelto/shell.NotificationService"));
  list.push_back(shell::NewService(&d.log, "pelto/shell.LogService"));
  auto sqlite = shell::NewService(&d.sqlite, "pelto/shell.SQLiteService");
  sqlite.start = [&d] { return d.sqlite.Open(); };
  sqlite.stop = [&d] { (void)d.sqlite.Close(); };
  list.push_back(std::move(sqlite));
  list.push_back(shell::NewService(&d.kv, "pelto/shell.KeyValueStore"));
  // Wallet, VoDA, Quillon, deposit sync, marketplace, referral, cashback and
  // configuration come here with their subsystems; the file server over the files
  // folder ends the list.
  list.push_back(shell::NewFileServerService("/files", paths::FileBase()));
  return list;
}

std::unique_ptr<shell::Application> CreateDesktopApp(app::Context& ctx, Desktop& d, shell::AppOptions options) {
  options.name = "Pelto";
  options.description = "Pelto Network - AI-Powered Blockchain Platform";
  options.services = BuildServiceList(ctx, d);
  options.tasks = &ctx.tasks;
  options.assets = &shell::EmbeddedPage();
  options.quit_after_last_window = true;
  if (options.data_dir.empty()) options.data_dir = paths::Base();
  return std::make_unique<shell::Application>(std::move(options));
}

std::vector<shell::BoundService> BuildAgentServiceList(app::Context& ctx, Desktop& d, base::EventSink* events) {
  // Without a database neither can work; they are bound all the same, so their methods
  // answer an error rather than not existing.
  if (ctx.db) {
    d.threads = std::make_unique<services::ThreadManagementService>(ctx.db);
    d.topics = std::make_unique<topic::TopicService>(
        ctx.db, events, topic::TopicServiceOptions{.tasks = &ctx.tasks, .update_delay = d.chat_options.title_delay});
  }
  // The chat service needs the local runtime and the knowledge base as well.
  if (ctx.db && ctx.lib_service && ctx.kb_service) {
    auto lib = ctx.lib_service;
    d.chat = std::make_shared<services::AgentChatService>(services::AgentChatServiceDeps{
        .events = events,
        .db = ctx.db,
        .loaded_chat_model = [lib] { return lib->GetLoadedChatModel(); },
        .kb_service = ctx.kb_service,
        .vector_search = ctx.vector_search,
        .threads = d.threads,
        .topics = d.topics,
        .tools = ctx.tool_registry,
        // The chat service fills the one registry once more when it is made.
        .register_builtin_tools =
            [settings = ctx.settings_ptr()](orvane::ToolRegistry& r, database::Service& db) {
              return orvane::tools::builtin::RegisterAllWithDatabase(r, db, settings);
            },
        .ledger = d.chat_options.ledger,
        .wallet = d.chat_options.wallet,
        .app_tasks = &ctx.tasks,
        .treasury_address = [settings = ctx.settings_ptr()] { return builtin::GetRandomTreasuryAddress(*settings); },
    });
    if (ctx.chat_model) d.chat->SetChatModel(ctx.chat_model);
    if (ctx.title_model) d.chat->SetTitleModel(ctx.title_model);
    if (ctx.summary_model) d.chat->SetSummaryModel(ctx.summary_model);
    // The chat service keeps the memories for its turns and gives the agent
    // "search_memory" in the shared registry.
    if (ctx.memory_integration) {
      if (auto st = d.chat->RegisterMemoryTool(ctx.memory_integration); !st) {
        logger::Printf("⚠️  Failed to register memory tool: {}", st.error().message());
      }
    }
    d.summarizer = std::make_unique<services::HistorySummarizer>(*d.chat);
    services::HistorySummarizer* h = d.summarizer.get();
    d.chat->SetSummarySteps(
        [h](const base::Ctx& c, const std::shared_ptr<services::AgentSession>& s, const std::string& topic) {
          h->AutoSummarizeIfNeeded(c, *s, topic);
        },
        [h](const base::Ctx& c, const std::shared_ptr<services::AgentSession>& s, const std::string& topic) {
          h->IncrementalSummarizeIfNeeded(c, *s, topic);
        });
    logger::Printf("✅ AgentChatService initialized");
  }
  std::vector<shell::BoundService> list;
  list.push_back(Bound<services::ThreadManagementService>("pelto/services.ThreadManagementService", d.threads.get(),
                                                          &services::BindThreadManagementService));
  // The image service titles its generation topics through the topic service.
  if (d.images) d.images->SetTopicService(d.topics);
  list.push_back(Bound<topic::TopicService>("pelto/topic.TopicService", d.topics.get(), &topic::BindTopicService));
  // Bound last, after the services it calls; without its neighbours it answers an error.
  list.push_back(Bound<services::AgentChatService>("pelto/services.AgentChatService", d.chat.get(),
                                                   &services::BindAgentChatService));
  return list;
}

void RegisterAgentServices(shell::Application& application, app::Context& ctx, Desktop& d) {
  // The recorder announces its recordings to the page; the marketplace gets the
  // application handle here with its subsystem.
  if (ctx.audio_recorder) ctx.audio_recorder->SetApp(&application);
  for (auto& s : BuildAgentServiceList(ctx, d, &application)) application.RegisterService(std::move(s));
  if (ctx.cleanup_model) {
    d.files->SetLanguageModel(ctx.cleanup_model);
    logger::Printf("FileProcessor: LLM cleanup model injected");
  }
  // The shutdown cleanups; the manager runs them last registered first.
  d.cleanups = lifecycle::NewManager();
  if (ctx.db) {
    auto db = ctx.db;
    d.cleanups->RegisterCleanup("Database Connection", [db] {
      if (auto st = db->Close(); !st) logger::Printf("Error closing database: {}", st.error().message());
    });
  }
  if (d.image_engine) {
    auto engine = d.image_engine;
    d.cleanups->RegisterCleanup("Stable Diffusion Engine", [engine] { engine->Cleanup(); });
  }
  if (ctx.lib_service) {
    auto service = ctx.lib_service;
    d.cleanups->RegisterCleanup("Llama Library", [service] { service->Cleanup(); });
  }
  if (ctx.duckdb_store) {
    auto store = ctx.duckdb_store;
    d.cleanups->RegisterCleanup("DuckDB Store", [store] {
      if (auto st = store->Close(); !st) logger::Printf("Error closing DuckDB: {}", st.error().message());
    });
  }
  d.cleanups->RegisterCleanupWithTimeout(
      "Sentry Flush", [] { app::FlushCrashReports(std::chrono::seconds(2)); }, std::chrono::seconds(3));
  // The application ends its background tasks before it runs this hook.
  lifecycle::Manager* manager = d.cleanups.get();
  // Charges in flight may finish before the cleanups close what they write to.
  std::shared_ptr<services::AgentChatService> chat = d.chat;
  application.OnShutdown([manager, chat] {
    if (chat) {
      for (const auto& job : chat->FinishBillingJobs(std::chrono::seconds(15))) {
        logger::Printf("⚠️  Billing job still running at shutdown: {}", job);
      }
    }
    manager->Shutdown();
  });
  logger::Printf("✅ Registered {} cleanup handlers", manager->Count());
}

void CreateMainWindow(shell::Application& application, app::Context&, Desktop& d) {
  shell::WindowOptions w;
  w.title = "Pelto";
  w.url = "/";
  w.maximised = true;
  w.background = {.red = 27, .green = 38, .blue = 54, .alpha = 255};
  w.enable_file_drop = true;
  w.dev_tools = false;
  FileProcessorService* files = d.files.get();
  application.NewWebviewWindow(
      w, NewFilesDroppedHandler(
             [files](const base::Ctx& ctx, const std::string& p) { return files->ProcessFileFromPath(ctx, p); },
                                [&application](const std::string& name, const base::Json& data) {
                                  application.EmitEvent(name, data);
                                }));
}

int FinishRun(const base::Status& run) {
  if (run) return 0;
  logger::Error("Application crashed", {{"error", run.error()}});
  // The shutdown cleanups flushed the crash reports before the event loop returned; this
  // record came later.
  app::FlushCrashReports(std::chrono::seconds(2));
  return 1;
}

int Run() {
  // SIGINT and SIGTERM wait until the application's loop watches for them (it unblocks
  // them then): one sent while the program starts, before or just after bridge.json is
  // written, ends it as one during its run does, through the shutdown cleanups, instead
  // of killing it. Blocked before any thread exists, so every thread inherits the mask;
  // child processes start with none blocked (base::Child).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Everything below reads the settings; a damaged file would otherwise silently turn off
  // crash reports, chain endpoints and keys. Problems name the path and byte offset only.
  // Loaded once here; the root context hands them to the modules it makes.
  const std::shared_ptr<const builtin::Settings> settings = builtin::LoadProcessSettings();
  for (const auto& problem : settings->problems()) logger::Warn(problem);

  if (auto st = config::InitializeWithEndpoint(builtin::GetChainRpcUrl(*settings)); !st) {
    logger::Error(fmt::format("Failed to initialize config: {}", st.error().message()));
    return 1;
  }
  if (auto st = config::ValidateForProduction(); !st) {
    logger::Error(fmt::format("Configuration validation failed: {}", st.error().message()));
    return 1;
  }
  logger::Printf("Environment: {}", config::String(config::GetEnvironment()));
  logger::Printf("Network: {} (Chain ID: {})", config::GetNetworkName(), config::GetChainID());

  // The chain-tool networks: built-ins, then the user's custom files, read once here.
  {
    auto registry = quillon::networks::NewSupportedNetworks(quillon::networks::RegistryOptions{
        .build = {.env = builtin::ProcessEnvironment(),
                  .explorer = {.timeout = quillon::util::explorers::ExplorerTimeout(*settings)},
                  .settings = settings},
        .custom_folder = paths::QuillonNetworks(),
    });
    if (!registry) {
      logger::Error(fmt::format("Failed to build the network registry: {}", registry.error().message()));
      return 1;
    }
    quillon::networks::InstallRegistry(std::move(*registry));
  }

  auto ctx = app::NewContext({.settings = settings});
  if (auto st = ctx->InitAll(); !st) {
    // An error record with the error attached: the crash-report handler sends it as the
    // exception, so no second capture is needed.
    logger::Error(fmt::format("Failed to initialize: {}", st.error().message()), {{"error", st.error()}});
    // The report is lost unless the queue is sent before the process ends.
    app::FlushCrashReports(std::chrono::seconds(2));
    return 1;
  }

  Desktop d;
  d.files = NewFileProcessorService(*ctx, paths::FileBase());
  // Shutdown cancels and joins the task group before the cleanups run, so a download in
  // progress stops there and resumes at the next start, and a running image batch ends
  // its slots at "error".
  d.image_engine = stablediffusion::NewEngine(ctx->settings_ptr(), &ctx->tasks);
  d.image_engine->InitializeInBackground();
  d.images = std::make_unique<image::Service>(d.image_engine, ctx->db, image::ServiceOptions{.tasks = &ctx->tasks});
  d.app = CreateDesktopApp(*ctx, d);
  RegisterAgentServices(*d.app, *ctx, d);
  CreateMainWindow(*d.app, *ctx, d);
  return FinishRun(d.app->Run());
}

}  // namespace pelto::main
