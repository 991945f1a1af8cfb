// The SQL tools against real servers: the throwaway PostgreSQL and MariaDB that
// testdata/servers.sh starts as a CTest fixture (never skipped: a missing server fails).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "orvane/tools/builtin/sql/service.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::tools::builtin::sql {
namespace {

using namespace std::chrono_literals;

// The passwords hold a space, both kinds of quote and a text shaped like a connection option.
// Passed on without proper quoting, such a value would be cut short or read as a further setting,
// and the attach would fail or change its TLS mode.
constexpr const char* kPgPassword = "p a'ss \"w sslmode=disable";
constexpr const char* kMyPassword = "p a'ss \"w ssl_mode=disabled";

// A port of 0 means that the environment file did not name that server; SetUp turns this into a
// failure.
struct Servers {
  int pg_port = 0;
  int my_port = 0;
  std::string my_socket;
};

// Reads KEY=value lines, split at the first '=' so that a value may contain more of them; lines
// without one are passed over. A file that cannot be opened simply gives no lines, which leaves
// both ports at 0. A port that is not a number makes std::stoi throw.
Servers ReadServers() {
  std::ifstream in(PELTO_SQL_SERVERS_ENV);
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  Servers s;
  if (env.contains("PG_PORT")) s.pg_port = std::stoi(env["PG_PORT"]);
  if (env.contains("MY_PORT")) s.my_port = std::stoi(env["MY_PORT"]);
  // operator[] gives an empty path when the key is absent. Unlike the ports, the socket is not
  // checked in SetUp.
  s.my_socket = env["MY_SOCKET"];
  return s;
}

// Expects a successful answer that is valid JSON. Text that does not parse fails the test and
// gives a default Json, so the caller's own expectations still run. Tests of refusals compare
// `content` directly instead of coming through here.
base::Json Parse(const ToolResponse& r) {
  EXPECT_FALSE(r.is_error) << r.content;
  auto j = base::ParseJson(r.content);
  EXPECT_TRUE(j.has_value()) << r.content;
  return j ? *j : base::Json();
}

std::string Compact(const base::Json& j) { return base::Dump(j, {.escape_html = true}); }

// A loopback listener that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and parallel tests
  // cannot collide; getsockname then reads back which it was. accept is never called: the kernel
  // completes the TCP handshake itself, so a client connects and then waits for a first reply that
  // does not come.
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Each test builds its own services, and connection names belong to one service, so tests can
// reuse short names such as "pg" and "my". The servers behind them are shared.
class SqlServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test tries to attach to port 0.
  void SetUp() override {
    servers_ = ReadServers();
    ASSERT_NE(servers_.pg_port, 0) << "no PostgreSQL fixture server: " << PELTO_SQL_SERVERS_ENV;
    ASSERT_NE(servers_.my_port, 0) << "no MariaDB fixture server: " << PELTO_SQL_SERVERS_ENV;
  }

