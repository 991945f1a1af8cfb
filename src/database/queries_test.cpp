// Behaviour of the statements that carry more than a plain read or write.
#include "database/testing/test_support.h"
#include "database/binding/binding.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;
namespace g = generated;

// The model records carry the names the rest of the system uses (table names made
// singular, "bases" as "basis"); a wrong rule would rename one of them.
template <typename... T>
constexpr bool kAllRecords = (std::is_class_v<T> && ...);
// Checked by the compiler alone: a record that is renamed or dropped by the generator stops the
// build here.
static_assert(kAllRecords<g::UserSetting, g::UserInstalledPlugin, g::GlobalFile, g::File, g::KnowledgeBasis,
                          g::KnowledgeBaseFile, g::Agent, g::SessionGroup, g::Session, g::Topic, g::Thread, g::Message,
                          g::MessagePlugin, g::MessageTt, g::MessageTranslate, g::MessageQuery, g::Chunk,
                          g::UnstructuredChunk, g::ChatGroup, g::ChatGroupsAgent, g::MessageGroup, g::AiProvider,
                          g::AiModel, g::AsyncTask, g::GenerationTopic, g::GenerationBatch, g::Generation, g::Document,
                          g::ApiKey, g::RagEvalDataset, g::RagEvalDatasetRecord, g::RagEvalEvaluation,
                          g::RagEvalEvaluationRecord, g::UserMemory, g::UserMemoriesContext, g::UserMemoriesExperience,
                          g::UserMemoriesIdentity, g::UserMemoriesPreference, g::WalletTransaction>);
// The three numbers add up to 367, the number of methods the next test expects on the binder.
// Adding or removing a statement means changing the number of its kind.
static_assert(g::kStatementsOne == 141 && g::kStatementsMany == 117 && g::kStatementsExec == 109);

// Binds the generated statements, calls each with null arguments and looks only at the kind of
// failure. This catches a mismatch between a statement's SQL and its bound parameters without a
// case written for each of them.
TEST_F(DatabaseTest, EveryGeneratedStatementIsBoundToThePage) {
  binder::Binder binder;
  g::RegisterQueries(binder, &Svc().Queries());
  auto methods = binder.Methods();
  EXPECT_EQ(methods.size(), static_cast<size_t>(g::kStatementsOne + g::kStatementsMany + g::kStatementsExec));
  for (const auto& m : methods) EXPECT_TRUE(m.name.starts_with("pelto/database/generated.Queries.")) << m.name;
  // Every statement runs through its number with zero-valued arguments: some fail on a
  // constraint or find no row, but none may fail in the frame itself (a wrong argument
  // count, an unknown SQL function, an argument that cannot be bound).
  for (const auto& m : methods) {
    base::Json args = base::Json::array();
    // One null for each parameter, so the call passes the argument count whatever the method
    // takes.
    for (int i = 0; i < m.arity; ++i) args.push_back(nullptr);
    auto r = binder.Call(ctx_, m.id, args);
    if (r) continue;
    const std::string& e = r.error().message();
    // The checks match fragments of error text. Constraint failures and missing rows contain none
    // of them and are let through.
    EXPECT_EQ(e.find("arguments"), std::string::npos) << m.name << ": " << e;
    EXPECT_EQ(e.find("no such"), std::string::npos) << m.name << ": " << e;
    EXPECT_EQ(e.find("unsupported"), std::string::npos) << m.name << ": " << e;
    EXPECT_EQ(e.find("unknown method"), std::string::npos) << m.name << ": " << e;
  }
  // The loop above ran the deletes and updates too, so the row the next call needs is put in place
  // here; one that is still there is left alone.
  Exec("INSERT OR IGNORE INTO sessions (id, type) VALUES ('inbox', 'agent')");
  // The id worked out from the name must reach the same method that registration put on the
  // binder.
  auto r = binder.Call(ctx_, binder::MethodId("pelto/database/generated.Queries.GetSession"), base::Json::array({"inbox"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["id"], "inbox");
  // A nullable text column is sent to the page as an object with String and Valid.
  EXPECT_EQ((*r)["type"], base::Json::parse(R"({"String":"agent","Valid":true})"));
}

TEST_F(DatabaseTest, AgentsDuplicateAndFileFlags) {
  auto& q = Svc().Queries();
  // Copies the agent behind the inbox session under a new id. The model comes from the source, the
  // times from the call.
  auto copy = q.DuplicateAgentForSession(ctx_, {.ID = "copy", .CreatedAt = 7, .UpdatedAt = 8, .SessionID = "inbox"});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->Model, Text("pelto-auto"));
  EXPECT_EQ(copy->CreatedAt, 7);
  // The copy is not attached to the session its source belongs to.
  EXPECT_TRUE(q.GetAgentSessions(ctx_, "copy")->empty());
  // A session that does not exist has no agent to copy, so no row is inserted and the call reports
  // that.
  auto none = q.DuplicateAgentForSession(ctx_, {.ID = "copy2", .CreatedAt = 7, .UpdatedAt = 8, .SessionID = "no-session"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoRows));

  Exec("INSERT INTO files (id, file_type, name, size, url, created_at) VALUES ('f1', 't', 'a', 1, 'u', 1), "
       "('f2', 't', 'b', 1, 'u', 2)");
  ASSERT_TRUE(q.LinkAgentToFile(ctx_, {.FileID = "f1", .AgentID = "inbox", .Enabled = 1, .CreatedAt = 1, .UpdatedAt = 1}));
  // The pair of file and agent is unique. A second link is refused even with another flag, so
  // changing the flag needs ToggleAgentFile.
  auto dup = q.LinkAgentToFile(ctx_, {.FileID = "f1", .AgentID = "inbox", .Enabled = 0, .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: agents_files.file_id, agents_files.agent_id");
  auto files = q.GetAgentFilesWithEnabled(ctx_, "inbox");
  ASSERT_TRUE(files);
  // The listing covers files and not links: f2 was never linked and still appears, with Enabled 0.
  // The newer file, f2, comes first.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].ID, "f2");
  EXPECT_EQ((*files)[0].Enabled, 0);
  EXPECT_EQ((*files)[1].Enabled, 1);
  // This read, unlike the listing, answers with the linked files among those asked for.
  EXPECT_EQ(*q.GetAgentFileIds(ctx_, {.AgentID = "inbox", .FileIds = {"f1", "f2"}}), std::vector<std::string>{"f1"});
  // No file ids means no rows, and not "any file".
  EXPECT_TRUE(q.GetAgentFileIds(ctx_, {.AgentID = "inbox"})->empty());
  ASSERT_TRUE(q.ToggleAgentFile(ctx_, {.Enabled = 0, .AgentID = "inbox", .FileID = "f1"}));
  // An agent without links gets the files too, each with the flag off.
  EXPECT_EQ((*q.GetAgentFilesWithEnabled(ctx_, "nobody"))[1].Enabled, 0);

  auto found = q.SearchAgents(ctx_, {.Title = Text("%"), .Limit = 10});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty()) << "NULL titles match no pattern";
}

TEST_F(DatabaseTest, ProviderAndModelUpserts) {
  auto& q = Svc().Queries();
  // No model "m" exists, so the toggle inserts one from the values given. Parameters was not
  // passed and comes back as the default "{}".
  auto t = q.ToggleAIModelEnabled(ctx_, {.ID = "m", .ProviderID = "p", .Enabled = Int(1), .Type = "chat", .Source = Text("custom"), .UpdatedAt = 5, .CreatedAt = 5});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Parameters, Text("{}"));
  EXPECT_FALSE(t->DisplayName.Valid);
  // Now the row exists. Type is overwritten, even with an empty string, while Enabled, Source and
  // CreatedAt keep their first values although the call passes others.
  auto sorted = q.UpdateAIModelSort(ctx_, {.ID = "m", .ProviderID = "p", .Sort = Int(3), .Type = "", .Enabled = Int(0), .Source = Text("remote"), .UpdatedAt = 9, .CreatedAt = 9});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->Enabled, Int(1)) << "the sort update keeps the flag";
  EXPECT_EQ(sorted->Type, "");
  EXPECT_EQ(sorted->Source, Text("custom"));
  EXPECT_EQ(sorted->CreatedAt, 5);

  g::UpsertAIProviderParams up;
  up.ID = "pelto";
  up.Name = Text("Renamed");
  up.Source = Text("custom");
  up.CreatedAt = 77;
  up.UpdatedAt = 78;
  // The provider is seeded, so this takes the update path: the name changes, but Source stays
  // "builtin" and CreatedAt stays 1000 in spite of the 77 passed in.
  auto p = q.UpsertAIProvider(ctx_, up);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, Text("Renamed"));
  EXPECT_EQ(p->Source, Text("builtin"));
  EXPECT_EQ(p->CreatedAt, 1000);
  EXPECT_FALSE(p->Settings.Valid);

  auto enabled = q.ListEnabledAIModels(ctx_);
  ASSERT_TRUE(enabled);
  // The two are the seeded pelto-auto and the "m" added above.
  EXPECT_EQ(enabled->size(), 2u);
  // "m" belongs to another provider and stays enabled.
  ASSERT_TRUE(q.BatchUpdateAIModelEnabled(ctx_, {.Enabled = Int(0), .ProviderID = "pelto", .Ids = {"pelto-auto", "m"}}));
  ASSERT_EQ(q.ListEnabledAIModels(ctx_)->size(), 1u);
  EXPECT_EQ(q.ListEnabledAIModels(ctx_)->front().ProviderID, "p");
  // No source is given, and the one model of p, whose source is "custom", is kept.
  EXPECT_TRUE(q.DeleteAIModelsByProviderAndSource(ctx_, {.ProviderID = "p"}));
  EXPECT_EQ(q.ListAIModelsByProvider(ctx_, "p")->size(), 1u);

  // The update returns the changed row, so a key that matches nothing shows up as a missing row
  // and not as silent success.
  auto missing = q.UpdateAIModel(ctx_, g::UpdateAIModelParams{.ID = "x", .ProviderID = "y"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoRows));
}

