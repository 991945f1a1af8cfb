/*
 * Runs the file service through import, delete and late append, and checks rows, vectors, disk and
 * log after each. The service is built on the first call of Svc(), so a test that needs its own
 * file system or clock passes it there before importing. Image tasks get a body that records the
 * task, signals its start and then waits at a gate, which lets a test look at an enrichment while
 * it is still running. The last test needs no service and checks the stored JSON texts directly.
 */
#include "services/file_processor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "services/rag_processor.h"
#include "types/document.h"
#include "services/testing/ingestion_fixture.h"
#include "testkit/scoped_env.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;
using database::Text;

// A gate a task body waits at until the test opens it (or its context ends).
class Gate {
 public:
  // The gate stays open once opened, so a task that arrives later passes without waiting. The flag
  // changes under the lock, which keeps a waiter from missing the wake-up between its check and
  // its sleep.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when the context ended first.
  bool Wait(const base::Ctx& ctx) {
    // The condition variable knows nothing of the context, so cancellation has to wake it. The
    // registration is made before mu_ is taken and, being declared first, is released after it,
    // because the callback needs mu_ itself.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.done(); });
    // If the gate was opened and the context ended as well, the wait counts as opened.
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events and lets the test wait for a number of them.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Returns at once when `n` events have already happened, so it makes no difference whether the
  // event or the wait comes first. There is no time limit.
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The real file system, but removals fail.
class NoRemoveFs final : public base::FileSystem {
 public:
  base::Result<std::string> ReadFile(const std::string& p, std::size_t max = base::kNoReadLimit) const override {
    return real().ReadFile(p, max);
  }
  base::Status ReadFileInto(const std::string& p, std::string& b, std::size_t max = base::kNoReadLimit) const override {
    return real().ReadFileInto(p, b, max);
  }
  base::Status WriteFile(const std::string& p, std::string_view d, mode_t m) const override { return real().WriteFile(p, d, m); }
  base::Status MkdirAll(const std::string& p, mode_t m) const override { return real().MkdirAll(p, m); }
  base::Result<base::FileInfo> Stat(const std::string& p) const override {
    // Runs before the real call, which lets a test slip an action in at the moment the service
    // asks for a file's size.
    if (on_stat) on_stat();
    return real().Stat(p);
  }
  base::Result<base::FileInfo> Lstat(const std::string& p) const override { return real().Lstat(p); }
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& p) const override { return real().ReadDir(p); }
  base::Status Rename(const std::string& a, const std::string& b) const override { return real().Rename(a, b); }
  base::Status Remove(const std::string& p) const override {
    // Builds the same kind of error a real removal would give, so the logged text reads "remove
    // <path>: Device or resource busy".
    if (fail_remove) return base::Fail(base::FsFailure("remove", p, EBUSY));
    return real().Remove(p);
  }
  // Off by default: a test that needs only the Stat hook keeps working removals.
  bool fail_remove = false;
  std::function<void()> on_stat;

 private:
  static const base::FileSystem& real() { return base::RealFileSystem(); }
};

// Holds the lazily built service and the controls of its image tasks. Tests reach the service
// through Svc() or Import().
class FileProcessorTest : public testing::IngestionFixture {
 protected:
  void SetUp() override {
    IngestionFixture::SetUp();
    // Set before any test body runs, because Svc() copies it into the service's options when it
    // builds the service.
    image_body_ = [this](const base::Ctx& ctx, const EnrichmentTask& t) -> base::Status {
      {
        // The inner block releases mu_ before the wait at the gate; otherwise a test reading
        // tasks_seen_ would block for as long as the task is held.
        std::lock_guard lock(mu_);
        tasks_seen_.push_back(t);
      }
      // Signalled after the task is recorded, so a test that has waited for started_ finds its
      // entry in tasks_seen_.
      started_.Add();
      // Counts only waits ended by the context, which sets a cancelled task apart from one let
      // through by TearDown.
      if (!gate_.Wait(ctx)) cancelled_.Add();
      return base::Ok();
    };
  }
  void TearDown() override {
    // Opens the gate first so that held tasks can return, then destroys the service while the
    // fixture's database and store still exist.
    gate_.Open();
    svc_.reset();
    IngestionFixture::TearDown();
  }
  // `extra` matters only on the call that builds the service; later calls ignore it and return the
  // existing one. The database, loader, stores, base folder and image body are overwritten here,
  // so a test can usefully set just the remaining fields, such as `fs` or `time`.
  FileProcessorService& Svc(FileProcessorConfig extra = {}) {
    if (!svc_) {
      extra.db = db_->DB();
      extra.loader = loader_;
      extra.store = store_;
      extra.embedder = embedder_;
      extra.file_base_dir = files_.string();
      extra.enrichment.image_body = image_body_;
      svc_ = std::make_unique<FileProcessorService>(std::move(extra));
    }
    return *svc_;
  }
  // Imports with retrieval on. A failure is recorded as a test failure and gives an empty
  // response, so the caller's later checks still run.
  ProcessFileResponse Import(const std::string& path, bool shared = false) {
    auto r = Svc().ProcessFile(ctx_, {.file_path = path,
                                      .filename = fs::path(path).filename().string(),
                                      .source = path,
                                      .enable_rag = true,
                                      .is_shared = shared});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ProcessFileResponse{};
  }
  // Adds up the file, document and chunk rows of one file, so 0 means that none of the three is
  // found. Chunks have no file id in this query and are reached through their document.
  std::int64_t RowsOf(const std::string& file_id) {
    return Count("SELECT count(*) FROM files WHERE id = ?", {file_id}) +
           Count("SELECT count(*) FROM documents WHERE file_id = ?", {file_id}) +
           Count("SELECT count(*) FROM chunks c JOIN documents d ON c.document_id = d.id WHERE d.file_id = ?", {file_id});
  }

