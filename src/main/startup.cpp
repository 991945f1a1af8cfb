#include "main/startup.h"

#include "main/files_dropped.h"

#include "app/log.h"
#include "base/task.h"
#include "builtin/settings.h"
#include "config/config.h"
#include "database/binding/binding.h"
#include "database/generated/queries.h"
#include "database/service.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "services/duckdb_store.h"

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

}  // namespace

std::unique_ptr<FileProcessorService> NewFileProcessorService(const app::Context& ctx, const std::string& file_base) {
  // The ingestion service (with its own retrieval processor over the database, the
  // DuckDB store, the file loader, the runtime and the speech service) comes with the
  // knowledge-base subsystem; until then imports report it missing.
  (void)ctx;
  return std::make_unique<FileProcessorService>(nullptr, file_base);
}

std::vector<shell::BoundService> buildServiceList(app::Context& ctx, Desktop& d) {
  std::vector<shell::BoundService> list;
  // 1-2: the query set and the database service.
  list.push_back(Bound<database::generated::Queries>("pelto/database/generated.Queries", ctx.Queries,
                                                     &database::generated::RegisterQueries));
  list.push_back(Bound<database::Service>("pelto/database.Service", ctx.DB.get(), &database::binding::RegisterService));
  // 3: the table viewer over the database service's handle. Bound also when it could
  // not be made, so its methods answer an error rather than not existing.
  if (ctx.DB) {
    if (auto tv = tableviewer::NewService(ctx.DB->DB())) {
      d.table_viewer = std::move(*tv);
    } else {
      app::LogRecord(app::Level::kError, "failed to open the table viewer", {{"error", tv.error()}});
    }
  }
  list.push_back(Bound<tableviewer::Service>("pelto/tableviewer.Service", d.table_viewer.get(), &BindTableViewer));
  // 4-8: search, text-to-speech, transcription, recorder and vector search come with
  // their subsystems.
  // 9: file import.
  list.push_back(shell::NewService(d.files.get(), "main.FileProcessorService"));
  // 10-13: knowledge base, file service and the two local file-system services come
  // with their subsystems.
  // 14: machine id.
  list.push_back(Bound<machineid::Service>("pelto/machineid.Service", &d.machine_id, &BindMachineId));
  // 15: the image service comes with its subsystem.
  // 16-19: the shell's own.
  list.push_back(shell::NewService(&d.notifications, "pelto/shell.NotificationService"));
  list.push_back(shell::NewService(&d.log, "pelto/shell.LogService"));
  auto sqlite = shell::NewService(&d.sqlite, "pelto/shell.SQLiteService");
  sqlite.start = [&d] { return d.sqlite.Open(); };
  sqlite.stop = [&d] { (void)d.sqlite.Close(); };
  list.push_back(std::move(sqlite));
  list.push_back(shell::NewService(&d.kv, "pelto/shell.KeyValueStore"));
  // 20-27: wallet, VoDA, Quillon, deposit sync, marketplace, referral, cashback and
  // configuration come with their subsystems.
  // 28: the file server over the files folder.
  list.push_back(shell::NewFileServerService("/files", paths::FileBase()));
  return list;
}

std::unique_ptr<shell::Application> createDesktopApp(app::Context& ctx, Desktop& d, shell::AppOptions options) {
  options.name = "Pelto";
  options.description = "Pelto Network - AI-Powered Blockchain Platform";
  options.services = buildServiceList(ctx, d);
  options.assets = &shell::EmbeddedPage();
  options.quit_after_last_window = true;
  if (options.data_dir.empty()) options.data_dir = paths::Base();
  return std::make_unique<shell::Application>(std::move(options));
}

void registerAgentServices(shell::Application& application, app::Context& ctx, Desktop& d) {
  // 1-4: the recorder, marketplace, thread management, topics and agent chat come with
  // their subsystems; agent chat needs the local runtime and the knowledge base.
  if (ctx.LibService && ctx.KBService) {
  }
  // 5: the clean-up chain to the file processor.
  if (ctx.CleanupModel) {
    d.files->SetLanguageModel(ctx.CleanupModel);
    app::Logf("FileProcessor: LLM cleanup model injected");
  }
  // 6: the shutdown cleanups; the manager runs them last registered first.
  d.cleanups = lifecycle::NewManager([](std::string_view line) { app::LogLine(line); });
  if (ctx.DB) {
    auto db = ctx.DB;
    d.cleanups->RegisterCleanup("Database Connection", [db] {
      if (auto st = db->Close(); !st) app::Logf("Error closing database: {}", st.error().message());
    });
  }
  // "Stable Diffusion Engine" and "Llama Library" join with the image engine and the
  // local runtime, registered between these two.
  if (ctx.DuckDBStore) {
    auto store = ctx.DuckDBStore;
    d.cleanups->RegisterCleanup("DuckDB Store", [store] {
      if (auto st = store->Close(); !st) app::Logf("Error closing DuckDB: {}", st.error().message());
    });
  }
  d.cleanups->RegisterCleanupWithTimeout(
      "Sentry Flush", [] { app::FlushCrashReports(std::chrono::seconds(2)); }, std::chrono::seconds(3));
  // 7-8.
  lifecycle::Manager* manager = d.cleanups.get();
  application.OnShutdown([manager] { manager->Shutdown(); });
  app::Logf("✅ Registered {} cleanup handlers", manager->Count());
}

void createMainWindow(shell::Application& application, app::Context&, Desktop& d) {
  shell::WindowOptions w;
  w.title = "Pelto";
  w.url = "/";
  w.maximised = true;
  w.background = {27, 38, 54, 255};
  w.enable_file_drop = true;
  w.dev_tools = false;
  FileProcessorService* files = d.files.get();
  application.NewWebviewWindow(
      w, NewFilesDroppedHandler([files](const std::string& p) { return files->ProcessFileFromPath(p); },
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
  // Everything below reads the settings; a damaged file would otherwise silently turn off
  // crash reports, chain endpoints and keys. Problems name the path and byte offset only.
  for (const auto& problem : builtin::LoadProcessSettings()->problems()) logger::Warn(problem);

  if (auto st = config::Initialize(); !st) {
    logger::Error(fmt::format("Failed to initialize config: {}", st.error().message()));
    return 1;
  }
  if (auto st = config::ValidateForProduction(); !st) {
    logger::Error(fmt::format("Configuration validation failed: {}", st.error().message()));
    return 1;
  }
  app::Logf("Environment: {}", config::String(config::GetEnvironment()));
  app::Logf("Network: {} (Chain ID: {})", config::GetNetworkName(), config::GetChainID());

  auto ctx = app::NewContext();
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
  // The image engine and its service come with their subsystem.
  d.app = createDesktopApp(*ctx, d);
  registerAgentServices(*d.app, *ctx, d);
  createMainWindow(*d.app, *ctx, d);

  auto st = d.app->Run();
  // Background tasks (drops being imported) get a moment to finish.
  base::JoinAll(std::chrono::seconds(5));
  return FinishRun(st);
}

}  // namespace pelto::main
