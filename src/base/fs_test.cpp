/*
 * Runs the real file system against actual temporary folders and checks both the effects on disk
 * and the exact error texts. Entries are mostly set up and inspected through std::filesystem and
 * streams, so that the calls under test are judged by independent code. Each test works in a
 * folder of its own: some name it by process id and remove it at the end, others let a ScratchDir
 * do so on destruction. Steps within a test build on each other, since later checks rely on the
 * entries and bytes that earlier calls left behind.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pelto::base {
namespace {

namespace fs = std::filesystem;

// Removal takes the entry the path names: a file, an empty folder, a link (never its
// target); anything else fails with the path and the reason.
TEST(FileSystemTest, RemoveTakesTheNamedEntryOnly) {
  // The process id keeps test processes running at the same time out of each other's folders; the
  // differing prefixes do the same for the tests within one process.
  const fs::path dir = fs::temp_directory_path() / ("pelto-fs-" + std::to_string(::getpid()));
  fs::create_directories(dir / "full");
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "file") << "x";
  std::ofstream(dir / "full" / "kept") << "x";
  // The link points at a file that must survive, so removing the link shows whether its target was
  // followed.
  fs::create_symlink(dir / "full" / "kept", dir / "link");
  const FileSystem& real = RealFileSystem();

  EXPECT_TRUE(real.Remove((dir / "file").string()));
  EXPECT_TRUE(real.Remove((dir / "empty").string()));
  EXPECT_TRUE(real.Remove((dir / "link").string()));
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  // is_symlink looks at the entry itself, so it would still notice a link whose target is gone,
  // where exists follows the link.
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "full" / "kept"));

  // The ASSERT after each expected failure ends the test before error() is asked of a result that
  // holds no error.
  auto missing = real.Remove((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "remove " + (dir / "missing").string() + ": No such file or directory");
  auto full = real.Remove((dir / "full").string());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "remove " + (dir / "full").string() + ": Directory not empty");
  fs::remove_all(dir);
}

// A link's target comes back as stored, relative or not; other entries are refused.
TEST(FileSystemTest, ReadLinkGivesTheStoredTarget) {
  const fs::path dir = fs::temp_directory_path() / ("pelto-fs-link-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  fs::create_symlink("../elsewhere/addresses.json", dir / "relative");
  fs::create_symlink(dir / "file", dir / "absolute");
  // Far longer than the other targets: readlink cuts a target to the buffer it is given without
  // reporting an error, so a short buffer would show up here as a shortened text. The target need
  // not exist, as a link only stores it.
  const std::string long_target(1000, 'a');
  fs::create_symlink(long_target, dir / "long");
  const FileSystem& real = RealFileSystem();

  EXPECT_EQ(real.ReadLink((dir / "relative").string()), "../elsewhere/addresses.json");
  EXPECT_EQ(real.ReadLink((dir / "absolute").string()), (dir / "file").string());
  EXPECT_EQ(real.ReadLink((dir / "long").string()), long_target);
  auto plain = real.ReadLink((dir / "file").string());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "readlink " + (dir / "file").string() + ": Invalid argument");
  fs::remove_all(dir);
}

// An exclusive create makes a new file with the mode asked for and never touches an entry
// that is already there, a link included.
TEST(FileSystemTest, CreateFileMakesOnlyNewFiles) {
  const fs::path dir = fs::temp_directory_path() / ("pelto-fs-create-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "taken") << "old";
  // Points at a name that does not exist: a create that followed the link would succeed and make
  // "nowhere", which is checked for at the end.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const FileSystem& real = RealFileSystem();
  // Fixes the process-wide mask so that the mode check does not hang on the inherited one. 0600 &
  // ~022 is still 0600, so the exact bits can be compared.
  const mode_t old_mask = ::umask(022);

  ASSERT_TRUE(real.CreateFile((dir / "new").string(), "fresh", 0600));
  EXPECT_EQ(real.ReadFile((dir / "new").string()), "fresh");
  EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // "new" is refused too, because the successful call above has just made it.
  for (const char* name : {"taken", "dangling", "new"}) {
    SCOPED_TRACE(name);
    auto st = real.CreateFile((dir / name).string(), "other", 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "create " + (dir / name).string() + ": File exists");
  }
  EXPECT_EQ(real.ReadFile((dir / "taken").string()), "old");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ::umask(old_mask);
  fs::remove_all(dir);
}

// An open file: created only when asked (and only anew when exclusive), written at its start or, appending, at its end,
// cut, read back in pieces; its times set. A missing file without `create` fails.
TEST(FileSystemTest, OpenFilesWriteAppendCutAndRead) {
  // Declared before the open files, so it is destroyed after them, and the folder goes even when
  // an ASSERT leaves the test early.
  auto dir = ScratchDir::Make("", "pelto-fs-open-");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string path = dir->path() + "/f";
  const FileSystem& real = RealFileSystem();

  auto missing = real.Open(path, {.write = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path + ": No such file or directory");
  ASSERT_NE(missing.error().As<FsError>(), nullptr);
  EXPECT_EQ(missing.error().As<FsError>()->code, ENOENT);

  auto made = real.Open(path, {.write = true, .create = true, .perm = 0600});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE((*made)->Write("0123456789"));
  ASSERT_TRUE((*made)->Close());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto again = real.Open(path, {.write = true, .create = true, .exclusive = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + path + ": File exists");

  // Opening for writing does not truncate: "ab" replaces only the first two bytes, turning
  // "0123456789" into "ab23456789". Appending "XY" then gives 12 bytes, and the cut to 11 drops
  // the "Y", hence the "ab23456789X" expected below.
  auto over = real.Open(path, {.write = true});
  ASSERT_TRUE(over && (*over)->Write("ab"));
  ASSERT_TRUE((*over)->Close());
  auto appended = real.Open(path, {.write = true, .append = true});
  ASSERT_TRUE(appended && (*appended)->Write("XY"));
  ASSERT_TRUE((*appended)->Truncate(11));
  ASSERT_TRUE((*appended)->Close());

  auto in = real.Open(path, {});
  ASSERT_TRUE(in) << in.error().message();
  std::string text;
  // Smaller than the 11-byte file, so reading it takes several calls. Each may return fewer bytes
  // than asked for, so only a count of 0 ends the loop.
  char piece[4];
  for (;;) {
    auto n = (*in)->Read(piece, sizeof piece);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    text.append(piece, *n);
  }
  EXPECT_EQ(text, "ab23456789X");
  EXPECT_FALSE((*in)->Write("no"));

  // A whole number of seconds, so the time read back can be compared exactly even where the file
  // system stores coarser times than the clock.
  const auto when = std::chrono::system_clock::from_time_t(1'700'000'000);
  ASSERT_TRUE(real.SetModified(path, when));
  auto info = real.Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modified, when);
  auto gone = real.SetModified(path + "-gone", when);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "chtimes " + path + "-gone: No such file or directory");
}

// The calls an installer swaps folders with: links made as given, modes set, private
// folders of unique names, and a whole tree removed without following its links.
TEST(FileSystemTest, LinksModesTempFoldersAndTreeRemoval) {
  const fs::path dir = fs::temp_directory_path() / ("pelto-fs-tree-" + std::to_string(::getpid()));
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "kept") << "x";
  const FileSystem& real = RealFileSystem();

  // The target is stored as text and not resolved, so it comes back unchanged whether or not it
  // leads anywhere.
  ASSERT_TRUE(real.Symlink("../outside", (dir / "link").string()));
  EXPECT_EQ(real.ReadLink((dir / "link").string()), "../outside");
  auto taken = real.Symlink("elsewhere", (dir / "link").string());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "symlink " + (dir / "link").string() + ": File exists");

  auto made = real.MakeTempDir((dir / "tree-XXXXXX").string());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(fs::path(*made).parent_path(), dir);
  EXPECT_TRUE(fs::path(*made).filename().string().starts_with("tree-"));
  EXPECT_NE(*made, (dir / "tree-XXXXXX").string());
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::mask, fs::perms(0700));
  // The first folder still exists, so the same pattern has to yield another name.
  auto second = real.MakeTempDir((dir / "tree-XXXXXX").string());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *made);
  auto nowhere = real.MakeTempDir((dir / "missing" / "tree-XXXXXX").string());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(),
            "mkdtemp " + (dir / "missing" / "tree-XXXXXX").string() + ": No such file or directory");

  // Unlike the mode given at creation, chmod's is not reduced by the umask, so exactly 0750 is
  // expected.
  ASSERT_TRUE(real.Chmod(*made, 0750));
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::mask, fs::perms(0750));
  EXPECT_FALSE(real.Chmod((dir / "missing").string(), 0750));

  fs::create_directories(fs::path(*made) / "a" / "b");
  std::ofstream(fs::path(*made) / "a" / "b" / "file") << "x";
  // A link to a folder inside the tree: a removal that walked through it would delete "kept"
  // outside the tree.
  fs::create_symlink(dir / "outside", fs::path(*made) / "a" / "out");
  ASSERT_TRUE(RemoveAll(real, *made));
  EXPECT_FALSE(fs::exists(*made));
  EXPECT_TRUE(fs::exists(dir / "outside" / "kept")) << "a link's target is never removed";
  EXPECT_TRUE(RemoveAll(real, *made)) << "a path that is not there is no failure";
  ASSERT_TRUE(RemoveAll(real, (dir / "link").string()));
  EXPECT_TRUE(fs::exists(dir / "outside" / "kept"));
  fs::remove_all(dir);
}

// The path is copied to an outer scope so that it can be checked once both owners, the moved-from
// one and the one holding the folder, have been destroyed.
TEST(ScratchDirTest, APrivateFolderGoesWithAllItHolds) {
  {
    std::string path;
    {
      auto dir = ScratchDir::Make("", "pelto-scratch-");
      ASSERT_TRUE(dir) << dir.error().message();
      path = dir->path();
      EXPECT_TRUE(path.starts_with(TempFolder() + "/pelto-scratch-")) << path;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      std::filesystem::create_directories(path + "/sub");
      std::ofstream(path + "/sub/file") << "x";
      ScratchDir moved = std::move(*dir);  // the moved-from owner removes nothing
      EXPECT_EQ(moved.path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // mkdtemp makes only the last folder, so a missing parent is a failure. The two checks match the
  // start and the end of the message and leave the pattern's final characters open.
  auto missing = ScratchDir::Make("/nonexistent-parent", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("mkdtemp /nonexistent-parent/x")) << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with(": No such file or directory")) << missing.error().message();
}

}  // namespace
}  // namespace pelto::base
