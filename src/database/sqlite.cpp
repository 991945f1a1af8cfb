#include "database/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "database/internal/write_lock.h"

namespace pelto::database {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// --- failures ---

int SqliteCode(const base::Error& e) {
  const auto* d = e.As<SqliteError>();
  return d != nullptr ? d->code : 0;
}

bool IsUniqueViolation(const base::Error& e) {
  int code = SqliteCode(e);
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// --- Any ---

base::Json PeltoToJson(const Any& v) {
  return std::visit(
      [](const auto& x) -> base::Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, base::Bytes>) {
          return base::Base64Encode(x);
        } else {
          return x;
        }
      },
      v.value);
}

base::Status PeltoFromJson(const base::Json& j, Any& out) {
  if (j.is_null()) {
    out.value = std::monostate{};
  } else if (j.is_boolean()) {
    out.value = std::int64_t{j.get<bool>() ? 1 : 0};
  } else if (j.is_number()) {
    out.value = j.get<double>();
  } else if (j.is_string()) {
    out.value = j.get<std::string>();
  } else {
    return Fail(fmt::format("sql: converting argument: unsupported type {}", j.is_array() ? "array" : "object"));
  }
  return Ok();
}

void PeltoWriteJson(base::JsonWriter& w, const Any& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, base::Bytes>) {
          w.Base64(base::AsText(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else {
          w.Int(x);
        }
      },
      v.value);
}

// --- nullable values ---

namespace {

struct NullStringFields {
  std::string String;
  bool Valid = false;
};
struct NullInt64Fields {
  std::int64_t Int64 = 0;
  bool Valid = false;
};
struct NullFloat64Fields {
  double Float64 = 0;
  bool Valid = false;
};
PELTO_JSON(NullStringFields, PELTO_FIELD(String, "String"), PELTO_FIELD(Valid, "Valid"))
PELTO_JSON(NullInt64Fields, PELTO_FIELD(Int64, "Int64"), PELTO_FIELD(Valid, "Valid"))
PELTO_JSON(NullFloat64Fields, PELTO_FIELD(Float64, "Float64"), PELTO_FIELD(Valid, "Valid"))

template <typename V>
base::Json Pair(const char* key, V value, bool valid) {
  base::Json j = base::Json::object();
  j.emplace(key, std::move(value));
  j.emplace("Valid", valid);
  return j;
}

}  // namespace

base::Json PeltoToJson(const NullString& v) { return Pair("String", v.String, v.Valid); }
base::Json PeltoToJson(const NullInt64& v) { return Pair("Int64", v.Int64, v.Valid); }
base::Json PeltoToJson(const NullFloat64& v) { return Pair("Float64", v.Float64, v.Valid); }

void PeltoWriteJson(base::JsonWriter& w, const NullString& v) {
  w.BeginObject();
  w.PlainKey("String");
  w.String(v.String);
  w.PlainKey("Valid");
  w.Bool(v.Valid);
  w.EndObject();
}
void PeltoWriteJson(base::JsonWriter& w, const NullInt64& v) {
  w.BeginObject();
  w.PlainKey("Int64");
  w.Int(v.Int64);
  w.PlainKey("Valid");
  w.Bool(v.Valid);
  w.EndObject();
}
void PeltoWriteJson(base::JsonWriter& w, const NullFloat64& v) {
  w.BeginObject();
  w.PlainKey("Float64");
  w.Double(v.Float64);
  w.PlainKey("Valid");
  w.Bool(v.Valid);
  w.EndObject();
}

Status PeltoFromJson(const base::Json& j, NullString& out) {
  NullStringFields f;
  PELTO_TRY(base::FromJson(j, f));
  out = NullString{.String = std::move(f.String), .Valid = f.Valid};
  return Ok();
}
Status PeltoFromJson(const base::Json& j, NullInt64& out) {
  NullInt64Fields f;
  PELTO_TRY(base::FromJson(j, f));
  out = NullInt64{.Int64 = f.Int64, .Valid = f.Valid};
  return Ok();
}
Status PeltoFromJson(const base::Json& j, NullFloat64& out) {
  NullFloat64Fields f;
  PELTO_TRY(base::FromJson(j, f));
  out = NullFloat64{.Float64 = f.Float64, .Valid = f.Valid};
  return Ok();
}

