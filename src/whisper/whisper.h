// The transcription service: speech in an audio or video file becomes text with a
// whisper model on this machine, and what that needs (the speech library, the models,
// ffmpeg) is reported and fetched.
//
//   PELTO_ASSIGN_OR_RETURN(auto svc, whisper::Service::NewService(ctx.settings_ptr()));
//   PELTO_ASSIGN_OR_RETURN(std::string text, svc->Transcribe(ctx, "base", "/tmp/rec.wav"));
//
// Each transcription opens the library and loads the model afresh and frees them at
// its end; nothing is cached between calls but the library file's digest check. The
// library keeps one model and one result set per process, so transcriptions run one at
// a time in the whole process, behind one lock taken before the library is opened and
// released after it is closed. A caller whose context ends while it waits for the lock
// leaves with the context's error; once the library's transcription has begun it runs to
// its end. The library file is checked against its pinned digest before it is opened.
//
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "whisperapp/whisperapp.h"

namespace pelto::binder {
class Binder;
}

namespace pelto::whisper {

inline constexpr std::string_view kRecommendedModel = "base";
inline constexpr std::string_view kVersion = "sonavox";

// One option of TranscribeWithOptions. Callers in the process pass integers; from the
// page every number arrives as a double (so a page's "threads" is ignored).
using OptionValue = std::variant<std::string, std::int64_t, double, bool>;
using Options = std::map<std::string, OptionValue>;

struct ServiceOptions {
  std::string lib_dir{};     // empty: paths::WhisperLib()
  std::string models_dir{};  // empty: paths::WhisperModels()
  // The setup's environment; none: whisperapp::DefaultEnvironment(settings). Its library
  // folder becomes `lib_dir` either way.
  std::optional<whisperapp::Environment> setup{};
  std::shared_ptr<const builtin::Settings> settings{};
  std::string search_path{};  // where ffmpeg is looked for; empty: this process's PATH
  std::string temp_dir{};     // the conversions' folders; empty: $TMPDIR or /tmp
};

class Service {
 public:
  // Creates the library folder, then the models folder (mode 0755, with parents).
  // Errors: "failed to create lib directory: %w", "failed to create models directory: %w".
  // Over the default folders and the environment of `settings`.
  static base::Result<std::shared_ptr<Service>> NewService(std::shared_ptr<const builtin::Settings> settings);
  static base::Result<std::shared_ptr<Service>> New(ServiceOptions options);
  ~Service();

  // Errors: "model not found: %w", "model file not found at %s. Run setup to download
  // models", "failed to create whisper instance: %w", "failed to load model: %w",
  // "transcription failed: %w", or the context's error while waiting for the lock.
  base::Result<std::string> Transcribe(const base::Ctx& ctx, const std::string& model, const std::string& path);
  // The same with the options "language", "threads", "translate", "diarize" and
  // "prompt"; a missing key or one of another type takes the default. The model file is
  // not looked for first: a missing one fails the load.
  base::Result<std::string> TranscribeWithOptions(const base::Ctx& ctx, const std::string& model,
                                                  const std::string& path, const Options& options);
  // The page's form: text, boolean and number values of a JSON object.
  base::Result<std::string> TranscribeWithJsonOptions(const base::Ctx& ctx, const std::string& model,
                                                      const std::string& path, const base::Json& options);

  base::Result<std::vector<std::string>> ListModels();
  bool IsModelDownloaded(const std::string& model);
  base::Status DownloadModel(const base::Ctx& ctx, const std::string& model);
  std::string GetRecommendedModel();
  std::string GetModelsDirectory();
  base::Status Close();
  // True when the library file is there and matches its digest.
  bool IsWhisperInstalled();
  // The quick setup with the recommended model, on a context of its own.
  base::Status InstallWhisper();
  std::string GetVersion();
  // True when the search path holds an executable regular file named "ffmpeg".
  bool IsFFmpegInstalled();
  // Installs nothing: "ffmpeg installation not supported".
  base::Status InstallFFmpeg();
  std::string GetFFmpegVersion();
  std::string GetFFmpegPath();
  std::vector<std::string> GetAvailableModels();
  std::map<std::string, std::map<std::string, base::Json>> GetDependencyStatus();

  const whisperapp::Setup& setup() const { return setup_; }
  const std::string& lib_dir() const { return lib_dir_; }

 private:
  struct Params {
    std::uint32_t threads = 4;
    std::string language{};
    bool translate = false;
    bool diarize = false;
    std::string prompt{};
  };
  Service(std::string lib_dir, std::string models_dir, whisperapp::Environment env, std::string search_path,
          std::string temp_dir);
  base::Result<std::string> Run(const base::Ctx& ctx, const std::string& model_file, const std::string& path,
                                const Params& params);
  // The library file's digest check, remembered by its size and modification time.
  base::Status VerifyLibrary();
  std::string SearchPath() const;

  std::string lib_dir_;
  std::string models_dir_;
  whisperapp::Setup setup_;
  std::string search_path_;
  std::string temp_dir_;

  // The last library file that passed the digest check, behind its lock (whisper.cpp).
  struct Verified;
  const std::unique_ptr<Verified> verified_;
};

// Binds the service's page methods as "pelto/whisper.Service.<Method>"; a null service
// is bound with methods that answer that it is not running.
void BindService(binder::Binder& b, Service* service);

}  // namespace pelto::whisper
