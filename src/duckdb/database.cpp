/*
 * Runs SQL on an embedded DuckDB through its C API, over a pool of connections made when the
 * database opens and kept until it closes. Exec, Query and QueryChunks borrow a connection for one
 * statement; InTransaction keeps one from BEGIN to COMMIT or ROLLBACK and lends it to the body as
 * a Transaction. Both paths meet in Impl::RunOn, which takes a prepared statement from the
 * connection's cache, binds, executes and copies the result into Rows. Cancelling a context ends a
 * wait for a connection and interrupts an executing statement. Database::Open has to come first,
 * as it fills the function pointers that statements go through, and Close waits until the whole
 * pool is idle.
 */
#include "duckdb/database.h"
#include "base/mutex.h"

#include <dlfcn.h>
#include <duckdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace pelto::duckdb {
namespace {

// libduckdb is loaded the first time a database opens, not with the program: its load
// alone (tens of thousands of relocations, megabytes of pages) is a good part of a start
// that never opens a database. The functions this file calls are found in it then and
// held in pointers named like them, which the code below finds before the declarations
// of duckdb.h; nothing here links against the library.
#define PELTO_DUCKDB_FUNCTIONS(X) \
  X(duckdb_append_data_chunk) \
  X(duckdb_appender_close) \
  X(duckdb_appender_create_query) \
  X(duckdb_appender_destroy) \
  X(duckdb_appender_error_data) \
  X(duckdb_array_type_array_size) \
  X(duckdb_array_type_child_type) \
  X(duckdb_array_vector_get_child) \
  X(duckdb_bind_boolean) \
  X(duckdb_bind_double) \
  X(duckdb_bind_int64) \
  X(duckdb_bind_null) \
  X(duckdb_bind_value) \
  X(duckdb_bind_varchar_length) \
  X(duckdb_clear_bindings) \
  X(duckdb_close) \
  X(duckdb_column_count) \
  X(duckdb_column_name) \
  X(duckdb_connect) \
  X(duckdb_create_array_type) \
  X(duckdb_create_array_value) \
  X(duckdb_create_config) \
  X(duckdb_create_data_chunk) \
  X(duckdb_create_float) \
  X(duckdb_create_list_value) \
  X(duckdb_create_logical_type) \
  X(duckdb_create_varchar_length) \
  X(duckdb_data_chunk_get_size) \
  X(duckdb_data_chunk_get_vector) \
  X(duckdb_data_chunk_reset) \
  X(duckdb_data_chunk_set_size) \
  X(duckdb_destroy_config) \
  X(duckdb_destroy_data_chunk) \
  X(duckdb_destroy_error_data) \
  X(duckdb_destroy_logical_type) \
  X(duckdb_destroy_prepare) \
  X(duckdb_destroy_result) \
  X(duckdb_destroy_value) \
  X(duckdb_disconnect) \
  X(duckdb_error_data_error_type) \
  X(duckdb_error_data_has_error) \
  X(duckdb_error_data_message) \
  X(duckdb_execute_prepared) \
  X(duckdb_fetch_chunk) \
  X(duckdb_free) \
  X(duckdb_get_type_id) \
  X(duckdb_interrupt) \
  X(duckdb_list_type_child_type) \
  X(duckdb_list_vector_get_child) \
  X(duckdb_nparams) \
  X(duckdb_open_ext) \
  X(duckdb_prepare) \
  X(duckdb_prepare_error) \
  X(duckdb_prepared_statement_type) \
  X(duckdb_result_error) \
  X(duckdb_result_error_type) \
  X(duckdb_set_config) \
  X(duckdb_string_t_data) \
  X(duckdb_string_t_length) \
  X(duckdb_validity_row_is_valid) \
  X(duckdb_vector_assign_string_element_len) \
  X(duckdb_vector_get_column_type) \
  X(duckdb_vector_get_data) \
  X(duckdb_vector_get_validity) \
  X(duckdb_vector_size)

// The type comes from the declaration in duckdb.h, so a pointer cannot drift from the header's
// signature. Each one stays null until LoadLibrary has succeeded.
#define PELTO_DUCKDB_POINTER(name) decltype(&::name) name = nullptr;
PELTO_DUCKDB_FUNCTIONS(PELTO_DUCKDB_POINTER)
#undef PELTO_DUCKDB_POINTER

constexpr const char* kLibraryFile = "libduckdb.so";
// Set after the last pointer is assigned, so a reader that sees true knows the load went through.
std::atomic<bool> g_loaded{false};

// Every function of the list in `handle`, or the first that is missing; assigns them only
// when all are there and `install` is set.
base::Status ResolveFunctions(void* handle, std::string_view file, bool install) {
// The first pass puts each address into a local, such as duckdb_open_ext_found, and returns at the
// first gap. No pointer has been touched by then, so a library that lacks one function leaves
// nothing half assigned.
#define PELTO_DUCKDB_RESOLVE(name)                                                              \
  void* name##_found = ::dlsym(handle, #name);                                                  \
  if (name##_found == nullptr) return base::Fail(fmt::format("{} has no function {}", file, #name));
  PELTO_DUCKDB_FUNCTIONS(PELTO_DUCKDB_RESOLVE)
#undef PELTO_DUCKDB_RESOLVE
  if (!install) return base::Ok();
// The second pass reads the locals of the first, so both expansions have to stay in this one
// function.
#define PELTO_DUCKDB_ASSIGN(name) name = reinterpret_cast<decltype(name)>(name##_found);
  PELTO_DUCKDB_FUNCTIONS(PELTO_DUCKDB_ASSIGN)
#undef PELTO_DUCKDB_ASSIGN
  return base::Ok();
}

// Found on the program's library path (the run path the build gives it). Loaded once,
// never unloaded: a failure is the same for every later open.
base::Status LoadLibrary() {
  // A function-local static is initialised once, and threads that arrive meanwhile wait for it.
  // Two databases opened at the same moment therefore share one load, and neither sees pointers
  // that are still being filled in.
  static const base::Status loaded = []() -> base::Status {
    // RTLD_NOW makes unresolved symbols fail here instead of at some later call. RTLD_LOCAL keeps
    // the library's symbols out of the global lookup, so they are reached through dlsym on this
    // handle.
    void* handle = ::dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return base::Fail(fmt::format("duckdb: cannot load {}: {}", kLibraryFile, why != nullptr ? why : "unknown error"));
    }
    if (auto st = ResolveFunctions(handle, kLibraryFile, true); !st) {
      return base::Fail(base::Errorf("duckdb: cannot load {}: {}", kLibraryFile, st.error()));
    }
    g_loaded = true;
    return base::Ok();
  }();
  return loaded;
}

}  // namespace

