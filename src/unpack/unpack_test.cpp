/*
 * Checks archive unpacking and the staging-folder swap against real folders in a temporary
 * directory. The unpacking cases build an archive from a list of entries, run it through
 * internal::ExtractWith with the folder walk the test parameter names, then compare what lies in
 * the destination, what lies around it and the refusal lines of the report. A write that escapes
 * thus shows up even when the report looks right. The staging cases follow a folder through
 * creation, drop and Replace, some with a file system that forwards to the real one except for one
 * failing call.
 */
#include "unpack/unpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/forwarding_fs.h"
#include "testkit/temp_dir.h"
#include "unpack/internal/beneath.h"
#include "unpack/testing/archive_writer.h"

namespace pelto::unpack {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ArchiveEntry;

// Follows links, so reading through one also shows where it leads. A file that cannot be opened
// gives "" and no error, so a missing file is noticed only when compared with text that is not
// empty.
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

  // Packs the entries, unpacks them with the walk under test and hands back the result, failed or
  // not, for the caller to judge. Successive calls in one test unpack into the same destination.
  // Passing {} for the options replaces the default here, so nothing is stripped then.
  base::Result<Report> Extract(const std::vector<ArchiveEntry>& entries, const Options& options = {.strip_components = 1},
                               const std::string& kind = ".tar.gz") {
    auto file = dir_ / ("a" + kind);
    auto written = testing::WriteArchive(file, entries);
    // EXPECT, not ASSERT: the ASSERT macros return without a value, which a function returning a
    // Result cannot do.
    EXPECT_TRUE(written) << written.error().message();
    auto report = internal::ExtractWith(file.string(), out().string(), options, GetParam());
    // The archive lies outside the destination, so left in place it would turn up in Outside().
    fs::remove(file);
    return report;
  }

  // Everything under the test's folder that is not inside the destination, by name, links
  // not followed.
  std::vector<std::string> Outside() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      // Compared by text alone: seen from p/q/out, "p/victim" is "../../victim" and counts as
      // outside, while "p/q/out/lib" is "lib" and the destination itself is ".", so neither is
      // listed.
      const auto rel = e.path().lexically_relative(out());
      if (rel.empty() || *rel.begin() == "..") found.push_back(e.path().lexically_relative(dir_.path()).string());
    }
    // Directory iteration has no fixed order; sorting lets the tests compare with a fixed list.
    std::sort(found.begin(), found.end());
    return found;
  }

  // Keeps the order of the report, so comparing with ElementsAre checks the order of refusals as
  // well as their text.
  static std::vector<std::string> RefusedNames(const Report& report) {
    std::vector<std::string> names;
    for (const auto& r : report.refused) names.push_back(r.name + ": " + r.reason);
    return names;
  }

  testkit::TempDir dir_{"unpack"};
};

// Runs each TEST_P once per walk. The suffixes must be distinct and made of letters, digits or
// underscores, or gtest rejects the names.
INSTANTIATE_TEST_SUITE_P(Walks, UnpackTest, ::testing::Values(internal::Walk::kAuto, internal::Walk::kNoFollow),
                         [](const auto& info) { return info.param == internal::Walk::kAuto ? "Openat2" : "NoFollow"; });

// Links that each look inside by their text, chained: "a" is the destination itself, so
// "a/x" -> ".." would point above it, "x/z" -> ".." above that, and "x/z/deep.txt" would
// land two folders above the destination.
TEST_P(UnpackTest, ChainedLinksWriteNothingOutside) {
  // With "top" stripped, "a" becomes a link to the destination and "a/x" is refused for passing
  // through it. So no link "x" exists when "x/z" arrives: "x" is made as a real folder, and "z" in
  // it leads back to the destination. "x/z/deep.txt" is then refused for passing through "z".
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
  // "x/z" leads to the destination itself, so a write that followed it would land here, inside,
  // where Outside() would not show it.
  EXPECT_FALSE(fs::exists(out() / "deep.txt"));
}

