/*
 * Runs the vector search against a real SQLite file and a real DuckDB store; only the embedder is
 * a fake, which returns the vector a test sets for a query. Vectors have two dimensions, and
 * queries mostly sit at the origin, so a chunk's distance can be read off its coordinates. The
 * similarity is 1 / (1 + distance). Chunks need both a SQLite row and a vector, and several tests
 * leave one side out on purpose to see which hits are dropped.
 */
#include "services/vector_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binder/binder.h"
#include "database/generated/queries.h"
#include "database/service.h"
#include "services/testing/fake_embedder.h"
#include "testkit/temp_dir.h"

namespace pelto::services {
namespace {

using base::Ctx;
using database::Text;
using testing::FakeEmbedder;
namespace gen = database::generated;

// A real SQLite database and an in-memory vector store holding files, documents and
// chunks whose vectors the test chooses, so the nearest set is known.
class VectorSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Service::Open((dir_ / "selvarin.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The empty path keeps the store in memory. Its dimension of 2 must match the fake embedder's
    // and the vectors the tests add.
    auto store = NewDuckDBStore("", 2, {.extension_directory = (dir_ / "ext").string()});
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    embedder_ = std::make_shared<FakeEmbedder>(2);
    auto svc = NewVectorSearchService(db_->DB(), store_, embedder_);
    ASSERT_TRUE(svc);
    svc_ = std::move(*svc);
  }
  // The pointers are checked because a failed ASSERT in SetUp can leave them null. Close results
  // are ignored, as one test has already closed the store by itself.
  void TearDown() override {
    if (store_) (void)store_->Close();
    if (db_) (void)db_->Close();
  }

  std::string AddFile(const std::string& name) {
    auto f = db_->Queries().CreateFile(Ctx::Background(), {.FileType = "text/plain", .Name = name, .Size = 1, .Url = "u"});
    EXPECT_TRUE(f) << f.error().message();
    return f ? f->ID : "";
  }
  // A document of `file_id` (none when empty).
  std::string AddDocument(const std::string& file_id) {
    // The document is the link between a chunk and its file: without a file id here, its chunks
    // come back with none.
    gen::CreateDocumentParams p{.FileType = "txt", .SourceType = "file", .Source = "s"};
    if (!file_id.empty()) p.FileID = Text(file_id);
    auto d = db_->Queries().CreateDocument(Ctx::Background(), p);
    EXPECT_TRUE(d) << d.error().message();
    return d ? d->ID : "";
  }
  // Writes both halves of a chunk. `file_id` goes only to the vector, while the row gets its file
  // through the document, so a test can make the two disagree.
  void AddChunk(const std::string& id, const std::string& document_id, const std::string& file_id, std::vector<float> v,
                int index = 0) {
    auto c = db_->Queries().CreateChunk(Ctx::Background(), {.ID = id,
                                                             .DocumentID = Text(document_id),
                                                             .Text = Text("text of " + id),
                                                             .Metadata = Text(R"({"page":1})"),
                                                             .ChunkIndex = database::NullInt64{.Int64 = index, .Valid = true},
                                                             .Type = Text("paragraph")});
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(store_->UpsertVector(Ctx::Background(), id, file_id, v));
  }
  // A memory is a vector with an empty file id and no chunk row.
  void AddMemory(const std::string& id, std::vector<float> v) { ASSERT_TRUE(store_->UpsertVector(Ctx::Background(), id, "", v)); }

  std::vector<std::string> Ids(const std::vector<SearchResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.ID);
    return out;
  }

