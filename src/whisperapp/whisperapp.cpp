/*
 * Puts the speech library and whisper models on disk and reports which models are there.
 * DefaultEnvironment turns settings into an Environment, which Setup keeps and its const methods
 * only read. SetupWhisper drives the console run: directories, library, models, then a check,
 * stopping at the first step that returns an error. The library and the models both download to a
 * neighbouring name and are renamed afterwards, but only the library is compared with a digest; a
 * model is judged by its size in the table. Model lookups start from Find, so a name outside the
 * table has no path and cannot be downloaded.
 */
#include "whisperapp/whisperapp.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "builtin/settings.h"
#include "net/http.h"
#include "paths/paths.h"
#include "speechlib/speechlib.h"
#include "tarvik/tarvik.h"

namespace pelto::whisperapp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRepository = "whisper.cpp";
// The release assets are named for this platform's library extension.
constexpr std::string_view kPlatform = "linux";
// Both steps are byte counts passed to the download client: 10,485,760 for a model and 1,048,576
// for the library.
constexpr std::int64_t kModelStep = 10 * 1024 * 1024;
constexpr std::int64_t kLibraryStep = 1024 * 1024;

std::string HubOrigin(std::string_view hub) {
  std::string h(base::TrimSpace(hub));
  while (!h.empty() && h.back() == '/') h.pop_back();
  if (h.empty() || h.find("://") != std::string::npos) return h;
  return "https://" + h;
}

// The hub's host (with its port) as the folder rule looks for it in an address.
std::string HubHost(std::string_view hub) {
  // Goes through the same normalisation as the model addresses, so the host compared with an
  // address is spelled the way StandardModels wrote it.
  std::string origin = HubOrigin(hub);
  if (origin.empty()) return {};
  return tools::downloader::Authority(origin);
}

// Looks at the entry itself and does not follow a symbolic link, so a dangling link counts as
// existing. A lookup that fails counts as absent, since the error code is dropped.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Best effort: an absent file is no error, and a failed removal is ignored so that cleanup cannot
// hide the error the caller is about to return.
void Remove(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

base::Status MkdirAll(const std::string& dir) { return base::RealFileSystem().MkdirAll(dir, 0755); }

// The static clock is built once, on first use, and lasts until the program ends, so loggers can
// keep a plain pointer to it.
const base::TimeSource& SystemClock() {
  static const base::SystemTimeSource clock;
  return clock;
}

// A leading decimal number, as "%d" reads one ("3x" is 3, "x" is none).
std::optional<long long> LeadingInt(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // More than 18 digits is refused because std::stoll throws when the value does not fit; any
  // 18-digit number fits in a long long. The sign is not counted, so "-" alone gives none.
  if (i == digits || i - digits > 18) return std::nullopt;
  return std::stoll(std::string(s.substr(0, i)));
}

}  // namespace

// Row order matters to callers: the menu numbers rows from 1, the first row supplies the listing
// folder and the fallback choice, and automatic selection takes the last row that is small enough.
// Sizes must be exact, because IsModelDownloaded compares them for equality.
std::vector<WhisperModel> StandardModels(std::string_view hub, std::string_view owner) {
  const std::string origin = HubOrigin(hub);
  auto url = [&](std::string_view name) -> std::string {
    // Without a hub the rows keep their names and sizes but have an empty address.
    if (origin.empty()) return {};
    return fmt::format("{}/{}/{}/resolve/main/ggml-{}.bin", origin, owner, kRepository, name);
  };
  auto row = [&](std::string name, std::int64_t size, std::string params, int size_class, bool english,
                 std::string description) {
    // The name is copied, not moved, because the url initialiser right after it still reads it.
    return WhisperModel{.name = name,
                        .url = url(name),
                        .size = size,
                        .params = std::move(params),
                        .size_class = size_class,
                        .english_only = english,
                        .description = std::move(description)};
  };
  return {
      row("tiny", 77691776, "39M", 1, false, "Tiny model - fastest, lowest quality, multilingual"),
      row("tiny.en", 77691776, "39M", 1, true, "Tiny model - fastest, lowest quality, English-only"),
      row("base", 147964544, "74M", 2, false, "Base model - fast, good quality, multilingual"),
      row("base.en", 147964544, "74M", 2, true, "Base model - fast, good quality, English-only"),
      row("small", 487620096, "244M", 4, false, "Small model - balanced speed/quality, multilingual"),
      row("small.en", 487620096, "244M", 4, true, "Small model - balanced speed/quality, English-only"),
      row("medium", 1533121536, "769M", 8, false, "Medium model - slower, better quality, multilingual"),
      row("medium.en", 1533121536, "769M", 8, true, "Medium model - slower, better quality, English-only"),
      row("large-v1", 3094623232, "1550M", 16, false, "Large v1 model - slowest, best quality, multilingual"),
      row("large-v2", 3094623232, "1550M", 16, false, "Large v2 model - slowest, best quality, multilingual"),
      row("large-v3", 3094623232, "1550M", 16, false, "Large v3 model - slowest, best quality, multilingual"),
      row("large-v3-turbo", 1623451264, "809M", 8, false,
          "Large v3 turbo - faster than large-v3, good quality, multilingual"),
  };
}

