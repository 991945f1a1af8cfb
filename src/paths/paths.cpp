/*
 * Works out one base folder for the process and builds the fixed file and folder names below it.
 * CurrentHost gathers the executable, home folder and environment, ResolveBase picks a folder from
 * them, and EnsureInit makes it absolute, creates it and keeps it in a shared State behind a lock.
 * The path getters go through EnsureInit, so the first one called settles the base unless SetBase
 * ran earlier. ModelPathIn stands apart: it turns a download URL into a folder below a given one
 * without touching the State.
 */
#include "paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "builtin/settings.h"

namespace pelto::paths {
namespace {

namespace fs = std::filesystem;

bool IsSeparator(Platform platform, char c) { return c == '/' || (platform == Platform::kWindows && c == '\\'); }

// Joins with one separator at each seam: trailing ones on the left and leading ones on the name
// are stripped first, so "/xdg/" and "Pelto" give "/xdg/Pelto". A lone "/" is kept as the root,
// and an empty left side gets no separator, which keeps the result relative.
std::string Join(Platform platform, std::string left, std::initializer_list<std::string_view> names) {
  const char sep = platform == Platform::kWindows ? '\\' : '/';
  for (std::string_view name : names) {
    while (left.size() > 1 && IsSeparator(platform, left.back())) left.pop_back();
    while (!name.empty() && IsSeparator(platform, name.front())) name.remove_prefix(1);
    if (!left.empty() && !IsSeparator(platform, left.back())) left += sep;
    left += name;
  }
  return left;
}

std::string EnvOf(const Host& host, const std::string& name) {
  auto it = host.env.find(name);
  return it == host.env.end() ? std::string() : it->second;
}

// The names along a path, empty ones dropped.
std::vector<std::string_view> Components(Platform platform, std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final name, which no separator ends, is
  // stored too.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(platform, path[i])) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void MkdirAll(const std::string& dir) {
  std::string prefix;
  // Starts at 1 so that the leading "/" is never tried as an empty prefix: "/a/b" makes "/a", then
  // "/a/b".
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      prefix = dir.substr(0, i);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;  // the first writer reports it
    }
  }
}

struct State {
  std::shared_mutex mu;
  std::string base;
  bool resolved = false;
};

// Allocated once and never freed, so path functions still work while other static objects are
// destroyed at exit.
State& state() {
  static State* s = new State();
  return *s;
}

std::string Absolute(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = dir;
  // Normalizing is purely textual, so symbolic links are not followed; "/srv/x/../data/" becomes
  // "/srv/data/", and the loop below drops the last slash.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string EnsureInit() {
  auto& s = state();
  {
    std::shared_lock lock(s.mu);
    if (s.resolved) return s.base;
  }
  std::unique_lock lock(s.mu);
  // Checked again because another thread may have resolved the base between the release of the
  // shared lock and this exclusive one.
  if (!s.resolved) {
    // A relative result is tied to the working directory of this moment; a later chdir does not
    // move it.
    if (s.base.empty()) s.base = Absolute(ResolveBase(Platform::kLinux, CurrentHost()));
    MkdirAll(s.base);
    s.resolved = true;
  }
  return s.base;
}

std::string Under(std::initializer_list<std::string_view> names) { return Join(Platform::kLinux, EnsureInit(), names); }

}  // namespace

bool IsPackagedOn(Platform platform, const Host& host) {
  if (!host.executable || host.executable->empty()) return false;
  const std::string& exe = *host.executable;
  auto parts = Components(platform, exe);
  // The last part is the program file itself, so size - 2 is its folder and size - 3 that folder's
  // parent. The size tests keep the unsigned subtraction from wrapping on short paths.
  if (parts.size() >= 2 && parts[parts.size() - 2] == "resources") return true;
  if (parts.size() >= 3 && parts[parts.size() - 3] == "resources") return true;
  const char sep = platform == Platform::kWindows ? '\\' : '/';
  if (platform == Platform::kWindows) {
    if (base::ToLower(exe).find("program files") != std::string::npos) return true;
  } else {
    if (exe.starts_with("/usr/") || exe.starts_with("/opt/")) return true;
  }
  if (host.home && !host.home->empty()) {
    std::string local = platform == Platform::kWindows ? Join(platform, *host.home, {".local", "bin"})
                                                       : Join(platform, *host.home, {".local"});
    // The added separator makes this match whole folder names: "/home/u/.localx/bin/pelto" does
    // not start with "/home/u/.local/".
    if (exe.starts_with(local + sep)) return true;
  }
  if (auto local_app_data = EnvOf(host, "LOCALAPPDATA"); !local_app_data.empty()) {
    if (exe.starts_with(Join(platform, local_app_data, {"bin"}) + sep)) return true;
  }
  return false;
}

