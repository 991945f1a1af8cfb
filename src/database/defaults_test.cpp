/*
 * Starts the service again and again on one database and checks which default rows each start
 * creates, repairs or leaves alone. A test usually damages or edits rows with plain SQL between
 * two starts, then compares table contents and the lines printed or logged. The last test calls
 * the seeding step through the page binder instead.
 */
#include <fstream>

#include "database/testing/test_support.h"
#include "database/binding/binding.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;

class DefaultsTest : public DatabaseTest {
 protected:
  // Each call is one program start: the old service is closed and released before the new one
  // opens. The first call may find no service to close. Checks that a line was not printed rely on
  // captured_ holding the output of the latest start only.
  void Reopen() {
    if (svc_) {
      ASSERT_TRUE(svc_->Close());
    }
    svc_.reset();
    auto s = OpenService();
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  std::string Text(const std::string& sql) {
    std::string out = "<none>";
    auto st = Svc().DB()->Query(ctx_, sql, {}, [&](const Row& r) -> base::Result<bool> {
      out = r.IsNull(0) ? "<null>" : r.Text(0);
      return false;
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  // Writes each row as the table name and its raw column values joined by "|". The queries have no
  // ORDER BY; the tests comparing dumps have at most one row in each table, so row order cannot
  // upset them.
  std::string Dump() {
    std::string out;
    for (const char* t : {"user_settings", "ai_providers", "ai_models", "sessions", "agents", "agents_to_sessions"}) {
      auto st = Svc().DB()->Query(ctx_, std::string("SELECT * FROM ") + t, {}, [&](const Row& r) -> base::Result<bool> {
        out += t;
        for (int i = 0; i < r.ColumnCount(); ++i) out += "|" + (r.IsNull(i) ? std::string("NULL") : r.Text(i));
        out += "\n";
        return true;
      });
      EXPECT_TRUE(st);
    }
    return out;
  }
  bool Printed(const std::string& line) {
    return std::find(captured_.printed.begin(), captured_.printed.end(), line) != captured_.printed.end();
  }
};

TEST_F(DefaultsTest, NewDatabaseGetsExactlyTheDefaultRows) {
  Reopen();
  for (const char* t : {"user_settings", "ai_providers", "ai_models", "sessions", "agents", "agents_to_sessions"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + t), 1) << t;
  }
  EXPECT_EQ(Text("SELECT id FROM user_settings"), "DEFAULT_TOLV_CHAT_USER");
  // The lengths pin the compact JSON without repeating it: {"pelto":{"enabled":true}} has 26
  // characters. A changed constant in defaults.cpp needs its number changed here.
  EXPECT_EQ(Count("SELECT length(general) FROM user_settings"), 125);
  EXPECT_EQ(Count("SELECT length(language_model) FROM user_settings"), 26);
  EXPECT_EQ(Text("SELECT hotkey || tool || image FROM user_settings"), "{}{}{}");
  // The query set gives the key vaults back in plain form, while raw SQL sees the sealed text.
  // That is why this column is not part of the joined check above.
  EXPECT_EQ(Svc().Queries().GetUserSettings(ctx_, "DEFAULT_TOLV_CHAT_USER")->KeyVaults, database::Text("{}"));
  EXPECT_TRUE(Text("SELECT key_vaults FROM user_settings").starts_with(kSealedMarker)) << "stored in the clear";
  EXPECT_EQ(Text("SELECT tts FROM user_settings"), "<null>");

  // In SQL, joining with NULL gives NULL, so this also proves that none of the four columns is
  // NULL. The 1000 is the fixed time of startup rows.
  EXPECT_EQ(Text("SELECT name || '|' || source || '|' || enabled || '|' || created_at FROM ai_providers WHERE id = 'pelto'"),
            "Pelto|builtin|1|1000");
  auto settings = base::ParseJson(Text("SELECT settings FROM ai_providers"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE((*settings)["proxyUrl"]["placeholder"].get<std::string>().ends_with("/v1"));
  EXPECT_EQ((*settings)["responseAnimation"]["text"], "smooth");

  EXPECT_EQ(Text("SELECT abilities FROM ai_models WHERE id = 'pelto-auto' AND provider_id = 'pelto'"),
            R"({"functionCall":true,"vision":true,"files":true})");
  EXPECT_EQ(Count("SELECT length(abilities) FROM ai_models"), 48);
  EXPECT_EQ(Count("SELECT context_window_tokens FROM ai_models"), 128000);

  EXPECT_EQ(Text("SELECT type || '|' || pinned || '|' || tags || '|' || updated_at FROM sessions WHERE id = 'inbox'"),
            "agent|0|[]|1000");
  // EnsureInbox sets no model on the session, only on the agent, so this one stays NULL.
  EXPECT_EQ(Text("SELECT model FROM sessions"), "<null>");
  EXPECT_EQ(Count("SELECT length(chat_config) FROM agents WHERE id = 'inbox'"), 253);
  EXPECT_EQ(Count("SELECT length(params) FROM agents WHERE id = 'inbox'"), 70);
  EXPECT_EQ(Text("SELECT model || '|' || provider || '|' || opening_questions FROM agents"), "pelto-auto|pelto|[]");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agents_to_sessions WHERE agent_id = 'inbox' AND session_id = 'inbox'"), 1);
  EXPECT_TRUE(Printed("✅ Default user settings created"));
  EXPECT_TRUE(Printed("✅ Default Pelto AI provider and model created"));
  EXPECT_TRUE(Printed("✅ Default inbox session created"));
}

TEST_F(DefaultsTest, SecondStartWritesNothing) {
  Reopen();
  auto before = Dump();
  Reopen();
  // Startup rows carry a fixed time, so writing the same values again would not show in the dump.
  // The printed lines add that the branches for existing rows were taken.
  EXPECT_EQ(Dump(), before);
  EXPECT_TRUE(Printed("✅ Default user settings already exist"));
  EXPECT_TRUE(Printed("✅ Default Pelto AI provider already exists"));
  EXPECT_TRUE(Printed("✅ Default inbox session already exists"));
}

TEST_F(DefaultsTest, AbilitiesAreBroughtBackKeepingOtherColumns) {
  Reopen();
  // Abilities without files look outdated to the next start. The edited name and sort position
  // must come through the repair, which sends all the columns back.
  Exec("UPDATE ai_models SET abilities = '{\"functionCall\":true,\"vision\":true}', display_name = 'Mine', sort = 7");
  Reopen();
  EXPECT_TRUE(Printed("✅ Updated pelto-auto model abilities to include file support"));
  EXPECT_EQ(Text("SELECT abilities FROM ai_models"), R"({"functionCall":true,"vision":true,"files":true})");
  EXPECT_EQ(Text("SELECT display_name || '|' || sort || '|' || updated_at FROM ai_models"), "Mine|7|1000");
  auto before = Dump();
  Reopen();
  // The repaired text now equals the constant, so a further start returns before the update.
  EXPECT_FALSE(Printed("✅ Updated pelto-auto model abilities to include file support"));
  EXPECT_EQ(Dump(), before);

  Exec("UPDATE ai_models SET abilities = NULL");
  Reopen();
  EXPECT_TRUE(Printed("✅ Updated pelto-auto model abilities to include file support"));
}

TEST_F(DefaultsTest, ADeletedBuiltinModelStaysDeleted) {
  Reopen();
  Exec("DELETE FROM ai_models");
  Reopen();
  // The provider row still exists, and on that path a missing model is accepted and not inserted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_models"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_providers"), 1);
}

TEST_F(DefaultsTest, MissingInboxItemsAreEachCreatedAgain) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"session deleted (its agent stays)", "DELETE FROM sessions WHERE id = 'inbox'"},
      {"session and agent deleted", "DELETE FROM sessions WHERE id = 'inbox'; DELETE FROM agents WHERE id = 'inbox'"},
      {"agent deleted", "DELETE FROM agents WHERE id = 'inbox'"},
      {"link deleted", "DELETE FROM agents_to_sessions"},
  };
  Reopen();
  auto healthy = Dump();
  // The cases share one database, so each start must restore the healthy state before the next
  // damage. Whole dumps can be compared because rows created again get the same constants and the
  // same fixed time.
  for (const auto& c : cases) {
    Exec(c.damage);
    Reopen();
    EXPECT_TRUE(Printed("✅ Default inbox session created")) << c.name;
    EXPECT_EQ(Dump(), healthy) << c.name;
  }
}

TEST_F(DefaultsTest, SeedFileIsReadOnlyWithoutOtherAgents) {
  // No seed file: the start goes on after the two log lines.
  Reopen();
  // The third line, not checked by its text, is the hint on where to put a seed file.
  ASSERT_EQ(captured_.logged.size(), 3u);
  EXPECT_EQ(captured_.logged[0], "Loading pre-seeded agents from SQL dump...");
  EXPECT_TRUE(captured_.logged[1].starts_with("Failed to read seed data file: ")) << captured_.logged[1];

  std::ofstream(SeedPath()) << "INSERT INTO agents (id, title) VALUES ('a1', 'One'), ('a2', 'Two');";
  Reopen();
  // Earlier starts left only the inbox agent, which the count ignores, so the file is read this
  // time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agents WHERE id != 'inbox'"), 2);
  EXPECT_EQ(captured_.logged.back(), "✅ Successfully loaded 2 agents from seed data");

  // With agents present the file is not read at all (a broken one would fail).
  std::ofstream(SeedPath()) << "THIS IS NOT SQL";
  Reopen();
  EXPECT_EQ(captured_.logged.back(), "Agents already seeded (2 agents found). Skipping.");

  // A broken seed file does not fail the start.
  Exec("DELETE FROM agents WHERE id != 'inbox'");
  Reopen();
  // The message carries both prefixes, one from SeedAvailableAgents and one from
  // EnsureDefaultData. Reopen has already asserted that the service opened in spite of it.
  EXPECT_TRUE(Printed("⚠️  Failed to seed agents: failed to execute seed data: near \"THIS\": syntax error"))
      << captured_.printed.back();
}

TEST_F(DefaultsTest, SeedingIsBoundToThePageWithTheOperations) {
  Reopen();
  binder::Binder binder;
  binding::RegisterService(binder, svc_.get());
  auto r = binder.CallByName(ctx_, "pelto/database.Service.SeedAvailableAgents", base::Json::array());
  ASSERT_TRUE(r) << r.error().message();
  // The operation returns a status without a value, which reaches the page as null.
  EXPECT_TRUE(r->is_null());
  // Binding another service method changes this number. Close must stay out of the list, since a
  // page could otherwise shut the database.
  EXPECT_EQ(binder.Methods().size(), 10u);
  for (const auto& m : binder.Methods()) EXPECT_NE(m.name, "pelto/database.Service.Close");
}

}  // namespace
}  // namespace pelto::database
