// The SQL database services behind the postgres_* and mysql_* tools: attach a server
// under a connection name, list and describe its tables, run read-only queries and
// commands, detach it.
//
// Every method answers with a text ToolResponse: a JSON text on success (keys in
// alphabetical order, "<", ">", "&", U+2028 and U+2029 escaped), the failure message
// with is_error set otherwise. No method fails any other way.
//
// Thread safety: every method may be called from any thread at any time. The connection
// map is guarded by a read-write lock that is never held while a statement runs; each
// connection runs one statement at a time, and one detached while a statement runs is
// closed when that statement ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "orvane/agent_tool.h"
#include "orvane/tools/builtin/sql/engine.h"
#include "orvane/tools/builtin/sql/rules.h"

namespace pelto::orvane::tools::builtin::sql {

struct ServiceOptions {
  EngineMaker engine;  // empty: the family's own client library
  base::Duration attach_timeout = std::chrono::seconds(10);
  base::Duration statement_timeout = std::chrono::seconds(30);  // query and execute
  // The most a query answer's rows take, counted as ReadBound counts them (engine.h);
  // reading stops at the row that would pass it and the answer says it was cut.
  std::size_t max_answer_bytes = 1 << 20;
};

// The texts and rules in which the two families differ.
struct Family {
  Dialect dialect = Dialect::kPostgres;
  std::string_view tool_prefix;  // "postgres"
  std::string_view server_name;  // "PostgreSQL"
};

// What both services share: the connection map and the tools that work alike.
class SqlService {
 public:
  SqlService(Family family, std::shared_ptr<Engine> engine, const ServiceOptions& options);
  virtual ~SqlService();

  ToolResponse query(const base::Ctx& ctx, const std::string& connection, const std::string& query,
                     std::int64_t limit);
  ToolResponse execute(const base::Ctx& ctx, const std::string& connection, const std::string& command, bool confirm);
  ToolResponse detach(const base::Ctx& ctx, const std::string& connection);
  bool HasConnection(const std::string& name) const;

 protected:
  struct Connection;
  // Holds a session for one statement at a time; see the .cpp.
  class Use;

  std::shared_ptr<Connection> Find(const std::string& name) const;
  // Opens a session under `name` within the attach limit and puts it in the map; the
  // error is the answer's text.
  base::Status Open(const base::Ctx& ctx, const std::string& name, const ConnectOptions& options);
  // Runs an information-schema query for list tables and describe.
  base::Result<Rows> Catalog(const base::Ctx& ctx, const std::shared_ptr<Connection>& conn, const std::string& sql,
                             const std::vector<std::string>& params);

  const Family family_;
  const std::shared_ptr<Engine> engine_;
  const ServiceOptions options_;

 private:
  // The connections by name, under their read-write lock.
  struct Registry;
  const std::unique_ptr<Registry> registry_;
};

class PostgresService final : public SqlService {
 public:
  PostgresService(std::shared_ptr<Engine> engine, const ServiceOptions& options);

  ToolResponse attach(const base::Ctx& ctx, const std::string& name, const std::string& host, int port,
                      const std::string& database, const std::string& user, const std::string& password,
                      const std::string& schema, std::optional<bool> read_only);
  ToolResponse ListTables(const base::Ctx& ctx, const std::string& connection, const std::string& schema);
  ToolResponse describe(const base::Ctx& ctx, const std::string& connection, const std::string& table,
                        const std::string& schema);
};

class MySQLService final : public SqlService {
 public:
  MySQLService(std::shared_ptr<Engine> engine, const ServiceOptions& options);

  ToolResponse attach(const base::Ctx& ctx, const std::string& name, const std::string& host, int port,
                      const std::string& database, const std::string& user, const std::string& password,
                      const std::string& socket, const std::string& ssl_mode, std::optional<bool> read_only);
  ToolResponse ListTables(const base::Ctx& ctx, const std::string& connection, const std::string& database);
  ToolResponse describe(const base::Ctx& ctx, const std::string& connection, const std::string& table,
                        const std::string& database);
};

// Make the service with its engine; an engine that cannot be made is the error.
base::Result<std::shared_ptr<PostgresService>> NewPostgresService(const ServiceOptions& options = {});
base::Result<std::shared_ptr<MySQLService>> NewMySQLService(const ServiceOptions& options = {});

}  // namespace pelto::orvane::tools::builtin::sql
