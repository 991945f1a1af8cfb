// The on-disk home of the local model runtime: ".llama-cpp" in the user's home folder,
// with the llama.cpp libraries in "bin" and the GGUF models in "models".
//
// An installer knows its folders and the hardware detected when it was made, installs
// the runtime for the best processor back end the machine offers, lists the models
// present and fetches the recommended ones. Its fields never change after creation and
// it holds no lock: its operations may run from several threads at once (the runtime's
// model downloads share one installer, each writing its own files).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/fs.h"
#include "hardware/hardware.h"
#include "orvane/llamalib/installer/catalog.h"

namespace pelto::orvane::llamalib::installer {

// What a new installer is made from; the defaults are the real machine.
struct InstallerOptions {
  // The folder ".llama-cpp" goes under; unset: the user's home folder ($HOME, else the
  // password database). An empty folder makes the paths relative to the working folder.
  std::optional<std::string> home{};
  // The machine the hardware queries read; nullptr: the real one.
  const hardware::System* system = nullptr;
  // A model transfer with no byte arriving for this long fails.
  base::Duration stall_limit{std::chrono::seconds(60)};
  // Where the runtime's and the models' files are read and written; nullptr: the real one.
  const base::FileSystem* fs = nullptr;
  // The hub, catalog and release settings, from the installer's maker; null: none (no hub,
  // no publisher accounts, no pinned release).
  std::shared_ptr<const builtin::Settings> settings{};
};

class LlamaCppInstaller {
 public:
  std::string binary_path;    // home/.llama-cpp/bin: the runtime libraries and version.json
  std::string metadata_path;  // home/.llama-cpp/metadata: nothing reads or creates it
  std::string models_dir;     // home/.llama-cpp/models: every model file and running download
  std::shared_ptr<const hardware::HardwareSpecs> hardware_specs;

  // Whether the runtime library file (an entry of that name, whatever its kind) is in
  // binary_path.
  bool IsLlamaCppInstalled() const;
  // The same test with the reason: "llama library not found: <path>", "failed to stat
  // llama library <path>: <cause>", "unsupported platform: <os>".
  base::Status VerifyInstalledBinary() const;

  const std::string& GetModelsDirectory() const { return models_dir; }
  // The folder the runtime service loads the libraries from.
  const std::string& GetLibraryPath() const { return binary_path; }
  // binary_path joined with the runtime library file name ("libllama.so").
  std::string GetLibraryFilePath() const;
  // The runtime program `name` in binary_path; when it is not there, the one found on PATH;
  // otherwise the path in binary_path all the same.
  std::string GetBinaryPath(std::string_view name) const;

  // Model files in models_dir (created, 0755, when missing), sorted by name: every ".gguf"
  // file (any letter case) that is not a catalog embedding model, then each listing's own
  // rule. Errors "failed to create models directory: ..." and "failed to read models
  // directory: ...".
  base::Result<std::vector<std::string>> GetAvailableChatModels() const;
  // Names starting with "qwen3-vl-" (letter case as stored).
  base::Result<std::vector<std::string>> GetAvailableVLModels() const;
  // Names holding "functiongemma", "nemotron-3-nano" or "nemotron_3_nano" (any case).
  base::Result<std::vector<std::string>> GetAvailableFunctionCallingModels() const;
  // Text models by name: no "-vl-"/"_vl_", no "mmproj" prefix, and a known family.
  base::Result<std::vector<std::string>> GetAvailableTextModels() const;

  // Installs the pinned runtime release (download::InstallLibraries) for the best back end
  // of the machine ("cuda", else "vulkan", else "cpu") when it is missing or another tag,
  // then checks that the library is in place. "failed to install llama.cpp: <cause>".
  base::Status InstallLlamaCpp(const base::Ctx& ctx) const;

  // --- model downloads; each transfer stops when `ctx` ends ---

  // Into models_dir as spec.name + ".gguf", through "<file>.tmp" (resumed when the server
  // accepts ranges), named finally only once it is a GGUF file (and matches SHA256 when
  // set); then the projector of a vision model, whose failures are only logged. An
  // existing file that is no GGUF file is fetched again.
  base::Status DownloadChatModel(const base::Ctx& ctx, QwenModelSpec spec) const;
  // Into models_dir as model.filename; the file must pass ValidateEmbeddingGGUFFile or it
  // is removed. An existing file that fails the check is fetched again.
  base::Status DownloadEmbeddingModel(const base::Ctx& ctx, const EmbeddingModel& model) const;
  // The function-calling model for the available memory, unless present already (its file
  // name compared without regard to letter case).
  base::Status AutoDownloadRecommendedTextModel(const base::Ctx& ctx) const;
  // The vision model for the memory, unless one is present; then only a missing projector.
  base::Status AutoDownloadRecommendedVLModel(const base::Ctx& ctx) const;
  // The vision model for the memory, unless any chat model is present.
  base::Status AutoDownloadRecommendedChatModel(const base::Ctx& ctx) const;
  // The recommended embedding model, unless a valid catalog embedding model is present.
  base::Status AutoDownloadRecommendedEmbeddingModel(const base::Ctx& ctx) const;
  // Text, vision, then embedding model; stops at the first failure.
  base::Status AutoDownloadAllRecommendedModels(const base::Ctx& ctx) const;
  // Catalog embedding models whose file is present and passes the embedding check.
  std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const;
  // Nothing to do: a partial ".tmp" file is what a later download resumes.
  base::Status CleanupStaleTempFiles() const { return base::Ok(); }

  // The machine the installer detects on.
  const hardware::System& system() const { return *system_; }

 private:
  friend LlamaCppInstaller NewLlamaCppInstaller(const InstallerOptions& options);
  // Fetches the projector of `spec` unless present; logs every outcome.
  void DownloadProjector(const base::Ctx& ctx, const QwenModelSpec& spec) const;

  const hardware::System* system_ = nullptr;
  base::Duration stall_limit_{};
  const base::FileSystem* fs_ = &base::RealFileSystem();
  std::shared_ptr<const builtin::Settings> settings_;
};

// Computes the paths and detects the hardware (every call queries again). Creates nothing.
LlamaCppInstaller NewLlamaCppInstaller(const InstallerOptions& options = {});

// The file checks of downloaded models.
// "model integrity check failed: ..." when spec.SHA256 is set and differs, then
// "invalid GGUF file: ..." when ValidateGGUFFile fails.
base::Status ValidateDownloadedFile(const std::string& path, const QwenModelSpec& spec,
                                    const base::FileSystem& fs = base::RealFileSystem());
// "checksum mismatch: got <hex>, expected <hex>" (hex compared without regard to case).
base::Status VerifyModelChecksum(const std::string& path, std::string_view expected_hex,
                                 const base::FileSystem& fs = base::RealFileSystem());
// The first four bytes are "GGUF": "invalid GGUF magic number: got \"HTML\", expected \"GGUF\"".
base::Status ValidateGGUFFile(const std::string& path, const base::FileSystem& fs = base::RealFileSystem());
// Magic, version 1-10, 1-100000 tensors and at most 10000 metadata entries.
base::Status ValidateEmbeddingGGUFFile(const std::string& path, const base::FileSystem& fs = base::RealFileSystem());
// Removes a file; a missing one counts as removed.
base::Status CleanupTempFile(const std::string& path, const base::FileSystem& fs = base::RealFileSystem());

// The user's home folder: $HOME, else the password database's entry; empty when neither.
std::string UserHomeFolder();

}  // namespace pelto::orvane::llamalib::installer
