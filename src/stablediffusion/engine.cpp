// The engine's lifecycle: construction, the background initialisation, the clean-up at
// shutdown and the command runner that tracks its processes.
#include "stablediffusion/engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/process.h"
#include "base/text.h"
#include "builtin/settings.h"
#include "logger/logger.h"
#include "paths/paths.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace pelto::stablediffusion {
namespace {

namespace fs = std::filesystem;

std::string Origin(std::string value) {
  value = std::string(base::TrimSpace(value));
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// Accepts either letter case; the caller lower-cases what it keeps. The cast matters because
// isxdigit is undefined for a negative char.
bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The environment with `dir` first on the search path and the library path.
std::vector<std::string> EnvironmentFor(const std::string& dir) {
  // The old PATH and LD_LIBRARY_PATH are held back from the copy and written once at the end, so
  // the child never sees two entries for one name.
  std::vector<std::string> env;
  std::string path, libs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PATH=")) {
      // 5 is the length of "PATH=", as 16 below is that of "LD_LIBRARY_PATH=".
      path = std::string(entry.substr(5));
    } else if (entry.starts_with("LD_LIBRARY_PATH=")) {
      libs = std::string(entry.substr(16));
    } else {
      env.emplace_back(entry);
    }
  }
  // With dir "/opt/sd" and an old value "/usr/bin" this gives "PATH=/opt/sd:/usr/bin". An empty
  // old value adds no colon, because an empty element in a search path means the current
  // directory.
  env.push_back("PATH=" + dir + (path.empty() ? "" : ":" + path));
  env.push_back("LD_LIBRARY_PATH=" + dir + (libs.empty() ? "" : ":" + libs));
  return env;
}

// Clears the engine's "initialising" mark however the task ends.
struct Running {
  std::atomic<bool>& flag;
  ~Running() { flag.store(false); }
};

}  // namespace

// Shared by Run, which adds and removes its own child, and by Cleanup and ActivePids. A child is
// held by shared_ptr so that Run can go on waiting for it after Cleanup has emptied the list.
struct StableDiffusion::Processes {
  base::Mutex mu;
  std::vector<std::shared_ptr<base::Child>> running PELTO_GUARDED_BY(mu);
};

EngineOptions OptionsFromSettings(std::shared_ptr<const builtin::Settings> settings) {
  // From here on settings is never null, so options.settings isn't either.
  if (!settings) settings = std::make_shared<const builtin::Settings>();
  const builtin::Settings& s = *settings;
  EngineOptions options{.binary_path = paths::StableDiffusionBin(),
                        .checksums_path = paths::StableDiffusionChecksums(),
                        .metadata_path = paths::StableDiffusionMetadata(),
                        .models_path = paths::Models(),
                        .api_url = Origin(builtin::GetStableDiffusionReleaseApiUrl(s)),
                        .download_url = Origin(builtin::GetStableDiffusionReleaseDownloadUrl(s)),
                        .owner = std::string(base::TrimSpace(builtin::GetStableDiffusionRepositoryOwner(s))),
                        .pinned_tag = std::string(base::TrimSpace(builtin::GetStableDiffusionReleaseTag(s))),
                        .settings = settings};
  // The hub's host as the runtime's model downloads read it: a bare name is https.
  std::string hub = Origin(builtin::GetModelHubDomain(s));
  if (!hub.empty() && hub.find("://") == std::string::npos) hub = "https://" + hub;
  options.hub_url = hub;
  for (const auto& entry : builtin::GetStableDiffusionReleaseDigests(s)) {
    // Split at the first "=", with blanks trimmed on both sides: "sd-linux.zip = AB..." names the
    // asset "sd-linux.zip".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const auto asset = base::TrimSpace(std::string_view(entry).substr(0, eq));
    const auto digest = base::TrimSpace(std::string_view(entry).substr(eq + 1));
    if (asset.empty() || !IsHex64(digest)) continue;
    // If an asset is listed twice, the later valid entry wins.
    options.digests[std::string(asset)] = base::ToLower(digest);
  }
  return options;
}

