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