// Sets one setting and leaves the others absent. They must be stored as absent and not as empty
// text, and the table must end up with a single row for the default user.
TEST_F(DatabaseTest, UserSettingsUpsertStoresAbsentAsAbsent) {
  auto& q = Svc().Queries();
  g::UpsertUserSettingsParams p;
  p.ID = std::string(kDefaultUserId);
  p.Tool = Text("{\"a\":1}");
  auto r = q.UpsertUserSettings(ctx_, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tool, Text("{\"a\":1}"));
  EXPECT_FALSE(r->General.Valid);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_settings"), 1);
}

}  // namespace
}  // namespace pelto::database

namespace pelto::database {
namespace {

TEST_F(DatabaseTest, SessionsLeaveTheInboxOutOfCountsAndRanks) {
  auto& q = Svc().Queries();
  // Three sessions with times 100, 200 and 300, which the range counts below rely on. Type and
  // title stay absent.
  for (auto [id, at] : {std::pair{"s1", 100}, {"s2", 200}, {"s3", 300}}) {
    g::CreateSessionParams p;
    p.ID = id;
    p.CreatedAt = p.UpdatedAt = at;
    ASSERT_TRUE(q.CreateSession(ctx_, p));
  }
  // s2 gets two topics, s1 one and s3 none. The inbox gets one as well, to show that it stays out
  // of the ranking.
  Exec("INSERT INTO topics (id, session_id) VALUES ('t1', 's2'), ('t2', 's2'), ('t3', 's1'), ('t4', 'inbox');"
       "INSERT INTO agents (id, title) VALUES ('a2', 'Helper');"
       "INSERT INTO agents_to_sessions VALUES ('a2', 's2');");
  EXPECT_EQ(*q.CountSessions(ctx_), 3);
  // Both ends of the range are included: s1 at 100 and s2 at 200.
  EXPECT_EQ(*q.CountSessionsByDateRange(ctx_, {.CreatedAt = 100, .CreatedAt_2 = 200}), 2);
  // A range whose start lies after its end counts nothing and is no error.
  EXPECT_EQ(*q.CountSessionsByDateRange(ctx_, {.CreatedAt = 300, .CreatedAt_2 = 100}), 0);
  auto rank = q.GetSessionRank(ctx_, 10);
  ASSERT_TRUE(rank) << rank.error().message();
  ASSERT_EQ(rank->size(), 3u);
  EXPECT_EQ((*rank)[0].ID, "s2");
  // The order is by topic count: s2 with 2, s1 with 1, s3 with 0. A session without topics is
  // still ranked.
  EXPECT_EQ((*rank)[0].TopicCount, 2);
  // The session has no title of its own; this one comes from the agent linked to it.
  EXPECT_EQ((*rank)[0].Title, Text("Helper"));
  EXPECT_EQ((*rank)[1].ID, "s1");
  EXPECT_EQ((*rank)[2].TopicCount, 0);
  EXPECT_FALSE((*rank)[2].Title.Valid);
  EXPECT_EQ(q.ListSessions(ctx_, {.Limit = 10, .Offset = 0})->size(), 3u);
  // One more than the listing above: ListAllSessions includes the inbox.
  EXPECT_EQ(q.ListAllSessions(ctx_)->size(), 4u);

  // ID is the new session and ID_2 the source. The title is taken from the call.
  auto copy = q.DuplicateSession(ctx_, {.ID = "s2-copy", .Title = Text("Copy"), .CreatedAt = 5, .UpdatedAt = 6, .ID_2 = "s2"});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->Title, Text("Copy"));
  EXPECT_FALSE(copy->Type.Valid) << "copied from the source, whose type was stored absent";
  EXPECT_TRUE(q.DuplicateSession(ctx_, {.ID = "x", .CreatedAt = 5, .UpdatedAt = 6, .ID_2 = "missing"}).error().Is(kErrNoRows));