// Links whose text stays inside but whose resolution, through other links, does not; and
// links that lead nowhere. Each is removed once everything is out.
TEST_P(UnpackTest, LinksAreJudgedWhereTheyLeadOnceResolved) {
  // From p/q/out, "up" resolves through "self" to p/q, and "deep" goes one folder further, to p.
  // The two loop links lead only to each other and so have no end to resolve to.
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
  // Passes three links: chain.so goes through "self" back to the destination, then to
  // lib/libllama.so, which leads to libreal.so.
  EXPECT_EQ(Read(out() / "lib/chain.so"), "ELF");
  // Its target comes later in the archive, so judging the link when it was made would have removed
  // it as dangling.
  EXPECT_EQ(Read(out() / "later"), "ELF");
  for (const char* gone : {"up", "deep", "via", "nowhere", "loop1", "loop2", "abs"}) {
    // symlink_status looks at the link itself. A plain exists() follows it and would report a
    // dangling link that was left behind as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / gone))) << gone;
  }
  // "abs" comes first although it stands later in the archive: an absolute target is refused while
  // entries are read, the others only in the pass after the last entry, in archive order among
  // themselves.
  EXPECT_THAT(RefusedNames(*report),
              ElementsAre("top/abs: its target leaves the folder", "top/up: its target leaves the folder or is missing",
                          "top/deep: its target leaves the folder or is missing",
                          "top/via: its target leaves the folder or is missing",
                          "top/nowhere: its target leaves the folder or is missing",
                          "top/loop1: its target leaves the folder or is missing",
                          "top/loop2: its target leaves the folder or is missing"));
}

// One archive mixes entries that must land with ones that must not, so a refusal is also shown not
// to stop the entries after it.
TEST_P(UnpackTest, EntriesLandBelowTheDestinationOrAreLeftOut) {
  // Something in the way outside, which an escape would overwrite.
  std::ofstream(dir_ / "p" / "victim") << "untouched";
  // Names are judged after stripping: "top/../../victim" becomes "../../victim", which from
  // p/q/out is the file just written, and "top//etc/abs.txt" becomes "/etc/abs.txt". "whole.txt"
  // has no element to spare and keeps its name. Hard link targets are stripped too, otherwise
  // "top/hard" would not find sub/file.txt.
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
  // Refused entries count too, and so does "top/", of which stripping leaves nothing.
  EXPECT_EQ(report->entries, 12);
  EXPECT_EQ(Read(dir_ / "p" / "victim"), "untouched");
  EXPECT_THAT(Outside(), ElementsAre("p", "p/q", "p/victim"));
  EXPECT_EQ(Read(out() / "sub/file.txt"), "deep");
  // 04777 & 0755 is 0755: the setuid bit and write access for group and others are dropped.
  EXPECT_EQ(fs::status(out() / "sub/file.txt").permissions() & fs::perms::mask, fs::perms(0755));
  // The mask alone would leave 0500. The owner's write bit is there as well, without which an
  // ordinary user could not create files in the folder or empty it.
  EXPECT_EQ(fs::status(out() / "d").permissions() & fs::perms::mask, fs::perms(0700));
  EXPECT_EQ(Read(out() / "whole.txt"), "kept whole");
  // Reads whole.txt through the link, so the second "top/sub/up" entry neither replaced the link
  // nor wrote through it.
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
  // The same helper with another suffix: Extract picks the zip reader by the archive's name.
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
  // Both cases go just past their cap: a third entry where 2 are allowed, and 1000 bytes where 999
  // are.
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

  // Calls ExtractWith directly, since the helper would write a valid archive first. The name ends
  // in ".tar.gz", so the text is taken for gzip and fails at its start.
  std::ofstream(dir_ / "junk.tar.gz") << "this is not gzip";
  auto junk = internal::ExtractWith((dir_ / "junk.tar.gz").string(), out().string(), {}, GetParam());
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().message(), StartsWith("failed to create gzip reader: "));
  auto missing = internal::ExtractWith((dir_ / "none.zip").string(), out().string(), {}, GetParam());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to open archive: open "));
}

