// Behaviour of the statements that carry more than a plain read or write.
#include "database/test_support.h"
#include "shell/binder.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;
namespace g = generated;

TEST_F(DatabaseTest, EveryGeneratedStatementIsBoundToThePage) {
  shell::Binder binder;
  g::RegisterQueries(binder, &Svc().Queries());
  auto methods = binder.Methods();
  EXPECT_EQ(methods.size(), static_cast<size_t>(g::kStatementsOne + g::kStatementsMany + g::kStatementsExec));
  for (const auto& m : methods) EXPECT_TRUE(m.name.starts_with("pelto/database/generated.Queries.")) << m.name;
  auto r = binder.Call(ctx_, shell::MethodId("pelto/database/generated.Queries.GetSession"), base::Json::array({"inbox"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["id"], "inbox");
  EXPECT_EQ((*r)["type"], base::Json::parse(R"({"String":"agent","Valid":true})"));
}

TEST_F(DatabaseTest, AgentsDuplicateAndFileFlags) {
  auto& q = Svc().Queries();
  auto copy = q.DuplicateAgentForSession(ctx_, {"copy", 7, 8, "inbox"});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->Model, Text("pelto-auto"));
  EXPECT_EQ(copy->CreatedAt, 7);
  EXPECT_TRUE(q.GetAgentSessions(ctx_, "copy")->empty());
  auto none = q.DuplicateAgentForSession(ctx_, {"copy2", 7, 8, "no-session"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoRows));

  Exec("INSERT INTO files (id, file_type, name, size, url, created_at) VALUES ('f1', 't', 'a', 1, 'u', 1), "
       "('f2', 't', 'b', 1, 'u', 2)");
  ASSERT_TRUE(q.LinkAgentToFile(ctx_, {"f1", "inbox", 1, 1, 1}));
  auto dup = q.LinkAgentToFile(ctx_, {"f1", "inbox", 0, 1, 1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: agents_files.file_id, agents_files.agent_id");
  auto files = q.GetAgentFilesWithEnabled(ctx_, "inbox");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].ID, "f2");
  EXPECT_EQ((*files)[0].Enabled, 0);
  EXPECT_EQ((*files)[1].Enabled, 1);
  EXPECT_EQ(*q.GetAgentFileIds(ctx_, {"inbox", {"f1", "f2"}}), std::vector<std::string>{"f1"});
  EXPECT_TRUE(q.GetAgentFileIds(ctx_, {"inbox", {}})->empty());
  ASSERT_TRUE(q.ToggleAgentFile(ctx_, {0, "inbox", "f1"}));
  EXPECT_EQ((*q.GetAgentFilesWithEnabled(ctx_, "nobody"))[1].Enabled, 0);

  auto found = q.SearchAgents(ctx_, {Text("%"), {}, 10});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty()) << "NULL titles match no pattern";
}

TEST_F(DatabaseTest, ProviderAndModelUpserts) {
  auto& q = Svc().Queries();
  auto t = q.ToggleAIModelEnabled(ctx_, {"m", "p", Int(1), "chat", Text("custom"), 5, 5});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Parameters, Text("{}"));
  EXPECT_FALSE(t->DisplayName.Valid);
  auto sorted = q.UpdateAIModelSort(ctx_, {"m", "p", Int(3), "", Int(0), Text("remote"), 9, 9});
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
  auto p = q.UpsertAIProvider(ctx_, up);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, Text("Renamed"));
  EXPECT_EQ(p->Source, Text("builtin"));
  EXPECT_EQ(p->CreatedAt, 1000);
  EXPECT_FALSE(p->Settings.Valid);

  auto enabled = q.ListEnabledAIModels(ctx_);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->size(), 2u);
  // "m" belongs to another provider and stays enabled.
  ASSERT_TRUE(q.BatchUpdateAIModelEnabled(ctx_, {Int(0), "pelto", {"pelto-auto", "m"}}));
  ASSERT_EQ(q.ListEnabledAIModels(ctx_)->size(), 1u);
  EXPECT_EQ(q.ListEnabledAIModels(ctx_)->front().ProviderID, "p");
  EXPECT_TRUE(q.DeleteAIModelsByProviderAndSource(ctx_, {"p", {}}));
  EXPECT_EQ(q.ListAIModelsByProvider(ctx_, "p")->size(), 1u);

  auto missing = q.UpdateAIModel(ctx_, g::UpdateAIModelParams{.ID = "x", .ProviderID = "y"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoRows));
}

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
  for (auto [id, at] : {std::pair{"s1", 100}, {"s2", 200}, {"s3", 300}}) {
    g::CreateSessionParams p;
    p.ID = id;
    p.CreatedAt = p.UpdatedAt = at;
    ASSERT_TRUE(q.CreateSession(ctx_, p));
  }
  Exec("INSERT INTO topics (id, session_id) VALUES ('t1', 's2'), ('t2', 's2'), ('t3', 's1'), ('t4', 'inbox');"
       "INSERT INTO agents (id, title) VALUES ('a2', 'Helper');"
       "INSERT INTO agents_to_sessions VALUES ('a2', 's2');");
  EXPECT_EQ(*q.CountSessions(ctx_), 3);
  EXPECT_EQ(*q.CountSessionsByDateRange(ctx_, {100, 200}), 2);
  EXPECT_EQ(*q.CountSessionsByDateRange(ctx_, {300, 100}), 0);
  auto rank = q.GetSessionRank(ctx_, 10);
  ASSERT_TRUE(rank) << rank.error().message();
  ASSERT_EQ(rank->size(), 3u);
  EXPECT_EQ((*rank)[0].ID, "s2");
  EXPECT_EQ((*rank)[0].TopicCount, 2);
  EXPECT_EQ((*rank)[0].Title, Text("Helper"));
  EXPECT_EQ((*rank)[1].ID, "s1");
  EXPECT_EQ((*rank)[2].TopicCount, 0);
  EXPECT_FALSE((*rank)[2].Title.Valid);
  EXPECT_EQ(q.ListSessions(ctx_, {10, 0})->size(), 3u);
  EXPECT_EQ(q.ListAllSessions(ctx_)->size(), 4u);

  auto copy = q.DuplicateSession(ctx_, {"s2-copy", Text("Copy"), 5, 6, "s2"});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->Title, Text("Copy"));
  EXPECT_FALSE(copy->Type.Valid) << "copied from the source, whose type was stored absent";
  EXPECT_TRUE(q.DuplicateSession(ctx_, {"x", {}, 5, 6, "missing"}).error().Is(kErrNoRows));

  Exec("UPDATE sessions SET title = 'Weekly 50%_plan' WHERE id = 's1'");
  auto found = q.SearchSessionsByKeyword(ctx_, {Text("50%"), {}});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE(q.SearchSessionsByKeyword(ctx_, {{}, {}})->empty());

  auto with_group = q.GetSessionWithGroup(ctx_, "s1");
  ASSERT_TRUE(with_group);
  EXPECT_FALSE(with_group->GroupID_2.Valid);
  EXPECT_TRUE(q.ListSessionsByGroup(ctx_, NullString{})->empty());
}

