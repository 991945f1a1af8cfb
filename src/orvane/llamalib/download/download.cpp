/*
 * Installs a llama.cpp runtime into a folder, either from a pinned release's archives or from a
 * bundle of libraries on disk, and downloads model files with the same transfer code.
 * InstallLibraries decides which of the two is wanted and whether the folder already satisfies it.
 * UpgradeInstall and InstallBundle each fill a staging folder beside the target, write the version
 * file, run the load probe and only then swap the folder in, so the order of those steps matters.
 * GetWithContext leads from names to files: it validates them, chooses an asset, looks up its
 * digest, downloads and unpacks. The settings travel in one ReleaseSource, built by
 * SourceFromSettings and passed on by const reference.
 */
#include "orvane/llamalib/download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "builtin/settings.h"
#include "hardware/hardware.h"
#include "logger/logger.h"
#include "net/http.h"
#include "tarvik/tarvik.h"
#include "unpack/unpack.h"

namespace pelto::orvane::llamalib::download {
namespace {

namespace fs = std::filesystem;

// Appended to api_url as it stands. The leading slash is why SourceFromSettings strips trailing
// slashes from the origins.
constexpr std::string_view kLatestReleasePath = "/repos/ggml-org/llama.cpp/releases/latest";
// Also the marker of an install: InstallLibraries takes a folder without this file as not
// installed, whatever libraries it holds.
constexpr std::string_view kVersionFile = "version.json";

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

// Two digits make one byte, in either case: "1f" gives 1 * 16 + 15 = 31. An odd length or a
// character that is no hex digit gives nullopt, but an empty input gives an empty string, so a
// caller that needs a certain length must check it itself.
std::optional<std::string> HexToBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Fails only on text that is not JSON or not an object. A missing "tag_name", or one that is not a
// string, leaves the tag empty and still succeeds, so success does not mean that there is a tag.
base::Result<Tag> DecodeTag(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(auto json, base::ParseJson(text));
  Tag tag;
  if (json.is_object()) {
    if (auto* v = base::FindMember(json, "tag_name"); v != nullptr && v->is_string()) tag.tag_name = v->get<std::string>();
  } else {
    return base::Fail("invalid JSON: not an object");
  }
  return tag;
}

// The tag goes through AppendJsonString rather than plain concatenation, so a quote or backslash
// in it still gives a document that DecodeTag can read back.
std::string EncodeTag(const Tag& tag) {
  std::string out = "{\"tag_name\":";
  base::AppendJsonString(out, tag.tag_name);
  out += "}";
  return out;
}

// The download through the client, with the 200 ms progress reporter.
base::Status Download(const base::Ctx& ctx, const std::string& url, const std::string& destination,
                      const ProgressCallback& progress, base::Duration stall_limit,
                      const std::optional<std::string>& digest, const base::FileSystem* fs = nullptr) {
  auto req = tarvik::NewRequest(destination, url);
  if (!req) return base::Fail(base::Errorf("failed to create download request: {}", req.error()));
  // The digest is passed as raw bytes, not as hex. Archives come with one from the settings;
  // GetModelWithProgress passes none.
  if (digest) req->SetChecksum(tarvik::NewSHA256(), *digest, true);
  tarvik::Client client = tarvik::NewClient({.stall_limit = stall_limit});
  client.FileSystem = fs;
  auto resp = client.Do(req->WithContext(ctx));
  // Where the transfer picks up: the copy thread may already have moved BytesComplete on.
  if (resp->DidResume && progress) progress(url, resp->BytesResumed(), resp->Size(), false, 0);
  if (progress) {
    // WaitFor doubles as the timer: each wait that ends without the transfer being finished gives
    // one report. The rate is divided by 1048576, so 5242880 bytes per second is reported as 5.0.
    while (!resp->WaitFor(std::chrono::milliseconds(200))) {
      progress(url, resp->BytesComplete(), resp->Size(), false, resp->BytesPerSecond() / 1048576.0);
    }
  }
  // Checked before the last report, so a failed transfer never reports done, and the console line
  // that ProgressLine builds gets no closing line feed.
  if (auto err = resp->Err(); !err) return base::Fail(base::Errorf("download failed: {}", err.error()));
  if (progress) progress(url, resp->BytesComplete(), resp->Size(), true, resp->BytesPerSecond() / 1048576.0);
  return base::Ok();
}

// Returns a reference, not a copy: a file system set in the source must outlive every use of the
// result.
const base::FileSystem& FilesOf(const ReleaseSource& source) {
  return source.fs != nullptr ? *source.fs : base::RealFileSystem();
}

// Any failure of Stat reads as absent, not only a missing path.
bool Exists(const base::FileSystem& files, const fs::path& path) { return files.Stat(path.string()).has_value(); }

base::Status CreateVersionFile(const base::FileSystem& files, const fs::path& folder, std::string_view tag) {
  const auto path = (folder / kVersionFile).string();
  auto file = files.Open(path, {.write = true, .create = true, .perm = 0644});
  if (!file) return base::Fail(base::Errorf("error creating version info file: {}", file.error()));
  // Open is not asked to truncate, so old content has to go first. Writing the 18 bytes of
  // {"tag_name":"b10"} over the 20 of {"tag_name":"b6123"} would otherwise leave two stray
  // characters at the end and make the file invalid JSON.
  auto written = (*file)->Truncate(0);
  if (written) written = (*file)->Write(EncodeTag({.tag_name = std::string(tag)}));
  // The result of Close counts as well, since a write error may show only there. Each step runs
  // only if the one before it succeeded, and the first error is the one reported.
  if (written) written = (*file)->Close();
  if (!written) return base::Fail(base::Errorf("error writing version info: {}", written.error()));
  return base::Ok();
}

// A file that parses but names no tag gives an empty string, not an error. It then differs from a
// wanted tag that is not empty, and an upgrade replaces the install.
base::Result<std::string> ReadInstalledTag(const base::FileSystem& files, const fs::path& folder) {
  auto text = files.ReadFile((folder / kVersionFile).string());
  if (!text) return base::Fail(base::Errorf("error reading version info file: {}", text.error()));
  auto tag = DecodeTag(*text);
  if (!tag) return base::Fail(base::Errorf("error unmarshalling version info: {}", tag.error()));
  return tag->tag_name;
}

// Unpacks the release into a fresh staging folder, then puts it in the place of `folder`.
base::Status UpgradeInstall(const base::Ctx& ctx, const ReleaseSource& source, const fs::path& folder,
                            std::string_view processor, std::string_view tag) {
  // The staging folder is made beside the target because a rename cannot cross file systems. The
  // target itself stays untouched until Replace, so each early return below leaves the old install
  // in place.
  PELTO_ASSIGN_OR_RETURN(auto staging_folder, unpack::Staging::Beside(folder.string(), FilesOf(source)));
  const fs::path staging(staging_folder.path());

  const auto os = hardware::BuildOS();
  auto lib = LibraryName(os);
  // System and architecture are those this program was built for; only the processor kind is the
  // caller's choice. Progress goes to the console.
  auto got = GetWithContext(ctx, source, hardware::BuildArch(), os, processor, DefaultProgressTracker, tag,
                            staging.string());
  if (!got) {
    return base::Fail(base::Errorf("error installing {} of llama.cpp: {}", Quote(tag),
                                   base::Errorf("error downloading llama.cpp: {}", got.error())));
  }
  if (auto v = CreateVersionFile(FilesOf(source), staging, tag); !v) {
    return base::Fail(base::Errorf("error creating version file: {}", v.error()));
  }
  // Needed even after a successful unpacking: ExtractArchive only logs the entries it leaves out,
  // so a library that was refused is first missed here.
  if (!Exists(FilesOf(source), staging / lib)) {
    return base::Fail(fmt::format("error installing {} of llama.cpp: the release holds no {}", Quote(tag), lib));
  }
  // Probed in the staging folder, while the old install is still in place to fall back on.
  if (auto loads = TestLoad(ctx, source, staging.string()); !loads) {
    return base::Fail(base::Errorf("error installing {} of llama.cpp: {}", Quote(tag), loads.error()));
  }

  return staging_folder.Replace();
}

// The bundle's libraries as the names the loader opens, linked into a staging folder with
// its "version.json", then put in the place of `folder`.
base::Status InstallBundle(const base::Ctx& ctx, const ReleaseSource& source, const fs::path& folder) {
  const base::FileSystem& files = FilesOf(source);
  // The links below point into this folder. A relative link target is resolved from the folder of
  // the link, not from the working directory, so bundle_dir should be an absolute path.
  const fs::path bundle(source.bundle_dir);
  auto listed = files.ReadDir(bundle.string());
  if (!listed) return base::Fail(base::Errorf("error installing the bundled llama.cpp: {}", listed.error()));
  // Pairs of the link's name and its target. Versioned files lose their version, so
  // "libggml.v1.so" is linked as "libggml.so"; the base library and the cpu back ends keep their
  // names. The prefix "libggml.v" does not match "libggml-base.so" because of the dot.
  std::vector<std::pair<std::string, fs::path>> links;
  for (const auto& entry : *listed) {
    const std::string& name = entry.name;
    if (name.starts_with("libggml.v")) links.emplace_back("libggml.so", bundle / name);
    else if (name.starts_with("libllama.v")) links.emplace_back("libllama.so", bundle / name);
    else if (name.starts_with("libmtmd.v")) links.emplace_back("libmtmd.so", bundle / name);
    else if (name == "libggml-base.so" || name.starts_with("libggml-cpu-") || name == "libmtmd.so") {
      links.emplace_back(name, bundle / name);
    }
  }
  // Compares the names the links will have, not those in the bundle, and does so before the
  // staging folder is made, so an unusable bundle fails without anything being written.
  const std::string lib = LibraryName(hardware::BuildOS());
  if (std::none_of(links.begin(), links.end(), [&](const auto& l) { return l.first == lib; })) {
    return base::Fail(fmt::format("error installing the bundled llama.cpp: {} holds no {}", bundle.string(), lib));
  }
  PELTO_ASSIGN_OR_RETURN(auto staging_folder, unpack::Staging::Beside(folder.string(), files));
  const fs::path staging(staging_folder.path());
  // Links, never copies: a second copy of ggml would be a second back-end registry.
  for (const auto& [name, target] : links) {
    if (auto linked = files.Symlink(target.string(), (staging / name).string()); !linked) {
      return base::Fail(base::Errorf("error installing the bundled llama.cpp: {}", linked.error()));
    }
  }
  // InstallLibraries later compares this tag with bundle_tag, so a program that comes with a newer
  // bundle notices the old links when asked to upgrade.
  if (auto v = CreateVersionFile(files, staging, source.bundle_tag); !v) {
    return base::Fail(base::Errorf("error creating version file: {}", v.error()));
  }
  if (auto loads = TestLoad(ctx, source, staging.string()); !loads) {
    return base::Fail(base::Errorf("error installing the bundled llama.cpp: {}", loads.error()));
  }
  return staging_folder.Replace();
}

// $PELTO_LLAMA_PROBE (empty: none), else the probe beside the running program, else the
// build tree's; empty when there is none.
std::string FindLoadProbe() {
  if (const char* probe = std::getenv("PELTO_LLAMA_PROBE"); probe != nullptr) return probe;
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0]. Where it
  // cannot be read, the error code is set and the search goes on to the build tree.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "pelto-llama-probe";
    // Asks for execute permission, not mere existence, so a file that cannot be run is passed
    // over.
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  if (::access(PELTO_LLAMA_PROBE_PROGRAM, X_OK) == 0) return PELTO_LLAMA_PROBE_PROGRAM;
  return {};
}

}  // namespace

