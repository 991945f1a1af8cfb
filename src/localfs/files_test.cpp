/*
 * Runs Service against real files in a temporary folder, with FaultyFs in between to make chosen
 * paths fail. Most tests build a small tree, call one operation and compare both the returned
 * structure and the files left on disk. Tables of cases cover the boundaries of line ranges,
 * replacements, searches and glob patterns. Several checks compare serialized JSON, which pins
 * field order and whether an empty result appears as null, as an empty list or not at all. The
 * last two tests call the free functions for content types and Windows file times without touching
 * the disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <sys/stat.h>

#include "base/json.h"
#include "localfs/service.h"
#include "localfs/testing/faulty_fs.h"
#include "testkit/temp_dir.h"

namespace pelto::localfs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FaultyFs;
using testing::JsonText;

// No test here cancels it, so walks end by themselves or when a search reaches its limit.
const base::Ctx kCtx = base::Ctx::Background();

// Binary mode keeps "\r\n" and zero bytes exactly as given. The stream is a temporary, so the file
// is closed and complete before the next statement runs.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as the empty string, so an expected "" does not prove that
// the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts breaks between lines and none at the end, so Lines(1, 100) has exactly 100 lines by the
// service's count, and Lines(10, 12) equals what a read of that range returns.
std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}line {}", i == from ? "" : "\n", i);
  return out;
}

// Accepts "Z" as well as a numeric offset, and an optional fraction, because the times are
// formatted in the zone of the machine running the test.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");

// GoogleTest creates a new fixture for every test, so faults and files set up in one do not reach
// another.
class FilesTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"localfs"};
  // Has to be declared before svc_, which keeps its address: members are built in this order and
  // destroyed in reverse.
  FaultyFs faulty_;
  Service svc_{ServiceOptions{.fs = &faulty_}};
  std::string At(std::string_view rel) const { return (dir_.path() / rel).string(); }
};

// Each case rewrites the same file and reads it with one range. The counts follow from lines being
// breaks plus one: "a\nb\n" has 3, and an empty selection still has 1. In the negative case {-4,
// -2} the start is first raised to 1 and then lowered to the end, giving {-2, -2}.
TEST_F(FilesTest, ReadFileSelectsLines) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::int64_t>> loc;
    std::string content;
    // The range after clamping, which is what the caller gets back instead of the one requested.
    std::vector<std::int64_t> want_loc;
    // `lines` counts within the selected content, `total_lines` within the whole file.
    std::int64_t lines, total_lines;
  } cases[] = {
      {"two ended lines, whole", "a\nb\n", std::nullopt, "a\nb\n", {1, 3}, 3, 3},
      {"a range past both ends is the whole", "a\nb\n", std::vector<std::int64_t>{0, 200}, "a\nb\n", {1, 3}, 3, 3},
      {"a start past the end gives the last line", Lines(1, 100), std::vector<std::int64_t>{300, 400}, "line 100",
       {100, 100}, 1, 100},
      {"a start after the end gives the end line", Lines(1, 100), std::vector<std::int64_t>{10, 5}, "line 5", {5, 5}, 1,
       100},
      {"a middle range", Lines(1, 100), std::vector<std::int64_t>{10, 12}, Lines(10, 12), {10, 12}, 3, 100},
      {"the empty file", "", std::nullopt, "", {1, 1}, 1, 1},
      {"an end below the first line selects nothing", "a\nb", std::vector<std::int64_t>{3, 0}, "", {0, 0}, 1, 2},
      {"one number only reads as an end of 0", "a\nb", std::vector<std::int64_t>{5}, "", {0, 0}, 1, 2},
      {"a negative end", "a\nb", std::vector<std::int64_t>{-4, -2}, "", {-2, -2}, 1, 2},
      {"\r stays with its line", "a\r\nb\r\n", std::vector<std::int64_t>{1, 1}, "a\r", {1, 1}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(At("notes.MD"), c.text);
    auto r = svc_.ReadFile(kCtx, LocalReadFileParams{.path = At("notes.MD"), .loc = c.loc});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->loc, c.want_loc);
    EXPECT_EQ(r->char_count, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(r->line_count, c.lines);
    EXPECT_EQ(r->total_char_count, static_cast<std::int64_t>(c.text.size()));
    EXPECT_EQ(r->total_line_count, c.total_lines);
    EXPECT_EQ(r->filename, "notes.MD");
    // The upper-case "MD" in the file name checks that the extension is compared without regard to
    // case.
    EXPECT_EQ(r->file_type, "text/markdown");
    EXPECT_TRUE(std::regex_match(r->modified_time, kTime)) << r->modified_time;
    // Equality is exact because both fields are copies of one formatted string.
    EXPECT_EQ(r->created_time, r->modified_time);
  }
}

TEST_F(FilesTest, ReadFailuresAndReadFiles) {
  Write(At("a.txt"), "first");
  Write(At("c.txt"), "third");
  auto missing = svc_.ReadFile(kCtx, LocalReadFileParams{.path = At("b.txt")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read file: open " + At("b.txt") + ": No such file or directory");

  // The text of this file can be read and only its information fails, which reaches the second
  // error path of ReadFile, after the content is loaded.
  faulty_.unstatable.insert(At("c.txt"));
  auto unstatable = svc_.ReadFile(kCtx, LocalReadFileParams{.path = At("c.txt")});
  ASSERT_FALSE(unstatable);
  EXPECT_THAT(unstatable.error().message(), StartsWith("failed to stat file: stat "));
  // Needed for the next call, which expects c.txt to be read normally.
  faulty_.unstatable.clear();

  // The missing path sits between two good ones, to show that a failure neither ends the loop nor
  // shifts later results.
  auto all = svc_.ReadFiles(kCtx, LocalReadFilesParams{.paths = {At("a.txt"), At("b.txt"), At("c.txt")}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].content, "first");
  EXPECT_EQ(all[2].content, "third");
  // The failed path keeps its name and nothing else.
  EXPECT_EQ(JsonText(all[1]),
            R"({"content":"","filename":"b.txt","fileType":"","charCount":0,"lineCount":0,"totalCharCount":0,)"
            R"("totalLineCount":0,"loc":[0,0],"createdTime":"0001-01-01T00:00:00Z","modifiedTime":"0001-01-01T00:00:00Z"})");
}

// Endless and blocking files are refused before a read; a file over the cap fails without
// being read whole. Capped at 1,000 bytes here.
TEST_F(FilesTest, ReadsRefuseNonRegularAndOversizedFiles) {
  // A second service over the same file system, so that the cap can be small without affecting the
  // fixture's own service.
  Service small{ServiceOptions{.fs = &faulty_, .max_read_bytes = 1000}};
  // Nothing ever writes to this pipe, so an attempt to read from it would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(At("pipe").c_str(), 0600), 0);
  // The pair pins the boundary: exactly 1000 bytes are accepted and 1001 are refused.
  Write(At("fits.txt"), std::string(1000, 'a'));
  Write(At("big.txt"), std::string(1001, 'a'));
  struct Case {
    std::string path;
    std::string want;  // the error text; empty: read
  } cases[] = {
      {"/dev/zero", "failed to read file: read /dev/zero: not a regular file"},
      {At("pipe"), "failed to read file: read " + At("pipe") + ": not a regular file"},
      {At("big.txt"), "failed to read file: read " + At("big.txt") + ": file is larger than 1000 bytes"},
      {At("fits.txt"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = small.ReadFile(kCtx, LocalReadFileParams{.path = c.path});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->total_char_count, 1000);
      // Skips the edit below, which is expected to fail for the refused files.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // EditFile reads under the same cap and uses the same prefix, so the expected text is shared
    // with ReadFile.
    auto edit = small.EditFile(kCtx, EditLocalFileParams{.file_path = c.path, .old_string = "a", .new_string = "b"});
    ASSERT_TRUE(edit.error);
    EXPECT_EQ(edit.value.error, c.want);
  }
  // The refused edit must leave the file complete, neither cut to the cap nor changed.
  EXPECT_EQ(Slurp(At("big.txt")), std::string(1001, 'a'));
}

TEST_F(FilesTest, ListFiles) {
  Write(At("box/b.json"), "{}");
  Write(At("box/a/inner.txt"), "x");
  Write(At("box/noext"), "12345");
  Write(At("box/hidden"), "");
  // The folder still lists this name; just the later lookup of its information fails.
  faulty_.unstatable.insert(At("box/hidden"));

  // The doubled slash at the end must not show up in the returned paths, which are compared with
  // At("box/a") below.
  auto items = svc_.ListFiles(kCtx, ListLocalFileParams{.path = At("box") + "//"});
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 3u);  // the entry whose information cannot be read is left out
  // The indexes below depend on the listing being in name order: a, b.json, noext.
  EXPECT_EQ((*items)[0].name, "a");
  EXPECT_EQ((*items)[0].path, At("box/a"));
  EXPECT_EQ((*items)[0].type, "directory");
  EXPECT_TRUE((*items)[0].is_directory);
  EXPECT_EQ((*items)[0].content_type, "");
  EXPECT_EQ((*items)[1].content_type, "application/json");
  EXPECT_EQ((*items)[2].size, 5);
  EXPECT_EQ((*items)[2].content_type, "application/octet-stream");

  // Parsed again to look at the keys themselves, since a field that is left out and an empty one
  // look alike in the structure.
  auto j = base::ParseJson(JsonText((*items)[0]));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  // contentType and metadata are left out when empty.
  EXPECT_THAT(keys, ElementsAre("name", "path", "size", "type", "isDirectory", "createdTime", "modifiedTime",
                                "lastAccessTime"));
  EXPECT_TRUE(std::regex_match((*j)["lastAccessTime"].get<std::string>(), kTime));
  // Fixes the place of contentType between isDirectory and createdTime when it is present.
  EXPECT_THAT(JsonText((*items)[1]), HasSubstr(R"("isDirectory":false,"contentType":"application/json","createdTime")"));

  // An empty folder is a success with an empty list, unlike a name search without matches, which
  // serializes as null.
  fs::create_directories(At("void"));
  auto none = svc_.ListFiles(kCtx, ListLocalFileParams{.path = At("void")});
  ASSERT_TRUE(none);
  EXPECT_EQ(JsonText(*none), "[]");

  auto missing = svc_.ListFiles(kCtx, ListLocalFileParams{.path = At("nowhere")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read directory: open " + At("nowhere") + ": No such file or directory");
}

TEST_F(FilesTest, WriteFile) {
  // Neither parent folder exists yet, so this also covers their creation.
  auto made = svc_.WriteFile(kCtx, WriteLocalFileParams{.path = At("new/deeper/out.txt"), .content = "héllo\n"});
  EXPECT_FALSE(made.error);
  EXPECT_EQ(JsonText(made.value),
            fmt::format(R"({{"path":"{}","success":true,"message":"File written successfully"}})", At("new/deeper/out.txt")));
  EXPECT_EQ(Slurp(At("new/deeper/out.txt")), "héllo\n");
  // umask can be read only by setting it, so it is set to 0 and put back at once. The mode checks
  // below then hold under whatever mask the test was started with.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(At("new/deeper")).permissions()), 0755 & ~mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(At("new/deeper/out.txt")).permissions()), 0644 & ~mask);

  // Writing an empty text over an existing file must empty it, not leave the earlier content.
  auto empty = svc_.WriteFile(kCtx, WriteLocalFileParams{.path = At("new/deeper/out.txt"), .content = ""});
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(Slurp(At("new/deeper/out.txt")), "");

  // The folder exists and the fault applies to the write, so the failure comes from the second
  // step of WriteFile.
  faulty_.unwritable.insert(At("full.txt"));
  auto full = svc_.WriteFile(kCtx, WriteLocalFileParams{.path = At("full.txt"), .content = "x"});
  ASSERT_TRUE(full.error);
  const std::string sys = "write " + At("full.txt") + ": No space left on device";
  EXPECT_EQ(full.error->message(), sys);  // the bare system error
  EXPECT_FALSE(full.value.success);
  // The message in the value has a prefix, while the error beside it and the one from ToResult do
  // not. Callers may rely on either form, so both are pinned.
  EXPECT_EQ(full.value.error, "failed to write file: " + sys);
  EXPECT_EQ(full.ToResult().error().message(), sys);

  // A plain file takes the place of the parent folder, so creating the folder fails and no write
  // is tried. The result still names the requested path.
  Write(At("plain"), "file, not a folder");
  auto under_file = svc_.WriteFile(kCtx, WriteLocalFileParams{.path = At("plain/x.txt"), .content = "x"});
  ASSERT_TRUE(under_file.error);
  EXPECT_EQ(JsonText(under_file.value),
            fmt::format(R"({{"path":"{}","success":false,"message":"","error":"failed to create directory: mkdir {}: Not a directory"}})",
                        At("plain/x.txt"), At("plain")));
}

// In "äb" the first character takes two bytes, so the result "XäXbX" with 3 replacements shows
// that insertion goes by character and not by byte. "aaaa" gives "bb" because the search resumes
// after each match.
TEST_F(FilesTest, EditFile) {
  struct Case {
    const char* name;
    std::string text;
    EditLocalFileParams params;
    std::string want_text;
    // Compared on success; the failure branch expects 0 in the JSON text.
    std::int64_t replacements;
    const char* error;  // the call's error, nullptr when it succeeds
  } cases[] = {
      {"first occurrence only", "one two one", {.old_string = "one", .new_string = "1"}, "1 two one", 1, nullptr},
      {"all occurrences", "one two one", {.old_string = "one", .new_string = "1", .replace_all = true}, "1 two 1", 2,
       nullptr},
      {"non-overlapping", "aaaa", {.old_string = "aa", .new_string = "b", .replace_all = true}, "bb", 2, nullptr},
      {"absent text leaves the file alone", "one two", {.old_string = "three", .new_string = "3"}, "one two", 0,
       "old_string not found in file"},
      {"empty old text inserts at the start", "äb", {.old_string = "", .new_string = "X"}, "Xäb", 1, nullptr},
      {"empty old text, all: around every character", "äb", {.old_string = "", .new_string = "X", .replace_all = true},
       "XäXbX", 3, nullptr},
      {"empty old text on an empty file", "", {.old_string = "", .new_string = "X", .replace_all = true}, "X", 1,
       nullptr},
  };
  // Not const, because the file path is known only at run time and is filled in for each case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(At("edit.txt"), c.text);
    c.params.file_path = At("edit.txt");
    auto r = svc_.EditFile(kCtx, c.params);
    // Checked before the outcome, so failing cases also prove that the file kept its text.
    EXPECT_EQ(Slurp(At("edit.txt")), c.want_text);
    if (c.error != nullptr) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), c.error);
      EXPECT_EQ(JsonText(r.value), fmt::format(R"({{"success":false,"replacements":0,"error":"{}"}})", c.error));
    } else {
      EXPECT_FALSE(r.error);
      EXPECT_EQ(JsonText(r.value), fmt::format(R"({{"success":true,"replacements":{}}})", c.replacements));
    }
  }

  // The bare error and the prefixed text are compared with each other, so the two cannot drift
  // apart.
  auto missing = svc_.EditFile(kCtx, {.file_path = At("none.txt"), .old_string = "a", .new_string = "b"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "open " + At("none.txt") + ": No such file or directory");
  EXPECT_EQ(missing.value.error, "failed to read file: " + missing.error->message());

  Write(At("edit.txt"), "keep");
  // The read still works for this path, so the edit is computed and fails at the write.
  faulty_.unwritable.insert(At("edit.txt"));
  auto unwritable = svc_.EditFile(kCtx, {.file_path = At("edit.txt"), .old_string = "keep", .new_string = "x"});
  ASSERT_TRUE(unwritable.error);
  EXPECT_EQ(unwritable.value.error, "failed to write file: " + unwritable.error->message());
  EXPECT_EQ(Slurp(At("edit.txt")), "keep");
}

TEST_F(FilesTest, SearchFilesByName) {
  // The root's own name contains "read", which is why it comes first in the results below.
  const std::string root = At("ReadRoot");
  Write(root + "/readme.md", "");
  Write(root + "/Readers/list.txt", "");
  // Holds the keyword in the middle of the name and in capitals, two levels down.
  Write(root + "/Readers/deep/ALREADY.txt", "");
  Write(root + "/other/Übersicht.md", "");
  Write(root + "/other/unread.bin", "");
  Write(root + "/locked/readable-name.txt", "");
  // Its contents cannot be listed, yet the folder itself is still visited, as the search for
  // "LOCK" shows further down.
  faulty_.unreadable.insert(root + "/locked");

  // Turns an absent result into an empty list, so the tests that care about absence look at the
  // optional itself.
  auto names = [](const std::optional<std::vector<LocalFileItem>>& items) {
    std::vector<std::string> out;
    if (items) {
      for (const auto& i : *items) out.push_back(i.path);
    }
    return out;
  };
  auto found = svc_.SearchFiles(kCtx, {.keywords = "READ", .directory = root});
  // Depth first, names in order, the root itself first; the locked folder's contents
  // are skipped.
  EXPECT_THAT(names(found), ElementsAre(root, root + "/Readers", root + "/Readers/deep/ALREADY.txt",
                                        root + "/other/unread.bin", root + "/readme.md"));
  ASSERT_TRUE(found);
  EXPECT_TRUE((*found)[1].is_directory);
  EXPECT_EQ((*found)[4].content_type, "text/markdown");

  // The capital Ü is beyond ASCII, so this name takes the full Unicode lowering instead of the
  // short path.
  EXPECT_THAT(names(svc_.SearchFiles(kCtx, {.keywords = "übersicht", .directory = root})),
              ElementsAre(root + "/other/Übersicht.md"));
  EXPECT_THAT(names(svc_.SearchFiles(kCtx, {.keywords = "LOCK", .directory = root})), ElementsAre(root + "/locked"));

  EXPECT_FALSE(svc_.SearchFiles(kCtx, {.keywords = "zzz", .directory = root}));
  // A missing start folder gives the same absent result as a search without matches, with no
  // error.
  EXPECT_FALSE(svc_.SearchFiles(kCtx, {.keywords = "read", .directory = At("missing")}));
  EXPECT_EQ(JsonText(svc_.SearchFiles(kCtx, {.keywords = "zzz", .directory = root})), "null");
}

TEST_F(FilesTest, MoveAndRename) {
  Write(At("one.txt"), "1");
  Write(At("three.txt"), "3");
  Write(At("blocker"), "a file where a folder should be");
  // One item for each outcome: a move that needs new folders, a missing source, and a destination
  // whose parent is a plain file. The failing items follow the good one to show that each is
  // judged by itself.
  auto results = svc_.MoveFiles(kCtx, {.items = {{.old_path = At("one.txt"), .new_path = At("to/sub/one.txt")},
                                                 {.old_path = At("two.txt"), .new_path = At("to/two.txt")},
                                                 {.old_path = At("three.txt"), .new_path = At("blocker/three.txt")}}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(JsonText(results[0]),
            fmt::format(R"({{"sourcePath":"{}","newPath":"{}","success":true}})", At("one.txt"), At("to/sub/one.txt")));
  EXPECT_EQ(Slurp(At("to/sub/one.txt")), "1");
  // The failed item has no newPath in its JSON; that field is filled in after a successful rename
  // only.
  EXPECT_EQ(JsonText(results[1]),
            fmt::format(R"({{"sourcePath":"{}","success":false,"error":"failed to move file: rename {} {}: No such file or directory"}})",
                        At("two.txt"), At("two.txt"), At("to/two.txt")));
  EXPECT_THAT(results[2].error, StartsWith("failed to create destination directory: mkdir " + At("blocker")));
  // Creating the destination folder failed first, so the source must still be in place. The rename
  // below depends on it.
  EXPECT_TRUE(fs::exists(At("three.txt")));

  auto renamed = svc_.RenameFile(kCtx, {.path = At("three.txt"), .new_name = "drei.txt"});
  EXPECT_FALSE(renamed.error);
  // The new name lands in the folder of the old path.
  EXPECT_EQ(renamed.value.new_path, At("drei.txt"));
  EXPECT_TRUE(renamed.value.success);
  EXPECT_EQ(Slurp(At("drei.txt")), "3");

  auto failed = svc_.RenameFile(kCtx, {.path = At("gone.txt"), .new_name = "x.txt"});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "rename " + At("gone.txt") + " " + At("x.txt") + ": No such file or directory");
  EXPECT_EQ(JsonText(failed.value),
            fmt::format(R"({{"newPath":"","success":false,"error":"failed to rename file: {}"}})", failed.error->message()));
}

TEST_F(FilesTest, GrepContent) {
  const std::string root = At("g");
  Write(root + "/a.txt", "foo\nbar foo\nbaz\r\nFOO\r\n");
  Write(root + "/b.md", "nothing\nfoo again");
  Write(root + "/sub/c.txt", "Straße FOO\n");
  // The length is passed explicitly because the data begins with a zero byte. The literal is split
  // after \x01 because the 'f' that follows would otherwise be read as another hex digit.
  Write(root + "/sub/bin.dat", std::string("\0\x01" "foo\xff", 6));
  Write(root + "/sub/locked.txt", "foo");
  // Contains the pattern, so reading it would raise the expected total of 4 to 5.
  faulty_.unreadable.insert(root + "/sub/locked.txt");

  struct Case {
    const char* name;
    GrepContentParams params;
    // Absent when nothing is listed, which covers count mode as well as searches that find
    // nothing.
    std::optional<std::vector<std::string>> matches;
    std::int64_t total;
  };
  const std::string a = root + "/a.txt", b = root + "/b.md", c = root + "/sub/c.txt", bin = root + "/sub/bin.dat";
  using V = std::vector<std::string>;
  // The limit works differently by mode. With "o" and a limit of 2 the search ends inside a.txt,
  // and the total is 2 as well. With a limit of 1, count mode still reports 4 lines, and the file
  // mode still lists 3 files and counts them rather than lines.
  Case cases[] = {
      {"lines without numbers", {.pattern = "foo", .path = root},
       V{a + ":foo", a + ":bar foo", b + ":foo again", bin + ":" + std::string("\0\x01" "foo\xff", 6)}, 4},
      {"lines with numbers", {.pattern = "foo", .path = root, .glob = "*.txt", .line_numbers = true},
       V{a + ":1:foo", a + ":2:bar foo"}, 2},
      {"\\r kept in the line", {.pattern = "baz", .path = root}, V{a + ":baz\r"}, 1},
      {"simple case mapping: ß is not ss", {.pattern = "STRASSE", .path = root, .ignore_case = true}, std::nullopt, 0},
      {"ignoring case", {.pattern = "straße foo", .path = root, .ignore_case = true, .line_numbers = true},
       V{c + ":1:Straße FOO"}, 1},
      {"ignoring case keeps the original line", {.pattern = "foo", .path = root, .glob = "a.*", .ignore_case = true},
       V{a + ":foo", a + ":bar foo", a + ":FOO\r"}, 3},
      {"count", {.pattern = "foo", .path = root, .output_mode = "count"}, std::nullopt, 4},
      {"count ignores the limit", {.pattern = "foo", .path = root, .output_mode = "count", .head_limit = 1},
       std::nullopt, 4},
      {"each file once", {.pattern = "foo", .path = root, .output_mode = "files_with_matches", .head_limit = 1},
       V{a, b, bin}, 3},
      {"the limit stops the whole search", {.pattern = "o", .path = root, .head_limit = 2},
       V{a + ":foo", a + ":bar foo"}, 2},
      {"one file", {.pattern = "foo", .path = b, .line_numbers = true}, V{b + ":2:foo again"}, 1},
      {"the empty pattern matches every line", {.pattern = "", .path = c, .line_numbers = true},
       V{c + ":1:Straße FOO", c + ":2:"}, 2},
      {"a malformed glob matches nothing", {.pattern = "foo", .path = root, .glob = "[a"}, std::nullopt, 0},
      {"a missing path", {.pattern = "foo", .path = root + "/nope"}, std::nullopt, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    GrepContentResult r = svc_.GrepContent(kCtx, tc.params);
    // Holds for all cases, including the malformed glob and the missing path.
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.matches, tc.matches);
    EXPECT_EQ(r.total_matches, tc.total);
  }
  EXPECT_EQ(JsonText(svc_.GrepContent(kCtx, {.pattern = "foo", .path = root, .output_mode = "count"})),
            R"({"success":true,"matches":null,"total_matches":4})");
}

// The search looks for candidates by one byte of the pattern and compares from there:
// occurrences at either end of the file, overlapping ones and near misses.
TEST_F(FilesTest, GrepFindsTheTextWhereverItLies) {
  // For "aab" the byte searched for is the 'b' at index 2: in "aaab" it is found at offset 3, and
  // the comparison starts at 1 and succeeds. For "xyz" in "abc xy" the 'z' is absent from the
  // range where it could lie, so nothing is compared.
  struct Case {
    const char* name;
    std::string content, pattern;
    std::optional<std::vector<std::string>> lines;
  } cases[] = {
      {"at the start", "qz first\nsecond", "qz", std::vector<std::string>{"1:qz first"}},
      {"at the very end", "first\nthe end qz", "qz", std::vector<std::string>{"2:the end qz"}},
      {"after near misses", "zq zq qz", "qz", std::vector<std::string>{"1:zq zq qz"}},
      {"overlapping a false start", "aaab", "aab", std::vector<std::string>{"1:aaab"}},
      {"the rare byte first", "a zebra\nzebu", "zebra", std::vector<std::string>{"1:a zebra"}},
      {"longer than the file", "xyz", "xyzw", std::nullopt},
      {"cut off by the end", "abc xy", "xyz", std::nullopt},
      {"a line each", "qz\nqz\n", "qz", std::vector<std::string>{"1:qz", "2:qz"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string file = At("find.txt");
    Write(file, tc.content);
    // The path is a file and not a folder, so the walk consists of that single visit and the
    // results carry the path as given.
    GrepContentResult r = svc_.GrepContent(kCtx, {.pattern = tc.pattern, .path = file, .line_numbers = true});
    std::optional<std::vector<std::string>> want;
    if (tc.lines) {
      // Creates an empty list to fill. Cases without expected lines keep the optional absent,
      // which is not equal to an empty list.
      want.emplace();
      for (const auto& l : *tc.lines) want->push_back(file + ":" + l);
    }
    EXPECT_EQ(r.matches, want);
  }
}

// Ignoring case lowers ASCII-only texts (and ASCII needles) on a fast path; it must find
// exactly what full Unicode lower-casing finds, including the two characters that lower
// to ASCII letters.
TEST_F(FilesTest, GrepIgnoringCaseMatchesUnicodeLowerCasing) {
  const std::string root = At("gi");
  // '@' and '[' are the neighbours of 'A' and 'Z', and adding 0x20 to them gives '`' and '{'.
  // Lowering one too many would make the second line match the patterns meant for the third. Runs
  // of eight put each character at every position within a word.
  Write(root + "/a.txt", "Hello WORLD, hello world and HELLO WORLD again\n@@@@@@@@[[[[[[[[\n````````{{{{{{{{\nAZAZAZAZ|\n");
  // Holds both special characters, so this file goes through the full Unicode lowering even for an
  // ASCII pattern.
  Write(root + "/b.txt", "\u0130STANBUL\nistanbul\n300 \u212A\n");
  // Has capitals beyond ASCII but neither special character: "abc" is found on the fast path,
  // while the Greek pattern needs the full lowering.
  Write(root + "/c.txt", "\u03a3\u039f\u03a6\u0399\u0391 ABC\n");
  // Ends in 0xc1, which equals 'A' once its top bit is dropped. The length is explicit because of
  // the zero byte inside.
  Write(root + "/d.bin", std::string("\xff\xfe" "ABC\0\x80Istanbul\xc1", 16));
  const std::string a = root + "/a.txt", b = root + "/b.txt", c = root + "/c.txt", d = root + "/d.bin";
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string pattern;
    std::optional<V> matches;
  } cases[] = {
      {"a long ASCII line", "hello world again", V{a + ":1:Hello WORLD, hello world and HELLO WORLD again"}},
      {"'@' stays as it is", "`", V{a + ":3:````````{{{{{{{{"}},
      {"'[' stays as it is", "{", V{a + ":3:````````{{{{{{{{"}},
      {"A and Z are lowered", "azazazaz|", V{a + ":4:AZAZAZAZ|"}},
      {"dotted capital I lowers to i", "istanbul",
       V{b + ":1:\u0130STANBUL", b + ":2:istanbul", d + ":1:" + std::string("\xff\xfe" "ABC\0\x80Istanbul\xc1", 16)}},
      {"the Kelvin sign lowers to k", "300 K", V{b + ":3:300 \u212A"}},
      {"a needle beyond ASCII", "\u03c3\u03bf\u03c6\u03b9\u03b1 abc", V{c + ":1:\u03a3\u039f\u03a6\u0399\u0391 ABC"}},
      {"a binary file", "abc", V{c + ":1:\u03a3\u039f\u03a6\u0399\u0391 ABC", d + ":1:" + std::string("\xff\xfe" "ABC\0\x80Istanbul\xc1", 16)}},
      {"nothing", "hello again", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    GrepContentResult r =
        svc_.GrepContent(kCtx, {.pattern = tc.pattern, .path = root, .ignore_case = true, .line_numbers = true});
    // The expected lines are in their original spelling, which also checks that lines are taken
    // from the file and not from the lowered copy.
    EXPECT_EQ(r.matches, tc.matches);
  }
}

TEST_F(FilesTest, GlobFiles) {
  const std::string root = At("gl");
  // The name "[x].txt" looks like a character class itself; the escaped pattern in the table has
  // to find it literally. It sorts first because '[' comes before the small letters.
  for (const char* f : {"a.txt", "b.txt", "ab.txt", "c.md", "[x].txt", "sub/d.txt", "sub/e.md", "sub2/f.txt"}) {
    Write(root + "/" + f, "");
  }
  faulty_.unreadable.insert(root + "/sub2");
  struct Case {
    const char* pattern;
    std::vector<std::string> files;  // below root
  } cases[] = {
      {"*.txt", {"[x].txt", "a.txt", "ab.txt", "b.txt"}},
      {"?.txt", {"a.txt", "b.txt"}},
      {"[a-b].txt", {"a.txt", "b.txt"}},
      {"[^a].txt", {"b.txt"}},
      {"\\[x\\].txt", {"[x].txt"}},
      {"*", {"[x].txt", "a.txt", "ab.txt", "b.txt", "c.md", "sub", "sub2"}},
      {"*/*.txt", {"sub/d.txt"}},  // sub2 cannot be read
      {"sub/*", {"sub/d.txt", "sub/e.md"}},
      {"c.md", {"c.md"}},
      {"*.pdf", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = svc_.GlobFiles(kCtx, {.pattern = c.pattern, .path = root});
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> want;
    for (const auto& f : c.files) want.push_back(root + "/" + f);
    EXPECT_EQ(r->files.value_or(std::vector<std::string>{}), want);
    // The list is absent rather than empty when nothing matched, and the JSON below shows it as
    // null.
    EXPECT_EQ(r->files.has_value(), !want.empty());
    EXPECT_EQ(r->total_files, static_cast<std::int64_t>(want.size()));
  }
  EXPECT_EQ(JsonText(*svc_.GlobFiles(kCtx, {.pattern = "*.pdf", .path = root})),
            R"({"success":true,"files":null,"total_files":0})");

  // An open class, a trailing backslash, an empty class in the second path part and an unfinished
  // range. All must fail with the same text, whereas GrepContent accepts a malformed glob and
  // finds nothing.
  for (const char* bad : {"[a", "a\\", "*/[]", "[z-"}) {
    SCOPED_TRACE(bad);
    auto r = svc_.GlobFiles(kCtx, {.pattern = bad, .path = root});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to glob files: syntax error in pattern");
  }
}

