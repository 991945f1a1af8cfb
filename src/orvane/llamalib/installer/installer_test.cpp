/*
 * Builds installers over temporary home folders and a faked machine, then compares what they
 * report with what lies on disk. The tests follow the paths from the home folder through to the
 * library check, the lookup of tools and the model listings, creating files and folders between
 * calls because the answers are read from disk at the time of asking. The installer takes the
 * machine by pointer, so each test declares the machine before the installer. Permission bits
 * changed for a case are put back before later steps need the folder.
 */
#include "orvane/llamalib/installer/installer.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builtin/settings.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Makes the parent folders first, since an output stream creates the file but not its folder. The
// file gets no execute bit, which the tool lookup tests depend on.
void Touch(const fs::path& file, const std::string& content = "GGUF") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

// A machine with 32 GB, counting how often the hardware is queried.
struct FakeMachine {
  // Declared before the system so that the folder exists when the constructor writes the memory
  // file into it.
  testkit::TempDir root{"machine"};
  std::atomic<int> queries{0};
  hardware::System system;
  // The CPU callback captures this object's address, so a FakeMachine has to stay where it was
  // built for as long as an installer may query it.
  FakeMachine() {
    // 33554432 kB divided by 1024 twice is 32 GB, the total the first test expects.
    Touch(root / "proc/meminfo", "MemTotal: 33554432 kB\n");
    system = {.root = root.path(), .run = [](const auto&) { return std::nullopt; }, .cpu_count = [this] {
                ++queries;
                return 4;
              }};
  }
};

TEST(Installer, PathsUnderTheHomeFolderAndHardwareOfTheMachine) {
  testkit::TempDir home{"home"};
  FakeMachine machine;
  auto installer = NewLlamaCppInstaller({.home = home.string(), .system = &machine.system});
  EXPECT_EQ(installer.binary_path, (home / ".llama-cpp/bin").string());
  EXPECT_EQ(installer.metadata_path, (home / ".llama-cpp/metadata").string());
  EXPECT_EQ(installer.models_dir, (home / ".llama-cpp/models").string());
  EXPECT_EQ(installer.GetLibraryPath(), installer.binary_path);
  EXPECT_EQ(installer.GetModelsDirectory(), installer.models_dir);
  EXPECT_EQ(installer.GetLibraryFilePath(), (home / ".llama-cpp/bin/libllama.so").string());
  ASSERT_NE(installer.hardware_specs, nullptr);
  EXPECT_EQ(installer.hardware_specs->total_ram, 32);
  EXPECT_EQ(installer.hardware_specs->available_ram, 25);
  // Folders appear only when something needs them, for example the first model listing.
  EXPECT_FALSE(fs::exists(home / ".llama-cpp")) << "creating an installer creates no folder";

  // Every creation queries the machine again.
  NewLlamaCppInstaller({.home = home.string(), .system = &machine.system});
  // One CPU query per creation makes two, so the hardware found for the first installer is not
  // reused for the second.
  EXPECT_EQ(machine.queries.load(), 2);
}

// With an empty home the paths have no leading slash and so resolve against the working directory
// of the process.
TEST(Installer, UnknownHomeGivesRelativePaths) {
  FakeMachine machine;
  auto installer = NewLlamaCppInstaller({.home = "", .system = &machine.system});
  EXPECT_EQ(installer.binary_path, ".llama-cpp/bin");
  EXPECT_EQ(installer.metadata_path, ".llama-cpp/metadata");
  EXPECT_EQ(installer.models_dir, ".llama-cpp/models");
}

TEST(Installer, InstalledMeansAnEntryNamedLikeTheLibrary) {
  testkit::TempDir home{"home"};
  FakeMachine machine;
  auto installer = NewLlamaCppInstaller({.home = home.string(), .system = &machine.system});
  EXPECT_FALSE(installer.IsLlamaCppInstalled());
  // With no entry at that path the error is the plain "not found" one; the case further down gets
  // the error that carries the system's reason.
  auto missing = installer.VerifyInstalledBinary();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "llama library not found: " + installer.GetLibraryFilePath());

  // Its kind is not examined: a folder of that name counts.
  fs::create_directories(installer.GetLibraryFilePath());
  EXPECT_TRUE(installer.IsLlamaCppInstalled());
  EXPECT_TRUE(installer.VerifyInstalledBinary());

  // A folder that cannot be searched cannot be examined: the second reason.
  if (::geteuid() != 0) {
    // Skipped for root, whom permission bits do not stop. The library path is an empty folder by
    // now, so a plain remove is enough.
    fs::remove(installer.GetLibraryFilePath());
    fs::permissions(installer.binary_path, fs::perms::none);
    auto denied = installer.VerifyInstalledBinary();
    // Restored before the assertions, because a failed ASSERT leaves the test at once and the
    // closed folder would stay behind.
    fs::permissions(installer.binary_path, fs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_THAT(denied.error().message(),
                ::testing::StartsWith("failed to stat llama library " + installer.GetLibraryFilePath() + ": "));
  }
}

