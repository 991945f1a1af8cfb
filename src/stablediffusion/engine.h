// The local image engine: keeps the stable-diffusion command-line program ("sd") and one
// recommended model on the machine, and tracks and ends the processes it starts.
//
//   auto engine = stablediffusion::NewEngine(ctx.settings_ptr(), &ctx.tasks);
//   engine->InitializeInBackground();   // installs the program and a model, logs only
//   ...
//   engine->Cleanup();                  // at shutdown: kills what Run started
//
// The engine reads the settings value its options carry (OptionsFromSettings), never the
// process-wide one. Installation takes only an archive whose SHA-256 digest is pinned in the settings
// (stable_diffusion_release_digests), checks it before unpacking, unpacks the program and
// its libraries into a fresh staging folder and puts that in the place of the program
// folder only once the program is there. A model download goes to "<file>.tmp" and takes
// the model's name only when complete. Nothing here runs the program to make an image.
//
// Every member may be called from any thread. Only one background initialisation runs at
// a time; a call while one runs is skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "net/http.h"
#include "stablediffusion/remote.h"

namespace pelto::stablediffusion {

// A release of the program's repository, as the code-hosting API gives it and as the
// release cache keeps it.
struct Asset {
  std::string Name{};
  std::string BrowserDownloadURL{};
  int64_t Size = 0;
};
PELTO_JSON(Asset, PELTO_FIELD(Name, "name"), PELTO_FIELD(BrowserDownloadURL, "browser_download_url"),
           PELTO_FIELD(Size, "size"))

struct Release {
  std::string Version{};
  std::string Name{};
  std::string Body{};
  std::vector<Asset> Assets{};
  std::string URL{};
};
PELTO_JSON(Release, PELTO_FIELD(Version, "tag_name"), PELTO_FIELD(Name, "name"), PELTO_FIELD(Body, "body"),
           PELTO_FIELD(Assets, "assets"), PELTO_FIELD(URL, "html_url"))

// One row of the model catalog; sizes in megabytes, memory in gigabytes.
struct ModelSpec {
  std::string name{};
  std::string url{};
  std::string filename{};
  int64_t size = 0;
  int64_t min_ram = 0;
  int64_t recommended_ram = 0;
  int64_t min_vram = 0;
  int64_t recommended_vram = 0;
  std::string model_type{};
  std::string description{};
  std::string quantization{};
};

inline constexpr std::string_view kRepository = "stable-diffusion.cpp";
inline constexpr std::string_view kProgramName = "sd";
inline constexpr std::string_view kUserAgent = "Pelto-Agent/1.0";
inline constexpr std::string_view kReleaseCacheFile = "release-cache.json";
inline constexpr std::string_view kVersionFile = "installed-version.json";
inline constexpr std::string_view kChecksumsFile = "checksums-latest.txt";
inline constexpr std::string_view kRecommendedModel = "sd-turbo-q8_0";

// The release used when the code-hosting API refuses for its rate limit; its download
// addresses are under `download_origin`/`owner`/stable-diffusion.cpp.
Release FallbackRelease(std::string_view download_origin, std::string_view owner);

// The six catalog rows, their addresses on the model hub at `hub_origin`.
std::vector<ModelSpec> GetAvailableModels(std::string_view hub_origin);

// Whether `name`, ignoring letter case, holds every non-empty piece of `pattern` split
// at ".*", in any order.
bool MatchesPattern(std::string_view name, std::string_view pattern);

// The asset tables: Windows on x64 (kept for its cases), and the platform this program
// runs on. An asset whose name begins with "cudart" holds only the CUDA runtime and is
// never chosen.
enum class AssetTable { kWindows, kLinux };
std::optional<Asset> SelectBestAsset(const std::vector<Asset>& assets, AssetTable table);

// The program-name test on an archive entry's full name.
bool IsProgramEntry(std::string_view entry_name);

// Called with a percentage, 0 to 100.
using Progress = std::function<void(double percent)>;

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Runs `program` to its end under `ctx`; an error unless it exited with status 0.
  virtual base::Status Run(const base::Ctx& ctx, const std::string& program, const std::vector<std::string>& args) = 0;
};

class StableDiffusion;

// Runs a program with its own folder first on PATH and LD_LIBRARY_PATH, its output
// captured, in a process group of its own that is killed when the context ends; while it
// runs the engine (when there is one) tracks it for Cleanup.
class DefaultCommandExecutor final : public CommandExecutor {
 public:
  explicit DefaultCommandExecutor(StableDiffusion* engine) : engine_(engine) {}
  // Errors: "command execution failed: <reason>, stderr: <captured standard error>".
  base::Status Run(const base::Ctx& ctx, const std::string& program, const std::vector<std::string>& args) override;

 private:
  StableDiffusion* engine_;
};

struct EngineOptions {
  // Folders: the program's, the checksum lists', the records' and the models'.
  std::string binary_path{};
  std::string checksums_path{};
  std::string metadata_path{};
  std::string models_path{};
  // Origins with their scheme ("https://host", no trailing "/").
  std::string api_url{};
  std::string download_url{};
  std::string owner{};
  std::string hub_url{};
  // The release asked for; empty: the latest.
  std::string pinned_tag{};
  // Asset name → lower-case SHA-256 hex: the archives that may be installed.
  std::map<std::string, std::string> digests{};
  // A download with no byte for this long fails (and resumes at the next start).
  base::Duration stall_limit{std::chrono::seconds(60)};
  // The most entries an archive may hold, and the most bytes it may unpack to.
  int64_t max_entries = 10000;
  int64_t max_unpacked_bytes = int64_t{4} << 30;
  // The clock of the release cache and the waits (retry, progress ticks); never null.
  const base::TimeSource* time = &base::SystemTime();
  // Where the background initialisation runs; the engine's own group when null.
  base::TaskGroup* tasks = nullptr;
  // Where the remote generators draw their credentials, endpoints and limits at every
  // image; null: none is usable.
  std::shared_ptr<const builtin::Settings> settings{};
};