  Exec("UPDATE sessions SET title = 'Weekly 50%_plan' WHERE id = 's1'");
  // The keyword contains a LIKE wildcard and still finds just the one title that holds "50%".
  auto found = q.SearchSessionsByKeyword(ctx_, {.Column1 = Text("50%")});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  // An absent keyword finds nothing, where one might expect it to match all sessions.
  EXPECT_TRUE(q.SearchSessionsByKeyword(ctx_, {})->empty());

  auto with_group = q.GetSessionWithGroup(ctx_, "s1");
  ASSERT_TRUE(with_group);
  // s1 is in no group. The session is returned all the same, with the group's columns absent.
  EXPECT_FALSE(with_group->GroupID_2.Valid);
  // s1 has no group, yet asking for the null group does not find it: in SQL a comparison with NULL
  // is never true.
  EXPECT_TRUE(q.ListSessionsByGroup(ctx_, NullString{})->empty());
}

TEST_F(DatabaseTest, MessagesCountsHeatmapsAndJoinedListing) {
  auto& q = Svc().Queries();
  // With no messages the sum is NULL, so the result is absent and not zero.
  EXPECT_FALSE(q.CountMessageWords(ctx_)->Valid);
  // 86399999 ms is the last millisecond of 1970-01-01 UTC.
  Exec("INSERT INTO messages (id, role, content, model, session_id, created_at) VALUES"
       " ('m1', 'user', 'héllo', 'b', 'inbox', 86399999),"
       " ('m2', 'assistant', 'ok', 'a', 'inbox', 86400000),"
       " ('m3', 'assistant', NULL, 'b', NULL, 86400001),"
       " ('m4', 'assistant', 'x', '', NULL, 5);"
       "INSERT INTO message_plugins (id, tool_call_id, api_name) VALUES ('m2', 'c1', 'search');"
       "INSERT INTO message_translates (id, content, \"from\", \"to\") VALUES ('m2', 'ok!', 'en', 'fi');"
       "INSERT INTO message_tts (id, voice) VALUES ('m2', 'v');");
  EXPECT_EQ(q.CountMessageWords(ctx_)->Float64, 8);  // characters, not bytes
  // Both ends count: m1 sits on the lower bound and m2 on the upper one, while m3 is one
  // millisecond past it.
  EXPECT_EQ(*q.CountMessagesByDateRange(ctx_, {.CreatedAt = 86399999, .CreatedAt_2 = 86400000}), 2);

  // Messages are grouped by UTC day, newest day first. m2 and m3 fall on 1970-01-02, m1 and m4 on
  // the day before, so one millisecond separates the groups of m1 and m2.
  auto days = q.GetMessageHeatmaps(ctx_, {.CreatedAt = 0, .CreatedAt_2 = 86400001});
  ASSERT_TRUE(days) << days.error().message();
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ(base::ToJson((*days)[0].Date), "1970-01-02");
  EXPECT_EQ((*days)[0].Count, 2);
  EXPECT_EQ((*days)[1].Count, 2);

  auto ranked = q.RankModels(ctx_, 10);
  ASSERT_TRUE(ranked);
  // b has m1 and m3, a has m2. The empty model name of m4 is left out of the ranking.
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].ID, Text("b"));
  EXPECT_EQ((*ranked)[0].Count, 2);

  auto joined = q.GetMessagesWithRelationsBySession(ctx_, {.SessionID = Text("inbox"), .Limit = 10, .Offset = 0});
  ASSERT_TRUE(joined) << joined.error().message();
  // Only m1 and m2 are in the inbox, oldest first. m1 has no plugin, translation or speech row and
  // is still listed, with those columns absent.
  ASSERT_EQ(joined->size(), 2u);
  EXPECT_FALSE((*joined)[0].ToolCallID.Valid);
  EXPECT_EQ((*joined)[1].PluginApiName, Text("search"));
  EXPECT_EQ((*joined)[1].TranslateTo, Text("fi"));
  EXPECT_EQ((*joined)[1].TtsID, Text("m2"));
  // SQLite reads a negative LIMIT as no limit, so all four messages come back.
  EXPECT_EQ(q.GetMessagesWithRelations(ctx_, {.Limit = -1, .Offset = 0})->size(), 4u);
  // m3 and m4 have no session, but a null session id does not select them.
  EXPECT_TRUE(q.ListMessagesBySession(ctx_, {.SessionID = NullString{}, .Limit = 10, .Offset = 0})->empty());
}

TEST_F(DatabaseTest, MessageRecordsUpsertAndQueryChunks) {
  auto& q = Svc().Queries();
  Exec("INSERT INTO messages (id, role) VALUES ('m1', 'user'), ('m2', 'user');"
       "INSERT INTO files (id, file_type, name, size, url) VALUES ('f1', 'text/plain', 'a.txt', 1, '/a'),"
       " ('f2', 'text/plain', 'b.txt', 1, '/b');"
       "INSERT INTO chunks (id, text) VALUES ('c1', 'one'), ('c2', 'two');"
       "INSERT INTO file_chunks (file_id, chunk_id) VALUES ('f1', 'c1'), ('f2', 'c1');");
  // The first call inserts and the second, with the same id, updates. The second leaves To out,
  // and the stored "fi" is cleared rather than kept.
  ASSERT_TRUE(q.UpsertMessageTranslate(ctx_, {.ID = "m1", .Content = Text("hei"), .From = Text("en"), .To = Text("fi")}));
  auto second = q.UpsertMessageTranslate(ctx_, {.ID = "m1", .Content = Text("moi"), .From = Text("en")});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Content, Text("moi"));
  EXPECT_FALSE(second->To.Valid);

  ASSERT_TRUE(q.LinkMessageQueryToChunk(ctx_, {.MessageID = Text("m1"), .ChunkID = Text("c1"), .Similarity = Int(90)}));
  ASSERT_TRUE(q.LinkMessageQueryToChunk(ctx_, {.MessageID = Text("m1"), .ChunkID = Text("c1"), .Similarity = Int(90)}));  // NULL query ids differ
  ASSERT_TRUE(q.LinkMessageQueryToChunk(ctx_, {.MessageID = Text("m2"), .ChunkID = Text("c2")}));
  auto rows = q.GetMessageQueryChunks(ctx_, {Text("m1"), Text("m2")});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 5u);  // two links of c1 x two files, one link of c2 without a file
  // Counts the rows whose file is absent. c2 hangs on no file, so its link must still give one
  // row; an inner join would lose it.
  int without_file = 0;
  for (auto& r : *rows) without_file += r.FileID.Valid ? 0 : 1;
  EXPECT_EQ(without_file, 1);
  // An empty id list is a valid question with an empty answer.
  EXPECT_TRUE(q.GetMessageQueryChunks(ctx_, {})->empty());

  auto plugin = q.CreateMessagePlugin(ctx_, {.ID = "m1", .ToolCallID = Text("call")});
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->Type.Valid);
  // The creation time is in milliseconds but set from whole seconds, so it ends in three zeros.
  EXPECT_EQ(plugin->CreatedAt % 1000, 0);
  // Uses m2 because m1 has its plugin row by now. The type is then the one thing that can be
  // refused.
  auto bad = q.CreateMessagePlugin(ctx_, {.ID = "m2", .Type = Text("other")});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("CHECK constraint failed"), std::string::npos);
}