  // Declared first and so destroyed last, after the database and the store that use the directory.
  testkit::TempDir dir_{"vsearch"};
  std::shared_ptr<database::Service> db_;
  std::shared_ptr<DuckDBStore> store_;
  std::shared_ptr<FakeEmbedder> embedder_;
  std::unique_ptr<VectorSearchService> svc_;
};

TEST_F(VectorSearchTest, ReturnsTheNearestChunksFirstWithTheirFilesAndMetadata) {
  std::string f1 = AddFile("one.txt"), f2 = AddFile("two.txt");
  std::string d1 = AddDocument(f1), d2 = AddDocument(f2), loose = AddDocument("");
  // Added in an order that is neither nearest nor farthest first, so the expected order cannot
  // come from insertion.
  AddChunk("far", d1, f1, {9, 0}, 3);
  AddChunk("near", d2, f2, {0, 0}, 1);
  // The vector names a file although the document has none. The store therefore counts it as a
  // chunk, and the row alone decides the file id in the result.
  AddChunk("mid", loose, "loose-vector", {3, 0}, 2);
  embedder_->Set("q", {0, 0});

  auto got = svc_->SemanticSearch(Ctx::Background(), "q", {}, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"near", "mid", "far"}));
  const auto& near = (*got)[0];
  EXPECT_EQ(near.Similarity, 1.0f);
  EXPECT_EQ(near.Text, "text of near");
  EXPECT_EQ(near.FileID, f2);
  EXPECT_EQ(near.FileName, "two.txt");
  EXPECT_EQ(near.Type, "paragraph");
  EXPECT_EQ(near.Index, 1);
  EXPECT_EQ(near.Metadata, (std::map<std::string, std::string>{{"raw", R"({"page":1})"}, {"fileId", f2}}));
  // A chunk whose document has no file: empty file id and name, no "fileId".
  const auto& mid = (*got)[1];
  // The distance is 3, so the similarity is 1 / (1 + 3) = 0.25. Likewise "near" at distance 0
  // gives 1, and "far" at 9 gives 0.1.
  EXPECT_EQ(mid.Similarity, 0.25f);
  EXPECT_EQ(mid.FileID, "");
  EXPECT_EQ(mid.FileName, "");
  EXPECT_EQ(mid.Metadata, (std::map<std::string, std::string>{{"raw", R"({"page":1})"}}));
  EXPECT_EQ((*got)[2].Similarity, 0.1f);

  // The farthest chunk is the only one returned, since the others do not belong to f1.
  auto only_one = svc_->SemanticSearchMultipleFiles(Ctx::Background(), "q", {f1}, 10);
  ASSERT_TRUE(only_one);
  EXPECT_EQ(Ids(*only_one), std::vector<std::string>{"far"});
  auto cut = svc_->SemanticSearch(Ctx::Background(), "q", {}, 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(Ids(*cut), (std::vector<std::string>{"near", "mid"}));
}

TEST_F(VectorSearchTest, FailuresComeWithTheirTexts) {
  embedder_->FailOn("broken", "model crashed");
  // The embedder succeeds for this query but returns a vector with no numbers, which the search
  // must treat as a failure.
  embedder_->Set("empty", {});
  embedder_->Set("q", {0, 0});
  struct Case {
    std::string query;
    std::string error;
    size_t embeds;  // calls the embedder got
  };
  const Case cases[] = {
      {"", "search query cannot be empty", 0},
      {"broken", "failed to generate embedding: model crashed", 1},
      {"empty", "empty embedding generated", 1},
  };
  for (const auto& c : cases) {
    // The embedder is shared by all cases, so each one compares the count before and after its own
    // search.
    size_t before = embedder_->CallCount();
    auto got = svc_->SemanticSearch(Ctx::Background(), c.query, {}, 5);
    ASSERT_FALSE(got) << c.query;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(embedder_->CallCount() - before, c.embeds) << c.query;
  }

  // Building the service without a store succeeds; the error appears at the first search.
  auto no_store = NewVectorSearchService(db_->DB(), nullptr, embedder_);
  ASSERT_TRUE(no_store);
  auto got = (*no_store)->SemanticSearch(Ctx::Background(), "q", {}, 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "DuckDB not initialized");
  // The query reached the embedder before the missing store was noticed.
  EXPECT_EQ(embedder_->Calls().back(), std::vector<std::string>{"q"});

  auto no_embedder = NewVectorSearchService(db_->DB(), store_, nullptr);
  ASSERT_FALSE(no_embedder);
  EXPECT_EQ(no_embedder.error().message(), "embedder is required");

  // Kept for the end, because the store does not come back for this test once it is closed.
  ASSERT_TRUE(store_->Close());
  auto closed = svc_->SemanticSearch(Ctx::Background(), "q", {}, 5);
  ASSERT_FALSE(closed);
  // Only the prefix is fixed here; the rest is the store's own message.
  EXPECT_THAT(closed.error().message(), ::testing::StartsWith("DuckDB search failed: "));
}

TEST_F(VectorSearchTest, FiltersApplyBeforeTheLimitSoNearerRowsTakeNoPlace) {
  std::string crowd = AddFile("crowd.txt"), wanted = AddFile("wanted.txt");
  std::string dc = AddDocument(crowd), dw = AddDocument(wanted);
  // 40 chunks of another file and 40 memories lie nearer than every chunk of the wanted file.
  for (int i = 0; i < 40; ++i) {
    // The crowd lies on one axis and the memories on the other, each at distances from 0 to 0.39.
    // The wanted chunks are at about 14.1 and 28.3.
    AddChunk("c" + std::to_string(i), dc, crowd, {float(i) / 100, 0});
    AddMemory("m" + std::to_string(i), {0, float(i) / 100});
  }
  AddChunk("w1", dw, wanted, {10, 10});
  AddChunk("w2", dw, wanted, {20, 20});
  embedder_->Set("q", {0, 0});

  // A top K of 5 asks the store for 10 hits. If the filter came after that limit, nearer vectors
  // would take all ten and nothing would be left of the wanted file.
  auto files = svc_->SemanticSearch(Ctx::Background(), "q", {wanted}, 5);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(Ids(*files), (std::vector<std::string>{"w1", "w2"}));

  auto all = svc_->SemanticSearch(Ctx::Background(), "q", {}, 5);
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
}