// The origins, owner, tag and digests of `settings` ("asset=hex" entries that do not
// parse are left out), the path helpers' folders, and `settings` itself for the remote
// generators; null settings read as an empty set.
EngineOptions OptionsFromSettings(std::shared_ptr<const builtin::Settings> settings);

class StableDiffusion : public std::enable_shared_from_this<StableDiffusion> {
 public:
  explicit StableDiffusion(EngineOptions options);
  ~StableDiffusion();
  StableDiffusion(const StableDiffusion&) = delete;
  StableDiffusion& operator=(const StableDiffusion&) = delete;

  const EngineOptions& options() const { return options_; }
  std::string ProgramPath() const;
  CommandExecutor& Executor() { return executor_; }

  // --- lifecycle ---
  // Starts the installation of the program and the recommended model as a task of the
  // group and returns at once; every outcome is a log line.
  void InitializeInBackground();
  // The initialisation itself, on the caller's thread (the task's body).
  void Initialize(const base::Ctx& ctx);
  // Cancels the engine's background context and kills every process Run has running.
  void Cleanup();
  // Processes Run has running now.
  std::vector<int> ActivePids() const;

  // --- installation ---
  bool IsStableDiffusionInstalled();
  base::Status VerifyChecksum(const std::string& file_path, const std::string& checksums_path,
                              const std::string& file_name);
  base::Result<Release> GetLatestRelease(const base::Ctx& ctx);
  base::Result<Release> FetchFromGitHubAPI(const base::Ctx& ctx);
  std::optional<Release> GetCachedRelease();
  void CacheRelease(const Release& release);
  Release GetFallbackRelease();
  base::Status DownloadRelease(const base::Ctx& ctx, const Progress& progress);
  base::Status DownloadBestAsset(const base::Ctx& ctx, const Release& release, const Progress& progress);
  base::Status DownloadAsset(const base::Ctx& ctx, const Asset& asset, const Progress& progress);
  // Unpacks the program and its libraries from `archive` into the folder `destination`.
  base::Status ExtractBinary(const std::string& archive, const std::string& destination);
  base::Status SaveVersionMetadataWithAsset(const base::Ctx& ctx, const std::string& asset_name);
  std::string LoadVersionMetadata();
  // `digest_hex`: when not empty, the finished file must have this SHA-256 (a mismatch is
  // deleted).
  base::Status DownloadFile(const base::Ctx& ctx, const std::string& url, const std::string& destination,
                            const Progress& progress, const std::string& digest_hex = {});

  // --- generation ---
  // Draws one image remotely (remote.h) into options.OutputPath; reads none of the
  // engine's members, and makes its own generators and credentials at every call. The
  // first form runs without cancellation, as the page calls it; the second ends with
  // `ctx` (the image service's tasks, cancelled at shutdown).
  base::Status CreateImageWithOptions(const GenerationOptions& options);
  base::Status CreateImageWithOptions(const base::Ctx& ctx, const GenerationOptions& options);

  // --- models ---
  std::string GetModelsPath() const { return options_.models_path; }
  std::string GetModelPath(const std::string& file_name) const;
  base::Result<std::vector<std::string>> CheckInstalledModels();
  base::Result<std::vector<std::string>> CheckInstalledModelsUnified();
  base::Status AutoDownloadRecommendedModel(const base::Ctx& ctx);
  // `spec`: an object with the texts "name", "url" and "filename".
  base::Status DownloadModel(const base::Ctx& ctx, const base::Json& spec, const Progress& progress);
  base::Result<int64_t> GetRemoteFileSize(const base::Ctx& ctx, const std::string& url);

 private:
  friend class DefaultCommandExecutor;

  const EngineOptions options_;
  DefaultCommandExecutor executor_{this};
  // No work runs under it; Cleanup cancels it as the engine's shutdown mark.
  base::Ctx background_ = base::Ctx::Background();
  base::CancelFunc cancel_;
  // Kept with no idle connection, so no release lookup reuses one.
  std::shared_ptr<net::ConnectionPool> pool_;
  std::atomic<bool> initializing_{false};

  // The processes Run has running, behind their lock (engine.cpp).
  struct Processes;
  const std::unique_ptr<Processes> processes_;

  // Declared last: ended first, before what its task uses.
  std::unique_ptr<base::TaskGroup> own_tasks_;
};

// The engine over `settings` and the path helpers; its initialisation runs in `tasks`
// (the engine's own group when null). Never fails.
std::shared_ptr<StableDiffusion> NewEngine(std::shared_ptr<const builtin::Settings> settings,
                                           base::TaskGroup* tasks = nullptr);
std::shared_ptr<StableDiffusion> NewEngine(EngineOptions options);

// The progress logger of the recommended download: a line at whole multiples of 10 %.
void LogModelProgress(double percent);

}  // namespace pelto::stablediffusion
