// Keeps the llama.cpp runtime libraries in the runtime's library folder at the pinned
// release, and carries the plain file download of the model files.
//
// The release is pinned: its tag and the SHA-256 digest of each asset are settings
// (builtin::GetLlamaCppReleaseTag, GetLlamaCppReleaseDigests). Without a tag nothing is
// installed. An archive is checked against its digest before anything is unpacked, and
// an install unpacks into a fresh staging folder (mode 0700; entry modes masked to 0755;
// links and hard links only to places inside it; entry count and total size capped)
// that then replaces the installed folder by rename, so a working install is only ever
// replaced by a verified one. "version.json" ({"tag_name":"b6123"}) is written into the
// staging folder last, and the install ends by checking that the runtime library is there.
//
// Every transfer has a stall limit and stops when its context ends. Progress goes to
// standard output as one console line rewritten in place (DefaultProgressTracker).
//
// Nothing is shared between calls; different folders may be served from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/fs.h"
#include "orvane/llamalib/download/platform.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::orvane::llamalib::download {

// The release record: the shape of the release API's answer and of "version.json".
struct Tag {
  std::string tag_name{};  // "tag_name"
};

// (address, bytes complete incl. resumed, total (< 1: unknown), done, MiB per second)
using ProgressCallback =
    std::function<void(std::string_view url, int64_t complete, int64_t total, bool done, double mib_per_second)>;

// Writes ProgressLine to standard output.
void DefaultProgressTracker(std::string_view url, int64_t complete, int64_t total, bool done, double mib_per_second);
// "\r\x1b[K" + "downloading <url>... <n> MiB (<r> MiB/s)", or "... <n> MiB of <t> MiB (...)"
// with a known total; a line feed ends the line when done.
std::string ProgressLine(std::string_view url, int64_t complete, int64_t total, bool done, double mib_per_second);

// Where releases come from and how they are fetched.
struct ReleaseSource {
  std::string api_url{};             // origin of the release API ("https://api.host")
  std::string download_url{};        // origin of the release download site
  std::string builder_repository{};  // "owner/repository" of the builder's releases
  std::string pinned_tag{};          // the release to install; empty: none
  // The bundled runtime (the libraries scripts/setup fetched and checked), installed as
  // links when no release is pinned; its "version.json" names `bundle_tag`. Empty
  // folder: none.
  std::string bundle_dir{};
  std::string bundle_tag{};
  // The program that test-loads a runtime folder in a process of its own
  // (pelto-llama-probe); empty: runtimes are taken untested.
  std::string load_probe{};
  base::Duration load_probe_limit{std::chrono::seconds(30)};
  std::map<std::string, std::string> digests{};  // asset file name -> SHA-256 in hex
  base::Duration stall_limit{std::chrono::seconds(60)};
  base::Duration request_limit{std::chrono::seconds(30)};  // for the small API documents
  base::Duration retry_wait{std::chrono::seconds(3)};      // between latest-tag attempts
  int64_t max_entries = 10000;                             // per archive
  int64_t max_unpacked_bytes = int64_t{16} << 30;          // per archive
  // Where the archives, "version.json" and the installed folder are read and written;
  // nullptr: the real file system. (Unpacking, the staging folder and the bundle's links
  // reach the disk directly.)
  const base::FileSystem* fs = nullptr;
};
// The settings' values with the default limits. Digest entries "asset=hex" that do not
// parse are left out. The load probe is $PELTO_LLAMA_PROBE when set (empty: none), else
// pelto-llama-probe beside the running program, else the build tree's.
ReleaseSource SourceFromSettings(const builtin::Settings& settings);

// Runs the load probe on `folder`: Ok when its libraries load and start a cpu back end (or
// when there is no probe), else "the runtime in <folder> does not load: <reason>".
base::Status TestLoad(const base::Ctx& ctx, const ReleaseSource& source, const std::string& folder);

