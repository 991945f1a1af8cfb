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
};

class LlamaCppInstaller {
 public:
  std::string BinaryPath;    // home/.llama-cpp/bin: the runtime libraries and version.json
  std::string MetadataPath;  // home/.llama-cpp/metadata: nothing reads or creates it
  std::string ModelsDir;     // home/.llama-cpp/models: every model file and running download
  std::shared_ptr<const hardware::HardwareSpecs> HardwareSpecs;

  // Whether the runtime library file (an entry of that name, whatever its kind) is in
  // BinaryPath.
  bool IsLlamaCppInstalled() const;
  // The same test with the reason: "llama library not found: <path>", "failed to stat
  // llama library <path>: <cause>", "unsupported platform: <os>".
  base::Status VerifyInstalledBinary() const;

  const std::string& GetModelsDirectory() const { return ModelsDir; }
  // The folder the runtime service loads the libraries from.
  const std::string& GetLibraryPath() const { return BinaryPath; }
  // BinaryPath joined with the runtime library file name ("libllama.so").
  std::string GetLibraryFilePath() const;
  // The runtime program `name` in BinaryPath; when it is not there, the one found on PATH;
  // otherwise the path in BinaryPath all the same.
  std::string GetBinaryPath(std::string_view name) const;

  // Model files in ModelsDir (created, 0755, when missing), sorted by name: every ".gguf"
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

  // The machine the installer detects on.
  const hardware::System& system() const { return *system_; }

 private:
  friend LlamaCppInstaller NewLlamaCppInstaller(const InstallerOptions& options);
  const hardware::System* system_ = nullptr;
};

// Computes the paths and detects the hardware (every call queries again). Creates nothing.
LlamaCppInstaller NewLlamaCppInstaller(const InstallerOptions& options = {});

// The user's home folder: $HOME, else the password database's entry; empty when neither.
std::string UserHomeFolder();

}  // namespace pelto::orvane::llamalib::installer