// The flat rule of installers that pick single files: only regular files, each straight
// into the destination under the base name the rule gives; nothing else, whatever the
// archive or the rule says.
TEST_P(UnpackTest, FlatRuleWritesOnlyRegularFilesUnderPlainNames) {
  std::ofstream(dir_ / "p" / "victim") << "untouched";
  const FlatRule rule = [](std::string_view name) -> FlatPlace {
    // Two entries share one name so that the later must replace the earlier. The mode differs from
    // both of theirs, 0600 and 0644, which shows that the rule's mode is used.
    if (name == "bin/sd" || name == "build/bin/sd") return {.name = "sd", .mode = 0755};
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "a.so" is kept whole;
    // "lib/deep/libsd.so" gives "libsd.so".
    if (name.ends_with(".so")) return {.name = std::string(name.substr(name.rfind('/') + 1)), .mode = 0644};
    // This and the next three are names the unpacker must turn down even though the rule gave
    // them. Followed, "../victim" would create p/q/victim, which Outside() would list.
    if (name == "t/up") return {.name = "../victim"};
    if (name == "t/dot") return {.name = "."};
    if (name == "t/dotdot") return {.name = ".."};
    if (name == "t/abs") return {.name = "/p/victim"};
    return {};  // README and the like
  };
  for (const std::string kind : {".tar.gz", ".zip"}) {
    SCOPED_TRACE(kind);
    // Both formats unpack into the same destination; files left by the first pass would hide ones
    // the second failed to write.
    fs::remove_all(out());
    fs::create_directories(out());
    std::vector<ArchiveEntry> entries = {
        {.name = "bin/", .kind = ArchiveEntry::kDir},
        {.name = "bin/sd", .content = "first", .mode = 0600},
        {.name = "lib/deep/libsd.so", .content = "ELF", .mode = 04777},
        {.name = "README.md", .content = "read me"},
        {.name = "t/up", .content = "overwritten"},
        {.name = "t/dot", .content = "x"},
        {.name = "t/dotdot", .content = "x"},
        {.name = "t/abs", .content = "x"},
        {.name = "build/bin/sd", .content = "#!/bin/sh\n", .mode = 0644},
    };
    // The rule would give these three a plain name, as they end in ".so", so their refusal comes
    // from their kind and not from their name.
    if (kind == ".tar.gz") {
      entries.push_back({.name = "lib/link.so", .kind = ArchiveEntry::kSymlink, .link = "/p/victim"});
      entries.push_back({.name = "lib/hard.so", .kind = ArchiveEntry::kHardlink, .link = "lib/deep/libsd.so"});
      entries.push_back({.name = "lib/fifo.so", .kind = ArchiveEntry::kFifo});
    }
    auto report = Extract(entries, {.flat = rule}, kind);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_THAT(Outside(), ElementsAre("p", "p/q", "p/victim"));
    EXPECT_EQ(Read(dir_ / "p" / "victim"), "untouched");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("libsd.so", "sd"));
    EXPECT_EQ(Read(out() / "sd"), "#!/bin/sh\n") << "a later entry of the same name replaces an earlier one";
    EXPECT_EQ(fs::status(out() / "sd").permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_EQ(fs::status(out() / "libsd.so").permissions() & fs::perms::mask, fs::perms(0644));
    // README.md and the folder "bin/" are missing here on purpose: an entry the rule gives no
    // name, and a folder, are passed over without a report line.
    std::vector<std::string> want = {"t/up: its name is no plain file name", "t/dot: its name is no plain file name",
                                     "t/dotdot: its name is no plain file name", "t/abs: its name is no plain file name"};
    if (kind == ".tar.gz") {
      for (const char* link : {"lib/link.so", "lib/hard.so", "lib/fifo.so"}) want.push_back(std::string(link) + ": not a regular file");
    }
    EXPECT_EQ(RefusedNames(*report), want);
  }

  // The caps hold under a flat rule too: three entries against 2, then 1000 bytes against 999.
  auto capped = Extract({{.name = "a.so"}, {.name = "b.so"}, {.name = "c.so"}}, {.max_entries = 2, .flat = rule});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "archive holds more than 2 entries");
  auto big = Extract({{.name = "big.so", .content = std::string(1000, 'x')}}, {.max_bytes = 999, .flat = rule});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "archive unpacks to more than 999 bytes");
}

// First a staging folder is dropped without Replace, then a second one takes the place of a folder
// in use.
TEST(Staging, ReplacesTheFolderOnlyWhenAsked) {
  testkit::TempDir dir{"staging"};
  const fs::path folder = dir / "engine" / "bin";
  std::string dropped;
  {
    auto staging = Staging::Beside(folder.string());
    ASSERT_TRUE(staging) << staging.error().message();
    dropped = staging->path();
    // A sibling lies in the same parent folder, which lets Replace work by rename; a rename cannot
    // cross file systems.
    EXPECT_EQ(fs::path(dropped).parent_path(), folder.parent_path());
    EXPECT_THAT(fs::path(dropped).filename().string(), StartsWith(".bin-staging-"));
    EXPECT_EQ(fs::status(dropped).permissions() & fs::perms::mask, fs::perms(0700));
    // Gives the destructor a folder that is not empty, so removal has to take the content along.
    std::ofstream(fs::path(dropped) / "half") << "x";
  }
  EXPECT_FALSE(fs::exists(dropped)) << "a staging folder never used is removed";
  EXPECT_FALSE(fs::exists(folder));

  fs::create_directories(folder);
  std::ofstream(folder / "old") << "old";
  // Appending "" ends the path in a slash. Taken literally, its parent would be the folder itself
  // and the staging folder would land inside the one to be replaced.
  auto staging = Staging::Beside((folder / "").string());
  ASSERT_TRUE(staging);
  std::ofstream(fs::path(staging->path()) / "new") << "new";
  ASSERT_TRUE(staging->Replace());
  EXPECT_EQ(Read(folder / "new"), "new");
  EXPECT_FALSE(fs::exists(folder / "old"));
  // The staging folder was made with 0700; Replace gives it its default mode on the way in.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms(0755));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(folder.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_THAT(beside, ElementsAre("bin")) << "neither the staging folder nor the old one stays";
}

