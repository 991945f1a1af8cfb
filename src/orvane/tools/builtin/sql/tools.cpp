/*
 * Exposes the PostgreSQL and MySQL services as agent tools. Each register function builds one
 * service and adds a tool per operation, each made of a name, a description for the model and a
 * handler. A call arrives as a filled input record, and the handler unpacks it into positional
 * service arguments and returns the service's answer. The tools of a family share one service, so
 * a connection name given to attach can be used by later calls. Attach has to come before the
 * operations that name its connection.
 */
#include "orvane/tools/builtin/sql/tools.h"

#include <memory>
#include <utility>

#include "orvane/tools/typed_tool.h"

namespace pelto::orvane::tools::builtin::sql {
namespace {

// Wraps a service call: the handlers never fail, the service answers every outcome.
template <typename In, typename Fn>
ToolHandler<In> Handler(Fn fn) {
  // The ToolCall is left unnamed because the services need just the context and the decoded input.
  // The closure is not mutable, so fn is called as const and has to allow that. A failed operation
  // therefore travels as a ToolResponse marked as an error, not as a failed Result.
  return [fn = std::move(fn)](const base::Ctx& ctx, const In& in, const ToolCall&) -> base::Result<ToolResponse> {
    return fn(ctx, in);
  };
}

}  // namespace

base::Status RegisterPostgres(ToolRegistry& registry, const ServiceOptions& options) {
  auto made = NewPostgresService(options);
  if (!made) return base::Fail(base::Errorf("failed to create postgres service: {}", made.error()));
  // Each handler captures its own copy of this pointer. That keeps the service, and the
  // connections it knows by name, alive for as long as a registered handler exists.
  std::shared_ptr<PostgresService> s = std::move(*made);
  PELTO_TRY(registry.Register(NewAgentTool<PostgresAttachInput>(
      "postgres_attach", "Connect to a PostgreSQL database. Returns connection info. Use read_only=true (default) for safety.",
      Handler<PostgresAttachInput>([s](const base::Ctx& ctx, const PostgresAttachInput& in) {
        // Most of these arguments are strings, so a swapped pair would still compile; keep the
        // order in step with the service. read_only stays optional here so that the service can
        // tell an omitted value from an explicit false. An omitted port arrives as 0.
        return s->attach(ctx, in.name, in.host, in.port, in.database, in.user, in.password, in.schema, in.read_only);
      }))));
  // Query, list_tables and describe are registered as parallel tools. Attach, execute and detach,
  // which change connections or data, are not.
  PELTO_TRY(registry.Register(NewParallelAgentTool<PostgresQueryInput>(
      "postgres_query", "Execute a SELECT query on attached PostgreSQL database. Returns query results as JSON.",
      Handler<PostgresQueryInput>([s](const base::Ctx& ctx, const PostgresQueryInput& in) {
        // A limit the model leaves out arrives as 0, and it is passed on unchanged for the service
        // to interpret.
        return s->query(ctx, in.connection, in.query, in.limit);
      }))));
  PELTO_TRY(registry.Register(NewAgentTool<PostgresExecuteInput>(
      "postgres_execute",
      "Execute DDL/DML commands on PostgreSQL (CREATE, INSERT, UPDATE, DELETE). Requires confirm=true for dangerous operations.",
      Handler<PostgresExecuteInput>([s](const base::Ctx& ctx, const PostgresExecuteInput& in) {
        // An omitted confirm is false, so confirmation takes an explicit true from the model.
        return s->execute(ctx, in.connection, in.command, in.confirm);
      }))));
  PELTO_TRY(registry.Register(NewParallelAgentTool<PostgresListTablesInput>(
      "postgres_list_tables", "List all tables in a PostgreSQL schema. Returns table names and row counts.",
      Handler<PostgresListTablesInput>([s](const base::Ctx& ctx, const PostgresListTablesInput& in) {
        return s->ListTables(ctx, in.connection, in.schema);
      }))));
  PELTO_TRY(registry.Register(NewParallelAgentTool<PostgresDescribeInput>(
      "postgres_describe", "Describe table schema (columns, types, constraints). Returns detailed table structure.",
      Handler<PostgresDescribeInput>([s](const base::Ctx& ctx, const PostgresDescribeInput& in) {
        return s->describe(ctx, in.connection, in.table, in.schema);
      }))));
  PELTO_TRY(registry.Register(NewAgentTool<PostgresDetachInput>(
      "postgres_detach", "Disconnect from PostgreSQL database. Cleans up connection resources.",
      Handler<PostgresDetachInput>(
          [s](const base::Ctx& ctx, const PostgresDetachInput& in) { return s->detach(ctx, in.connection); }))));
  return base::Ok();
}

// Follows the same steps as the PostgreSQL family with a service of its own. The two families
// share no connections, and one name can be attached in both.
base::Status RegisterMySQL(ToolRegistry& registry, const ServiceOptions& options) {
  auto made = NewMySQLService(options);
  if (!made) return base::Fail(base::Errorf("failed to create mysql service: {}", made.error()));
  std::shared_ptr<MySQLService> s = std::move(*made);
  PELTO_TRY(registry.Register(NewAgentTool<MySQLAttachInput>(
      "mysql_attach", "Connect to a MySQL database. Returns connection info. Use read_only=true (default) for safety.",
      Handler<MySQLAttachInput>([s](const base::Ctx& ctx, const MySQLAttachInput& in) {
        // socket and ssl_mode come between password and read_only, where the PostgreSQL call has
        // schema. The host may be empty here, since a socket can take its place.
        return s->attach(ctx, in.name, in.host, in.port, in.database, in.user, in.password, in.socket, in.ssl_mode,
                         in.read_only);
      }))));
  PELTO_TRY(registry.Register(NewParallelAgentTool<MySQLQueryInput>(
      "mysql_query", "Execute a SELECT query on attached MySQL database. Returns query results as JSON.",
      Handler<MySQLQueryInput>([s](const base::Ctx& ctx, const MySQLQueryInput& in) {
        return s->query(ctx, in.connection, in.query, in.limit);
      }))));
  PELTO_TRY(registry.Register(NewAgentTool<MySQLExecuteInput>(
      "mysql_execute",
      "Execute DDL/DML commands on MySQL (CREATE, INSERT, UPDATE, DELETE). Requires confirm=true for dangerous operations.",
      Handler<MySQLExecuteInput>([s](const base::Ctx& ctx, const MySQLExecuteInput& in) {
        return s->execute(ctx, in.connection, in.command, in.confirm);
      }))));
  PELTO_TRY(registry.Register(NewParallelAgentTool<MySQLListTablesInput>(
      "mysql_list_tables", "List all tables in a MySQL database. Returns table names and row counts.",
      Handler<MySQLListTablesInput>([s](const base::Ctx& ctx, const MySQLListTablesInput& in) {
        // The second argument is a database, where the PostgreSQL tool passes a schema. It is
        // empty when the model omits it.
        return s->ListTables(ctx, in.connection, in.database);
      }))));
  PELTO_TRY(registry.Register(NewParallelAgentTool<MySQLDescribeInput>(
      "mysql_describe", "Describe table schema (columns, types, constraints). Returns detailed table structure.",
      Handler<MySQLDescribeInput>([s](const base::Ctx& ctx, const MySQLDescribeInput& in) {
        return s->describe(ctx, in.connection, in.table, in.database);
      }))));
  PELTO_TRY(registry.Register(NewAgentTool<MySQLDetachInput>(
      "mysql_detach", "Disconnect from MySQL database. Cleans up connection resources.",
      Handler<MySQLDetachInput>(
          [s](const base::Ctx& ctx, const MySQLDetachInput& in) { return s->detach(ctx, in.connection); }))));
  return base::Ok();
}

}  // namespace pelto::orvane::tools::builtin::sql