Environment DefaultEnvironment(std::shared_ptr<const builtin::Settings> settings) {
  // Replaced before the first use, so the getters below can dereference it and the download
  // options receive the same non-null object.
  if (!settings) settings = std::make_shared<const builtin::Settings>();
  // Read once and used for both the model addresses and the hub field; GetModelPath matches one
  // against the other, so they have to agree.
  const std::string hub = builtin::GetModelHubDomain(*settings);
  return Environment{.models = StandardModels(hub, builtin::GetWhisperModelOwner(*settings)),
                     .models_root = paths::Models(),
                     .models_dir = paths::WhisperModels(),
                     .lib_dir = paths::WhisperLib(),
                     .hub = hub,
                     .release_url = builtin::GetWhisperLibraryReleaseUrl(*settings),
                     .library_sha256 = builtin::GetWhisperLibrarySha256(*settings),
                     .download = tools::downloader::OptionsFromSettings(settings)};
}

// Units are powers of 1024, tested from the largest down: 77691776 bytes gives "74.09 MB". The
// unit is chosen before rounding, so 1048575 prints as "1024.00 KB" and not as "1.00 MB". Negative
// counts fall through to the plain byte form.
std::string HumanSize(std::int64_t n) {
  if (n >= (std::int64_t{1} << 30)) return fmt::format("{:.2f} GB", static_cast<double>(n) / (1 << 30));
  if (n >= (std::int64_t{1} << 20)) return fmt::format("{:.2f} MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.2f} KB", static_cast<double>(n) / 1024);
}

// Both pointers are borrowed, so a stream or clock passed in must outlive the logger.
DownloadProgressLogger::DownloadProgressLogger(std::ostream* out, const base::TimeSource* clock)
    : out_(out ? out : &std::cout), clock_(clock ? clock : &SystemClock()) {}

void DownloadProgressLogger::Log(std::int64_t obtained, std::int64_t total) {
  const base::WallTime now = clock_->Now();
  // With calls at 0 s, 1 s and 2.5 s after a printed line, only the last prints. A skipped call
  // leaves last_ alone, otherwise frequent calls would keep pushing the next line away. Equal
  // counts get past the limit so that the closing 100% line appears.
  if (now - last_ < std::chrono::seconds(2) && obtained != total) return;
  last_ = now;
  // A total of zero or less is treated as unknown, which also keeps the percentage from dividing
  // by zero. With 50 MB of 200 MB the other branch prints "(25.0%)".
  if (total < 1) {
    *out_ << fmt::format("Downloaded: {}\n", HumanSize(obtained));
  } else {
    *out_ << fmt::format("Download progress: {} / {} ({:.1f}%)\n", HumanSize(obtained), HumanSize(total),
                         static_cast<double>(obtained) / static_cast<double>(total) * 100);
  }
  // Flushed so that the line shows while the transfer is still running.
  out_->flush();
}

// Hashes the file in 64 KiB pieces, so memory use does not grow with the library. The digest is
// tested before the file is opened: with none configured the result is kErrNoLibraryDigest even if
// the file is missing.
base::Status VerifyLibraryFile(const std::string& path, std::string_view sha256_hex) {
  if (base::TrimSpace(sha256_hex).empty()) return base::Fail(kErrNoLibraryDigest);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::FsFailure("open", path, errno));
  auto hash = tarvik::NewSHA256();
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // still count. A 100000-byte file arrives as 65536 and then 34464 bytes; hashing by gcount
    // takes in that tail before the loop ends.
    if (in.gcount() > 0) hash->Write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) return base::Fail(base::FsFailure("read", path, errno));
  // The configured digest is trimmed and lower-cased first, so spaces around it or the case of its
  // letters do not affect the result.
  if (base::HexEncode(hash->Sum()) != base::ToLower(base::TrimSpace(sha256_hex))) {
    return base::Fail(kErrLibraryChecksum);
  }
  return base::Ok();
}