// The cases cover capitals, a double extension of which the last part counts, backslashes as
// separators, a dot in a folder name, a name that is all extension, and an unknown extension.
TEST(ContentTypeTest, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"main.CPP", "text/x-c++"},        {"a/b.tar.gz", "application/gzip"},
      {"C:\\docs\\x.Json", "application/json"}, {"dir.d/noext", "application/octet-stream"},
      {"photo.jpeg", "image/jpeg"},      {"page.htm", "text/html"},
      {".md", "text/markdown"},          {"x.unknown", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
}

TEST(FileTimeTest, WindowsFileTimes) {
  using namespace std::chrono;
  EXPECT_EQ(FromWindowsFileTime(116444736000000000), system_clock::time_point{});
  // The difference from the 1970 value is 15778368000000000 ticks, which at 100 ns each is
  // 1577836800 seconds.
  EXPECT_EQ(FromWindowsFileTime(132223104000000000), system_clock::time_point(seconds(1577836800)));  // 2020-01-01
  // One more tick must come out as 100 ns and not be rounded away. The expected value compiles
  // only where nanoseconds convert to the system clock's duration without loss.
  EXPECT_EQ(FromWindowsFileTime(132223104000000001), system_clock::time_point(seconds(1577836800) + nanoseconds(100)));
  EXPECT_EQ(FromWindowsFileTime(0), system_clock::time_point(seconds(-11644473600)));  // 1601-01-01
}

}  // namespace
}  // namespace pelto::localfs