std::string ProgressLine(std::string_view url, int64_t complete, int64_t total, bool done, double rate) {
  // The carriage return goes back to the first column and the escape sequence clears to the end of
  // the line, so a shorter text leaves no remains of a longer one.
  std::string line = "\r\x1b[K";
  if (total < 1) {
    line += fmt::format("downloading {}... {} MiB ({:.2f} MiB/s)", url, complete / 1048576, rate);
  } else {
    // The sizes are divided as integers and lose their fraction: 7340031 bytes, one short of 7
    // MiB, is shown as 6 MiB.
    line += fmt::format("downloading {}... {} MiB of {} MiB ({:.2f} MiB/s)", url, complete / 1048576, total / 1048576,
                        rate);
  }
  if (done) line += "\n";
  return line;
}

void DefaultProgressTracker(std::string_view url, int64_t complete, int64_t total, bool done, double rate) {
  auto line = ProgressLine(url, complete, total, done, rate);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Until the transfer is done the line has no line feed, and a line-buffered stdout would hold it
  // back without this flush.
  std::fflush(stdout);
}

ReleaseSource SourceFromSettings(const builtin::Settings& settings) {
  // Trimming makes a tag of nothing but blanks count as empty, which leads InstallLibraries to the
  // bundle. Fields not named here keep the defaults from the header.
  ReleaseSource source{.api_url = builtin::GetLlamaCppReleaseApiUrl(settings),
                       .download_url = builtin::GetLlamaCppReleaseDownloadUrl(settings),
                       .builder_repository = builtin::GetLlamaCppBuilderRepository(settings),
                       .pinned_tag = std::string(base::TrimSpace(builtin::GetLlamaCppReleaseTag(settings))),
                       .bundle_dir = PELTO_LLAMA_BUNDLE_DIR,
                       .bundle_tag = PELTO_LLAMA_BUNDLE_TAG};
  for (const auto& entry : builtin::GetLlamaCppReleaseDigests(settings)) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto asset = base::TrimSpace(std::string_view(entry).substr(0, eq));
    auto digest = base::TrimSpace(std::string_view(entry).substr(eq + 1));
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. HexToBytes serves only as a check here;
    // the text is stored and decoded again at download time. An entry dropped here shows up later
    // as "no SHA-256 digest is pinned for" its asset.
    if (asset.empty() || digest.size() != 64 || !HexToBytes(digest)) continue;
    // When an asset is listed twice, the later valid entry wins.
    source.digests[std::string(asset)] = base::ToLower(digest);
  }
  // An installed program has no build tree: the environment names its bundle, or none.
  if (const char* bundle = std::getenv("PELTO_LLAMA_BUNDLE_DIR"); bundle != nullptr) source.bundle_dir = bundle;
  source.load_probe = FindLoadProbe();
  // Callers append paths that begin with a slash, so "host//" has to become "host" for the joined
  // address to hold a single one.
  for (auto* origin : {&source.api_url, &source.download_url}) {
    while (!origin->empty() && origin->back() == '/') origin->pop_back();
  }
  return source;
}