Setup::Setup(Environment env) : env_(std::move(env)) {}

std::ostream& Setup::out() const { return env_.out ? *env_.out : std::cout; }
std::istream& Setup::in() const { return env_.in ? *env_.in : std::cin; }

// The pointer refers into env_.models and is valid only as long as this Setup is. The match is
// exact, so "Base" finds nothing.
const WhisperModel* Setup::Find(std::string_view name) const {
  for (const auto& m : env_.models) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The folder follows from the models root, the model's address and the hub host, so changing the
// hub or owner in the settings can move where models are looked for.
base::Result<std::string> Setup::GetModelPath(std::string_view name) const {
  const WhisperModel* m = Find(name);
  if (m == nullptr) return base::Fail(fmt::format("unknown model: {}", name));
  return paths::ModelPathIn(env_.models_root, m->url, HubHost(env_.hub));
}

// For "base" the file is "ggml-base.bin". ListDownloadedModels takes this pattern apart and
// DownloadModelWithProgress builds it too, so the three must change together.
base::Result<std::string> Setup::GetModelFilePath(std::string_view name) const {
  PELTO_ASSIGN_OR_RETURN(std::string dir, GetModelPath(name));
  return (fs::path(dir) / fmt::format("ggml-{}.bin", name)).string();
}

// Any failure on the way, such as an unknown name, a path error or a missing file, becomes false,
// so the caller simply goes on to download. Only the size is compared; the content is not read.
bool Setup::IsModelDownloaded(std::string_view name) const {
  const WhisperModel* m = Find(name);
  if (m == nullptr) return false;
  auto path = GetModelFilePath(name);
  if (!path) return false;
  auto info = base::RealFileSystem().Stat(*path);
  return info && info->is_regular && info->size == m->size;
}

// The first model's folder stands for the whole table, which holds as long as every row maps to
// the same folder. An empty result means there is no table or no valid path.
std::string Setup::ModelFolder() const {
  if (env_.models.empty()) return {};
  auto dir = GetModelPath(env_.models.front().name);
  return dir ? *dir : std::string();
}

base::Result<std::vector<std::string>> Setup::ListDownloadedModels() const {
  std::vector<std::string> names;
  // A missing root or model folder is the normal state before the first download, so it gives an
  // empty list and not an error.
  if (!Exists(env_.models_root)) return names;
  const std::string dir = ModelFolder();
  if (dir.empty() || !Exists(dir)) return names;
  PELTO_ASSIGN_OR_RETURN(auto entries, base::RealFileSystem().ReadDir(dir));
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    std::string_view n = e.name;
    if (!n.starts_with("ggml-") || !n.ends_with(".bin") || n.size() < 9) continue;
    // The 9 is the 5 characters of "ggml-" plus the 4 of ".bin". "ggml-tiny.en.bin" has 16
    // characters, so 7 are taken from position 5, giving "tiny.en". A leftover ".bin.tmp" file has
    // already failed the suffix test.
    std::string_view model = n.substr(5, n.size() - 9);
    // Goes by name alone; IsModelDownloaded is the method that compares sizes.
    if (Find(model) != nullptr) names.emplace_back(model);
  }
  return names;
}