TEST_F(DatabaseTest, FilesDocumentsAndChunks) {
  auto& q = Svc().Queries();
  // Without files the usage is 0 and not NULL. The result is compared as JSON, here and below.
  EXPECT_EQ(base::ToJson(*q.CountFilesUsage(ctx_)), 0);
  ASSERT_TRUE(q.CreateGlobalFile(ctx_, {.HashID = "h", .FileType = "text/plain", .Size = 10, .Url = "/h"}));
  // The same values are stored twice on purpose: files get their own generated ids and may share
  // name, hash and address.
  auto f = q.CreateFile(ctx_, {.FileType = "text/plain", .FileHash = Text("h"), .Name = "a.txt", .Size = 10, .Url = "/a"});
  ASSERT_TRUE(f);
  auto f2 = q.CreateFile(ctx_, {.FileType = "text/plain", .FileHash = Text("h"), .Name = "a.txt", .Size = 10, .Url = "/a"});
  ASSERT_TRUE(f2);
  EXPECT_NE(f->ID, f2->ID);
  // Two files of size 10. Both count although they share one global row.
  EXPECT_EQ(base::ToJson(*q.CountFilesUsage(ctx_)), 20);
  // A null hash matches no file.
  EXPECT_EQ(*q.CountFilesByHash(ctx_, NullString{}), 0);
  // Two statements for the same lookup must return the same record.
  EXPECT_EQ(*q.GetGlobalFile(ctx_, "h"), *q.GetGlobalFileByHash(ctx_, "h"));
  auto dup = q.CreateGlobalFile(ctx_, {.HashID = "h", .FileType = "text/plain", .Size = 10, .Url = "/h"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: global_files.hash_id");

  g::CreateDocumentParams d;
  d.Content = Text("text");
  d.FileType = "text/plain";
  d.TotalCharCount = 4;
  d.TotalLineCount = 1;
  d.SourceType = "file";
  d.Source = "/a";
  d.FileID = Text(f->ID);
  auto doc = q.CreateDocument(ctx_, d);
  ASSERT_TRUE(doc) << doc.error().message();
  // The two statements differ in the case of one letter in their names and must agree on the
  // document they find.
  EXPECT_EQ(q.GetDocumentByFileID(ctx_, Text(f->ID))->Content, q.GetDocumentByFileId(ctx_, Text(f->ID))->Content);
  // The chunk is tied to the document in two ways, by its own DocumentID and by a link row. No
  // file_chunks row is made, which matters for the checks below.
  ASSERT_TRUE(q.CreateChunk(ctx_, {.ID = "c1", .DocumentID = Text(doc->ID), .Text = Text("t"), .ChunkIndex = Int(0), .Type = Text("text")}));
  ASSERT_TRUE(q.LinkDocumentToChunk(ctx_, {.DocumentID = doc->ID, .ChunkID = "c1"}));
  EXPECT_EQ(q.GetDocumentChunks(ctx_, doc->ID)->size(), 1u);

  auto by_ids = q.GetChunksByIDs(ctx_, {"c1", "c1", "nope"});
  ASSERT_TRUE(by_ids);
  // c1 is asked for twice and "nope" does not exist, so one row is left.
  ASSERT_EQ(by_ids->size(), 1u);
  // The file was found through the document, since the chunk has no direct link to a file.
  EXPECT_EQ((*by_ids)[0].FileID, Text(f->ID));
  // c1 counts as orphaned although it has a document: what it lacks is a row in file_chunks.
  EXPECT_EQ(*q.GetOrphanedChunks(ctx_), std::vector<std::string>{"c1"});
  ASSERT_TRUE(q.DeleteFile(ctx_, f->ID));
  // Deleting the file leaves the chunk in place, now without a file id.
  EXPECT_FALSE((*q.GetChunksByIDs(ctx_, {"c1"}))[0].FileID.Valid);
  EXPECT_TRUE(q.GetDocumentByFileId(ctx_, Text(f->ID)).error().Is(kErrNoRows));

  // An empty list must delete nothing; the chunk is still there afterwards.
  ASSERT_TRUE(q.BatchDeleteChunks(ctx_, {}));
  EXPECT_EQ(q.ListChunks(ctx_, {.Limit = 10, .Offset = 0})->size(), 1u);
  ASSERT_TRUE(q.BatchDeleteChunks(ctx_, {"c1"}));
  EXPECT_TRUE(q.ListChunks(ctx_, {.Limit = 10, .Offset = 0})->empty());

  // Both ids are absent. Two such rows are allowed because NULLs are not equal under a unique
  // rule, yet grouping puts them together, which gives one group with a count of 2.
  ASSERT_TRUE(q.LinkFileToChunk(ctx_, {}));
  ASSERT_TRUE(q.LinkFileToChunk(ctx_, {}));
  auto groups = q.CountChunksByFileIds(ctx_);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_FALSE((*groups)[0].FileID.Valid);
  EXPECT_EQ((*groups)[0].Count, 2);
}

TEST_F(DatabaseTest, KnowledgeBasesLinkOncePerPair) {
  auto& q = Svc().Queries();
  ASSERT_TRUE(q.CreateKnowledgeBase(ctx_, {.ID = "kb", .Name = "KB", .Avatar = Text("av"), .Type = Text("t"), .IsPublic = 1, .Settings = Text("{}")}));
  Exec("INSERT INTO files (id, file_type, name, size, url) VALUES ('f1', 't', 'a', 1, 'u')");
  ASSERT_TRUE(q.LinkKnowledgeBaseToFile(ctx_, {.KnowledgeBaseID = "kb", .FileID = "f1"}));
  // The second statement for linking takes one file per call as well, and it obeys the same unique
  // pair as the first.
  EXPECT_FALSE(q.BatchLinkKnowledgeBaseToFiles(ctx_, {.KnowledgeBaseID = "kb", .FileID = "f1"}));
  EXPECT_EQ(q.QueryFilesByKnowledgeBase(ctx_, "kb")->size(), 1u);
  // Avatar is not passed and is cleared, while IsPublic keeps its value of 1. A caller must send
  // the avatar again to keep it.
  auto updated = q.UpdateKnowledgeBase(ctx_, {.Name = "KB2", .Settings = Text("{}"), .UpdatedAt = 9, .ID = "kb"});
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->Avatar.Valid);
  EXPECT_EQ(updated->IsPublic, 1);
  ASSERT_TRUE(q.DeleteKnowledgeBase(ctx_, "kb"));
  // Deleting the base removes the base and leaves its file.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 1);
}

}  // namespace
}  // namespace pelto::database

