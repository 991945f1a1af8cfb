/*
 * Runs SQL for agent tools on named PostgreSQL and MySQL sessions and turns results and failures
 * into text answers. An attach opens a session and files it in a registry under its name; later
 * calls copy a shared pointer to it out of the registry, so no registry lock is held while the
 * server works. Each statement then waits for a Use, which marks the connection busy and frees it
 * on destruction. Queries pass keyword rules and row and byte bounds, commands pass the read-only
 * flag and the confirm check, and table listings go through Catalog with fixed SQL. Detaching
 * drops the registry's reference, so a session lives on until its last user is done.
 */
#include "orvane/tools/builtin/sql/service.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "logger/logger.h"

namespace pelto::orvane::tools::builtin::sql {

// Owned jointly by the registry and by the calls working on it. session and read_only are filled
// in before the connection enters the map and are not reassigned afterwards, so read_only is read
// without mu; busy is what serializes use of the session.
struct SqlService::Connection {
  std::unique_ptr<Session> session;
  bool read_only = true;
  base::Mutex mu;
  // Signalled for two reasons: busy was cleared, or the context of a waiting call ended.
  base::CondVar cv;
  bool busy PELTO_GUARDED_BY(mu) = false;  // a statement is running on the session
};

// The right to run statements on one connection, waited for within the call's context.
class SqlService::Use {
 public:
  // Blocks until the connection is free or ctx ends. The callback holds a plain pointer, which
  // stays valid because either conn or the returned Use keeps the connection alive while this
  // function runs.
  static base::Result<Use> Acquire(const base::Ctx& ctx, std::shared_ptr<Connection> conn) {
    // Registered before the lock is taken: a context already done runs it at once.
    auto wake = ctx.OnCancel([c = conn.get()] {
      // The lock closes a gap: without it the notification could fall between a waiter's test of
      // ctx.done() and its going to sleep, and the waiter would miss it. It is also the mutex
      // taken below, so running this callback with that mutex held would deadlock.
      base::MutexLock lock(c->mu);
      c->cv.notify_all();
    });
    base::MutexLock lock(conn->mu);
    conn->cv.wait(lock, [&]() PELTO_REQUIRES(conn->mu) { return !conn->busy || ctx.done(); });
    // Tests busy rather than ctx: a connection that is free is granted even if the context is
    // already over, and the statement then meets that context itself. Only a wait that ended with
    // the connection still taken is a failure.
    if (conn->busy) return base::Fail(ctx.err().value_or(base::Error(base::kErrCanceled)));
    conn->busy = true;
    return Use(std::move(conn));
  }
  // Leaves the source with a null conn_, so its destructor does nothing and busy is cleared once,
  // by the Use that ends up holding the connection.
  Use(Use&& other) noexcept : conn_(std::move(other.conn_)) {}
  Use& operator=(Use&&) = delete;
  ~Use() {
    if (!conn_) return;
    {
      // The inner scope drops the mutex before waiters are woken, so they don't wake just to block
      // on it. conn_ itself is released after this body, so if this was the last reference the
      // session closes with no lock held.
      base::MutexLock lock(conn_->mu);
      conn_->busy = false;
    }
    conn_->cv.notify_all();
  }
  Session& session() { return *conn_->session; }

  // Advisory locks belong to the session, not to the transaction a call rolls back, so
  // a call that took one would hold it through every later call and keep other clients
  // waiting. Released however the call ended, with a time of its own: the caller's may
  // be over.
  void EndCall() {
    // Runs while the Use still marks the connection busy, so the next call can't get the session
    // before its locks are gone; that call may wait for this step too.
    auto [limited, cancel] = base::WithTimeout(base::Ctx::Background(), std::chrono::seconds(5));
    // A failure here is only logged: the statement's own result is already known and stays the
    // answer.
    if (auto st = session().ReleaseSessionState(limited); !st) {
      logger::Warn("failed to release the session's advisory locks", {{"error", st.error().message()}});
    }
    cancel();
  }