// Returns success at once, without calling progress, when a file of the table's size is already in
// place. Otherwise the path leads through the partial file, and each failure after the transfer
// starts removes that file before returning.
base::Status Setup::DownloadModelWithProgress(const base::Ctx& ctx, std::string_view name,
                                              const std::function<void(std::int64_t, std::int64_t)>& progress) const {
  const WhisperModel* m = Find(name);
  if (m == nullptr) return base::Fail(fmt::format("unknown model: {}", name));
  auto dir = paths::ModelPathIn(env_.models_root, m->url, HubHost(env_.hub));
  if (!dir) return base::Fail(base::Errorf("failed to get model path: {}", dir.error()));
  if (auto st = MkdirAll(*dir); !st) return base::Fail(base::Errorf("failed to create models directory: {}", st.error()));
  const std::string file = (fs::path(*dir) / fmt::format("ggml-{}.bin", name)).string();
  if (auto info = base::RealFileSystem().Stat(file)) {
    if (info->is_regular && info->size == m->size) return base::Ok();
    // A file of another size cannot be the complete model, so it is dropped and not resumed.
    Remove(file);
  }
  // The transfer goes to a name of its own, started afresh, so that the model's name
  // only ever holds a whole file.
  const std::string partial = file + ".tmp";
  Remove(partial);
  tools::downloader::ProgressCallback forward;
  if (progress) {
    // Captures progress by reference, which is valid because forward is a local that is used only
    // during this call. An empty progress leaves forward empty too.
    forward = [&progress](std::string_view, std::int64_t got, std::int64_t total, bool, double) { progress(got, total); };
  }
  tools::downloader::Options options = env_.download;
  // A clock set in the download options wins; the environment's clock only fills the gap. The
  // options are a copy, so env_ stays unchanged.
  if (options.clock == nullptr) options.clock = env_.clock;
  auto obtained = tools::downloader::Download(ctx, m->url, partial, forward, kModelStep, options);
  if (!obtained) {
    Remove(partial);
    return base::Fail(base::Errorf("failed to download model: {}", obtained.error()));
  }
  // The call can succeed and still carry a false or zero result, which is treated as a failure so
  // that the partial file never takes the model's name.
  if (!*obtained) {
    Remove(partial);
    return base::Fail("download completed but no data was transferred");
  }
  // Both names are in the same folder, so the rename stays on one file system and needs no
  // copying.
  if (auto st = base::RealFileSystem().Rename(partial, file); !st) {
    Remove(partial);
    return base::Fail(base::Errorf("failed to download model: {}", st.error()));
  }
  return base::Ok();
}

// Interactive with an empty model list is the combination that makes DownloadRequiredModels show
// its menu.
SetupOptions Setup::DefaultSetupOptions() const {
  return SetupOptions{.models_dir = env_.models_dir,
                      .lib_dir = env_.lib_dir,
                      .download_models = {},
                      .auto_select = false,
                      .interactive = true};
}

// Directories come first because the library is written into lib_dir. An error from a step ends
// the run, but a model that fails to download is only printed by its step, so success here does
// not prove that every requested model is present; IsModelDownloaded answers that.
base::Status Setup::SetupWhisper(const base::Ctx& ctx, const SetupOptions& options) const {
  out() << fmt::format("=== Whisper Setup (speech library release: {}) ===\n\n",
                       env_.release_url.empty() ? "not configured" : env_.release_url);
  if (auto st = SetupDirectories(options); !st) return base::Fail(base::Errorf("failed to setup directories: {}", st.error()));
  if (auto st = DownloadWhisperLibrary(ctx, options.lib_dir); !st) {
    return base::Fail(base::Errorf("failed to download whisper library: {}", st.error()));
  }
  if (auto st = DownloadRequiredModels(ctx, options); !st) {
    return base::Fail(base::Errorf("failed to download models: {}", st.error()));
  }
  if (auto st = VerifySetup(options); !st) return base::Fail(base::Errorf("setup verification failed: {}", st.error()));
  out() << "\n=== Setup Complete! ===\n";
  out() << fmt::format("Models directory: {}\n", options.models_dir);
  out() << fmt::format("Library directory: {}\n", options.lib_dir);
  return base::Ok();
}

// Turning interactive off means the input stream is never read, even if the model name is unknown;
// such a name gives a printed line, not an error.
base::Status Setup::QuickSetup(const base::Ctx& ctx, std::string_view model) const {
  SetupOptions options = DefaultSetupOptions();
  options.interactive = false;
  options.download_models = {std::string(model)};
  return SetupWhisper(ctx, options);
}

base::Status Setup::SetupDirectories(const SetupOptions& options) const {
  out() << "Step 1: Creating directories...\n";
  for (const std::string& dir : {options.models_dir, options.lib_dir}) {
    if (auto st = MkdirAll(dir); !st) return base::Fail(base::Errorf("failed to create directory {}: {}", dir, st.error()));
    out() << fmt::format("  ✓ Created: {}\n", dir);
  }
  return base::Ok();
}

