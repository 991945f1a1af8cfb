// What transcription needs on disk: the speech library, checked against its pinned
// digest, and whisper models from the model hub; the table of known models and the
// helpers that find, test and list model files; and the console setup that fetches them.
//
//   whisperapp::Setup setup(whisperapp::DefaultEnvironment(settings));  // settings, data directory
//   if (!setup.IsModelDownloaded("base")) PELTO_TRY(setup.DownloadModelWithProgress(ctx, "base", nullptr));
//   PELTO_TRY(setup.QuickSetup(ctx, "base"));
//
// A file under a final name is always whole: the library lands under a temporary name
// and takes its own only once its digest matches, and a model takes its name only once
// its transfer succeeded. With no digest configured no library is kept or accepted.
//
// A Setup holds no state that calls change; its helpers are safe from several threads
// (two downloads of one model at once are not guarded against). The console setup
// prints to the output stream and reads answers from the input stream it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/downloader/downloader.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::whisperapp {

inline constexpr base::Sentinel kErrLibraryChecksum{"speech library checksum mismatch"};
inline constexpr base::Sentinel kErrNoLibraryDigest{"no speech library digest is configured"};

struct WhisperModel {
  std::string name{};
  std::string url{};
  std::int64_t size = 0;  // the exact size of a complete file
  std::string params{};
  int size_class = 0;
  bool english_only = false;
  std::string description{};
};

// The twelve known models, their files at revision main of "<owner>/whisper.cpp" on the
// hub (`hub`: a host name, or an origin with its scheme; empty: no addresses).
std::vector<WhisperModel> StandardModels(std::string_view hub, std::string_view owner);

struct SetupOptions {
  std::string models_dir{};
  std::string lib_dir{};
  std::vector<std::string> download_models{};
  bool auto_select = false;
  bool interactive = false;
};

// A release of the speech library as the release API gives it: the fields keep the names
// of that wire form.
struct ReleaseAsset {
  std::string Name{};
  std::string BrowserDownloadURL{};
  std::int64_t Size = 0;
};
PELTO_JSON(ReleaseAsset, PELTO_FIELD(Name, "name"), PELTO_FIELD(BrowserDownloadURL, "browser_download_url"),
           PELTO_FIELD(Size, "size"))
struct WhisperRelease {
  std::string TagName{};
  std::vector<ReleaseAsset> Assets{};
};
PELTO_JSON(WhisperRelease, PELTO_FIELD(TagName, "tag_name"), PELTO_FIELD(Assets, "assets"))

// Where everything lives and comes from; DefaultEnvironment fills it from a settings value
// and the data directory.
struct Environment {
  std::vector<WhisperModel> models{};  // the model table, searched in order by exact name
  std::string models_root{};           // the data directory's models folder
  std::string models_dir{};            // the speech model folder (setup's default)
  std::string lib_dir{};               // the speech library folder (setup's default)
  std::string hub{};                   // the model hub, as in the model table's addresses
  std::string release_url{};           // the library's tagged release in the release API
  std::string library_sha256{};        // hex digest of the library asset; empty: none accepted
  base::Duration release_timeout = std::chrono::seconds(10);
  tools::downloader::Options download{};
  // The progress logger's clock, and the download ticker's unless `download` names one;
  // null: the system's.
  const base::TimeSource* clock = nullptr;
  std::ostream* out = nullptr;              // null: standard output
  std::istream* in = nullptr;               // null: standard input
};
// The model table, release address, library digest and download options of `settings`
// (null: an empty set, so no library is accepted) and the data directory's folders.
Environment DefaultEnvironment(std::shared_ptr<const builtin::Settings> settings);

// "1023 B", "1.00 KB", "1.00 MB", "1.00 GB".
std::string HumanSize(std::int64_t bytes);

// Prints download progress at most every 2 s, and always the final line.
class DownloadProgressLogger {
 public:
  explicit DownloadProgressLogger(std::ostream* out = nullptr, const base::TimeSource* clock = nullptr);
  void Log(std::int64_t obtained, std::int64_t total);

 private:
  std::ostream* out_;
  const base::TimeSource* clock_;
  base::WallTime last_{};
};

// Checks the file's SHA-256 against `sha256_hex`: kErrNoLibraryDigest when there is no
// digest, kErrLibraryChecksum when it differs, the read's error when it cannot be read.
base::Status VerifyLibraryFile(const std::string& path, std::string_view sha256_hex);

class Setup {
 public:
  explicit Setup(Environment env);

  const Environment& env() const { return env_; }
  const WhisperModel* Find(std::string_view name) const;

  // The model's folder: "unknown model: %s", or the folder rule's own error.
  base::Result<std::string> GetModelPath(std::string_view name) const;
  base::Result<std::string> GetModelFilePath(std::string_view name) const;
  // True when the model's file has exactly the table size.
  bool IsModelDownloaded(std::string_view name) const;
  // The table names of the "ggml-<name>.bin" files in the model folder, by file name.
  base::Result<std::vector<std::string>> ListDownloadedModels() const;
  // Errors: "unknown model: %s", "failed to get model path: %w", "failed to create
  // models directory: %w", "failed to download model: %w", "download completed but no
  // data was transferred".
  base::Status DownloadModelWithProgress(const base::Ctx& ctx, std::string_view name,
                                         const std::function<void(std::int64_t, std::int64_t)>& progress) const;

  SetupOptions DefaultSetupOptions() const;
  base::Status SetupWhisper(const base::Ctx& ctx, const SetupOptions& options) const;
  base::Status QuickSetup(const base::Ctx& ctx, std::string_view model) const;

  // The steps of SetupWhisper.
  base::Status SetupDirectories(const SetupOptions& options) const;
  base::Status DownloadWhisperLibrary(const base::Ctx& ctx, const std::string& lib_dir) const;
  base::Result<WhisperRelease> GetLatestWhisperRelease(const base::Ctx& ctx) const;
  base::Status DownloadRequiredModels(const base::Ctx& ctx, const SetupOptions& options) const;
  base::Status VerifySetup(const SetupOptions& options) const;

 private:
  std::ostream& out() const;
  std::istream& in() const;
  std::string ModelFolder() const;

  Environment env_;
};

}  // namespace pelto::whisperapp
