#include "unpack/unpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "unpack/internal/beneath.h"
#include "unpack/testing/archive_writer.h"

namespace pelto::unpack {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ArchiveEntry;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every case runs over both ways of opening folders: openat2 (where the kernel has it)
// and the O_NOFOLLOW walk of kernels without it.
class UnpackTest : public ::testing::TestWithParam<internal::Walk> {
 protected:
  // The destination sits two folders down, so an escape has somewhere to land.
  void SetUp() override { fs::create_directories(out()); }
  fs::path out() const { return dir_ / "p" / "q" / "out"; }

  base::Result<Report> Extract(const std::vector<ArchiveEntry>& entries, const Options& options = {.strip_components = 1},
                               const std::string& kind = ".tar.gz") {
    auto file = dir_ / ("a" + kind);
    auto written = testing::WriteArchive(file, entries);
    EXPECT_TRUE(written) << written.error().message();
    auto report = internal::ExtractWith(file.string(), out().string(), options, GetParam());
    fs::remove(file);
    return report;
  }

  // Everything under the test's folder that is not inside the destination, by name, links
  // not followed.
  std::vector<std::string> Outside() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      const auto rel = e.path().lexically_relative(out());
      if (rel.empty() || *rel.begin() == "..") found.push_back(e.path().lexically_relative(dir_.path()).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::vector<std::string> RefusedNames(const Report& report) {
    std::vector<std::string> names;
    for (const auto& r : report.refused) names.push_back(r.name + ": " + r.reason);
    return names;
  }

  testkit::TempDir dir_{"unpack"};
};

INSTANTIATE_TEST_SUITE_P(Walks, UnpackTest, ::testing::Values(internal::Walk::kAuto, internal::Walk::kNoFollow),
                         [](const auto& info) { return info.param == internal::Walk::kAuto ? "Openat2" : "NoFollow"; });

// Links that each look inside by their text, chained: "a" is the destination itself, so
// "a/x" -> ".." would point above it, "x/z" -> ".." above that, and "x/z/deep.txt" would
// land two folders above the destination.
TEST_P(UnpackTest, ChainedLinksWriteNothingOutside) {
  auto report = Extract({
      {.name = "top/a", .kind = ArchiveEntry::kSymlink, .link = "."},
      {.name = "top/a/x", .kind = ArchiveEntry::kSymlink, .link = ".."},
      {.name = "top/x/z", .kind = ArchiveEntry::kSymlink, .link = ".."},
      {.name = "top/x/z/deep.txt", .content = "escaped"},
  });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(Outside(), ElementsAre("p", "p/q"));
  EXPECT_THAT(RefusedNames(*report), ElementsAre("top/a/x: its path runs through a link or a file",
                                                 "top/x/z/deep.txt: its path runs through a link or a file"));
  // What stays is inside: "a" is the destination, "x/z" its folder "x"'s parent.
  EXPECT_EQ(fs::read_symlink(out() / "a"), ".");
  EXPECT_EQ(fs::read_symlink(out() / "x" / "z"), "..");
  EXPECT_FALSE(fs::exists(out() / "deep.txt"));
}

// Links whose text stays inside but whose resolution, through other links, does not; and
// links that lead nowhere. Each is removed once everything is out.
TEST_P(UnpackTest, LinksAreJudgedWhereTheyLeadOnceResolved) {
  auto report = Extract({
      {.name = "top/lib/libreal.so", .content = "ELF"},
      {.name = "top/self", .kind = ArchiveEntry::kSymlink, .link = "."},
      {.name = "top/up", .kind = ArchiveEntry::kSymlink, .link = "self/.."},  // the destination's parent
      {.name = "top/deep", .kind = ArchiveEntry::kSymlink, .link = "lib/../self/../.."},
      {.name = "top/via", .kind = ArchiveEntry::kSymlink, .link = "up/q"},  // through a removed link
      {.name = "top/later", .kind = ArchiveEntry::kSymlink, .link = "libfuture.so"},  // made after it
      {.name = "top/nowhere", .kind = ArchiveEntry::kSymlink, .link = "missing.so"},
      {.name = "top/loop1", .kind = ArchiveEntry::kSymlink, .link = "loop2"},
      {.name = "top/loop2", .kind = ArchiveEntry::kSymlink, .link = "loop1"},
      {.name = "top/abs", .kind = ArchiveEntry::kSymlink, .link = "/etc/passwd"},
      {.name = "top/lib/libllama.so", .kind = ArchiveEntry::kSymlink, .link = "libreal.so"},
      {.name = "top/lib/chain.so", .kind = ArchiveEntry::kSymlink, .link = "../self/lib/libllama.so"},
      {.name = "top/libfuture.so", .content = "ELF"},
  });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(Outside(), ElementsAre("p", "p/q"));
  EXPECT_EQ(Read(out() / "lib/libllama.so"), "ELF");
  EXPECT_EQ(Read(out() / "lib/chain.so"), "ELF");
  EXPECT_EQ(Read(out() / "later"), "ELF");
  for (const char* gone : {"up", "deep", "via", "nowhere", "loop1", "loop2", "abs"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / gone))) << gone;
  }
  EXPECT_THAT(RefusedNames(*report),
              ElementsAre("top/abs: its target leaves the folder", "top/up: its target leaves the folder or is missing",
                          "top/deep: its target leaves the folder or is missing",
                          "top/via: its target leaves the folder or is missing",
                          "top/nowhere: its target leaves the folder or is missing",
                          "top/loop1: its target leaves the folder or is missing",
                          "top/loop2: its target leaves the folder or is missing"));
}

