/*
 * Runs the service calls that span several statements against a seeded database and checks both
 * what they return and which rows are left. The fixture adds a small set of linked files, chunks
 * and messages before each of its tests, and the expected counts build on those rows. Calls go
 * either straight to the service or by method name through a binder, as the page makes them, which
 * also covers the JSON form of arguments and results. Many cases make a late step fail and then
 * look for traces of the earlier ones. The last test uses the plain database fixture and opens a
 * service of its own with an extra SQL function.
 */
#include "database/testing/test_support.h"
#include "database/binding/binding.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;
namespace g = generated;
using base::Json;

class OperationsTest : public DatabaseTest {
 protected:
  // The rows are built to tell the paths apart: f1 and f2 share the hash h1 while img has none; c1
  // and c2 belong to f1 through document d1, and c3 only through file_chunks. Parents are inserted
  // before the rows that refer to them. Changing a row here shifts counts in several tests.
  void SetUp() override {
    Exec("INSERT INTO global_files (hash_id, file_type, size, url) VALUES ('h1', 'text/plain', 1, 'u');"
         "INSERT INTO files (id, file_type, file_hash, name, size, url) VALUES ('f1', 't', 'h1', 'a', 1, 'u'),"
         " ('f2', 't', 'h1', 'b', 1, 'u'), ('img', 'image/png', NULL, 'c', 1, 'u');"
         "INSERT INTO documents (id, file_type, total_char_count, total_line_count, source_type, source, file_id, content)"
         " VALUES ('d1', 't', 1, 1, 'file', 's', 'f1', 'doc one');"
         "INSERT INTO chunks (id, document_id, text) VALUES ('c1', 'd1', 'x'), ('c2', 'd1', 'y'), ('c3', NULL, 'z');"
         "INSERT INTO file_chunks (file_id, chunk_id) VALUES ('f1', 'c3');"
         "INSERT INTO messages (id, role, session_id) VALUES ('m0', 'user', 'inbox');"
         "INSERT INTO message_queries (id, message_id) VALUES ('q1', 'm0');");
    binding::RegisterService(binder_, &Svc());
  }
  // Fills a message that can be stored as it is; m0 and the other seeded rows stay out of its way
  // as long as the id is new.
  g::CreateMessageParams Message(const std::string& id) {
    g::CreateMessageParams m;
    m.ID = id;
    m.Role = "assistant";
    m.Content = Text("hello");
    m.SessionID = Text("inbox");
    m.CreatedAt = 5;
    m.UpdatedAt = 5;
    return m;
  }
  // Calls a service method by its full bound name. args is the JSON array of positional arguments,
  // so a method with one struct parameter takes an array holding one object.
  base::Result<Json> Call(const std::string& method, Json args) {
    return binder_.CallByName(ctx_, "pelto/database.Service." + method, args);
  }
  binder::Binder binder_;
};

TEST_F(OperationsTest, CreateMessageWithRelationsStoresEverythingTogether) {
  CreateMessageWithRelationsParams p;
  p.Message = Message("m1");
  // The plugin row has the same id as its message.
  p.Plugin = g::CreateMessagePluginParams{.ID = "m1", .ToolCallID = Text("call-1"), .Type = Text("builtin"), .ApiName = Text("search")};
  p.FileIds = {"f1", "img"};
  // The second chunk has no similarity, so the case covers a scored link and an unscored one under
  // the same query.
  p.FileChunks = {{"c1", "q1", Int(87)}, {"c2", "q1", {}}};
  auto m = Svc().CreateMessageWithRelations(ctx_, p);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ID, "m1");
  EXPECT_EQ(m->Content, Text("hello"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_plugins WHERE id = 'm1' AND tool_call_id = 'call-1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages_files WHERE message_id = 'm1'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_query_chunks WHERE message_id = 'm1' AND query_id = 'q1'"), 2);
  EXPECT_EQ(Count("SELECT similarity FROM message_query_chunks WHERE chunk_id = 'c1'"), 87);
}

TEST_F(OperationsTest, CreateMessageWithRelationsLeavesNothingWhenALinkFails) {
  CreateMessageWithRelationsParams p;
  p.Message = Message("m1");
  // f1 can be linked and "missing" cannot, so a message and a link have already been written when
  // the failure comes.
  p.FileIds = {"f1", "missing"};
  auto m = Svc().CreateMessageWithRelations(ctx_, p);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "failed to link file missing: FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE id = 'm1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages_files"), 0);

  // Through the page, with the field names as keys.
  auto page = Call("CreateMessageWithRelations",
                   Json::parse(R"([{"Message":{"id":"m2","role":"user","createdAt":1,"updatedAt":1},
                                    "Plugin":null,"FileIds":["img"],"FileChunks":[]}])"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ((*page)["id"], "m2");
  // The content was left out of the request; it is stored as absent and comes back as an object
  // whose Valid is false, not as a plain null.
  EXPECT_EQ((*page)["content"]["Valid"], false);
}