TEST_F(DatabaseTest, MessagesCountsHeatmapsAndJoinedListing) {
  auto& q = Svc().Queries();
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
  EXPECT_EQ(*q.CountMessagesByDateRange(ctx_, {86399999, 86400000}), 2);

  auto days = q.GetMessageHeatmaps(ctx_, {0, 86400001});
  ASSERT_TRUE(days) << days.error().message();
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ(base::ToJson((*days)[0].Date), "1970-01-02");
  EXPECT_EQ((*days)[0].Count, 2);
  EXPECT_EQ((*days)[1].Count, 2);

  auto ranked = q.RankModels(ctx_, 10);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].ID, Text("b"));
  EXPECT_EQ((*ranked)[0].Count, 2);

  auto joined = q.GetMessagesWithRelationsBySession(ctx_, {Text("inbox"), 10, 0});
  ASSERT_TRUE(joined) << joined.error().message();
  ASSERT_EQ(joined->size(), 2u);
  EXPECT_FALSE((*joined)[0].ToolCallID.Valid);
  EXPECT_EQ((*joined)[1].PluginApiName, Text("search"));
  EXPECT_EQ((*joined)[1].TranslateTo, Text("fi"));
  EXPECT_EQ((*joined)[1].TtsID, Text("m2"));
  EXPECT_EQ(q.GetMessagesWithRelations(ctx_, {-1, 0})->size(), 4u);
  EXPECT_TRUE(q.ListMessagesBySession(ctx_, {NullString{}, 10, 0})->empty());
}