TEST_P(UnpackTest, EntriesLandBelowTheDestinationOrAreLeftOut) {
  // Something in the way outside, which an escape would overwrite.
  std::ofstream(dir_ / "p" / "victim") << "untouched";
  auto report = Extract({
      {.name = "top/", .kind = ArchiveEntry::kDir, .mode = 0755},
      {.name = "top/sub/file.txt", .content = "deep", .mode = 04777},
      {.name = "whole.txt", .content = "kept whole"},
      {.name = "top/../../victim", .content = "overwritten"},
      {.name = "top//etc/abs.txt", .content = "no"},
      {.name = "top/sub/up", .kind = ArchiveEntry::kSymlink, .link = "../whole.txt"},
      {.name = "top/sub/up", .content = "written through the link"},
      {.name = "top/hard", .kind = ArchiveEntry::kHardlink, .link = "top/sub/file.txt"},
      {.name = "top/hard-link", .kind = ArchiveEntry::kHardlink, .link = "top/sub/up"},
      {.name = "top/hard-out", .kind = ArchiveEntry::kHardlink, .link = "top/../../victim"},
      {.name = "top/fifo", .kind = ArchiveEntry::kFifo},
      {.name = "top/d/", .kind = ArchiveEntry::kDir, .mode = 0500},
  });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->entries, 12);
  EXPECT_EQ(Read(dir_ / "p" / "victim"), "untouched");
  EXPECT_THAT(Outside(), ElementsAre("p", "p/q", "p/victim"));
  EXPECT_EQ(Read(out() / "sub/file.txt"), "deep");
  EXPECT_EQ(fs::status(out() / "sub/file.txt").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(out() / "d").permissions() & fs::perms::mask, fs::perms(0700));
  EXPECT_EQ(Read(out() / "whole.txt"), "kept whole");
  EXPECT_EQ(Read(out() / "sub/up"), "kept whole");
  EXPECT_EQ(Read(out() / "hard"), "deep");
  EXPECT_FALSE(fs::exists(out() / "etc"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "hard-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "fifo")));
  EXPECT_THAT(RefusedNames(*report),
              ElementsAre("top/../../victim: its path climbs out of the folder", "top//etc/abs.txt: its path is absolute",
                          "top/sub/up: a link of that name exists",
                          "top/hard-link: its target is no file unpacked before",
                          "top/hard-out: its target leaves the folder", "top/fifo: not a file, folder or link"));
}

TEST_P(UnpackTest, ZipLimitsAndBrokenArchives) {
  auto zip = Extract({{.name = "release/", .kind = ArchiveEntry::kDir}, {.name = "release/llama.dll", .content = "MZ"}},
                     {.strip_components = 1}, ".zip");
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(Read(out() / "llama.dll"), "MZ");
  EXPECT_THAT(zip->refused, IsEmpty());

  auto kept = Extract({{.name = "t/a", .content = "whole path"}}, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(Read(out() / "t/a"), "whole path") << "nothing stripped by default";

  struct Case {
    std::vector<ArchiveEntry> entries;
    Options options;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{{.name = "t/a"}, {.name = "t/b"}, {.name = "t/c"}}, {.max_entries = 2}, "archive holds more than 2 entries"},
           {{{.name = "t/big", .content = std::string(1000, 'x')}},
            {.max_bytes = 999},
            "archive unpacks to more than 999 bytes"},
       }) {
    auto got = Extract(c.entries, c.options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }

  std::ofstream(dir_ / "junk.tar.gz") << "this is not gzip";
  auto junk = internal::ExtractWith((dir_ / "junk.tar.gz").string(), out().string(), {}, GetParam());
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().message(), StartsWith("failed to create gzip reader: "));
  auto missing = internal::ExtractWith((dir_ / "none.zip").string(), out().string(), {}, GetParam());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to open archive: open "));
}

}  // namespace
}  // namespace pelto::unpack
