/*
 * Runs the processor on the fixture's database, vector store and call-recording embedder, then
 * checks what it left behind: rows and statistics through SQL, vectors through the store, and
 * skipped steps through the log. The processing tests first insert a file row and a document row,
 * except the one that asks for a missing document. The metadata tests need no fixture and compare
 * the exact text before parsing it back.
 */
#include "services/rag_processor.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "services/testing/ingestion_fixture.h"

namespace pelto::services {
namespace {

using database::Text;
namespace gen = database::generated;

// The processors built here share the fixture's database and store, so a test can read back
// directly what a run has written.
class RAGProcessorTest : public testing::IngestionFixture {
 protected:
  // A file row and its document with `content` (NULL when absent) and `pages`.
  std::pair<std::string, std::string> AddDocument(std::optional<std::string> content, const std::string& file_type,
                                                  database::NullString pages = {}) {
    // The address need not exist, since processing takes its text from the document row and opens
    // no file.
    auto f = Q().CreateFile(ctx_, {.FileType = file_type, .Name = "doc." + file_type, .Size = 1, .Url = "/nowhere"});
    // EXPECT is used because the fatal ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_TRUE(f) << f.error().message();
    gen::CreateDocumentParams p{.FileType = file_type, .Pages = pages, .SourceType = "file", .Source = "s", .FileID = Text(f->ID)};
    if (content) p.Content = Text(*content);
    auto d = Q().CreateDocument(ctx_, p);
    EXPECT_TRUE(d) << d.error().message();
    return {f->ID, d->ID};
  }
  // The column is formatted into the statement because a placeholder can bind only values, not
  // names; pass fixed column names only. The id is bound as usual.
  std::string FileColumn(const std::string& file_id, const std::string& column) {
    return Str(fmt::format("SELECT {} FROM files WHERE id = ?", column), {file_id});
  }
  // A null `embedder` means the fixture's own, so running without any embedder takes
  // `with_embedder` = false.
  std::shared_ptr<RAGProcessor> Processor(bool with_store = true, std::shared_ptr<Embedder> embedder = nullptr,
                                          bool with_embedder = true) {
    return NewRAGProcessor(db_->DB(), with_store ? store_ : nullptr, loader_,
                           with_embedder ? (embedder ? embedder : embedder_) : nullptr);
  }
};

// The early return comes before the statistics update, so both statuses still hold what the new
// file row started with, and the embedder is never called.
TEST_F(RAGProcessorTest, NullContentStoresNothingAndKeepsThePendingStatuses) {
  auto [file, doc] = AddDocument(std::nullopt, "txt");
  auto ids = Processor()->ProcessFile(ctx_, {.file_id = file, .document_id = doc, .filename = "doc.txt"});
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(FileColumn(file, "chunking_status"), "pending");
  EXPECT_EQ(FileColumn(file, "embedding_status"), "pending");
  EXPECT_TRUE(Logged("Document has no content"));
  EXPECT_EQ(embedder_->CallCount(), 0u);
}

// Two chunks of 1000 bytes cannot cover 2500. With an overlap of 200 each further chunk adds up to
// 800 new bytes, so the reach grows from 1000 to 1800 to 2600 and three are enough.
TEST_F(RAGProcessorTest, TextWithoutSeparatorsGivesThreeRecursiveChunksWithRowsVectorsAndStatistics) {
  auto [file, doc] = AddDocument(std::string(2500, 'a'), "md");
  auto ids = Processor()->ProcessFile(ctx_, {.file_id = file, .document_id = doc, .filename = "doc.md"});
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Count("SELECT chunk_index FROM chunks WHERE id = ?", {(*ids)[i]}), i);
    // The type in the metadata names the way the chunk was split, while the type column checked
    // below is "text" for every chunk. Doubled braces are how fmt writes a literal brace.
    EXPECT_EQ(Str("SELECT metadata FROM chunks WHERE id = ?", {(*ids)[i]}),
              fmt::format(R"({{"filename": "doc.md", "chunk_index": {}, "type": "recursive-split"}})", i));
    EXPECT_EQ(Str("SELECT type FROM chunks WHERE id = ?", {(*ids)[i]}), "text");
    EXPECT_EQ(Str("SELECT abstract FROM chunks WHERE id = ?", {(*ids)[i]}), "<null>");
  }
  EXPECT_EQ(FileColumn(file, "chunk_count"), "3");
  EXPECT_EQ(FileColumn(file, "chunking_status"), "success");
  EXPECT_EQ(FileColumn(file, "embedding_status"), "success");
  EXPECT_EQ(Vectors(file), 3);
  // One text per embedding call.
  for (const auto& call : embedder_->Calls()) EXPECT_EQ(call.size(), 1u);
}

// Chunks whose vectors never come keep their rows; the file then counts none.
TEST_F(RAGProcessorTest, ChunksWithoutEmbeddingsKeepTheirRowsAndTheFileCountsNone) {
  struct Case {
    const char* name;
    bool with_embedder;
  };
  // The two cases take different branches, an error from Embed and the null check before it, but
  // log the same message and must leave the same state.
  for (const Case& c : {Case{"every embedding fails", true}, Case{"no embedder", false}}) {
    SCOPED_TRACE(c.name);
    auto failing = std::make_shared<testing::FakeEmbedder>(testing::kTestDimension);  // knows no text
    // Each case adds its own file and document, so the counts below, filtered by id, do not pick
    // up rows of the other case.
    auto [file, doc] = AddDocument(std::string(2500, 'b'), "md");
    auto ids = Processor(true, failing, c.with_embedder)->ProcessFile(ctx_, {.file_id = file, .document_id = doc, .filename = "d"});
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_TRUE(ids->empty());
    // The rows are inserted before embedding is tried, so all three exist although the file's
    // count, taken from embedded chunks, is 0.
    EXPECT_EQ(Count("SELECT count(*) FROM chunks WHERE document_id = ?", {doc}), 3);
    EXPECT_EQ(FileColumn(file, "chunk_count"), "0");
    EXPECT_EQ(FileColumn(file, "chunking_status"), "empty");
    EXPECT_EQ(FileColumn(file, "embedding_status"), "empty");
    EXPECT_EQ(Vectors(file), 0);
    EXPECT_TRUE(Logged("Failed to generate embedding"));
  }
}

