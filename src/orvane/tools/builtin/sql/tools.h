// The twelve SQL tools: postgres_* and mysql_* (attach, query, execute, list_tables,
// describe, detach), their input records, and the functions that register each family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "orvane/tool_registry.h"
#include "orvane/tools/builtin/sql/service.h"

namespace pelto::orvane::tools::builtin::sql {

// The meaning of each field is in the comment beside it; the model's schema carries the
// keys and types only.
struct PostgresAttachInput {
  std::string name;                // Connection name (e.g. 'prod_db')
  std::string host;                // PostgreSQL host (e.g. 'localhost')
  int port = 0;                    // PostgreSQL port (default: 5432)
  std::string database;            // Database name
  std::string user;                // PostgreSQL username
  std::string password;            // PostgreSQL password
  std::string schema;              // Specific schema to attach (default: all schemas)
  std::optional<bool> read_only;   // Attach in read-only mode (default: true for safety)
};
PELTO_JSON(PostgresAttachInput, PELTO_FIELD(name, "name"), PELTO_FIELD(host, "host"),
           PELTO_FIELD(port, "port", base::kOmitEmpty), PELTO_FIELD(database, "database"), PELTO_FIELD(user, "user"),
           PELTO_FIELD(password, "password", base::kOmitEmpty), PELTO_FIELD(schema, "schema", base::kOmitEmpty),
           PELTO_FIELD(read_only, "read_only", base::kOmitEmpty))

struct MySQLAttachInput {
  std::string name;                // Connection name (e.g. 'prod_db')
  std::string host;                // MySQL host (e.g. 'localhost')
  int port = 0;                    // MySQL port (default: 3306)
  std::string database;            // Database name
  std::string user;                // MySQL username
  std::string password;            // MySQL password
  std::string socket;              // Unix socket path (alternative to host/port)
  std::string ssl_mode;            // SSL mode: disabled, required, verify_ca, verify_identity, preferred (default)
  std::optional<bool> read_only;   // Attach in read-only mode (default: true for safety)
};
PELTO_JSON(MySQLAttachInput, PELTO_FIELD(name, "name"), PELTO_FIELD(host, "host", base::kOmitEmpty),
           PELTO_FIELD(port, "port", base::kOmitEmpty), PELTO_FIELD(database, "database"), PELTO_FIELD(user, "user"),
           PELTO_FIELD(password, "password", base::kOmitEmpty), PELTO_FIELD(socket, "socket", base::kOmitEmpty),
           PELTO_FIELD(ssl_mode, "ssl_mode", base::kOmitEmpty), PELTO_FIELD(read_only, "read_only", base::kOmitEmpty))

// The query, execute and detach records of the two families share their layout but
// stay distinct types.
#define PELTO_SQL_SHARED_INPUTS(Family)                                                                  \
  struct Family##QueryInput {                                                                            \
    std::string connection; /* Connection name from attach */                                           \
    std::string query;      /* SQL SELECT query to execute */                                           \
    std::int64_t limit = 0; /* Maximum rows to return (default: 100) */                                 \
  };                                                                                                     \
  PELTO_JSON(Family##QueryInput, PELTO_FIELD(connection, "connection"), PELTO_FIELD(query, "query"),     \
             PELTO_FIELD(limit, "limit", base::kOmitEmpty))                                              \
  struct Family##ExecuteInput {                                                                          \
    std::string connection; /* Connection name from attach */                                           \
    std::string command;    /* SQL command to execute (DDL/DML) */                                      \
    bool confirm = false;   /* Confirm dangerous operations (required for DROP/DELETE) */               \
  };                                                                                                     \
  PELTO_JSON(Family##ExecuteInput, PELTO_FIELD(connection, "connection"), PELTO_FIELD(command, "command"), \
             PELTO_FIELD(confirm, "confirm", base::kOmitEmpty))                                          \
  struct Family##DetachInput {                                                                           \
    std::string connection; /* Connection name to detach */                                             \
  };                                                                                                     \
  PELTO_JSON(Family##DetachInput, PELTO_FIELD(connection, "connection"))

PELTO_SQL_SHARED_INPUTS(Postgres)
PELTO_SQL_SHARED_INPUTS(MySQL)
#undef PELTO_SQL_SHARED_INPUTS

struct PostgresListTablesInput {
  std::string connection;  // Connection name from attach
  std::string schema;      // Schema name (default: public)
};
PELTO_JSON(PostgresListTablesInput, PELTO_FIELD(connection, "connection"),
           PELTO_FIELD(schema, "schema", base::kOmitEmpty))

struct PostgresDescribeInput {
  std::string connection;  // Connection name from attach
  std::string table;       // Table name to describe
  std::string schema;      // Schema name (default: public)
};
PELTO_JSON(PostgresDescribeInput, PELTO_FIELD(connection, "connection"), PELTO_FIELD(table, "table"),
           PELTO_FIELD(schema, "schema", base::kOmitEmpty))

struct MySQLListTablesInput {
  std::string connection;  // Connection name from attach
  std::string database;    // Database name (default: attached database)
};
PELTO_JSON(MySQLListTablesInput, PELTO_FIELD(connection, "connection"),
           PELTO_FIELD(database, "database", base::kOmitEmpty))

struct MySQLDescribeInput {
  std::string connection;  // Connection name from attach
  std::string table;       // Table name to describe
  std::string database;    // Database name (default: attached database)
};
PELTO_JSON(MySQLDescribeInput, PELTO_FIELD(connection, "connection"), PELTO_FIELD(table, "table"),
           PELTO_FIELD(database, "database", base::kOmitEmpty))

// Make the family's service and register its six tools in catalogue order, stopping at
// the first refusal. A service that cannot be made registers nothing and fails with
// "failed to create postgres service: <cause>" (mysql likewise).
base::Status RegisterPostgres(ToolRegistry& registry, const ServiceOptions& options = {});
base::Status RegisterMySQL(ToolRegistry& registry, const ServiceOptions& options = {});

}  // namespace pelto::orvane::tools::builtin::sql