namespace pelto::database {
namespace {

// The id list expands to as many placeholders as there are ids, ahead of or behind the plain
// arguments. These calls check that the other values still land in their own places, also when the
// list is empty.
TEST_F(DatabaseTest, AsyncTasksListPlaceholderBeforeOtherArguments) {
  auto& q = Svc().Queries();
  for (auto [id, status, at] : {std::tuple{"t1", "pending", 10}, {"t2", "pending", 20}, {"t3", "done", 5}}) {
    ASSERT_TRUE(q.CreateAsyncTask(ctx_, {.ID = id, .Type = Text("image_generation"), .Status = Text(status), .CreatedAt = at, .UpdatedAt = at}));
  }
  // t1 passes: pending and created at 10, before 20. t2 sits on the limit and t3 has another
  // status.
  auto timed_out = q.GetTimeoutTasks(ctx_, {.Ids = {"t1", "t2", "t3"}, .Status = Text("pending"), .CreatedAt = 20});
  ASSERT_TRUE(timed_out) << timed_out.error().message();
  EXPECT_EQ(*timed_out, std::vector<std::string>{"t1"}) << "created exactly at the cut-off is left out";
  EXPECT_TRUE(q.GetTimeoutTasks(ctx_, {.Status = Text("pending"), .CreatedAt = 100})->empty());
  EXPECT_TRUE(q.GetAsyncTasksByIds(ctx_, {.Ids = {"t1"}})->empty());
  // The ids come last here. The update does not look at the old status, so t3 changes from done to
  // error along with t1.
  ASSERT_TRUE(q.UpdateTimeoutTasks(ctx_, {.Status = Text("error"), .Error = Text("timeout"), .UpdatedAt = 30, .Ids = {"t1", "t3"}}));
  EXPECT_EQ(q.ListAsyncTasksByStatus(ctx_, Text("error"))->size(), 2u);
  // No ids are given, so no task may take the new status.
  ASSERT_TRUE(q.UpdateTimeoutTasks(ctx_, {.Status = Text("x"), .UpdatedAt = 30}));
  EXPECT_TRUE(q.ListAsyncTasksByStatus(ctx_, Text("x"))->empty());
}

TEST_F(DatabaseTest, TopicsScopeSearchAndSessionlessListing) {
  auto& q = Svc().Queries();
  Exec("INSERT INTO sessions (id) VALUES ('s1');"
       "INSERT INTO chat_groups (id) VALUES ('g1');"
       "INSERT INTO topics (id, title, session_id, group_id, updated_at) VALUES"
       " ('a', 'Plans', 's1', NULL, 3), ('b', 'plans too', 'inbox', NULL, 2), ('c', 'Plans', NULL, 'g1', 1),"
       " ('d', 'Plans', NULL, NULL, 0);"
       "INSERT INTO messages (id, role, topic_id, content) VALUES ('m1', 'user', 'a', 'alpha beta'),"
       " ('m2', 'user', 'a', 'beta'), ('m3', 'user', 'b', 'gamma');");
  // Reduces a result to its ids in order. A failed call gives an empty list, which then does not
  // match the ids expected.
  auto ids = [](const base::Result<std::vector<g::Topic>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (auto& t : *r) out.push_back(t.ID);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // An empty string in Column2 switches the scope off. All four titles match, since LIKE ignores
  // ASCII case, and they come back with the latest update first.
  EXPECT_EQ(ids(q.SearchTopicsByTitle(ctx_, {.Title = Text("plans%"), .Column2 = Any{std::string("")}})), (V{"a", "b", "c", "d"}));
  // A session id in Column2 limits the search to that session, with SessionID carrying the value
  // to compare.
  EXPECT_EQ(ids(q.SearchTopicsByTitle(ctx_, {.Title = Text("plans%"), .Column2 = Any{std::string("s1")}, .SessionID = Text("s1")})), V{"a"});
  // A null in Column2 with a group id limits the search to that group.
  EXPECT_EQ(ids(q.SearchTopicsByTitle(ctx_, {.Title = Text("plans%"), .Column2 = Any{}, .GroupID = Text("g1")})), V{"c"});
  // Both messages of topic a contain "beta", but the topic is returned once.
  EXPECT_EQ(ids(q.SearchTopicsByMessageContent(ctx_, {.Content = Text("%beta%"), .Column2 = Any{std::string("")}})), V{"a"});
  // Without a session the listing gives the topics that have none, c and d. The next call shows
  // that an empty session id means the same.
  EXPECT_EQ(ids(q.ListTopics(ctx_, {.Limit = 10, .Offset = 0})), (V{"c", "d"}));
  EXPECT_EQ(ids(q.ListTopics(ctx_, {.SessionID = Text(""), .Limit = 10, .Offset = 0})), (V{"c", "d"}));

  auto ranked = q.RankTopics(ctx_, 10);
  ASSERT_TRUE(ranked);
  // Topics without messages are left out: a has two messages, b one, c and d none.
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].ID, "a");
  EXPECT_EQ((*ranked)[0].Count, 2);

