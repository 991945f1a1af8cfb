// The entry point's start-up sequence: network configuration, the root context, the file
// import service, the window-shell application with its ordered bound services, the
// services that need the application, the shutdown cleanups and the main window.
#pragma once

#include <memory>
#include <vector>

#include "app/context.h"
#include "lifecycle/manager.h"
#include "localfs/service.h"
#include "machineid/machineid.h"
#include "builtin/settings.h"
#include "main/internal/file_processor.h"
#include "services/enrichment_pool.h"
#include "services/media_enrichment.h"
#include "orvane/tools/builtin/localsystem/local_system.h"
#include "services/agent_chat_service.h"
#include "services/file_service.h"
#include "services/history_summary.h"
#include "services/thread_service.h"
#include "shell/application.h"
#include "shell/services.h"
#include "image/service.h"
#include "stablediffusion/engine.h"
#include "tableviewer/tableviewer.h"
#include "topic/topic.h"

namespace pelto::main {

// What the chat service gets beyond the context's members. The ledger and the wallet come
// with their subsystems, which do not exist yet, so the program leaves both absent and
// its turns are neither checked nor billed; tests put fakes in their place.
struct ChatServiceOptions {
  std::shared_ptr<services::RewardsLedger> ledger{};  // null: turns are neither checked nor billed
  std::shared_ptr<services::CurrentWallet> wallet{};  // with a ledger, null: no wallet is unlocked
  // How long after an exchange its topic is titled.
  base::Duration title_delay = topic::TopicServiceOptions{}.update_delay;
};

// Everything the running program owns besides the root context.
struct Desktop {
  std::unique_ptr<FileProcessorService> files;
  // The local image engine, initialised in the background in the application's task
  // group, and the image service over it and the database; its batches run in the same
  // group, which shutdown cancels and joins before the database closes.
  std::shared_ptr<stablediffusion::StableDiffusion> image_engine;
  std::unique_ptr<image::Service> images;
  std::unique_ptr<tableviewer::Service> table_viewer;  // absent when it could not be made
  // The page's two local file-system services keep separate tables of background shells.
  localfs::Service local_files;
  localfs::Service local_system_files;
  orvane::tools::builtin::localsystem::LocalSystemService local_system{&local_system_files};
  std::unique_ptr<services::FileService> file_service;
  machineid::Service machine_id;
  shell::NotificationService notifications;
  shell::LogService log;
  shell::SQLiteService sqlite;
  shell::KeyValueStore kv;
  // Made by RegisterAgentServices once the application exists; absent without a database.
  std::shared_ptr<services::ThreadManagementService> threads;
  std::shared_ptr<topic::TopicService> topics;
  // Made with the thread and title services when the local runtime and the knowledge
  // base exist; the summariser works over it.
  std::shared_ptr<services::AgentChatService> chat;
  std::unique_ptr<services::HistorySummarizer> summarizer;
  // Read when RegisterAgentServices makes the services above.
  ChatServiceOptions chat_options;
  // Declared before the application, which may run the cleanups while it is destroyed.
  std::unique_ptr<lifecycle::Manager> cleanups;
  std::unique_ptr<shell::Application> app;
};

// Runs the whole program; the process exit status.
int Run();
// The exit status for the event loop's result; a failure is recorded as "Application
// crashed" and the crash reports are flushed once more, since the cleanups already ran.
int FinishRun(const base::Status& run);

// Steps of the sequence, exposed for tests and the method list.
// The import service over file ingestion, which needs the database and the file loader
// (without them imports fail with "file ingestion is not part of this build").
// Enrichment of images and videos runs as tasks of `ctx.tasks`.
// The transcription service as video transcription uses it; null without a service.
std::shared_ptr<services::SpeechTranscriber> NewSpeechTranscriber(std::shared_ptr<whisper::Service> service);
std::unique_ptr<FileProcessorService> NewFileProcessorService(app::Context& ctx, const std::string& file_base);
// The settings keys of the enrichment lanes' sizes (default 2 and 1, at most 64).
inline constexpr std::string_view kImageWorkersSetting = "enrichment_image_workers";
inline constexpr std::string_view kVideoWorkersSetting = "enrichment_video_workers";
inline constexpr int kMaxEnrichmentWorkers = 64;
services::EnrichmentPoolOptions EnrichmentSettings(const builtin::Settings& settings);
// The limits of the enrichment's programs and transcriptions, in whole seconds (1 to
// 86400 for the programs, to 604800 for a transcription; else the default, a warning).
inline constexpr std::string_view kTesseractLimitSetting = "enrichment_tesseract_limit_seconds";
inline constexpr std::string_view kFfprobeLimitSetting = "enrichment_ffprobe_limit_seconds";
inline constexpr std::string_view kFfmpegLimitSetting = "enrichment_ffmpeg_limit_seconds";
inline constexpr std::string_view kTranscriptionLimitSetting = "enrichment_transcription_limit_seconds";
services::EnrichmentLimits EnrichmentLimitSettings(const builtin::Settings& settings);

// What becomes of a service that start-up left absent and that the program binds only
// when it exists (vector search, the knowledge base): left out, or bound with methods
// that answer an error (the method list names every method the program can bind).
enum class AbsentServices { kLeaveOut, kBindUnavailable };
std::vector<shell::BoundService> BuildServiceList(app::Context& ctx, Desktop& d,
                                                  AbsentServices absent = AbsentServices::kLeaveOut);
// The application runs its background work (drop imports) in `ctx.tasks`, which it
// cancels and joins at shutdown before the cleanups run.
std::unique_ptr<shell::Application> CreateDesktopApp(app::Context& ctx, Desktop& d, shell::AppOptions options = {});
// The services that follow the list and send events through `events` (the application;
// null for the method list): threads, topic titles, then the chat service.
std::vector<shell::BoundService> BuildAgentServiceList(app::Context& ctx, Desktop& d, base::EventSink* events);
void RegisterAgentServices(shell::Application& application, app::Context& ctx, Desktop& d);
void CreateMainWindow(shell::Application& application, app::Context& ctx, Desktop& d);

}  // namespace pelto::main
