// The seam between the SQL tools and a database server: an Engine opens Sessions, and a
// Session runs one statement at a time. The PostgreSQL engine speaks through libpq, the
// MySQL engine through MariaDB Connector/C; tests replace either.
//
// Every call that talks to the server takes a context: when it is cancelled or its
// deadline passes, the running statement is cancelled on the server and the call fails
// with the server's error text (or the context's, when the server never answered).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::orvane::tools::builtin::sql {

// What a session logs in with. Each value reaches the client library as a value of its
// own, never spliced into a connection string.
struct ConnectOptions {
  std::string host;  // empty with a socket alone
  int port = 0;
  std::string socket;  // MySQL: Unix socket path
  std::string database;
  std::string user;
  std::string password;  // empty: the client library's own password file applies
  std::string schema;    // PostgreSQL: the session's search path when set
  std::string ssl_mode;  // MySQL: disabled, preferred, required, verify_ca, verify_identity
  bool read_only = true;  // the whole session is read-only on the server
};

// How much of a result a query reads from the server, whatever the statement says: the
// server is asked for rows in batches (a cursor, or a streamed result that is stopped
// on the server) and reading ends at whichever bound comes first. Bytes count each value's
// text and its column name, about what the value takes in the answer.
// What a value adds to its size beside its text and its column's name (quotes, colon,
// comma, indentation of the answer).
inline constexpr std::size_t kBoundValueOverhead = 8;

struct ReadBound {
  std::int64_t max_rows = std::numeric_limits<std::int64_t>::max();
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

struct Rows {
  std::vector<std::string> columns;
  // One JSON value per column, in column order (docs/sql-tools.md gives the mapping).
  std::vector<std::vector<base::Json>> values;
  // Why reading stopped before the result's end: more rows than max_rows, or the next
  // row would have passed max_bytes. kNone when every row was read.
  enum class Cut { kNone, kRows, kBytes };
  Cut cut = Cut::kNone;
};

// One open server connection; closed when destroyed. Not safe for concurrent use: the
// caller runs one statement at a time.
class Session {
 public:
  virtual ~Session() = default;
  // One statement inside a read-only transaction that is rolled back afterwards, with
  // `params` bound to its placeholders ($1.. or ?). With a bound the statement must be a
  // query without parameters (a SELECT, or SHOW on MySQL).
  virtual base::Result<Rows> Query(const base::Ctx& ctx, const std::string& sql, const std::vector<std::string>& params,
                                   const ReadBound& bound) = 0;
  // One statement as written; the server's affected-row count.
  virtual base::Result<std::int64_t> Execute(const base::Ctx& ctx, const std::string& sql) = 0;
  // Undoes what a call can leave behind on the session beyond its transaction: the
  // session-level advisory locks it took (pg_advisory_lock, GET_LOCK). Run when a call
  // ends, whatever its outcome.
  virtual base::Status ReleaseSessionState(const base::Ctx& ctx) = 0;
};

// Safe for concurrent use.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Result<std::unique_ptr<Session>> Connect(const base::Ctx& ctx, const ConnectOptions& options) = 0;
};

// Makes an engine, initialising its client library; a failure makes the tool group's
// creation fail.
using EngineMaker = std::function<base::Result<std::shared_ptr<Engine>>()>;

base::Result<std::shared_ptr<Engine>> NewPostgresEngine();
base::Result<std::shared_ptr<Engine>> NewMySQLEngine();

}  // namespace pelto::orvane::tools::builtin::sql
