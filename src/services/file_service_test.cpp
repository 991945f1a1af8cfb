/*
 * Runs a FileService over a real temporary folder and checks both its answers and what is left on
 * disk. The files folder sits one level inside the temporary one, so files planted beside it show
 * whether a key or a link got out. GoogleTest builds a new fixture for each test, so no files
 * carry over between them. Many error texts are compared whole, which pins the wording and the
 * order in which errors are wrapped. The umask and the file-size limit belong to the whole
 * process, so the tests that change them put them back right after the upload that needs them.
 */
#include "services/file_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binder/binder.h"
#include "logger/logger.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates the parent folders and replaces what the file held. The stream is a temporary, so it is
// flushed and closed before the function returns and the bytes are visible to the next call.
void Put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as "", the same as an empty one; a test that expects "" needs
// a second check that the file exists.
std::string Get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Joined(const testkit::LogCapture& logs) {
  std::string out;
  for (const auto& m : logs.messages()) out += m + "\n";
  return out;
}

// The permission bits without the file type. The struct starts zeroed, so a failed stat gives 0
// and cannot match an expected mode.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Members are initialised in the order declared: base_ is built from dir_, and svc_ from base_, so
// that order must stay. The folder itself is made in the constructor body, after all three.
class FileServiceTest : public ::testing::Test {
 protected:
  FileServiceTest() { fs::create_directories(base_); }
  testkit::TempDir dir_{"files"};
  fs::path base_ = dir_ / "files";
  FileService svc_{base_.string()};
};

// Takes each valid key through upload, both reads, deletion and a read after deletion, and each
// invalid key through the same entry points. The ".." rule applies after cleaning: "x/../y"
// becomes "y" and passes, while "a..b" keeps its dots and is refused.
TEST_F(FileServiceTest, KeysAreCheckedByEveryOperationThatTouchesAFile) {
  const struct {
    std::string key;
    const char* file;  // below the folder; null for an invalid key
  } cases[] = {
      {"a..b", nullptr},  {"../x", nullptr},           {"/abs", nullptr}, {"C:x", nullptr},
      {"", nullptr},      {"NUL", "NUL"},              {"nested/ok", "nested/ok"},
      {"a\\b", "a/b"},    {"x/../y", "y"},             {"deep/er/still/f.png", "deep/er/still/f.png"},
  };
  // A file beside the folder that "../x" would name.
  Put(dir_ / "x", "outside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.file == nullptr) {
      const std::string want = "invalid local file path: " + c.key;
      // "aGk=" is Base64 for "hi". The data is decoded before the key is looked at, so it has to
      // be valid here for the key's refusal to be the error that comes back.
      EXPECT_EQ(svc_.UploadMedia(c.key, base::Json("aGk=")).error().message(), want);
      EXPECT_EQ(svc_.GetFileByteArray(c.key).error().message(), want);
      EXPECT_EQ(svc_.GetFileContent(c.key).error().message(), want);
      EXPECT_EQ(svc_.DeleteFile(c.key).error().message(), "failed to delete 1 files: " + want);
      continue;
    }
    const fs::path path = base_ / c.file;
    // The answer is the key as it was passed, not its cleaned form: "a\b" comes back with its
    // backslash although the file is written at "a/b".
    ASSERT_EQ(svc_.UploadMedia(c.key, base::Json("aGk=")).value_or("failed"), c.key);
    EXPECT_EQ(Get(path), "hi");
    EXPECT_EQ(svc_.GetFileByteArray(c.key).value_or(base::Bytes{}), base::AsBytes("hi"));
    EXPECT_EQ(svc_.GetFileContent(c.key).value_or(""), "hi");
    EXPECT_TRUE(svc_.DeleteFile(c.key).has_value());
    EXPECT_FALSE(fs::exists(path));
    auto again = svc_.GetFileByteArray(c.key);
    ASSERT_FALSE(again.has_value());
    // A missing file is not a path that leads out, so the error from the open comes through
    // unchanged instead of as an invalid key.
    EXPECT_EQ(again.error().message(), fmt::format("open {}: No such file or directory", path.string()));
  }
  EXPECT_EQ(Get(dir_ / "x"), "outside");
  EXPECT_FALSE(fs::exists(dir_ / "abs"));

  // "." names the folder itself: valid, but it holds no file to read or replace.
  EXPECT_EQ(svc_.GetFileContent(".").error().message(), fmt::format("read {}: Is a directory", base_.string()));

  // Building a path only joins and cleans.
  EXPECT_EQ(svc_.CreatePreSignedUrl("../x"), (dir_ / "x").string());
  EXPECT_EQ(svc_.CreatePreSignedUrlForPreview("a\\b//c/./d"), (base_ / "a/b/c/d").string());
}