std::string ProjectLocation(const ReleaseSource& source, std::string_view tag) {
  return fmt::format("{}/ggml-org/llama.cpp/releases/download/{}", source.download_url, tag);
}

std::string BuilderLocation(const ReleaseSource& source, std::string_view tag) {
  return fmt::format("{}/{}/releases/download/{}", source.download_url, source.builder_repository, tag);
}

// Decides from its arguments alone, with no network or disk access. The order is os, processor,
// arch, while GetWithContext takes arch, os, processor; all are string views, so swapped arguments
// still compile.
base::Result<AssetChoice> GetDownloadLocationAndFilename(const ReleaseSource& source, std::string_view os,
                                                         std::string_view processor, std::string_view arch,
                                                         std::string_view tag) {
  const auto project = ProjectLocation(source, tag);
  const auto builder = BuilderLocation(source, tag);
  auto asset = [&](const std::string& location, std::string_view form) {
    // The form is chosen at run time, so the compiler does not check it: each needs exactly one
    // placeholder, for the tag. With b6123 the first form below gives
    // "llama-b6123-bin-ubuntu-x64.tar.gz".
    return AssetChoice{.location = location, .asset = fmt::format(fmt::runtime(form), tag)};
  };
  auto none = [](std::string_view why) -> base::Result<AssetChoice> { return base::Fail(std::string(why)); };
  // Whatever is not "amd64" is treated as arm64 from here on, so the architecture must be
  // validated beforehand, as GetWithContext does.
  const bool amd64 = arch == "amd64";
  if (os == "linux") {
    if (processor == "cpu") {
      if (amd64) return asset(project, "llama-{}-bin-ubuntu-x64.tar.gz");
      return none("precompiled binaries for Linux ARM64 CPU are not available");
    }
    if (processor == "cuda") {
      // Linux CUDA archives come from the builder for both architectures, whereas the Windows one
      // below comes from the project.
      return asset(builder, amd64 ? "llama-{}-bin-ubuntu-cuda-13-x64.tar.gz" : "llama-{}-bin-ubuntu-cuda-13-arm64.tar.gz");
    }
    if (processor == "vulkan") {
      if (amd64) return asset(project, "llama-{}-bin-ubuntu-vulkan-x64.tar.gz");
      return asset(builder, "llama-{}-bin-ubuntu-vulkan-arm64.tar.gz");
    }
    return none("unknown processor");
  }
  if (os == "darwin") {
    if (processor == "metal" || processor == "cpu") {
      // On arm64 one archive serves both "cpu" and "metal"; on x64 only "cpu" has one.
      if (!amd64) return asset(project, "llama-{}-bin-macos-arm64.tar.gz");
      if (processor == "cpu") return asset(project, "llama-{}-bin-macos-x64.tar.gz");
      return none("precompiled binaries for macOS non-ARM64 CPU/Metal are not available");
    }
    return none("unknown processor");
  }
  if (os == "windows") {
    if (processor == "cpu") return asset(project, amd64 ? "llama-{}-bin-win-cpu-x64.zip" : "llama-{}-bin-win-cpu-arm64.zip");
    if (processor == "cuda") {
      if (!amd64) return none("precompiled binaries for Windows ARM64 CUDA are not available");
      auto choice = asset(project, "llama-{}-bin-win-cuda-13.1-x64.zip");
      // This name holds no tag, so its key in the digests stays the same from release to release.
      // When the pinned tag moves, check that its digest still fits.
      choice.prerequisite = "cudart-llama-bin-win-cuda-13.1-x64.zip";
      return choice;
    }
    if (processor == "vulkan") {
      if (amd64) return asset(project, "llama-{}-bin-win-vulkan-x64.zip");
      return none("precompiled binaries for Windows ARM64 Vulkan are not available");
    }
    return none("unknown processor");
  }
  return none("unknown OS");
}