// --- Row ---

int Row::ColumnCount() const { return sqlite3_column_count(st_); }
std::string_view Row::Name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}
bool Row::IsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
std::int64_t Row::Int64(int i) const { return sqlite3_column_int64(st_, i); }
double Row::Float64(int i) const { return sqlite3_column_double(st_, i); }
std::string Row::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
base::Bytes Row::Blob(int i) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p ? base::Bytes(p, p + n) : base::Bytes();
}
std::size_t Row::ByteSize(int i) const {
  const int type = sqlite3_column_type(st_, i);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return 0;
  return static_cast<std::size_t>(sqlite3_column_bytes(st_, i));
}
Value Row::Get(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return Int64(i);
    case SQLITE_FLOAT:
      return Float64(i);
    case SQLITE_TEXT:
      return Text(i);
    case SQLITE_BLOB:
      return Blob(i);
    default:
      return std::monostate{};
  }
}

namespace {

Error NullScan(const Row& row, int i, std::string_view want) {
  return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported", i,
                           row.Name(i), want));
}

}  // namespace

Status ReadColumn(const Row& row, int i, std::string& out) {
  if (row.IsNull(i)) return Fail(NullScan(row, i, "string"));
  out = row.Text(i);
  return Ok();
}
Status ReadColumn(const Row& row, int i, std::int64_t& out) {
  if (row.IsNull(i)) return Fail(NullScan(row, i, "int64"));
  out = row.Int64(i);
  return Ok();
}
Status ReadColumn(const Row& row, int i, double& out) {
  if (row.IsNull(i)) return Fail(NullScan(row, i, "float64"));
  out = row.Float64(i);
  return Ok();
}
Status ReadColumn(const Row& row, int i, NullString& out) {
  out = row.IsNull(i) ? NullString{} : NullString{.String = row.Text(i), .Valid = true};
  return Ok();
}
Status ReadColumn(const Row& row, int i, NullInt64& out) {
  out = row.IsNull(i) ? NullInt64{} : NullInt64{.Int64 = row.Int64(i), .Valid = true};
  return Ok();
}
Status ReadColumn(const Row& row, int i, NullFloat64& out) {
  out = row.IsNull(i) ? NullFloat64{} : NullFloat64{.Float64 = row.Float64(i), .Valid = true};
  return Ok();
}
Status ReadColumn(const Row& row, int i, std::optional<base::Bytes>& out) {
  if (row.IsNull(i)) {
    out.reset();
  } else {
    out = row.Blob(i);
  }
  return Ok();
}
Status ReadColumn(const Row& row, int i, Any& out) {
  out.value = row.Get(i);
  return Ok();
}

std::string ExpandSlice(std::string_view sql, std::string_view name, std::size_t n) {
  std::string marker = fmt::format("/*SLICE:{}*/?", name);
  auto pos = sql.find(marker);
  if (pos == std::string_view::npos) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 2 * n);
  out.append(sql.substr(0, pos));
  if (n == 0) {
    out.append("NULL");
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('?');
    }
  }
  out.append(sql.substr(pos + marker.size()));
  return out;
}

// --- Conn ---

