#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "database/testing/test_support.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;

std::vector<std::vector<std::string>> ExpectedRows(const std::string& kind) {
  std::ifstream in(std::string(PELTO_TESTDATA_DIR) + "/schema_expected.tsv");
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(cell);
    // getline yields no final cell after a trailing tab, so "a\tb\t" gives two cells. The third,
    // empty one is added here to keep the row as wide as the database row it is compared with.
    if (line.back() == '\t') cells.emplace_back();
    if (!cells.empty() && cells[0] == kind) rows.push_back(cells);
  }
  return rows;
}

std::vector<std::vector<std::string>> Rows(Pool& db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto st = db.Query(base::Ctx::Background(), sql, {}, [&](const Row& r) -> base::Result<bool> {
    std::vector<std::string> row;
    // NULL becomes an empty string, the same form an empty cell of the expected file takes, so a
    // column without a default compares equal. The two cases can't be told apart afterwards.
    for (int i = 0; i < r.ColumnCount(); ++i) row.push_back(r.IsNull(i) ? std::string() : r.Text(i));
    out.push_back(std::move(row));
    return true;
  });
  // A failed query marks the test as failed but still returns the rows gathered so far, so callers
  // that index into the result depend on the query having worked.
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST_F(DatabaseTest, SchemaHasExactlyTheDeclaredTablesColumnsAndDefaults) {
  auto& db = *Svc().DB();
  auto tables = Rows(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  auto expected_cols = ExpectedRows("column");
  std::vector<std::string> expected_tables;
  for (auto& r : expected_cols) {
    // Only neighbouring repeats are dropped: a, a, b gives a, b, but a, b, a gives a twice. The
    // file must keep the columns of a table together, or that table is read twice and the size
    // check below fails.
    if (expected_tables.empty() || expected_tables.back() != r[1]) expected_tables.push_back(r[1]);
  }
  ASSERT_EQ(tables.size(), 52u);
  std::set<std::string> got_tables;
  for (auto& t : tables) got_tables.insert(t[0]);
  EXPECT_EQ(got_tables, std::set<std::string>(expected_tables.begin(), expected_tables.end()));

  std::vector<std::vector<std::string>> got_cols;
  for (auto& t : expected_tables) {
    for (auto& r : Rows(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t + "')")) {
      got_cols.push_back({"column", t, r[0], r[1], r[2], r[3], r[4], r[5]});
    }
  }
  // Stops the test on a mismatch, since the loop below indexes both lists with one counter.
  ASSERT_EQ(got_cols.size(), expected_cols.size());
  for (size_t i = 0; i < got_cols.size(); ++i) EXPECT_EQ(got_cols[i], expected_cols[i]);
}

TEST_F(DatabaseTest, SchemaHasTheDeclaredForeignKeysAndIndexes) {
  auto& db = *Svc().DB();
  // Sets make the comparison independent of the order in which SQLite reports foreign keys.
  std::set<std::vector<std::string>> want_fks, got_fks;
  std::set<std::string> tables;
  for (auto& r : ExpectedRows("fk")) want_fks.insert(r);
  for (auto& r : ExpectedRows("column")) tables.insert(r[1]);
  for (auto& t : tables) {
    for (auto& r : Rows(db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + t + "')")) {
      got_fks.insert({"fk", t, r[0], r[1], r[2], r[3]});
    }
  }
  EXPECT_EQ(got_fks, want_fks);

  std::vector<std::vector<std::string>> want_idx = ExpectedRows("index");
  std::vector<std::vector<std::string>> got_idx;
  // The join gives one row per indexed column, not per index. As the indexes themselves also
  // number 27, each has a single column; a two-column index would add two rows here. Automatic
  // indexes have NULL sql and are left out.
  for (auto& r : Rows(db, "SELECT m.name, m.tbl_name, i.name FROM sqlite_master m, pragma_index_info(m.name) i "
                          "WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.rowid")) {
    got_idx.push_back({"index", r[0], r[1], r[2]});
  }
  ASSERT_EQ(got_idx.size(), 27u);
  std::sort(got_idx.begin(), got_idx.end());
  std::sort(want_idx.begin(), want_idx.end());
  EXPECT_EQ(got_idx, want_idx);
  // None of the declared indexes is unique; UNIQUE columns get SQLite's own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND sql LIKE 'CREATE UNIQUE%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'sqlite_autoindex_api_keys%'"), 1);
}

TEST_F(DatabaseTest, FirstStartCreatesSchemaAndSecondChangesNothing) {
  auto first = OpenService();
  ASSERT_TRUE(first) << first.error().message();
  // Copied because the second start is checked through the same capture, where index 0 must then
  // hold the message of that start.
  auto printed = captured_.printed;
  ASSERT_GE(printed.size(), 2u);
  EXPECT_EQ(printed[0], "Initializing database schema...");
  EXPECT_EQ(printed[1], "✅ Database schema initialized successfully");
  svc_ = std::move(*first);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM __drizzle_migrations WHERE id = 1 AND hash = 'initial_sqlite_setup' "
                  "AND created_at % 1000 = 0"),
            1);
  // Holds the full SQL text of the schema, so a second start that added, dropped or altered an
  // object would show up as a difference.
  auto before = Rows(*svc_->DB(), "SELECT name, sql FROM sqlite_master ORDER BY name");
  // The first service is closed and released before the second opens, so that one starts from what
  // is stored in the file.
  ASSERT_TRUE(svc_->Close());
  svc_.reset();

  auto second = OpenService();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(captured_.printed[0], "✅ Database schema already initialized");
  svc_ = std::move(*second);
  EXPECT_EQ(Rows(*svc_->DB(), "SELECT name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM __drizzle_migrations"), 1);
  // SQLite keeps foreign key enforcement per connection and not in the file, so it has to be
  // switched on again at each open. WAL mode, by contrast, persists in the file.
  EXPECT_EQ(Count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Rows(*svc_->DB(), "PRAGMA journal_mode")[0][0], "wal");
}