StableDiffusion::StableDiffusion(EngineOptions options)
    : options_(std::move(options)),
      pool_(std::make_shared<net::ConnectionPool>(net::ConnectionPool::Limits{.max_idle = 0})),
      processes_(std::make_unique<Processes>()) {
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  background_ = std::move(ctx);
  cancel_ = std::move(cancel);
  // Exactly one group is there to run the initialisation: the caller's or this one.
  // InitializeInBackground relies on that when it dereferences one of the two.
  if (options_.tasks == nullptr) own_tasks_ = std::make_unique<base::TaskGroup>();
}

// With the application's group there is no own group to end; the task's reference to the engine
// keeps this destructor from running before the task is done.
StableDiffusion::~StableDiffusion() {
  // The engine's own group ends before the members its task uses.
  if (own_tasks_) own_tasks_->Cancel();
  own_tasks_.reset();
}

std::shared_ptr<StableDiffusion> NewEngine(EngineOptions options) {
  return std::make_shared<StableDiffusion>(std::move(options));
}

std::shared_ptr<StableDiffusion> NewEngine(std::shared_ptr<const builtin::Settings> settings, base::TaskGroup* tasks) {
  EngineOptions options = OptionsFromSettings(std::move(settings));
  options.tasks = tasks;
  return NewEngine(std::move(options));
}

void StableDiffusion::InitializeInBackground() {
  // Test and set are one atomic step, so of two simultaneous callers only one gets past.
  if (initializing_.exchange(true)) {
    logger::Printf("⏳ Stable Diffusion initialization already running, call skipped");
    return;
  }
  // A task of the application's group holds the engine; one of the engine's own group
  // cannot outlive it.
  std::function<void(const base::Ctx&)> body;
  if (options_.tasks != nullptr) {
    // shared_from_this needs an engine already owned by a shared_ptr, as NewEngine returns it.
    body = [self = shared_from_this()](const base::Ctx& ctx) { self->Initialize(ctx); };
  } else {
    // A shared_ptr here could make the task the last owner, and the destructor would then end the
    // group from inside its own task.
    body = [this](const base::Ctx& ctx) { Initialize(ctx); };
  }
  base::TaskGroup& group = options_.tasks != nullptr ? *options_.tasks : *own_tasks_;
  // A refused task never runs its body, so nothing in Initialize would clear the mark; it has to
  // be taken back here.
  if (!group.Go("stable diffusion initialization", std::move(body))) {
    initializing_.store(false);
    logger::Printf("⚠️  Stable Diffusion initialization not started: shutting down");
  }
}

// Works in two stages, program then model. A failure in the first returns before the model is
// looked at; a failure in the second is only logged, and the closing line still follows.
void StableDiffusion::Initialize(const base::Ctx& ctx) {
  // Stands outside the try, so the mark is cleared after the early returns and after the handlers
  // have logged.
  Running running{initializing_};
  try {
    logger::Printf("🚀 Initializing Stable Diffusion in background...");
    if (IsStableDiffusionInstalled()) {
      logger::Printf("✅ Stable Diffusion binary is already installed");
    } else {
      logger::Printf("🔧 Stable Diffusion binary not found, attempting auto-installation...");
      // Checked before the release lookup, so an engine with no pinned digest sends no request for
      // a release.
      if (options_.digests.empty()) {
        logger::Printf(
            "⚠️  Stable Diffusion binary left out: no release digest is pinned (setting "
            "stable_diffusion_release_digests)");
        return;
      }
      auto release = GetLatestRelease(ctx);
      if (!release) {
        logger::Printf("⚠️  Failed to get Stable Diffusion release info: {}", release.error().message());
        logger::Printf("   Stable Diffusion features will not be available");
        return;
      }
      std::error_code ec;
      fs::create_directories(options_.binary_path, ec);
      // The download starts only if the folder could be made; both failures then share the one
      // report below.
      base::Status installed = ec ? base::Status(base::Fail(base::Errorf("failed to create binary directory: {}",
                                                                         base::Error(ec.message()))))
                                  : DownloadBestAsset(ctx, *release, nullptr);
      if (!installed) {
        logger::Printf("⚠️  Failed to install Stable Diffusion binary: {}", installed.error().message());
        logger::Printf("   Stable Diffusion features will not be available");
        return;
      }
      logger::Printf("✅ Stable Diffusion binary installed successfully");
    }
    logger::Printf("📦 Checking Stable Diffusion models...");
    if (auto ok = AutoDownloadRecommendedModel(ctx); !ok) {
      logger::Printf("⚠️  Failed to auto-download Stable Diffusion model: {}", ok.error().message());
    } else {
      logger::Printf("✅ Stable Diffusion model ready!");
    }
    logger::Printf("✅ Stable Diffusion initialization complete!");
  } catch (const std::exception& e) {
    // An exception ends here as a log line and does not reach the task group or a direct caller.
    logger::Printf("❌ [PANIC] Stable Diffusion initialization panic recovered: {}", e.what());
  } catch (...) {
    logger::Printf("❌ [PANIC] Stable Diffusion initialization panic recovered: {}", "unknown exception");
  }
}