  // Guards tasks_seen_, which task threads fill while the test reads it.
  std::mutex mu_;
  std::vector<EnrichmentTask> tasks_seen_;
  Gate gate_;
  Counter started_;
  Counter cancelled_;
  EnrichmentBody image_body_;
  std::unique_ptr<FileProcessorService> svc_;
};

TEST_F(FileProcessorTest, TextFileBecomesRowsChunksAndVectors) {
  // Long enough to be split: the check below expects more than one chunk.
  const std::string path = Write("notes.txt", std::string(1500, 'x') + "\n\nreindeer migrate north in spring\n");
  auto r = Import(path);
  // An exact match, so it also shows that the empty chunk list, the empty global id and the false
  // `processing` flag are left out.
  EXPECT_EQ(base::ToJsonText(r), fmt::format(R"({{"fileId":"{}","documentId":"{}"}})", r.FileID, r.DocumentID));
  // Not a shared import, so no hash was computed and the column is NULL.
  EXPECT_EQ(Str("SELECT file_hash FROM files WHERE id = ?", {r.FileID}), "<null>");
  EXPECT_EQ(Str("SELECT file_type FROM files WHERE id = ?", {r.FileID}), "txt");
  EXPECT_EQ(Str("SELECT url FROM files WHERE id = ?", {r.FileID}), path);
  EXPECT_EQ(Str("SELECT source FROM files WHERE id = ?", {r.FileID}), path);
  EXPECT_EQ(Str("SELECT chunking_status FROM files WHERE id = ?", {r.FileID}), "success");
  EXPECT_EQ(Str("SELECT embedding_status FROM files WHERE id = ?", {r.FileID}), "success");
  EXPECT_EQ(Str("SELECT source_type FROM documents WHERE id = ?", {r.DocumentID}), "file");
  EXPECT_EQ(Str("SELECT title FROM documents WHERE id = ?", {r.DocumentID}), "notes.txt");
  const auto chunks = Count("SELECT count(*) FROM chunks WHERE document_id = ?", {r.DocumentID});
  EXPECT_GT(chunks, 1);
  // The chunk rows, the count recorded on the file and the vectors in the store have to agree.
  EXPECT_EQ(Count("SELECT chunk_count FROM files WHERE id = ?", {r.FileID}), chunks);
  EXPECT_EQ(Vectors(r.FileID), chunks);
  auto pages = base::ParseJson(Str("SELECT pages FROM documents WHERE id = ?", {r.DocumentID}));
  ASSERT_TRUE(pages);
  ASSERT_TRUE(pages->is_array());
  EXPECT_EQ(pages->size(), 1u);
  EXPECT_TRUE(Logged("[INFO] Processing file: filename=notes.txt"));
  EXPECT_TRUE(Logged(fmt::format("[INFO] RAG processing completed: file_id={} chunks={}", r.FileID, chunks)));
}

TEST_F(FileProcessorTest, SharedContentTwiceGivesTwoFilesOverOneGlobalRow) {
  // The SHA-256 of the three bytes "abc", a well-known test value.
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto a = Import(Write("a.txt", "abc"), true);
  auto b = Import(Write("b.txt", "abc"), true);
  EXPECT_EQ(a.GlobalFileID, sha_abc);
  EXPECT_EQ(b.GlobalFileID, sha_abc);
  // Sharing content does not merge the files: each import has a row and an id of its own.
  EXPECT_NE(a.FileID, b.FileID);
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE file_hash = ?", {sha_abc}), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM global_files"), 1);
  // The global row keeps the first copy's place.
  EXPECT_EQ(Str("SELECT url FROM global_files"), (files_ / "uploads" / "a.txt").string());
  // The size in bytes of "abc".
  EXPECT_EQ(Count("SELECT size FROM global_files"), 3);
}