// Reads the flag without starting a load, so asking does not bring the library in.
bool LibraryLoaded() { return g_loaded.load(); }

// Tries a library file without adopting it: the functions are looked up with install off, so the
// pointers in use keep their targets, and the handle is closed again. The status holds its own
// text and outlives the handle.
base::Status CheckLibrary(const std::string& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(fmt::format("duckdb: cannot load {}: {}", file, why != nullptr ? why : "unknown error"));
  }
  auto st = ResolveFunctions(handle, file, false);
  ::dlclose(handle);
  return st;
}

}  // namespace pelto::duckdb

namespace pelto::duckdb {
namespace {

// The cap holds for each connection separately: a pool of 4 can keep up to 256 prepared
// statements.
constexpr size_t kStatementsPerConnection = 64;

// DuckDB creates its files with mode 0666 less the umask, gives no way to ask for another,
// refuses a database file made empty beforehand, and deletes and remakes the WAL after
// every checkpoint. So while DuckDB may create a file (opening, a statement that writes,
// closing) the process umask is 077, and the files come out 0600. Scopes nest across
// threads: the first sets the mask, the last puts the old one back. Another thread that
// creates a file meanwhile gets it no more open than it asked for, at worst tighter.
class PrivateFiles {
 public:
  // With needed false the constructor and destructor do nothing, so a read neither takes the mutex
  // nor counts in the depth.
  explicit PrivateFiles(bool needed = true) : active_(needed) {
    if (!active_) return;
    std::lock_guard lock(Mu());
    // Only the step from 0 to 1 saves the mask. Say it was 022: thread A saves 022 and sets 077, B
    // raises the depth to 2, A leaves (1), B leaves (0) and 022 returns. Had B saved as well, it
    // would have stored 077 and the old mask would be lost.
    if (Depth()++ == 0) Saved() = ::umask(077);
  }
  ~PrivateFiles() {
    if (!active_) return;
    std::lock_guard lock(Mu());
    if (--Depth() == 0) ::umask(Saved());
  }
  // A copy would lower the depth twice for one raise and restore the mask while another scope
  // still needs it.
  PrivateFiles(const PrivateFiles&) = delete;
  PrivateFiles& operator=(const PrivateFiles&) = delete;