namespace {

// Everything that reaches outside the one database: other files (ATTACH, and VACUUM,
// which attaches its target), and native code (load_extension).
std::optional<std::string> RefuseOutsideAccess(const AuthRequest& r) {
  switch (r.action) {
    case SQLITE_ATTACH: return "attaching a database is not allowed";
    case SQLITE_DETACH: return "detaching a database is not allowed";
    case SQLITE_FUNCTION:
      if (base::EqualFoldAscii(r.arg2, "load_extension")) return "loading extensions is not allowed";
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

class Conn {
 public:
  Conn(sqlite3* db, WriteLock* write_lock, std::chrono::milliseconds busy_timeout, base::Duration statement_limit)
      : db_(db), write_lock_(write_lock), busy_timeout_(busy_timeout), statement_limit_(statement_limit) {
    sqlite3_busy_handler(db_, &Conn::OnBusy, this);
    if (statement_limit_ > base::Duration::zero()) sqlite3_progress_handler(db_, kProgressOps, &Conn::OnProgress, this);
  }
  // From now on statements come from outside the program: they are checked while
  // prepared, by the refusals of RefuseOutsideAccess and then by `authorizer` (may be
  // empty), and can attach no database.
  void Restrict(const Authorizer* authorizer) {
    authorizer_ = authorizer;
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_set_authorizer(db_, &Conn::Authorize, this);
  }
  ~Conn() {
    DropCache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes now; on failure the handle stays open for the destructor.
  Status Close() {
    if (db_ == nullptr) return Ok();
    DropCache();
    if (sqlite3_close(db_) != SQLITE_OK) return Fail(LastError());
    db_ = nullptr;
    return Ok();
  }

  Error LastError() const { return Error(sqlite3_errmsg(db_)).WithDetail(SqliteError{sqlite3_extended_errcode(db_)}); }

  // Set while a transaction holds the pool's write lock on this connection, so its
  // statements do not queue for the lock a second time.
  void set_holds_write_lock(bool holds) { holds_write_lock_ = holds; }

  // Runs a script of statements. Outside a transaction it takes the write lock for the
  // whole script, since a script may write.
  Status ExecScript(const base::Ctx& ctx, std::string_view sql) {
    PELTO_TRY(ctx.Check());
    PELTO_ASSIGN_OR_RETURN(auto writing, TakeWriteTurn(ctx, true));
    Call call(this, ctx);
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      if (auto ended = call.Ended()) {
        sqlite3_free(msg);
        return Fail(*ended);
      }
      std::string m = msg ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
      return Fail(Error(std::move(m)).WithDetail(SqliteError{sqlite3_extended_errcode(db_)}));
    }
    return Ok();
  }

  Status Run(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn* fn) {
    PELTO_TRY(ctx.Check());
    PELTO_ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(sql));
    if (st == nullptr) return Ok();  // only comments or blanks
    // A read may stop once the caller has what it needs. A write may not: outside a
    // transaction it commits only when it runs to its end, and that commit can still
    // fail (a full disk, a deferred foreign key) after the rows were handed out.
    const bool read_only = sqlite3_stmt_readonly(st) != 0;
    PELTO_ASSIGN_OR_RETURN(auto writing, TakeWriteTurn(ctx, !read_only));
    // Reset at once after use: a statement left mid-way would hold its read snapshot.
    struct Resetter {
      sqlite3_stmt* st;
      ~Resetter() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } resetter{st};
    int rc = SQLITE_OK;

    int want = sqlite3_bind_parameter_count(st);
    if (want != static_cast<int>(args.size())) {
      return Fail(Error(fmt::format("sql: expected {} arguments, got {}", want, args.size()))
                      .WithDetail(ArgumentCountMismatch{.want = want, .got = static_cast<int>(args.size())}));
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[static_cast<size_t>(i)];
      int idx = i + 1;
      if (const auto* iv = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(st, idx, *iv);
      } else if (const auto* dv = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(st, idx, *dv);
      } else if (const auto* sv = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(st, idx, sv->data(), sv->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (const auto* bv = std::get_if<base::Bytes>(&v)) {
        rc = sqlite3_bind_blob64(st, idx, bv->data(), bv->size(), SQLITE_STATIC);
      } else {
        rc = sqlite3_bind_null(st, idx);
      }
      if (rc != SQLITE_OK) return Fail(LastError());
    }

    Call call(this, ctx);
    Row row(st);
    bool wanted = fn != nullptr;
    while (true) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        if (auto ended = call.Ended()) return Fail(*ended);
        return Fail(LastError());
      }
      if (wanted) {
        auto more = (*fn)(row);
        if (!more) return Fail(more.error());
        if (!*more) {
          wanted = false;
          if (read_only) break;
        }
      }
    }
    return Ok();
  }

  sqlite3* raw() const { return db_; }

 private:
  // Prepared statements are kept per connection by their text, so a statement that runs
  // again skips SQLite's parser and planner. Bounded: list placeholders make texts vary.
  static constexpr size_t kCacheLimit = 256;

  Result<sqlite3_stmt*> Prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    PELTO_TRY(PrepareOne(sql, &st, &tail));
    if (st == nullptr) return st;
    // SQLite would prepare the first statement and leave the rest unrun without a word.
    std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    sqlite3_stmt* next = nullptr;
    auto more = PrepareOne(rest, &next, &tail);
    sqlite3_finalize(next);
    if (!more || next != nullptr) {
      sqlite3_finalize(st);
      return Fail(kErrMultipleStatements);
    }
    if (cache_.size() >= kCacheLimit) DropCache();
    cache_.emplace(std::string(sql), st);
    return st;
  }

  Status PrepareOne(std::string_view sql, sqlite3_stmt** st, const char** tail) {
    refusal_.clear();
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, st, tail);
    if (rc == SQLITE_OK) return Ok();
    if (!refusal_.empty()) return Fail(std::move(refusal_));
    return Fail(LastError());
  }