base::Result<std::string> GetLatestVersion(const base::Ctx& ctx, const ReleaseSource& source) {
  net::Request request{.url = source.api_url + std::string(kLatestReleasePath),
                       .headers = {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}},
                       .timeout = source.request_limit};
  // Caps the answer at 4194304 bytes (4 MiB).
  request.max_body_bytes = 4 << 20;
  PELTO_ASSIGN_OR_RETURN(auto resp, net::Do(ctx, request));
  // Checked before decoding, because an error answer that is a JSON object would otherwise pass as
  // a release with an empty tag.
  if (resp.status != 200) {
    return base::Fail(fmt::format("received status code {} from GitHub API: {}", resp.status, resp.body));
  }
  PELTO_ASSIGN_OR_RETURN(auto tag, DecodeTag(resp.body));
  return tag.tag_name;
}

base::Result<std::string> LlamaLatestVersion(const base::Ctx& ctx, const ReleaseSource& source) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The error of a failed attempt is dropped, so the caller sees only the general message at the
    // end. With the default limits, three timeouts and the waits after them take 3 * 30 + 3 * 3 =
    // 99 seconds.
    if (auto tag = GetLatestVersion(ctx, source)) return tag;
    // A wait that fails ends the attempts at once with its own error.
    PELTO_TRY(ctx.Sleep(source.retry_wait));
  }
  return base::Fail("unable to fetch latest version");
}