// "out" and "key-link" point outside the folder, "in" points to a folder within it. The outside
// file must survive with its content, and nothing new may appear beside it.
TEST_F(FileServiceTest, LinksNeverLeadOutOfTheFolder) {
  Put(dir_ / "secret" / "key.txt", "secret");
  Put(base_ / "inner" / "doc.txt", "inner");
  fs::create_directory_symlink(dir_ / "secret", base_ / "out");
  fs::create_symlink(dir_ / "secret" / "key.txt", base_ / "key-link");
  fs::create_directory_symlink("inner", base_ / "in");

  // The two keys reach different checks when deleted. For "out/key.txt" opening the parent folder
  // "out" already fails; for "key-link" the parent is the files folder itself, so the refusal
  // comes from the test on the link's target.
  for (const std::string key : {"out/key.txt", "key-link"}) {
    const std::string want = "invalid local file path: " + key;
    EXPECT_EQ(svc_.GetFileContent(key).error().message(), want);
    EXPECT_EQ(svc_.GetFileByteArray(key).error().message(), want);
    EXPECT_EQ(svc_.DeleteFile(key).error().message(), "failed to delete 1 files: " + want);
  }
  EXPECT_EQ(svc_.UploadMedia("out/new.bin", std::string_view("x")).error().message(),
            "invalid local file path: out/new.bin");
  EXPECT_FALSE(fs::exists(dir_ / "secret" / "new.bin"));
  EXPECT_EQ(Get(dir_ / "secret" / "key.txt"), "secret");

  // A link that stays inside is followed.
  EXPECT_EQ(svc_.GetFileContent("in/doc.txt").value_or(""), "inner");
}

// A folder of the key swapped with a link to an outside folder, over and over, while the
// page reads and uploads through it: nothing outside is read or written.
TEST_F(FileServiceTest, RacingLinkSwapReadsAndWritesNothingOutside) {
  testkit::LogCapture logs;
  Put(dir_ / "outside" / "doc.txt", "outside");
  Put(base_ / "d" / "doc.txt", "inside");
  fs::create_directory_symlink(dir_ / "outside", base_ / "swap");
  std::atomic<bool> stop{false};
  // The exchange is atomic, so "d" exists at each moment, either as the real folder or as the link
  // to the outside one. A remove followed by a create would leave gaps in which calls fail merely
  // because the name is missing.
  std::thread swapper([&] {
    const std::string a = (base_ / "d").string(), b = (base_ / "swap").string();
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int outside = 0;
  // Calls may fail while "d" is the link, so failures are not counted and upload results are
  // dropped; what counts is outside content being returned. The remainder keeps the uploads to 20
  // names: round 23 writes "d/up3.bin" again.
  for (int i = 0; i < 3000; ++i) {
    auto got = svc_.GetFileContent("d/doc.txt");
    if (got && *got == "outside") ++outside;
    (void)svc_.UploadMedia(fmt::format("d/up{}.bin", i % 20), std::string_view("uploaded"));
  }
  // The flag must be set before the join, or the swapper would loop on and the join would never
  // return.
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "outside")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"doc.txt"});
}

// A FIFO without a writer blocks a plain open for reading, so a lost check would show up as a
// hanging test, not a failed comparison. The "open" and "read" prefixes tell the two reading paths
// apart.
TEST_F(FileServiceTest, ReadsRefuseFifosWithoutWaiting) {
  ASSERT_EQ(::mkfifo((base_ / "pipe").c_str(), 0600), 0);
  // Keys are opened beneath the folder (base::OpenFileBeneath), absolute paths read by base::RealFileSystem.
  const std::string pipe = (base_ / "pipe").string();
  EXPECT_EQ(svc_.GetFileContent("pipe").error().message(), fmt::format("open {}: not a regular file", pipe));
  EXPECT_EQ(svc_.GetFileByteArray("pipe").error().message(), fmt::format("open {}: not a regular file", pipe));
  EXPECT_EQ(svc_.ReadFileFromAbsolutePath(pipe).error().message(), fmt::format("read {}: not a regular file", pipe));
}

