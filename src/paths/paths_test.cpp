/*
 * Checks the path rules with tables of made-up hosts and URLs, then the real process-wide base.
 * The rule tests pass platform, executable, home and environment as plain values, so the Windows
 * cases run on a Linux machine and touch no shared state. The layout test changes the process's
 * base through SetBase. Since a resolved base is not resolved again, the first resolution is tried
 * in a child process, which reports the failed step through its exit code.
 */
#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace pelto::paths {
namespace {

namespace fs = std::filesystem;

// One row: the host to build and what both functions must say about it. `packaged` and `base` are
// separate because a packaged program can still get "data", as when its home folder is unknown.
struct Case {
  const char* what;
  std::optional<std::string> exe;
  std::optional<std::string> home;
  std::map<std::string, std::string> env;
  bool packaged;
  std::string base;
};

void Check(Platform platform, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Host host{c.exe, c.home, c.env};
    EXPECT_EQ(IsPackagedOn(platform, host), c.packaged) << c.what;
    EXPECT_EQ(ResolveBase(platform, host), c.base) << c.what;
  }
}

TEST(ResolveBase, WindowsRules) {
  const std::string home = "C:\\Users\\me";
  const std::string roaming = "C:\\Users\\me\\AppData\\Roaming";
  const std::string local = "C:\\Users\\me\\AppData\\Local";
  // With both variables set APPDATA wins, so packaged rows with this map and a known home expect
  // the Roaming folder; a row that must reach a later rule empties or drops them.
  const std::map<std::string, std::string> both = {{"APPDATA", roaming}, {"LOCALAPPDATA", local}};
  // In the grandparent row the path splits into "C:", "resources", "a", "b" and "pelto.exe"; only
  // "b" and "a" are compared with "resources", so it does not count.
  Check(Platform::kWindows, {
      {"program files", "C:\\Program Files\\Pelto\\pelto.exe", home, both, true, roaming + "\\Pelto"},
      {"program files, other case", "c:\\PROGRAM FILES (x86)\\Pelto\\pelto.exe", home, both, true, roaming + "\\Pelto"},
      {"development folder", "C:\\dev\\pelto\\build\\bin\\pelto.exe", home, both, false, "data"},
      {"folder Resources is not resources", "C:\\dev\\Resources\\pelto.exe", home, both, false, "data"},
      {"folder resources", "C:\\dev\\resources\\pelto.exe", home, both, true, roaming + "\\Pelto"},
      {"parent folder resources", "C:\\app\\resources\\bin\\pelto.exe", home, both, true, roaming + "\\Pelto"},
      {"grandparent resources does not count", "C:\\resources\\a\\b\\pelto.exe", home, both, false, "data"},
      {"APPDATA empty", "C:\\Program Files\\Pelto\\pelto.exe", home, {{"APPDATA", ""}, {"LOCALAPPDATA", local}},
       true, local + "\\Pelto"},
      {"both empty", "C:\\Program Files\\Pelto\\pelto.exe", home, {}, true, home + "\\AppData\\Roaming\\Pelto"},
      {"home unknown", "C:\\Program Files\\Pelto\\pelto.exe", std::nullopt, both, true, "data"},
      {"home .local bin", home + "\\.local\\bin\\pelto.exe", home, both, true, roaming + "\\Pelto"},
      {"home .local bin, trailing separator on home", home + "\\.local\\bin\\pelto.exe", home + "\\", both, true,
       roaming + "\\Pelto"},
      {"home .local bin compares with case", "c:\\users\\me\\.local\\bin\\pelto.exe", home, both, false, "data"},
      {"home .local binx", home + "\\.local\\binx\\pelto.exe", home, both, false, "data"},
      {"LOCALAPPDATA bin", local + "\\bin\\pelto.exe", home, both, true, roaming + "\\Pelto"},
      {"LOCALAPPDATA bin needs LOCALAPPDATA", local + "\\bin\\pelto.exe", home, {{"APPDATA", roaming}}, false, "data"},
      {"executable unknown", std::nullopt, home, both, false, "data"},
      {"explicit data dir", "C:\\Program Files\\Pelto\\pelto.exe", home,
       {{"APPDATA", roaming}, {"PELTO_DATA_DIR", "D:\\pelto-data"}}, true, "D:\\pelto-data"},
  });
}