// Another ingestion inserts the global row between this one's look-up and its insert:
// both go on, over the one row.
TEST_F(FileProcessorTest, OverlappingSharedIngestionsBothSucceedWithOneGlobalRow) {
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  NoRemoveFs fsys;
  bool raced = false;
  // Stat is first called after the look-up has found no global row and just before the insert.
  // Adding the row here therefore makes the service's insert hit the unique key, as a parallel
  // import would.
  fsys.on_stat = [&] {
    // The service asks for the size a second time for the file row; without this guard the hook
    // would insert again and fail.
    if (raced) return;
    raced = true;
    ASSERT_TRUE(Q().CreateGlobalFile(ctx_, {.HashID = sha_abc, .FileType = "txt", .Size = 3, .Url = "/other/copy"}));
  };
  // Called before Import so that the service is built over this file system.
  Svc({.fs = &fsys});
  auto r = Import(Write("late.txt", "abc"), true);
  EXPECT_TRUE(raced);
  EXPECT_EQ(r.GlobalFileID, sha_abc);
  EXPECT_EQ(Count("SELECT count(*) FROM global_files"), 1);
  // The row that came first is kept as it was, with its own url, and the late import refers to it
  // by hash.
  EXPECT_EQ(Str("SELECT url FROM global_files"), "/other/copy");
  EXPECT_EQ(Str("SELECT file_hash FROM files WHERE id = ?", {r.FileID}), sha_abc);
}

TEST_F(FileProcessorTest, ImageIsAnsweredAtOnceWithItsPlaceholderAndItsTaskQueued) {
  const std::string path = Write("photo.png", "not really a png");
  auto r = Import(path);
  // The response carries no `processing` field even though a task is queued, since the flag keeps
  // its default.
  EXPECT_EQ(base::ToJsonText(r).find("processing"), std::string::npos);
  // The task is held at the gate, so this is the content as the import wrote it.
  EXPECT_EQ(Str("SELECT content FROM documents WHERE id = ?", {r.DocumentID}), "![photo.png](/files/photo.png)\n\n");
  EXPECT_EQ(Count("SELECT count(*) FROM chunks WHERE document_id = ?", {r.DocumentID}), 0);
  // The body runs on a task of its own, so its record may not exist yet when the import returns.
  started_.WaitFor(1);
  std::lock_guard lock(mu_);
  ASSERT_EQ(tasks_seen_.size(), 1u);
  const EnrichmentTask& t = tasks_seen_.front();
  EXPECT_EQ(t.file_path, path);
  EXPECT_EQ(t.filename, "photo.png");
  EXPECT_EQ(t.document_id, r.DocumentID);
  EXPECT_EQ(t.file_id, r.FileID);
  // Image files are not chunked during the import; the flag is handed on for the task to use.
  EXPECT_TRUE(t.enable_rag);
  EXPECT_TRUE(Logged(fmt::format("[INFO] Starting async image processing (hybrid OCR/VL): filename=photo.png document_id={}",
                                 r.DocumentID)));
}

TEST_F(FileProcessorTest, ZipIsStoredWithAnEmptyTypeAndTheLoadersErrorAndNoChunks) {
  // The loader rejects the extension, yet the import succeeds: the reason is kept in the metadata,
  // and an empty type matches none of the follow-ups.
  auto r = Import(Write("bundle.zip", "PK"));
  EXPECT_EQ(Str("SELECT file_type FROM files WHERE id = ?", {r.FileID}), "");
  EXPECT_EQ(Str("SELECT content FROM documents WHERE id = ?", {r.DocumentID}), "<null>");
  auto meta = base::ParseJson(Str("SELECT metadata FROM documents WHERE id = ?", {r.DocumentID}));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["error"], "Failed to detect file type: unsupported file type: .zip");
  EXPECT_EQ(Count("SELECT count(*) FROM chunks WHERE document_id = ?", {r.DocumentID}), 0);
}