base::Result<WhisperRelease> Setup::GetLatestWhisperRelease(const base::Ctx& ctx) const {
  net::Request request{.url = env_.release_url,
                       .headers = {{"Accept", "application/vnd.github+json"}},
                       .timeout = env_.release_timeout};
  // Limits the response body to 4194304 bytes, as it is held in memory and parsed whole.
  request.max_body_bytes = 4 << 20;
  auto resp = net::Do(ctx, request);
  if (!resp) return base::Fail(base::Errorf("failed to fetch release info: {}", resp.error()));
  if (resp->status != 200) return base::Fail(fmt::format("github API returned status {}", resp->status));
  auto json = base::ParseJson(resp->body);
  if (!json) return base::Fail(base::Errorf("failed to decode release info: {}", json.error()));
  auto release = base::FromJson<WhisperRelease>(*json);
  if (!release) return base::Fail(base::Errorf("failed to decode release info: {}", release.error()));
  return release;
}

// An existing library that matches the digest ends the step without any network access. One that
// fails stays in place until the rename replaces it, so a failed download leaves the old file
// where it was.
base::Status Setup::DownloadWhisperLibrary(const base::Ctx& ctx, const std::string& lib_dir) const {
  out() << "\nStep 2: Downloading whisper library...\n";
  // Without a digest nothing could be checked, so nothing is fetched or accepted.
  if (base::TrimSpace(env_.library_sha256).empty()) return base::Fail(kErrNoLibraryDigest);
  const std::string file = fmt::format("{}/{}", lib_dir, speechlib::kLibraryName);
  if (Exists(file)) {
    if (VerifyLibraryFile(file, env_.library_sha256)) {
      out() << fmt::format("  ✓ Library already exists: {}\n", speechlib::kLibraryName);
      return base::Ok();
    }
    out() << fmt::format("  ⚠ Library fails its checksum and is replaced: {}\n", speechlib::kLibraryName);
  }
  auto release = GetLatestWhisperRelease(ctx);
  if (!release) return base::Fail(base::Errorf("failed to get latest release: {}", release.error()));
  out() << fmt::format("  Latest release: {}\n", release->TagName);
  // Points into release, which must therefore stay alive until the download below is done. The
  // first asset whose name equals the library's exactly is taken.
  const ReleaseAsset* asset = nullptr;
  for (const auto& a : release->Assets) {
    if (a.Name == speechlib::kLibraryName) {
      asset = &a;
      break;
    }
  }
  if (asset == nullptr || asset->BrowserDownloadURL.empty()) {
    return base::Fail(
        fmt::format("no library found for platform {} (looking for {})", kPlatform, speechlib::kLibraryName));
  }
  out() << fmt::format("  Downloading {} ({})...\n", speechlib::kLibraryName, HumanSize(asset->Size));
  // The download lands beside the library and takes its name only once its digest
  // matched; the download client deletes a file that fails.
  const std::string partial = file + ".download";
  DownloadProgressLogger logger(&out(), env_.clock);
  tools::downloader::Options options = env_.download;
  // Passing the digest on makes the check part of the download itself, so reaching the rename
  // means that it matched.
  options.sha256_hex = env_.library_sha256;
  if (options.clock == nullptr) options.clock = env_.clock;
  auto got = tools::downloader::Download(
      ctx, asset->BrowserDownloadURL, partial,
      [&logger](std::string_view, std::int64_t n, std::int64_t total, bool, double) { logger.Log(n, total); },
      kLibraryStep, options);
  if (!got) {
    Remove(partial);
    return base::Fail(base::Errorf("failed to download library: {}", got.error()));
  }
  if (auto st = base::RealFileSystem().Rename(partial, file); !st) {
    Remove(partial);
    return base::Fail(base::Errorf("failed to download library: {}", st.error()));
  }
  out() << fmt::format("  ✓ Downloaded {}\n", speechlib::kLibraryName);
  return base::Ok();
}