  // m1 and m2 join m3 in topic b, which makes three and leaves a empty.
  ASSERT_TRUE(q.UpdateMessagesTopicId(ctx_, {.TopicID = Text("b"), .Ids = {"m1", "m2"}}));
  EXPECT_EQ(q.GetMessagesByTopicId(ctx_, Text("b"))->size(), 3u);
  // With no ids nothing moves, so topic a stays empty.
  ASSERT_TRUE(q.UpdateMessagesTopicId(ctx_, {.TopicID = Text("a")}));
  EXPECT_TRUE(q.GetMessagesByTopicId(ctx_, Text("a"))->empty());
  auto copy = q.DuplicateTopic(ctx_, {.ID = "a2", .Title = Text("Copy"), .CreatedAt = 1, .UpdatedAt = 1, .ID_2 = "a"});
  ASSERT_TRUE(copy);
  // The copy keeps its source's session; the title and the times come from the call.
  EXPECT_EQ(copy->SessionID, Text("s1"));
}

TEST_F(DatabaseTest, ThreadsConflictReportsNoRows) {
  auto& q = Svc().Queries();
  Exec("INSERT INTO topics (id) VALUES ('t')");
  g::CreateThreadParams p{.ID = "th",
                          .Title = "First",
                          .Type = "standalone",
                          .TopicID = "t",
                          .SourceMessageID = "",
                          .LastActiveAt = 1,
                          .CreatedAt = 1,
                          .UpdatedAt = 1};
  auto first = q.CreateThread(ctx_, p);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->Status.Valid);
  p.Title = "Second";
  // An id that is taken does not raise a constraint error. The insert is skipped, returns no row,
  // and the call reports the missing row.
  auto again = q.CreateThread(ctx_, p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sql: no rows in result set");
  // The first thread is untouched, so the conflict did not act as an update.
  EXPECT_EQ(q.GetThread(ctx_, "th")->Title, "First");
  // A new id keeps the conflict above out of this case; what fails is the type.
  p.ID = "bad";
  p.Type = "other";
  auto bad = q.CreateThread(ctx_, p);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("CHECK constraint failed"), std::string::npos);
}

TEST_F(DatabaseTest, ChatGroupsComeFlatWithTheirMembers) {
  auto& q = Svc().Queries();
  ASSERT_TRUE(q.CreateChatGroup(ctx_, {.ID = "g1", .Title = Text("Team"), .Config = Text("{}"), .GroupID = Text("x"), .Pinned = 0, .CreatedAt = 5, .UpdatedAt = 5}));
  ASSERT_TRUE(q.CreateChatGroup(ctx_, {.ID = "g2", .Title = Text("Empty"), .Pinned = 0, .CreatedAt = 4, .UpdatedAt = 4}));
  Exec("INSERT INTO agents (id, title) VALUES ('a1', 'One'), ('a2', 'Two')");
  ASSERT_TRUE(q.LinkChatGroupToAgent(ctx_, {.ChatGroupID = "g1", .AgentID = "a2", .Enabled = 1, .SortOrder = Int(1), .Role = Text("member"), .CreatedAt = 1, .UpdatedAt = 1}));
  ASSERT_TRUE(q.BatchLinkChatGroupToAgents(ctx_, {.ChatGroupID = "g1", .AgentID = "a1", .Enabled = 0, .CreatedAt = 1, .UpdatedAt = 1}));
  // The pair of group and agent is unique, whichever of the two statements made the first link.
  EXPECT_FALSE(q.LinkChatGroupToAgent(ctx_, {.ChatGroupID = "g1", .AgentID = "a1", .Enabled = 1, .SortOrder = Int(0), .CreatedAt = 1, .UpdatedAt = 1}));

  auto rows = q.GetChatGroupWithAgents(ctx_, "g1");
  ASSERT_TRUE(rows) << rows.error().message();
  // One row for each member with the group's columns repeated. The disabled a1 is listed too.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].AgentID, Text("a1")) << "an absent position sorts first";
  EXPECT_FALSE((*rows)[0].AgentRole.Valid);
  EXPECT_EQ((*rows)[1].AgentTitle, Text("Two"));
  auto empty = q.GetChatGroupWithAgents(ctx_, "g2");
  // A group without members still gives one row, with the agent's columns absent. Callers can so
  // tell an empty group from an unknown one, which gives no rows.
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_FALSE((*empty)[0].AgentID.Valid);
  EXPECT_TRUE(q.GetChatGroupWithAgents(ctx_, "none")->empty());
  // Two rows for g1 and one for the empty g2.
  EXPECT_EQ(q.ListChatGroupsWithAgents(ctx_)->size(), 3u);
  // Of the two links only that of a2 is enabled.
  EXPECT_EQ(q.GetEnabledChatGroupAgentLinks(ctx_, "g1")->size(), 1u);
  // Updating the link of an agent who is not in the group changes no row and is reported as such.
  EXPECT_TRUE(q.UpdateChatGroupAgentLink(ctx_, {.SortOrder = Int(2), .Enabled = 1, .UpdatedAt = 9, .ChatGroupID = "g1", .AgentID = "nobody"}).error().Is(kErrNoRows));
}

TEST_F(DatabaseTest, SessionGroupsOrderAndCounts) {
  auto& q = Svc().Queries();
  ASSERT_TRUE(q.CreateSessionGroup(ctx_, {.ID = "g1", .Name = "One", .Sort = Int(1), .CreatedAt = 1, .UpdatedAt = 1}));
  ASSERT_TRUE(q.CreateSessionGroup(ctx_, {.ID = "g2", .Name = "Two", .Sort = Int(1), .CreatedAt = 2, .UpdatedAt = 2}));
  ASSERT_TRUE(q.CreateSessionGroup(ctx_, {.ID = "g3", .Name = "Three", .CreatedAt = 3, .UpdatedAt = 3}));
  auto list = q.ListSessionGroups(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Absent sort values come first, so g3 leads. g1 and g2 share the value 1, and the newer of the
  // two, g2, goes before the other.
  EXPECT_EQ((*list)[0].ID, "g3");
  EXPECT_EQ((*list)[1].ID, "g2");
  Exec("INSERT INTO sessions (id, group_id) VALUES ('s1', 'g1'), ('s2', 'g1')");
  EXPECT_EQ(q.GetSessionGroupWithSessions(ctx_, "g1")->SessionCount, 2);
  // A group without sessions is found with a count of 0; only an unknown id gives no row.
  EXPECT_EQ(q.GetSessionGroupWithSessions(ctx_, "g2")->SessionCount, 0);
  EXPECT_TRUE(q.GetSessionGroupWithSessions(ctx_, "none").error().Is(kErrNoRows));
  // A null group id counts nothing.
  EXPECT_EQ(*q.CountSessionsInGroup(ctx_, NullString{}), 0);
  ASSERT_TRUE(q.DeleteSessionGroup(ctx_, "g1"));
  // The sessions of a deleted group stay and lose their group id.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE group_id IS NULL AND id IN ('s1', 's2')"), 2);
}

}  // namespace
}  // namespace pelto::database