 private:
  // The mask belongs to the process, so its mutex, depth and saved value are shared by all
  // instances instead of being members.
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static int& Depth() {  // guarded by Mu()
    static int depth = 0;
    return depth;
  }
  static mode_t& Saved() {  // guarded by Mu()
    static mode_t saved = 0;
    return saved;
  }
  bool active_;
};

// Attaches the kind as a detail of the error, where KindOf finds it again.
base::Error DuckError(std::string_view text, ErrorKind kind = ErrorKind::kOther) {
  return base::Error(std::string(text)).WithDetail(ErrorInfo{.kind = kind});
}

// Keeps apart the kinds that ErrorKind names; the rest of DuckDB's error types become kOther.
ErrorKind KindOfType(duckdb_error_type type) {
  switch (type) {
    case DUCKDB_ERROR_TRANSACTION:
      return ErrorKind::kTransaction;
    case DUCKDB_ERROR_CONSTRAINT:
      return ErrorKind::kConstraint;
    case DUCKDB_ERROR_INTERRUPT:
      return ErrorKind::kInterrupt;
    default:
      return ErrorKind::kOther;
  }
}

// Owns a duckdb_value for the length of one bind.
struct ValueHolder {
  // May stay null, in which case the destructor has nothing to free.
  duckdb_value v = nullptr;
  ~ValueHolder() {
    if (v != nullptr) duckdb_destroy_value(&v);
  }
};

// Frees the type at the end of the scope, after the value built from it has been made.
struct LogicalType {
  duckdb_logical_type t;
  explicit LogicalType(duckdb_type type) : t(duckdb_create_logical_type(type)) {}
  ~LogicalType() { duckdb_destroy_logical_type(&t); }
};

// The element type is passed separately because an empty list has no item to take it from. The
// items still belong to the caller, which destroys them afterwards; the cast is there for the C
// signature.
duckdb_value MakeList(const std::vector<duckdb_value>& items, duckdb_type element, bool array) {
  LogicalType type(element);
  auto* data = const_cast<duckdb_value*>(items.data());
  return array ? duckdb_create_array_value(type.t, data, items.size())
               : duckdb_create_list_value(type.t, data, items.size());
}

// Picks the bind call by the alternative that the value holds. The last branch takes FloatArray
// and TextList, and std::get throws for anything else, so a new alternative of Value needs a
// branch of its own before it.
base::Status Bind(duckdb_prepared_statement stmt, idx_t index, const Value& value) {
  duckdb_state st = DuckDBSuccess;
  if (std::holds_alternative<Null>(value)) {
    st = duckdb_bind_null(stmt, index);
  } else if (const bool* b = std::get_if<bool>(&value)) {
    st = duckdb_bind_boolean(stmt, index, *b);
  } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
    st = duckdb_bind_int64(stmt, index, *i);
  } else if (const double* d = std::get_if<double>(&value)) {
    st = duckdb_bind_double(stmt, index, *d);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    // The length goes along, so the text does not end at its first zero byte.
    st = duckdb_bind_varchar_length(stmt, index, s->data(), s->size());
  } else {
    std::vector<duckdb_value> items;
    duckdb_type element = DUCKDB_TYPE_FLOAT;
    bool array = false;
    if (const auto* a = std::get_if<FloatArray>(&value)) {
      array = true;
      items.reserve(a->values.size());
      for (float f : a->values) items.push_back(duckdb_create_float(f));
    } else {
      element = DUCKDB_TYPE_VARCHAR;
      for (const auto& s : std::get<TextList>(value).values) items.push_back(duckdb_create_varchar_length(s.data(), s.size()));
    }
    // An array of no floats leaves the holder null and is refused below, since a DuckDB array type
    // needs a size of at least one. An empty TextList is still made and bound as a list of length
    // zero.
    ValueHolder holder{.v = items.empty() && array ? nullptr : MakeList(items, element, array)};
    // Done before the null check, so the items are freed on the refusal path too.
    for (auto& item : items) duckdb_destroy_value(&item);
    if (holder.v == nullptr) return base::Fail(DuckError(fmt::format("duckdb: cannot bind parameter {}: an empty array", index)));
    st = duckdb_bind_value(stmt, index, holder.v);
  }
  if (st != DuckDBSuccess) return base::Fail(DuckError(fmt::format("duckdb: cannot bind parameter {}", index)));
  return base::Ok();
}

// The child vector holds the elements of all rows one after another, and offset and length cut out
// one row. With arrays of 3, row 2 has offset 6 and reads elements 6, 7 and 8. A NULL element
// becomes 0 so that later elements keep their positions, and doubles are narrowed to float.
std::vector<float> ReadFloats(duckdb_vector child, duckdb_type child_type, uint64_t offset, uint64_t length) {
  std::vector<float> out;
  out.reserve(length);
  // A null mask means that the vector has no NULLs, hence the test before each lookup.
  uint64_t* validity = duckdb_vector_get_validity(child);
  void* data = duckdb_vector_get_data(child);
  for (uint64_t k = offset; k < offset + length; ++k) {
    if (validity != nullptr && !duckdb_validity_row_is_valid(validity, k)) {
      out.push_back(0.0f);
    } else if (child_type == DUCKDB_TYPE_DOUBLE) {
      out.push_back(static_cast<float>(static_cast<const double*>(data)[k]));
    } else {
      out.push_back(static_cast<const float*>(data)[k]);
    }
  }
  return out;
}

// Reads column `col` of a chunk into the rows starting at `first`.
base::Status ReadColumn(duckdb_data_chunk chunk, idx_t col, idx_t count, std::vector<std::vector<Cell>>& rows, size_t first) {
  duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, col);
  duckdb_logical_type ltype = duckdb_vector_get_column_type(vec);
  duckdb_type type = duckdb_get_type_id(ltype);
  uint64_t* validity = duckdb_vector_get_validity(vec);
  void* data = duckdb_vector_get_data(vec);
  // An unsupported element type is noted here and returned only after ltype has been freed;
  // returning at once would leak it.
  base::Status status = base::Ok();
  duckdb_vector child = nullptr;
  duckdb_type child_type = DUCKDB_TYPE_INVALID;
  idx_t array_size = 0;
  if (type == DUCKDB_TYPE_ARRAY || type == DUCKDB_TYPE_LIST) {
    duckdb_logical_type ctype = type == DUCKDB_TYPE_ARRAY ? duckdb_array_type_child_type(ltype) : duckdb_list_type_child_type(ltype);
    child_type = duckdb_get_type_id(ctype);
    duckdb_destroy_logical_type(&ctype);
    // The width of an array is part of its type and equal for all rows, while a list row brings
    // its own offset and length.
    if (type == DUCKDB_TYPE_ARRAY) array_size = duckdb_array_type_array_size(ltype);
    child = type == DUCKDB_TYPE_ARRAY ? duckdb_array_vector_get_child(vec) : duckdb_list_vector_get_child(vec);
    // Checked once for the column, before any cell, so a list of text is refused even if all its
    // rows are NULL.
    if (child_type != DUCKDB_TYPE_FLOAT && child_type != DUCKDB_TYPE_DOUBLE) {
      status = base::Fail(DuckError(fmt::format("duckdb: unsupported column type {} of {}", static_cast<int>(child_type), static_cast<int>(type))));
    }
  }
  duckdb_destroy_logical_type(&ltype);
  PELTO_TRY(status);

