// A thin layer over SQLite's C API: a shared handle (a small pool of connections) that
// many threads use at once, transactions that hold one connection, and the value types
// that statements bind and read.
//
// Every connection runs in WAL mode with foreign keys on, so readers never wait for the
// writer. Writers take turns in arrival order on one in-process lock before SQLite sees
// them; the busy timeout only covers another process writing the same file. Each call
// leases a connection for as long as it runs.
//
// A call's context ends a statement that is running (through sqlite3_interrupt), a wait
// for a connection, for the write lock or for another process's lock: the call then
// fails with the context's error ("context canceled", "context deadline exceeded"). A
// handle may also give each statement a time limit (PoolOptions::statement_limit): a
// statement that runs longer is stopped and fails with StatementTimeLimit as detail.
//
// Failure texts are SQLite's own ("UNIQUE constraint failed: agents.id") and carry a
// SqliteError detail with the extended result code, which is what callers test; a
// one-row read that finds nothing fails with kErrNoRows ("sql: no rows in result set").
// A text of more than one statement fails with kErrMultipleStatements and runs none of
// them. New database files are created readable by the user alone (0600); SQLite gives
// the WAL and shared-memory files the same mode.
//
// Thread safety: Pool is safe for use from any number of threads. A Tx belongs to the
// thread that runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ctx.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_writer.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pelto::database {

inline constexpr base::Sentinel kErrNoRows{"sql: no rows in result set"};
inline constexpr base::Sentinel kErrClosed{"sql: database is closed"};
inline constexpr base::Sentinel kErrMultipleStatements{"sql: the text holds more than one statement"};
inline constexpr base::Sentinel kErrTxDone{"sql: transaction has already been committed or rolled back"};

// The detail of a failure that SQLite reported: its extended result code
// (SQLITE_CONSTRAINT_UNIQUE, SQLITE_IOERR_WRITE, ...; the primary code is the low byte).
struct SqliteError {
  int code = 0;
};
// The extended result code of the first SQLite failure along `e`'s chain; 0 when none.
int SqliteCode(const base::Error& e);
// A row that would repeat a unique or primary key.
bool IsUniqueViolation(const base::Error& e);

// The detail of a statement stopped at its handle's time limit; the text is "the
// statement ran past its time limit of 5s".
struct StatementTimeLimit {
  base::Duration limit{};
};

// SQL values as bound and read: NULL, integer, real, text, blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, base::Bytes>;

// Nullable column values: Valid false stands for NULL, and the value beside it is then
// ignored on writing and zero on reading. JSON: {"String": "x", "Valid": true}.
struct NullString {
  std::string String{};
  bool Valid = false;
  bool operator==(const NullString&) const = default;
};
struct NullInt64 {
  std::int64_t Int64 = 0;
  bool Valid = false;
  bool operator==(const NullInt64&) const = default;
};
struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
  bool operator==(const NullFloat64&) const = default;
};
// Hand-written forms: list replies carry many of these, and building them directly is
// markedly cheaper than the generic record path. Decoding follows the record rules
// (missing keys and nulls leave zero values, keys match ignoring ASCII case).
base::Json PeltoToJson(const NullString& v);
base::Json PeltoToJson(const NullInt64& v);
base::Json PeltoToJson(const NullFloat64& v);
base::Status PeltoFromJson(const base::Json& j, NullString& out);
base::Status PeltoFromJson(const base::Json& j, NullInt64& out);
base::Status PeltoFromJson(const base::Json& j, NullFloat64& out);
// The same JSON text, written straight into a reply.
void PeltoWriteJson(base::JsonWriter& w, const NullString& v);
void PeltoWriteJson(base::JsonWriter& w, const NullInt64& v);
void PeltoWriteJson(base::JsonWriter& w, const NullFloat64& v);

inline NullString Text(std::string s) { return NullString{.String = std::move(s), .Valid = true}; }
inline NullInt64 Int(std::int64_t v) { return NullInt64{.Int64 = v, .Valid = true}; }
inline NullFloat64 Real(double v) { return NullFloat64{.Float64 = v, .Valid = true}; }