  static int Authorize(void* self, int action, const char* a1, const char* a2, const char* db, const char* source) {
    auto* conn = static_cast<Conn*>(self);
    auto text = [](const char* p) { return p == nullptr ? std::string_view() : std::string_view(p); };
    AuthRequest request{
        .action = action, .arg1 = text(a1), .arg2 = text(a2), .database = text(db), .trigger_or_view = text(source)};
    auto refusal = RefuseOutsideAccess(request);
    if (!refusal && conn->authorizer_ != nullptr && *conn->authorizer_) refusal = (*conn->authorizer_)(request);
    if (!refusal) return SQLITE_OK;
    if (conn->refusal_.empty()) conn->refusal_ = std::move(*refusal);
    return SQLITE_DENY;
  }

  void DropCache() {
    for (auto& [text, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }

  // Holds the pool's write lock for one statement or script, when this connection does
  // not hold it already.
  class WriteTurn {
   public:
    explicit WriteTurn(WriteLock* lock = nullptr) : lock_(lock) {}
    WriteTurn(WriteTurn&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteTurn& operator=(WriteTurn&&) = delete;
    ~WriteTurn() {
      if (lock_ != nullptr) lock_->Unlock();
    }

   private:
    WriteLock* lock_;
  };

  Result<WriteTurn> TakeWriteTurn(const base::Ctx& ctx, bool writes) {
    if (!writes || holds_write_lock_ || write_lock_ == nullptr) return Conn::WriteTurn();
    PELTO_TRY(write_lock_->Lock(ctx));
    return Conn::WriteTurn(write_lock_);
  }

  // The context of the call in progress: it interrupts the statement when it ends, and
  // the busy handler waits on it.
  class Call {
   public:
    Call(Conn* conn, const base::Ctx& ctx)
        : conn_(conn), ctx_(ctx), interrupt_(ctx.OnCancel([db = conn->db_] { sqlite3_interrupt(db); })) {
      conn_->call_ctx_ = &ctx_;
      conn_->timed_out_ = false;
      conn_->stop_at_ = conn_->statement_limit_ > base::Duration::zero()
                            ? std::chrono::steady_clock::now() + conn_->statement_limit_
                            : std::chrono::steady_clock::time_point::max();
    }
    ~Call() {
      conn_->call_ctx_ = nullptr;
      conn_->stop_at_ = std::chrono::steady_clock::time_point::max();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // The context's error when it ended the statement, else the time limit's when that
    // stopped it.
    std::optional<Error> Ended() const {
      if (auto e = ctx_.err()) return e;
      if (conn_->timed_out_) {
        return Error(fmt::format("the statement ran past its time limit of {}", base::FormatDuration(conn_->statement_limit_)))
            .WithDetail(StatementTimeLimit{.limit = conn_->statement_limit_});
      }
      return std::nullopt;
    }

   private:
    Conn* conn_;
    const base::Ctx& ctx_;
    base::CancelRegistration interrupt_;
  };

  // Another process holds the database's write lock: wait in growing steps up to the busy
  // timeout, and stop at once when the call's context ends.
  static int OnBusy(void* self, int attempt) {
    auto* conn = static_cast<Conn*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) conn->busy_since_ = now;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - conn->busy_since_);
    if (waited >= conn->busy_timeout_) return 0;
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto step = std::chrono::milliseconds(kSteps[std::min<size_t>(static_cast<size_t>(attempt), std::size(kSteps) - 1)]);
    step = std::min(step, conn->busy_timeout_ - waited);
    if (conn->call_ctx_ == nullptr) {
      std::this_thread::sleep_for(step);
      return 1;
    }
    return conn->call_ctx_->WaitFor(step) ? 0 : 1;
  }

  // Runs every kProgressOps virtual-machine steps of a statement: a few microseconds apart,
  // so a statement stops within a hair of its limit, and reading the clock costs nothing
  // beside the steps themselves.
  static constexpr int kProgressOps = 1000;
  static int OnProgress(void* self) {
    auto* conn = static_cast<Conn*>(self);
    if (std::chrono::steady_clock::now() < conn->stop_at_) return 0;
    conn->timed_out_ = true;
    return 1;  // SQLite ends the statement with SQLITE_INTERRUPT
  }

  sqlite3* db_;
  WriteLock* write_lock_;
  std::chrono::milliseconds busy_timeout_;
  base::Duration statement_limit_;
  std::chrono::steady_clock::time_point stop_at_ = std::chrono::steady_clock::time_point::max();
  bool timed_out_ = false;
  bool holds_write_lock_ = false;
  const base::Ctx* call_ctx_ = nullptr;
  std::chrono::steady_clock::time_point busy_since_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  const Authorizer* authorizer_ = nullptr;  // owned by the pool, which outlives us
  std::string refusal_;                     // the authorizer's text during a prepare
};

// --- functions ---

namespace {

Value FromSqlite(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return sqlite3_value_double(v);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return std::string(p, static_cast<size_t>(sqlite3_value_bytes(v)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      return p ? base::Bytes(p, p + sqlite3_value_bytes(v)) : base::Bytes();
    }
    default:
      return std::monostate{};
  }
}

void CallFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* f = static_cast<const ScalarFunction*>(sqlite3_user_data(ctx));
  std::vector<Value> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(FromSqlite(argv[i]));
  auto r = f->fn(args);
  if (!r) {
    const auto& m = r.error().message();
    sqlite3_result_error(ctx, m.data(), static_cast<int>(m.size()));
    return;
  }
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          sqlite3_result_null(ctx);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          sqlite3_result_int64(ctx, x);
        } else if constexpr (std::is_same_v<T, double>) {
          sqlite3_result_double(ctx, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          sqlite3_result_text64(ctx, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          sqlite3_result_blob64(ctx, x.data(), x.size(), SQLITE_TRANSIENT);
        }
      },
      *r);
}

}  // namespace

