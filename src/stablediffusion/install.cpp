// The program's installation: the release lookup with its cache and built-in fallback,
// the asset choice, the checked download, the unpacking and the installation record.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/beneath.h"
#include "base/fs.h"
#include "base/text.h"
#include "logger/logger.h"
#include "stablediffusion/engine.h"
#include "tarvik/tarvik.h"
#include "unpack/unpack.h"

namespace pelto::stablediffusion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Doubles as the Version of the built-in release and as the tag segment of its download links, so
// it must stay in step with the file names in kFallbackAssets.
constexpr std::string_view kFallbackTag = "master-398-2f0bd31";
// Counts the first try as well, so 2 means one request and at most one retry.
constexpr int kMaxAttempts = 2;
constexpr base::Duration kRetryWait = 30s;
// Applies to each request by itself. With two attempts and the wait between them, a lookup can
// take about 90 seconds before it fails.
constexpr base::Duration kRequestLimit = 30s;
// Measured from the cache file's modification time, not from anything stored inside it.
constexpr base::Duration kCacheFresh = 1h;
constexpr base::Duration kProgressTick = 500ms;
// 4 << 20 is 4194304 bytes. The same cap bounds the API response body, the cached release and the
// installation record when they are read.
constexpr int64_t kMaxReleaseBytes = 4 << 20;
// Bounds the memory VerifyChecksum spends on one line of the list, whatever the size of the list.
constexpr size_t kMaxChecksumLine = 64 * 1024;

#if defined(__x86_64__)
// Used only in log and error texts; the asset is chosen by kLinuxPatterns, not by this value.
constexpr std::string_view kArch = "amd64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// One built-in asset. The name is a view of a string literal, so rows need no storage of their own
// and never dangle.
struct Row {
  std::string_view name;
  // In bytes. DownloadBestAsset only prints it as megabytes: 9154355 / 1048576 shows as 8.7 MB.
  int64_t size;
};
constexpr Row kFallbackAssets[] = {
    {"sd-master-2f0bd31-bin-Darwin-macOS-15.7.2-arm64.zip", 17721344},
    {"sd-master-2f0bd31-bin-Linux-Ubuntu-24.04-x86_64.zip", 9154355},
    {"cudart-sd-bin-win-cu12-x64.zip", 428867584},
    {"sd-master-2f0bd31-bin-win-cuda12-x64.zip", 65325465},
    {"sd-master-2f0bd31-bin-win-vulkan-x64.zip", 20971520},
    {"sd-master-2f0bd31-bin-win-avx2-x64.zip", 7969177},
    {"sd-master-2f0bd31-bin-win-avx-x64.zip", 7958732},
    {"sd-master-2f0bd31-bin-win-avx512-x64.zip", 7979622},
    {"sd-master-2f0bd31-bin-win-noavx-x64.zip", 7937843},
    {"sd-master-2f0bd31-bin-win-rocm-x64.zip", 332447744},
};

// The Windows table without its first row ("cudart.*win.*cu12.*x64"): that archive holds
// only the CUDA runtime, no program.
constexpr std::string_view kWindowsPatterns[] = {
    ".*win.*cuda12.*x64", ".*win.*cuda.*x64",  ".*win.*vulkan.*x64", ".*win.*avx512.*x64",
    ".*win.*avx2.*x64",   ".*win.*avx.*x64",   ".*win.*noavx.*x64",  ".*win.*x64",
};
// Two spellings of the same architecture, tried in this order.
constexpr std::string_view kLinuxPatterns[] = {".*linux.*x86_64", ".*linux.*amd64"};

// The installation record, keys in this order.
struct InstallRecord {
  std::string version{};
  std::string asset_name{};
  std::string installed_at{};  // RFC 3339 with fractional seconds
  // Lets LoadVersionMetadata tell a record of this installation from one made for another folder.
  std::string binary_path{};
};
PELTO_JSON(InstallRecord, PELTO_FIELD(version, "version"), PELTO_FIELD(asset_name, "asset_name"),
           PELTO_FIELD(installed_at, "installed_at"), PELTO_FIELD(binary_path, "binary_path"))

// Records other programs may read: 0644, as the installed program's are.
base::WriteOptions PublicFile() {
  base::WriteOptions options;
  options.file_mode = 0644;
  return options;
}

base::Error FsError(const std::error_code& ec) { return base::Error(ec.message()); }

