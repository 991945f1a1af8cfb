// The MySQL engine over MariaDB Connector/C's non-blocking interface, so that a statement
// can be watched against its context; a cancelled statement is stopped with KILL QUERY
// from a second connection, the protocol's only way.

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane/tools/builtin/sql/engine.h"
#include "orvane/tools/builtin/sql/internal/cancel_watch.h"
#include "orvane/tools/builtin/sql/internal/values.h"

namespace pelto::orvane::tools::builtin::sql {
namespace {

constexpr int kCancelGraceMs = 5000;
constexpr unsigned kKillConnectTimeoutS = 5;
constexpr unsigned kBinaryCharset = 63;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Applies the options every connection of a session shares: character set, connect
// limit, TLS by ssl_mode, and the [client] group of the user's option file when no
// password is given.
base::Status Configure(MYSQL* m, const ConnectOptions& o, unsigned connect_timeout_s) {
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout_s);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (o.password.empty()) mysql_options(m, MYSQL_READ_DEFAULT_GROUP, "client");
  const std::string mode = Lower(o.ssl_mode);
  my_bool on = 1;
  // This connector's "enforce" switch asks for TLS but falls back to plain text when the
  // server offers none: that is "preferred". Only certificate verification makes TLS a
  // condition, so "required" is checked after the handshake (TlsRequired).
  if (mode == "" || mode == "preferred" || mode == "required") {
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  } else if (mode == "verify_ca" || mode == "verify_identity") {
    // The connector checks the chain and the host name together.
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  } else if (mode != "disabled") {
    return base::Fail(fmt::format(
        "invalid ssl_mode '{}': use disabled, preferred, required, verify_ca or verify_identity", o.ssl_mode));
  }
  return base::Ok();
}

bool TlsRequired(const ConnectOptions& o) { return Lower(o.ssl_mode) == "required"; }

// Connect arguments: with a socket the host is left to the connector and the port unused.
const char* HostArg(const ConnectOptions& o) { return o.socket.empty() ? o.host.c_str() : nullptr; }
const char* SocketArg(const ConnectOptions& o) { return o.socket.empty() ? nullptr : o.socket.c_str(); }
const char* PasswordArg(const ConnectOptions& o) { return o.password.empty() ? nullptr : o.password.c_str(); }
unsigned PortArg(const ConnectOptions& o) { return o.socket.empty() ? static_cast<unsigned>(o.port) : 0; }

MySQLKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return (f.flags & UNSIGNED_FLAG) != 0 ? MySQLKind::kUnsigned : MySQLKind::kSigned;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return MySQLKind::kFloat;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return MySQLKind::kDecimal;
    case MYSQL_TYPE_BIT: return MySQLKind::kBit;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return MySQLKind::kDate;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return MySQLKind::kDateTime;
    case MYSQL_TYPE_JSON: return MySQLKind::kJson;
    default: return MySQLKind::kText;
  }
}

class MySQLSession final : public Session {
 public:
  MySQLSession(MYSQL* m, ConnectOptions options) : m_(m), options_(std::move(options)) {}
  ~MySQLSession() override { mysql_close(m_); }