// The list comes from one of three places: the caller's names, the menu if interactive, or
// automatic selection if not. Failures for single models are printed and skipped so that the
// others still get their turn, and the step returns success in any case.
base::Status Setup::DownloadRequiredModels(const base::Ctx& ctx, const SetupOptions& options) const {
  out() << "\nStep 3: Downloading models...\n";
  std::vector<std::string> list = options.download_models;
  if (list.empty() && options.interactive) {
    out() << "\n  Available models:\n";
    for (std::size_t i = 0; i < env_.models.size(); ++i) {
      const auto& m = env_.models[i];
      out() << fmt::format("    {}. {:<20} ({}) - {}\n", i + 1, m.name, HumanSize(m.size), m.description);
    }
    out() << "\n  Enter model numbers to download (comma-separated, or 'all'): ";
    out().flush();
    std::string line;
    // At end of input the line stays empty, which chooses no models instead of waiting or failing.
    std::getline(in(), line);
    const std::string answer = base::ToLower(base::TrimSpace(line));
    if (answer == "all") {
      for (const auto& m : env_.models) list.push_back(m.name);
    } else if (!answer.empty()) {
      std::size_t start = 0;
      // With the standard table, "1, 3,,99" picks tiny and base, skips the empty part and warns
      // about 99. The last part has no comma, so its end is set to the answer's length; start then
      // becomes one more than that and the loop stops.
      while (start <= answer.size()) {
        std::size_t comma = answer.find(',', start);
        if (comma == std::string::npos) comma = answer.size();
        const std::string part(base::TrimSpace(std::string_view(answer).substr(start, comma - start)));
        start = comma + 1;
        if (part.empty()) continue;
        auto n = LeadingInt(part);
        // The range is checked while the number is still signed; only then is it safe to subtract
        // one and convert it to an index.
        if (!n || *n < 1 || *n > static_cast<long long>(env_.models.size())) {
          out() << fmt::format("  Warning: Invalid model number '{}'\n", part);
          continue;
        }
        const std::string& name = env_.models[static_cast<std::size_t>(*n - 1)].name;
        // Repeated numbers, as in "2,2", add the model once.
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
      }
    }
  }
  if (list.empty() && !options.interactive && options.auto_select && !env_.models.empty()) {
    std::string chosen = env_.models.front().name;
    for (const auto& m : env_.models) {
      // The last row below class 5 wins, not the one with the highest class, so the result depends
      // on table order: the standard rows give small.en. If no row qualifies, the first one stays
      // chosen.
      if (m.size_class < 5) chosen = m.name;
    }
    list.push_back(chosen);
    out() << fmt::format("  Auto-selected optimal model: {}\n", chosen);
  }
  if (list.empty()) {
    out() << "  No models to download\n";
    return base::Ok();
  }
  out() << fmt::format("  Downloading {} models...\n", list.size());
  for (const auto& name : list) {
    const WhisperModel* m = Find(name);
    if (m == nullptr) {
      out() << fmt::format("  ✗ Unknown model: {}\n", name);
      continue;
    }
    if (IsModelDownloaded(name)) {
      out() << fmt::format("  ✓ {} already downloaded\n", name);
      continue;
    }
    out() << fmt::format("  Downloading {} ({})...\n", name, m->description);
    // A new logger for each model starts its own two-second interval, so the previous model's last
    // line does not hold back this one's first.
    DownloadProgressLogger logger(&out(), env_.clock);
    auto st = DownloadModelWithProgress(ctx, name, [&logger](std::int64_t n, std::int64_t total) { logger.Log(n, total); });
    if (!st) {
      out() << fmt::format("  ✗ Failed to download {}: {}\n", name, st.error().message());
      continue;
    }
    out() << fmt::format("  ✓ Downloaded {}\n", name);
  }
  return base::Ok();
}

// Only a missing directory or a failed listing is an error. A missing library or an empty model
// list is printed as a warning, and the library's digest is not computed again here.
base::Status Setup::VerifySetup(const SetupOptions& options) const {
  out() << "\nStep 4: Verifying setup...\n";
  if (!Exists(options.models_dir)) return base::Fail(fmt::format("models directory does not exist: {}", options.models_dir));
  out() << "  ✓ Models directory exists\n";
  if (!Exists(options.lib_dir)) return base::Fail(fmt::format("library directory does not exist: {}", options.lib_dir));
  out() << "  ✓ Library directory exists\n";
  const std::string lib = fmt::format("{}/{}", options.lib_dir, speechlib::kLibraryName);
  if (!Exists(lib)) {
    out() << fmt::format("  ⚠ Library not found: {}\n", lib);
  } else {
    out() << fmt::format("  ✓ Library found: {}\n", lib);
  }
  auto names = ListDownloadedModels();
  if (!names) return base::Fail(base::Errorf("failed to list downloaded models: {}", names.error()));
  if (names->empty()) {
    out() << "  ⚠ No models downloaded yet\n";
    return base::Ok();
  }
  out() << fmt::format("  ✓ Found {} downloaded models\n", names->size());
  for (const auto& n : *names) {
    if (const WhisperModel* m = Find(n)) {
      out() << fmt::format("    - {} ({})\n", n, HumanSize(m->size));
    } else {
      out() << fmt::format("    - {} (unknown size)\n", n);
    }
  }
  return base::Ok();
}

}  // namespace pelto::whisperapp