// Lists what lies next to the folder, itself included, so leftovers of a swap show up. The path
// must not end in a slash, or its parent is the folder itself.
std::vector<std::string> Beside(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The swap fails at each of its renames, injected at the file system: the folder in use
// keeps its content, and neither the staging folder nor the one set aside stays.
TEST(Staging, AFailedSwapLeavesTheFolderInUseAsItWas) {
  // Fails the rename whose source ends in `from`: with `vanish` the source is removed
  // first, as a folder that vanishes under the call, else the rename is refused with EBUSY.
  class FailingRename : public testkit::ForwardingFileSystem {
   public:
    FailingRename(std::string from, bool vanish) : from_(std::move(from)), vanish_(vanish) {}
    base::Status Rename(const std::string& f, const std::string& t) const override {
      // Matches the start of the last path element, since the staging folder's name ends in random
      // characters. "bin" does not match ".bin-staging-..." because of the leading dot, so each
      // case hits its own rename.
      if (!fs::path(f).filename().string().starts_with(from_)) return real().Rename(f, t);
      if (!vanish_) return base::Fail(base::FsFailure("rename", f + " " + t, EBUSY));
      // The overload with an error code keeps a failed removal from throwing out of Rename.
      std::error_code ec;
      fs::remove_all(f, ec);
      // The source is gone, so the real rename itself fails with ENOENT, and the error text is the
      // system's own.
      return real().Rename(f, t);
    }

   private:
    std::string from_;
    bool vanish_;
  };
  struct Case {
    std::string name;
    std::string from;  // the rename that fails
    bool vanish;
    std::string error_end;
  };
  const std::vector<Case> cases = {
      {"the folder in use cannot be set aside", "bin", false, ": Device or resource busy"},
      {"the staging folder vanishes before the swap", ".bin-staging-", true, ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir{"staging"};
    const fs::path folder = dir / "bin";
    fs::create_directories(folder);
    std::ofstream(folder / "lib.so") << "working";
    FailingRename files(c.from, c.vanish);
    {
      // `files` is declared outside this block because it must outlive the Staging. The block ends
      // before the last checks so that the destructor has removed the staging folder by then.
      auto staging = Staging::Beside(folder.string(), files);
      ASSERT_TRUE(staging) << staging.error().message();
      // Same file name, other content: reading lib.so afterwards tells which of the two folders is
      // in place.
      std::ofstream(fs::path(staging->path()) / "lib.so") << "half";
      auto replaced = staging->Replace();
      ASSERT_FALSE(replaced);
      // Only the two ends of the message are compared, as the paths between them hold a random
      // name.
      EXPECT_THAT(replaced.error().message(), StartsWith("error replacing " + folder.string() + ": rename "));
      EXPECT_THAT(replaced.error().message(), EndsWith(c.error_end));
    }
    EXPECT_EQ(Read(folder / "lib.so"), "working");
    EXPECT_THAT(Beside(folder), ElementsAre("bin")) << "no staging folder, no folder set aside";
  }
}

// The staging folder goes through the file system it is given: one that cannot make it
// fails with its error, and the folder in use is untouched.
TEST(Staging, AFolderThatCannotBeMadeFailsWithItsError) {
  class NoTempDirs : public testkit::ForwardingFileSystem {
   public:
    base::Result<std::string> MakeTempDir(const std::string& pattern) const override {
      return base::Fail(base::FsFailure("mkdtemp", pattern, ENOSPC));
    }
  };
  testkit::TempDir dir{"staging"};
  const fs::path folder = dir / "bin";
  fs::create_directories(folder);
  NoTempDirs files;
  auto staging = Staging::Beside(folder.string(), files);
  ASSERT_FALSE(staging);
  // The whole text can be compared here: the pattern is reported unfilled, with its XXXXXX,
  // because no folder was made.
  EXPECT_EQ(staging.error().message(),
            "mkdtemp " + (dir / ".bin-staging-XXXXXX").string() + ": No space left on device");
  EXPECT_THAT(Beside(folder), ElementsAre("bin"));
}

}  // namespace
}  // namespace pelto::unpack