base::Result<Tag> DownloadVersionFile(const base::Ctx& ctx, const ReleaseSource& source) {
  net::Request request{.url = source.api_url + std::string(kLatestReleasePath), .timeout = source.request_limit};
  request.max_body_bytes = 4 << 20;
  auto resp = net::Do(ctx, request);
  if (!resp) return base::Fail(base::Errorf("error getting llama.cpp version document: {}", resp.error()));
  auto tag = DecodeTag(resp->body);
  if (!tag) return base::Fail(base::Errorf("error decoding llama.cpp version document: {}", tag.error()));
  return tag;
}

base::Status ExtractArchive(const std::string& archive_path, const std::string& destination, const ReleaseSource& limits) {
  // Dropping the first path element puts "llama-b6123/libllama.so" straight into the destination,
  // where the loader and the check for the library look. The mask turns mode 0777 into 0755 and
  // 0666 into 0644.
  auto report = unpack::Extract(archive_path, destination,
                                {.strip_components = 1,
                                 .mode_mask = 0755,
                                 .max_entries = limits.max_entries,
                                 .max_bytes = limits.max_unpacked_bytes});
  if (!report) return base::Fail(report.error());
  // Entries left out do not make the call fail, so Ok does not mean that the whole archive is
  // there; UpgradeInstall checks for the library itself.
  for (const auto& refused : report->refused) {
    logger::Printf("⚠️  Archive entry left out: {} ({})", refused.name, refused.reason);
  }
  return base::Ok();
}

