// The import service over the real file ingestion, as start-up wires it, on real SQLite
// and DuckDB with the fake embedder.
#include "main/internal/ingestion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/context.h"
#include "base/encoding.h"
#include "base/process.h"
#include "builtin/settings.h"
#include "database/generated/queries.h"
#include "database/service.h"
#include "main/internal/startup.h"
#include "services/duckdb_store.h"
#include "services/file_loader.h"
#include "services/testing/ingestion_fixture.h"
#include "services/vector_search.h"
#include "speechlib/testing/shim.h"
#include "tarvik/tarvik.h"
#include "testkit/fake_server.h"
#include "whisper/whisper.h"

namespace pelto::main {
namespace {

namespace fs = std::filesystem;

// Puts the parts that IngestionFixture makes into an application context and builds the import
// service from it, so the tests take the same route as start-up. The base SetUp has to run first,
// because db_, store_ and loader_ come from it.
class ImportTest : public services::testing::IngestionFixture {
 protected:
  void SetUp() override {
    IngestionFixture::SetUp();
    ctx_app_.db = db_;
    ctx_app_.queries = &db_->Queries();
    ctx_app_.duckdb_store = store_;
    ctx_app_.file_loader = loader_;
    // Search works on the fixture's own store and embedder, so a vector set on embedder_ decides
    // what a query is nearest to.
    auto vs = services::NewVectorSearchService(db_->DB(), store_, embedder_);
    ASSERT_TRUE(vs);
    ctx_app_.vector_search = std::move(*vs);
    files_svc_ = NewFileProcessorService(ctx_app_, files_.string());
  }
  void TearDown() override {
    // Background tasks may still be using the service and the databases, so they are cancelled and
    // given up to five seconds to end before either is released.
    ctx_app_.tasks.Cancel();
    (void)ctx_app_.tasks.Join(std::chrono::seconds(5));
    files_svc_.reset();
    IngestionFixture::TearDown();
  }
  // Writes a source file under "home", away from the uploads folder, so that an import has
  // something to copy. The stream is a temporary: it is flushed and closed at the end of its
  // statement, before the path is handed out.
  std::string Outside(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "home");
    auto p = dir_ / "home" / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Declared before files_svc_ and so destroyed after it, since the service is built from a
  // reference to this context.
  app::Context ctx_app_;
  std::unique_ptr<FileProcessorService> files_svc_;
};

TEST_F(ImportTest, AnImportedFileIsFoundByItsChunksAndRemovedWithEverything) {
  // The question shares no wording with the file that the fake could match on, so it is given the
  // vector of the file's text and the chunk becomes its nearest neighbour.
  embedder_->Set("where do reindeer go", services::testing::VectorOf("reindeer migrate north in spring"));
  auto r = files_svc_->ProcessFileFromPath(ctx_, Outside("field notes.txt", "reindeer migrate north in spring"));
  ASSERT_TRUE(r) << r.error().message();
  const fs::path copy = files_ / "uploads" / fs::path(r->RelativeURL).filename();
  ASSERT_EQ(r->Filename, "field notes.txt");
  EXPECT_TRUE(r->RelativeURL.starts_with("/files/uploads/")) << r->RelativeURL;
  // The distance to a default-made end iterator is the number of directory entries: one import
  // leaves one file and no partial copy beside it.
  const auto copies = std::distance(fs::directory_iterator(files_ / "uploads"), fs::directory_iterator());
  EXPECT_EQ(copies, 1);
  // Despite its name the column holds a path on disk. The copy's name ends in "-" and the original
  // name with its blank unchanged, while RelativeURL has the blank percent-encoded.
  const std::string url = Str("SELECT url FROM files WHERE id = ?", {r->FileID});
  EXPECT_TRUE(url.starts_with((files_ / "uploads").string() + "/")) << url;
  EXPECT_TRUE(url.ends_with("-field notes.txt")) << url;
  EXPECT_TRUE(fs::exists(url));
  EXPECT_EQ(Str("SELECT chunking_status FROM files WHERE id = ?", {r->FileID}), "success");
  const auto chunks = Count("SELECT count(*) FROM chunks WHERE document_id = ?", {r->DocumentID});
  EXPECT_EQ(chunks, 1);
  // Chunk rows and vectors live in two databases, so their numbers are compared to show that
  // neither side was left behind.
  EXPECT_EQ(Vectors(r->FileID), chunks);

  auto found = ctx_app_.vector_search->SemanticSearch(ctx_, "where do reindeer go", {}, 3);
  ASSERT_TRUE(found) << found.error().message();
  // Up to three hits are asked for, but the store holds a single vector.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().FileID, r->FileID);
  EXPECT_EQ(found->front().FileName, "field notes.txt");

  // Links the file to a knowledge base first, so that the removal below also has a link row to
  // clear.
  ASSERT_TRUE(db_->DB()->ExecScript(ctx_, "INSERT INTO knowledge_bases (id, name) VALUES ('kb', 'kb');"));
  const database::Value link[] = {r->FileID};
  ASSERT_TRUE(db_->DB()->Exec(ctx_, "INSERT INTO knowledge_base_files (knowledge_base_id, file_id) VALUES ('kb', ?)", link));
  ASSERT_TRUE(files_svc_->RemoveFiles(ctx_, {r->FileID}));
  // The path was read before the removal, as the row that held it is gone by now. The counts that
  // follow cover whole tables, which works because this test imported just one file.
  EXPECT_FALSE(fs::exists(url));
  EXPECT_EQ(Vectors(r->FileID), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM documents"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM chunks"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge_base_files"), 0);
}

// The video road on the real transcription service: the fake speech library, a model
// fetched from a fake hub, and a video made at test time, short (heard whole) and long
// (heard in segments side by side).
class VideoRoadTest : public ImportTest {
 protected:
  // Calls IngestionFixture::SetUp and passes over ImportTest's, because the transcription service
  // must be in the context before files_svc_ is built from it. ImportTest's TearDown still
  // applies.
  void SetUp() override {
    IngestionFixture::SetUp();
    const std::string lib_dir = (dir_ / "libraries" / "whisper").string();
    auto shim = speechlib::testing::Shim::Install(lib_dir);
    ASSERT_TRUE(shim) << shim.error().message();
    shim_ = std::move(*shim);
    // Hashes the installed fake library byte for byte, so that the checksum given to the
    // environment below is that of the very file in lib_dir.
    std::ifstream lib(shim_->path(), std::ios::binary);
    auto hash = tarvik::NewSHA256();
    hash->Write(std::string(std::istreambuf_iterator<char>(lib), {}));

    // The "model" is a line of text for the fake library and carries the sentence that the test
    // later looks for in the document.
    const std::string model = "segment 0 100 0 - | the reindeer cross the river |\n";
    hub_.Script("GET", "/acme/whisper.cpp/resolve/main/ggml-tiny.bin", {testkit::Reply{.body = model}});
    whisperapp::Environment env;
    env.models = whisperapp::StandardModels(hub_.Url(), "acme");
    // The scripted body is a few dozen bytes, so the catalogue's size is replaced by the real
    // length of the reply.
    env.models[0].size = static_cast<std::int64_t>(model.size());
    env.models_root = (dir_ / "models").string();
    env.hub = hub_.Url();
    env.library_sha256 = base::HexEncode(hash->Sum());
    auto svc = whisper::Service::New({.lib_dir = lib_dir, .models_dir = (dir_ / "models" / "whisper").string(), .setup = env});
    ASSERT_TRUE(svc) << svc.error().message();
    // Fetched during set-up, so that a model is in place when the first video is imported.
    ASSERT_TRUE((*svc)->DownloadModel(ctx_, "tiny"));

    ctx_app_.db = db_;
    ctx_app_.queries = &db_->Queries();
    ctx_app_.duckdb_store = store_;
    ctx_app_.file_loader = loader_;
    ctx_app_.whisper_service = *svc;
    auto vs = services::NewVectorSearchService(db_->DB(), store_, embedder_);
    ASSERT_TRUE(vs);
    ctx_app_.vector_search = std::move(*vs);
    files_svc_ = NewFileProcessorService(ctx_app_, files_.string());
  }
  // Makes a clip with a test picture and a tone, as transcription needs a sound track. One tiny
  // frame a second keeps even 130 seconds quick to encode. Both cases write the same path, hence
  // "-y" to overwrite.
  std::string Video(double seconds) {
    const std::string out = (dir_ / "home" / "clip.mkv").string();
    fs::create_directories(dir_ / "home");
    auto run = base::RunProcess(
        ctx_, {.args = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        fmt::format("testsrc=size=32x24:rate=1:duration={}", seconds), "-f", "lavfi", "-i",
                        fmt::format("sine=frequency=300:sample_rate=8000:duration={}", seconds), "-c:v", "mpeg4",
                        "-c:a", "libvorbis", "-shortest", out}});
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this method has
    // to return a string. The path comes back even when ffmpeg failed.
    EXPECT_TRUE(run && run->Succeeded()) << (run ? run->error_output : run.error().message());
    return out;
  }

  testkit::FakeServer hub_;
  std::unique_ptr<speechlib::testing::Shim> shim_;
};

TEST_F(VideoRoadTest, AnImportedVideoEndsWithItsTranscriptInItsDocument) {
  struct Case {
    const char* mode;
    double seconds;
    int transcriptions;  // at least
  };
  // The counts are lower bounds: five seconds need at least one call, 130 seconds at least two,
  // which shows that the long clip was split.
  const Case cases[] = {{"whole", 5, 1}, {"in segments", 130, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears the record of the previous case, so the calls counted below belong to this clip.
    shim_->Reset();
    auto r = files_svc_->ProcessFileFromPath(ctx_, Video(c.seconds));
    ASSERT_TRUE(r) << r.error().message();
    // The enrichment runs in the application's tasks; they end by themselves.
    ASSERT_TRUE(ctx_app_.tasks.Join(std::chrono::minutes(2)).empty());
    const std::string doc = Str("SELECT content FROM documents WHERE id = ?", {r->DocumentID});
    EXPECT_NE(doc.find("the reindeer cross the river"), std::string::npos) << doc;
    // The marker stands in the text only while a transcription is pending; once the tasks have
    // ended the transcript must have taken its place.
    EXPECT_EQ(doc.find(services::kTranscribingMarker), std::string::npos) << doc;
    const auto rec = shim_->Read();
    EXPECT_GE(rec.transcribe_calls, c.transcriptions);
    EXPECT_EQ(rec.most_inside, 1);
  }
}

// The source file does exist, so the failure can only come from the empty context. The inner
// message arrives behind the service's own "failed to process file: " prefix.
TEST_F(ImportTest, WithoutTheDatabaseOrTheLoaderImportsSayIngestionIsMissing) {
  app::Context empty;
  auto svc = NewFileProcessorService(empty, files_.string());
  auto r = svc->ProcessFileFromPath(ctx_, Outside("a.txt", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to process file: file ingestion is not part of this build");
}

TEST(EnrichmentSettingsTest, LaneSizesComeFromTheSettingsFile) {
  struct Case {
    const char* name;
    base::Json file;
    int images, videos;
  };
  // Settings hold numbers as strings. In the last case "0" lies below the range and "many" does
  // not parse, so the lanes fall back to 2 and 1.
  const Case cases[] = {
      {"unset", base::Json::object(), 2, 1},
      {"both set", {{"enrichment_image_workers", "4"}, {"enrichment_video_workers", "2"}}, 4, 2},
      {"out of range or not a number", {{"enrichment_image_workers", "0"}, {"enrichment_video_workers", "many"}}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = EnrichmentSettings(builtin::Settings::FromJson(c.file));
    EXPECT_EQ(o.image_workers, c.images);
    EXPECT_EQ(o.video_workers, c.videos);
  }
}

TEST(EnrichmentSettingsTest, ProgramLimitsComeFromTheSettingsFile) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  struct Case {
    const char* name;
    base::Json file;
    base::Duration tesseract, ffprobe, ffmpeg, transcription;
  };
  // The edges are tested too: 604800, the largest transcription limit, is accepted, while 86401 is
  // one second above the programs' maximum and gives the default of one minute.
  const Case cases[] = {
      {"unset", base::Json::object(), minutes(5), minutes(1), minutes(30), hours(4)},
      {"all set",
       {{"enrichment_tesseract_limit_seconds", "10"}, {"enrichment_ffprobe_limit_seconds", "20"},
        {"enrichment_ffmpeg_limit_seconds", "30"}, {"enrichment_transcription_limit_seconds", "604800"}},
       seconds(10), seconds(20), seconds(30), seconds(604800)},
      {"zero, too large or not a number",
       {{"enrichment_tesseract_limit_seconds", "0"}, {"enrichment_ffprobe_limit_seconds", "86401"},
        {"enrichment_ffmpeg_limit_seconds", "long"}, {"enrichment_transcription_limit_seconds", "-5"}},
       minutes(5), minutes(1), minutes(30), hours(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = EnrichmentLimitSettings(builtin::Settings::FromJson(c.file));
    EXPECT_EQ(l.tesseract, c.tesseract);
    EXPECT_EQ(l.ffprobe, c.ffprobe);
    EXPECT_EQ(l.ffmpeg, c.ffmpeg);
    EXPECT_EQ(l.transcription, c.transcription);
  }
}

// Many imports at once, from the import service's callers and from drop-handler-like
// tasks, while other threads search and read rows: nothing waits on a lock for a whole
// file, nothing reports the database locked, and every file ends complete.
TEST_F(ImportTest, FiveHundredFilesFromEightThreadsBesideSearchesAndReads) {
  constexpr int kFiles = 500;
  constexpr int kImporters = 8;
  std::vector<std::string> sources;
  // All sources are written before a thread starts, so the threads read the vector without a lock.
  // Each text differs: file 3 says "note 3" and "number 21".
  for (int i = 0; i < kFiles; ++i) {
    sources.push_back(Outside(fmt::format("file-{}.txt", i), fmt::format("note {} about the reindeer herd number {}\n", i, i * 7)));
  }
  std::atomic<int> next{0};
  std::atomic<int> import_failures{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::string> ids;
  auto import_loop = [&](const base::Ctx& ctx) {
    // The atomic increment gives each index to one importer alone. A loop ends on its first index
    // of 500 or more, so eight loops leave the counter at 508.
    for (int i = next++; i < kFiles; i = next++) {
      auto r = files_svc_->ProcessFileFromPath(ctx, sources[i]);
      // Taken only after the import has returned: the lock guards the result lists, and holding it
      // earlier would run the imports one after another.
      std::lock_guard lock(mu);
      if (!r) {
        ++import_failures;
        failures.push_back(r.error().message());
      } else {
        ids.push_back(r->FileID);
      }
    }
  };
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Checks only that searches and reads succeed, not what they find, since the number of files
  // keeps changing. It runs until `done` is set.
  auto reader = [&] {
    database::generated::Queries q(db_->DB().get());
    while (!done) {
      auto s = ctx_app_.vector_search->SemanticSearch(ctx_, "reindeer", {}, 5);
      auto l = q.ListFiles(ctx_, {.Limit = 20, .Offset = 0});
      std::lock_guard lock(mu);
      if (!s) failures.push_back("search: " + s.error().message());
      if (!l) failures.push_back("read: " + l.error().message());
      ++reads;
    }
  };
  base::TaskGroup drops;
  std::vector<std::thread> threads;
  // Four plain threads and four group tasks draw on the same counter, so the two kinds of caller
  // compete without importing a file twice.
  for (int t = 0; t < kImporters / 2; ++t) threads.emplace_back([&] { import_loop(ctx_); });
  for (int t = 0; t < kImporters / 2; ++t) ASSERT_TRUE(drops.Go("files dropped", [&](const base::Ctx& c) { import_loop(c); }));
  std::thread r1(reader), r2(reader);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(drops.Join(std::chrono::minutes(5)).empty());
  // Set only after all importers have ended, so the readers overlap the whole load, and before the
  // joins below, which would otherwise wait forever.
  done = true;
  r1.join();
  r2.join();

  EXPECT_EQ(import_failures, 0);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  // All threads have been joined, so no lock is needed.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(reads, 0);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE chunking_status = 'success' AND embedding_status = 'success' AND chunk_count > 0"),
            kFiles);
  // Three counts must agree: the chunk rows, the sum of the files' own chunk_count, and the
  // vectors in DuckDB, which need a query of their own.
  const auto chunks = Count("SELECT count(*) FROM chunks");
  EXPECT_EQ(chunks, Count("SELECT sum(chunk_count) FROM files"));
  auto vectors = store_->Database().Query(ctx_, "SELECT count(*) FROM vectors");
  ASSERT_TRUE(vectors);
  EXPECT_EQ(std::get<int64_t>(vectors->rows.at(0).at(0)), chunks);
}

}  // namespace
}  // namespace pelto::main