// --- Pool ---

struct Pool::Connections {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::unique_ptr<Conn>> idle PELTO_GUARDED_BY(mu);
  int open PELTO_GUARDED_BY(mu) = 0;
  bool closed PELTO_GUARDED_BY(mu) = false;
};

Pool::Pool(std::string path, PoolOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      write_lock_(std::make_unique<WriteLock>()),
      conns_(std::make_unique<Connections>()) {}

Pool::~Pool() { (void)Close(); }

namespace {

// SQLite creates a database file 0644, readable by every user of the machine, and gives
// its WAL and shared-memory files the database file's mode. Creating the file first,
// empty (which SQLite takes as a new database), keeps all three private.
// A path that cannot be created here is left for SQLite to report in its own words.
void CreatePrivate(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& path, PoolOptions options) {
  // SQLite's memory statistics take one process-wide lock on every allocation, which
  // serialises connections that should run side by side. Only possible before SQLite
  // initialises; later it is a harmless no-op.
  static std::once_flag configure;
  std::call_once(configure, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  if (options.max_connections < 1) options.max_connections = 1;
  CreatePrivate(path);
  std::shared_ptr<Pool> pool(new Pool(path, std::move(options)));
  PELTO_ASSIGN_OR_RETURN(auto first, pool->OpenConn());
  {
    base::MutexLock lock(pool->conns_->mu);
    pool->conns_->open = 1;
    pool->conns_->idle.push_back(std::move(first));
  }
  return pool;
}


// SQLite's "unable to open database file" names neither the file nor the reason: add both.
Error Pool::NameUnopenedFile(Error e, int system_errno) const {
  if ((SqliteCode(e) & 0xff) != SQLITE_CANTOPEN) return e;
  if (system_errno == 0) return Errorf("{}: {}", e, path_);
  return Errorf("{}: {}: {}", e, path_, std::strerror(system_errno));
}

Result<std::unique_ptr<Conn>> Pool::OpenConn() {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)).WithDetail(SqliteError{rc});
    e = NameUnopenedFile(std::move(e), db != nullptr ? sqlite3_system_errno(db) : 0);
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  auto conn = std::make_unique<Conn>(db, write_lock_.get(), options_.busy_timeout, options_.statement_limit);
  sqlite3_extended_result_codes(db, 1);
  // Opening a connection must not wait for a writer of this process, and these two
  // settings write nothing that the write lock guards.
  conn->set_holds_write_lock(true);
  // SQLite opens the file lazily, so the first statements are where a missing folder or a
  // folder in the file's place shows.
  auto first_statements = [&]() -> base::Status {
    // Foreign-key enforcement is a setting of each connection: without it the schema's
    // deletes would not cascade on this one.
    if (options_.foreign_keys) PELTO_TRY(conn->ExecScript(base::Ctx::Background(), "PRAGMA foreign_keys = ON"));
    return conn->ExecScript(base::Ctx::Background(), "PRAGMA journal_mode = WAL");
  };
  if (auto st = first_statements(); !st) return Fail(NameUnopenedFile(st.error(), sqlite3_system_errno(db)));
  conn->set_holds_write_lock(false);
  for (const auto& f : options_.functions) {
    // The pool outlives its connections, so its function records do too.
    int rc = sqlite3_create_function_v2(db, f.name.c_str(), f.args, SQLITE_UTF8 | SQLITE_INNOCUOUS,
                                        const_cast<ScalarFunction*>(&f), CallFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Fail(conn->LastError());
  }
  // Set last: the settings above are ours and need no permission.
  if (options_.untrusted_statements) conn->Restrict(&options_.authorizer);
  return conn;
}

Result<std::shared_ptr<Pool>> Pool::OpenRestricted(Authorizer authorizer, int max_connections,
                                                   base::Duration statement_limit) const {
  return Open(path_, PoolOptions{.max_connections = max_connections,
                                 .busy_timeout = options_.busy_timeout,
                                 .untrusted_statements = true,
                                 .authorizer = std::move(authorizer),
                                 .statement_limit = statement_limit});
}

Result<std::shared_ptr<Pool>> Pool::OpenSibling(int max_connections, base::Duration statement_limit) const {
  PoolOptions options = options_;
  options.max_connections = max_connections;
  options.statement_limit = statement_limit;
  return Open(path_, std::move(options));
}

Result<std::unique_ptr<Conn>> Pool::Acquire(const base::Ctx& ctx) {
  // Unregisters after `lock` below is let go, so a wake-up in progress can take the connections' lock.
  base::CancelRegistration wake;
  bool waking = false;
  base::MutexLock lock(conns_->mu);
  while (true) {
    if (conns_->closed) return Fail(kErrClosed);
    if (!conns_->idle.empty()) {
      auto c = std::move(conns_->idle.back());
      conns_->idle.pop_back();
      return c;
    }
    if (conns_->open < options_.max_connections) {
      ++conns_->open;
      lock.unlock();
      auto c = OpenConn();
      if (!c) {
        lock.lock();
        --conns_->open;
        conns_->cv.notify_one();
      }
      return c;
    }
    PELTO_TRY(ctx.Check());
    if (!waking) {
      waking = true;
      lock.unlock();
      wake = ctx.OnCancel([this] {
        { base::MutexLock g(conns_->mu); }
        conns_->cv.notify_all();
      });
      lock.lock();
      continue;  // a connection may have come back meanwhile
    }
    conns_->cv.wait(lock);
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  base::MutexLock lock(conns_->mu);
  if (conns_->closed) {
    --conns_->open;
    conns_->cv.notify_all();
    return;  // the connection closes as it goes out of scope
  }
  conns_->idle.push_back(std::move(conn));
  // All waiters: one woken alone might be one whose context has just ended.
  conns_->cv.notify_all();
}

struct Pool::Lease {
  Pool* pool;
  std::unique_ptr<Conn> conn;
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
};

Status Pool::Exec(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args) {
  PELTO_ASSIGN_OR_RETURN(auto c, Acquire(ctx));
  Lease lease{this, std::move(c)};
  return lease.conn->Run(ctx, sql, args, nullptr);
}

Result<ExecResult> Pool::Execute(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args) {
  PELTO_ASSIGN_OR_RETURN(auto c, Acquire(ctx));
  Lease lease{this, std::move(c)};
  PELTO_TRY(lease.conn->Run(ctx, sql, args, nullptr));
  return ExecResult{.rows_affected = sqlite3_changes64(lease.conn->raw()),
                    .last_insert_id = sqlite3_last_insert_rowid(lease.conn->raw())};
}

Status Pool::Query(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  PELTO_ASSIGN_OR_RETURN(auto c, Acquire(ctx));
  Lease lease{this, std::move(c)};
  return lease.conn->Run(ctx, sql, args, &fn);
}

Status Pool::ExecScript(const base::Ctx& ctx, std::string_view sql) {
  PELTO_ASSIGN_OR_RETURN(auto c, Acquire(ctx));
  Lease lease{this, std::move(c)};
  return lease.conn->ExecScript(ctx, sql);
}

Result<std::unique_ptr<Tx>> Pool::Begin(const base::Ctx& ctx) {
  // A connection first, then the write lock, as single statements take them: the
  // holder of the write lock never waits for a connection.
  PELTO_ASSIGN_OR_RETURN(auto c, Acquire(ctx));
  Lease lease{this, std::move(c)};
  PELTO_TRY(write_lock_->Lock(ctx));
  lease.conn->set_holds_write_lock(true);
  if (auto st = lease.conn->ExecScript(ctx, "BEGIN IMMEDIATE"); !st) {
    lease.conn->set_holds_write_lock(false);
    write_lock_->Unlock();
    return Fail(st.error());
  }
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(lease.conn)));
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    base::MutexLock lock(conns_->mu);
    if (conns_->closed) return Ok();
    conns_->closed = true;
    conns_->open -= static_cast<int>(conns_->idle.size());
    closing = std::move(conns_->idle);
    conns_->idle.clear();
    conns_->cv.notify_all();
  }
  Status status = Ok();
  for (auto& c : closing) {
    auto st = c->Close();
    if (!st && status) status = st;
  }
  return status;
}