  for (idx_t r = 0; r < count; ++r) {
    Cell& cell = rows[first + r][col];
    // NULL is settled before the type is looked at. A column of a type the switch does not know
    // thus reads as Null cells and fails at its first cell that has a value.
    if (validity != nullptr && !duckdb_validity_row_is_valid(validity, r)) {
      cell = Null{};
      continue;
    }
    switch (type) {
      case DUCKDB_TYPE_BOOLEAN: cell = static_cast<const bool*>(data)[r]; break;
      // The narrower integers are widened to int64_t, so a caller meets one integer type whatever
      // the column's width. The braces make the compiler reject a conversion that could lose a
      // value.
      case DUCKDB_TYPE_TINYINT: cell = int64_t{static_cast<const int8_t*>(data)[r]}; break;
      case DUCKDB_TYPE_SMALLINT: cell = int64_t{static_cast<const int16_t*>(data)[r]}; break;
      case DUCKDB_TYPE_INTEGER: cell = int64_t{static_cast<const int32_t*>(data)[r]}; break;
      case DUCKDB_TYPE_BIGINT: cell = static_cast<const int64_t*>(data)[r]; break;
      case DUCKDB_TYPE_UTINYINT: cell = int64_t{static_cast<const uint8_t*>(data)[r]}; break;
      case DUCKDB_TYPE_USMALLINT: cell = int64_t{static_cast<const uint16_t*>(data)[r]}; break;
      case DUCKDB_TYPE_UINTEGER: cell = int64_t{static_cast<const uint32_t*>(data)[r]}; break;
      // The one integer type here whose range goes past int64_t, which is why it needs a cast:
      // values up to 2^63 - 1 are unchanged, larger ones turn negative.
      case DUCKDB_TYPE_UBIGINT: cell = static_cast<int64_t>(static_cast<const uint64_t*>(data)[r]); break;
      case DUCKDB_TYPE_FLOAT: cell = double{static_cast<const float*>(data)[r]}; break;
      case DUCKDB_TYPE_DOUBLE: cell = static_cast<const double*>(data)[r]; break;
      case DUCKDB_TYPE_VARCHAR: {
        // Taken by address because a short string lies inside the struct itself; a copy of the
        // struct would have its characters elsewhere. The text is then copied into the cell, which
        // outlives the chunk.
        auto* s = &static_cast<duckdb_string_t*>(data)[r];
        cell = std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
        break;
      }
      case DUCKDB_TYPE_ARRAY:
        cell = ReadFloats(child, child_type, r * array_size, array_size);
        break;
      case DUCKDB_TYPE_LIST: {
        const auto& entry = static_cast<const duckdb_list_entry*>(data)[r];
        cell = ReadFloats(child, child_type, entry.offset, entry.length);
        break;
      }
      default:
        return base::Fail(DuckError(fmt::format("duckdb: unsupported column type {}", static_cast<int>(type))));
    }
  }
  return base::Ok();
}

using ChunkSink = std::function<base::Status(const Rows& chunk)>;

// Reads every chunk into `out`; with a sink, each chunk replaces the last and is handed
// to it, so at most one chunk's rows are held.
base::Status ReadAll(duckdb_result* result, Rows& out, const ChunkSink* sink = nullptr) {
  idx_t ncols = duckdb_column_count(result);
  out.columns.clear();
  // Read before the first chunk, so a result without rows still reports its columns.
  for (idx_t c = 0; c < ncols; ++c) out.columns.emplace_back(duckdb_column_name(result, c));
  while (true) {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(*result);
    if (chunk == nullptr) break;
    idx_t count = duckdb_data_chunk_get_size(chunk);
    // Only the rows are dropped; the column names stay for the next call of the sink.
    if (sink != nullptr) out.rows.clear();
    // Where this chunk's rows begin: 0 with a sink, otherwise the number read so far. After a
    // first chunk of 2048 rows the second starts at row 2048.
    size_t first = out.rows.size();
    out.rows.resize(first + count, std::vector<Cell>(ncols));
    base::Status st = base::Ok();
    for (idx_t c = 0; c < ncols && st; ++c) st = ReadColumn(chunk, c, count, out.rows, first);
    // Freed before the status is looked at, so a column that failed to read does not leak the
    // chunk.
    duckdb_destroy_data_chunk(&chunk);
    PELTO_TRY(st);
    // An error from the sink ends the reading and becomes the result of the query.
    if (sink != nullptr) PELTO_TRY((*sink)(out));
  }
  return base::Ok();
}

}  // namespace

// An error that carries no ErrorInfo, such as one made without DuckError, counts as kOther.
ErrorKind KindOf(const base::Error& err) {
  const ErrorInfo* info = err.As<ErrorInfo>();
  return info != nullptr ? info->kind : ErrorKind::kOther;
}

