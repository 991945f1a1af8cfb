/*
 * Lays out the runtime's folders under a home folder, installs the llama.cpp libraries there and
 * lists the model files found. A factory fills in paths, machine, file system and settings once;
 * the operations are const and look at the disk anew on each call. Installing detects the back
 * end, hands the download over and then verifies that the library arrived. The four model listings
 * share one folder scan and differ only in the name test they pass to it.
 */
#include "orvane/llamalib/installer/installer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/fs.h"
#include "builtin/settings.h"
#include "base/text.h"
#include "logger/logger.h"
#include "orvane/llamalib/download/download.h"
#include "orvane/llamalib/download/platform.h"

namespace pelto::orvane::llamalib::installer {
namespace {

namespace fs = std::filesystem;

// Follows std::filesystem's rules: an absolute second part replaces the first, so "/a" and "/b"
// give "/b".
std::string Join(std::string_view a, std::string_view b) { return (fs::path(a) / fs::path(b)).string(); }

// An executable file of that name in a folder of PATH.
std::optional<std::string> LookPath(std::string_view name) {
  // An unset PATH finds nothing, while one that is set but empty still searches the working folder
  // once.
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    // An empty PATH entry means the working folder: "/usr/bin::/bin" is searched as "/usr/bin",
    // "." and "/bin".
    auto candidate = Join(dir.empty() ? "." : dir, name);
    struct stat st {};
    // Folders often carry the execute bit too, so the regular-file test is needed besides access.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // Checked only after the candidate was tried, so the last entry, which has no colon behind it,
    // is searched as well.
    if (colon == rest.npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The catalog's embedding model files never appear in the chat listings.
bool IsEmbeddingCatalogFile(const std::string& name, const builtin::Settings& settings) {
  // Compares the stored file name, not the catalog key, and letter case counts.
  for (const auto& [key, model] : EmbeddingModelCatalog(settings)) {
    if (model.filename == name) return true;
  }
  return false;
}

bool Contains(std::string_view text, std::string_view needle) { return text.find(needle) != text.npos; }

// Creates the folder before reading it, so a first listing in a new home gives an empty list
// instead of an error. The results are full paths in the order ReadDir gives; `keep` sees the bare
// name.
base::Result<std::vector<std::string>> ListModels(const base::FileSystem& files, const builtin::Settings& settings,
                                                  const std::string& dir,
                                                  const std::function<bool(const std::string&)>& keep) {
  // A folder the user made keeps its mode; one made here is the user's alone.
  if (auto made = files.MkdirAll(dir, 0700); !made) {
    return base::Fail(base::Errorf("failed to create models directory: {}", made.error()));
  }
  auto entries = files.ReadDir(dir);  // sorted by name
  if (!entries) return base::Fail(base::Errorf("failed to read models directory: {}", entries.error()));
  std::vector<std::string> out;
  for (const auto& entry : *entries) {
    if (entry.is_dir) continue;
    // A link to a folder is no model either.
    if (!entry.is_regular) {
      // Stat follows the link, so is_dir here speaks of the target and not of the link itself.
      if (auto target = files.Stat(Join(dir, entry.name)); target && target->is_dir) continue;
    }
    const auto& name = entry.name;
    // Only the extension test ignores letter case ("Model.GGUF" passes); `keep` receives the name
    // as stored and must lower it itself if it wants the same.
    if (!base::ToLower(name).ends_with(".gguf") || IsEmbeddingCatalogFile(name, settings) || !keep(name)) continue;
    out.push_back(Join(dir, name));
  }
  return out;
}

}  // namespace

std::string UserHomeFolder() {
  // An empty HOME is treated like an unset one and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

LlamaCppInstaller NewLlamaCppInstaller(const InstallerOptions& options) {
  const auto home = options.home.value_or(UserHomeFolder());
  const auto root = (fs::path(home) / ".llama-cpp");
  LlamaCppInstaller installer;
  installer.binary_path = (root / "bin").string();
  installer.metadata_path = (root / "metadata").string();
  installer.models_dir = (root / "models").string();
  // The machine and file system are kept as plain pointers, so whoever passes them must keep them
  // alive as long as the installer and its copies.
  installer.system_ = options.system != nullptr ? options.system : &hardware::RealSystem();
  installer.stall_limit_ = options.stall_limit;
  if (options.fs != nullptr) installer.fs_ = options.fs;
  // Null settings become an empty object, which lets the other methods dereference settings_
  // without a check.
  installer.settings_ = options.settings ? options.settings : std::make_shared<const builtin::Settings>();
  // Has to follow the assignment of system_, which it reads.
  installer.hardware_specs = std::make_shared<const hardware::HardwareSpecs>(hardware::DetectHardwareSpecs(*installer.system_));
  return installer;
}

bool LlamaCppInstaller::IsLlamaCppInstalled() const {
  auto name = download::LibraryName(hardware::BuildOS());
  // An empty or "unknown" library name marks a platform without a runtime; joining it would test
  // the folder itself or a meaningless file.
  if (name.empty() || name == "unknown") return false;
  // A link that leads nowhere (the bundle it pointed into moved) is no runtime.
  return fs_->Stat(Join(binary_path, name)).has_value();
}

base::Status LlamaCppInstaller::VerifyInstalledBinary() const {
  auto name = download::LibraryName(hardware::BuildOS());
  if (name.empty() || name == "unknown") return base::Fail(fmt::format("unsupported platform: {}", hardware::BuildOS()));
  auto path = Join(binary_path, name);
  auto st = fs_->Lstat(path);
  if (st) return base::Ok();
  // A missing file gets its own message; other causes, such as a folder that may not be searched,
  // keep the underlying error.
  if (const auto* e = st.error().As<base::FsError>(); e != nullptr && e->code == ENOENT) {
    return base::Fail(fmt::format("llama library not found: {}", path));
  }
  return base::Fail(base::Errorf("failed to stat llama library {}: {}", path, st.error()));
}

std::string LlamaCppInstaller::GetLibraryFilePath() const {
  return Join(binary_path, download::LibraryName(hardware::BuildOS()));
}

// The installed program wins over one on PATH, and both are sought under the same platform file
// name. The returned path may name a file that does not exist.
std::string LlamaCppInstaller::GetBinaryPath(std::string_view name) const {
  auto file = download::ExecutableName(hardware::BuildOS(), name);
  auto path = Join(binary_path, file);
  if (fs_->Stat(path)) return path;
  return LookPath(file).value_or(path);
}

base::Status LlamaCppInstaller::InstallLlamaCpp(const base::Ctx& ctx) const {
  auto caps = hardware::DetectHardwareCapabilities(*system_);
  // CUDA wins when both are present: a machine with CUDA and Vulkan gets "cuda", one with neither
  // gets "cpu".
  std::string processor = caps.has_cuda ? "cuda" : caps.has_vulkan ? "vulkan" : "cpu";
  logger::Printf("Auto-installing llama.cpp for {}/{}", hardware::BuildOS(), processor);
  if (auto ok = download::InstallLibraries(ctx, download::SourceFromSettings(*settings_), binary_path, processor, true); !ok) {
    return base::Fail(base::Errorf("failed to install llama.cpp: {}", ok.error()));
  }
  // The release decides what lands in the folder; only a library in place is an install.
  if (auto ok = VerifyInstalledBinary(); !ok) {
    return base::Fail(base::Errorf("failed to install llama.cpp: {}", ok.error()));
  }
  logger::Printf("✅ llama.cpp installed successfully");
  return base::Ok();
}

// Accepts every name, leaving only the shared extension and embedding filters.
base::Result<std::vector<std::string>> LlamaCppInstaller::GetAvailableChatModels() const {
  return ListModels(*fs_, *settings_, models_dir, [](const std::string&) { return true; });
}

// The prefix matches how catalog vision models are stored (name plus ".gguf") and leaves out their
// projectors, whose names begin with "mmproj".
base::Result<std::vector<std::string>> LlamaCppInstaller::GetAvailableVLModels() const {
  return ListModels(*fs_, *settings_, models_dir, [](const std::string& name) { return name.starts_with("qwen3-vl-"); });
}

base::Result<std::vector<std::string>> LlamaCppInstaller::GetAvailableFunctionCallingModels() const {
  return ListModels(*fs_, *settings_, models_dir, [](const std::string& name) {
    auto lower = base::ToLower(name);
    // Nemotron files occur with hyphens or underscores, so both spellings are tested on the
    // lowered name.
    return Contains(lower, "functiongemma") || Contains(lower, "nemotron-3-nano") || Contains(lower, "nemotron_3_nano");
  });
}

base::Result<std::vector<std::string>> LlamaCppInstaller::GetAvailableTextModels() const {
  return ListModels(*fs_, *settings_, models_dir, [](const std::string& name) {
    auto lower = base::ToLower(name);
    // Must run before the family test: "qwen3-vl-4b-instruct-q4_k_m.gguf" would otherwise pass as
    // "qwen".
    if (Contains(lower, "-vl-") || Contains(lower, "_vl_") || lower.starts_with("mmproj")) return false;
    for (std::string_view family : {"llama-", "mistral-", "gemma-", "phi-", "qwen"}) {
      if (lower.starts_with(family)) return true;
    }
    // Searched anywhere in the name, because "functiongemma-270m" does not start with "gemma-" and
    // so misses the prefixes above.
    return Contains(lower, "functiongemma") || Contains(lower, "nemotron");
  });
}

}  // namespace pelto::orvane::llamalib::installer
