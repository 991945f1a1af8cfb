/*
 * Turns a model name and a recording's path into text, and answers questions about the library,
 * models and ffmpeg around that. The Transcribe variants resolve the model file, fold options into
 * Params and meet in Run, which takes the process-wide lock, checks the library's digest, opens
 * it, loads the model and transcribes. Run relies on destruction order: the library closes first,
 * then the lock is given back. The digest check also backs IsWhisperInstalled and remembers its
 * last success per service. Model listing, downloading and quick setup are handed to setup_.
 */
#include "whisper/whisper.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/process.h"
#include "binder/binder.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "speechlib/speechlib.h"

namespace pelto::whisper {
namespace {

namespace fs = std::filesystem;

// The library's state is per process, so the one lock is too. A one-slot channel is a
// lock whose wait a context can end.
base::Channel<int>& TranscriptionLock() {
  // Capacity one makes the slot the lock: a Send fills it and the next Send waits until a Receive
  // empties it. The value sent carries no meaning.
  static base::Channel<int> lock(1);
  return lock;
}

// Owns the filled slot from Take until destruction. Construction is private, so a hold comes from
// a successful Send or from moving another hold.
class LockHold {
 public:
  static base::Result<LockHold> Take(const base::Ctx& ctx) {
    // If the context ends first, the error returns before any LockHold exists, so no destructor
    // empties a slot that belongs to another caller.
    PELTO_TRY(TranscriptionLock().Send(ctx, 0));
    return LockHold();
  }
  // Clears the source's flag, so after a move into a Result and out again just one object empties
  // the slot. Two Receives for one Send would release someone else's hold or block on an empty
  // channel.
  LockHold(LockHold&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  LockHold& operator=(LockHold&&) = delete;
  ~LockHold() {
    // Uses the background context because the caller's may have ended by now, and the slot must
    // still be emptied or later transcriptions would wait on it.
    if (held_) (void)TranscriptionLock().Receive(base::Ctx::Background());
  }

 private:
  LockHold() = default;
  bool held_ = true;
};

// Returns a pointer into the map's own value, valid while `options` is unchanged. A missing key
// and a value of another type both give null: {"threads", 2.0} asked for as std::int64_t is null,
// so the caller keeps its default.
template <typename T>
const T* Get(const Options& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

struct Service::Verified {
  struct File {
    // No file has size -1, so the first comparison misses and the digest is computed.
    std::int64_t size = -1;
    std::int64_t mtime_ns = 0;
    std::string digest{};
  };
  base::Mutex mu;
  File file PELTO_GUARDED_BY(mu);
};

base::Result<std::shared_ptr<Service>> Service::NewService(std::shared_ptr<const builtin::Settings> settings) {
  return New({.settings = std::move(settings)});
}

// Fills in default folders, creates them and builds the environment. Nothing is constructed if
// either folder fails, though the library folder may already exist when the models folder is
// refused.
base::Result<std::shared_ptr<Service>> Service::New(ServiceOptions options) {
  std::string lib_dir = options.lib_dir.empty() ? paths::WhisperLib() : options.lib_dir;
  std::string models_dir = options.models_dir.empty() ? paths::WhisperModels() : options.models_dir;
  const auto& fsys = base::RealFileSystem();
  if (auto st = fsys.MkdirAll(lib_dir, 0755); !st) {
    return base::Fail(base::Errorf("failed to create lib directory: {}", st.error()));
  }
  if (auto st = fsys.MkdirAll(models_dir, 0755); !st) {
    return base::Fail(base::Errorf("failed to create models directory: {}", st.error()));
  }
  // `settings` is consumed just when no setup was given; a given environment is taken as it is,
  // apart from the two folders set below.
  whisperapp::Environment env = options.setup ? std::move(*options.setup) : whisperapp::DefaultEnvironment(std::move(options.settings));
  // The folders are copied into the environment before the originals are moved into the
  // constructor, so setup_ and the service agree on where files live.
  env.lib_dir = lib_dir;
  env.models_dir = models_dir;
  return std::shared_ptr<Service>(new Service(std::move(lib_dir), std::move(models_dir), std::move(env),
                                              std::move(options.search_path), std::move(options.temp_dir)));
}

Service::Service(std::string lib_dir, std::string models_dir, whisperapp::Environment env, std::string search_path,
                 std::string temp_dir)
    : lib_dir_(std::move(lib_dir)),
      models_dir_(std::move(models_dir)),
      setup_(std::move(env)),
      search_path_(std::move(search_path)),
      temp_dir_(std::move(temp_dir)),
      verified_(std::make_unique<Verified>()) {}

// Defined here because the unique_ptr member needs the complete Verified type to delete it.
Service::~Service() = default;

// PATH is read at each call, so a change to the environment shows up at once; an unset PATH gives
// an empty string.
std::string Service::SearchPath() const {
  if (!search_path_.empty()) return search_path_;
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}

// Hashes the file just when its size, modification time or expected digest differs from the last
// success. An empty digest skips the shortcut, so VerifyLibraryFile decides that case. A failure
// stores nothing, so the next call checks again.
base::Status Service::VerifyLibrary() {
  const std::string path = (fs::path(lib_dir_) / speechlib::kLibraryName).string();
  struct stat st {};
  // A missing file is left to the wrapper, which names the folder.
  if (::stat(path.c_str(), &st) != 0) return base::Ok();
  // Seconds and nanoseconds join into one number: 5 s and 7 ns give 5'000'000'007, so two writes
  // within one second can still differ.
  const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string& digest = setup_.env().library_sha256;
  {
    base::MutexLock lock(verified_->mu);
    if (verified_->file.size == st.st_size && verified_->file.mtime_ns == mtime && verified_->file.digest == digest &&
        !digest.empty()) {
      return base::Ok();
    }
  }
  // The mutex is not held while hashing, so two callers may both hash the file. The stamp was
  // taken beforehand: if the file changes during the hash, the stored stamp is the old one and the
  // next call checks again.
  PELTO_TRY(whisperapp::VerifyLibraryFile(path, digest));
  base::MutexLock lock(verified_->mu);
  verified_->file = {.size = st.st_size, .mtime_ns = mtime, .digest = digest};
  return base::Ok();
}

base::Result<std::string> Service::Run(const base::Ctx& ctx, const std::string& model_file, const std::string& path,
                                       const Params& params) {
  // Declared first so that it is destroyed last, after the library has been closed.
  PELTO_ASSIGN_OR_RETURN(LockHold hold, LockHold::Take(ctx));
  // Runs under the lock and before the library is opened, since opening it can already run its
  // code.
  if (auto st = VerifyLibrary(); !st) return base::Fail(base::Errorf("failed to create whisper instance: {}", st.error()));
  auto made = speechlib::Whisper::New(lib_dir_, {.search_path = search_path_, .temp_dir = temp_dir_});
  if (!made) return base::Fail(base::Errorf("failed to create whisper instance: {}", made.error()));
  std::unique_ptr<speechlib::Whisper> w = std::move(*made);
  // The library is freed before the lock is let go, however the call ends.
  struct Closer {
    speechlib::Whisper* w;
    ~Closer() { (void)w->Close(); }
  } closer{w.get()};
  if (auto st = w->Load(model_file); !st) return base::Fail(base::Errorf("failed to load model: {}", st.error()));
  auto t = w->Transcribe(ctx, path,
                         {.threads = params.threads,
                          .language = params.language,
                          .translate = params.translate,
                          .diarize = params.diarize,
                          .prompt = params.prompt});
  if (!t) return base::Fail(base::Errorf("transcription failed: {}", t.error()));
  // The text is moved out of the result before closer and hold are destroyed, so it outlives the
  // library.
  return std::move(t->text);
}

base::Result<std::string> Service::Transcribe(const base::Ctx& ctx, const std::string& model, const std::string& path) {
  auto file = setup_.GetModelFilePath(model);
  if (!file) return base::Fail(base::Errorf("model not found: {}", file.error()));
  struct stat st {};
  // Checked before Run, so a missing model is reported without waiting for the lock. Other stat
  // failures go on to Run.
  if (::stat(file->c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(fmt::format("model file not found at {}. Run setup to download models", *file));
  }
  return Run(ctx, *file, path, Params{});
}

base::Result<std::string> Service::TranscribeWithOptions(const base::Ctx& ctx, const std::string& model,
                                                         const std::string& path, const Options& options) {
  Params p;
  if (auto v = Get<std::string>(options, "language")) p.language = *v;
  if (auto v = Get<std::int64_t>(options, "threads")) p.threads = static_cast<std::uint32_t>(*v);
  if (auto v = Get<bool>(options, "translate")) p.translate = *v;
  if (auto v = Get<bool>(options, "diarize")) p.diarize = *v;
  if (auto v = Get<std::string>(options, "prompt")) p.prompt = *v;
  auto file = setup_.GetModelFilePath(model);
  if (!file) return base::Fail(base::Errorf("model not found: {}", file.error()));
  return Run(ctx, *file, path, p);
}

// Copies usable values into Options; nulls, arrays and nested objects are dropped, and a
// non-object gives all defaults. With {"threads": 2, "language": "sv"}, threads becomes 2.0, which
// the integer lookup skips, leaving 4, while "sv" is used.
base::Result<std::string> Service::TranscribeWithJsonOptions(const base::Ctx& ctx, const std::string& model,
                                                             const std::string& path, const base::Json& options) {
  Options o;
  if (options.is_object()) {
    for (const auto& [key, value] : options.items()) {
      if (value.is_string()) {
        o[key] = value.get<std::string>();
      } else if (value.is_boolean()) {
        o[key] = value.get<bool>();
      } else if (value.is_number()) {
        o[key] = value.get<double>();
      }
    }
  }
  return TranscribeWithOptions(ctx, model, path, o);
}

base::Result<std::vector<std::string>> Service::ListModels() { return setup_.ListDownloadedModels(); }
bool Service::IsModelDownloaded(const std::string& model) { return setup_.IsModelDownloaded(model); }
base::Status Service::DownloadModel(const base::Ctx& ctx, const std::string& model) {
  return setup_.DownloadModelWithProgress(ctx, model, nullptr);
}
std::string Service::GetRecommendedModel() { return std::string(kRecommendedModel); }
std::string Service::GetModelsDirectory() { return models_dir_; }
// Nothing stays open between calls, so there is nothing to release and the service still answers
// afterwards.
base::Status Service::Close() { return base::Ok(); }

bool Service::IsWhisperInstalled() {
  const std::string path = (fs::path(lib_dir_) / speechlib::kLibraryName).string();
  auto info = base::RealFileSystem().Stat(path);
  // Needed because VerifyLibrary answers Ok for a file it cannot stat; without this test an absent
  // library would count as installed.
  if (!info) return false;
  return VerifyLibrary().has_value();
}

base::Status Service::InstallWhisper() {
  // Takes no caller context, so a caller cannot cancel the setup through this method.
  return setup_.QuickSetup(base::Ctx::Background(), kRecommendedModel);
}

std::string Service::GetVersion() { return std::string(kVersion); }

bool Service::IsFFmpegInstalled() { return base::FindProgram("ffmpeg", SearchPath()).has_value(); }

base::Status Service::InstallFFmpeg() {
  logger::Printf(
      "FFmpeg installation not supported. Please install manually: brew install ffmpeg (macOS) or sudo apt install "
      "ffmpeg (Linux)");
  return base::Fail("ffmpeg installation not supported");
}

std::string Service::GetFFmpegVersion() { return "unknown"; }
std::string Service::GetFFmpegPath() { return ""; }

std::vector<std::string> Service::GetAvailableModels() {
  std::vector<std::string> names;
  for (const auto& m : setup_.env().models) names.push_back(m.name);
  return names;
}

// Both "installed" values are worked out at the call, and the first may hash the library file. The
// versions are fixed texts, given even when nothing is installed.
std::map<std::string, std::map<std::string, base::Json>> Service::GetDependencyStatus() {
  return {
      {"whisper", {{"installed", IsWhisperInstalled()}, {"version", std::string(kVersion)}}},
      {"ffmpeg", {{"installed", IsFFmpegInstalled()}, {"version", "unknown"}, {"path", ""}}},
  };
}

void BindService(binder::Binder& b, Service* s) {
  // The page's "TranscribeWithOptions" is bound to the JSON form, since the typed Options map is
  // for callers in the process.
  b.Service("pelto/whisper.Service", s)
      .Method("Close", &Service::Close)
      .Method("DownloadModel", &Service::DownloadModel)
      .Method("GetAvailableModels", &Service::GetAvailableModels)
      .Method("GetDependencyStatus", &Service::GetDependencyStatus)
      .Method("GetFFmpegPath", &Service::GetFFmpegPath)
      .Method("GetFFmpegVersion", &Service::GetFFmpegVersion)
      .Method("GetModelsDirectory", &Service::GetModelsDirectory)
      .Method("GetRecommendedModel", &Service::GetRecommendedModel)
      .Method("GetVersion", &Service::GetVersion)
      .Method("InstallFFmpeg", &Service::InstallFFmpeg)
      .Method("InstallWhisper", &Service::InstallWhisper)
      .Method("IsFFmpegInstalled", &Service::IsFFmpegInstalled)
      .Method("IsModelDownloaded", &Service::IsModelDownloaded)
      .Method("IsWhisperInstalled", &Service::IsWhisperInstalled)
      .Method("ListModels", &Service::ListModels)
      .Method("Transcribe", &Service::Transcribe)
      .Method("TranscribeWithOptions", &Service::TranscribeWithJsonOptions);
}

}  // namespace pelto::whisper