// --- Tx ---

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

Status Tx::Exec(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args) {
  if (!conn_) return Fail(kErrTxDone);
  return conn_->Run(ctx, sql, args, nullptr);
}

Status Tx::Query(const base::Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  if (!conn_) return Fail(kErrTxDone);
  return conn_->Run(ctx, sql, args, &fn);
}

Status Tx::ExecScript(const base::Ctx& ctx, std::string_view sql) {
  if (!conn_) return Fail(kErrTxDone);
  return conn_->ExecScript(ctx, sql);
}

Status Tx::Finish(bool commit) {
  if (!conn_) return Fail(kErrTxDone);
  auto conn = std::move(conn_);
  Status st = Ok();
  if (!commit && sqlite3_get_autocommit(conn->raw()) != 0) {
    // SQLite has rolled the transaction back itself (an interrupted write, a full disk):
    // the rollback asked for has happened.
  } else {
    st = conn->ExecScript(base::Ctx::Background(), commit ? "COMMIT" : "ROLLBACK");
  }
  if (!st && sqlite3_get_autocommit(conn->raw()) == 0) {
    // A failed COMMIT (a deferred foreign key, a busy reader) leaves the transaction
    // open; end it so the connection goes back to the pool clean.
    (void)conn->ExecScript(base::Ctx::Background(), "ROLLBACK");
  }
  conn->set_holds_write_lock(false);
  pool_->write_lock_->Unlock();
  pool_->Release(std::move(conn));
  return st;
}

Status Tx::Commit() { return Finish(true); }
Status Tx::Rollback() { return Finish(false); }

}  // namespace pelto::database