TEST_F(DatabaseTest, StartAfterFailurePartWayThroughCreationCompletesTheSchema) {
  // A view in the way of the last table makes the script fail at its first index, after
  // every other table was created; the transaction must take all of them back.
  {
    // SQLite creates a missing database file but not its directory, and no service has been opened
    // here yet to make it.
    std::filesystem::create_directories(dir_.path() / "data");
    auto pool = Pool::Open(DbPath());
    ASSERT_TRUE(pool);
    // Tables and views share one namespace in SQLite, and a view can't be indexed.
    ASSERT_TRUE((*pool)->ExecScript(ctx_, "CREATE VIEW wallet_transactions AS SELECT 1 AS tx_hash"));
  }
  auto failed = OpenService();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to initialize schema: ")) << failed.error().message();
  {
    auto pool = Pool::Open(DbPath());
    ASSERT_TRUE(pool);
    // Starts at -1 so that a query delivering no row can't pass for a count of zero.
    std::int64_t n = -1;
    ASSERT_TRUE((*pool)->Query(ctx_, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'", {},
                               [&](const Row& r) -> base::Result<bool> {
                                 n = r.Int64(0);
                                 return false;
                               }));
    EXPECT_EQ(n, 0) << "a failed creation left tables behind";
    // Clears the obstacle, so the next start works on the same file that the failed one left
    // behind.
    ASSERT_TRUE((*pool)->ExecScript(ctx_, "DROP VIEW wallet_transactions"));
  }
  auto again = OpenService();
  ASSERT_TRUE(again) << again.error().message();
  svc_ = std::move(*again);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 52);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), 27);
}

