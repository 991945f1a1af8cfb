#include "base/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pelto::base {
namespace {

namespace fs = std::filesystem;

// Removal takes the entry the path names: a file, an empty folder, a link (never its
// target); anything else fails with the path and the reason.
TEST(FileSystemTest, RemoveTakesTheNamedEntryOnly) {
  const fs::path dir = fs::temp_directory_path() / ("pelto-fs-" + std::to_string(::getpid()));
  fs::create_directories(dir / "full");
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "file") << "x";
  std::ofstream(dir / "full" / "kept") << "x";
  fs::create_symlink(dir / "full" / "kept", dir / "link");
  const FileSystem& real = RealFileSystem();

  EXPECT_TRUE(real.Remove((dir / "file").string()));
  EXPECT_TRUE(real.Remove((dir / "empty").string()));
  EXPECT_TRUE(real.Remove((dir / "link").string()));
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "full" / "kept"));

  auto missing = real.Remove((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "remove " + (dir / "missing").string() + ": No such file or directory");
  auto full = real.Remove((dir / "full").string());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "remove " + (dir / "full").string() + ": Directory not empty");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelto::base