// A plain file name: no folder part, not "." or "..".
bool IsBaseName(std::string_view name) {
  // A NUL is refused too, because calls such as unlink take a C string and would stop at it,
  // acting on a shorter name than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Turns a SHA-256 digest of 64 hex digits into its 32 raw bytes, or gives nothing when the length
// or any digit is wrong. Both letter cases are accepted: "0a" and "0A" each give 0 * 16 + 10, the
// byte 10.
std::optional<std::string> HexBytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Hashes the stream in 64 KiB blocks and returns lower-case hex. The loop ends on end of file and
// on a read error alike, so the caller has to look at the stream's bad() before using the result.
std::string Sha256Hex(std::istream& in) {
  auto hash = tarvik::NewSHA256();
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes count. A
    // 100000-byte file gives 65536 bytes and then 34464; testing the stream instead of gcount()
    // would lose the second block.
    if (in.gcount() > 0) hash->Write(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  std::string hex;
  // Unsigned, so that a byte of 0x80 or above prints as two hex digits and not as a negative
  // number.
  for (unsigned char c : hash->Sum()) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

// Builds a release from the compiled-in table without any request. Each link is
// origin/owner/repository/releases/download/tag/name, so the origin must come without a trailing
// slash.
Release FallbackRelease(std::string_view download_origin, std::string_view owner) {
  Release release{.Version = std::string(kFallbackTag),
                  .Name = "Stable Diffusion CPP - Master Build",
                  .Body = "Fallback release used when GitHub API is rate limited"};
  for (const auto& row : kFallbackAssets) {
    release.Assets.push_back(Asset{.Name = std::string(row.name),
                                   .BrowserDownloadURL = fmt::format("{}/{}/{}/releases/download/{}/{}", download_origin,
                                                                     owner, kRepository, kFallbackTag, row.name),
                                   .Size = row.size});
  }
  return release;
}

// Not a regular expression match. The pattern is cut at each ".*", and every non-empty piece must
// occur somewhere in the name, ignoring case; the order of the pieces is not checked. Other
// characters, a single dot included, are literal, and an empty pattern matches every name.
bool MatchesPattern(std::string_view name, std::string_view pattern) {
  const std::string lower = base::ToLower(name);
  size_t pos = 0;
  // For ".*linux.*x86_64" the first cut at 0 gives an empty piece, the next at 7 gives "linux",
  // and the rest gives "x86_64". Then pos becomes 17, past the length of 15, and the loop ends.
  while (pos <= pattern.size()) {
    size_t next = pattern.find(".*", pos);
    if (next == std::string_view::npos) next = pattern.size();
    const std::string piece = base::ToLower(pattern.substr(pos, next - pos));
    if (!piece.empty() && lower.find(piece) == std::string::npos) return false;
    pos = next + 2;
  }
  return true;
}

// Patterns are ranked and assets are not: the whole list is searched for one pattern before the
// next is tried, so an earlier pattern wins over an earlier asset. Among assets matching the same
// pattern the first in the list is taken. An empty result means nothing matched.
std::optional<Asset> SelectBestAsset(const std::vector<Asset>& assets, AssetTable table) {
  const bool windows = table == AssetTable::kWindows;
  const std::string_view* patterns = windows ? std::begin(kWindowsPatterns) : std::begin(kLinuxPatterns);
  const size_t count = windows ? std::size(kWindowsPatterns) : std::size(kLinuxPatterns);
  const std::string_view platform = windows ? "Windows" : "Linux";
  logger::Printf("Trying {} patterns for {} asset selection:", count, platform);
  for (size_t i = 0; i < count; ++i) logger::Printf("  Pattern {}: {}", i + 1, patterns[i]);
  for (size_t i = 0; i < count; ++i) {
    logger::Printf("Trying pattern: {}", patterns[i]);
    for (const auto& asset : assets) {
      // "cudart" contains "cuda", so without this skip the runtime archive would satisfy
      // ".*win.*cuda.*x64" and could be chosen in place of a program.
      if (base::ToLower(asset.Name).starts_with("cudart")) continue;
      if (MatchesPattern(asset.Name, patterns[i])) {
        logger::Printf("SUCCESS: Matched pattern '{}' with asset '{}'", patterns[i], asset.Name);
        return asset;
      }
    }
    logger::Printf("No match found for pattern: {}", patterns[i]);
  }
  logger::Printf("ERROR: No patterns matched any available assets for {}", platform);
  return std::nullopt;
}

// Tests the entry's whole path, folders included. "build/bin/sd" passes by the first rule.
// "build-1.0/bin/sd" has a dot but passes because it ends in "sd". "bin/libsd.so" fails all three.
bool IsProgramEntry(std::string_view name) {
  return (name.find("sd") != std::string_view::npos && name.find('.') == std::string_view::npos) ||
         name.ends_with("sd") || name.ends_with("sd.exe");
}

// The single source of the program's location. The result is also stored in the installation
// record and compared as text on reading, so a change in how it is put together makes existing
// records be ignored.
std::string StableDiffusion::ProgramPath() const {
  return (fs::path(options_.binary_path) / std::string(kProgramName)).string();
}

// --- release lookup ---

base::Result<Release> StableDiffusion::GetLatestRelease(const base::Ctx& ctx) {
  // A fresh cache answers without touching the network; only when it gives nothing is the API
  // asked.
  if (auto cached = GetCachedRelease()) {
    logger::Printf("Using cached release: {}", cached->Version);
    return *cached;
  }
  auto fetched = FetchFromGitHubAPI(ctx);
  if (fetched) {
    // Saving the answer here lets the lookup that SaveVersionMetadataWithAsset makes after the
    // installation be served from the cache.
    CacheRelease(*fetched);
    return fetched;
  }
  logger::Printf("GitHub API failed: {}", fetched.error().message());
  // The decision rests on the error text. FetchFromGitHubAPI writes "rate limit" into its message
  // for status 403, so rewording that message would turn off the fallback.
  if (fetched.error().message().find("rate limit") != std::string::npos) {
    logger::Printf("Attempting fallback release detection...");
    return GetFallbackRelease();
  }
  return base::Fail(fetched.error());
}

// Asks for the pinned tag, or for the latest release when none is pinned. Transport failures,
// unreadable JSON, a missing version and statuses outside 4xx are retried; a 4xx ends the lookup
// at once.
base::Result<Release> StableDiffusion::FetchFromGitHubAPI(const base::Ctx& ctx) {
  const std::string path =
      options_.pinned_tag.empty()
          ? fmt::format("/repos/{}/{}/releases/latest", options_.owner, kRepository)
          : fmt::format("/repos/{}/{}/releases/tags/{}", options_.owner, kRepository, options_.pinned_tag);
  // Holds the reason of the most recent failed attempt, which the final error quotes once the
  // attempts are used up.
  base::Error last("no attempt made");
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      logger::Printf("Waiting {} before retry (attempt {}/{})", base::FormatDuration(kRetryWait), attempt, kMaxAttempts);
      // The wait comes before a retry and not after a failure, so the last failure is reported
      // without delay. If the sleep fails, the lookup ends with its error.
      PELTO_TRY(options_.time->Sleep(ctx, kRetryWait));
    }
    if (options_.api_url.empty()) {
      last = base::Errorf("failed to create request: {}", base::Error("no release API origin is set"));
      continue;
    }
    net::Request request{.url = options_.api_url + path,
                         .headers = {{"Accept", "application/vnd.github.v3+json"}},
                         .timeout = kRequestLimit,
                         .max_body_bytes = kMaxReleaseBytes,
                         .proxy_from_env = false,
                         .pool = pool_,
                         .user_agent = std::string(kUserAgent)};
    auto resp = net::Do(ctx, request);
    if (!resp) {
      last = base::Errorf("failed to fetch latest release: {}", resp.error());
      // Once the context has ended a further attempt is pointless, so the loop is left before
      // another wait is logged.
      if (ctx.done()) break;
      continue;
    }
    // Must come before the general 4xx case below, whose message lacks the words GetLatestRelease
    // looks for to choose the fallback.
    if (resp->status == 403) return base::Fail(fmt::format("GitHub API rate limit exceeded: {}", resp->body));
    if (resp->status == 200) {
      auto json = base::ParseJson(resp->body);
      if (!json) {
        last = base::Errorf("failed to parse JSON response: {}", json.error());
        continue;
      }
      auto release = base::FromJson<Release>(*json);
      if (!release) {
        last = base::Errorf("failed to parse JSON response: {}", release.error());
        continue;
      }
      // The version is what the cache is compared by and what the installation record stores, so a
      // release without one counts as a failed attempt.
      if (release->Version.empty()) {
        last = base::Error("no version found in release data");
        continue;
      }
      return release;
    }
    last = base::Error(fmt::format("failed to fetch latest release: status {}, body: {}", resp->status, resp->body));
    // Asking again would not help: a pinned tag that does not exist gives 404 and fails here,
    // without the 30-second wait.
    if (resp->status >= 400 && resp->status <= 499) return base::Fail(last);
  }
  return base::Fail(base::Errorf("failed after {} attempts: {}", kMaxAttempts, last));
}

// Every obstacle, from a missing file to text that does not parse, gives an empty result and not
// an error, so a damaged cache merely leads to a new request.
std::optional<Release> StableDiffusion::GetCachedRelease() {
  const std::string path = (fs::path(options_.metadata_path) / std::string(kReleaseCacheFile)).string();
  auto info = base::RealFileSystem().Stat(path);
  if (!info || !info->is_regular) return std::nullopt;
  const auto age = options_.time->Now() - info->modified;
  // An age of exactly one hour is still accepted; anything beyond it is not.
  if (age > kCacheFresh) return std::nullopt;
  auto text = base::RealFileSystem().ReadFile(path, kMaxReleaseBytes);
  if (!text) return std::nullopt;
  auto release = base::FromJsonText<Release>(*text);
  if (!release) return std::nullopt;
  // A cache of another release than the one pinned is no answer to the lookup.
  if (!options_.pinned_tag.empty() && release->Version != options_.pinned_tag) return std::nullopt;
  return *release;
}

// Best effort: failures are logged and not returned, because the caller already holds the release
// it asked for.
void StableDiffusion::CacheRelease(const Release& release) {
  std::error_code ec;
  fs::create_directories(options_.metadata_path, ec);
  if (ec) {
    logger::Printf("Failed to write release cache: {}", FsError(ec).message());
    return;
  }
  const std::string text = base::Dump(base::ToJson(release), {.indent = 2});
  // Writing the file also renews its modification time, which starts a new hour of freshness for
  // GetCachedRelease.
  auto written = base::WriteFileAtomic((fs::path(options_.metadata_path) / std::string(kReleaseCacheFile)).string(),
                                       text, PublicFile());
  if (!written) logger::Printf("Failed to write release cache: {}", written.error().message());
}

Release StableDiffusion::GetFallbackRelease() {
  logger::Printf("Using fallback release information...");
  Release release = FallbackRelease(options_.download_url, options_.owner);
  // The built-in release is cached like a fetched one, so lookups within the next hour can be
  // answered by it without asking the API again.
  CacheRelease(release);
  logger::Printf("Fallback release created with {} assets", release.Assets.size());
  return release;
}

// --- installation ---

base::Status StableDiffusion::DownloadRelease(const base::Ctx& ctx, const Progress& progress) {
  std::error_code ec;
  // Done before the lookup, so an unusable folder is reported without a network request. The
  // archive is later downloaded into this same folder.
  fs::create_directories(options_.binary_path, ec);
  if (ec) return base::Fail(base::Errorf("failed to create binary directory: {}", FsError(ec)));
  auto release = GetLatestRelease(ctx);
  if (!release) return base::Fail(base::Errorf("failed to get release information: {}", release.error()));
  return DownloadBestAsset(ctx, *release, progress);
}

// Picks from the Linux table and hands over to DownloadAsset. When nothing fits, the names on
// offer are logged, so that the log shows what the patterns were tried against.
base::Status StableDiffusion::DownloadBestAsset(const base::Ctx& ctx, const Release& release,
                                                const Progress& progress) {
  if (release.Assets.empty()) return base::Fail(fmt::format("no assets found in release {}", release.Version));
  logger::Printf("Looking for compatible asset for platform: linux/{}", kArch);
  if (auto asset = SelectBestAsset(release.Assets, AssetTable::kLinux)) {
    logger::Printf("Selected Stable Diffusion asset: {} ({:.1f} MB)", asset->Name,
                   static_cast<double>(asset->Size) / 1048576.0);
    return DownloadAsset(ctx, *asset, progress);
  }
  logger::Printf("ERROR: No compatible binary found for platform linux/{}", kArch);
  logger::Printf("Available assets:");
  for (const auto& asset : release.Assets) logger::Printf("  - {}", asset.Name);
  return base::Fail(fmt::format("no compatible binary found for platform linux/{}", kArch));
}

// The order matters: name and digest are checked before anything is fetched, the archive is
// unpacked into a staging folder, and only Replace touches the installed program. A failure in any
// step before that leaves the current installation as it was.
base::Status StableDiffusion::DownloadAsset(const base::Ctx& ctx, const Asset& asset, const Progress& progress) {
  // The name comes from the release record: it names a file only when it is plain.
  if (!IsBaseName(asset.Name)) {
    // Quoted as a JSON string, so that control characters in a refused name do not reach the
    // message raw.
    std::string quoted;
    base::AppendJsonString(quoted, asset.Name);
    return base::Fail(fmt::format("asset name {} is no plain file name", quoted));
  }
  const std::string archive = (fs::path(options_.binary_path) / asset.Name).string();
  const std::string program = ProgramPath();
  // Deletes the archive on every early return unless keep is set. It is armed before the digest
  // lookup, so an archive left by an earlier run is removed when its asset has no pinned digest.
  struct Remove {
    std::string path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{archive};
  // Keyed by the exact asset name. An asset without an entry is refused rather than downloaded
  // unchecked.
  auto digest = options_.digests.find(asset.Name);
  if (digest == options_.digests.end()) {
    return base::Fail(fmt::format("no SHA-256 digest is pinned for {}", asset.Name));
  }
  logger::Printf("Downloading Stable Diffusion CPP from: {}", asset.BrowserDownloadURL);
  if (auto got = DownloadFile(ctx, asset.BrowserDownloadURL, archive, progress, digest->second); !got) {
    // What the download client kept resumes at the next start; a mismatch it deleted.
    remove.keep = true;
    return base::Fail(base::Errorf("failed to download asset: {}", got.error()));
  }
  auto staging = unpack::Staging::Beside(options_.binary_path);
  if (!staging) return base::Fail(base::Errorf("failed to extract binary: {}", staging.error()));
  logger::Printf("Extracting binary to: {}", program);
  if (auto ok = ExtractBinary(archive, staging->path()); !ok) {
    return base::Fail(base::Errorf("failed to extract binary: {}", ok.error()));
  }
  const fs::path staged = fs::path(staging->path()) / std::string(kProgramName);
  std::error_code ec;
  // ExtractBinary succeeds once an entry was chosen as the program; this confirms that the file
  // really exists in the staging folder before the swap.
  const auto size = fs::file_size(staged, ec);
  if (ec) return base::Fail(base::Errorf("binary not found after extraction: {}", FsError(ec)));
  logger::Printf("Binary extracted successfully: {} bytes", size);
  // The archive is removed by hand just below, where a failure can be logged; without this the
  // guard would try to unlink it a second time.
  remove.keep = true;
  if (::unlink(archive.c_str()) != 0) {
    logger::Printf("Warning: failed to remove archive file: {}", base::FsFailure("remove", archive, errno).message());
  }
  // The point where the new files take effect. The archive, which lies in the folder being
  // replaced, has been dealt with by now.
  if (auto swapped = staging->Replace(0755); !swapped) {
    return base::Fail(base::Errorf("failed to install binary: {}", swapped.error()));
  }
  // Only a warning, since the program is already in place and a missing record does not make it
  // unusable.
  if (auto saved = SaveVersionMetadataWithAsset(ctx, asset.Name); !saved) {
    logger::Printf("Warning: failed to save version metadata: {}", saved.error().message());
  }
  logger::Printf("Successfully downloaded and installed Stable Diffusion CPP: {}", asset.Name);
  return base::Ok();
}

// Unpacks into destination, the staging folder, while a callback decides for each entry whether it
// is kept and under which name. Folders are dropped, so all kept files land side by side.
base::Status StableDiffusion::ExtractBinary(const std::string& archive, const std::string& destination) {
  const std::string file = fs::path(archive).filename().string();
  const auto dot = file.rfind('.');
  // From the last dot on, case-sensitive: "x.tar.gz" gives ".gz" and "Ubuntu-24.04-x86_64.zip"
  // gives ".zip". A name without a dot gives an empty string and is refused.
  const std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  const bool zip = ext == ".zip";
  if (!zip && ext != ".gz" && ext != ".tgz") return base::Fail(fmt::format("unsupported archive format: {}", ext));

  // Pairs the name a file gets with its entry in the archive. The pairs are collected during
  // extraction and logged only after it has succeeded.
  struct Placed {
    std::string file, entry;
  };
  std::vector<Placed> placed;
  bool program_found = false;
  unpack::Options options{.max_entries = options_.max_entries, .max_bytes = options_.max_unpacked_bytes};
  // Called by the extractor; an empty place means the entry is skipped. The lambda holds
  // references to locals of this method, so it must not be used after the method returns.
  options.flat = [&](std::string_view entry) -> unpack::FlatPlace {
    // A tar archive gives its first program and nothing else; a zip every program entry
    // (the last one wins) and the libraries beside it.
    if (!zip) {
      if (program_found || !IsProgramEntry(entry)) return {};
      program_found = true;
      placed.push_back({std::string(kProgramName), std::string(entry)});
      return {.name = std::string(kProgramName), .mode = 0755};
    }
    // The extra "bin/sd" test admits programs that IsProgramEntry turns down, such as
    // "build/bin/sd-1.5", which has a dot and does not end in "sd".
    if (IsProgramEntry(entry) || entry.find("bin/sd") != std::string_view::npos) {
      program_found = true;
      placed.push_back({std::string(kProgramName), std::string(entry)});
      return {.name = std::string(kProgramName), .mode = 0755};
    }
    if (entry.ends_with(".dylib") || entry.ends_with(".so") || entry.ends_with(".dll")) {
      const auto slash = entry.rfind('/');
      // "build/bin/libx.so" becomes "libx.so", and an entry without a slash keeps its whole name.
      std::string base(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
      // Copies the name, so it has to stand before the move in the return below.
      placed.push_back({base, std::string(entry)});
      // Libraries are loaded and not started, so they get no execute bit.
      return {.name = std::move(base), .mode = 0644};
    }
    return {};
  };
  // The module reads a zip by its name, anything else as a gzip-compressed tar.
  auto report = unpack::Extract(archive, destination, options);
  if (!report) return base::Fail(report.error());
  // Refused entries are reported but do not fail the installation; only a missing program does.
  for (const auto& refused : report->refused) {
    logger::Printf("⚠️  Archive entry left out: {} ({})", refused.name, refused.reason);
  }
  if (!program_found) {
    return base::Fail(zip ? "sd binary not found in zip archive" : "sd binary not found in archive");
  }
  for (const auto& p : placed) {
    // Names the final location for the log. At this moment the file still lies in the staging
    // folder, and Replace brings it here.
    const std::string target = (fs::path(options_.binary_path) / p.file).string();
    if (zip) {
      logger::Printf("Extracted {} from {} to {}", p.file, p.entry, target);
    } else {
      logger::Printf("Extracted binary from {} to {}", p.entry, target);
    }
  }
  return base::Ok();
}

// Takes the version from a new GetLatestRelease call, which the cache normally answers, and the
// asset name from the caller. Unlike CacheRelease it returns its errors, and DownloadAsset turns
// them into a warning.
base::Status StableDiffusion::SaveVersionMetadataWithAsset(const base::Ctx& ctx, const std::string& asset_name) {
  auto release = GetLatestRelease(ctx);
  if (!release) return base::Fail(base::Errorf("failed to get release info: {}", release.error()));
  std::error_code ec;
  fs::create_directories(options_.metadata_path, ec);
  if (ec) return base::Fail(base::Errorf("failed to create metadata directory: {}", FsError(ec)));
  const InstallRecord record{.version = release->Version,
                             .asset_name = asset_name,
                             .installed_at = base::FormatRfc3339Local(options_.time->Now()),
                             .binary_path = ProgramPath()};
  auto written = base::WriteFileAtomic((fs::path(options_.metadata_path) / std::string(kVersionFile)).string(),
                                       base::Dump(base::ToJson(record), {.indent = 2}), PublicFile());
  if (!written) return base::Fail(base::Errorf("failed to write metadata file: {}", written.error()));
  logger::Printf("Stable Diffusion version metadata saved: {} (asset: {})", release->Version, asset_name);
  return base::Ok();
}

// Returns the recorded version, or an empty string when the record is missing, unreadable or
// belongs to another program path. The reason is only logged.
std::string StableDiffusion::LoadVersionMetadata() {
  const std::string path = (fs::path(options_.metadata_path) / std::string(kVersionFile)).string();
  auto text = base::RealFileSystem().ReadFile(path, kMaxReleaseBytes);
  if (!text) {
    logger::Printf("Failed to read metadata file: {}", text.error().message());
    return {};
  }
  auto record = base::FromJsonText<InstallRecord>(*text);
  if (!record) {
    logger::Printf("Failed to parse metadata file: {}", record.error().message());
    return {};
  }
  if (record->binary_path != ProgramPath()) {
    logger::Printf("Binary path mismatch in metadata, ignoring");
    return {};
  }
  // The time as written, in the zone it was written in.
  std::string at = record->installed_at;
  // The first 19 characters of an RFC 3339 time run through the seconds, and index 10 is the "T"
  // between date and time. Cutting there drops the fraction and the zone. A shorter text is logged
  // as it stands, which also keeps at[10] in range.
  if (at.size() >= 19) {
    at = at.substr(0, 19);
    at[10] = ' ';
  }
  logger::Printf("Loaded version from metadata: {} (installed at {})", record->version, at);
  return record->version;
}

bool StableDiffusion::IsStableDiffusionInstalled() {
  const std::string program = ProgramPath();
  std::error_code ec;
  // Looks at the entry itself and does not follow a link, in line with the Lstat in verify. An
  // error here also counts as not installed.
  if (!fs::exists(fs::symlink_status(program, ec))) return false;
  // The check of the installed program: the checksum list is looked for and the
  // record read, but an installation is only ever made from a digest-checked archive.
  const auto verify = [&]() -> base::Status {
    auto info = base::RealFileSystem().Lstat(program);
    if (!info) return base::Fail(base::Errorf("binary file not found: {}", info.error()));
    // The result is dropped on purpose: an unreadable or foreign record is logged but does not
    // make the program count as missing.
    if (fs::exists(fs::path(options_.checksums_path) / std::string(kChecksumsFile), ec)) (void)LoadVersionMetadata();
    return base::Ok();
  };
  if (auto ok = verify(); !ok) {
    logger::Printf("Binary integrity check failed: {}", ok.error().message());
    if (::unlink(program.c_str()) != 0) {
      logger::Printf("Failed to remove corrupted binary: {}", base::FsFailure("remove", program, errno).message());
    }
    return false;
  }
  return true;
}

// Hashes the file, then searches the list for a line of the form "digest name". The first line
// that contains file_name and has at least two fields decides, whether it matches or not; a list
// without such a line is an error too.
base::Status StableDiffusion::VerifyChecksum(const std::string& file_path, const std::string& checksums_path,
                                             const std::string& file_name) {
  // Checked before opening, because an input stream can open a folder without complaint and
  // opening a pipe can block.
  auto regular = [](const std::string& path) -> base::Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Fail(base::FsFailure("open", path, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("open {}: not a regular file", path));
    return base::Ok();
  };
  if (auto ok = regular(file_path); !ok) return base::Fail(base::Errorf("failed to open file for checksum: {}", ok.error()));
  std::ifstream file(file_path, std::ios::binary);
  if (!file) return base::Fail(base::Errorf("failed to open file for checksum: {}", base::FsFailure("open", file_path, errno)));
  const std::string digest = Sha256Hex(file);
  // Sha256Hex stops quietly on a read error, so without this test the digest of a partly read file
  // would be compared and reported as a mismatch.
  if (file.bad()) {
    return base::Fail(base::Errorf("failed to calculate checksum: {}", base::FsFailure("read", file_path, EIO)));
  }
  if (auto ok = regular(checksums_path); !ok) return base::Fail(base::Errorf("failed to open checksums file: {}", ok.error()));
  std::ifstream list(checksums_path, std::ios::binary);
  if (!list) {
    return base::Fail(base::Errorf("failed to open checksums file: {}", base::FsFailure("open", checksums_path, errno)));
  }
  std::string line;
  while (true) {
    line.clear();
    // Tells a line closed by a newline from one cut off by the end of the file, which the two
    // break conditions below depend on.
    bool ended = false;
    // One line, never more than the limit in memory.
    for (char c; list.get(c);) {
      if (c == '\n') {
        ended = true;
        break;
      }
      // Tested before the byte is added, so a line of exactly 65536 bytes passes and the next byte
      // fails.
      if (line.size() >= kMaxChecksumLine) {
        return base::Fail(fmt::format("failed to read checksums file: line longer than {} bytes", kMaxChecksumLine));
      }
      line += c;
    }
    // Nothing was read and no newline was seen: the list is at its end. A blank line in the middle
    // has ended set and does not stop the search.
    if (!ended && line.empty()) break;
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.find(file_name) != std::string_view::npos) {
      // Views into line, valid only until line is cleared for the next round.
      std::vector<std::string_view> fields;
      size_t pos = 0;
      while (pos < trimmed.size()) {
        while (pos < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[pos]))) ++pos;
        size_t end = pos;
        while (end < trimmed.size() && !std::isspace(static_cast<unsigned char>(trimmed[end]))) ++end;
        if (end > pos) fields.push_back(trimmed.substr(pos, end - pos));
        pos = end;
      }
      if (fields.size() >= 2) {
        // An exact text comparison against lower-case hex, so the list must hold its digests in
        // lower case.
        if (fields[0] == digest) return base::Ok();
        return base::Fail(fmt::format("checksum mismatch: expected {}, got {}", fields[0], digest));
      }
    }
    // The last line had no newline. It has been examined by now, so the search can stop.
    if (!ended) break;
  }
  return base::Fail(fmt::format("checksum not found for {}", file_name));
}