// The lock is held over the whole loop, so no process can be started or dropped from the list
// meanwhile. Run's own removal afterwards finds nothing and does no harm. It can be called again,
// with or without processes.
void StableDiffusion::Cleanup() {
  logger::Printf("Cleaning up Stable Diffusion processes...");
  if (cancel_) cancel_();
  base::MutexLock lock(processes_->mu);
  for (const auto& child : processes_->running) {
    logger::Printf("Killing Stable Diffusion process (PID: {})", child->pid());
    child->Stop();
  }
  processes_->running.clear();
  logger::Printf("✅ Stable Diffusion cleanup complete");
}

// A snapshot: a process listed here may have ended by the time the caller looks at it.
std::vector<int> StableDiffusion::ActivePids() const {
  base::MutexLock lock(processes_->mu);
  std::vector<int> pids;
  for (const auto& child : processes_->running) pids.push_back(child->pid());
  return pids;
}

base::Status DefaultCommandExecutor::Run(const base::Ctx& ctx, const std::string& program,
                                         const std::vector<std::string>& args) {
  base::ProcessOptions options{.env = EnvironmentFor(fs::path(program).parent_path().string())};
  // The program itself goes first, as the argv[0] of the new process.
  options.args.push_back(program);
  options.args.insert(options.args.end(), args.begin(), args.end());
  // SIGKILL cannot be caught or ignored, so a stopped program has no chance to linger.
  options.stop_signal = SIGKILL;
  auto start = [&]() -> base::Result<std::shared_ptr<base::Child>> {
    // Moves options away, so start may be called only once; each branch below does so once.
    auto started = base::Child::Start(ctx, std::move(options));
    if (!started) return base::Fail(base::Errorf("command execution failed: {}, stderr: {}", started.error(), ""));
    return std::make_shared<base::Child>(std::move(*started));
  };
  std::shared_ptr<base::Child> child;
  if (engine_ != nullptr) {
    // Started and tracked in one step, so a Cleanup never misses a started process.
    base::MutexLock lock(engine_->processes_->mu);
    PELTO_ASSIGN_OR_RETURN(child, start());
    engine_->processes_->running.push_back(child);
  } else {
    PELTO_ASSIGN_OR_RETURN(child, start());
  }
  // Waits without the lock; otherwise Cleanup could not get at the process until it had ended by
  // itself. The reference stays valid after the removal below because child still holds the
  // object.
  const base::ProcessResult& result = child->Wait();
  if (engine_ != nullptr) {
    base::MutexLock lock(engine_->processes_->mu);
    auto& list = engine_->processes_->running;
    // Compares pointers, so only this run's child goes, even if the same program runs several
    // times.
    list.erase(std::remove(list.begin(), list.end(), child), list.end());
  }
  if (auto ok = result.Check(program); !ok) {
    return base::Fail(base::Errorf("command execution failed: {}, stderr: {}", ok.error(), result.error_output));
  }
  return base::Ok();
}

}  // namespace pelto::stablediffusion