namespace pelto::database {
namespace {

TEST_F(DatabaseTest, GenerationBatchesFlattenAndConcatenate) {
  auto& q = Svc().Queries();
  ASSERT_TRUE(q.CreateGenerationTopic(ctx_, {.ID = "gt", .Title = Text("T"), .CoverUrl = Text("cover"), .CreatedAt = 1, .UpdatedAt = 1}));
  ASSERT_TRUE(q.CreateGenerationTopic(ctx_, {.ID = "empty", .CreatedAt = 2, .UpdatedAt = 2}));
  ASSERT_TRUE(q.CreateGenerationBatch(ctx_, {.ID = "b1", .GenerationTopicID = "gt", .Provider = "p", .Model = "m", .Prompt = "prompt", .CreatedAt = 10, .UpdatedAt = 10}));
  ASSERT_TRUE(q.CreateGenerationBatch(ctx_, {.ID = "b2", .GenerationTopicID = "gt", .Provider = "p", .Model = "m", .Prompt = "prompt", .CreatedAt = 20, .UpdatedAt = 20}));
  ASSERT_TRUE(q.CreateAsyncTask(ctx_, {.ID = "task", .Status = Text("error"), .Error = Text("boom"), .CreatedAt = 1, .UpdatedAt = 1}));
  ASSERT_TRUE(q.CreateGeneration(ctx_, {.ID = "g1", .GenerationBatchID = "b1", .AsyncTaskID = Text("task"), .Asset = Text("{\"a\":1}"), .CreatedAt = 11, .UpdatedAt = 11}));
  ASSERT_TRUE(q.CreateGeneration(ctx_, {.ID = "g2", .GenerationBatchID = "b1", .CreatedAt = 12, .UpdatedAt = 12}));

  auto with = q.GetGenerationBatchWithGenerations(ctx_, "b1");
  ASSERT_TRUE(with) << with.error().message();
  // The order inside the joined string is not fixed, so either one is accepted.
  EXPECT_TRUE(with->GenerationIds == "g1,g2" || with->GenerationIds == "g2,g1") << with->GenerationIds;
  // A batch without generations gives an empty string, not NULL.
  EXPECT_EQ(q.GetGenerationBatchWithGenerations(ctx_, "b2")->GenerationIds, "");
  EXPECT_TRUE(q.GetGenerationBatchWithGenerations(ctx_, "none").error().Is(kErrNoRows));

  auto flat = q.ListGenerationBatchesWithGenerations(ctx_, "gt");
  ASSERT_TRUE(flat);
  // b1 appears once for each of its two generations and b2 once with the generation columns
  // absent, oldest batch first.
  ASSERT_EQ(flat->size(), 3u);
  EXPECT_EQ((*flat)[0].GenID, Text("g1"));
  // The state is read from the async task that g1 points to.
  EXPECT_EQ((*flat)[0].TaskState, Text("error"));
  EXPECT_EQ((*flat)[2].BatchID, "b2");
  EXPECT_FALSE((*flat)[2].GenID.Valid);

  auto counts = q.ListGenerationTopicsWithCounts(ctx_);
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 2u);
  // The newest topic comes first, and one without batches is listed with zero.
  EXPECT_EQ((*counts)[0].ID, "empty");
  EXPECT_EQ((*counts)[0].BatchCount, 0);
  // Both generations are in b1. The second batch, which has none, must not change the number.
  EXPECT_EQ((*counts)[1].GenerationCount, 2);
  // A topic without generations still gives one row.
  EXPECT_EQ(q.GetGenerationTopicAssets(ctx_, "empty")->size(), 1u);

  // Deleting the task keeps the generation and clears its reference, so the read below finds g1
  // with the task's columns absent.
  ASSERT_TRUE(q.DeleteAsyncTask(ctx_, "task"));
  auto orphan = q.GetGenerationWithAsyncTask(ctx_, "g1");
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->AsyncTaskID.Valid);
  EXPECT_FALSE(orphan->AsyncTaskStatus.Valid);
}

