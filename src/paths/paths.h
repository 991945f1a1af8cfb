// The data directory: the one base folder below which every per-user file lives, and the
// fixed name of each file and folder below it. No other component builds these names.
//
// The base folder is resolved once per process, on the first call of any path function,
// turned into an absolute path and created (mode 0755); later changes of the environment
// have no effect. Only the base folder is created here; users of the other paths create
// what they need.
//
// Resolution (ResolveBase, a pure function of the executable path, the home folder and
// the environment, so the rules can be checked for either platform):
//   - PELTO_DATA_DIR, when set and not empty, is the base folder;
//   - an installed program (IsPackagedOn) with a known home folder uses APPDATA/Pelto,
//     else LOCALAPPDATA/Pelto, else (Windows) home\AppData\Roaming\Pelto or (Linux)
//     $XDG_DATA_HOME/Pelto, else ~/.local/share/Pelto;
//   - anything else (a build tree) uses "data" below the working directory.
//
// All functions are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::paths {

enum class Platform { kWindows, kLinux };

// What resolution looks at.
struct Host {
  std::optional<std::string> executable;  // absent when it cannot be determined
  std::optional<std::string> home;        // absent when it cannot be determined
  std::map<std::string, std::string> env;
};

// Whether the executable runs as an installed program:
//   - its folder, or that folder's parent, is named exactly "resources";
//   - Windows: its path contains "program files" in any case; Linux: it lies under /usr/
//     or /opt/;
//   - it lies under home\.local\bin\ (Linux: ~/.local/);
//   - LOCALAPPDATA is set and it lies under LOCALAPPDATA\bin\ (Linux: $LOCALAPPDATA/bin/).
bool IsPackagedOn(Platform platform, const Host& host);
// The base folder for `host` as the rules above give it (may be the relative "data").
std::string ResolveBase(Platform platform, const Host& host);

// The running process's executable, home folder and environment.
Host CurrentHost();
bool IsPackaged();

// Sets the base folder explicitly (made absolute and created); tests and tools call it
// before anything reads a path.
void SetBase(const std::string& dir);

std::string Base();
std::string Database();                  // selvarin.db
std::string DuckDB();                    // duckdb.db
std::string KBAssets();                  // kb-assets/
std::string FileBase();                  // files/
std::string Quillon();                   // quillon/
std::string QuillonKeystores();          // quillon/keystores/
std::string QuillonNetworks();           // quillon/networks/
std::string QuillonAddressBookDB();      // quillon/addressbook.duckdb
std::string QuillonAddressBookHash();    // quillon/addressbook.hash
std::string QuillonCache();              // quillon/cache.json
std::string Models();                    // models/
std::string WhisperModels();             // models/whisper/
std::string Libraries();                 // libraries/
std::string WhisperLib();                // libraries/whisper/
std::string StableDiffusionBin();        // libraries/stable-diffusion/bin/
std::string StableDiffusionChecksums();  // libraries/stable-diffusion/checksums/
std::string StableDiffusionMetadata();   // libraries/stable-diffusion/metadata/
std::string StableDiffusionOutputs();    // outputs/stable-diffusion/

// The folder (not created) for a model-hub download URL: Models()/author/repository.
// `hub_domain` is the hub's host name (the "model_hub_domain" setting).
// Errors: "invalid huggingface URL format: %s", "invalid huggingface URL: %s",
// "empty author or repo in URL: %s", "invalid path components in URL: %s".
base::Result<std::string> ModelPath(std::string_view url, std::string_view hub_domain);
// The same below `models` with a given hub host name.
base::Result<std::string> ModelPathIn(const std::string& models, std::string_view url, std::string_view hub_domain);

}  // namespace pelto::paths