 private:
  explicit Use(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  // Keeps a detached connection open until its statement ends.
  std::shared_ptr<Connection> conn_;
};

namespace {

ToolResponse Failure(std::string text) { return NewTextErrorResponse(std::move(text)); }

// The answers' JSON: the caller inserts keys in alphabetical order.
ToolResponse Compact(const base::Json& value) {
  return NewTextResponse(base::Dump(value, {.escape_html = true, .indent = -1}));
}
ToolResponse Indented(const base::Json& value) {
  return NewTextResponse(base::Dump(value, {.escape_html = true, .indent = 2}));
}

// Changes the bytes a to z and nothing else, whatever the locale, so multi-byte UTF-8 text
// survives and the result has the same length as the input.
std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A row as an object: keys sorted, and of two columns with one name the later wins.
base::Json RowObject(const std::vector<std::string>& columns, const std::vector<base::Json>& values) {
  // Borrows names and values from the arguments, which outlive it, and copies them once the order
  // is settled. Columns id, name, id with values 1, "a", 2 give {"id": 2, "name": "a"}. If the two
  // lists differ in length, the surplus of the longer is ignored.
  std::map<std::string_view, const base::Json*> sorted;
  for (std::size_t c = 0; c < columns.size() && c < values.size(); ++c) sorted[columns[c]] = &values[c];
  base::Json row = base::Json::object();
  for (const auto& [name, value] : sorted) row[std::string(name)] = *value;
  return row;
}

// Gives nothing for a missing cell, a JSON null or a value that isn't a string, so callers can
// skip a malformed row instead of meeting an exception from get.
std::optional<std::string> TextAt(const std::vector<base::Json>& row, std::size_t i) {
  if (i >= row.size() || !row[i].is_string()) return std::nullopt;
  return row[i].get<std::string>();
}

}  // namespace

// mu covers the map, not the connections in it: once a shared pointer is copied out, the
// connection's own mutex takes over.
struct SqlService::Registry {
  mutable base::SharedMutex mu;
  std::map<std::string, std::shared_ptr<Connection>> connections PELTO_GUARDED_BY(mu);
};

// Opens no connection; the registry starts empty and exists for the whole life of the service, so
// methods use it without a null check.
SqlService::SqlService(Family family, std::shared_ptr<Engine> engine, const ServiceOptions& options)
    : family_(family), engine_(std::move(engine)), options_(options), registry_(std::make_unique<Registry>()) {}

// Defined here because registry_ can only be destroyed where Registry is a complete type. As the
// last member declared it goes first, so the map lets go of its sessions while engine_ is still
// held.
SqlService::~SqlService() = default;

// The answer can be out of date as soon as the lock is gone. An attach uses it to refuse a taken
// name early, before connecting; the check that decides is the one in Open.
bool SqlService::HasConnection(const std::string& name) const {
  base::ReaderLock lock(registry_->mu);
  return registry_->connections.contains(name);
}

// Returns null for an unknown name. The copied pointer keeps the connection usable for the caller
// even if a detach removes the name right after.
std::shared_ptr<SqlService::Connection> SqlService::Find(const std::string& name) const {
  base::ReaderLock lock(registry_->mu);
  auto it = registry_->connections.find(name);
  return it == registry_->connections.end() ? nullptr : it->second;
}

// Connects before taking the registry lock, so a slow server holds up no call on other
// connections. The time limit covers the connect alone and is cancelled as soon as that returns.
base::Status SqlService::Open(const base::Ctx& ctx, const std::string& name, const ConnectOptions& options) {
  auto [limited, cancel] = base::WithTimeout(ctx, options_.attach_timeout);
  auto session = engine_->Connect(limited, options);
  cancel();
  if (!session) return base::Fail(fmt::format("failed to attach: {}", session.error().message()));
  auto conn = std::make_shared<Connection>();
  conn->session = std::move(*session);
  conn->read_only = options.read_only;
  // The name check and the insertion share one exclusive lock, so of two attaches racing for a
  // name one wins. The lock is declared after conn and so released before it: the loser's session
  // closes outside the lock.
  base::WriterLock lock(registry_->mu);
  // Another attach of the same name may have finished first; ours then closes.
  if (registry_->connections.contains(name)) return base::Fail(fmt::format("connection '{}' already exists", name));
  registry_->connections.emplace(name, std::move(conn));
  return base::Ok();
}

// Waits for the connection like any other statement, but bounded by ctx alone, not by
// statement_timeout. Its callers pass fixed SELECTs that take no advisory locks, so there is no
// EndCall; user values travel in params.
base::Result<Rows> SqlService::Catalog(const base::Ctx& ctx, const std::shared_ptr<Connection>& conn,
                                       const std::string& sql, const std::vector<std::string>& params) {
  PELTO_ASSIGN_OR_RETURN(Use use, Use::Acquire(ctx, conn));
  return use.session().Query(ctx, sql, params, ReadBound{});
}

// Refuses in stages, each before the server is involved: arguments, connection, statement shape,
// keywords. Only then is a row limit added and the session waited for.
ToolResponse SqlService::query(const base::Ctx& ctx, const std::string& connection, const std::string& query,
                               std::int64_t limit) {
  if (connection.empty() || query.empty()) return Failure("connection and query are required");
  if (auto st = ValidateSQLIdent(connection); !st) return Failure(st.error().message());
  auto conn = Find(connection);
  if (!conn) {
    return Failure(fmt::format("connection '{}' not found. Use {}_attach first.", connection, family_.tool_prefix));
  }
  std::string q(base::TrimSpace(query));
  // Drops one trailing semicolon, so that a LIMIT can be appended to the text: "SELECT 1; "
  // becomes "SELECT 1".
  if (q.ends_with(';')) q.pop_back();
  const bool postgres = family_.dialect == Dialect::kPostgres;
  // Whatever semicolon is left refuses the query, even one inside a literal: "SELECT 'a;b'" is
  // turned down, and so is "SELECT 1;;", which has lost only its last one.
  if (postgres && q.find(';') != std::string::npos) {
    return Failure("multiple statements are not allowed in postgres_query");
  }
  const std::string upper = UpperAscii(q);
  // The verb is judged on what follows the leading CTEs, so "WITH t AS (SELECT 1) SELECT * FROM t"
  // counts as a SELECT. Both tests use the uppercased copy; q keeps its case for the server.
  const std::string main = StripLeadingCTEs(upper);
  const bool is_select = main.size() >= 6 && main.starts_with("SELECT");
  const bool is_show = !postgres && main.size() >= 4 && main.starts_with("SHOW");
  const std::string refusal =
      postgres ? "only SELECT queries are allowed. Use postgres_execute for other commands."
               : "only SELECT/WITH/SHOW queries are allowed. Use mysql_execute for other commands.";
  if (!is_select && !is_show) return Failure(refusal);
  // Gets the whole text, not main, because a PostgreSQL CTE can itself change data: in "WITH d AS
  // (DELETE FROM t RETURNING *) SELECT * FROM d" the main verb is SELECT and the DELETE is in the
  // part that was stripped.
  if (ContainsChangingKeyword(upper)) return Failure(refusal);
  if (auto found = ReadOnlyViolation(q, family_.dialect)) {
    return Failure(fmt::format("{} is not allowed in a query: it writes files or changes server state", *found));
  }
  // SHOW takes no LIMIT clause. The clause spares the server work and asks for one row
  // more than the answer holds, so the answer can say whether it was cut; the bound
  // below holds whatever LIMIT the statement has, even one inside a subquery.
  const std::int64_t max_rows = limit > 0 ? limit : 100;
  // With limit 20 the clause asks for 21 rows and the bound below keeps 20; with limit 0 the
  // figures are 101 and 100. A negative limit goes into the clause as given, while the bound stays
  // at 100.
  if (!is_show && !HasLimitKeyword(q, family_.dialect)) q = AppendLimit(q, limit < 0 ? limit : max_rows + 1, family_.dialect);
  logger::Info(fmt::format("Executing {} query", family_.server_name),
               {{"connection", connection}, {"query", MaskLiterals(q, family_.dialect)}});

  // The clock starts before the connection is waited for, so time spent behind another call's
  // statement counts against this limit.
  auto [limited, cancel] = base::WithTimeout(ctx, options_.statement_timeout);
  // clang 14 cannot capture a structured binding by itself; the init-capture names it.
  auto rows = [&, &limited = limited]() -> base::Result<Rows> {
    // Inside the lambda an early return leaves only the lambda, so cancel() still runs and the
    // error gets its prefix. The Use also ends there, which frees the connection before the answer
    // is built.
    PELTO_ASSIGN_OR_RETURN(Use use, Use::Acquire(limited, conn));
    // The connection qualifier is taken out only in the text sent; the rule checks and the log
    // above saw the statement with it.
    auto read = use.session().Query(limited, StripConnectionQualifier(q, connection, family_.dialect), {},
                                    ReadBound{.max_rows = max_rows, .max_bytes = options_.max_answer_bytes});
    // Called whether or not the read succeeded, and before the Use is destroyed. When Acquire
    // fails this isn't reached, as no statement ran.
    use.EndCall();
    return read;
  }();
  cancel();
  if (!rows) return Failure(fmt::format("query failed: {}", rows.error().message()));

  base::Json data = base::Json::array();
  for (const auto& values : rows->values) data.push_back(RowObject(rows->columns, values));
  base::Json answer = base::Json::object();
  answer["columns"] = rows->columns;
  answer["connection"] = connection;
  answer["data"] = std::move(data);
  // Counts the rows in this answer, not those the statement would have produced; "truncated" is
  // added only when the read was cut short, and names which bound did it.
  answer["rows"] = rows->values.size();
  if (rows->cut == Rows::Cut::kRows) {
    answer["truncated"] = fmt::format("the result has more rows than the limit of {}; only the first {} are shown", max_rows,
                                      rows->values.size());
  } else if (rows->cut == Rows::Cut::kBytes) {
    answer["truncated"] = fmt::format("the result is larger than the answer's cap of {} bytes; only the first {} rows are shown",
                                      options_.max_answer_bytes, rows->values.size());
  }
  return Indented(answer);
}

// Sends the command unchanged, without the statement rules that query applies. What holds it back
// is the connection's read_only flag and, for commands that IsDangerousCommand picks out, the
// confirm argument.
ToolResponse SqlService::execute(const base::Ctx& ctx, const std::string& connection, const std::string& command,
                                 bool confirm) {
  if (connection.empty() || command.empty()) return Failure("connection and command are required");
  if (auto st = ValidateSQLIdent(connection); !st) return Failure(st.error().message());
  auto conn = Find(connection);
  if (!conn) return Failure(fmt::format("connection '{}' not found", connection));
  // Tested before confirm, so confirming can't get a command past a read-only connection.
  if (conn->read_only) {
    return Failure(
        fmt::format("connection '{}' is read-only: attach it with read_only=false to run commands", connection));
  }
  if (IsDangerousCommand(command) && !confirm) {
    return Failure("dangerous operation detected. Set confirm=true to proceed.");
  }
  // The log gets the text with its literals masked; the server gets the original.
  logger::Info(fmt::format("Executing {} command", family_.server_name),
               {{"connection", connection}, {"command", MaskLiterals(command, family_.dialect)}});

  // As in query, one limit covers both the wait for the connection and the statement, and the
  // session state is released before the connection is freed.
  auto [limited, cancel] = base::WithTimeout(ctx, options_.statement_timeout);
  auto affected = [&, &limited = limited]() -> base::Result<std::int64_t> {
    PELTO_ASSIGN_OR_RETURN(Use use, Use::Acquire(limited, conn));
    auto done = use.session().Execute(limited, command);
    use.EndCall();
    return done;
  }();
  cancel();
  if (!affected) return Failure(fmt::format("execution failed: {}", affected.error().message()));
  base::Json answer = base::Json::object();
  answer["connection"] = connection;
  answer["rows_affected"] = *affected;
  answer["status"] = "success";
  return Compact(answer);
}

// Needs no context because it waits for nothing: calls that already found the connection, even
// those still queued for it, keep their reference and finish. The name is free at once, so it can
// be attached again while an old statement runs.
ToolResponse SqlService::detach(const base::Ctx&, const std::string& connection) {
  if (connection.empty()) return Failure("connection is required");
  if (auto st = ValidateSQLIdent(connection); !st) return Failure(st.error().message());
  std::shared_ptr<Connection> closing;
  {
    base::WriterLock lock(registry_->mu);
    auto it = registry_->connections.find(connection);
    if (it == registry_->connections.end()) return Failure(fmt::format("connection '{}' not found", connection));
    // Moved out of the map so that erasing the entry doesn't destroy the session under the
    // exclusive lock, where a slow close would block every lookup.
    closing = std::move(it->second);
    registry_->connections.erase(it);
  }
  // Closes here, or when a statement still running on it lets go.
  closing.reset();
  base::Json answer = base::Json::object();
  answer["connection"] = connection;
  answer["status"] = "disconnected";
  return Compact(answer);
}

// --- PostgreSQL ---

PostgresService::PostgresService(std::shared_ptr<Engine> engine, const ServiceOptions& options)
    : SqlService(Family{.dialect = Dialect::kPostgres, .tool_prefix = "postgres", .server_name = "PostgreSQL"},
                 std::move(engine), options) {}

ToolResponse PostgresService::attach(const base::Ctx& ctx, const std::string& name, const std::string& host, int port,
                                     const std::string& database, const std::string& user,
                                     const std::string& password, const std::string& schema,
                                     std::optional<bool> read_only) {
  if (name.empty() || host.empty() || database.empty() || user.empty()) {
    return Failure("name, host, database, and user are required");
  }
  if (auto st = ValidateSQLIdent(name); !st) return Failure(st.error().message());
  if (auto st = ValidateSQLIdent(schema); !st) return Failure(st.error().message());
  if (HasConnection(name)) return Failure(fmt::format("connection '{}' already exists", name));
  // Leaving read_only out means read-only, so execute works only on a connection attached with an
  // explicit false.
  const bool ro = read_only.value_or(true);
  // Neither this log line nor the answer below carries the user or the password.
  logger::Info("Attaching to PostgreSQL", {{"name", name}, {"host", host}, {"database", database}});
  // Port 0 stands for "not given" and becomes 5432. Open checks the name once more, since another
  // attach may have taken it during the connect.
  auto opened = Open(ctx, name,
                     ConnectOptions{.host = host,
                                    .port = port == 0 ? 5432 : port,
                                    .socket = "",
                                    .database = database,
                                    .user = user,
                                    .password = password,
                                    .schema = schema,
                                    .ssl_mode = "",
                                    .read_only = ro});
  if (!opened) return Failure(opened.error().message());
  base::Json answer = base::Json::object();
  answer["connection"] = name;
  answer["database"] = database;
  answer["host"] = host;
  answer["read_only"] = ro;
  answer["schema"] = schema;
  answer["status"] = "connected";
  return Compact(answer);
}

ToolResponse PostgresService::ListTables(const base::Ctx& ctx, const std::string& connection,
                                         const std::string& schema) {
  if (connection.empty()) return Failure("connection is required");
  if (auto st = ValidateSQLIdent(connection); !st) return Failure(st.error().message());
  if (auto st = ValidateSQLIdent(schema); !st) return Failure(st.error().message());
  auto conn = Find(connection);
  if (!conn) return Failure(fmt::format("connection '{}' not found", connection));
  // An empty schema means "public", and the answer reports the schema that was used rather than
  // the empty argument.
  const std::string scope = schema.empty() ? "public" : schema;
  // The schema is bound as $1, not written into the SQL. information_schema.tables holds views as
  // well, and nothing here filters them out.
  auto rows = Catalog(ctx, conn,
                      "SELECT table_name FROM information_schema.tables WHERE table_schema = $1 ORDER BY table_name",
                      {scope});
  if (!rows) return Failure(fmt::format("failed to list tables: {}", rows.error().message()));
  base::Json tables = base::Json::array();
  for (const auto& row : rows->values) {
    if (auto name = TextAt(row, 0)) tables.push_back(*name);
  }
  base::Json answer = base::Json::object();
  answer["connection"] = connection;
  // Must be read before tables is moved into the answer below; afterwards the count would be lost.
  answer["count"] = tables.size();
  answer["schema"] = scope;
  answer["tables"] = std::move(tables);
  return Indented(answer);
}

// A table that doesn't exist is no failure: the catalog returns no rows, and the answer has an
// empty "columns" list.
ToolResponse PostgresService::describe(const base::Ctx& ctx, const std::string& connection, const std::string& table,
                                       const std::string& schema) {
  if (connection.empty() || table.empty()) return Failure("connection and table are required");
  for (const std::string* ident : {&connection, &table, &schema}) {
    if (auto st = ValidateSQLIdent(*ident); !st) return Failure(st.error().message());
  }
  auto conn = Find(connection);
  if (!conn) return Failure(fmt::format("connection '{}' not found", connection));
  const std::string scope = schema.empty() ? "public" : schema;
  auto rows = Catalog(ctx, conn,
                      "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
                      "WHERE table_schema = $1 AND table_name = $2 ORDER BY ordinal_position",
                      {scope, table});
  if (!rows) return Failure(fmt::format("failed to describe table: {}", rows.error().message()));
  base::Json columns = base::Json::array();
  for (const auto& row : rows->values) {
    auto name = TextAt(row, 0);
    auto type = TextAt(row, 1);
    auto nullable = TextAt(row, 2);
    // Skips a row of unexpected shape instead of failing the whole answer. The default may be
    // null, so it is tested apart from the three cells that must be text.
    if (!name || !type || !nullable || row.size() < 4 || !(row[3].is_string() || row[3].is_null())) continue;
    base::Json column = base::Json::object();
    // The key is left out when there is no default: the row "id", "integer", "NO", null gives
    // {"name": "id", "nullable": false, "type": "integer"}.
    if (row[3].is_string()) column["default"] = row[3];
    column["name"] = *name;
    column["nullable"] = *nullable == "YES";
    column["type"] = *type;
    columns.push_back(std::move(column));
  }
  base::Json answer = base::Json::object();
  answer["columns"] = std::move(columns);
  answer["connection"] = connection;
  answer["schema"] = scope;
  answer["table"] = table;
  return Indented(answer);
}

// --- MySQL ---

MySQLService::MySQLService(std::shared_ptr<Engine> engine, const ServiceOptions& options)
    : SqlService(Family{.dialect = Dialect::kMySQL, .tool_prefix = "mysql", .server_name = "MySQL"},
                 std::move(engine), options) {}

ToolResponse MySQLService::attach(const base::Ctx& ctx, const std::string& name, const std::string& host, int port,
                                  const std::string& database, const std::string& user, const std::string& password,
                                  const std::string& socket, const std::string& ssl_mode,
                                  std::optional<bool> read_only) {
  if (name.empty() || database.empty() || user.empty()) return Failure("name, database, and user are required");
  // A socket can stand in for the host; with a socket alone, the answer's "host" is an empty
  // string.
  if (host.empty() && socket.empty()) return Failure("either host or socket must be provided");
  if (auto st = ValidateSQLIdent(name); !st) return Failure(st.error().message());
  if (HasConnection(name)) return Failure(fmt::format("connection '{}' already exists", name));
  const bool ro = read_only.value_or(true);
  logger::Info("Attaching to MySQL", {{"name", name}, {"host", host}, {"database", database}});
  // Port 0 becomes 3306 only when no socket is given; with a socket it stays 0, so no TCP port is
  // made up for a socket connection.
  auto opened = Open(ctx, name,
                     ConnectOptions{.host = host,
                                    .port = port == 0 && socket.empty() ? 3306 : port,
                                    .socket = socket,
                                    .database = database,
                                    .user = user,
                                    .password = password,
                                    .schema = "",
                                    .ssl_mode = ssl_mode,
                                    .read_only = ro});
  if (!opened) return Failure(opened.error().message());
  base::Json answer = base::Json::object();
  answer["connection"] = name;
  answer["database"] = database;
  answer["host"] = host;
  answer["read_only"] = ro;
  answer["status"] = "connected";
  return Compact(answer);
}

ToolResponse MySQLService::ListTables(const base::Ctx& ctx, const std::string& connection,
                                      const std::string& database) {
  if (connection.empty()) return Failure("connection is required");
  if (auto st = ValidateSQLIdent(connection); !st) return Failure(st.error().message());
  if (auto st = ValidateSQLIdent(database); !st) return Failure(st.error().message());
  auto conn = Find(connection);
  if (!conn) return Failure(fmt::format("connection '{}' not found", connection));
  // Without a database the query compares with DATABASE(), the session's current one. That has to
  // stand in the SQL as a call, since a bound value would be compared as plain text. Only these
  // two constants are ever formatted in.
  const std::string scope = database.empty() ? "DATABASE()" : "?";
  std::vector<std::string> params;
  // Must mirror the choice of scope above: one parameter for "?", none for DATABASE(), or the
  // placeholder and parameter counts would disagree.
  if (!database.empty()) params.push_back(database);
  auto rows = Catalog(
      ctx, conn,
      fmt::format("SELECT table_name FROM information_schema.tables WHERE table_schema = {} ORDER BY table_name",
                  scope),
      params);
  if (!rows) return Failure(fmt::format("failed to list tables: {}", rows.error().message()));
  base::Json tables = base::Json::array();
  // Cells are read by position, so the spelling of the column names the server returns doesn't
  // matter.
  for (const auto& row : rows->values) {
    if (auto name = TextAt(row, 0)) tables.push_back(*name);
  }
  base::Json answer = base::Json::object();
  answer["connection"] = connection;
  answer["count"] = tables.size();
  answer["tables"] = std::move(tables);
  return Indented(answer);
}

ToolResponse MySQLService::describe(const base::Ctx& ctx, const std::string& connection, const std::string& table,
                                    const std::string& database) {
  if (connection.empty() || table.empty()) return Failure("connection and table are required");
  for (const std::string* ident : {&connection, &table, &database}) {
    if (auto st = ValidateSQLIdent(*ident); !st) return Failure(st.error().message());
  }
  auto conn = Find(connection);
  if (!conn) return Failure(fmt::format("connection '{}' not found", connection));
  // Placeholders are filled in order, so the database, when given, comes before the table: "shop"
  // and "orders" fill two marks, while "orders" alone fills the one left beside DATABASE().
  std::vector<std::string> params;
  if (!database.empty()) params.push_back(database);
  params.push_back(table);
  auto rows = Catalog(ctx, conn,
                      fmt::format("SELECT column_name, data_type, is_nullable, column_default, column_key, extra "
                                  "FROM information_schema.columns WHERE table_schema = {} AND table_name = ? "
                                  "ORDER BY ordinal_position",
                                  database.empty() ? "DATABASE()" : "?"),
                      params);
  if (!rows) return Failure(fmt::format("failed to describe table: {}", rows.error().message()));
  base::Json columns = base::Json::array();
  for (const auto& row : rows->values) {
    auto name = TextAt(row, 0);
    auto type = TextAt(row, 1);
    auto nullable = TextAt(row, 2);
    if (!name || !type || !nullable || row.size() < 6) continue;
    auto text_or_null = [](const base::Json& v) { return v.is_string() || v.is_null(); };
    // These three cells may be null but not of another type; a row that breaks this is skipped
    // like one without a name.
    if (!text_or_null(row[3]) || !text_or_null(row[4]) || !text_or_null(row[5])) continue;
    auto non_empty = [](const base::Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); };
    base::Json column = base::Json::object();
    // An empty string is a real default and is kept, whereas an empty extra or key says nothing
    // and is dropped below.
    if (row[3].is_string()) column["default"] = row[3];
    // Column 5 comes before column 4 to keep the keys alphabetical. The row "id", "int", "NO",
    // null, "PRI", "auto_increment" gives extra, key, name, nullable and type, in that order.
    if (non_empty(row[5])) column["extra"] = row[5];
    if (non_empty(row[4])) column["key"] = row[4];
    column["name"] = *name;
    column["nullable"] = *nullable == "YES";
    column["type"] = *type;
    columns.push_back(std::move(column));
  }
  base::Json answer = base::Json::object();
  answer["columns"] = std::move(columns);
  answer["connection"] = connection;
  answer["table"] = table;
  return Indented(answer);
}

// --- creation ---

base::Result<std::shared_ptr<PostgresService>> NewPostgresService(const ServiceOptions& options) {
  // An engine maker in the options takes precedence over the built-in one. Its error is passed on
  // as it is and no service is made; success says nothing about a server, since connecting is left
  // to attach.
  auto engine = options.engine ? options.engine() : NewPostgresEngine();
  if (!engine) return base::Fail(engine.error());
  return std::make_shared<PostgresService>(std::move(*engine), options);
}

// Follows the same path as the PostgreSQL maker; each call makes a service with its own registry,
// so connection names aren't shared between services.
base::Result<std::shared_ptr<MySQLService>> NewMySQLService(const ServiceOptions& options) {
  auto engine = options.engine ? options.engine() : NewMySQLEngine();
  if (!engine) return base::Fail(engine.error());
  return std::make_shared<MySQLService>(std::move(*engine), options);
}

}  // namespace pelto::orvane::tools::builtin::sql
