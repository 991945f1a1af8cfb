// DuckDB through its C API: one database handle shared by a small pool of connections.
//
// Every database is opened offline: extensions are never installed or loaded on their
// own, community extensions are refused, the extension folder is one of ours, external
// access (files, URLs) is off, and the configuration is locked before the first caller
// sees the handle, so no statement can switch any of it back on.
//
// Thread safety: every member may be called from any thread. A connection serves one
// statement at a time; separate calls run on separate connections in parallel and wait
// for a free one when all are busy. Statements are prepared once per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::duckdb {

struct Null {};
// Bound as FLOAT[n], n the number of values.
struct FloatArray {
  std::vector<float> values{};
};
// Bound as VARCHAR[].
struct TextList {
  std::vector<std::string> values{};
};

// A statement parameter.
using Value = std::variant<Null, bool, int64_t, double, std::string, FloatArray, TextList>;
// A result cell: integers of every width read as int64_t, FLOAT and DOUBLE as double,
// arrays and lists of FLOAT as a vector.
using Cell = std::variant<Null, bool, int64_t, double, std::string, std::vector<float>>;

// A materialised result.
struct Rows {
  std::vector<std::string> columns{};
  std::vector<std::vector<Cell>> rows{};
};

// The kind of a failure DuckDB reported, attached to the Error as a detail.
enum class ErrorKind {
  kOther,
  kTransaction,  // a write-write conflict between two transactions: retrying may succeed
  kConstraint,   // a key or constraint violated (by a concurrent insert, among others)
  kInterrupt,
};
struct ErrorInfo {
  ErrorKind kind = ErrorKind::kOther;
};
// The kind found along the error's chain (kOther when it carries none).
ErrorKind KindOf(const base::Error& err);

// Sees every statement text before it runs, on the calling thread.
using Observer = std::function<void(std::string_view sql)>;

struct Options {
  // The database file; empty for an in-memory database.
  std::string path{};
  // Where DuckDB would look for extensions: a folder of ours that stays empty. Required.
  std::string extension_directory{};
  int connections = 4;
  // DuckDB's worker threads for this database; 0 (or less): DefaultThreads().
  int threads = 0;
};

// libduckdb is loaded by the first Open, not with the program (the error of a failed
// load, "duckdb: cannot load libduckdb.so: ...", is every Open's from then on). True once
// it has loaded.
bool LibraryLoaded();
// Loads `file` aside and checks that it has every function this module calls, without
// using it; for tests of the loading.
base::Status CheckLibrary(const std::string& file);

// A quarter of the machine's cores, at least 1: DuckDB would take every core, which a
// desktop program shares with the user's other work.
int DefaultThreads();

struct Connection;

// A column of the rows a bulk statement reads: text (std::string values) or a float
// array of `width` components (FloatArray values of exactly that size).
struct BulkColumn {
  enum class Kind { kText, kFloatArray };
  std::string name{};
  Kind kind = Kind::kText;
  size_t width = 0;
};

// Statements run on the one connection that holds an open transaction; only the body
// given to Database::InTransaction sees one.
class Transaction {
 public:
  // As Database::Exec, inside the transaction.
  base::Status Exec(std::string_view sql, std::span<const Value> params = {});
  // Prepares `sql` on the transaction's connection without running it, so that a caller
  // can tell a statement that does not compile from a row that fails; Exec of the same
  // text reuses the prepared statement. The error is DuckDB's text.
  base::Status Prepare(std::string_view sql);
  // Runs `sql` (an INSERT, UPDATE, DELETE or MERGE) over `rows`, which it reads as the
  // table "rows" with the given columns. The rows reach DuckDB in column chunks of a
  // couple of thousand, not a statement each; the statement runs once per chunk group
  // DuckDB buffers, so within one group it must not touch a table row twice (no two
  // upserts of one key). Errors: "duckdb: row <i> column <name>: <reason>" for a value of
  // the wrong type or width, else DuckDB's text.
  base::Status ExecOverRows(std::string_view sql, std::span<const BulkColumn> columns,
                            std::span<const std::vector<Value>> rows);

 private:
  friend class Database;
  Transaction(const base::Ctx& ctx, Connection& conn, const std::function<void(std::string_view)>& observe)
      : ctx_(ctx), conn_(conn), observe_(observe) {}
  const base::Ctx& ctx_;
  Connection& conn_;
  const std::function<void(std::string_view)>& observe_;
};

class Database {
 public:
  // Opens (creating the file when missing) with the offline configuration and locks it.
  // Errors carry DuckDB's own text.
  static base::Result<std::unique_ptr<Database>> Open(const Options& options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement; parameters bind to its "?" placeholders in order. When `ctx`
  // ends while the statement runs it is interrupted and the context's error returned.
  base::Status Exec(const base::Ctx& ctx, std::string_view sql, std::span<const Value> params = {});
  base::Result<Rows> Query(const base::Ctx& ctx, std::string_view sql, std::span<const Value> params = {});
  // The same, handing the rows to `sink` one fetched chunk (up to 2,048 rows) at a time
  // instead of holding them all; `columns` is filled before the first call. A failing
  // sink ends the statement with its error.
  base::Status QueryChunks(const base::Ctx& ctx, std::string_view sql, std::span<const Value> params,
                           const std::function<base::Status(const Rows& chunk)>& sink);

  // How many statements that are not SELECTs have been run on this handle, successful or
  // not (every statement of a transaction counts). A caller that mirrors a table learns
  // from it whether anybody else wrote since it last looked.
  uint64_t Writes() const;

  // Runs `body` inside one transaction on one connection and commits when it succeeds;
  // when it fails (or the commit does) everything it wrote is rolled back and its error
  // returned. A statement text run many times in the body is prepared once.
  base::Status InTransaction(const base::Ctx& ctx, const std::function<base::Status(Transaction&)>& body);

  // Replaces the observer (an empty function removes it).
  void SetObserver(Observer observer);

  // Waits for running statements, then releases every connection and the handle.
  // Later calls fail with "duckdb: database is closed". A second Close does nothing.
  base::Status Close();

 private:
  friend class Transaction;
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelto::duckdb