// A connection with its own statement cache. It has no lock: whoever took it from the pool has it
// alone until Release.
struct Connection {
  duckdb_connection conn = nullptr;
  std::atomic<uint64_t>* writes = nullptr;  // the handle's count of statements that may write
  // Prepared statements by text, oldest first for eviction.
  std::unordered_map<std::string, duckdb_prepared_statement> statements;
  // Holds the same texts as the map, in the order they were prepared. A cache hit does not move a
  // text back, so eviction goes by age and not by last use.
  std::deque<std::string> order;

  // Statements belong to the connection, so they are destroyed before it is disconnected.
  ~Connection() {
    for (auto& [sql, stmt] : statements) duckdb_destroy_prepare(&stmt);
    if (conn != nullptr) duckdb_disconnect(&conn);
  }

  void Forget(const std::string& sql) {
    auto it = statements.find(sql);
    if (it == statements.end()) return;
    duckdb_destroy_prepare(&it->second);
    statements.erase(it);
    std::erase(order, sql);
  }

  // The cache keeps ownership of the statement it returns, so callers must not destroy it, and it
  // is valid until its text is evicted. The key is the exact text: a different space or letter
  // case is prepared anew.
  base::Result<duckdb_prepared_statement> Prepare(std::string_view text) {
    std::string sql(text);
    if (auto it = statements.find(sql); it != statements.end()) return it->second;
    duckdb_prepared_statement stmt = nullptr;
    if (duckdb_prepare(conn, sql.c_str(), &stmt) != DuckDBSuccess) {
      // The message lives in the failed statement, so it is copied out before that is destroyed.
      std::string message = stmt != nullptr ? duckdb_prepare_error(stmt) : "duckdb: cannot prepare statement";
      duckdb_destroy_prepare(&stmt);
      return base::Fail(DuckError(message));
    }
    // Reached only after a successful prepare, so a text that does not parse pushes nothing out of
    // the cache.
    if (order.size() >= kStatementsPerConnection) Forget(order.front());
    statements.emplace(sql, stmt);
    order.push_back(std::move(sql));
    return stmt;
  }
};

// The pool and what guards it. `all` owns the connections and `idle` points at those not lent out,
// so equal sizes mean that nobody is using one, which is what Close waits for.
struct Database::Impl {
  duckdb_database db = nullptr;
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::unique_ptr<Connection>> all PELTO_GUARDED_BY(mu);
  std::vector<Connection*> idle PELTO_GUARDED_BY(mu);
  bool closed PELTO_GUARDED_BY(mu) = false;
  std::shared_ptr<const Observer> observer PELTO_GUARDED_BY(mu);
  std::atomic<uint64_t> writes{0};

  // Waits for an idle connection, the closing of the database or the end of the context. Each
  // connection taken here has to go back through Release, or Close never returns.
  base::Result<Connection*> Acquire(const base::Ctx& ctx) {
    // Registered before the lock, so it is removed after the lock is let go and a callback waiting
    // for mu can finish. The callback takes mu so that its wake-up cannot fall between a waiter's
    // check and its sleep.
    auto wake = ctx.OnCancel([this] {
      base::MutexLock lock(mu);
      cv.notify_all();
    });
    base::MutexLock lock(mu);
    cv.wait(lock, [&]() PELTO_REQUIRES(mu) { return closed || !idle.empty() || ctx.done(); });
    // Closed is tested before cancelled, and both before the pool is touched, so a cancelled
    // caller takes no connection even when one is idle.
    if (closed) return base::Fail(DuckError("duckdb: database is closed"));
    if (ctx.done()) return base::Fail(*ctx.err());
    // The connection released last goes out first, so under light load the same one serves again
    // with its statements already prepared.
    Connection* c = idle.back();
    idle.pop_back();
    return c;
  }

  // Wakes all waiters because they wait for different things: callers of Acquire for any idle
  // connection, Close for the full pool. Waking a single one could pick Close while others are
  // still busy, and the caller who could go on would sleep.
  void Release(Connection* c) {
    base::MutexLock lock(mu);
    idle.push_back(c);
    cv.notify_all();
  }

  // Hands out a share, so the observer is called without the lock and stays alive even if
  // SetObserver replaces it meanwhile.
  std::shared_ptr<const Observer> CurrentObserver() {
    base::MutexLock lock(mu);
    return observer;
  }

  base::Status Run(const base::Ctx& ctx, std::string_view sql, std::span<const Value> params, Rows* out,
                   const ChunkSink* sink = nullptr) {
    std::shared_ptr<const Observer> seen = CurrentObserver();
    // Called before the context is checked and before the wait for a connection, so the observer
    // also hears of statements that never run.
    if (seen && *seen) (*seen)(sql);
    PELTO_TRY(ctx.Check());
    PELTO_ASSIGN_OR_RETURN(Connection * c, Acquire(ctx));
    base::Status st = RunOn(*c, ctx, sql, params, out, sink);
    Release(c);
    return st;
  }