base::Status GetWithContext(const base::Ctx& ctx, const ReleaseSource& source, std::string_view arch,
                            std::string_view os, std::string_view processor, const ProgressCallback& progress,
                            std::string_view tag, const std::string& destination) {
  PELTO_TRY(ParseArch(arch));
  PELTO_TRY(ParseOS(os));
  PELTO_TRY(ParseProcessor(processor));
  // The tag becomes part of the download address and of the archive's file name, so it is checked
  // before either is built.
  if (!VersionIsValid(tag)) return base::Fail("invalid version");
  PELTO_ASSIGN_OR_RETURN(auto choice, GetDownloadLocationAndFilename(source, os, processor, arch, tag));

  auto fetch_archive = [&](const std::string& location, const std::string& asset) -> base::Status {
    // Looked up before the folder is made or anything is fetched: an asset without a pinned digest
    // costs no transfer.
    auto digest = source.digests.find(asset);
    if (digest == source.digests.end()) return base::Fail(fmt::format("no SHA-256 digest is pinned for {}", asset));
    const base::FileSystem& files = FilesOf(source);
    if (auto made = files.MkdirAll(destination, 0777); !made) {
      return base::Fail(base::Errorf("failed to create destination directory: {}", made.error()));
    }
    // The archive lies in the folder it is unpacked into, which for an install is the staging
    // folder, so it has to be gone before that folder becomes the runtime.
    auto archive_path = (fs::path(destination) / asset).string();
    auto ok = Download(ctx, location + "/" + asset, archive_path, progress, source.stall_limit, HexToBytes(digest->second),
                       &files);
    // Deletes the archive on every way out from here on: after a failed download, a failed
    // unpacking or a success. A failed removal is ignored and does not change the result.
    struct Remove {
      const base::FileSystem& files;
      std::string path;
      ~Remove() { (void)files.Remove(path); }
    } remove{files, archive_path};
    // Examined only now that the guard exists, so that a partial download is removed too.
    PELTO_TRY(ok);
    return ExtractArchive(archive_path, destination, source);
  };
  // The prerequisite always comes from the project's releases, and its failure ends the call
  // before the larger choice is fetched.
  if (choice.prerequisite) PELTO_TRY(fetch_archive(ProjectLocation(source, tag), *choice.prerequisite));
  return fetch_archive(choice.location, choice.asset);
}

base::Status GetWithProgress(const ReleaseSource& source, std::string_view arch, std::string_view os,
                             std::string_view processor, std::string_view tag, const std::string& destination,
                             const ProgressCallback& progress) {
  // The background context gives the caller no means to cancel; only the limits in the source end
  // a transfer early.
  return GetWithContext(base::Ctx::Background(), source, arch, os, processor, progress, tag, destination);
}

base::Status Get(const ReleaseSource& source, std::string_view arch, std::string_view os, std::string_view processor,
                 std::string_view tag, const std::string& destination) {
  return GetWithProgress(source, arch, os, processor, tag, destination, DefaultProgressTracker);
}

base::Status GetModelWithProgress(const base::Ctx& ctx, const std::string& url, const std::string& destination,
                                  const ProgressCallback& progress, base::Duration stall_limit,
                                  const base::FileSystem* fs) {
  return Download(ctx, url, destination, progress, stall_limit, std::nullopt, fs);
}