  // Drives one non-blocking call to its end: `status` is what its _start returned,
  // `cont` calls its _cont with the events that happened and returns the new status.
  // On cancellation the running statement is killed and the call is awaited for a
  // while longer, so the server's own error text reaches the caller.
  template <typename Cont>
  base::Status Await(const base::Ctx& ctx, CancelWatch& watch, int status, Cont cont) {
    bool cancel_sent = false;
    auto grace_end = std::chrono::steady_clock::time_point::max();
    while (status != 0) {
      short events = 0;
      if ((status & MYSQL_WAIT_READ) != 0) events |= POLLIN;
      if ((status & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
      if ((status & MYSQL_WAIT_EXCEPT) != 0) events |= POLLPRI;
      int timeout = (status & MYSQL_WAIT_TIMEOUT) != 0 ? static_cast<int>(mysql_get_timeout_value_ms(m_)) : -1;
      bool grace_bound = false;
      if (cancel_sent) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - std::chrono::steady_clock::now());
        const int left_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        if (timeout < 0 || left_ms < timeout) {
          timeout = left_ms;
          grace_bound = true;
        }
      }
      const auto wake = watch.Wait(static_cast<int>(mysql_get_socket(m_)), events, timeout);
      if (wake == CancelWatch::Wake::kCancelled) {
        cancel_sent = true;
        grace_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelGraceMs);
        watch.Disarm();
        KillRunningQuery();
        continue;
      }
      if (wake == CancelWatch::Wake::kTimeout && grace_bound) {
        broken_ = true;
        return base::Fail(ctx.err().value_or(base::Error(base::kErrCanceled)));
      }
      status = cont(wake == CancelWatch::Wake::kTimeout ? MYSQL_WAIT_TIMEOUT : (status & ~MYSQL_WAIT_TIMEOUT));
    }
    return base::Ok();
  }

  base::Status Statement(const base::Ctx& ctx, const std::string& sql, MYSQL_RES** result) {
    if (broken_) return base::Fail("connection is no longer usable after a cancelled statement");
    CancelWatch watch(ctx);
    int err = 0;
    int status = mysql_real_query_start(&err, m_, sql.data(), sql.size());
    PELTO_TRY(Await(ctx, watch, status, [&](int ready) { return mysql_real_query_cont(&err, m_, ready); }));
    if (err != 0) return base::Fail(std::string(mysql_error(m_)));
    MYSQL_RES* res = nullptr;
    if (mysql_field_count(m_) > 0) {
      status = mysql_store_result_start(&res, m_);
      PELTO_TRY(Await(ctx, watch, status, [&](int ready) { return mysql_store_result_cont(&res, m_, ready); }));
      if (res == nullptr) return base::Fail(std::string(mysql_error(m_)));
    }
    if (result != nullptr) {
      *result = res;
    } else if (res != nullptr) {
      mysql_free_result(res);
    }
    return base::Ok();
  }

  base::Result<Rows> Query(const base::Ctx& ctx, const std::string& sql, const std::vector<std::string>& params,
                           const ReadBound& bound) override {
    PELTO_TRY(Statement(ctx, "START TRANSACTION READ ONLY", nullptr));
    const bool bounded = bound.max_rows != ReadBound{}.max_rows || bound.max_bytes != ReadBound{}.max_bytes;
    auto rows = bounded ? StreamedQuery(ctx, sql, bound) : params.empty() ? PlainQuery(ctx, sql) : BoundQuery(ctx, sql, params);
    // The transaction ends even when the caller's time is up: the session stays usable.
    [[maybe_unused]] auto rolled_back = Statement(base::Ctx::Background(), "ROLLBACK", nullptr);
    return rows;
  }

  base::Result<std::int64_t> Execute(const base::Ctx& ctx, const std::string& sql) override {
    PELTO_TRY(Statement(ctx, sql, nullptr));
    return static_cast<std::int64_t>(mysql_affected_rows(m_));
  }

  base::Status ReleaseSessionState(const base::Ctx& ctx) override {
    return Statement(ctx, "SELECT RELEASE_ALL_LOCKS()", nullptr);
  }

 private:
  // A query whose rows are read as the server streams them, up to the bound; when the
  // result goes on past it, the statement is stopped on the server (KILL QUERY) and the
  // rest, no more than was already under way, is read off the connection and dropped.
  base::Result<Rows> StreamedQuery(const base::Ctx& ctx, const std::string& sql, const ReadBound& bound) {
    if (broken_) return base::Fail("connection is no longer usable after a cancelled statement");
    CancelWatch watch(ctx);
    int err = 0;
    int status = mysql_real_query_start(&err, m_, sql.data(), sql.size());
    PELTO_TRY(Await(ctx, watch, status, [&](int ready) { return mysql_real_query_cont(&err, m_, ready); }));
    if (err != 0) return base::Fail(std::string(mysql_error(m_)));
    Rows rows;
    if (mysql_field_count(m_) == 0) return rows;
    MYSQL_RES* res = mysql_use_result(m_);
    if (res == nullptr) return base::Fail(std::string(mysql_error(m_)));
    const unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<MySQLKind> kinds;
    for (unsigned c = 0; c < n; ++c) {
      rows.columns.emplace_back(fields[c].name, fields[c].name_length);
      kinds.push_back(KindOf(fields[c]));
    }
    std::size_t bytes = 0;
    base::Status failed = base::Ok();
    for (;;) {
      MYSQL_ROW row = nullptr;
      status = mysql_fetch_row_start(&row, res);
      failed = Await(ctx, watch, status, [&](int ready) { return mysql_fetch_row_cont(&row, res, ready); });
      if (!failed) break;
      if (row == nullptr) {
        if (mysql_errno(m_) != 0) failed = base::Fail(std::string(mysql_error(m_)));
        break;
      }
      if (static_cast<std::int64_t>(rows.values.size()) >= bound.max_rows) {
        rows.cut = Rows::Cut::kRows;
        break;
      }
      const unsigned long* lengths = mysql_fetch_lengths(res);
      std::size_t size = 0;
      for (unsigned c = 0; c < n; ++c) size += rows.columns[c].size() + kBoundValueOverhead + (row[c] ? lengths[c] : 0);
      if (size > bound.max_bytes - bytes) {
        rows.cut = Rows::Cut::kBytes;
        break;
      }
      bytes += size;
      std::vector<base::Json> values;
      values.reserve(n);
      for (unsigned c = 0; c < n; ++c) {
        if (row[c] == nullptr) {
          values.emplace_back(nullptr);
        } else {
          values.push_back(MySQLValue(kinds[c], std::string_view(row[c], lengths[c])));
        }
      }
      rows.values.push_back(std::move(values));
    }
    if (failed && rows.cut != Rows::Cut::kNone) KillRunningQuery();
    // Freeing a streamed result reads what is left of it; bounded like a cancelled call.
    auto [limited, cancel] = base::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(kCancelGraceMs));
    CancelWatch drain_watch(limited);
    if (auto drained = Await(limited, drain_watch, mysql_free_result_start(res),
                             [&](int ready) { return mysql_free_result_cont(res, ready); });
        !drained) {
      // The connection is left mid-result; it cannot run another statement. The result
      // stays allocated with it rather than be freed by a blocking read.
      broken_ = true;
    }
    cancel();
    if (!failed) return base::Fail(failed.error());
    return rows;
  }

  base::Result<Rows> PlainQuery(const base::Ctx& ctx, const std::string& sql) {
    MYSQL_RES* res = nullptr;
    PELTO_TRY(Statement(ctx, sql, &res));
    Rows rows;
    if (res == nullptr) return rows;
    const unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<MySQLKind> kinds;
    for (unsigned c = 0; c < n; ++c) {
      rows.columns.emplace_back(fields[c].name, fields[c].name_length);
      kinds.push_back(KindOf(fields[c]));
    }
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<base::Json> values;
      values.reserve(n);
      for (unsigned c = 0; c < n; ++c) {
        if (row[c] == nullptr) {
          values.emplace_back(nullptr);
        } else {
          values.push_back(MySQLValue(kinds[c], std::string_view(row[c], lengths[c])));
        }
      }
      rows.values.push_back(std::move(values));
    }
    mysql_free_result(res);
    return rows;
  }

  // A statement with text parameters bound to its "?" placeholders; every column is
  // read as text (the callers ask the information schema, whose columns are all text).
  base::Result<Rows> BoundQuery(const base::Ctx& ctx, const std::string& sql, const std::vector<std::string>& params) {
    if (broken_) return base::Fail("connection is no longer usable after a cancelled statement");
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st == nullptr) return base::Fail(std::string(mysql_error(m_)));
    struct Closer {
      MYSQL_STMT* st;
      ~Closer() { mysql_stmt_close(st); }
    } closer{st};
    auto stmt_error = [&] { return base::Fail(std::string(mysql_stmt_error(st))); };
    CancelWatch watch(ctx);
    int err = 0;
    int status = mysql_stmt_prepare_start(&err, st, sql.data(), sql.size());
    PELTO_TRY(Await(ctx, watch, status, [&](int ready) { return mysql_stmt_prepare_cont(&err, st, ready); }));
    if (err != 0) return stmt_error();
    std::vector<MYSQL_BIND> in(params.size());
    std::vector<unsigned long> in_lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      in_lengths[i] = params[i].size();
      in[i].buffer_type = MYSQL_TYPE_STRING;
      in[i].buffer = const_cast<char*>(params[i].data());
      in[i].buffer_length = params[i].size();
      in[i].length = &in_lengths[i];
    }
    if (mysql_stmt_bind_param(st, in.data()) != 0) return stmt_error();
    my_bool update_max = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    status = mysql_stmt_execute_start(&err, st);
    PELTO_TRY(Await(ctx, watch, status, [&](int ready) { return mysql_stmt_execute_cont(&err, st, ready); }));
    if (err != 0) return stmt_error();
    status = mysql_stmt_store_result_start(&err, st);
    PELTO_TRY(Await(ctx, watch, status, [&](int ready) { return mysql_stmt_store_result_cont(&err, st, ready); }));
    if (err != 0) return stmt_error();

    Rows rows;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (meta == nullptr) return rows;
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> buffers(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    std::vector<MYSQL_BIND> out(n);
    for (unsigned c = 0; c < n; ++c) {
      rows.columns.emplace_back(fields[c].name, fields[c].name_length);
      buffers[c].resize(fields[c].max_length + 1);
      out[c].buffer_type = MYSQL_TYPE_STRING;
      out[c].buffer = buffers[c].data();
      out[c].buffer_length = buffers[c].size();
      out[c].length = &lengths[c];
      out[c].is_null = &nulls[c];
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st, out.data()) != 0) return stmt_error();
    for (int rc = mysql_stmt_fetch(st); rc == 0 || rc == MYSQL_DATA_TRUNCATED; rc = mysql_stmt_fetch(st)) {
      std::vector<base::Json> values;
      for (unsigned c = 0; c < n; ++c) {
        if (nulls[c] != 0) {
          values.emplace_back(nullptr);
        } else {
          values.emplace_back(std::string(buffers[c].data(), std::min<std::size_t>(lengths[c], buffers[c].size())));
        }
      }
      rows.values.push_back(std::move(values));
    }
    return rows;
  }

  // Asks the server, over a connection of its own, to stop this session's statement.
  void KillRunningQuery() {
    MYSQL* k = mysql_init(nullptr);
    if (k == nullptr) return;
    if (Configure(k, options_, kKillConnectTimeoutS) &&
        mysql_real_connect(k, HostArg(options_), options_.user.c_str(), PasswordArg(options_),
                           options_.database.c_str(), PortArg(options_), SocketArg(options_), 0) != nullptr) {
      const std::string kill = fmt::format("KILL QUERY {}", mysql_thread_id(m_));
      mysql_real_query(k, kill.data(), kill.size());
    }
    mysql_close(k);
  }

  MYSQL* m_;
  const ConnectOptions options_;
  bool broken_ = false;
};