std::string ResolveBase(Platform platform, const Host& host) {
  // Comes before the packaged test, so it also redirects a build tree, and is returned as given,
  // even when relative.
  if (auto explicit_dir = EnvOf(host, "PELTO_DATA_DIR"); !explicit_dir.empty()) return explicit_dir;
  if (IsPackagedOn(platform, host) && host.home && !host.home->empty()) {
    if (auto app_data = EnvOf(host, "APPDATA"); !app_data.empty()) return Join(platform, app_data, {"Pelto"});
    if (auto local = EnvOf(host, "LOCALAPPDATA"); !local.empty()) return Join(platform, local, {"Pelto"});
    if (platform == Platform::kWindows) return Join(platform, *host.home, {"AppData", "Roaming", "Pelto"});
    if (auto xdg = EnvOf(host, "XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
      return Join(platform, xdg, {"Pelto"});
    }
    return Join(platform, *host.home, {".local", "share", "Pelto"});
  }
  return "data";
}

Host CurrentHost() {
  Host host;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) host.executable = exe.string();
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    host.home = home;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A return of 0 with `found` still null means the user has no entry, so both are tested. The
    // entry's strings live in `buf`, hence the copy into host.home before this block ends.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      host.home = found->pw_dir;
    }
  }
  host.env = builtin::ProcessEnvironment();
  return host;
}

bool IsPackaged() { return IsPackagedOn(Platform::kLinux, CurrentHost()); }

void SetBase(const std::string& dir) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  // Replaces the base even if one was resolved before; strings handed out earlier keep the old
  // folder. With `resolved` set, EnsureInit no longer consults the environment.
  s.base = Absolute(dir);
  MkdirAll(s.base);
  s.resolved = true;
}

std::string Base() { return EnsureInit(); }
std::string Database() { return Under({"selvarin.db"}); }
std::string DuckDB() { return Under({"duckdb.db"}); }
std::string KBAssets() { return Under({"kb-assets"}); }
std::string FileBase() { return Under({"files"}); }
std::string Quillon() { return Under({"quillon"}); }
std::string QuillonKeystores() { return Join(Platform::kLinux, Quillon(), {"keystores"}); }
std::string QuillonNetworks() { return Join(Platform::kLinux, Quillon(), {"networks"}); }
std::string QuillonAddressBookDB() { return Join(Platform::kLinux, Quillon(), {"addressbook.duckdb"}); }
std::string QuillonAddressBookHash() { return Join(Platform::kLinux, Quillon(), {"addressbook.hash"}); }
std::string QuillonCache() { return Join(Platform::kLinux, Quillon(), {"cache.json"}); }
std::string Models() { return Under({"models"}); }
std::string WhisperModels() { return Join(Platform::kLinux, Models(), {"whisper"}); }
std::string Libraries() { return Under({"libraries"}); }
std::string WhisperLib() { return Join(Platform::kLinux, Libraries(), {"whisper"}); }
std::string StableDiffusionBin() { return Join(Platform::kLinux, Libraries(), {"stable-diffusion", "bin"}); }
std::string StableDiffusionChecksums() {
  return Join(Platform::kLinux, Libraries(), {"stable-diffusion", "checksums"});
}
std::string StableDiffusionMetadata() {
  return Join(Platform::kLinux, Libraries(), {"stable-diffusion", "metadata"});
}
std::string StableDiffusionOutputs() { return Under({"outputs", "stable-diffusion"}); }

base::Result<std::string> ModelPathIn(const std::string& models, std::string_view url, std::string_view hub_domain) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto slash = url.find('/', start);
    // Empty parts are kept, so a URL of just scheme, host, author and repo splits into "https:",
    // "", the host, the author and the repo: exactly the five required below.
    parts.push_back(url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 5) return base::Fail(fmt::format("invalid huggingface URL format: {}", url));
  std::size_t hub = parts.size();
  // An unset hub name would match every part; no URL belongs to the hub then.
  if (!hub_domain.empty()) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // A part needs only to contain the hub name, so a subdomain such as cdn.hub.example counts;
      // the first such part wins.
      if (parts[i].find(hub_domain) != std::string_view::npos) {
        hub = i;
        break;
      }
    }
  }
  if (hub == parts.size() || hub + 2 >= parts.size()) {
    return base::Fail(fmt::format("invalid huggingface URL: {}", url));
  }
  std::string_view author = parts[hub + 1];
  std::string_view repo = parts[hub + 2];
  // Must come before the checks below, since front() on an empty view is undefined.
  if (author.empty() || repo.empty()) return base::Fail(fmt::format("empty author or repo in URL: {}", url));
  auto unsafe = [](std::string_view p) {
    return p.find("..") != std::string_view::npos || p.front() == '/' || p.front() == '\\' ||
           p.find('/') != std::string_view::npos || p.find('\\') != std::string_view::npos;
  };
  if (unsafe(author) || unsafe(repo)) return base::Fail(fmt::format("invalid path components in URL: {}", url));
  return Join(Platform::kLinux, models, {author, repo});
}

base::Result<std::string> ModelPath(std::string_view url, std::string_view hub_domain) {
  return ModelPathIn(Models(), url, hub_domain);
}

}  // namespace pelto::paths