base::Status InstallLibraries(const base::Ctx& ctx, const ReleaseSource& source, const std::string& folder,
                              std::string_view processor, bool upgrade) {
  const auto os = hardware::BuildOS();
  if (!ParseOS(os)) return base::Fail(fmt::format("your OS {} is currently not supported", Quote(os)));
  const base::FileSystem& files = FilesOf(source);
  // An empty bundle_dir means none and is never looked up. A path that is missing or is not a
  // folder counts the same in the next step.
  const auto bundle = source.bundle_dir.empty() ? base::Result<base::FileInfo>(base::Fail("no bundle"))
                                                : files.Stat(source.bundle_dir);
  // A pinned tag takes precedence over the bundle, even when both are there.
  const bool bundled = source.pinned_tag.empty() && bundle && bundle->is_dir;
  if (source.pinned_tag.empty() && !bundled) {
    logger::Printf("llama.cpp runtime left out: no release is pinned (setting llama_cpp_release_tag)");
    return base::Fail(kErrNoPinnedRelease);
  }
  const std::string wanted = bundled ? source.bundle_tag : source.pinned_tag;
  // Shared by the three cases below that need a new runtime. The processor kind matters only for a
  // release; the bundle is linked as it is.
  auto install = [&] {
    return bundled ? InstallBundle(ctx, source, fs::path(folder))
                   : UpgradeInstall(ctx, source, fs::path(folder), processor, wanted);
  };
  const fs::path dir(folder);
  // A marker without the library is an install that did not finish, and a link that
  // leads nowhere (a moved bundle) is no library: not installed.
  const bool installed = Exists(files, dir / kVersionFile) && Exists(files, dir / LibraryName(os));
  if (!installed) {
    logger::Printf("🔧 llama.cpp runtime in {} missing or incomplete: installing {}", folder, wanted);
    return install();
  }
  auto tag = ReadInstalledTag(files, dir);
  // Without upgrade any installed version will do as long as it loads. With b6100 installed and
  // b6123 wanted, upgrade false only probes b6100, while upgrade true skips this block and
  // installs. A version file that cannot be read never matches.
  if (!upgrade || (tag && *tag == wanted)) {
    // Files in place are not yet a runtime: a truncated or foreign library, or one that
    // lacks a bound function, only shows when it is loaded. The probe's process loads it,
    // so this one never maps a library it cannot use.
    if (auto loads = TestLoad(ctx, source, folder); !loads) {
      logger::Printf("🔧 llama.cpp runtime {} in {} does not load ({}): installing {}",
                     tag ? *tag : std::string("of unknown version"), folder, loads.error(), wanted);
      return install();
    }
    // Reading the tag is valid here: with upgrade set, this block is entered only when the tag was
    // read and equals the wanted one.
    if (upgrade) logger::Printf("✅ llama.cpp runtime {} is current", *tag);
    return base::Ok();
  }
  logger::Printf("🔄 llama.cpp runtime {} replaced by {}", tag ? *tag : std::string("of unknown version"), wanted);
  return install();
}

base::Status TestLoad(const base::Ctx& ctx, const ReleaseSource& source, const std::string& folder) {
  if (source.load_probe.empty()) return base::Ok();
  // Only standard output is kept, up to 65536 bytes, since the probe gives its reason there;
  // standard error is thrown away.
  auto run = base::RunProcess(ctx, {.args = {source.load_probe, folder},
                                    .output = base::ProcessOutput::Capture(),
                                    .error_output = base::ProcessOutput::Discard(),
                                    .capture_limit = 64 << 10,
                                    .limit = source.load_probe_limit});
  auto fail = [&](const base::Error& why) {
    return base::Fail(base::Errorf("the runtime in {} does not load: {}", folder, why));
  };
  if (!run) return fail(run.error());
  if (run->Succeeded()) return base::Ok();
  // A context that ended is no verdict on the runtime.
  if (run->interrupted && ctx.done()) return base::Fail(*run->interrupted);
  const auto reason = base::TrimSpace(run->output);
  // Exit code 1 with some output is the probe's own verdict, and its text becomes the reason.
  // Other endings, such as a crash while loading, are described by Check instead.
  if (run->exit_code == 1 && !reason.empty()) return fail(base::Error(std::string(reason)));
  auto status = run->Check("pelto-llama-probe");
  // An error can be taken only from a failed status, so a Check that finds nothing wrong needs a
  // reason of its own.
  return fail(status ? base::Error("no reason given") : status.error());
}

}  // namespace pelto::orvane::llamalib::download
