/*
 * Exercises reads and writes beneath a root on a real temporary folder tree, checking content,
 * errno codes, messages and permission bits. Each TEST_P runs twice, once with openat2 enabled and
 * once with it switched off, and expects the same results from both. SetUp builds a fresh tree
 * with a file outside the root that must stay unread and unchanged, and TearDown removes it and
 * turns openat2 back on.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/internal/beneath.h"

namespace pelto::base {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed on return.
void Put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 0 stands for an error without an FsError detail, so it cannot be mistaken for an expected errno.
int CodeOf(const Error& e) {
  const FsError* d = e.As<FsError>();
  return d == nullptr ? 0 : d->code;
}

// lstat reports a link's own mode, not its target's, and the mask drops the file type bits.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A confined folder "root" with an outside folder beside it; run with openat2 (the
// parameter true) and with the O_NOFOLLOW walk.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    internal::UseOpenat2(GetParam());
    // The process id separates test processes running side by side, and the counter separates the
    // tests within one.
    dir_ = fs::temp_directory_path() / fmt::format("beneath-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    root_ = dir_ / "root";
    outside_ = dir_ / "outside";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    Put(root_ / "a.txt", "inside a");
    Put(root_ / "sub" / "f", "inside f");
    Put(outside_ / "f", "outside");
  }
  void TearDown() override {
    // The switch is process-wide, so it would otherwise carry over into later tests.
    internal::UseOpenat2(true);
    fs::remove_all(dir_);
  }

  static inline int counter_ = 0;
  fs::path dir_, root_, outside_;
};

TEST_P(Beneath, ReadsFilesInsideAndRefusesEverythingElse) {
  fs::create_symlink("sub/f", root_ / "rel-link");
  // openat2 refuses this absolute link although it stays inside, so the case ends in the walk in
  // both runs.
  fs::create_symlink(root_ / "sub" / "f", root_ / "abs-link");
  fs::create_symlink(outside_ / "f", root_ / "out-link");
  fs::create_symlink("../outside", root_ / "out-dir");
  fs::create_symlink("loop", root_ / "loop");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", root_ / "fifo-link");

  struct Case {
    std::string path;
    // Because empty means failure, a successful read of an empty file cannot be put in this table.
    std::string want;  // the content, or empty for a failure
    int code;          // errno of the failure
  };
  const Case cases[] = {
      {"a.txt", "inside a", 0},
      {"sub/f", "inside f", 0},
      {"./sub//f", "inside f", 0},
      {"sub/../a.txt", "inside a", 0},
      {"rel-link", "inside f", 0},
      {"abs-link", "inside f", 0},
      {"out-link", "", EXDEV},
      {"out-dir/f", "", EXDEV},
      {"../outside/f", "", EXDEV},
      {"sub/../../outside/f", "", EXDEV},
      {"/etc/passwd", "", EXDEV},
      {"missing", "", ENOENT},
      {"a.txt/x", "", ENOTDIR},
      {"sub", "", EISDIR},
      {"loop", "", ELOOP},
      {"fifo", "", EINVAL},  // refused, not waited on
      {"fifo-link", "", EINVAL},
  };
  for (const auto& c : cases) {
    auto got = ReadFileBeneath(root_.string(), c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(CodeOf(got.error()), c.code) << c.path << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  auto fifo = ReadFileBeneath(root_.string(), "fifo");
  EXPECT_EQ(fifo.error().message(), "open " + (root_ / "fifo").string() + ": not a regular file");
}

TEST_P(Beneath, ReadCapRefusesLargerFiles) {
  Put(root_ / "big", std::string(1000, 'x'));
  // The cap is inclusive: 1000 bytes pass at 1000 and fail at 999, there already on the size from
  // fstat.
  EXPECT_TRUE(ReadFileBeneath(root_.string(), "big", 1000));
  auto over = ReadFileBeneath(root_.string(), "big", 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(CodeOf(over.error()), EFBIG);
  EXPECT_EQ(over.error().message(), "read " + (root_ / "big").string() + ": file is larger than 999 bytes");
}

// A folder of the path swapped with a link to the outside folder, over and over, while
// reads and writes go on: none may reach the outside.
TEST_P(Beneath, RacingLinkSwapNeverLeadsOut) {
  fs::create_directories(root_ / "d");
  Put(root_ / "d" / "f", "inside");
  fs::create_symlink(outside_, root_ / "swap");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = (root_ / "d").string(), b = (root_ / "swap").string();
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one step, so "d" is at each moment either the real
      // folder or the link, and never missing.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  while (swaps.load() == 0) std::this_thread::yield();  // the race is on before the reads start
  int outside_reads = 0, inside_reads = 0;
  for (int i = 0; i < 3000; ++i) {
    auto got = ReadFileBeneath(root_.string(), "d/f");
    // Failed reads are fine, since "d" is a link leading out part of the time; only the outside
    // content would show an escape.
    if (got && *got == "outside") ++outside_reads;
    if (got && *got == "inside") ++inside_reads;
    (void)WriteFileBeneath(root_.string(), fmt::format("d/w{}", i % 50), "written");
  }
  stop = true;
  // The swapper must have ended before the checks, and a joinable std::thread would end the
  // program when destroyed.
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(outside_reads, 0);
  // SetUp put only "f" here, so another name would be a write that got past the root.
  for (const auto& e : fs::directory_iterator(outside_)) {
    EXPECT_EQ(e.path().filename(), "f") << "written outside: " << e.path();
  }
}

TEST_P(Beneath, FailedOverwriteKeepsTheOldFile) {
  Put(root_ / "sub" / "kept", std::string(100000, 'o'));
  int calls = 0;
  // The first call gets all 2000000 bytes and writes 1000000. WriteFileAt then calls again for the
  // rest and meets ENOSPC, with a partly filled temporary file to remove.
  WriteOptions faulty{.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
    // Half of the bytes go down, then the disk is full.
    if (++calls == 1) return ::write(fd, data, size / 2);
    errno = ENOSPC;
    return -1;
  }};
  auto st = WriteFileBeneath(root_.string(), "sub/kept", std::string(2000000, 'n'), faulty);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), ENOSPC);
  EXPECT_EQ(st.error().message(), "write " + (root_ / "sub" / "kept").string() + ": No space left on device");
  EXPECT_EQ(Get(root_ / "sub" / "kept"), std::string(100000, 'o'));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "sub")) names.push_back(e.path().filename());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "kept"}));  // no temporary file left

  ASSERT_TRUE(WriteFileBeneath(root_.string(), "sub/kept", "new"));
  EXPECT_EQ(Get(root_ / "sub" / "kept"), "new");
}

TEST_P(Beneath, WritesReplaceLinksAndRefuseOutside) {
  fs::create_symlink(outside_ / "f", root_ / "out-link");
  fs::create_symlink(outside_, root_ / "out-dir");
  // Only the parent folder is looked up through links; the rename then acts on the name
  // "out-link", so the link goes and its target stays.
  ASSERT_TRUE(WriteFileBeneath(root_.string(), "out-link", "replaced"));
  EXPECT_FALSE(fs::is_symlink(root_ / "out-link"));
  EXPECT_EQ(Get(root_ / "out-link"), "replaced");
  EXPECT_EQ(Get(outside_ / "f"), "outside");

  for (std::string path : {"out-dir/new", "../outside/new", "sub/../../outside/new"}) {
    auto st = WriteFileBeneath(root_.string(), path, "x");
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(CodeOf(st.error()), EXDEV) << path;
  }
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  // "sub" is an existing folder, which WriteFileAt notices before it creates a temporary file.
  auto dir = WriteFileBeneath(root_.string(), "sub", "x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(CodeOf(dir.error()), EISDIR);
}

TEST_P(Beneath, ModesOfNewFilesAndFoldersAndReplacedFiles) {
  // With the umask at 0 the modes on disk are exactly those asked for. It belongs to the whole
  // process, so the old one is put back below.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(WriteFileBeneath(root_.string(), "new/deeper/file", "x"));
  EXPECT_EQ(ModeOf(root_ / "new"), 0700u);
  EXPECT_EQ(ModeOf(root_ / "new" / "deeper"), 0700u);
  EXPECT_EQ(ModeOf(root_ / "new" / "deeper" / "file"), 0600u);
  ASSERT_TRUE(WriteFileBeneath(root_.string(), "named/file", "x", {.file_mode = 0644, .dir_mode = 0755, .write = {}}));
  EXPECT_EQ(ModeOf(root_ / "named"), 0755u);
  EXPECT_EQ(ModeOf(root_ / "named" / "file"), 0644u);
  ::chmod((root_ / "a.txt").c_str(), 0640);
  // Asks for 0644, but the existing file's 0640 must win.
  ASSERT_TRUE(WriteFileBeneath(root_.string(), "a.txt", "y", {.file_mode = 0644, .dir_mode = 0700, .write = {}}));
  EXPECT_EQ(ModeOf(root_ / "a.txt"), 0640u);
  ::umask(old_mask);

  // WriteFileAtomic opens the folder directly, so the openat2 switch has no effect on this part.
  ASSERT_TRUE(WriteFileAtomic((root_ / "plain").string(), "z"));
  EXPECT_EQ(Get(root_ / "plain"), "z");
}

// Bool() supplies false and true; the lambda turns them into readable test name endings.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, Beneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

}  // namespace
}  // namespace pelto::base
