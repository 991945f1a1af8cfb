/*
 * Runs the import service against a temporary folder, a clock the tests set by hand and an
 * ingestion object that records its calls. The tests check both sides of an import: what lies in
 * the uploads folder afterwards and what ingestion was given. They also pin the exact error texts,
 * the URL encoding, cancellation and the names under which the binder offers the service.
 */
#include "main/internal/file_processor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace pelto::main {
namespace {

namespace fs = std::filesystem;

// Calls are recorded before the failure switch is looked at, so failed calls count too. File ids
// follow the number of requests: the first is "file-1". The mutex covers only the recording; the
// tests read the vectors directly once the service call has returned.
class FakeIngestion : public Ingestion {
 public:
  base::Result<ProcessFileResponse> ProcessFile(const base::Ctx& ctx, const ProcessFileRequest& r) override {
    std::lock_guard lock(mu);
    requests.push_back(r);
    deadlines.push_back(ctx.deadline());
    if (fail_process) return base::Fail("failed to load file: unsupported");
    return ProcessFileResponse{.FileID = "file-" + std::to_string(requests.size()),
                               .DocumentID = "doc-1",
                               .GlobalFileID = "global-1",
                               .Processing = false};
  }
  base::Status DeleteFile(const base::Ctx&, const std::string& id) override {
    std::lock_guard lock(mu);
    deleted.push_back(id);
    // An id that starts with "bad" fails, which lets one list mix successes and failures.
    if (id.starts_with("bad")) return base::Fail("sql: no rows in result set");
    return base::Ok();
  }
  void SetLanguageModel(std::shared_ptr<orvane::LanguageModel>) override {}
  std::mutex mu;
  std::vector<ProcessFileRequest> requests;
  std::vector<std::optional<base::TimePoint>> deadlines;  // of the contexts ingestion ran under
  std::vector<std::string> deleted;
  bool fail_process = false;
};

// The service's base folder is deliberately not created in SetUp, because tests check when the
// service itself creates it. The clock lambda reads now_ at each call, so a test moves time by
// assigning to it.
class FileProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src");
    ingestion_ = std::make_shared<FakeIngestion>();
    svc_ = std::make_unique<FileProcessorService>(ingestion_, (dir_ / "files").string(), [this] { return now_; });
  }
  std::string Source(const std::string& name, const std::string& text) {
    auto p = dir_ / "src" / name;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // service opens the file.
    std::ofstream(p) << text;
    return p.string();
  }
  static std::string Read(const fs::path& p) {
    // A missing file reads as an empty string, so comparing with non-empty text also proves that
    // the file exists.
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Declared first and so destroyed last, after the service that works inside the folder.
  testkit::TempDir dir_{"import"};
  std::int64_t now_ = 1700000000123;
  std::shared_ptr<FakeIngestion> ingestion_;
  std::unique_ptr<FileProcessorService> svc_;
  base::Ctx ctx_ = base::Ctx::Background();
};

TEST_F(FileProcessorTest, CopiesIntoUploadsAndHandsTheCopyOn) {
  auto src = Source("report.pdf", "PDF");
  auto r = svc_->ProcessFileFromPath(ctx_, src);
  ASSERT_TRUE(r) << r.error().message();
  fs::path copy = dir_ / "files" / "uploads" / "1700000000123-report.pdf";
  EXPECT_EQ(Read(copy), "PDF");
  EXPECT_EQ(r->RelativeURL, "/files/uploads/1700000000123-report.pdf");
  EXPECT_EQ(r->Filename, "report.pdf");
  EXPECT_EQ(r->FileID, "file-1");
  ASSERT_EQ(ingestion_->requests.size(), 1u);
  const auto& req = ingestion_->requests[0];
  EXPECT_EQ(req.file_path, copy.string());
  EXPECT_EQ(req.source, copy.string());
  EXPECT_EQ(req.filename, "report.pdf");
  EXPECT_TRUE(req.enable_rag);
  EXPECT_FALSE(req.is_shared);
  // The JSON text shows that empty chunk ids and a false processing flag are left out of the
  // reply.
  EXPECT_EQ(base::ToJsonText(*r),
            R"({"fileId":"file-1","documentId":"doc-1","globalFileId":"global-1","relativeUrl":"/files/uploads/1700000000123-report.pdf","filename":"report.pdf"})");
}