  std::shared_ptr<PostgresService> Pg(const ServiceOptions& options = {}) {
    auto s = NewPostgresService(options);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  std::shared_ptr<MySQLService> My(const ServiceOptions& options = {}) {
    auto s = NewMySQLService(options);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  // Leaving `read_only` as nullopt lets the service choose, and PostgresAttach shows that it
  // chooses read-only. Tests that run commands must therefore pass false.
  ToolResponse PgAttach(PostgresService& s, const std::string& name, std::optional<bool> read_only = std::nullopt,
                        const std::string& schema = "", const std::string& database = "pelto_test") {
    return s.attach(ctx_, name, "127.0.0.1", servers_.pg_port, database, "pelto", kPgPassword, schema, read_only);
  }
  // The two empty strings are the socket path and the ssl_mode: this helper goes over TCP with the
  // service's default TLS choice. Tests of either setting call attach themselves.
  ToolResponse MyAttach(MySQLService& s, const std::string& name, std::optional<bool> read_only = std::nullopt,
                        const std::string& database = "pelto_test") {
    return s.attach(ctx_, name, "127.0.0.1", servers_.my_port, database, "pelto", kMyPassword, "", "", read_only);
  }

  // The background context has no deadline and is never cancelled, so time limits in these tests
  // come from ServiceOptions unless a test derives a context of its own.
  base::Ctx ctx_ = base::Ctx::Background();
  Servers servers_;
};

TEST_F(SqlServerTest, PostgresAttach) {
  auto s = Pg();
  // The expected text pins the default: no `read_only` was given and the answer says true. The
  // password is not echoed.
  EXPECT_EQ(PgAttach(*s, "pg").content,
            R"({"connection":"pg","database":"pelto_test","host":"127.0.0.1","read_only":true,"schema":"","status":"connected"})");
  auto again = PgAttach(*s, "pg");
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(again.content, "connection 'pg' already exists");

  // The wrong password is also the beginning of the right one. Searching the message for "p a'ss"
  // therefore proves that neither of them leaked into it, while the server's reason must still
  // come through. The failed attach must not leave its name taken.
  auto wrong = s->attach(ctx_, "bad", "127.0.0.1", servers_.pg_port, "pelto_test", "pelto", "p a'ss", "", {});
  EXPECT_TRUE(wrong.is_error);
  EXPECT_TRUE(wrong.content.starts_with("failed to attach: ")) << wrong.content;
  EXPECT_NE(wrong.content.find("password authentication failed"), std::string::npos) << wrong.content;
  EXPECT_EQ(wrong.content.find("p a'ss"), std::string::npos) << wrong.content;
  EXPECT_FALSE(s->HasConnection("bad"));

  // Without a password, libpq's own password file answers.
  testkit::TempDir dir;
  const auto passfile = dir / "pgpass";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its mode is changed and libpq reads it. A ':' or '\' in the password would need a backslash in
  // this format; the fixture's password has neither.
  std::ofstream(passfile) << "127.0.0.1:" << servers_.pg_port << ":pelto_test:pelto:" << kPgPassword << "\n";
  // libpq ignores a password file that group or others can access, so without this step the attach
  // would find no password.
  std::filesystem::permissions(passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The lambda runs at once and limits PGPASSFILE to this single attach; the later ones must not
  // pick up the file.
  auto from_file = [&] {
    testkit::ScopedEnv pgpass("PGPASSFILE", passfile.string());
    return s->attach(ctx_, "filed", "127.0.0.1", servers_.pg_port, "pelto_test", "pelto", "", "", {});
  }();
  EXPECT_FALSE(from_file.is_error) << from_file.content;

  // The schema becomes the search path.
  auto in_sales = PgAttach(*s, "sales_db", std::nullopt, "sales");
  EXPECT_EQ(Parse(in_sales)["schema"], "sales");
  // `deals` is named without its schema, so it resolves only if the search path took effect. The
  // table is empty, hence 0 rows in an answer that is still a success.
  EXPECT_EQ(Parse(s->query(ctx_, "sales_db", "SELECT amount FROM deals", 0))["rows"], 0);
}

TEST_F(SqlServerTest, PostgresQueryAnswers) {
  auto s = Pg();
  ASSERT_FALSE(PgAttach(*s, "pg").is_error);
  // Key order, indentation, escapes, a duplicate column and the qualified name.
  EXPECT_EQ(s->query(ctx_, "pg", "SELECT name, id AS b, 1 AS b FROM pg.public.users WHERE id = 2;", 0).content,
            "{\n  \"columns\": [\n    \"name\",\n    \"b\",\n    \"b\"\n  ],\n  \"connection\": \"pg\",\n"
            "  \"data\": [\n    {\n      \"b\": 1,\n      \"name\": \"Bob \\u003cb\\u003e \\u0026 \\\"co\\\"\"\n    }\n"
            "  ],\n  \"rows\": 1\n}");
  // No rows still gives the column names, and `data` is an empty array rather than null. The
  // two-part name `pg.users` becomes plain `users`.
  EXPECT_EQ(s->query(ctx_, "pg", "SELECT id FROM pg.users WHERE id < 0", 0).content,
            "{\n  \"columns\": [\n    \"id\"\n  ],\n  \"connection\": \"pg\",\n  \"data\": [],\n  \"rows\": 0\n}");

  // Each value type's JSON form.
  auto kinds = Parse(s->query(ctx_, "pg", "SELECT * FROM kinds", 0));
  // The largest 64-bit integer must come out digit for digit, which a double could not hold, and
  // the numeric value travels as a string for the same reason. U+FFFD stands in `raw` where the
  // value has no text form. Its bytes need an ordinary literal, since raw strings take no escapes,
  // and the B must stay outside it: "\xBDB" would be read as one longer hex escape.
  EXPECT_EQ(Compact(kinds["data"][0]),
            R"({"d":"2024-02-29","f4":1.5,"f8":0.1,"i2":-2,"i4":2147483647,"i8":9223372036854775807,)"
            R"("ints":[1,null,3],"j":{"b":[1,2]},"jb":{"a":null},"num":"12345678901234567890.123456789",)"
            R"("ok":true,"raw":"A)" "\xEF\xBF\xBD" R"(B","t":"line\u2028","texts":["a b","c\"d",null],)"
            R"("ts":"2024-02-29T13:14:15.5","tstz":"2024-02-29T13:14:15+00:00",)"
            R"("u":"6f1d3c3e-0b8a-4d3a-9a39-4c6b2f4b2f71"})");
  // JSON has no NaN or infinity, so both become null just like a real NULL. A two-dimensional
  // array becomes nested arrays, not a flat list.
  EXPECT_EQ(Compact(Parse(s->query(ctx_, "pg",
                                   "SELECT 'NaN'::float8 AS nan, '-Infinity'::float4 AS inf, NULL::int AS nothing, "
                                   "'{{1,2},{3,4}}'::int[] AS grid",
                                   0))["data"][0]),
            R"({"grid":[[1,2],[3,4]],"inf":null,"nan":null,"nothing":null})");
}

TEST_F(SqlServerTest, PostgresRowBound) {
  auto s = Pg();
  ASSERT_FALSE(PgAttach(*s, "pg").is_error);
  struct Case {
    const char* query;
    std::int64_t limit;
    int rows;
  };
  // A limit of 0 selects the default bound of 100. The query ending in a line comment checks that
  // the added clause does not vanish into that comment, and credit_limit that a column name is not
  // taken for the keyword.
  const Case cases[] = {
      {"SELECT * FROM events", 0, 100},
      {"SELECT * FROM events", 5, 5},
      {"select id AS credit_limit from events", 0, 100},
      {"SELECT * FROM events LIMIT 120", 150, 120},
      {"SELECT * FROM events -- all of them", 7, 7},
      {"WITH e AS (SELECT * FROM events) SELECT * FROM e", 0, 100},
      // The statement's own LIMIT does not lift the bound, wherever it stands.
      {"SELECT * FROM events LIMIT 120", 0, 100},
      {"SELECT g FROM generate_series(1, 200000) g WHERE g > (SELECT 0 LIMIT 1)", 0, 100},
      {"SELECT g FROM generate_series(1, 200000) g WHERE g > (SELECT 0 LIMIT 1)", 250, 250},
  };
  // A statement's own LIMIT can only lower the count: LIMIT 120 under a bound of 150 gives 120,
  // under the default it gives 100. A LIMIT inside a subquery says nothing about the outer rows,
  // so the generate_series cases must still stop at 100 and 250.
  for (const auto& c : cases) {
    auto answer = Parse(s->query(ctx_, "pg", c.query, c.limit));
    EXPECT_EQ(answer["rows"], c.rows) << c.query;
    // Every case but the statement's own smaller LIMIT has more rows than it shows.
    EXPECT_EQ(answer.contains("truncated"), c.rows != 120) << c.query;
  }
  EXPECT_EQ(Parse(s->query(ctx_, "pg", "SELECT * FROM events LIMIT 120", 0))["truncated"],
            "the result has more rows than the limit of 100; only the first 100 are shown");

  // The answer's bytes are capped too: 2,000 bytes hold 18 rows of a 100-byte value
  // (each counted with its column name and 8 bytes of punctuation).
  auto capped = Pg({.engine = {}, .max_answer_bytes = 2000});
  // The name "pg" is free again here because `capped` is a separate service, although `s` still
  // has its own "pg" attached.
  ASSERT_FALSE(PgAttach(*capped, "pg").is_error);
  auto answer = Parse(capped->query(ctx_, "pg", "SELECT repeat('x', 100) AS v FROM events", 150));
  // One row counts 100 + 1 + 8 = 109 bytes. 18 rows make 1,962, and a 19th would bring the sum to
  // 2,071, past the cap. The row limit of 150 is far off, so the message must name the bytes as
  // the reason.
  EXPECT_EQ(answer["rows"], 18);
  EXPECT_EQ(answer["truncated"], "the result is larger than the answer's cap of 2000 bytes; only the first 18 rows are shown");
}

// A read-only transaction does not stop a privileged attach from writing server files,
// nor does its rollback release session-level locks: both are the tools' own work.
TEST_F(SqlServerTest, PostgresQueriesWriteNoFilesAndKeepNoLocks) {
  auto s = Pg();
  ASSERT_FALSE(PgAttach(*s, "a").is_error);
  ASSERT_FALSE(PgAttach(*s, "b").is_error);
  const std::string path = fmt::format("/tmp/pelto-lo-export-{}", getpid());
  // A file left by an earlier process with the same id would spoil the check that nothing was
  // written, so it is removed first.
  std::filesystem::remove(path);
  // The plain and the schema-qualified call must both be caught, and the refusal names the bare
  // function in either case. Object 4242 need not exist, because the text rule answers before the
  // server sees the statement.
  for (const std::string& query : {"SELECT lo_export(4242, '" + path + "')", "SELECT pg_catalog.lo_export(4242, '" + path + "')"}) {
    auto refused = s->query(ctx_, "a", query, 0);
    EXPECT_TRUE(refused.is_error) << query;
    EXPECT_EQ(refused.content, "lo_export is not allowed in a query: it writes files or changes server state");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove(path);

  // pg_advisory_lock belongs to the session and outlives a rollback. The connections a and b are
  // separate sessions, so b could not get lock 77 if a's call had left it held; the try variant
  // answers false instead of waiting.
  ASSERT_FALSE(s->query(ctx_, "a", "SELECT pg_advisory_lock(77)", 0).is_error);
  EXPECT_EQ(Parse(s->query(ctx_, "b", "SELECT pg_try_advisory_lock(77) AS got", 0))["data"][0]["got"], true);
  // b's lock went with its call too, so a takes it again.
  EXPECT_EQ(Parse(s->query(ctx_, "a", "SELECT pg_try_advisory_lock(77) AS got", 0))["data"][0]["got"], true);
  ASSERT_FALSE(PgAttach(*s, "rw", false).is_error);
  // execute commits its work rather than rolling it back, and it must give up session locks too.
  // Key 78 keeps this check apart from the one above.
  ASSERT_FALSE(s->execute(ctx_, "rw", "SELECT pg_advisory_lock(78)", false).is_error);
  EXPECT_EQ(Parse(s->query(ctx_, "b", "SELECT pg_try_advisory_lock(78) AS got", 0))["data"][0]["got"], true);
}

TEST_F(SqlServerTest, PostgresReadOnlyHolds) {
  auto s = Pg();
  ASSERT_FALSE(PgAttach(*s, "pg").is_error);
  // nextval writes although the statement is a plain SELECT without any changing keyword. The text
  // rules let it through, and the server's read-only transaction is what stops it.
  auto writes = s->query(ctx_, "pg", "SELECT nextval('ticket_seq')", 0);
  EXPECT_TRUE(writes.is_error);
  EXPECT_TRUE(writes.content.starts_with("query failed: ")) << writes.content;
  EXPECT_NE(writes.content.find("read-only transaction"), std::string::npos) << writes.content;
  // The tab after DELETE matters: a search for the keyword followed by a space would miss it. This
  // query is refused by the text rule, so the message is the tool's own and has no "query failed:
  // " prefix.
  EXPECT_EQ(s->query(ctx_, "pg", "SELECT 1 FROM events WHERE id IN (DELETE\tFROM events RETURNING id)", 0).content,
            "only SELECT queries are allowed. Use postgres_execute for other commands.");
  // CREATE TABLE is not in the confirmation test, so this answer comes from the connection's
  // read-only mark alone.
  EXPECT_EQ(s->execute(ctx_, "pg", "CREATE TABLE ro_attempt (id int)", false).content,
            "connection 'pg' is read-only: attach it with read_only=false to run commands");
  // A read-write attach still reads in a read-only transaction.
  ASSERT_FALSE(PgAttach(*s, "rw", false).is_error);
  EXPECT_NE(s->query(ctx_, "rw", "SELECT nextval('ticket_seq')", 0).content.find("read-only transaction"),
            std::string::npos);
}

TEST_F(SqlServerTest, PostgresExecute) {
  auto s = Pg();
  // Tests run in parallel against one server; writing in a database of its own keeps the
  // table listings of the other tests fixed.
  ASSERT_FALSE(PgAttach(*s, "rw", false, "", "pelto_scratch").is_error);
  struct Step {
    const char* command;
    bool confirm;
    const char* answer;
  };
  // The steps build on each other and must keep their order. Three rows go in; `id > 1` matches
  // ids 2 and 3, hence 2 affected. The refused DELETE must leave all rows in place, or the
  // confirmed one would not count 3. CREATE and DROP report 0. The semicolon and the doubled quote
  // inside the literals must reach the table as data.
  const Step steps[] = {
      {"CREATE TABLE pg_exec (id int, note text)", false, R"({"connection":"rw","rows_affected":0,"status":"success"})"},
      {"INSERT INTO pg_exec VALUES (1, 'a;b'), (2, 'it''s'), (3, NULL)", false,
       R"({"connection":"rw","rows_affected":3,"status":"success"})"},
      {"UPDATE pg_exec SET note = 'x'", false, "dangerous operation detected. Set confirm=true to proceed."},
      {"UPDATE pg_exec SET note = 'x' WHERE id > 1", false,
       R"({"connection":"rw","rows_affected":2,"status":"success"})"},
      {"DELETE FROM pg_exec", false, "dangerous operation detected. Set confirm=true to proceed."},
      {"DELETE FROM pg_exec", true, R"({"connection":"rw","rows_affected":3,"status":"success"})"},
      {"DROP TABLE pg_exec", true, R"({"connection":"rw","rows_affected":0,"status":"success"})"},
  };
  for (const auto& step : steps) EXPECT_EQ(s->execute(ctx_, "rw", step.command, step.confirm).content, step.answer);
  // The server's own message is passed on behind the prefix, so the caller learns which table was
  // missing.
  auto failed = s->execute(ctx_, "rw", "INSERT INTO no_such_table VALUES (1)", false);
  EXPECT_TRUE(failed.content.starts_with("execution failed: ")) << failed.content;
  EXPECT_NE(failed.content.find("no_such_table"), std::string::npos);
}

TEST_F(SqlServerTest, PostgresListAndDescribe) {
  auto s = Pg();
  ASSERT_FALSE(PgAttach(*s, "pg").is_error);
  // An empty schema argument means "public" here, and the answer says so. The expected list is
  // exact, so a table created in this database by another test would break it.
  auto tables = Parse(s->ListTables(ctx_, "pg", ""));
  EXPECT_EQ(tables["schema"], "public");
  EXPECT_EQ(Compact(tables["tables"]), R"(["events","kinds","user_names","users"])");
  EXPECT_EQ(tables["count"], 4);
  // A schema without tables is a success with an empty array. A name that breaks the identifier
  // rule is refused with that rule's message instead.
  EXPECT_EQ(s->ListTables(ctx_, "pg", "empty_schema").content,
            "{\n  \"connection\": \"pg\",\n  \"count\": 0,\n  \"schema\": \"empty_schema\",\n  \"tables\": []\n}");
  EXPECT_EQ(s->ListTables(ctx_, "pg", "bad-schema").content,
            "invalid identifier 'bad-schema': must start with letter/underscore and contain only alphanumeric/underscore");

  auto users = Parse(s->describe(ctx_, "pg", "users", ""));
  // The first piece uses the delimiter j because its text contains `)"`, which would end an
  // ordinary raw string early. A column without a default has no "default" key at all, while a
  // given default is the server's expression text, cast included.
  EXPECT_EQ(Compact(users["columns"]),
            R"j([{"default":"nextval('users_id_seq'::regclass)","name":"id","nullable":false,"type":"integer"},)j"
            R"({"name":"name","nullable":false,"type":"text"},)"
            R"({"default":"'nobody@example.com'::text","name":"email","nullable":true,"type":"text"},)"
            R"({"name":"credit_limit","nullable":true,"type":"numeric"}])");
  // `deals` lives outside the default schema, so this passes only if the schema argument is used.
  // Index 1 is the second column of the table.
  EXPECT_EQ(Compact(Parse(s->describe(ctx_, "pg", "deals", "sales"))["columns"][1]),
            R"({"default":"7","name":"amount","nullable":true,"type":"integer"})");
  // An unknown table is not an error: it gives an empty column list.
  EXPECT_EQ(Parse(s->describe(ctx_, "pg", "missing", ""))["columns"].size(), 0u);
}

TEST_F(SqlServerTest, MySQLAttach) {
  auto s = My();
  EXPECT_EQ(MyAttach(*s, "my").content,
            R"({"connection":"my","database":"pelto_test","host":"127.0.0.1","read_only":true,"status":"connected"})");
  // The second attach under a taken name is refused and the first connection stays as it was.
  EXPECT_EQ(MyAttach(*s, "my").content, "connection 'my' already exists");
  // By socket alone, as a user without a password.
  EXPECT_EQ(s->attach(ctx_, "sock", "", 0, "pelto_test", "nopass", "", servers_.my_socket, "", {}).content,
            R"({"connection":"sock","database":"pelto_test","host":"","read_only":true,"status":"connected"})");
  // A real query shows that the socket connection works, not merely that attach reported success
  // with an empty host and port 0.
  EXPECT_EQ(Parse(s->query(ctx_, "sock", "SELECT COUNT(*) AS n FROM users", 0))["data"][0]["n"], 2);

  struct Bad {
    const char* password;
    const char* ssl_mode;
    const char* contains;
  };
  // Only the first case has a wrong password. The others use the right one, so their failure must
  // come from the TLS setting: an unknown mode is refused by name, and the two strict modes must
  // not fall back to a plain connection.
  const Bad bad[] = {
      {"p a'ss", "", "Access denied"},
      {kMyPassword, "sometimes", "invalid ssl_mode 'sometimes'"},
      {kMyPassword, "required", "SSL is required"},  // the fixture server has no TLS
      {kMyPassword, "verify_identity", "SSL is required"},
  };
  for (const auto& b : bad) {
    auto r = s->attach(ctx_, "bad", "127.0.0.1", servers_.my_port, "pelto_test", "pelto", b.password, "", b.ssl_mode, {});
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.content.starts_with("failed to attach: ")) << r.content;
    EXPECT_NE(r.content.find(b.contains), std::string::npos) << r.content;
    // "p a'ss" opens the right password too, so this one search covers both passwords in the
    // table.
    EXPECT_EQ(r.content.find("p a'ss"), std::string::npos) << r.content;
  }
  EXPECT_FALSE(s->HasConnection("bad"));
  // The mode is accepted in upper case as well, and with "DISABLED" the same server that failed
  // the strict modes can be reached.
  EXPECT_FALSE(s->attach(ctx_, "plain", "127.0.0.1", servers_.my_port, "pelto_test", "pelto", kMyPassword, "",
                         "DISABLED", {})
                   .is_error);
}

TEST_F(SqlServerTest, MySQLQueryAnswers) {
  auto s = My();
  ASSERT_FALSE(MyAttach(*s, "my").is_error);
  // In MySQL `my.users` would name a database called my, which the server does not have, so the
  // query works only once the connection name is removed. As with PostgreSQL, the later of the two
  // b columns gives the value.
  EXPECT_EQ(s->query(ctx_, "my", "SELECT name, id AS b, 1 AS b FROM my.users WHERE id = 2;", 0).content,
            "{\n  \"columns\": [\n    \"name\",\n    \"b\",\n    \"b\"\n  ],\n  \"connection\": \"my\",\n"
            "  \"data\": [\n    {\n      \"b\": 1,\n      \"name\": \"Bob \\u003cb\\u003e \\u0026 \\\"co\\\"\"\n    }\n"
            "  ],\n  \"rows\": 1\n}");
  EXPECT_EQ(s->query(ctx_, "my", "SELECT id FROM users WHERE id < 0", 0).content,
            "{\n  \"columns\": [\n    \"id\"\n  ],\n  \"connection\": \"my\",\n  \"data\": [],\n  \"rows\": 0\n}");
  auto kinds = Parse(s->query(ctx_, "my", "SELECT * FROM kinds", 0));
  // `ub` is 18446744073709551615, above the signed 64-bit maximum, so unsigned columns must be
  // read as unsigned. `flag` stays the number 1 rather than true, and `js` is a string holding
  // JSON text, not a nested object. The decimal is a string to keep its digits.
  EXPECT_EQ(Compact(kinds["data"][0]),
            R"({"at":"2024-02-29T13:14:15.500","bi":9223372036854775807,"bits":2561,"d":0.1,"day":"2024-02-29",)"
            R"("dec_v":"12345678901234567890.123456789","f":1.5,"flag":1,"js":"{\"b\":[1,2]}","raw":"A)" "\xEF\xBF\xBD" R"(B",)"
            R"("si":300,"span":"-01:02:03","stamp":null,"t":"line\u2028","ti":-2,"ub":18446744073709551615,"yr":2024})");
  // SHOW takes no LIMIT clause; two statements reach the server, which refuses them.
  EXPECT_GE(Parse(s->query(ctx_, "my", "SHOW TABLES", 0))["rows"], 4);
  auto two = s->query(ctx_, "my", "SELECT 1; SELECT 2", 0);
  EXPECT_TRUE(two.content.starts_with("query failed: ")) << two.content;
  struct Case {
    const char* query;
    std::int64_t limit;
    int rows;
  };
  // The `#` comment is MySQL's own form and would swallow a clause added on the same line, so the
  // third case returns 3 rows only if LIMIT starts a new line. In the last case the clause must
  // come before LOCK IN SHARE MODE, or the server reports a syntax error.
  const Case cases[] = {
      {"SELECT * FROM events", 0, 100},
      {"SELECT id AS credit_limit FROM events", 0, 100},
      {"SELECT * FROM events # all", 3, 3},
      {"SELECT * FROM events LIMIT 110", 120, 110},
      // The bound holds whatever LIMIT the statement has, and goes before a locking clause.
      {"SELECT * FROM events LIMIT 110", 0, 100},
      {"SELECT a.id FROM events a, events b WHERE a.id > (SELECT 0 LIMIT 1)", 0, 100},
      {"SELECT * FROM events LOCK IN SHARE MODE", 0, 100},
  };
  for (const auto& c : cases) {
    auto answer = Parse(s->query(ctx_, "my", c.query, c.limit));
    EXPECT_EQ(answer["rows"], c.rows) << c.query;
  }
  // FOR UPDATE takes its bound before the clause; the server then refuses the locking
  // read in a read-only transaction, not the syntax.
  EXPECT_EQ(s->query(ctx_, "my", "SELECT * FROM events FOR UPDATE", 5).content,
            "query failed: Cannot execute statement in a READ ONLY transaction");
  // A result stopped on the server leaves the session usable.
  EXPECT_EQ(Parse(s->query(ctx_, "my", "SELECT a.id FROM events a, events b, events c WHERE a.id > (SELECT 0 LIMIT 1)", 0))["truncated"],
            "the result has more rows than the limit of 100; only the first 100 are shown");
  // With 150 rows in `events`, the join before had 150 x 150 x 150 = 3,375,000 combinations to go
  // through. A correct count on the same connection shows that no unread rows of that result were
  // left in the way.
  EXPECT_EQ(Parse(s->query(ctx_, "my", "SELECT COUNT(*) AS n FROM events", 0))["data"][0]["n"], 150);

  auto capped = My({.engine = {}, .max_answer_bytes = 2000});
  ASSERT_FALSE(MyAttach(*capped, "my").is_error);
  auto answer = Parse(capped->query(ctx_, "my", "SELECT REPEAT('x', 100) AS v FROM events", 150));
  EXPECT_EQ(answer["rows"], 18);
  EXPECT_EQ(answer["truncated"], "the result is larger than the answer's cap of 2000 bytes; only the first 18 rows are shown");
}

TEST_F(SqlServerTest, MySQLQueriesWriteNoFilesAndKeepNoLocks) {
  auto s = My();
  ASSERT_FALSE(MyAttach(*s, "a").is_error);
  ASSERT_FALSE(MyAttach(*s, "b").is_error);
  // The second query has `dumpfile` in lower case, so the match must ignore case. The two refusals
  // name different constructs, which is why only their common ending is compared.
  for (const char* query : {"SELECT 'x' INTO OUTFILE 'pelto_out.txt'", "SELECT id FROM events INTO dumpfile 'pelto_out.txt'"}) {
    auto refused = s->query(ctx_, "a", query, 0);
    EXPECT_TRUE(refused.is_error) << query;
    EXPECT_TRUE(refused.content.ends_with(" is not allowed in a query: it writes files or changes server state")) << refused.content;
  }
  // A relative OUTFILE name lands in the directory of the current database under the data
  // directory. LOAD_FILE gives NULL for a file it cannot read, so null is the expected answer at
  // that place.
  EXPECT_TRUE(Parse(s->query(ctx_, "a", "SELECT LOAD_FILE(CONCAT(@@datadir, 'pelto_test/pelto_out.txt')) AS f", 0))["data"][0]["f"].is_null());

  // GET_LOCK with a timeout of 0 answers 1 when the lock was taken. It belongs to the session, so
  // b sees the name as free only if a's call released it before returning.
  EXPECT_EQ(Parse(s->query(ctx_, "a", "SELECT GET_LOCK('pelto_lock', 0) AS got", 0))["data"][0]["got"], 1);
  EXPECT_EQ(Parse(s->query(ctx_, "b", "SELECT IS_FREE_LOCK('pelto_lock') AS free", 0))["data"][0]["free"], 1);
  ASSERT_FALSE(MyAttach(*s, "rw", false).is_error);
  // The lock name differs from the one above, so a lock still held from that check could not
  // affect this result.
  ASSERT_FALSE(s->execute(ctx_, "rw", "SELECT GET_LOCK('pelto_exec_lock', 0)", false).is_error);
  EXPECT_EQ(Parse(s->query(ctx_, "b", "SELECT IS_FREE_LOCK('pelto_exec_lock') AS free", 0))["data"][0]["free"], 1);
}

TEST_F(SqlServerTest, MySQLReadOnlyAndExecute) {
  auto s = My();
  ASSERT_FALSE(MyAttach(*s, "my").is_error);
  // NEXTVAL changes the sequence although the statement reads as a SELECT, so it passes the text
  // rules and has to fail in the read-only transaction.
  auto writes = s->query(ctx_, "my", "SELECT NEXTVAL(ticket_seq)", 0);
  EXPECT_TRUE(writes.is_error) << writes.content;
  EXPECT_TRUE(writes.content.starts_with("query failed: ")) << writes.content;
  // Unlike "SELECT 1; SELECT 2", which goes to the server and fails there, this text is stopped
  // beforehand: the changing keyword is found anywhere in it, after a semicolon and before a tab
  // included.
  EXPECT_EQ(s->query(ctx_, "my", "SELECT 1 FROM users; DELETE\tFROM users", 0).content,
            "only SELECT/WITH/SHOW queries are allowed. Use mysql_execute for other commands.");
  EXPECT_EQ(s->execute(ctx_, "my", "CREATE TABLE ro_attempt (id int)", false).content,
            "connection 'my' is read-only: attach it with read_only=false to run commands");

  // `my_exec` is created in the scratch database because MySQLListAndDescribe expects an exact
  // table list in `pelto_test`.
  ASSERT_FALSE(MyAttach(*s, "rw", false, "pelto_scratch").is_error);
  struct Step {
    const char* command;
    bool confirm;
    const char* answer;
  };
  // The order matters as each count depends on the steps before. Rows 2 and 3 held "it's" and
  // NULL, so setting both to 'x' really changes them: the answer is 2 whether the server counts
  // matched or changed rows.
  const Step steps[] = {
      {"CREATE TABLE my_exec (id int, note text)", false, R"({"connection":"rw","rows_affected":0,"status":"success"})"},
      {"INSERT INTO my_exec VALUES (1, 'a;b'), (2, 'it''s'), (3, NULL)", false,
       R"({"connection":"rw","rows_affected":3,"status":"success"})"},
      {"UPDATE my_exec SET note = 'x' WHERE id > 1", false, R"({"connection":"rw","rows_affected":2,"status":"success"})"},
      {"DELETE FROM my_exec", false, "dangerous operation detected. Set confirm=true to proceed."},
      {"DELETE FROM my_exec", true, R"({"connection":"rw","rows_affected":3,"status":"success"})"},
      {"DROP TABLE my_exec", true, R"({"connection":"rw","rows_affected":0,"status":"success"})"},
  };
  for (const auto& step : steps) EXPECT_EQ(s->execute(ctx_, "rw", step.command, step.confirm).content, step.answer);
}

TEST_F(SqlServerTest, MySQLListAndDescribe) {
  auto s = My();
  ASSERT_FALSE(MyAttach(*s, "my").is_error);
  auto tables = Parse(s->ListTables(ctx_, "my", ""));
  // The sequence is listed among the tables here, and `users` comes before `user_names`, the
  // reverse of the PostgreSQL listing. The comparison covers the order as well as the names.
  EXPECT_EQ(Compact(tables["tables"]), R"(["events","kinds","ticket_seq","users","user_names"])");
  // This answer has no "schema" key, unlike the PostgreSQL one, even though a database was named.
  EXPECT_EQ(s->ListTables(ctx_, "my", "empty_db").content,
            "{\n  \"connection\": \"my\",\n  \"count\": 0,\n  \"tables\": []\n}");
  auto users = Parse(s->describe(ctx_, "my", "users", ""));
  // Types come without length or precision, such as varchar and decimal. The default of
  // `credit_limit` is the text "NULL" as the server reports it, while `name`, which has no
  // default, lacks the key. "key" and "extra" likewise appear only where they have a value.
  EXPECT_EQ(Compact(users["columns"]),
            R"([{"extra":"auto_increment","key":"PRI","name":"id","nullable":false,"type":"int"},)"
            R"({"name":"name","nullable":false,"type":"varchar"},)"
            R"({"default":"'nobody@example.com'","name":"email","nullable":true,"type":"varchar"},)"
            R"({"default":"NULL","name":"credit_limit","nullable":true,"type":"decimal"}])");
  // Naming the attached database outright must give the same columns as leaving the argument
  // empty.
  EXPECT_EQ(Compact(Parse(s->describe(ctx_, "my", "users", "pelto_test"))["columns"]), Compact(users["columns"]));
}

TEST_F(SqlServerTest, DetachAndParallelUse) {
  auto pg = Pg();
  auto my = My();
  // Detaching an unknown name gives the short message; the hint to attach first belongs to the
  // query answers below.
  EXPECT_EQ(pg->detach(ctx_, "never").content, "connection 'never' not found");
  EXPECT_EQ(my->detach(ctx_, "never").content, "connection 'never' not found");
  ASSERT_FALSE(PgAttach(*pg, "pg").is_error);
  ASSERT_FALSE(MyAttach(*my, "my").is_error);

  // Queries share one connection while another call detaches it: each either runs to
  // its end or finds the name gone.
  std::atomic<int> started{0};
  // The vector has its full size before any thread starts and is not resized later, so each thread
  // can write its own element without a lock.
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value, since the loop variable changes while the thread runs. Even
    // numbers query PostgreSQL and odd ones MySQL, which puts four calls on each shared
    // connection.
    threads.emplace_back([&, i] {
      ++started;
      answers[i] = i % 2 == 0 ? pg->query(ctx_, "pg", "SELECT pg_sleep(0.05) AS s, 1 AS one", 0).content
                              : my->query(ctx_, "my", "SELECT SLEEP(0.05) AS s, 1 AS one", 0).content;
    });
  }
  while (started.load() < 8) std::this_thread::yield();
  // `started` only says that the threads are about to call query. The 20 ms pause, shorter than
  // the 50 ms each statement sleeps, makes it likely that the detach meets a running query; the
  // checks below accept either order.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pg->detach(ctx_, "pg").content, R"({"connection":"pg","status":"disconnected"})");
  EXPECT_EQ(my->detach(ctx_, "my").content, R"({"connection":"my","status":"disconnected"})");
  // The answers may be read only after the joins, which also make the threads' writes visible
  // here.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    const std::string gone = i % 2 == 0 ? "connection 'pg' not found. Use postgres_attach first."
                                        : "connection 'my' not found. Use mysql_attach first.";
    // Besides the exact not-found message, only a complete result counts. A broken connection or a
    // half-read answer contains neither and fails the test.
    if (answers[i] != gone) {
      EXPECT_NE(answers[i].find("\"one\": 1"), std::string::npos) << answers[i];
    }
  }
  EXPECT_FALSE(pg->HasConnection("pg"));
  EXPECT_EQ(pg->query(ctx_, "pg", "SELECT 1", 0).content, "connection 'pg' not found. Use postgres_attach first.");
  // The name can be attached again.
  EXPECT_FALSE(PgAttach(*pg, "pg").is_error);
}