// A missing store only skips the queueing and writing of vectors. The three chunks are still
// embedded one call at a time, and the statistics follow the embeddings, not the vectors.
TEST_F(RAGProcessorTest, WithoutAStoreChunksAreEmbeddedAndCountedButNoVectorIsWritten) {
  auto [file, doc] = AddDocument(std::string(2500, 'c'), "md");
  auto ids = Processor(/*with_store=*/false)->ProcessFile(ctx_, {.file_id = file, .document_id = doc, .filename = "d"});
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->size(), 3u);
  EXPECT_EQ(embedder_->CallCount(), 3u);
  EXPECT_EQ(FileColumn(file, "chunk_count"), "3");
  EXPECT_EQ(Vectors(file), 0);
}

// The page list does not parse, so it is dropped with a warning and the document is chunked from
// its content. The "markdown-header" type of the first chunk shows that the headings decided the
// split.
TEST_F(RAGProcessorTest, InvalidPagesSendAPdfToHeadingChunkingOverItsContent) {
  auto [file, doc] = AddDocument("# PDF Document\n\n## Page 1\n\nfirst page\n\n## Page 2\n\nsecond page", "pdf",
                                 Text("[{not json"));
  auto ids = Processor()->ProcessFile(ctx_, {.file_id = file, .document_id = doc, .filename = "doc.pdf"});
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_FALSE(ids->empty());
  EXPECT_TRUE(Logged("Failed to unmarshal pages from database"));
  EXPECT_EQ(Str("SELECT metadata FROM chunks WHERE id = ?", {ids->front()}),
            R"({"filename": "doc.pdf", "chunk_index": 0, "type": "markdown-header"})");
}

// The message is the processor's prefix followed by the query's own error text, so a change to
// either breaks this comparison.
TEST_F(RAGProcessorTest, MissingDocumentIsTheOnlyFailure) {
  auto ids = Processor()->ProcessFile(ctx_, {.file_id = "f", .document_id = "no-such-document", .filename = "d"});
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "failed to get document: sql: no rows in result set");
}

TEST_F(RAGProcessorTest, DeletingVectorsTouchesOnlyTheFilesOwnAndNeverTheMemories) {
  // The empty file id marks this vector as a memory; the deletions below must leave it in place.
  ASSERT_TRUE(store_->UpsertVector(ctx_, "memory-1", "", {1, 0, 0, 0}));
  ASSERT_TRUE(store_->UpsertVector(ctx_, "chunk-1", "file-a", {0, 1, 0, 0}));
  auto p = Processor();
  // Deleting for a file that has no vectors is a success, so callers need not check first.
  EXPECT_TRUE(p->DeleteFileVectors(ctx_, "file-without-vectors"));
  EXPECT_TRUE(p->DeleteFileVectors(ctx_, "file-a"));
  EXPECT_EQ(Vectors("file-a"), 0);
  auto empty = p->DeleteFileVectors(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "file id is empty");
  EXPECT_EQ(Vectors(""), 1);
  // Without a store the call returns before it looks at the id, so the empty id refused above is
  // accepted here.
  EXPECT_TRUE(Processor(/*with_store=*/false)->DeleteFileVectors(ctx_, ""));
}

// The layout of the chunk metadata with a blank after each colon and comma; names are
// JSON strings, so every one of them parses back to itself.
TEST(ChunkMetadataTest, NamesAreJsonStringsInTheFixedLayout) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"notes.txt", R"({"filename": "notes.txt", "chunk_index": 7, "type": "t"})"},
      {"say \"hi\".txt", R"({"filename": "say \"hi\".txt", "chunk_index": 7, "type": "t"})"},
      {"back\\slash.txt", R"({"filename": "back\\slash.txt", "chunk_index": 7, "type": "t"})"},
      {"tab\there.txt", R"({"filename": "tab\there.txt", "chunk_index": 7, "type": "t"})"},
      {"bell\x07.txt", R"({"filename": "bell\u0007.txt", "chunk_index": 7, "type": "t"})"},
      {"<&>.txt", R"({"filename": "<&>.txt", "chunk_index": 7, "type": "t"})"},
      {"poro-\xc3\xa4\xe2\x80\xa8.txt", "{\"filename\": \"poro-\xc3\xa4\xe2\x80\xa8.txt\", \"chunk_index\": 7, \"type\": \"t\"}"},
      {"bad-\xff.txt", "{\"filename\": \"bad-\xef\xbf\xbd.txt\", \"chunk_index\": 7, \"type\": \"t\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index and type stay the same throughout, so a difference in the output can only come from
    // the name.
    const std::string got = ChunkMetadata(c.name, 7, "t");
    EXPECT_EQ(got, c.want);
    auto parsed = base::ParseJson(got);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ((*parsed)["chunk_index"], 7);
    // An invalid name is skipped here: its bad byte has become U+FFFD, so the parsed name cannot
    // equal the original.
    if (base::IsValidUtf8(c.name)) {
      EXPECT_EQ((*parsed)["filename"], c.name);
    }
  }
}

}  // namespace
}  // namespace pelto::services
