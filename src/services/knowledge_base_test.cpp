/*
 * Runs the knowledge base service and RAGWorkflow against databases, a vector store, a loader and
 * an embedder supplied by the ingestion fixture. Files are written to disk, added through the
 * service and then checked both by its answers and by direct SQL on the rows it left. A table of
 * edge cases shares one fixture, a second test covers the workflow's limits and text, and a last
 * one, without the fixture, covers a failed start.
 */
#include "services/knowledge_base.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "database/sqlite.h"
#include "services/rag_processor.h"
#include "services/testing/ingestion_fixture.h"
#include "services/vector_search.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;

// Adds the search, the ingestion processor and the service to the base fixture. All are wired to
// the same database, store and embedder, so what AddFileToKnowledgeBase writes is what a query
// searches.
class KnowledgeBaseTest : public testing::IngestionFixture {
 protected:
  void SetUp() override {
    // Must come first: db_, store_, loader_ and embedder_, used below, belong to the base fixture.
    IngestionFixture::SetUp();
    auto vs = NewVectorSearchService(db_->DB(), store_, embedder_);
    ASSERT_TRUE(vs);
    search_ = std::move(*vs);
    rag_ = NewRAGProcessor(db_->DB(), store_, loader_, embedder_);
    auto kb = NewKnowledgeBaseService(
        db_, {.rag = rag_, .vector_search = search_, .loader = loader_, .asset_dir = (dir_ / "data" / "kb-assets").string()});
    ASSERT_TRUE(kb) << kb.error().message();
    kb_ = std::move(*kb);
  }
  // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value. A failure therefore yields an empty id, and the caller carries on with it.
  std::string NewKB(const std::string& name = "kb", const std::string& description = "") {
    auto id = kb_->CreateKnowledgeBase(ctx_, name, description);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // Finds ids through the database because AddFileToKnowledgeBase returns only a status. Results
  // run from oldest to newest, with the id breaking ties in creation time.
  std::vector<std::string> FileIdsNamed(const std::string& name) {
    std::vector<std::string> out;
    const database::Value args[] = {name};
    (void)db_->DB()->Query(ctx_, "SELECT id FROM files WHERE name = ? ORDER BY created_at, id", args,
                           [&](const database::Row& r) -> base::Result<bool> {
                             out.push_back(r.Text(0));
                             // True asks for the next row; the case that adds one path twice
                             // depends on getting both ids.
                             return true;
                           });
    return out;
  }
  // A text file of `n` paragraphs of about 900 bytes each: one chunk per paragraph.
  std::string Paragraphs(const std::string& name, int n) {
    std::string text;
    // The letter changes with each paragraph and starts again after 26, so paragraphs of the lists
    // used here all differ: n = 8 gives "a" to "h".
    for (int i = 0; i < n; ++i) text += std::string(900, static_cast<char>('a' + i % 26)) + "\n\n";
    return Write(name, text);
  }

  std::shared_ptr<VectorSearchService> search_;
  std::shared_ptr<RAGProcessor> rag_;
  std::shared_ptr<KnowledgeBaseService> kb_;
};

// The knowledge base's edge cases, each over the same fresh databases.
TEST_F(KnowledgeBaseTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The cases run in order on one fixture, so rows from earlier ones are still there. Each
  // therefore makes its own knowledge base, uses its own file names and compares counts by id or
  // against a number taken beforehand.
  const Case cases[] = {
      {"an empty description is stored as null, also on update; update resets avatar and settings",
       [&] {
         const std::string id = NewKB("named", "");
         // The "<null>" text tells a null column from an empty string, which is the difference
         // this case is about.
         EXPECT_EQ(Str("SELECT description FROM knowledge_bases WHERE id = ?", {id}), "<null>");
         EXPECT_EQ(Str("SELECT settings FROM knowledge_bases WHERE id = ?", {id}), "{}");
         const database::Value args[] = {id};
         // Fills in the three columns behind the service's back, so that the checks after the
         // update show them being reset rather than never set.
         ASSERT_TRUE(db_->DB()->Exec(ctx_, "UPDATE knowledge_bases SET avatar = 'a.png', settings = '{\"x\":1}', description = 'd' WHERE id = ?", args));
         ASSERT_TRUE(kb_->UpdateKnowledgeBase(ctx_, id, "renamed", ""));
         auto row = kb_->GetKnowledgeBase(ctx_, id);
         ASSERT_TRUE(row);
         EXPECT_EQ(row->Name, "renamed");
         EXPECT_FALSE(row->Description.Valid);
         EXPECT_FALSE(row->Avatar.Valid);
         EXPECT_EQ(row->Settings.String, "{}");
         // Holds because the service cuts the clock to whole seconds before storing milliseconds.
         EXPECT_EQ(row->UpdatedAt % 1000, 0);
         auto missing = kb_->UpdateKnowledgeBase(ctx_, "no-such-kb", "x", "");
         ASSERT_FALSE(missing);
         EXPECT_TRUE(missing.error().Is(database::kErrNoRows));
       }},
      {"adding the same path twice stores and links two files with their own chunks",
       [&] {
         const std::string id = NewKB();
         const std::string path = Write("twice.md", "# Twice\n\nthe same words twice");
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, path, {}));
         // Passes metadata on the second call only; the loop below finds "{}" in both file rows,
         // so it was not stored.
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, path, {{"ignored", 1}}));
         auto ids = FileIdsNamed("twice.md");
         ASSERT_EQ(ids.size(), 2u);
         for (const auto& f : ids) {
           EXPECT_EQ(Count("SELECT count(*) FROM documents WHERE file_id = ?", {f}), 1);
           EXPECT_EQ(Count("SELECT count(*) FROM chunks c JOIN documents d ON c.document_id = d.id WHERE d.file_id = ?", {f}), 1);
           EXPECT_EQ(Vectors(f), 1);
           EXPECT_EQ(Count("SELECT count(*) FROM knowledge_base_files WHERE knowledge_base_id = ? AND file_id = ?", {id, f}), 1);
           EXPECT_EQ(Str("SELECT metadata FROM files WHERE id = ?", {f}), "{}");
           EXPECT_EQ(Str("SELECT url FROM files WHERE id = ?", {f}), path);
         }
       }},
      {"linking twice fails the second time; missing files and knowledge bases fail",
       [&] {
         const std::string id = NewKB();
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, Write("linked.txt", "linked"), {}));
         // at(0) throws when no file was stored, where operator[] would be undefined behaviour.
         const std::string file = FileIdsNamed("linked.txt").at(0);
         const std::string other = NewKB("other");
         ASSERT_TRUE(kb_->LinkFileToKnowledgeBase(ctx_, other, file));
         EXPECT_TRUE(Logged(fmt::format("🔗 File linked to KB: {} -> {}", file, other)));
         // In turn: a link that already exists, an unknown file and an unknown knowledge base. The
         // literals are wrapped in std::string so that all three pairs have one type, which the
         // braced list needs.
         for (auto [kb, f] : {std::pair{other, file}, std::pair{other, std::string("no-such-file")},
                              std::pair{std::string("no-such-kb"), file}}) {
           auto st = kb_->LinkFileToKnowledgeBase(ctx_, kb, f);
           ASSERT_FALSE(st);
           EXPECT_TRUE(st.error().message().starts_with("failed to link file to KB: ")) << st.error().message();
         }
       }},
      {"the extension is kept with its dot and case; none gives an empty type",
       [&] {
         const std::string id = NewKB();
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, Write("README", "plain words"), {}));
         // The content is not a readable PDF, yet adding it must succeed; the file's type comes
         // from the name alone, after its last dot.
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, Write("report.final.PDF", "%PDF-1.4 broken"), {}));
         EXPECT_EQ(Str("SELECT file_type FROM files WHERE name = 'README'"), "");
         EXPECT_EQ(Str("SELECT file_type FROM files WHERE name = 'report.final.PDF'"), ".PDF");
       }},
      {"a knowledge base without files, or an unknown id, answers nothing without embedding",
       [&] {
         const std::string id = NewKB();
         // Earlier cases have already used the embedder, so the count is compared with this
         // starting value and not with zero.
         const auto calls = embedder_->CallCount();
         for (const std::string& kb : {id, std::string("no-such-kb")}) {
           auto docs = kb_->QueryKnowledgeBase(ctx_, kb, "anything", 3);
           ASSERT_TRUE(docs) << docs.error().message();
           EXPECT_TRUE(docs->empty());
         }
         EXPECT_EQ(embedder_->CallCount(), calls);
       }},
      {"deleting an unknown id succeeds and logs; deleting keeps files and chunks",
       [&] {
         ASSERT_TRUE(kb_->DeleteKnowledgeBase(ctx_, "no-such-kb"));
         EXPECT_TRUE(Logged("🗑️  Knowledge base deleted: no-such-kb"));
         const std::string id = NewKB();
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, Write("kept.txt", "kept words"), {}));
         ASSERT_TRUE(kb_->DeleteKnowledgeBase(ctx_, id));
         EXPECT_EQ(FileIdsNamed("kept.txt").size(), 1u);
         // The service deletes only from knowledge_bases, so zero here shows that the database
         // removes the link rows along with their knowledge base.
         EXPECT_EQ(Count("SELECT count(*) FROM knowledge_base_files WHERE knowledge_base_id = ?", {id}), 0);
         EXPECT_EQ(Vectors(FileIdsNamed("kept.txt").at(0)), 1);
       }},
      {"a top K of 0 asks for 5; results carry the five metadata entries",
       [&] {
         const std::string id = NewKB();
         // Eight chunks are more than the default, so the five results below come from the limit
         // and not from a lack of chunks.
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, Paragraphs("many.txt", 8), {}));
         auto docs = kb_->QueryKnowledgeBase(ctx_, id, "query", 0);
         ASSERT_TRUE(docs) << docs.error().message();
         ASSERT_EQ(docs->size(), 5u);
         const auto& m = docs->front().Metadata;
         EXPECT_EQ(m.size(), 5u);
         EXPECT_EQ(m.at("file_id"), FileIdsNamed("many.txt").at(0));
         EXPECT_EQ(m.at("file_name"), "many.txt");
         EXPECT_EQ(m.at("type"), "text");
         EXPECT_TRUE(m.at("index").is_number_integer());
         EXPECT_TRUE(m.at("similarity").is_number());
         // Ties a result back to its row: the document's ID is the chunk's id and its Content the
         // chunk's stored text.
         EXPECT_EQ(Str("SELECT text FROM chunks WHERE id = ?", {docs->front().ID}), docs->front().Content);
       }},
      {"an unreadable type stores its file and an empty document, no chunks, and still links",
       [&] {
         const std::string id = NewKB();
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, Write("bundle.zip", "PK"), {}));
         const std::string f = FileIdsNamed("bundle.zip").at(0);
         EXPECT_EQ(Str("SELECT content FROM documents WHERE file_id = ?", {f}), "");
         // Empty in the document row because that type comes from the loader, while the file row's
         // type is cut from the name.
         EXPECT_EQ(Str("SELECT file_type FROM documents WHERE file_id = ?", {f}), "");
         EXPECT_EQ(Count("SELECT count(*) FROM chunks c JOIN documents d ON c.document_id = d.id WHERE d.file_id = ?", {f}), 0);
         EXPECT_EQ(Count("SELECT count(*) FROM knowledge_base_files WHERE file_id = ?", {f}), 1);
       }},
      {"a path that does not exist fails before anything is stored",
       [&] {
         const std::string id = NewKB();
         const auto files = Count("SELECT count(*) FROM files");
         const std::string path = (dir_ / "missing.txt").string();
         auto st = kb_->AddFileToKnowledgeBase(ctx_, id, path, {});
         ASSERT_FALSE(st);
         // The message is that of the Stat step, although the loader ran on the same path before
         // it.
         EXPECT_EQ(st.error().message(), "failed to get file info: stat " + path + ": No such file or directory");
         EXPECT_EQ(Count("SELECT count(*) FROM files"), files);
       }},
      {"removing links: a missing one succeeds, the file stays",
       [&] {
         const std::string id = NewKB();
         ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, Write("unlinked.txt", "words"), {}));
         const std::string f = FileIdsNamed("unlinked.txt").at(0);
         ASSERT_TRUE(kb_->RemoveFileFromKnowledgeBase(ctx_, id, f));
         // The second removal matches no row and must still succeed.
         ASSERT_TRUE(kb_->RemoveFileFromKnowledgeBase(ctx_, id, f));
         EXPECT_EQ(Count("SELECT count(*) FROM knowledge_base_files WHERE file_id = ?", {f}), 0);
         EXPECT_EQ(Vectors(f), 1);
       }},
      {"lists are newest first",
       [&] {
         // Clears the knowledge bases of the earlier cases so that the size can be checked
         // exactly. The explicit times 1 and 2 rule out a tie, and "old" is inserted first so that
         // insertion order would fail the check.
         ASSERT_TRUE(db_->DB()->ExecScript(ctx_, "DELETE FROM knowledge_bases;"
                                                 "INSERT INTO knowledge_bases (id, name, created_at) VALUES ('old', 'o', 1), ('new', 'n', 2);"));
         auto list = kb_->ListKnowledgeBases(ctx_);
         ASSERT_TRUE(list);
         ASSERT_EQ(list->size(), 2u);
         EXPECT_EQ(list->at(0).ID, "new");
       }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failure messages. A failed ASSERT leaves only that case's lambda, so
    // the loop goes on to the next case.
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST_F(KnowledgeBaseTest, TheWorkflowKeepsTheRetrieversTenAndFormatsSources) {
  const std::string id = NewKB();
  // Fourteen chunks exceed the retriever's ten, so asking for 20 shows its cap, and asking for 0
  // shows the cut to five.
  ASSERT_TRUE(kb_->AddFileToKnowledgeBase(ctx_, id, Paragraphs("long.txt", 14), {}));
  RAGWorkflow flow(kb_);
  auto wide = flow.ExecuteRAG(ctx_, {.query = "q", .knowledge_base_id = id, .top_k = 20});
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(wide->retrieved_chunks, 10);
  auto narrow = flow.BuildContext(ctx_, {.query = "q", .knowledge_base_id = id, .top_k = 0});
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->second.size(), 5u);
  EXPECT_TRUE(narrow->first.starts_with("Here are relevant documents from the knowledge base:\n\nDocument 1:\n"));

  // One document for each path through the source line: a string, which is printed, a number,
  // which is skipped, and no entry.
  const std::vector<types::Document> docs = {
      {.ID = "1", .Content = "first", .Metadata = {{"source_file", "a.txt"}}},
      {.ID = "2", .Content = "second", .Metadata = {{"source_file", 7}}},
      {.ID = "3", .Content = "third"},
  };
  EXPECT_EQ(RAGWorkflow::FormatContextForLLM(docs),
            "Here are relevant documents from the knowledge base:\n\n"
            "Document 1:\nfirst\n\nSource: a.txt\n---\n\n"
            "Document 2:\nsecond\n\n---\n\n"
            "Document 3:\nthird\n\n---\n\n");
  EXPECT_EQ(RAGWorkflow::FormatContextForLLM({}), "Here are relevant documents from the knowledge base:\n\n");

  // The knowledge base must have a linked file here; without one the query would return an empty
  // list before the search could refuse the empty text.
  auto failing = flow.ExecuteRAG(ctx_, {.query = "", .knowledge_base_id = id});
  ASSERT_FALSE(failing);
  // Each layer puts its own prefix in front, so the message reads from the workflow inward to the
  // search.
  EXPECT_EQ(failing.error().message(),
            "failed to build context: retrieval failed: semantic search failed: search query cannot be empty");
}

TEST(KnowledgeBaseStartTest, AnAssetFolderThatCannotBeMadeFailsTheService) {
  testkit::TempDir dir("kb-assets");
  // A regular file in the middle of the path makes creating the folder fail whatever rights the
  // test runs with. The temporary stream closes at the end of the statement, so the file exists
  // before the next line.
  std::ofstream(dir / "blocked") << "a file where the folder should be";
  // A null querier is enough, as the failure comes before the service is constructed.
  auto kb = NewKnowledgeBaseService(nullptr, {.asset_dir = (dir / "blocked" / "kb-assets").string()});
  ASSERT_FALSE(kb);
  EXPECT_TRUE(kb.error().message().starts_with("failed to create asset directory: mkdir ")) << kb.error().message();
}

}  // namespace
}  // namespace pelto::services