// --- downloads ---

base::Status StableDiffusion::DownloadFile(const base::Ctx& ctx, const std::string& url,
                                           const std::string& destination, const Progress& progress,
                                           const std::string& digest_hex) {
  auto req = tarvik::NewRequest(destination, url);
  if (!req) return base::Fail(base::Errorf("failed to create download request: {}", req.error()));
  req->http_request.headers.Set("User-Agent", std::string(kUserAgent));
  // An empty digest means a download without a check. DownloadAsset passes the pinned one, and a
  // malformed one is refused before any transfer.
  if (!digest_hex.empty()) {
    auto raw = HexBytes(digest_hex);
    if (!raw) return base::Fail(fmt::format("invalid SHA-256 digest {}", digest_hex));
    // The last argument asks the client to delete the file on a mismatch. DownloadAsset counts on
    // that when it keeps the archive after a failed download for resuming.
    req->SetChecksum(tarvik::NewSHA256(), *raw, true);
  }
  tarvik::Client client = tarvik::NewClient({.stall_limit = options_.stall_limit});
  client.user_agent = "grab";
  auto resp = client.Do(req->WithContext(ctx));
  if (resp->did_resume && resp->BytesResumed() > 0) {
    const int64_t size = resp->Size();
    // Guards the division: a size that is zero or not known is shown as 0 percent.
    const double pct = size > 0 ? 100.0 * static_cast<double>(resp->BytesResumed()) / static_cast<double>(size) : 0;
    logger::Printf("Resuming download from {} bytes ({:.2f}% complete)", resp->BytesResumed(), pct);
  }
  std::thread ticker;
  // Derived from ctx, so the ticker ends both when the caller cancels and when stop_ticks is
  // called.
  auto [tick_ctx, stop_ticks] = base::WithCancel(ctx);
  if (progress) {
    // Uses resp, progress and options_ by reference, so it has to be joined before this method
    // returns. The callback therefore runs on this thread during the transfer and must cope with
    // that.
    ticker = std::thread([&, tick_ctx = tick_ctx] {
      // The sleep fails once the context is cancelled, and that ends the loop. A download shorter
      // than one tick gives no report from here.
      while (options_.time->Sleep(tick_ctx, kProgressTick)) {
        const int64_t size = resp->Size();
        progress(size > 0 ? 100.0 * static_cast<double>(resp->BytesComplete()) / static_cast<double>(size) : 0.0);
      }
    });
  }
  // Waits for the transfer to finish and gives its outcome.
  auto err = resp->Err();
  // Must come before the join, since the ticker leaves its loop only after its context is
  // cancelled. Both come before the error return, because destroying a joinable thread terminates
  // the program.
  stop_ticks();
  if (ticker.joinable()) ticker.join();
  if (!err) return base::Fail(base::Errorf("download failed: {}", err.error()));
  // Sent only on success and after the join, so it is the last report and cannot overlap with one
  // from the ticker.
  if (progress) progress(100.0);
  return base::Ok();
}

}  // namespace pelto::stablediffusion