TEST_F(FileProcessorTest, DeletingAnUnknownIdSucceedsWithoutTouchingTheStore) {
  // Taken before the service is built. The delete returns as soon as it finds no file row, ahead
  // of the step that removes vectors.
  const auto before = StoreStatements().size();
  EXPECT_TRUE(Svc().DeleteFile(ctx_, "no-such-file"));
  EXPECT_EQ(StoreStatements().size(), before);
}

TEST_F(FileProcessorTest, DeleteRemovesCopyVectorsRowsAndLinks) {
  auto r = Import(Write("gone.txt", "some words to keep for a moment"));
  ASSERT_TRUE(db_->DB()->ExecScript(ctx_, "INSERT INTO knowledge_bases (id, name) VALUES ('kb', 'kb');"));
  // Links the file to a knowledge base. DeleteFile has no step of its own for this table, but the
  // link must not outlive the file.
  const database::Value link[] = {r.FileID};
  ASSERT_TRUE(db_->DB()->Exec(ctx_, "INSERT INTO knowledge_base_files (knowledge_base_id, file_id) VALUES ('kb', ?)", link));
  // Makes sure there is something to delete, or the zero below would prove nothing.
  ASSERT_GT(Vectors(r.FileID), 0);
  ASSERT_TRUE(Svc().DeleteFile(ctx_, r.FileID));
  EXPECT_FALSE(fs::exists(files_ / "uploads" / "gone.txt"));
  EXPECT_EQ(Vectors(r.FileID), 0);
  EXPECT_EQ(RowsOf(r.FileID), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge_base_files"), 0);
  EXPECT_TRUE(Logged("[INFO] Deleted physical file: " + (files_ / "uploads" / "gone.txt").string()));
}

// Copies outside the files folder stay on disk; their vectors and rows go.
TEST_F(FileProcessorTest, CopiesOutsideTheFilesFolderAreKept) {
  const std::string outside = Write((dir_ / "outside" / "secret.txt").string(), "keep me");
  fs::create_directories(files_ / "uploads");
  // The link's own path lies inside the files folder while its target does not, which only a check
  // on the resolved path can notice.
  fs::create_directory_symlink(dir_ / "outside", files_ / "uploads" / "linked");
  // `cleaned` is the path as the warning prints it: tidied as text, with links not followed.
  struct Case {
    const char* name;
    std::string url;
    std::string cleaned;
  };
  // The first two fail on the cleaned prefix, the second because its two ".." steps leave the
  // files folder. The third passes the prefix and fails once its link is resolved. In the fourth,
  // cleaning turns "//" into "/", which is why the log shows "http:/".
  const Case cases[] = {
      {"a path outside", outside, outside},
      {"a path that climbs out", (files_ / "uploads" / ".." / ".." / "outside" / "secret.txt").string(), outside},
      {"a link inside pointing out", (files_ / "uploads" / "linked" / "secret.txt").string(),
       (files_ / "uploads" / "linked" / "secret.txt").string()},
      {"an address", "http://example.com/secret.txt", "http:/example.com/secret.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are created directly, because an import would store the path of a file that it had just
    // loaded.
    auto f = Q().CreateFile(ctx_, {.FileType = "txt", .Name = "secret.txt", .Size = 7, .Url = c.url});
    ASSERT_TRUE(f);
    auto d = Q().CreateDocument(ctx_, {.FileType = "txt", .SourceType = "file", .Source = c.url, .FileID = Text(f->ID)});
    ASSERT_TRUE(d);
    // The id is derived from the file's, so the cases do not collide and the vector can be given
    // the same id as its chunk.
    ASSERT_TRUE(Q().CreateChunk(ctx_, {.ID = "chunk-" + f->ID, .DocumentID = Text(d->ID), .Text = Text("t")}));
    ASSERT_TRUE(store_->UpsertVector(ctx_, "chunk-" + f->ID, f->ID, {1, 0, 0, 0}));

    ASSERT_TRUE(Svc().DeleteFile(ctx_, f->ID));
    // Checked in each round, as all the paths that exist lead to this one file.
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(Vectors(f->ID), 0);
    EXPECT_EQ(RowsOf(f->ID), 0);
    EXPECT_TRUE(Logged(fmt::format("[WARN] Safety check failed for path: {} (Expected prefix: {}/)", c.cleaned,
                                   files_.string())));
  }
}

TEST_F(FileProcessorTest, TheGlobalRowGoesWithTheLastFileOfItsHash) {
  auto a = Import(Write("a.txt", "abc"), true);
  auto b = Import(Write("b.txt", "abc"), true);
  ASSERT_TRUE(Svc().DeleteFile(ctx_, a.FileID));
  // One file still uses the hash, so the count after the first delete is 1 and the global row
  // stays.
  EXPECT_EQ(Count("SELECT count(*) FROM global_files"), 1);
  ASSERT_TRUE(Svc().DeleteFile(ctx_, b.FileID));
  EXPECT_EQ(Count("SELECT count(*) FROM global_files"), 0);
  EXPECT_TRUE(Logged("[INFO] Deleted global file orphan: " + a.GlobalFileID));
}

// The rows go first: a transaction that fails leaves copy, vectors and rows as they were.
TEST_F(FileProcessorTest, AFailedTransactionLeavesEverything) {
  auto r = Import(Write("stays.txt", "words that must stay where they are"));
  const auto rows = RowsOf(r.FileID);
  const auto vectors = Vectors(r.FileID);
  // The trigger strikes at the last of the three deletes, when the chunk and document statements
  // have already run. The unchanged row count below thus shows that the rollback brought those
  // rows back.
  ASSERT_TRUE(db_->DB()->ExecScript(
      ctx_, "CREATE TRIGGER keep_files BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'files are kept'); END;"));
  auto st = Svc().DeleteFile(ctx_, r.FileID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to delete file: files are kept");
  // The copy and the vectors are handled after the commit, which was not reached.
  EXPECT_TRUE(fs::exists(files_ / "uploads" / "stays.txt"));
  EXPECT_EQ(RowsOf(r.FileID), rows);
  EXPECT_EQ(Vectors(r.FileID), vectors);
}

TEST_F(FileProcessorTest, ACopyThatCannotBeRemovedAfterTheCommitIsLogged) {
  NoRemoveFs fsys;
  // Affects only the removal; the Stat calls made by the import and the delete still reach the
  // real file system.
  fsys.fail_remove = true;
  Svc({.fs = &fsys});
  const std::string path = Write("busy.txt", "a copy held open elsewhere");
  auto r = Import(path);
  // Success is reported although the copy stays, because the rows are committed before its removal
  // is tried.
  ASSERT_TRUE(Svc().DeleteFile(ctx_, r.FileID));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(RowsOf(r.FileID), 0);
  EXPECT_EQ(Vectors(r.FileID), 0);
  EXPECT_TRUE(Logged(fmt::format("[WARN] Failed to delete physical file: remove {}: Device or resource busy path={}", path, path)));
}

TEST_F(FileProcessorTest, DeletingAFileCancelsItsRunningEnrichment) {
  auto r = Import(Write("scan.png", "png"));
  // Waits until the body is running, so the delete meets an active task and not one still in the
  // queue.
  started_.WaitFor(1);
  ASSERT_TRUE(Svc().DeleteFile(ctx_, r.FileID));
  // The gate is still closed, so the body can get here only because its context was ended by the
  // delete.
  cancelled_.WaitFor(1);
  EXPECT_EQ(RowsOf(r.FileID), 0);
}

// A clock whose sleeps only move it on; the document appears once 250 ms have passed.
class SteppedClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns at once after moving the clock on, so a wait of ten seconds takes no real time. The
  // context is ignored.
  base::Status Sleep(const base::Ctx&, base::Duration d) const override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    // Fires once, on the first sleep that reaches 250 ms or goes past it. The callback runs with
    // mu_ held, so it must not call this clock.
    if (!fired_ && now_ - start_ >= std::chrono::milliseconds(250) && on_late) {
      fired_ = true;
      on_late();
    }
    return base::Ok();
  }
  std::function<void()> on_late;
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  // Declared before now_, which is initialised from it; members are initialised in the order of
  // their declaration.
  const base::WallTime start_ = std::chrono::system_clock::now();
  // Mutable, like the other recorded state, because the TimeSource methods are const.
  mutable base::WallTime now_ = start_;
  mutable bool fired_ = false;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(FileProcessorTest, AppendFindsADocumentWrittenLateOnTheThirdAttempt) {
  SteppedClock clock;
  // Only the file row exists at first; the document is added by the clock's callback during the
  // wait.
  auto f = Q().CreateFile(ctx_, {.FileType = "png", .Name = "late.png", .Size = 1, .Url = "/u"});
  ASSERT_TRUE(f);
  clock.on_late = [&] {
    ASSERT_TRUE(Q().CreateDocument(ctx_, {.Content = Text("![late.png](/files/late.png)\n\n"),
                                          .FileType = "png",
                                          .SourceType = "file",
                                          .Source = "/u",
                                          .FileID = Text(f->ID)}));
  };
  Svc({.time = &clock});
  ASSERT_TRUE(Svc().AppendContentToDocument(ctx_, f->ID, "\n\n### OCR Text (Tesseract)\n\nhello"));
  // The first look-up is at 0 ms and the second at 100 ms; the sleep of 200 ms then brings the
  // clock to 300 ms, past the 250 ms mark, and the third look-up finds the document.
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(200)}));
  EXPECT_EQ(Str("SELECT content FROM documents WHERE file_id = ?", {f->ID}),
            "![late.png](/files/late.png)\n\n\n\n### OCR Text (Tesseract)\n\nhello");

  // Never written: the wait ends after its 10 s, in sleeps of 100 ms, 200 ms, ...
  SteppedClock never;
  // Svc() would otherwise return the existing service, which still uses the first clock.
  svc_.reset();
  Svc({.time = &never});
  auto st = Svc().AppendContentToDocument(ctx_, "no-such-file", "x");
  ASSERT_FALSE(st);
  // The error of the last look-up is kept and wrapped, so the cause remains readable after the
  // wait is over.
  EXPECT_EQ(st.error().message(),
            "failed to get document by file ID after multiple attempts: sql: no rows in result set");
  EXPECT_EQ(never.Sleeps().size(), 14u);  // 100 ms * (1 + ... + 14) = 10.5 s
}