TEST(ResolveBase, LinuxRules) {
  const std::string home = "/home/u";
  // The variables are tried in the order APPDATA, LOCALAPPDATA, XDG_DATA_HOME, and some rows set
  // several at once to pin that order. A relative XDG_DATA_HOME falls through to the home folder
  // rather than to "data".
  Check(Platform::kLinux, {
      {"/usr", "/usr/bin/pelto", home, {}, true, "/home/u/.local/share/Pelto"},
      {"/opt with XDG_DATA_HOME", "/opt/pelto/pelto", home, {{"XDG_DATA_HOME", "/xdg"}}, true, "/xdg/Pelto"},
      {"relative XDG_DATA_HOME is ignored", "/opt/pelto/pelto", home, {{"XDG_DATA_HOME", "rel"}}, true,
       "/home/u/.local/share/Pelto"},
      {"APPDATA wins", "/usr/bin/pelto", home, {{"APPDATA", "/ad"}, {"LOCALAPPDATA", "/lad"}, {"XDG_DATA_HOME", "/xdg"}},
       true, "/ad/Pelto"},
      {"LOCALAPPDATA before XDG", "/usr/bin/pelto", home, {{"LOCALAPPDATA", "/lad"}, {"XDG_DATA_HOME", "/xdg"}}, true,
       "/lad/Pelto"},
      {"~/.local", "/home/u/.local/bin/pelto", home, {}, true, "/home/u/.local/share/Pelto"},
      {"~/.localx", "/home/u/.localx/bin/pelto", home, {}, false, "data"},
      {"build tree", "/home/u/src/pelto/build/src/main/pelto", home, {}, false, "data"},
      {"/usrlocal is not /usr", "/usrlocal/pelto", home, {}, false, "data"},
      {"resources folder", "/srv/app/resources/pelto", home, {}, true, "/home/u/.local/share/Pelto"},
      {"home unknown", "/usr/bin/pelto", std::nullopt, {}, true, "data"},
      {"home empty", "/usr/bin/pelto", "", {}, true, "data"},
      {"executable unknown", std::nullopt, home, {}, false, "data"},
      {"explicit data dir", "/usr/bin/pelto", home, {{"PELTO_DATA_DIR", "/srv/pelto"}}, true, "/srv/pelto"},
  });
}

// Small changes of a URL reach different errors. Scheme, host and author alone split into four
// parts, one too few; a slash at the end adds an empty fifth, so the repo is reported as empty. In
// the row that starts with "a/b/c" the hub is part 3 of five, counted from 0, and the repo would
// be part 5, past the end.
TEST(ModelPath, UrlTable) {
  const std::string hub = "hub.example";
  struct UrlCase {
    std::string url;
    std::string want;  // a path below "M", or the error text
  } cases[] = {
      {"https://hub.example/author/repo/resolve/main/model.bin", "M/author/repo"},
      {"https://hub.example/author/repo", "M/author/repo"},
      {"https://cdn.hub.example/a/b", "M/a/b"},
      {"https://hub.example/author", "invalid huggingface URL format: https://hub.example/author"},
      {"https://hub.example/author/", "empty author or repo in URL: https://hub.example/author/"},
      {"https://hub.example//repo/x", "empty author or repo in URL: https://hub.example//repo/x"},
      {"a/b/c/hub.example/author", "invalid huggingface URL: a/b/c/hub.example/author"},
      {"https://other.example/author/repo/x", "invalid huggingface URL: https://other.example/author/repo/x"},
      {"https://hub.example/../repo/x", "invalid path components in URL: https://hub.example/../repo/x"},
      {"https://hub.example/a..b/repo", "invalid path components in URL: https://hub.example/a..b/repo"},
      {"https://hub.example/author/re\\po", "invalid path components in URL: https://hub.example/author/re\\po"},
      {"https://hub.example/\\abs/repo", "invalid path components in URL: https://hub.example/\\abs/repo"},
  };
  for (const auto& c : cases) {
    // A literal "M" as the models folder keeps this test off the process-wide base.
    auto got = ModelPathIn("M", c.url, hub);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.url;
  }
  auto unset = ModelPathIn("M", "https://hub.example/author/repo/x", "");
  ASSERT_FALSE(unset.has_value());
  // The exact message matters: had the empty name matched the first part, "https:", the author
  // would be the empty part after it and the error would be the one for an empty author or repo.
  EXPECT_EQ(unset.error().message(), "invalid huggingface URL: https://hub.example/author/repo/x");
}