  // Needs nothing from the pool, which lets a transaction run its statements on the connection it
  // already holds.
  static base::Status RunOn(Connection& c, const base::Ctx& ctx, std::string_view sql, std::span<const Value> params, Rows* out,
                     const ChunkSink* sink = nullptr) {
    PELTO_ASSIGN_OR_RETURN(duckdb_prepared_statement stmt, c.Prepare(sql));
    idx_t wanted = duckdb_nparams(stmt);
    if (wanted != params.size()) {
      return base::Fail(DuckError(fmt::format("duckdb: the statement takes {} parameters, {} given", wanted, params.size())));
    }
    // A cached statement still carries the values of its last run.
    duckdb_clear_bindings(stmt);
    // DuckDB numbers parameters from 1, so params[0] goes to parameter 1.
    for (size_t i = 0; i < params.size(); ++i) PELTO_TRY(Bind(stmt, i + 1, params[i]));

    duckdb_result result;
    // Zeroed so that the error lookup and the destroy below do not meet indeterminate fields.
    std::memset(&result, 0, sizeof(result));
    duckdb_state state;
    {
      // A read creates no file of the database (the WAL comes with writes).
      const bool writes_maybe = duckdb_prepared_statement_type(stmt) != DUCKDB_STATEMENT_TYPE_SELECT;
      PrivateFiles private_files(writes_maybe);
      // Covers the execution alone; the hook and the umask scope both end with this block, before
      // rows are read.
      auto interrupt = ctx.OnCancel([conn = c.conn] { duckdb_interrupt(conn); });
      state = duckdb_execute_prepared(stmt, &result);
      // Counted after execution and whether or not it succeeded, since a failed statement is not
      // known to have left everything as it was.
      if (writes_maybe) c.writes->fetch_add(1, std::memory_order_acq_rel);
    }
    base::Status st = base::Ok();
    if (state != DuckDBSuccess) {
      const char* text = duckdb_result_error(&result);
      ErrorKind kind = KindOfType(duckdb_result_error_type(&result));
      // An interrupted statement fails with DuckDB's own message, so once the context is done its
      // error is returned instead and the caller sees the cancellation.
      st = ctx.done() ? base::Fail(*ctx.err()) : base::Fail(DuckError(text != nullptr ? text : "duckdb: statement failed", kind));
    } else if (out != nullptr) {
      st = ReadAll(&result, *out, sink);
    }
    // The error text belongs to the result and has been copied into the status by now.
    duckdb_destroy_result(&result);
    return st;
  }
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does nothing more after an explicit Close. It also cleans up when Open fails partway, since the
// database object exists before its connections do.
Database::~Database() { (void)Close(); }

// A quarter of the hardware threads, at least one: 16 gives 4, while 2, or 0 where the count is
// unknown, gives 1.
int DefaultThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 4); }

base::Result<std::unique_ptr<Database>> Database::Open(const Options& options) {
  // Comes first because even the configuration calls below go through the loaded pointers.
  PELTO_TRY(LoadLibrary());
  if (options.extension_directory.empty()) return base::Fail(DuckError("duckdb: an extension directory is required"));
  std::error_code ec;
  std::filesystem::create_directories(options.extension_directory, ec);
  if (ec) {
    return base::Fail(DuckError(fmt::format("duckdb: cannot create the extension directory {}: {}", options.extension_directory, ec.message())));
  }

  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) return base::Fail(DuckError("duckdb: cannot create a configuration"));
  // Given before the database opens, so no statement runs without them: extensions are neither
  // installed nor loaded on their own, and SQL cannot reach outside files. A thread count of 0 or
  // less means DefaultThreads.
  const std::pair<const char*, std::string> settings[] = {
      {"autoinstall_known_extensions", "false"},
      {"autoload_known_extensions", "false"},
      {"allow_community_extensions", "false"},
      {"extension_directory", options.extension_directory},
      {"enable_external_access", "false"},
      {"threads", std::to_string(options.threads > 0 ? options.threads : DefaultThreads())},
  };
  for (const auto& [name, value] : settings) {
    if (duckdb_set_config(config, name, value.c_str()) != DuckDBSuccess) {
      duckdb_destroy_config(&config);
      return base::Fail(DuckError(fmt::format("duckdb: cannot set {}", name)));
    }
  }

  auto impl = std::make_unique<Impl>();
  char* open_error = nullptr;
  // An empty path opens a database in memory, which is also why the umask is left alone for it
  // below.
  const char* path = options.path.empty() ? ":memory:" : options.path.c_str();
  duckdb_state opened;
  {
    PrivateFiles private_files(!options.path.empty());
    opened = duckdb_open_ext(path, &impl->db, config, &open_error);
  }
  duckdb_destroy_config(&config);
  if (opened != DuckDBSuccess) {
    // Copied first, because the text was allocated by the library and is handed back to it on the
    // next line.
    std::string message = open_error != nullptr ? open_error : "duckdb: cannot open the database";
    if (open_error != nullptr) duckdb_free(open_error);
    return base::Fail(DuckError(message));
  }

  std::unique_ptr<Database> db(new Database(std::move(impl)));
  // An empty pool would leave Acquire waiting with nothing that could ever be released.
  int n = options.connections < 1 ? 1 : options.connections;
  {
    // Nobody else sees the database yet; the lock only states what guards the pool.
    base::MutexLock pool_lock(db->impl_->mu);
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Connection>();
      c->writes = &db->impl_->writes;
      // On failure the pool lock is let go first and then db is destroyed, whose Close needs that
      // lock. The connections made so far are in both lists, so Close finds the sizes equal and
      // does not wait.
      if (duckdb_connect(db->impl_->db, &c->conn) != DuckDBSuccess) {
        return base::Fail(DuckError("duckdb: cannot connect to the database"));
      }
      db->impl_->idle.push_back(c.get());
      db->impl_->all.push_back(std::move(c));
    }
  }
  // Locked before anyone else holds a connection, so no statement can undo the above.
  PELTO_TRY(db->Exec(base::Ctx::Background(), "SET lock_configuration = true"));
  return db;
}