TEST_F(OperationsTest, UpdateMessageWithImages) {
  UpdateMessageWithImagesParams p{
      .MessageId = "m0",
      .Message = g::UpdateMessageParams{.Content = Text("new"), .Favorite = 1, .UpdatedAt = 9, .ID = "m0"},
      .ImageIds = {"img"}};
  ASSERT_TRUE(Svc().UpdateMessageWithImages(ctx_, p));
  EXPECT_EQ(Count("SELECT updated_at FROM messages WHERE id = 'm0' AND content = 'new' AND favorite = 1"), 9);
  // The same image again is a duplicate link: the update is taken back with it.
  p.Message.Content = Text("newer");
  auto again = Svc().UpdateMessageWithImages(ctx_, p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "failed to link image img: UNIQUE constraint failed: messages_files.file_id, messages_files.message_id");
  // The second call had already set the content to "newer" when its link failed. Finding "new"
  // shows that the update was undone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE content = 'new'"), 1);

  // Only the ID inside Message changes while MessageId still names m0. The error comes from the
  // update, which runs before the links.
  p.Message.ID = "nope";
  auto missing = Svc().UpdateMessageWithImages(ctx_, p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to update message: sql: no rows in result set");
}

TEST_F(OperationsTest, DeleteMessageWithRelatedFindsToolMessages) {
  Exec("INSERT INTO messages (id, role) VALUES ('t1', 'tool'), ('t2', 'tool'), ('keep', 'user');"
       "INSERT INTO message_plugins (id, tool_call_id) VALUES ('t1', 'call-a'), ('t2', 'call-b');"
       "INSERT INTO messages_files (file_id, message_id) VALUES ('img', 't1');");
  // Four messages exist at this point: m0, t1, t2 and keep. The call removes m0 by id and t1
  // through call-a; the unknown call adds nothing.
  ASSERT_TRUE(Svc().DeleteMessageWithRelated(ctx_, "[\"call-a\",\"unknown\"]", {"m0"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2);  // t2, keep
  // Deleting t1 takes its file link with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages_files"), 0);
  // Both ways of saying "no tool calls", with no message ids either, must succeed and delete
  // nothing.
  for (const char* none : {"", "[]"}) {
    ASSERT_TRUE(Svc().DeleteMessageWithRelated(ctx_, none, {}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2);
  }
  // A list that does not parse fails the call and deletes nothing.
  auto bad = Svc().DeleteMessageWithRelated(ctx_, "not json", {"keep"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse tool call IDs: ")) << bad.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2);

  // The first argument is itself JSON text, so the array of calls arrives as a string inside the
  // argument array.
  auto page = Call("DeleteMessageWithRelated", Json::parse(R"(["[\"call-b\"]", ["keep"]])"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(OperationsTest, ReadsByIdListsSkipMissingAndRejectBadText) {
  Exec("INSERT INTO messages (id, role) VALUES ('t1', 'tool');"
       "INSERT INTO message_plugins (id, tool_call_id) VALUES ('t1', 'call-a');");
  // x belongs to no message and is dropped without an error.
  EXPECT_EQ(*Svc().GetMessagesByToolCallIds(ctx_, R"(["x","call-a"])"), std::vector<std::string>{"t1"});
  auto none = Svc().GetMessagesByToolCallIds(ctx_, "[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // f2 has no document, so two ids give one row.
  auto docs = Svc().GetDocumentsByFileIds(ctx_, R"(["f2","f1"])");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].Content, Text("doc one"));
  auto page = Call("GetDocumentsByFileIds", Json::array({"[]"}));
  ASSERT_TRUE(page);
  // An empty result reaches the page as an empty array and not as null.
  EXPECT_EQ(base::Dump(*page), "[]");
  auto bad = Svc().GetDocumentsByFileIds(ctx_, "{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse file IDs: ")) << bad.error().message();
  // The text is valid JSON but its element is a number, and a list of strings is required.
  EXPECT_FALSE(Svc().GetMessagesByToolCallIds(ctx_, "[1]"));
}

TEST_F(OperationsTest, CreateFileWithLinksSharesTheGlobalRow) {
  Exec("INSERT INTO knowledge_bases (id, name) VALUES ('kb', 'KB')");
  CreateFileWithLinksParams p;
  p.File = g::CreateFileParams{.FileType = "text/plain", .FileHash = Text("h2"), .Name = "n.txt", .Size = 3, .Url = "url"};
  p.GlobalFile = g::CreateGlobalFileParams{.HashID = "h2", .FileType = "text/plain", .Size = 3, .Url = "url"};
  p.KnowledgeBase = "kb";
  auto first = Svc().CreateFileWithLinks(ctx_, p);
  ASSERT_TRUE(first) << first.error().message();
  // The caller gave no id; the stored one is generated and has the 36 characters of a UUID's text
  // form.
  EXPECT_EQ(first->ID.size(), 36u);
  EXPECT_EQ(first->ChunkingStatus, Text("pending"));
  // The same parameters again: the global row exists now and is shared, while the file and its
  // knowledge base link are new.
  auto second = Svc().CreateFileWithLinks(ctx_, p);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM global_files WHERE hash_id = 'h2'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE file_hash = 'h2'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM knowledge_base_files WHERE knowledge_base_id = 'kb'"), 2);

  // The link to the knowledge base is the last step, so the file inserted just before it must
  // vanish again. The count of files stays at 2.
  p.KnowledgeBase = "no-such-kb";
  auto bad = Svc().CreateFileWithLinks(ctx_, p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to link to knowledge base: FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE file_hash = 'h2'"), 2);
}

TEST_F(OperationsTest, DeleteFileWithCascadeRemovesChunksFoundThroughLinksAndDocuments) {
  auto deleted = Svc().DeleteFileWithCascade(ctx_, {.FileID = "f1", .RemoveGlobalFile = true, .FileHash = "h1"});
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The order is part of the check: c3 comes from file_chunks and goes first, then c1 and c2 from
  // the document.
  EXPECT_EQ(*deleted, (std::vector<std::string>{"c3", "c1", "c2"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id = 'f1'"), 0);
  // The document outlives its file and loses only the file id.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM documents WHERE id = 'd1' AND file_id IS NULL"), 1);
  // f2 still names the hash: the shared row stays.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM global_files"), 1);

  auto page = Call("DeleteFileWithCascade", Json::parse(R"([{"FileID":"f2","RemoveGlobalFile":false,"FileHash":"h1"}])"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM global_files"), 1) << "RemoveGlobalFile unset must not touch it";
  // img never had this hash. The call shows that the shared row is judged by FileHash alone: with
  // f1 and f2 gone no file names h1, so the row goes.
  ASSERT_TRUE(Svc().DeleteFileWithCascade(ctx_, {.FileID = "img", .RemoveGlobalFile = true, .FileHash = "h1"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM global_files"), 0);
}

TEST_F(OperationsTest, DeleteFileWithCascadeRollsBackOnFailure) {
  // A table of our own names the file with a plain reference, so the file's delete is
  // refused after its chunks were deleted.
  Exec("CREATE TABLE pin (file_id TEXT REFERENCES files(id))");
  Exec("INSERT INTO pin VALUES ('f1')");
  auto r = Svc().DeleteFileWithCascade(ctx_, {.FileID = "f1", .RemoveGlobalFile = true, .FileHash = "h1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to delete file: FOREIGN KEY constraint failed");
  // The three chunks are the seeded ones, all of them deleted inside the transaction before the
  // file's delete was refused.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chunks"), 3) << "chunk deletes must be taken back";
}

TEST_F(OperationsTest, DeleteAIProviderWithModels) {
  // m1 exists under two providers, which shows that models are deleted by provider and not by id.
  Exec("INSERT INTO ai_providers (id) VALUES ('p');"
       "INSERT INTO ai_models (id, provider_id) VALUES ('m1', 'p'), ('m2', 'p'), ('m1', 'other');");
  ASSERT_TRUE(Svc().DeleteAIProviderWithModels(ctx_, "p"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_models WHERE provider_id = 'p'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_models WHERE provider_id = 'other'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_providers WHERE id = 'p'"), 0);
  // A provider that does not exist is no error.
  EXPECT_TRUE(Svc().DeleteAIProviderWithModels(ctx_, "nothing"));

  // Closing comes last in the test because no query works on the service afterwards.
  ASSERT_TRUE(Svc().Close());
  auto closed = Svc().DeleteAIProviderWithModels(ctx_, "pelto");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sql: database is closed");
}

TEST_F(OperationsTest, BatchInsertAIModelsSkipsFailedInserts) {
  auto model = [](const std::string& id) {
    g::CreateAIModelParams m;
    m.ID = id;
    m.ProviderID = "pelto";
    m.Type = "chat";
    m.DisplayName = Text("New " + id);
    return m;
  };
  // pelto-auto is in the database from the start, so one of the two is a duplicate.
  auto r = Svc().BatchInsertAIModels(ctx_, {model("fresh"), model("pelto-auto")});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->size(), 1u);
  EXPECT_EQ((**r)[0].ID, "fresh");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_models WHERE provider_id = 'pelto'"), 2);
  // The skipped model keeps its old display name; a duplicate is not turned into an update.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_models WHERE display_name = 'Pelto Auto'"), 1);

  // The outer array holds the arguments and the inner one is the list of models. Since fresh was
  // stored above, nothing is inserted, and the empty optional reaches the page as null.
  auto none = Call("BatchInsertAIModels", Json::parse(R"([[{"id":"fresh","providerId":"pelto","type":"chat"}]])"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->is_null());
}

TEST_F(OperationsTest, WithTxReturnsTheStepErrorAndKeepsNoWrite) {
  auto st = Svc().WithTx(ctx_, [&](g::Queries& q) -> base::Status {
    // The delete itself succeeds; it is the error returned after it that must undo it.
    EXPECT_TRUE(q.DeleteAIProvider(ctx_, "pelto"));
    return base::Fail("step failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "step failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_providers"), 1);

  // A commit that fails (a deferred foreign key) reports the commit's error.
  Exec("CREATE TABLE deferred_ref (x TEXT REFERENCES sessions(id) DEFERRABLE INITIALLY DEFERRED)");
  // The insert is accepted because the foreign key is deferred, so the lambda returns success and
  // the violation appears at commit. The row must be gone all the same.
  auto commit = Svc().WithTx(ctx_, [&](g::Queries& q) -> base::Status {
    const Value args[] = {std::string("nope")};
    return q.Runner()->Exec(ctx_, "INSERT INTO deferred_ref VALUES (?)", args);
  });
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM deferred_ref"), 0);
}

// The reads skip ids that find nothing, and nothing else: a cancelled call must not
// answer "none of these exist".
TEST_F(OperationsTest, ReadsByIdListsFailOnAnythingButAMissingRow) {
  Exec("INSERT INTO messages (id, role) VALUES ('t1', 'tool');"
       "INSERT INTO message_plugins (id, tool_call_id) VALUES ('t1', 'call-a');");
  auto [ended, cancel] = base::WithCancel(ctx_);
  // Cancelled before the reads start. Both ids exist, so an empty answer could not be explained by
  // missing rows.
  cancel();
  auto messages = Svc().GetMessagesByToolCallIds(ended, R"(["call-a"])");
  ASSERT_FALSE(messages);
  EXPECT_TRUE(messages.error().Is(base::kErrCanceled)) << messages.error().message();
  auto docs = Svc().GetDocumentsByFileIds(ended, R"(["f1"])");
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().Is(base::kErrCanceled)) << docs.error().message();
}

// Only a duplicate model is skipped. A call cancelled part-way (here by a trigger, as a
// page that goes away mid-batch) fails whole and stores none of the batch.
TEST_F(DatabaseTest, BatchInsertAIModelsFailsWholeOnAnythingButADuplicate) {
  // Declared ahead of the options because the SQL function captures it by reference and calls
  // whatever it holds at that moment. It is filled in later, once there is a context to cancel.
  base::CancelFunc cancel_call;
  auto options = testing::CapturingOptions(captured_, SeedPath(), KeyPath());
  options.pool.functions.push_back(ScalarFunction{
      .name = "cancel_call",
      .args = 0,
      .fn = [&](std::span<const Value>) -> base::Result<Value> {
        cancel_call();
        return Value();
      },
  });
  auto opened = Service::Open(DbPath(), options);
  ASSERT_TRUE(opened) << opened.error().message();
  // Replaces the fixture's service, so the helpers and the calls below use the one that knows
  // cancel_call.
  svc_ = std::move(*opened);
  // Fires after "second" has been inserted, which cancels the call in the middle of the batch with
  // "first" already written.
  Exec("CREATE TRIGGER cancel_on_second AFTER INSERT ON ai_models WHEN NEW.id = 'second' BEGIN SELECT cancel_call(); END");
  auto model = [](const std::string& id) {
    return g::CreateAIModelParams{.ID = id, .ProviderID = "pelto", .Type = "chat"};
  };

  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel_call = cancel;
  auto r = svc_->BatchInsertAIModels(ctx, {model("first"), model("second"), model("third")});
  ASSERT_FALSE(r) << "a cancelled batch reported success";
  EXPECT_TRUE(r.error().Is(base::kErrCanceled)) << r.error().message();
  // "first" was inserted before the cancel, so a count of zero shows the rollback and not just an
  // early stop.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_models WHERE id IN ('first', 'second', 'third')"), 0);

  // Drops the link to the old context. The next batch has no model named "second", and runs on the
  // live context.
  cancel_call = [] {};
  // The same service with a true duplicate: pelto-auto is skipped, and "first" can be stored
  // because the cancelled batch left none behind.
  auto dup = svc_->BatchInsertAIModels(ctx_, {model("pelto-auto"), model("first")});
  ASSERT_TRUE(dup) << dup.error().message();
  ASSERT_TRUE(dup->has_value());
  ASSERT_EQ((*dup)->size(), 1u);
  EXPECT_EQ((**dup)[0].ID, "first");
}

}  // namespace
}  // namespace pelto::database