TEST(Layout, EveryPathBelowTheBase) {
  testkit::TempDir dir("paths");
  // Must come before the getters below; otherwise the first of them could resolve the base from
  // the test's own environment.
  SetBase((dir / "base").string());
  const std::string b = (dir / "base").string();
  EXPECT_TRUE(fs::is_directory(b));
  struct Row {
    std::string got;
    std::string rel;
  } rows[] = {
      {Base(), ""},
      {Database(), "/selvarin.db"},
      {DuckDB(), "/duckdb.db"},
      {KBAssets(), "/kb-assets"},
      {FileBase(), "/files"},
      {Quillon(), "/quillon"},
      {QuillonKeystores(), "/quillon/keystores"},
      {QuillonNetworks(), "/quillon/networks"},
      {QuillonAddressBookDB(), "/quillon/addressbook.duckdb"},
      {QuillonAddressBookHash(), "/quillon/addressbook.hash"},
      {QuillonCache(), "/quillon/cache.json"},
      {Models(), "/models"},
      {WhisperModels(), "/models/whisper"},
      {Libraries(), "/libraries"},
      {WhisperLib(), "/libraries/whisper"},
      {StableDiffusionBin(), "/libraries/stable-diffusion/bin"},
      {StableDiffusionChecksums(), "/libraries/stable-diffusion/checksums"},
      {StableDiffusionMetadata(), "/libraries/stable-diffusion/metadata"},
      {StableDiffusionOutputs(), "/outputs/stable-diffusion"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, b + r.rel);
  // Only the base folder is created.
  EXPECT_TRUE(fs::is_empty(b));

  auto model = ModelPath("https://hub.example/org/model/resolve/main/f.bin", "hub.example");
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_EQ(*model, b + "/models/org/model");
  EXPECT_FALSE(fs::exists(*model));
}

// Runs in a fresh process (death-test child), where nothing has resolved the base yet.
int FirstResolutionChild(const fs::path& dir) {
  fs::create_directories(dir);
  // The working directory and the environment belong to the whole process, so both are set before
  // the threads start. The relative value shows whether the base is made absolute.
  if (::chdir(dir.c_str()) != 0) return 10;
  ::setenv("PELTO_DATA_DIR", "rel/data", 1);
  // Sized up front: each thread assigns its own element, so no lock is needed, and the joins below
  // come before the results are read.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = FileBase(); });
  for (auto& t : threads) t.join();
  // The system reports the working directory with symbolic links resolved, so the expected path
  // needs the canonical form of `dir` to match when the temporary folder is reached through a
  // link.
  const std::string want = (fs::canonical(dir) / "rel" / "data" / "files").string();
  for (const auto& s : seen) {
    if (s != want) return 11;
  }
  struct stat st {};
  if (::stat((fs::canonical(dir) / "rel" / "data").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 12;
  ::setenv("PELTO_DATA_DIR", "/elsewhere", 1);  // too late: resolved once
  if (FileBase() != want) return 13;
  return 0;
}

TEST(LayoutDeathTest, FirstResolutionIsAbsoluteConcurrentAndFinal) {
  // This style starts the test program anew for the child. A plain fork would copy a base already
  // set by the layout test, and the first resolution could not be seen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir dir("paths");
  EXPECT_EXIT(
      {
        int code = FirstResolutionChild(dir);
        fs::remove_all(dir.path());  // the child's own folder: exit() skips destructors
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelto::paths