base::Status Database::Exec(const base::Ctx& ctx, std::string_view sql, std::span<const Value> params) {
  return impl_->Run(ctx, sql, params, nullptr);
}

base::Result<Rows> Database::Query(const base::Ctx& ctx, std::string_view sql, std::span<const Value> params) {
  Rows rows;
  PELTO_TRY(impl_->Run(ctx, sql, params, &rows));
  return rows;
}

// The sink runs while the query still holds its connection. With a pool of one, a sink that
// queries the same database would wait for the connection its own query holds.
base::Status Database::QueryChunks(const base::Ctx& ctx, std::string_view sql, std::span<const Value> params,
                                   const std::function<base::Status(const Rows& chunk)>& sink) {
  Rows rows;
  return impl_->Run(ctx, sql, params, &rows, &sink);
}

// A rise does not prove a change, as failed statements and BEGIN, COMMIT and ROLLBACK count too: a
// transaction with one successful insert adds 3. ExecOverRows adds nothing itself; the COMMIT
// after it does.
uint64_t Database::Writes() const { return impl_->writes.load(std::memory_order_acquire); }

// Runs on the connection the transaction holds, so it never waits for the pool.
base::Status Transaction::Exec(std::string_view sql, std::span<const Value> params) {
  if (observe_) observe_(sql);
  PELTO_TRY(ctx_.Check());
  return Database::Impl::RunOn(conn_, ctx_, sql, params, nullptr);
}

// Fills the connection's cache ahead of time, so a later Exec of the same text skips the parse and
// a malformed one shows up before anything runs. The observer is not told, as nothing is executed.
base::Status Transaction::Prepare(std::string_view sql) {
  PELTO_TRY(ctx_.Check());
  PELTO_TRY(conn_.Prepare(sql));
  return base::Ok();
}

namespace {

// Owns what one bulk statement allocates through the C API.
struct BulkState {
  std::vector<duckdb_logical_type> types;
  duckdb_appender appender = nullptr;
  duckdb_data_chunk chunk = nullptr;
  // Goes from the dependent objects to what they were built from: chunk, appender, then the types.
  // Unset handles are skipped, so an early return at any step is covered.
  ~BulkState() {
    if (chunk != nullptr) duckdb_destroy_data_chunk(&chunk);
    if (appender != nullptr) duckdb_appender_destroy(&appender);
    for (auto& t : types) duckdb_destroy_logical_type(&t);
  }
  // Prefers the appender's own message and kind, and falls back to `what` when there is no
  // appender or it reports no error.
  base::Status Failed(std::string_view what) const {
    if (appender == nullptr) return base::Fail(DuckError(what));
    duckdb_error_data error = duckdb_appender_error_data(appender);
    std::string text(what);
    ErrorKind kind = ErrorKind::kOther;
    if (error != nullptr && duckdb_error_data_has_error(error)) {
      text = duckdb_error_data_message(error);
      kind = KindOfType(duckdb_error_data_error_type(error));
    }
    if (error != nullptr) duckdb_destroy_error_data(&error);
    return base::Fail(DuckError(text, kind));
  }
};

}  // namespace