TEST_F(SqlServerTest, TimeLimitsCancelOnTheServer) {
  // Short enough to keep the test quick, long enough for a loaded machine's round trips.
  const ServiceOptions quick{.engine = {}, .attach_timeout = 10s, .statement_timeout = 1s};
  auto pg = Pg(quick);
  auto my = My(quick);
  ASSERT_FALSE(PgAttach(*pg, "pg").is_error);
  ASSERT_FALSE(MyAttach(*my, "my").is_error);

  // The sleep of 30 seconds is far beyond the limit of 1 second. "canceling statement" is the
  // server's wording, so finding it shows that the statement was ended there and not merely
  // abandoned by the client.
  auto pg_slow = pg->query(ctx_, "pg", "SELECT pg_sleep(30)", 0);
  EXPECT_TRUE(pg_slow.is_error);
  EXPECT_TRUE(pg_slow.content.starts_with("query failed: ")) << pg_slow.content;
  EXPECT_NE(pg_slow.content.find("canceling statement"), std::string::npos) << pg_slow.content;
  auto my_slow = my->query(ctx_, "my", "SELECT SLEEP(30) AS s", 0);
  EXPECT_TRUE(my_slow.is_error) << my_slow.content;
  EXPECT_TRUE(my_slow.content.starts_with("query failed: ")) << my_slow.content;
  EXPECT_NE(my_slow.content.find("interrupted"), std::string::npos) << my_slow.content;
  // The connections stay usable.
  EXPECT_FALSE(pg->query(ctx_, "pg", "SELECT 1 AS one", 0).is_error);
  // A session left busy with the old SLEEP could not answer this, so it also shows that the
  // cancelled statement is over.
  EXPECT_FALSE(my->query(ctx_, "my", "SELECT 1 AS one", 0).is_error);

  // A cancelled caller stops a statement the same way.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, c = cancel] {
    // 100 ms lets the query get under way and is well below the statement limit of 1 second, so
    // the caller's cancel comes first.
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto stopped = pg->query(cancelled, "pg", "SELECT pg_sleep(30)", 0);
  // The thread must be joined before its object is destroyed, or the program would terminate.
  canceller.join();
  EXPECT_NE(stopped.content.find("canceling statement"), std::string::npos) << stopped.content;

  // The listener has to live through both attaches: once it closes, a client would get a refused
  // or reset connection instead of silence.
  SilentListener silent;
  // The statement limit stays at 30 seconds so that only the attach limit of 300 ms can end the
  // wait.
  const ServiceOptions impatient{.engine = {}, .attach_timeout = 300ms, .statement_timeout = 30s};
  pg = Pg(impatient);
  my = My(impatient);
  // The TCP connection itself succeeds, so the limit has to cover the login exchange too: libpq
  // waits for the reply to its first packet, and the MySQL client below for the server's greeting.
  auto pg_attach = pg->attach(ctx_, "silent", "127.0.0.1", silent.port(), "d", "u", "", "", {});
  EXPECT_EQ(pg_attach.content, "failed to attach: context deadline exceeded");
  auto my_attach = my->attach(ctx_, "silent", "127.0.0.1", silent.port(), "d", "u", "", "", "", {});
  EXPECT_EQ(my_attach.content, "failed to attach: context deadline exceeded");
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::sql