TEST_F(FileProcessorTest, UploadsFolderModeIsSetOnlyWhenCreated) {
  // The mode given to mkdir is cut by the process umask, so the test fixes it: 0755 less 022 is
  // still 0755, while a umask of 077 would give 0700.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(svc_->ProcessFileFromPath(ctx_, Source("a.txt", "a")));
  EXPECT_EQ(fs::status(dir_ / "files" / "uploads").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  // A folder the user narrowed stays as it is.
  fs::permissions(dir_ / "files" / "uploads", static_cast<fs::perms>(0700));
  now_ += 1;
  ASSERT_TRUE(svc_->ProcessFileFromPath(ctx_, Source("b.txt", "b")));
  EXPECT_EQ(fs::status(dir_ / "files" / "uploads").permissions() & fs::perms::all, static_cast<fs::perms>(0700));
  ::umask(mask);
}

// The URL is encoded, but the file on disk and the returned filename keep the raw name. The cases
// cover a space, characters with a meaning of their own in URLs, the percent sign itself and UTF-8
// of two and three bytes per character.
TEST_F(FileProcessorTest, UrlEncodesEachSegment) {
  struct Case {
    std::string name, url_tail;
  } cases[] = {
      {"a b.txt", "a%20b.txt"},
      {"x#1?.md", "x%231%3F.md"},
      {"100%.csv", "100%25.csv"},
      {"résumé.pdf", "r%C3%A9sum%C3%A9.pdf"},
      {"日本.txt", "%E6%97%A5%E6%9C%AC.txt"},
  };
  for (const auto& c : cases) {
    // The expected URL and path are built from now_, so each case has its own stamp.
    now_ += 10;
    auto r = svc_->ProcessFileFromPath(ctx_, Source(c.name, "x"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->RelativeURL, fmt::format("/files/uploads/{}-{}", now_, c.url_tail));
    EXPECT_EQ(r->Filename, c.name);  // the base name itself is kept unchanged
    EXPECT_TRUE(fs::exists(dir_ / "files" / "uploads" / fmt::format("{}-{}", now_, c.name)));
  }
}

// The clock stands still, so both imports start at ...123. The second finds that name taken and
// moves to ...124. Source overwrites the same source file in between, which shows that the first
// result is a real copy.
TEST_F(FileProcessorTest, SameNameInTheSameMillisecondNeverOverwrites) {
  auto first = svc_->ProcessFileFromPath(ctx_, Source("same.txt", "one"));
  auto second = svc_->ProcessFileFromPath(ctx_, Source("same.txt", "two"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->RelativeURL, second->RelativeURL);
  EXPECT_EQ(Read(dir_ / "files" / "uploads" / "1700000000123-same.txt"), "one");
  EXPECT_EQ(Read(dir_ / "files" / "uploads" / "1700000000124-same.txt"), "two");
}

// The order matters: the check that no folder was created holds only while no import has got past
// the early tests.
TEST_F(FileProcessorTest, Failures) {
  auto rel = svc_->ProcessFileFromPath(ctx_, "docs/a.txt");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "path must be absolute: docs/a.txt");

  auto missing = svc_->ProcessFileFromPath(ctx_, (dir_ / "src" / "nope.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file does not exist: " + (dir_ / "src" / "nope.txt").string());
  EXPECT_FALSE(fs::exists(dir_ / "files"));  // nothing created

  // A source that cannot be read to its end leaves no half copy behind.
  fs::create_directories(dir_ / "src" / "folder.txt");
  // A directory opens for reading but fails at the first read, when the destination already
  // exists. This reaches the unlink branch without a faulty disk.
  auto partial = svc_->ProcessFileFromPath(ctx_, (dir_ / "src" / "folder.txt").string());
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().message().starts_with("failed to copy file: read ")) << partial.error().message();
  EXPECT_TRUE(fs::is_empty(dir_ / "files" / "uploads"));

  // A copy whose ingestion fails stays.
  ingestion_->fail_process = true;
  auto failed = svc_->ProcessFileFromPath(ctx_, Source("b.txt", "b"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to process file: failed to load file: unsupported");
  EXPECT_TRUE(fs::exists(dir_ / "files" / "uploads" / "1700000000123-b.txt"));

  // Ingestion is looked for before any folder is made, so the base folder of this service must not
  // appear.
  FileProcessorService none(nullptr, (dir_ / "other").string());
  auto absent = none.ProcessFileFromPath(ctx_, Source("c.txt", "c"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "failed to process file: file ingestion is not part of this build");
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

// An import in flight at shutdown stops copying and never reaches ingestion, which may
// already have lost its database.
TEST_F(FileProcessorTest, ImportRunsUnderTheCallersContext) {
  // The hour is long enough not to run out during the test; it is there to give the context a
  // deadline that can be compared with the one ingestion saw.
  auto [limited, stop] = base::WithTimeout(ctx_, std::chrono::hours(1));
  ASSERT_TRUE(svc_->ProcessFileFromPath(limited, Source("a.txt", "a")));
  ASSERT_EQ(ingestion_->deadlines.size(), 1u);
  EXPECT_EQ(ingestion_->deadlines[0], limited.deadline()) << "ingestion runs under the caller's context";

  stop();
  // The text fills four buffers of 128 KiB, but the context is already cancelled, so the copy ends
  // after the first read with nothing written. The destination had been created by then and must
  // be gone again.
  auto cut = svc_->ProcessFileFromPath(limited, Source("b.txt", std::string(512 * 1024, 'b')));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "failed to copy file: context canceled");
  // The cause can still be recognised through the "failed to copy file" wrapping.
  EXPECT_TRUE(cut.error().Is(base::kErrCanceled));
  EXPECT_FALSE(fs::exists(dir_ / "files" / "uploads" / "1700000000123-b.txt")) << "no partial copy is left";
  // The single request is the one from the first import.
  EXPECT_EQ(ingestion_->requests.size(), 1u);
}

// The id after the failing one is still tried, and the message counts failures against all ids
// given.
TEST_F(FileProcessorTest, RemoveFilesTriesEveryIdAndNamesFailures) {
  EXPECT_TRUE(svc_->RemoveFiles(ctx_, {}));
  auto st = svc_->RemoveFiles(ctx_, {"a", "bad-1", "c"});
  EXPECT_EQ(ingestion_->deleted, (std::vector<std::string>{"a", "bad-1", "c"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to delete 1 of 3 files: bad-1 (sql: no rows in result set)");
}

TEST_F(FileProcessorTest, PageBinding) {
  binder::Binder b;
  BindService(b, svc_.get());
  auto r = b.CallByName(base::Ctx::Background(), "main.FileProcessorService.ProcessFileFromPath",
                        base::Json::array({Source("p.txt", "p")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["relativeUrl"], "/files/uploads/1700000000123-p.txt");
  auto rm = b.CallByName(base::Ctx::Background(), "main.FileProcessorService.RemoveFiles", *base::ParseJson(R"(["bad"])"));
  ASSERT_FALSE(rm);
  // The name is registered even though a call to it is answered with an error.
  EXPECT_TRUE(b.Has(binder::MethodId("main.FileProcessorService.SetLanguageModel")));
}

}  // namespace
}  // namespace pelto::main