TEST_F(VectorSearchTest, ATopKBelowOneSearchesSixtyAndReturnsAtMostThirty) {
  // Orphans (vectors nearer than every chunk, without a chunk row) drop out after the
  // search, so the number of chunks left tells how many hits were asked for: with 30
  // orphans a search for 60 leaves 30 chunks, with 31 it leaves 29.
  std::string f = AddFile("f.txt"), d = AddDocument(f);
  // 70 chunks are more than the 60 hits asked for, so the limit sets the result's size and not a
  // shortage of chunks. Their distances run from 1 to 70, beyond every orphan, the farthest of
  // which is at 0.3.
  for (int i = 0; i < 70; ++i) AddChunk("c" + std::to_string(i), d, f, {1 + float(i), 0});
  embedder_->Set("q", {0, 0});
  struct Case {
    int orphans;
    size_t kept;
  };
  // Lives outside the loop because orphans pile up from case to case: the second adds 30 and the
  // third just one more.
  int added = 0;
  for (Case c : {Case{0, 30}, Case{30, 30}, Case{31, 29}}) {
    for (; added < c.orphans; ++added)
      ASSERT_TRUE(store_->UpsertVector(Ctx::Background(), "orphan" + std::to_string(added), f, {float(added) / 100, 0}));
    for (int k : {0, -3}) {
      auto got = svc_->SemanticSearch(Ctx::Background(), "q", {}, k);
      ASSERT_TRUE(got);
      // With no orphans 60 chunks come back and are cut to 30. With 31 orphans only 60 - 31 = 29
      // chunks remain.
      ASSERT_EQ(got->size(), c.kept) << c.orphans << " orphans, top K " << k;
      EXPECT_EQ(got->front().ID, "c0");
    }
  }
}

TEST_F(VectorSearchTest, MissingRowsAreDroppedAndAMissingFileLeavesTheNameEmpty) {
  std::string f = AddFile("gone.txt"), d = AddDocument(f);
  AddChunk("kept", d, f, {1, 0});
  // The nearest vector of all, but with no chunk row, so it must vanish without an error.
  ASSERT_TRUE(store_->UpsertVector(Ctx::Background(), "no-row", f, {0, 0}));
  // The document keeps pointing at a file row that no longer exists.
  ASSERT_TRUE(db_->DB()->ExecScript(Ctx::Background(), fmt::format("PRAGMA foreign_keys = OFF; DELETE FROM files WHERE id = '{}'; "
                                                                     "PRAGMA foreign_keys = ON;", f)));
  // Foreign keys were switched off for the delete so that it neither fails nor touches the
  // document, whose file id must survive.
  embedder_->Set("q", {0, 0});
  auto got = svc_->SemanticSearch(Ctx::Background(), "q", {}, 5);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(Ids(*got), std::vector<std::string>{"kept"});
  EXPECT_EQ((*got)[0].FileID, f);
  EXPECT_EQ((*got)[0].FileName, "");

  embedder_->Set("nothing", {5, 5});
  // Removes only the vector; the chunk's row stays in SQLite. With no vectors left, the search
  // must return an empty list as a success.
  ASSERT_TRUE(store_->DeleteVector(Ctx::Background(), "kept"));
  ASSERT_TRUE(store_->DeleteVector(Ctx::Background(), "no-row"));
  auto none = svc_->SemanticSearch(Ctx::Background(), "nothing", {}, 5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(VectorSearchTest, ThePageCallsWithPositionalArgumentsAndGetsCamelCaseRecords) {
  std::string f = AddFile("page.txt"), d = AddDocument(f);
  AddChunk("c1", d, f, {0.1f, 0}, 4);
  embedder_->Set("q", {0, 0});
  binder::Binder b;
  BindVectorSearch(b, svc_.get());
  // The array holds the arguments in the method's order without the context, which is passed
  // separately: query, file ids, top K.
  auto got = b.CallByName(Ctx::Background(), "pelto/services.VectorSearchService.SemanticSearch",
                          base::Json::array({"q", base::Json::array({f}), 3}));
  ASSERT_TRUE(got) << got.error().message();
  // 1 / (1 + 0.1) as a 32-bit value in its shortest form, not its 64-bit widening.
  EXPECT_EQ(base::Dump(*got), fmt::format(R"([{{"id":"c1","similarity":0.90909094,"text":"text of c1","fileId":"{0}",)"
                                          R"("fileName":"page.txt","type":"paragraph","index":4,)"
                                          R"("metadata":{{"fileId":"{0}","raw":"{{\"page\":1}}"}}}}])",
                                          f));
  auto failed = b.CallByName(Ctx::Background(), "pelto/services.VectorSearchService.SemanticSearch",
                             base::Json::array({"", base::Json::array(), 3}));
  ASSERT_FALSE(failed);
  // The method's error reaches the caller with its text unchanged.
  EXPECT_EQ(failed.error().message(), "search query cannot be empty");
}

}  // namespace
}  // namespace pelto::services