// Runs one statement over many rows by feeding them through an appender, where the SQL reads them
// as a table called "rows" with the given column names. All rows are checked before anything is
// sent, so a misfit in the last row is reported without any work done.
base::Status Transaction::ExecOverRows(std::string_view sql, std::span<const BulkColumn> columns,
                                       std::span<const std::vector<Value>> rows) {
  if (observe_) observe_(sql);
  PELTO_TRY(ctx_.Check());
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != columns.size()) {
      return base::Fail(DuckError(fmt::format("duckdb: row {} has {} values for {} columns", r, rows[r].size(), columns.size())));
    }
    for (size_t c = 0; c < columns.size(); ++c) {
      const Value& v = rows[r][c];
      // The exact width matters because the copy below takes `width` floats from each value
      // without looking at its size. Null fits neither kind, so these columns cannot carry it.
      const bool fits = columns[c].kind == BulkColumn::Kind::kText
                            ? std::holds_alternative<std::string>(v)
                            : std::holds_alternative<FloatArray>(v) && std::get<FloatArray>(v).values.size() == columns[c].width;
      if (!fits) return base::Fail(DuckError(fmt::format("duckdb: row {} column {}: not a value of the column's type", r, columns[c].name)));
    }
  }
  if (rows.empty()) return base::Ok();

  BulkState state;
  std::vector<std::string> names;
  std::vector<const char*> name_ptrs;
  for (const auto& column : columns) {
    if (column.kind == BulkColumn::Kind::kText) {
      state.types.push_back(duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
    } else {
      duckdb_logical_type element = duckdb_create_logical_type(DUCKDB_TYPE_FLOAT);
      state.types.push_back(duckdb_create_array_type(element, column.width));
      duckdb_destroy_logical_type(&element);
    }
    names.push_back(column.name);
  }
  // Done once `names` has stopped growing: growth moves the strings, and the pointer to a short
  // one would be left dangling.
  for (const auto& n : names) name_ptrs.push_back(n.c_str());
  const std::string text(sql);
  if (duckdb_appender_create_query(conn_.conn, text.c_str(), columns.size(), state.types.data(), "rows", name_ptrs.data(),
                                   &state.appender) != DuckDBSuccess) {
    return state.Failed("duckdb: cannot prepare the bulk statement");
  }
  auto interrupt = ctx_.OnCancel([conn = conn_.conn] { duckdb_interrupt(conn); });
  // A chunk holds at most one vector of rows. With a vector size of 2048, 5000 rows go out as
  // 2048, 2048 and 904.
  const idx_t capacity = duckdb_vector_size();
  state.chunk = duckdb_create_data_chunk(state.types.data(), columns.size());
  for (size_t first = 0; first < rows.size(); first += capacity) {
    PELTO_TRY(ctx_.Check());
    const size_t count = std::min<size_t>(capacity, rows.size() - first);
    // The same chunk serves all rounds, so it is emptied before it is filled again.
    duckdb_data_chunk_reset(state.chunk);
    for (size_t c = 0; c < columns.size(); ++c) {
      duckdb_vector vector = duckdb_data_chunk_get_vector(state.chunk, c);
      if (columns[c].kind == BulkColumn::Kind::kText) {
        for (size_t r = 0; r < count; ++r) {
          const auto& s = std::get<std::string>(rows[first + r][c]);
          duckdb_vector_assign_string_element_len(vector, r, s.data(), s.size());
        }
      } else {
        // Array elements lie back to back in the child vector, so row r starts at r * width: with
        // width 3, row 2 fills floats 6 to 8.
        auto* data = static_cast<float*>(duckdb_vector_get_data(duckdb_array_vector_get_child(vector)));
        const size_t width = columns[c].width;
        for (size_t r = 0; r < count; ++r) {
          const auto& values = std::get<FloatArray>(rows[first + r][c]).values;
          std::memcpy(data + r * width, values.data(), width * sizeof(float));
        }
      }
    }
    // Writing into the vectors does not tell the chunk how many rows it has; this does, and the
    // last chunk is often only partly full.
    duckdb_data_chunk_set_size(state.chunk, count);
    // The appender runs its statement as chunks fill and when it closes: writes, like any
    // other statement that is not a SELECT.
    PrivateFiles private_files;
    if (duckdb_append_data_chunk(state.appender, state.chunk) != DuckDBSuccess) {
      return ctx_.done() ? base::Fail(*ctx_.err()) : state.Failed("duckdb: bulk statement failed");
    }
  }
  PrivateFiles private_files;
  // Rows still held by the appender are run here, so an error such as a broken constraint may
  // first appear at this call.
  if (duckdb_appender_close(state.appender) != DuckDBSuccess) {
    return ctx_.done() ? base::Fail(*ctx_.err()) : state.Failed("duckdb: bulk statement failed");
  }
  return base::Ok();
}

// Commits when the body succeeds and rolls back when the body or the commit fails, returning that
// first error. The body must use the Transaction it is given: a call on the Database would take a
// second connection, outside the transaction, and with a pool of one would wait for its own.
base::Status Database::InTransaction(const base::Ctx& ctx, const std::function<base::Status(Transaction&)>& body) {
  std::shared_ptr<const Observer> seen = impl_->CurrentObserver();
  // Static so that the reference bound below, which the transaction also uses, has something
  // lasting to refer to when no observer is set.
  static const Observer kNone;
  const Observer& observe = seen ? *seen : kNone;
  PELTO_TRY(ctx.Check());
  PELTO_ASSIGN_OR_RETURN(Connection * c, impl_->Acquire(ctx));
  Transaction tx(ctx, *c, observe);
  base::Status st = tx.Exec("BEGIN TRANSACTION");
  // If BEGIN fails, nothing is open, so neither the body nor a ROLLBACK runs.
  if (st) {
    st = body(tx);
    if (st) st = tx.Exec("COMMIT");
    if (!st) {
      // Rolled back whatever the caller's context says, so the connection goes back to
      // the pool without an open transaction.
      if (observe) observe("ROLLBACK");
      (void)Impl::RunOn(*c, base::Ctx::Background(), "ROLLBACK", {}, nullptr);
    }
  }
  impl_->Release(c);
  return st;
}

// An empty function is stored as null. A transaction already under way keeps the observer it
// started with.
void Database::SetObserver(Observer observer) {
  base::MutexLock lock(impl_->mu);
  impl_->observer = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

// Can be called again: later calls return at once. Calling it from a transaction body or a sink
// would wait for the connection that very caller holds.
base::Status Database::Close() {
  std::vector<std::unique_ptr<Connection>> all;
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->closed) return base::Ok();
    // `closed` is set only after this wait, so until the pool is full at once new callers can
    // still get connections.
    impl_->cv.wait(lock, [&]() PELTO_REQUIRES(impl_->mu) { return impl_->idle.size() == impl_->all.size(); });
    impl_->closed = true;
    impl_->idle.clear();
    // Moved out so that disconnecting below happens without the lock. Callers still waiting in
    // Acquire are woken next and find the database closed.
    all = std::move(impl_->all);
    impl_->cv.notify_all();
  }
  // Closing checkpoints, which may write the files.
  PrivateFiles private_files(impl_->db != nullptr);
  // Connections have to be gone before the database they belong to is closed.
  all.clear();
  if (impl_->db != nullptr) duckdb_close(&impl_->db);
  return base::Ok();
}

}  // namespace pelto::duckdb