TEST_F(DatabaseTest, RagEvalBatchInsertIsAllOrNothing) {
  auto& q = Svc().Queries();
  ASSERT_TRUE(q.CreateRagEvalDataset(ctx_, {.ID = "d", .Name = "Set", .Description = Text("desc")}));
  ASSERT_TRUE(q.CreateRagEvalDatasetRecord(ctx_, {.ID = "r1", .DatasetID = "d", .Query = "q?"}));
  ASSERT_TRUE(q.CreateRagEvalEvaluation(ctx_, {.ID = "e", .Name = "Run", .DatasetID = "d", .Status = "pending"}));
  // A whole batch travels as one JSON text. x1 has metrics as an object, x2 has none and gives
  // created_at as a string, which covers the conversions checked below.
  std::string two = R"([{"id":"x1","evaluation_id":"e","dataset_record_id":"r1","metrics":{"f1":0.5},"created_at":1,"updated_at":1},
                        {"id":"x2","evaluation_id":"e","dataset_record_id":"r1","created_at":"2","updated_at":2}])";
  ASSERT_TRUE(q.BatchInsertRagEvalEvaluationRecords(ctx_, Any{two}));
  auto rec = q.GetRagEvalEvaluationRecord(ctx_, "x1");
  ASSERT_TRUE(rec);
  // The object is stored as its compact JSON text.
  EXPECT_EQ(rec->Metrics, Text("{\"f1\":0.5}"));
  EXPECT_EQ(q.GetRagEvalEvaluationRecord(ctx_, "x2")->CreatedAt, 2);
  // x3 is complete and x4 lacks created_at. Both go in with one statement, so the failure of the
  // second undoes the first.
  auto bad = q.BatchInsertRagEvalEvaluationRecords(
      ctx_, Any{std::string(R"([{"id":"x3","evaluation_id":"e","dataset_record_id":"r1","created_at":1,"updated_at":1},
                               {"id":"x4","evaluation_id":"e","dataset_record_id":"r1","updated_at":1}])")});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("NOT NULL constraint failed"), std::string::npos);
  EXPECT_TRUE(q.GetRagEvalEvaluationRecord(ctx_, "x3").error().Is(kErrNoRows));

  // An empty name is a value and gets stored. The description is not passed and stays.
  ASSERT_TRUE(q.UpdateRagEvalDataset(ctx_, {.Name = "", .UpdatedAt = 5, .ID = "d"}));
  auto d = q.GetRagEvalDataset(ctx_, "d");
  EXPECT_EQ(d->Name, "");
  EXPECT_EQ(d->Description, Text("desc"));
  // An empty status is refused, unlike the empty name above.
  EXPECT_FALSE(q.UpdateRagEvalEvaluation(ctx_, {.Name = "Run", .Status = "", .UpdatedAt = 5, .ID = "e"}));
  // The delete reaches down from the dataset to the evaluation records, which are gone afterwards.
  ASSERT_TRUE(q.DeleteRagEvalDataset(ctx_, "d"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM rag_eval_evaluation_records"), 0);
}

TEST_F(DatabaseTest, UserMemoriesKeepBytesAndCountReads) {
  auto& q = Svc().Queries();
  g::CreateUserMemoryParams m;
  m.ID = "m1";
  m.MemoryCategory = Text("fact");
  m.Title = Text("Likes tea");
  // Holds a zero byte and 255, values that would be cut short or altered if the vector were
  // treated as text.
  m.SummaryVector1024 = base::Bytes{0, 1, 2, 255};
  m.Status = Text("active");
  m.AccessedCount = Int(0);
  m.LastAccessedAt = 10;
  ASSERT_TRUE(q.CreateUserMemory(ctx_, m));
  // The second memory reuses the struct with title, counter and status cleared, to follow absent
  // values through the statements below.
  m.ID = "m2";
  m.Title = {};
  m.AccessedCount = {};
  m.Status = {};
  m.LastAccessedAt = 5;
  ASSERT_TRUE(q.CreateUserMemory(ctx_, m));

  ASSERT_TRUE(q.UpdateMemoryAccessCount(ctx_, {.LastAccessedAt = 20, .UpdatedAt = 20, .ID = "m1"}));
  ASSERT_TRUE(q.UpdateMemoryAccessCount(ctx_, {.LastAccessedAt = 21, .UpdatedAt = 21, .ID = "m1"}));
  ASSERT_TRUE(q.UpdateMemoryAccessCount(ctx_, {.LastAccessedAt = 22, .UpdatedAt = 22, .ID = "m2"}));
  // The counter goes from 0 to 2 in two reads. For m2 it stays absent, because NULL plus one is
  // NULL in SQL.
  EXPECT_EQ(q.GetUserMemory(ctx_, "m1")->AccessedCount, Int(2));
  EXPECT_FALSE(q.GetUserMemory(ctx_, "m2")->AccessedCount.Valid);

  // Absent fields keep the stored value: the title and the summary vector survive, while the
  // details vector is set.
  auto updated = q.UpdateUserMemory(ctx_, {.Summary = Text("s"), .SummaryVector1024 = std::nullopt, .DetailsVector1024 = base::Bytes{9}, .UpdatedAt = 30, .ID = "m1"});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Title, Text("Likes tea"));
  EXPECT_EQ(updated->SummaryVector1024, (base::Bytes{0, 1, 2, 255}));
  EXPECT_EQ(updated->DetailsVector1024, base::Bytes{9});

  // The search ignores case: "TEA" finds "Likes tea".
  EXPECT_EQ(q.SearchMemoriesByTitle(ctx_, {.Column1 = Text("TEA"), .Limit = 10})->size(), 1u);
  // An empty keyword matches any title there is. m2 has none, so one row is left.
  EXPECT_EQ(q.SearchMemoriesByTitle(ctx_, {.Column1 = Text(""), .Limit = 10})->size(), 1u);
  // An absent keyword matches nothing, unlike an empty one.
  EXPECT_TRUE(q.SearchMemoriesByTitle(ctx_, {.Limit = 10})->empty());
  EXPECT_EQ(q.GetUserMemoriesByIds(ctx_, {"m1", "m1"})->size(), 1u);

  // Both memories were last read before 100, at 21 and 22, so the status is what decides between
  // them.
  ASSERT_TRUE(q.ArchiveOldMemories(ctx_, {.UpdatedAt = 40, .LastAccessedAt = 100}));
  EXPECT_EQ(q.GetUserMemory(ctx_, "m1")->Status, Text("archived"));
  EXPECT_FALSE(q.GetUserMemory(ctx_, "m2")->Status.Valid) << "an absent status is never archived";
}

TEST_F(DatabaseTest, WalletTransactionsSummaryAndChecks) {
  auto& q = Svc().Queries();
  // Builds a transaction that differs from the others in hash and status alone, so that a refusal
  // can be traced to one of these two.
  auto tx = [](const std::string& hash, const std::string& status) {
    g::CreateWalletTransactionParams p;
    p.TxHash = hash;
    p.TxType = "SEND";
    p.FromAddress = "0xA";
    p.ToAddress = "0xB";
    p.Amount = "1";
    p.Status = status;
    p.Network = "monad";
    p.CreatedAt = p.UpdatedAt = 1;
    return p;
  };
  // The address is passed twice because the summary looks at both sides of a transfer.
  auto empty = q.GetWalletTransactionsSummaryByAddress(ctx_, {.FromAddress = "0xA", .ToAddress = "0xA"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->TotalTransactions, 0);
  // With no transactions the count is 0, but the sum behind this field is NULL and comes back
  // absent.
  EXPECT_FALSE(empty->SuccessfulTransactions.Valid);

  auto first = q.CreateWalletTransaction(ctx_, tx("h1", "Success"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ID.size(), 36u);
  EXPECT_FALSE(first->TokenDecimals.Valid);
  ASSERT_TRUE(q.CreateWalletTransaction(ctx_, tx("h2", "Success")));
  ASSERT_TRUE(q.CreateWalletTransaction(ctx_, tx("h3", "Cancelled")));
  // The status is checked with its case: "success" is refused where "Success" is stored.
  EXPECT_FALSE(q.CreateWalletTransaction(ctx_, tx("h4", "success")));
  // The hash is unique, so a repeated one fails even with another status, and h1 keeps the status
  // it has.
  auto dup = q.CreateWalletTransaction(ctx_, tx("h1", "Pending"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: wallet_transactions.tx_hash");

  auto sum = q.GetWalletTransactionsSummaryByAddress(ctx_, {.FromAddress = "0xA", .ToAddress = "0xA"});
  ASSERT_TRUE(sum);
  // h1, h2 and h3; the two refused inserts do not count.
  EXPECT_EQ(sum->TotalTransactions, 3);
  EXPECT_EQ(sum->SuccessfulTransactions, Real(2));
  // Once there are rows the sum is a number, so no failures gives 0 and not an absent value.
  EXPECT_EQ(sum->FailedTransactions, Real(0));
  // Addresses are compared with their case, so "0xa" does not find the rows of "0xA".
  EXPECT_EQ(*q.CountWalletTransactionsByAddress(ctx_, {.FromAddress = "0xa", .ToAddress = "0xa"}), 0);

  auto moved = q.UpdateWalletTransactionStatus(ctx_, {.Status = "Pending", .BlockNumber = Int(7), .UpdatedAt = 2, .TxHash = "h1"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->BlockNumber, Int(7));
  // Just h1, moved to Pending by the update above. The earlier insert with that status was
  // refused.
  EXPECT_EQ(q.GetPendingWalletTransactions(ctx_)->size(), 1u);
  EXPECT_TRUE(q.UpdateWalletTransactionStatus(ctx_, {.Status = "Pending", .UpdatedAt = 2, .TxHash = "none"}).error().Is(kErrNoRows));
}

}  // namespace
}  // namespace pelto::database