class MySQLEngine final : public Engine {
 public:
  base::Result<std::unique_ptr<Session>> Connect(const base::Ctx& ctx, const ConnectOptions& o) override {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return base::Fail("out of memory");
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    if (auto st = Configure(m, o, 10); !st) {
      mysql_close(m);
      return base::Fail(st.error());
    }
    auto session = std::make_unique<MySQLSession>(m, o);
    CancelWatch watch(ctx);
    MYSQL* ret = nullptr;
    // No CLIENT_MULTI_STATEMENTS: every call carries exactly one statement.
    int status = mysql_real_connect_start(&ret, m, HostArg(o), o.user.c_str(), PasswordArg(o), o.database.c_str(),
                                          PortArg(o), SocketArg(o), 0);
    while (status != 0) {
      short events = 0;
      if ((status & MYSQL_WAIT_READ) != 0) events |= POLLIN;
      if ((status & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
      const int timeout = (status & MYSQL_WAIT_TIMEOUT) != 0 ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1;
      const auto wake = watch.Wait(static_cast<int>(mysql_get_socket(m)), events, timeout);
      if (wake == CancelWatch::Wake::kCancelled) return base::Fail(ctx.err().value_or(base::Error(base::kErrCanceled)));
      status = mysql_real_connect_cont(&ret, m,
                                       wake == CancelWatch::Wake::kTimeout ? MYSQL_WAIT_TIMEOUT : (status & ~MYSQL_WAIT_TIMEOUT));
    }
    if (ret == nullptr) return base::Fail(std::string(mysql_error(m)));
    if (TlsRequired(o) && mysql_get_ssl_cipher(m) == nullptr) {
      return base::Fail("TLS/SSL error: SSL is required, but the server does not support it");
    }
    if (o.read_only) PELTO_TRY(session->Statement(ctx, "SET SESSION TRANSACTION READ ONLY", nullptr));
    return std::unique_ptr<Session>(std::move(session));
  }
};

}  // namespace

base::Result<std::shared_ptr<Engine>> NewMySQLEngine() {
  // Initialise once, before any thread makes a connection.
  static const int init = mysql_library_init(0, nullptr, nullptr);
  if (init != 0) return base::Fail("failed to initialise the MySQL client library");
  return std::shared_ptr<Engine>(std::make_shared<MySQLEngine>());
}

}  // namespace pelto::orvane::tools::builtin::sql