// A value whose type the statement does not fix (a computed column, a parameter that
// belongs to no column). JSON: numbers, strings, true/false (bound as 1/0) and null;
// blobs read as Base64 text. An object or a list cannot be bound.
struct Any {
  Value value;
  bool operator==(const Any&) const = default;
};
base::Json PeltoToJson(const Any& v);
base::Status PeltoFromJson(const base::Json& j, Any& out);
void PeltoWriteJson(base::JsonWriter& w, const Any& v);

// One result row, valid only inside the callback that receives it.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int ColumnCount() const;
  std::string_view Name(int i) const;
  bool IsNull(int i) const;
  std::int64_t Int64(int i) const;
  double Float64(int i) const;
  std::string Text(int i) const;
  base::Bytes Blob(int i) const;
  Value Get(int i) const;
  // The length in bytes of a text or blob value (0 for any other), known without reading
  // or making the value itself.
  std::size_t ByteSize(int i) const;

 private:
  sqlite3_stmt* st_;
};

// Called for each row; returning false stops the iteration (the statement still ends
// cleanly). A failure stops it and is returned.
using RowFn = std::function<base::Result<bool>(const Row&)>;

// The statement runner that both the shared handle and a transaction provide.
class DBTX {
 public:
  virtual ~DBTX() = default;
  // Runs one statement and discards its rows.
  virtual base::Status Exec(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args) = 0;
  // Runs one statement and hands each row to `fn`.
  virtual base::Status Query(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args,
                             const RowFn& fn) = 0;
  // Runs a script of many statements, in order, with no arguments.
  virtual base::Status ExecScript(const base::Ctx& ctx, std::string_view sql) = 0;
};

// Column readers for generated code: NULL into a non-nullable field fails.
base::Status ReadColumn(const Row& row, int i, std::string& out);
base::Status ReadColumn(const Row& row, int i, std::int64_t& out);
base::Status ReadColumn(const Row& row, int i, double& out);
base::Status ReadColumn(const Row& row, int i, NullString& out);
base::Status ReadColumn(const Row& row, int i, NullInt64& out);
base::Status ReadColumn(const Row& row, int i, NullFloat64& out);
base::Status ReadColumn(const Row& row, int i, std::optional<base::Bytes>& out);
base::Status ReadColumn(const Row& row, int i, Any& out);

inline Value ToValue(const std::string& v) { return v; }
inline Value ToValue(std::int64_t v) { return v; }
inline Value ToValue(double v) { return v; }
inline Value ToValue(const NullString& v) { return v.Valid ? Value(v.String) : Value(); }
inline Value ToValue(const NullInt64& v) { return v.Valid ? Value(v.Int64) : Value(); }
inline Value ToValue(const NullFloat64& v) { return v.Valid ? Value(v.Float64) : Value(); }
inline Value ToValue(const std::optional<base::Bytes>& v) { return v ? Value(*v) : Value(); }
inline Value ToValue(const Any& v) { return v.value; }

// Replaces the first "/*SLICE:<name>*/?" of `sql` with n comma-joined question marks,
// or with NULL when n is 0 (so an IN test matches nothing).
std::string ExpandSlice(std::string_view sql, std::string_view name, std::size_t n);

class Conn;
class Tx;
class WriteLock;

// An SQL function of our own, registered on every connection. A failure becomes the
// statement's error with the failure's text.
struct ScalarFunction {
  std::string name;
  int args = 1;
  std::function<base::Result<Value>(std::span<const Value>)> fn;
};

// One action that SQLite asks about while it prepares a statement: `action` is SQLite's
// action code (SQLITE_READ, SQLITE_ATTACH, ...), the texts are its arguments, "" where
// SQLite gives none.
struct AuthRequest {
  int action = 0;
  std::string_view arg1;
  std::string_view arg2;
  std::string_view database;
  std::string_view trigger_or_view;  // the trigger or view whose statement this is
};
// Allows an action (nullopt) or refuses it with a text, which becomes the error of the
// statement being prepared.
using Authorizer = std::function<std::optional<std::string>(const AuthRequest&)>;