// The project's release downloads ("<download>/ggml-org/llama.cpp/releases/download/<tag>").
std::string ProjectLocation(const ReleaseSource& source, std::string_view tag);
// The builder's ("<download>/<builder>/releases/download/<tag>").
std::string BuilderLocation(const ReleaseSource& source, std::string_view tag);

struct AssetChoice {
  std::string location{};
  std::string asset{};
  // Fetched into the same folder first (Windows CUDA: the CUDA runtime).
  std::optional<std::string> prerequisite{};
};
// The asset for a system, processor kind and architecture, or why there is none
// ("precompiled binaries for Linux ARM64 CPU are not available", "unknown processor").
base::Result<AssetChoice> GetDownloadLocationAndFilename(const ReleaseSource& source, std::string_view os,
                                                         std::string_view processor, std::string_view arch,
                                                         std::string_view tag);

// The latest release's tag from the API: three attempts, `retry_wait` after each failure;
// then "unable to fetch latest version".
base::Result<std::string> LlamaLatestVersion(const base::Ctx& ctx, const ReleaseSource& source);
// One attempt: "received status code 403 from GitHub API: <body>" for a status other
// than 200.
base::Result<std::string> GetLatestVersion(const base::Ctx& ctx, const ReleaseSource& source);
// The latest-release document decoded whatever its status (an answer without
// "tag_name" gives an empty tag).
base::Result<Tag> DownloadVersionFile(const base::Ctx& ctx, const ReleaseSource& source);

// Validates the names (errors "unknown architecture", "unknown OS", "unknown processor",
// "invalid version", unwrapped), picks the asset and fetches it into `destination`: an
// archive is checked against its pinned digest and unpacked there (the first path element
// of each entry dropped), then removed.
base::Status GetWithContext(const base::Ctx& ctx, const ReleaseSource& source, std::string_view arch,
                            std::string_view os, std::string_view processor, const ProgressCallback& progress,
                            std::string_view tag, const std::string& destination);

// GetWithContext under the background context, and that with DefaultProgressTracker.
base::Status GetWithProgress(const ReleaseSource& source, std::string_view arch, std::string_view os,
                             std::string_view processor, std::string_view tag, const std::string& destination,
                             const ProgressCallback& progress);
base::Status Get(const ReleaseSource& source, std::string_view arch, std::string_view os, std::string_view processor,
                 std::string_view tag, const std::string& destination);

// A file download: `url` into the file path `destination`, resuming a partial file when
// the server accepts ranges ("download failed: ..." on failure). The file is written
// through `fs` (nullptr: the real file system).
base::Status GetModelWithProgress(const base::Ctx& ctx, const std::string& url, const std::string& destination,
                                  const ProgressCallback& progress,
                                  base::Duration stall_limit = std::chrono::seconds(60),
                                  const base::FileSystem* fs = nullptr);

// Installs the pinned release for this system and `processor` into `folder` when it is
// not installed (no "version.json", or no runtime library, a dangling link counting as
// none), or, with `upgrade`, when the installed tag differs from the pinned one, or when
// the installed runtime fails the load probe. Without a pinned tag the bundle is installed
// by the same rules (`bundle_tag` against the installed one); without either: a logged
// line and "no llama.cpp release is pinned". Both tags are logged when they differ. Either
// way the new runtime is made in a staging folder and replaces the old one only once it
// is complete and passes the load probe; until then the old one stays.
base::Status InstallLibraries(const base::Ctx& ctx, const ReleaseSource& source, const std::string& folder,
                              std::string_view processor, bool upgrade);

inline constexpr base::Sentinel kErrNoPinnedRelease{"no llama.cpp release is pinned"};

// Unpacks a ".tar.gz" or ".zip" archive into `destination` by the rules above, through
// unpack::Extract (first element dropped, modes masked to 0755); each entry left out is
// logged.
base::Status ExtractArchive(const std::string& archive, const std::string& destination, const ReleaseSource& limits);

}  // namespace pelto::orvane::llamalib::download
