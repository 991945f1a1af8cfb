/*
 * Tests the SQL tools against in-memory engines, so no database server is needed. Most tests
 * register a family, run tools by name with JSON input and compare the exact answer text. The fake
 * engine and its sessions write to a log shared with the test, which shows what would have reached
 * a server. The race test calls the service directly and uses a gate to hold two connects at the
 * same point.
 */
#include "orvane/tools/builtin/sql/tools.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/capture_sink.h"

namespace pelto::orvane::tools::builtin::sql {
namespace {

// Records what reaches the server side without one.
class FakeEngine final : public Engine {
 public:
  // Shared by the test, the engines and their sessions. The mutex guards statements, while
  // connects is atomic and needs no lock.
  struct Log {
    std::atomic<int> connects{0};
    std::vector<std::string> statements;
    std::mutex mu;
  };
  explicit FakeEngine(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  // Succeeds whatever the options are, so an attach that fails in these tests was refused by the
  // service. The session gets its own share of the log and does not depend on the engine's
  // lifetime.
  base::Result<std::unique_ptr<Session>> Connect(const base::Ctx&, const ConnectOptions&) override {
    ++log_->connects;
    return std::unique_ptr<Session>(std::make_unique<FakeSession>(log_));
  }

 private:
  class FakeSession final : public Session {
   public:
    explicit FakeSession(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    // Returns one row with column v and value 1 for every statement, which is where the data in
    // the expected query answer comes from.
    base::Result<Rows> Query(const base::Ctx&, const std::string& sql, const std::vector<std::string>&,
                             const ReadBound&) override {
      Record(sql);
      return Rows{.columns = {"v"}, .values = {{base::Json(1)}}};
    }
    base::Status ReleaseSessionState(const base::Ctx&) override { return base::Ok(); }
    // The fixed 1 comes back as rows_affected in the expected execute answer.
    base::Result<std::int64_t> Execute(const base::Ctx&, const std::string& sql) override {
      Record(sql);
      return 1;
    }

   private:
    void Record(const std::string& sql) {
      std::lock_guard lock(log_->mu);
      log_->statements.push_back(sql);
    }
    std::shared_ptr<Log> log_;
  };
  std::shared_ptr<Log> log_;
};

// Each call of the factory makes a new engine over the same log, so a PostgreSQL and a MySQL
// service can be checked through one list of statements.
ServiceOptions Faked(const std::shared_ptr<FakeEngine::Log>& log) {
  return ServiceOptions{.engine = [log]() -> base::Result<std::shared_ptr<Engine>> {
    return std::shared_ptr<Engine>(std::make_shared<FakeEngine>(log));
  }};
}

// Runs a tool the way the registry's user would and returns the answer text. The tool has to be
// registered, because the pointer from Get is used unchecked. A refusal by the service still has a
// value, with is_error set; a missing value fails the test.
std::string Call(ToolRegistry& registry, const std::string& tool, const std::string& input, bool* is_error = nullptr) {
  auto response = registry.Get(tool)->Run(base::Ctx::Background(), ToolCall{.id = "1", .name = tool, .input = input});
  EXPECT_TRUE(response.has_value());
  if (is_error != nullptr) *is_error = response->is_error;
  return response->content;
}

// Pins what the model sees of each tool, so a changed name, type, required field or description
// has to be changed here too.
TEST(SqlTools, InfoMatchesTheCatalogue) {
  ToolRegistry registry;
  auto log = std::make_shared<FakeEngine::Log>();
  ASSERT_TRUE(RegisterPostgres(registry, Faked(log)));
  ASSERT_TRUE(RegisterMySQL(registry, Faked(log)));
  struct Row {
    const char* name;
    // Listed in key order, because they are compared with the parameters in the order the tool's
    // info yields them.
    std::vector<std::string> parameters;  // key:type
    // Listed in the order the input record declares its fields, leaving out those marked
    // kOmitEmpty. Host is therefore required for postgres_attach but not for mysql_attach.
    std::vector<std::string> required;
    bool parallel;
    const char* description;
  };
  const Row rows[] = {
      {"postgres_attach",
       {"database:string", "host:string", "name:string", "password:string", "port:integer", "read_only:boolean",
        "schema:string", "user:string"},
       {"name", "host", "database", "user"},
       false,
       "Connect to a PostgreSQL database. Returns connection info. Use read_only=true (default) for safety."},
      {"postgres_query",
       {"connection:string", "limit:integer", "query:string"},
       {"connection", "query"},
       true,
       "Execute a SELECT query on attached PostgreSQL database. Returns query results as JSON."},
      {"postgres_execute",
       {"command:string", "confirm:boolean", "connection:string"},
       {"connection", "command"},
       false,
       "Execute DDL/DML commands on PostgreSQL (CREATE, INSERT, UPDATE, DELETE). Requires confirm=true for dangerous "
       "operations."},
      {"postgres_list_tables",
       {"connection:string", "schema:string"},
       {"connection"},
       true,
       "List all tables in a PostgreSQL schema. Returns table names and row counts."},
      {"postgres_describe",
       {"connection:string", "schema:string", "table:string"},
       {"connection", "table"},
       true,
       "Describe table schema (columns, types, constraints). Returns detailed table structure."},
      {"postgres_detach",
       {"connection:string"},
       {"connection"},
       false,
       "Disconnect from PostgreSQL database. Cleans up connection resources."},
      {"mysql_attach",
       {"database:string", "host:string", "name:string", "password:string", "port:integer", "read_only:boolean",
        "socket:string", "ssl_mode:string", "user:string"},
       {"name", "database", "user"},
       false,
       "Connect to a MySQL database. Returns connection info. Use read_only=true (default) for safety."},
      {"mysql_query",
       {"connection:string", "limit:integer", "query:string"},
       {"connection", "query"},
       true,
       "Execute a SELECT query on attached MySQL database. Returns query results as JSON."},
      {"mysql_execute",
       {"command:string", "confirm:boolean", "connection:string"},
       {"connection", "command"},
       false,
       "Execute DDL/DML commands on MySQL (CREATE, INSERT, UPDATE, DELETE). Requires confirm=true for dangerous "
       "operations."},
      {"mysql_list_tables",
       {"connection:string", "database:string"},
       {"connection"},
       true,
       "List all tables in a MySQL database. Returns table names and row counts."},
      {"mysql_describe",
       {"connection:string", "database:string", "table:string"},
       {"connection", "table"},
       true,
       "Describe table schema (columns, types, constraints). Returns detailed table structure."},
      {"mysql_detach",
       {"connection:string"},
       {"connection"},
       false,
       "Disconnect from MySQL database. Cleans up connection resources."},
  };
  // Catches a registered tool that has no row; the loop below catches a row that has no tool.
  EXPECT_EQ(registry.GetAll().size(), std::size(rows));
  for (const auto& row : rows) {
    auto tool = registry.Get(row.name);
    // An assertion rather than an expectation, since the next line would dereference null.
    ASSERT_NE(tool, nullptr) << row.name;
    const ToolInfo info = tool->Info();
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.description, row.description);
    EXPECT_EQ(info.parallel, row.parallel) << row.name;
    // An absent required list counts as an empty one.
    EXPECT_EQ(info.required.value_or(std::vector<std::string>{}), row.required) << row.name;
    std::vector<std::string> params;
    for (const auto& [key, schema] : info.parameters) {
      // A schema without a type gives "key:", which shows up as a mismatch below.
      params.push_back(key + ":" + schema.value("type", ""));
      EXPECT_FALSE(schema.contains("description")) << row.name << " " << key;
    }
    EXPECT_EQ(params, row.parameters) << row.name;
  }
}

TEST(SqlTools, CreationFailureRegistersNothing) {
  // The factory itself fails, so no service is made. The cause has to reach the caller behind the
  // family's prefix.
  ServiceOptions broken{.engine = []() -> base::Result<std::shared_ptr<Engine>> {
    return base::Fail("client library unavailable");
  }};
  ToolRegistry registry;
  auto pg = RegisterPostgres(registry, broken);
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().message(), "failed to create postgres service: client library unavailable");
  auto my = RegisterMySQL(registry, broken);
  ASSERT_FALSE(my);
  EXPECT_EQ(my.error().message(), "failed to create mysql service: client library unavailable");
  // Checked after both failures, so it covers both families.
  EXPECT_TRUE(registry.GetAll().empty());
}

// What must stay off the wire and out of the log, whatever the server.
TEST(SqlTools, ChecksRunBeforeAnythingIsSent) {
  ToolRegistry registry;
  auto log = std::make_shared<FakeEngine::Log>();
  ASSERT_TRUE(RegisterPostgres(registry, Faked(log)));
  // Capturing starts before the first attach so that the lines logged while the password is
  // handled are included.
  testkit::LogCapture capture;
  bool err = false;
  // The password holds a space and a quote, characters that need quoting in a libpq connection
  // string. The answer leaves the password out and reports read_only as true although the input
  // omits it.
  EXPECT_EQ(Call(registry, "postgres_attach",
                R"({"name":"db","host":"h","database":"d","user":"u","password":"pa ss'word"})"),
            R"({"connection":"db","database":"d","host":"h","read_only":true,"schema":"","status":"connected"})");
  EXPECT_EQ(Call(registry, "postgres_attach", R"({"name":"db","host":"h","database":"d","user":"u"})", &err),
            "connection 'db' already exists");
  EXPECT_TRUE(err);
  // Still 1 after the second attach, so the duplicate name was refused before a connection was
  // opened.
  EXPECT_EQ(log->connects.load(), 1);
  // The j delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(Call(registry, "postgres_execute", R"j({"connection":"db","command":"CREATE TABLE t (a int)"})j", &err),
            "connection 'db' is read-only: attach it with read_only=false to run commands");
  EXPECT_TRUE(err);
  EXPECT_EQ(Call(registry, "postgres_detach", R"({"connection":"nope"})", &err), "connection 'nope' not found");
  // The semicolon here separates two statements; the single trailing one in the MySQL query
  // further down is accepted.
  EXPECT_EQ(Call(registry, "postgres_query", R"({"connection":"db","query":"SELECT 'x'; SELECT 2"})", &err),
            "multiple statements are not allowed in postgres_query");
  EXPECT_EQ(Call(registry, "postgres_query", R"({"connection":"db","query":"EXPLAIN SELECT 1"})", &err),
            "only SELECT queries are allowed. Use postgres_execute for other commands.");
  // The query starts with SELECT, so looking at the first word is not enough. JSON decodes \t to a
  // tab, so the check must also find DELETE when no space follows it.
  EXPECT_EQ(Call(registry, "postgres_query", R"j({"connection":"db","query":"SELECT 1 FROM t WHERE a IN (DELETE\tFROM t)"})j", &err),
            "only SELECT queries are allowed. Use postgres_execute for other commands.");
  {
    // None of the refused commands reached a session. The lock sits in its own block because
    // Record takes the same mutex, and holding it during a later call would deadlock.
    std::lock_guard lock(log->mu);
    EXPECT_TRUE(log->statements.empty());
  }
  // Searches for the start of the password, so a logged copy is found even if its quote was
  // escaped.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("pa ss"), std::string::npos) << line;

  ASSERT_TRUE(RegisterMySQL(registry, Faked(log)));
  // Attaches through a socket without a host, and with read_only false so that the next command is
  // allowed. The answer is not checked here; a failed attach would show in the calls that follow.
  Call(registry, "mysql_attach", R"({"name":"m","socket":"/tmp/s","database":"d","user":"u","read_only":false})");
  EXPECT_EQ(Call(registry, "mysql_execute", R"j({"connection":"m","command":"ALTER USER u IDENTIFIED BY 'hunter2'"})j"),
            R"({"connection":"m","rows_affected":1,"status":"success"})");
  // Query answers are indented JSON, unlike the compact ones from attach and execute. The rows
  // field is the number of rows returned, here the fake's single row.
  EXPECT_EQ(Call(registry, "mysql_query", R"({"connection":"m","query":"SHOW TABLES;"})"),
            "{\n  \"columns\": [\n    \"v\"\n  ],\n  \"connection\": \"m\",\n  \"data\": [\n    {\n      \"v\": 1\n"
            "    }\n  ],\n  \"rows\": 1\n}");
  {
    std::lock_guard lock(log->mu);
    // The command arrives unchanged, password included, while the query has lost its trailing
    // semicolon. These are the first entries in the log, since the PostgreSQL calls above sent
    // nothing.
    EXPECT_EQ(log->statements, (std::vector<std::string>{"ALTER USER u IDENTIFIED BY 'hunter2'", "SHOW TABLES"}));
  }
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// Two attaches of one name, both past the map check before either connects: one wins,
// the other closes its session and says the name exists.
TEST(SqlTools, AttachRaceLoserClosesItsConnection) {
  // The mutex guards connecting. The open count is atomic because sessions are destroyed without
  // that lock.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int connecting = 0;
    std::atomic<int> open{0};
  };
  auto gate = std::make_shared<Gate>();
  class GateSession final : public Session {
   public:
    // The constructor and destructor keep open equal to the number of live sessions, which is how
    // the test sees that the loser's session was closed.
    explicit GateSession(std::shared_ptr<Gate> g) : g_(std::move(g)) { ++g_->open; }
    ~GateSession() override { --g_->open; }
    base::Result<Rows> Query(const base::Ctx&, const std::string&, const std::vector<std::string>&,
                             const ReadBound&) override {
      return Rows{};
    }
    base::Status ReleaseSessionState(const base::Ctx&) override { return base::Ok(); }
    base::Result<std::int64_t> Execute(const base::Ctx&, const std::string&) override { return 0; }

   private:
    std::shared_ptr<Gate> g_;
  };
  class GateEngine final : public Engine {
   public:
    explicit GateEngine(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
    base::Result<std::unique_ptr<Session>> Connect(const base::Ctx&, const ConnectOptions&) override {
      std::unique_lock lock(g_->mu);
      ++g_->connecting;
      g_->cv.notify_all();
      // The first caller sets connecting to 1 and waits, which releases the mutex. The second sets
      // it to 2, wakes the first and passes at once. Neither attach can finish before both are
      // connecting; if one never got here, the other would wait forever.
      g_->cv.wait(lock, [&] { return g_->connecting == 2; });
      return std::unique_ptr<Session>(std::make_unique<GateSession>(g_));
    }

   private:
    std::shared_ptr<Gate> g_;
  };
  // The service is called directly so that both threads use the same one without going through the
  // registry.
  auto service = NewPostgresService(ServiceOptions{.engine = [gate]() -> base::Result<std::shared_ptr<Engine>> {
    return std::shared_ptr<Engine>(std::make_shared<GateEngine>(gate));
  }});
  ASSERT_TRUE(service.has_value());
  std::string answers[2];
  // Each thread writes its own element and the test reads them after the joins, so no lock is
  // needed. The empty read_only again ends up as true.
  std::thread a([&] { answers[0] = (*service)->attach(base::Ctx::Background(), "db", "h", 0, "d", "u", "", "", {}).content; });
  std::thread b([&] { answers[1] = (*service)->attach(base::Ctx::Background(), "db", "h", 0, "d", "u", "", "", {}).content; });
  a.join();
  b.join();
  // Either thread may win, so the answers are sorted. The refusal starts with 'c', which sorts
  // before the '{' of the success.
  std::sort(std::begin(answers), std::end(answers));
  EXPECT_EQ(answers[0], "connection 'db' already exists");
  EXPECT_EQ(answers[1], R"({"connection":"db","database":"d","host":"h","read_only":true,"schema":"","status":"connected"})");
  // The service is still alive and holds the winner's session, so 1 means that the loser's is
  // gone; a leaked session would give 2.
  EXPECT_EQ(gate->open.load(), 1);
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::sql