TEST_F(DatabaseTest, ColumnDefaultsAndConstraints) {
  Exec("INSERT INTO files (file_type, name, size, url) VALUES ('text/plain', 'a.txt', 1, 'u')");
  auto& db = *Svc().DB();
  auto row = Rows(db, "SELECT id, chunk_count, chunking_status, embedding_status, created_at FROM files")[0];
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b. The insert gave no id, so the value comes from the column default.
  EXPECT_TRUE(std::regex_match(row[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << row[0];
  EXPECT_EQ(row[1], "0");
  EXPECT_EQ(row[2], "pending");
  EXPECT_EQ(row[3], "pending");
  EXPECT_EQ(std::stoll(row[4]) % 1000, 0);

  struct Case {
    const char* sql;
    const char* error;
  };
  // Each error is a fragment to be found in SQLite's message. The first thread also names a topic
  // that doesn't exist, yet CHECK is reported, because SQLite tests it before the foreign keys at
  // the end of the statement. The last insert fails only because the pair inbox, inbox is already
  // stored before it runs.
  const Case cases[] = {
      {"INSERT INTO threads (id, title, type, topic_id, source_message_id) VALUES ('t', 't', 'other', 'x', 'm')",
       "CHECK constraint failed"},
      {"INSERT INTO documents (file_type, total_char_count, total_line_count, source_type, source) "
       "VALUES ('t', 1, 1, 'disk', 's')",
       "CHECK constraint failed"},
      {"INSERT INTO files (file_type, file_hash, name, size, url) VALUES ('t', 'nohash', 'n', 1, 'u')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO user_memories (id) VALUES ('m')", "NOT NULL constraint failed: user_memories.last_accessed_at"},
      {"INSERT INTO wallet_transactions (tx_hash, tx_type, from_address, to_address, amount, status) "
       "VALUES ('h', 'deposit', 'a', 'b', '1', 'Pending')",
       "CHECK constraint failed"},
      {"INSERT INTO agents_to_sessions (agent_id, session_id) VALUES ('inbox', 'inbox')",
       "UNIQUE constraint failed: agents_to_sessions.agent_id, agents_to_sessions.session_id"},
  };
  for (const auto& c : cases) {
    auto st = db.ExecScript(ctx_, c.sql);
    ASSERT_FALSE(st) << c.sql;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.sql << ": " << st.error().message();
  }
}

TEST_F(DatabaseTest, DeletingASessionCascadesThroughTopicsThreadsAndMessages) {
  // The thread names m1 before that message exists, so source_message_id can't be an immediately
  // enforced foreign key.
  Exec("INSERT INTO sessions (id) VALUES ('s');"
       "INSERT INTO topics (id, session_id) VALUES ('t', 's');"
       "INSERT INTO threads (id, title, type, topic_id, source_message_id) VALUES ('th', 'x', 'standalone', 't', 'm1');"
       "INSERT INTO messages (id, role, session_id) VALUES ('m1', 'user', 's');"
       "INSERT INTO messages (id, role, topic_id, parent_id) VALUES ('m2', 'assistant', 't', 'm1');"
       "INSERT INTO messages (id, role, thread_id) VALUES ('m3', 'assistant', 'th');"
       "INSERT INTO messages (id, role, parent_id) VALUES ('m4', 'assistant', 'm1');"
       "INSERT INTO message_plugins (id) VALUES ('m2');");
  // The comparison yields 1 or 0, which lets an integer count check a text default.
  EXPECT_EQ(Count("SELECT status = 'active' FROM threads WHERE id = 'th'"), 1);
  EXPECT_EQ(Count("SELECT type = 'default' FROM message_plugins WHERE id = 'm2'"), 1);
  // Deleting s removes topic t and message m1. The topic takes thread th and message m2 with it,
  // the thread takes m3, and m2 takes its plugin row. m4 is tied to m1 only as its parent, so it
  // survives with parent_id set to NULL.
  Exec("DELETE FROM sessions WHERE id = 's'");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM topics"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM threads"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_plugins"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE id = 'm4' AND parent_id IS NULL"), 1);
}

}  // namespace
}  // namespace pelto::database