TEST_F(DatabaseTest, MessageRecordsUpsertAndQueryChunks) {
  auto& q = Svc().Queries();
  Exec("INSERT INTO messages (id, role) VALUES ('m1', 'user'), ('m2', 'user');"
       "INSERT INTO files (id, file_type, name, size, url) VALUES ('f1', 'text/plain', 'a.txt', 1, '/a'),"
       " ('f2', 'text/plain', 'b.txt', 1, '/b');"
       "INSERT INTO chunks (id, text) VALUES ('c1', 'one'), ('c2', 'two');"
       "INSERT INTO file_chunks (file_id, chunk_id) VALUES ('f1', 'c1'), ('f2', 'c1');");
  ASSERT_TRUE(q.UpsertMessageTranslate(ctx_, {"m1", Text("hei"), Text("en"), Text("fi")}));
  auto second = q.UpsertMessageTranslate(ctx_, {"m1", Text("moi"), Text("en"), {}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Content, Text("moi"));
  EXPECT_FALSE(second->To.Valid);

  ASSERT_TRUE(q.LinkMessageQueryToChunk(ctx_, {Text("m1"), {}, Text("c1"), Int(90)}));
  ASSERT_TRUE(q.LinkMessageQueryToChunk(ctx_, {Text("m1"), {}, Text("c1"), Int(90)}));  // NULL query ids differ
  ASSERT_TRUE(q.LinkMessageQueryToChunk(ctx_, {Text("m2"), {}, Text("c2"), {}}));
  auto rows = q.GetMessageQueryChunks(ctx_, {Text("m1"), Text("m2")});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 5u);  // two links of c1 x two files, one link of c2 without a file
  int without_file = 0;
  for (auto& r : *rows) without_file += r.FileID.Valid ? 0 : 1;
  EXPECT_EQ(without_file, 1);
  EXPECT_TRUE(q.GetMessageQueryChunks(ctx_, {})->empty());

  auto plugin = q.CreateMessagePlugin(ctx_, {"m1", Text("call"), {}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->Type.Valid);
  EXPECT_EQ(plugin->CreatedAt % 1000, 0);
  auto bad = q.CreateMessagePlugin(ctx_, {"m2", {}, Text("other"), {}, {}, {}, {}, {}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("CHECK constraint failed"), std::string::npos);
}

TEST_F(DatabaseTest, FilesDocumentsAndChunks) {
  auto& q = Svc().Queries();
  EXPECT_EQ(base::ToJson(*q.CountFilesUsage(ctx_)), 0);
  ASSERT_TRUE(q.CreateGlobalFile(ctx_, {"h", "text/plain", 10, "/h", {}, {}}));
  auto f = q.CreateFile(ctx_, {"text/plain", Text("h"), "a.txt", 10, "/a", {}, {}});
  ASSERT_TRUE(f);
  auto f2 = q.CreateFile(ctx_, {"text/plain", Text("h"), "a.txt", 10, "/a", {}, {}});
  ASSERT_TRUE(f2);
  EXPECT_NE(f->ID, f2->ID);
  EXPECT_EQ(base::ToJson(*q.CountFilesUsage(ctx_)), 20);
  EXPECT_EQ(*q.CountFilesByHash(ctx_, NullString{}), 0);
  EXPECT_EQ(*q.GetGlobalFile(ctx_, "h"), *q.GetGlobalFileByHash(ctx_, "h"));
  auto dup = q.CreateGlobalFile(ctx_, {"h", "text/plain", 10, "/h", {}, {}});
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
  EXPECT_EQ(q.GetDocumentByFileID(ctx_, Text(f->ID))->Content, q.GetDocumentByFileId(ctx_, Text(f->ID))->Content);
  ASSERT_TRUE(q.CreateChunk(ctx_, {"c1", Text(doc->ID), Text("t"), {}, {}, Int(0), Text("text")}));
  ASSERT_TRUE(q.LinkDocumentToChunk(ctx_, {doc->ID, "c1", {}}));
  EXPECT_EQ(q.GetDocumentChunks(ctx_, doc->ID)->size(), 1u);

  auto by_ids = q.GetChunksByIDs(ctx_, {"c1", "c1", "nope"});
  ASSERT_TRUE(by_ids);
  ASSERT_EQ(by_ids->size(), 1u);
  EXPECT_EQ((*by_ids)[0].FileID, Text(f->ID));
  EXPECT_EQ(*q.GetOrphanedChunks(ctx_), std::vector<std::string>{"c1"});
  ASSERT_TRUE(q.DeleteFile(ctx_, f->ID));
  EXPECT_FALSE((*q.GetChunksByIDs(ctx_, {"c1"}))[0].FileID.Valid);
  EXPECT_TRUE(q.GetDocumentByFileId(ctx_, Text(f->ID)).error().Is(kErrNoRows));

  ASSERT_TRUE(q.BatchDeleteChunks(ctx_, {}));
  EXPECT_EQ(q.ListChunks(ctx_, {10, 0})->size(), 1u);
  ASSERT_TRUE(q.BatchDeleteChunks(ctx_, {"c1"}));
  EXPECT_TRUE(q.ListChunks(ctx_, {10, 0})->empty());

  ASSERT_TRUE(q.LinkFileToChunk(ctx_, {{}, {}}));
  ASSERT_TRUE(q.LinkFileToChunk(ctx_, {{}, {}}));
  auto groups = q.CountChunksByFileIds(ctx_);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_FALSE((*groups)[0].FileID.Valid);
  EXPECT_EQ((*groups)[0].Count, 2);
}

TEST_F(DatabaseTest, KnowledgeBasesLinkOncePerPair) {
  auto& q = Svc().Queries();
  ASSERT_TRUE(q.CreateKnowledgeBase(ctx_, {"kb", "KB", {}, Text("av"), Text("t"), 1, Text("{}")}));
  Exec("INSERT INTO files (id, file_type, name, size, url) VALUES ('f1', 't', 'a', 1, 'u')");
  ASSERT_TRUE(q.LinkKnowledgeBaseToFile(ctx_, {"kb", "f1"}));
  EXPECT_FALSE(q.BatchLinkKnowledgeBaseToFiles(ctx_, {"kb", "f1"}));
  EXPECT_EQ(q.QueryFilesByKnowledgeBase(ctx_, "kb")->size(), 1u);
  auto updated = q.UpdateKnowledgeBase(ctx_, {"KB2", {}, {}, Text("{}"), 9, "kb"});
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->Avatar.Valid);
  EXPECT_EQ(updated->IsPublic, 1);
  ASSERT_TRUE(q.DeleteKnowledgeBase(ctx_, "kb"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 1);
}

}  // namespace
}  // namespace pelto::database