struct PoolOptions {
  int max_connections = 8;
  // How long a statement waits for another process that holds the database's write lock.
  std::chrono::milliseconds busy_timeout{10000};
  std::vector<ScalarFunction> functions{};
  bool foreign_keys = true;
  // The statements come from outside the program (the page's own SQL): an authorizer
  // refuses ATTACH, DETACH, VACUUM (VACUUM INTO writes a copy anywhere) and extension
  // loading, no database can be attached, and the connections run in SQLite's defensive
  // mode (no writes to the schema table by hand).
  bool untrusted_statements = false;
  // With untrusted_statements: refusals of the caller's own, asked after those above.
  Authorizer authorizer{};
  // How long one statement may run once it has its connection and turn (checked by
  // SQLite's progress handler); zero: as long as its context lets it.
  base::Duration statement_limit{};
};

// What one statement changed.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// The detail of the failure "sql: expected <want> arguments, got <got>".
struct ArgumentCountMismatch {
  int want = 0;
  int got = 0;
};


// The shared database handle.
class Pool final : public DBTX, public std::enable_shared_from_this<Pool> {
 public:
  // Opens (creating when missing, mode 0600) the database file with foreign keys on and
  // the WAL journal. The first connection is opened at once, so a bad path fails here.
  // `path` may also be an SQLite URI ("file:...").
  static base::Result<std::shared_ptr<Pool>> Open(const std::string& path, PoolOptions options = {});
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Status Exec(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args) override;
  base::Status Query(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args,
                     const RowFn& fn) override;
  base::Status ExecScript(const base::Ctx& ctx, std::string_view sql) override;
  // Runs one statement, discards its rows and answers what it changed (on the same
  // connection, so another call cannot mix in its own figures).
  base::Result<ExecResult> Execute(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args);

  // Begins a transaction with BEGIN IMMEDIATE on a connection of its own, which it
  // holds, with the write lock, until Commit or Rollback.
  base::Result<std::unique_ptr<Tx>> Begin(const base::Ctx& ctx);

  // Closes every connection once the calls in flight have returned them; later calls
  // fail with kErrClosed. Idempotent.
  base::Status Close();

  const std::string& path() const { return path_; }

  // Another handle on the same database file for untrusted statements, with this
  // handle's busy timeout but none of its SQL functions, whose statements are also
  // checked by `authorizer` and stopped after `statement_limit` (zero: no limit).
  base::Result<std::shared_ptr<Pool>> OpenRestricted(Authorizer authorizer, int max_connections = 2,
                                                     base::Duration statement_limit = {}) const;
  // Another handle on the same database file with this handle's options (its SQL
  // functions included) but connections of its own, at most `max_connections`, and
  // `statement_limit`: work on it can never take this handle's connections. Its writers
  // queue for the file's lock in SQLite's busy handler, not in this handle's order.
  base::Result<std::shared_ptr<Pool>> OpenSibling(int max_connections, base::Duration statement_limit) const;

 private:
  friend class Tx;
  struct Lease;
  Pool(std::string path, PoolOptions options);
  base::Result<std::unique_ptr<Conn>> OpenConn();
  base::Error NameUnopenedFile(base::Error e, int system_errno) const;
  base::Result<std::unique_ptr<Conn>> Acquire(const base::Ctx& ctx);
  void Release(std::unique_ptr<Conn> conn);

  std::string path_;
  PoolOptions options_;
  std::unique_ptr<WriteLock> write_lock_;
  // The idle connections and the count of open ones, behind a lock of their own
  // (sqlite.cpp).
  struct Connections;
  const std::unique_ptr<Connections> conns_;
};

// A transaction on one leased connection. Destroying an open transaction rolls it back.
class Tx final : public DBTX {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  base::Status Exec(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args) override;
  base::Status Query(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args,
                     const RowFn& fn) override;
  base::Status ExecScript(const base::Ctx& ctx, std::string_view sql) override;

  base::Status Commit();
  base::Status Rollback();

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  base::Status Finish(bool commit);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace pelto::database