TEST(Installer, BinaryPathPrefersTheRuntimeFolderThenPath) {
  testkit::TempDir home{"home"};
  FakeMachine machine;
  auto installer = NewLlamaCppInstaller({.home = home.string(), .system = &machine.system});
  auto in_bin = (fs::path(installer.binary_path) / "llama-server").string();
  testkit::TempDir tools{"path"};
  // Only this file gets the execute bit. The next one lacks it, so the PATH search has to pass
  // over it even though the name matches.
  Touch(tools / "llama-cli", "#!/bin/sh\n");
  fs::permissions(tools / "llama-cli", fs::perms(0755));
  Touch(tools / "not-executable");
  // The first PATH entry does not exist, which shows that the search goes on to the next folder
  // instead of giving up.
  testkit::ScopedEnv path("PATH", "/nonexistent:" + tools.string());
  // Neither here nor on PATH: the runtime folder's path all the same.
  EXPECT_EQ(installer.GetBinaryPath("llama-server"), in_bin);
  EXPECT_EQ(installer.GetBinaryPath("not-executable"), (fs::path(installer.binary_path) / "not-executable").string());
  EXPECT_EQ(installer.GetBinaryPath("llama-cli"), (tools / "llama-cli").string())
      << "found on PATH when missing from the runtime folder";
  Touch(in_bin, "#!/bin/sh\n");
  // Written without an execute bit, yet it wins over the executable on PATH: in the runtime folder
  // the presence of the file is enough.
  Touch(fs::path(installer.binary_path) / "llama-cli", "#!/bin/sh\n");
  EXPECT_EQ(installer.GetBinaryPath("llama-server"), in_bin);
  EXPECT_EQ(installer.GetBinaryPath("llama-cli"), (fs::path(installer.binary_path) / "llama-cli").string());
}

TEST(Installer, ModelListingsByKind) {
  testkit::TempDir home{"home"};
  FakeMachine machine;
  auto installer = NewLlamaCppInstaller({.home = home.string(), .system = &machine.system});
  // The first listing creates the models folder and finds nothing.
  auto none = installer.GetAvailableChatModels();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(fs::status(installer.models_dir).permissions() & fs::perms::all, fs::perms(0700));
  // A folder the user opened up (or closed further) keeps its mode through every listing.
  for (fs::perms mode : {fs::perms(0750), fs::perms(0500)}) {
    // Mode 0500 forbids writing but still allows reading and searching, which is what a listing of
    // an existing folder needs.
    fs::permissions(installer.models_dir, mode);
    ASSERT_TRUE(installer.GetAvailableChatModels());
    ASSERT_TRUE(installer.GetAvailableVLModels());
    EXPECT_EQ(fs::status(installer.models_dir).permissions() & fs::perms::all, mode);
  }
  // Write permission has to return before the model files below can be created.
  fs::permissions(installer.models_dir, fs::perms(0700));

  fs::path dir = installer.models_dir;
  // The names differ in letter case on purpose. The lower-case granite-embedding file is left out
  // of the chat list while its upper-case twin stays in, and only the lower-case qwen3-vl name
  // counts as a vision model.
  for (const char* name : {"qwen3-vl-4b-instruct-q4_k_m.gguf", "mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf",
                           "Qwen3-VL-8B-Instruct.gguf", "functiongemma-270m-it-bf16.gguf",
                           "Nemotron-3-Nano-30B-A3B-Q4_K_M.gguf", "llama-3.2-1b.GGUF", "phi-4.gguf",
                           "granite-embedding-107m-multilingual-Q6_K_L.gguf",
                           "GRANITE-EMBEDDING-107M-MULTILINGUAL-Q6_K_L.gguf", "other-model.gguf",
                           "functiongemma-270m-it-bf16.gguf.tmp", "notes.txt"}) {
    Touch(dir / name);
  }
  // A folder with the right ending appears in none of the lists.
  fs::create_directories(dir / "folder.gguf");

  auto names = [&](const base::Result<std::vector<std::string>>& listed) {
    std::vector<std::string> out;
    for (const auto& p : listed.value()) out.push_back(fs::path(p).filename().string());
    // at(0) throws on an empty list, so this helper is only for listings that should find
    // something.
    EXPECT_EQ(fs::path(listed.value().at(0)).parent_path(), dir);
    return out;
  };
  // Plain byte order: capitals sort before small letters, so the names in G, N and Q come ahead of
  // "functiongemma".
  EXPECT_THAT(names(installer.GetAvailableChatModels()),
              ElementsAre("GRANITE-EMBEDDING-107M-MULTILINGUAL-Q6_K_L.gguf", "Nemotron-3-Nano-30B-A3B-Q4_K_M.gguf",
                          "Qwen3-VL-8B-Instruct.gguf", "functiongemma-270m-it-bf16.gguf", "llama-3.2-1b.GGUF",
                          "mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf", "other-model.gguf", "phi-4.gguf",
                          "qwen3-vl-4b-instruct-q4_k_m.gguf"));
  EXPECT_THAT(names(installer.GetAvailableVLModels()), ElementsAre("qwen3-vl-4b-instruct-q4_k_m.gguf"));
  EXPECT_THAT(names(installer.GetAvailableFunctionCallingModels()),
              ElementsAre("Nemotron-3-Nano-30B-A3B-Q4_K_M.gguf", "functiongemma-270m-it-bf16.gguf"));
  EXPECT_THAT(names(installer.GetAvailableTextModels()),
              ElementsAre("Nemotron-3-Nano-30B-A3B-Q4_K_M.gguf", "functiongemma-270m-it-bf16.gguf",
                          "llama-3.2-1b.GGUF", "phi-4.gguf"));
}

TEST(Installer, ListingFailsWhenTheModelsFolderCannotBeMade) {
  testkit::TempDir home{"home"};
  FakeMachine machine;
  // A regular file holds the name of the parent folder, so the models folder below it cannot be
  // created.
  Touch(home / ".llama-cpp", "a file where the folder should be");
  auto installer = NewLlamaCppInstaller({.home = home.string(), .system = &machine.system});
  auto listed = installer.GetAvailableVLModels();
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), ::testing::StartsWith("failed to create models directory: "));
}

}  // namespace
}  // namespace pelto::orvane::llamalib::installer