// A disk that fills part way through an overwrite (here a file-size limit of the
// process, which fails the write as a full disk does): the old file stays whole and no
// temporary file is left.
TEST_F(FileServiceTest, FailedOverwriteKeepsTheOldFile) {
  // The sizes must keep their order: the old 100000 bytes fit under the 143360-byte limit, while
  // the new 2 << 20 = 2097152 bytes pass it part way through the write.
  const std::string old_bytes(100000, 'o');
  ASSERT_TRUE(svc_.UploadMedia("img/kept.bin", std::string_view(old_bytes)));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default. With the signal ignored,
  // the write returns an error that the service can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowering the soft limit alone leaves the hard limit in place, so the saved value can be
  // restored without privileges.
  small.rlim_cur = 143360;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = svc_.UploadMedia("img/kept.bin", std::string_view(std::string(2 << 20, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith(fmt::format("failed to write file {}: write {}: ",
                                                                      (base_ / "img/kept.bin").string(),
                                                                      (base_ / "img/kept.bin").string())));
  const std::string now = Get(base_ / "img/kept.bin");
  // Compared inside EXPECT_TRUE so that a failure prints a size and not 100000 characters.
  EXPECT_TRUE(now == old_bytes) << "the old file now holds " << now.size() << " bytes";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base_ / "img")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kept.bin"});
}

// Three of the four keys fail, each differently: an invalid key, a missing file, and a folder that
// still holds a file. "gone" comes after two failures and must still be removed.
TEST_F(FileServiceTest, DeleteFilesGoesOnAndReportsTheFirstFailure) {
  testkit::LogCapture logs;
  Put(base_ / "keep" / "f", "x");
  Put(base_ / "gone", "x");
  auto st = svc_.DeleteFiles({"../x", "missing", "gone", "keep"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to delete 3 files: invalid local file path: ../x");
  EXPECT_FALSE(fs::exists(base_ / "gone"));
  EXPECT_TRUE(fs::exists(base_ / "keep" / "f"));
  EXPECT_THAT(Joined(logs), HasSubstr(fmt::format("Failed to delete file {}: remove {}: No such file or directory",
                                                 (base_ / "missing").string(), (base_ / "missing").string())));
  // "keep" is first tried as a file, and the "is a directory" failure leads to a second try as a
  // folder. The logged reason is the one from that second try.
  EXPECT_THAT(Joined(logs), HasSubstr(fmt::format("remove {}: Directory not empty", (base_ / "keep").string())));

  st = svc_.DeleteFiles({"../x", "missing"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to delete 2 files: invalid local file path: ../x");
  EXPECT_TRUE(svc_.DeleteFiles({}).has_value());
}

// Text without "://" passes through untouched, even a drive path with backslashes. For URLs the
// query and fragment are dropped, percent escapes are decoded and one leading "/" is removed. Two
// inputs give "": a URL with no path, whose "/" is stripped, and one with an unclosed bracket,
// which fails to parse and is logged.
TEST_F(FileServiceTest, UrlsBecomeKeys) {
  testkit::LogCapture logs;
  const struct {
    std::string in, want;
  } cases[] = {
      {"uploads/a.png", "uploads/a.png"},
      {"C:\\files\\a.png", "C:\\files\\a.png"},
      {"http://127.0.0.1:34115/files/uploads/a.png", "files/uploads/a.png"},
      {"wails://localhost/files/my%20file%E4%B8%AD.png", "files/my file中.png"},
      {"https://example.test/a/b.png?x=1#frag", "a/b.png"},
      {"https://example.test", ""},
      {"http://[::1/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(svc_.GetKeyFromFullUrl(c.in), c.want) << c.in;
  EXPECT_THAT(Joined(logs), HasSubstr("Failed to parse URL http://[::1/x: "));
  EXPECT_EQ(svc_.GetFullFileUrl(""), "");
  EXPECT_EQ(svc_.GetFullFileUrl("uploads/a.png"), "uploads/a.png");
  EXPECT_EQ(svc_.GetFullFileUrl("http://h/files/x.png"), "files/x.png");

  EXPECT_EQ(svc_.UploadContent("a.txt", "x").error().message(), "uploadContent not implemented");
  EXPECT_THAT(Joined(logs), HasSubstr("UploadContent not implemented for path: a.txt"));
  EXPECT_FALSE(fs::exists(base_ / "a.txt"));
}

TEST_F(FileServiceTest, UploadMediaWritesDecodedBytes) {
  testkit::LogCapture logs;
  // With no umask the modes on disk can be compared exactly; a mask of 077, for example, could
  // turn 0755 into 0700.
  const mode_t old = ::umask(0);
  EXPECT_EQ(svc_.UploadMedia("img/new/empty.png", base::Json("")).value_or("failed"), "img/new/empty.png");
  ::umask(old);
  EXPECT_EQ(Get(base_ / "img/new/empty.png"), "");
  EXPECT_EQ(Mode(base_ / "img"), 0755u);
  EXPECT_EQ(Mode(base_ / "img/new"), 0755u);
  // Also proves that the empty file exists, since Get answers "" for a missing one too.
  EXPECT_EQ(Mode(base_ / "img/new/empty.png"), 0644u);
  EXPECT_THAT(Joined(logs), HasSubstr("File uploaded successfully: empty.png (size: 0 bytes, hash: "
                                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)"));

  // The old content is longer than the three new bytes, so a write that did not replace the whole
  // file would leave a tail.
  Put(base_ / "img" / "a.png", "old and longer");
  EXPECT_TRUE(svc_.UploadMedia("img/a.png", base::Json("bmV3")).has_value());
  EXPECT_EQ(Get(base_ / "img" / "a.png"), "new");

  auto bad = svc_.UploadMedia("img/b.png", base::Json("not base64!"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to decode base64 data: illegal base64 data"));
  EXPECT_FALSE(fs::exists(base_ / "img" / "b.png"));

  // A file where a folder is needed.
  Put(base_ / "flat", "x");
  // The blocked folder is an ordinary failure, not a way out, so it gets the "failed to create
  // directory" prefix instead of the invalid-key text.
  EXPECT_EQ(svc_.UploadMedia("flat/c.png", std::string_view("x")).error().message(),
            fmt::format("failed to create directory {0}: open {0}: Not a directory", (base_ / "flat").string()));
}

// UploadMedia has two overloads and the binding picks the one taking JSON, so page data of any
// type reaches the service. Its own type check, not the binder, answers for values that are not
// strings.
TEST_F(FileServiceTest, PageCallsThroughTheBinder) {
  binder::Binder b;
  BindFileService(b, &svc_);
  auto call = [&](std::string_view method, base::Json args) {
    return b.CallByName(base::Ctx::Background(), fmt::format("pelto/services.FileService.{}", method), args);
  };
  const struct {
    base::Json data;
    const char* type;
  } bad[] = {{42, "number"}, {base::Json::array({1, 2}), "array"}, {base::Json::object(), "object"},
             {true, "boolean"}, {nullptr, "null"}};
  for (const auto& c : bad) {
    auto r = call("UploadMedia", base::Json::array({"k.bin", c.data}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("unsupported buffer type: {}", c.type));
  }
  // "/w==" decodes to the single byte 0xFF. As a byte array it returns to the page as the same
  // Base64 text; as file content it is invalid UTF-8, and the dump shows the three bytes of
  // U+FFFD.
  ASSERT_TRUE(call("UploadMedia", base::Json::array({"k.bin", "/w=="})).has_value());
  EXPECT_EQ(call("GetFileByteArray", base::Json::array({"k.bin"})).value(), base::Json("/w=="));
  // Invalid UTF-8 reaches the page as replacement characters.
  EXPECT_EQ(base::Dump(call("GetFileContent", base::Json::array({"k.bin"})).value()), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(call("GetKeyFromFullUrl", base::Json::array({"http://h/files/k.bin"})).value(), base::Json("files/k.bin"));
}

TEST_F(FileServiceTest, ReadFileFromAbsolutePath) {
  Put(dir_ / "abs.txt", "abs");
  EXPECT_EQ(svc_.ReadFileFromAbsolutePath((dir_ / "abs.txt").string()).value_or(base::Bytes{}), base::AsBytes("abs"));
  // A relative path fails before the file system is asked, even when it exists.
  fs::current_path(dir_.path());
  EXPECT_EQ(svc_.ReadFileFromAbsolutePath("abs.txt").error().message(), "path must be absolute: abs.txt");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(svc_.ReadFileFromAbsolutePath(missing).error().message(), "file does not exist: " + missing);
  // A folder passes the existence check, so this error comes from the read itself.
  EXPECT_EQ(svc_.ReadFileFromAbsolutePath(dir_.string()).error().message(), fmt::format("read {}: Is a directory", dir_.string()));
}

}  // namespace
}  // namespace pelto::services