// The document metadata's exact text: alphabetical keys, local offset, "error" only when
// set, the zero time for a time never set; pages as their array or "null".
TEST(DocumentMetadataTest, KeysTimesAndPagesAsStored) {
  using namespace std::chrono;
  // Optional, so that the first zone can be ended and another set within the same test.
  std::optional<testkit::ScopedEnv> tz;
  // In a POSIX zone text the sign is reversed: "CET-1" lies one hour east of UTC and is printed as
  // +01:00.
  tz.emplace("TZ", "CET-1");
  // This is 22:13:20 UTC on 14 November 2023, plus a quarter of a second, which is printed as
  // ".25" without trailing zeros.
  const auto at = system_clock::time_point(seconds(1'700'000'000)) + nanoseconds(250'000'000);
  // The angle brackets in the name show that the JSON text keeps them as they are, with no
  // escapes.
  types::FileDocument loaded{.FileType = "txt",
                             .Filename = "a<b>.txt",
                             .Metadata = {.Source = "/f/a<b>.txt",
                                          .Filename = "a<b>.txt",
                                          .FileType = "txt",
                                          .CreatedTime = types::Time::From(at),
                                          .ModifiedTime = types::Time::From(at + seconds(1))},
                             .Pages = {{.CharCount = 2, .LineCount = 1, .Metadata = {{"lineNumberStart", 1}}, .PageContent = "hi"}}};
  // Both times are left unset and there are no pages, which covers the zero time, the "error" key
  // and the "null" page text.
  types::FileDocument failed{.Metadata = {.Source = "/f/x.zip", .Error = "Failed to detect file type: unsupported file type: .zip"}};
  EXPECT_EQ(DocumentMetadataJson(loaded),
            R"({"createdTime":"2023-11-14T23:13:20.25+01:00","fileType":"txt","filename":"a<b>.txt",)"
            R"("modifiedTime":"2023-11-14T23:13:21.25+01:00","source":"/f/a<b>.txt"})");
  EXPECT_EQ(DocumentMetadataJson(failed),
            R"({"createdTime":"0001-01-01T00:00:00Z","error":"Failed to detect file type: unsupported file type: .zip",)"
            R"("fileType":"","filename":"","modifiedTime":"0001-01-01T00:00:00Z","source":"/f/x.zip"})");
  EXPECT_EQ(DocumentPagesJson(loaded), R"([{"charCount":2,"lineCount":1,"metadata":{"lineNumberStart":1},"pageContent":"hi"}])");
  EXPECT_EQ(DocumentPagesJson(failed), "null");
  tz.reset();
  tz.emplace("TZ", "UTC0");
  // The same instant under UTC is an hour earlier on the clock and ends in "Z". The 43 characters
  // reach just past the time, to the first letter of the next key.
  EXPECT_EQ(DocumentMetadataJson(loaded).substr(0, 43), R"({"createdTime":"2023-11-14T22:13:20.25Z","f)");
}

}  // namespace
}  // namespace pelto::services
