// The PostgreSQL engine over libpq's asynchronous interface, so that a statement can be
// watched against its context and cancelled on the server.

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "orvane/tools/builtin/sql/engine.h"
#include "orvane/tools/builtin/sql/internal/cancel_watch.h"
#include "orvane/tools/builtin/sql/internal/values.h"

namespace pelto::orvane::tools::builtin::sql {
namespace {

// How long a cancelled statement may take to answer before the session gives up on it.
constexpr int kCancelGraceMs = 5000;
// Rows a bounded query asks the server for at a time.
constexpr std::int64_t kFetchBatch = 100;

// libpq ends its messages with a newline, so the text is trimmed before it goes into an error. A
// null connection means libpq could not allocate one, and then there is no message to read.
std::string ConnError(const PGconn* conn) {
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  return std::string(base::TrimSpace(text));
}

// Results are allocated inside libpq and have to be released with PQclear; the default delete
// would not match that allocation.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Owns one connection and passes each statement to Run, which sends it without blocking, waits on
// the socket and the context together, and collects the outcome. Query wraps its statement in a
// read-only transaction and rolls it back, while Execute runs its statement as given. Once broken_
// is set, Run refuses further statements.
class PostgresSession final : public Session {
 public:
  // Takes ownership of an established, nonblocking connection, which the destructor closes.
  explicit PostgresSession(PGconn* conn) : conn_(conn) {}
  ~PostgresSession() override { PQfinish(conn_); }

  base::Result<Rows> Query(const base::Ctx& ctx, const std::string& sql, const std::vector<std::string>& params,
                           const ReadBound& bound) override {
    if (auto begun = Run(ctx, "BEGIN READ ONLY", {}); !begun) return base::Fail(begun.error());
    // A bound counts as set when either limit differs from a default ReadBound. Without one the
    // whole result is read in a single round, with no cursor.
    const bool bounded = bound.max_rows != ReadBound{}.max_rows || bound.max_bytes != ReadBound{}.max_bytes;
    // The lambda confines the macro's early return, so a failed statement still reaches the
    // ROLLBACK below instead of leaving Query with its transaction open.
    base::Result<Rows> rows = bounded ? ReadThroughCursor(ctx, sql, bound) : [&]() -> base::Result<Rows> {
      PELTO_ASSIGN_OR_RETURN(ResultPtr result, Run(ctx, sql, params));
      return ReadRows(result.get(), {}, nullptr);
    }();
    // The transaction ends even when the caller's time is up: the session stays usable.
    [[maybe_unused]] auto rolled_back = Run(base::Ctx::Background(), "ROLLBACK", {});
    return rows;
  }

  base::Status ReleaseSessionState(const base::Ctx& ctx) override {
    // Session-level advisory locks outlive the transaction that took them, so the ROLLBACK in
    // Query does not free them.
    PELTO_TRY(Run(ctx, "SELECT pg_advisory_unlock_all()", {}));
    return base::Ok();
  }

  base::Result<std::int64_t> Execute(const base::Ctx& ctx, const std::string& sql) override {
    auto result = Run(ctx, sql, {});
    if (!result) return base::Fail(result.error());
    std::int64_t n = 0;
    // PQcmdTuples gives an empty string for a command without a row count; from_chars then parses
    // nothing and n stays 0. After an UPDATE of three rows the text is "3" and n becomes 3.
    const char* tuples = PQcmdTuples(result->get());
    std::from_chars(tuples, tuples + std::strlen(tuples), n);
    return n;
  }

 private:
  // One statement through the extended protocol, which takes exactly one statement.
  base::Result<ResultPtr> Run(const base::Ctx& ctx, const std::string& sql, const std::vector<std::string>& params) {
    if (broken_) return base::Fail("connection is no longer usable after a cancelled statement");
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    // Parameters travel as text with their types left to the server to infer, and the final 0 asks
    // for text results, which is the form ReadRows hands on. The pointers in values borrow from
    // params.
    if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0) == 0) {
      return base::Fail(ConnError(conn_));
    }
    CancelWatch watch(ctx);
    bool cancel_sent = false;
    // The first cancellation asks the server to stop the statement and lets the loops go on
    // reading its answer. A second one gives up, marks the session broken and returns the
    // context's error, or kErrCanceled if the context has none.
    auto on_cancel = [&]() -> base::Status {
      if (cancel_sent) {
        broken_ = true;
        return base::Fail(ctx.err().value_or(base::Error(base::kErrCanceled)));
      }
      cancel_sent = true;
      if (PGcancel* c = PQgetCancel(conn_)) {
        char err[256];
        // The outcome is not checked: if the request does not get through, the grace period on the
        // later waits still ends the statement.
        PQcancel(c, err, sizeof err);
        PQfreeCancel(c);
      }
      watch.Disarm();
      return base::Ok();
    };
    const int sock = PQsocket(conn_);
    // On a nonblocking connection PQflush returns 1 while part of the statement is unsent. Input
    // is watched and consumed meanwhile, because a server stuck writing its own output may stop
    // reading, and then neither side would move.
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed < 0) return base::Fail(ConnError(conn_));
      if (flushed == 0) break;
      auto wake = watch.Wait(sock, POLLIN | POLLOUT, cancel_sent ? kCancelGraceMs : -1);
      if (wake == CancelWatch::Wake::kTimeout) {
        broken_ = true;
        return base::Fail(ctx.err().value_or(base::Error(base::kErrCanceled)));
      }
      if (wake == CancelWatch::Wake::kCancelled) PELTO_TRY(on_cancel());
      if (PQconsumeInput(conn_) == 0) return base::Fail(ConnError(conn_));
    }
    ResultPtr last;
    ResultPtr failed;
    // Results are drained until PQgetResult returns null, even after an error, because libpq
    // accepts no new command before that. A cancelled statement thus normally ends as an ordinary
    // server error and leaves the connection usable.
    for (;;) {
      while (PQisBusy(conn_) != 0) {
        auto wake = watch.Wait(sock, POLLIN, cancel_sent ? kCancelGraceMs : -1);
        if (wake == CancelWatch::Wake::kTimeout) {
          broken_ = true;
          return base::Fail(ctx.err().value_or(base::Error(base::kErrCanceled)));
        }
        if (wake == CancelWatch::Wake::kCancelled) {
          PELTO_TRY(on_cancel());
          continue;
        }
        if (PQconsumeInput(conn_) == 0) return base::Fail(ConnError(conn_));
      }
      ResultPtr r(PQgetResult(conn_));
      if (!r) break;
      const auto status = PQresultStatus(r.get());
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
        // The first error is kept, so a later one cannot hide the cause.
        if (!failed) failed = std::move(r);
      } else {
        last = std::move(r);
      }
    }
    if (failed) return base::Fail(std::string(base::TrimSpace(PQresultErrorMessage(failed.get()))));
    if (!last) return base::Fail(ConnError(conn_));
    return last;
  }

  // The rows of a result; with `sizes`, each row's size as ReadBound counts it.
  static Rows ReadRows(const PGresult* r, const ReadBound&, std::vector<std::size_t>* sizes) {
    Rows rows;
    const int ncols = PQnfields(r);
    const int nrows = PQntuples(r);
    rows.columns.reserve(ncols);
    for (int c = 0; c < ncols; ++c) rows.columns.emplace_back(PQfname(r, c));
    rows.values.reserve(nrows);
    for (int i = 0; i < nrows; ++i) {
      std::vector<base::Json> row;
      row.reserve(ncols);
      std::size_t size = 0;
      for (int c = 0; c < ncols; ++c) {
        // The column name is charged for each row, even for a null. A column "id" holding "42"
        // adds 2 + 2 + kBoundValueOverhead.
        size += rows.columns[c].size() + kBoundValueOverhead;
        // PQgetvalue returns an empty string for a null, so only this test tells the two apart.
        if (PQgetisnull(r, i, c) != 0) {
          row.emplace_back(nullptr);
        } else {
          size += static_cast<std::size_t>(PQgetlength(r, i, c));
          row.push_back(PostgresValue(PQftype(r, c), std::string_view(PQgetvalue(r, i, c), PQgetlength(r, i, c))));
        }
      }
      if (sizes != nullptr) sizes->push_back(size);
      rows.values.push_back(std::move(row));
    }
    return rows;
  }

  // A query read through a cursor in batches, so the server sends no more than the bound
  // lets through (plus one batch at most), whatever LIMIT the statement carries.
  base::Result<Rows> ReadThroughCursor(const base::Ctx& ctx, const std::string& sql, const ReadBound& bound) {
    // A cursor without HOLD exists only inside a transaction, so this must run after the BEGIN in
    // Query, whose ROLLBACK also closes it.
    PELTO_TRY(Run(ctx, "DECLARE pelto_rows NO SCROLL CURSOR FOR " + sql, {}));
    Rows out;
    std::size_t bytes = 0;
    for (bool first = true;; first = false) {
      const auto have = static_cast<std::int64_t>(out.values.size());
      // One row past the bound tells whether the result goes on.
      const std::int64_t want = bound.max_rows - have >= kFetchBatch ? kFetchBatch : bound.max_rows - have + 1;
      PELTO_ASSIGN_OR_RETURN(ResultPtr result, Run(ctx, fmt::format("FETCH FORWARD {} FROM pelto_rows", want), {}));
      std::vector<std::size_t> sizes;
      Rows batch = ReadRows(result.get(), bound, &sizes);
      // Columns come from the first batch, so they are set even when the query has no rows.
      if (first) out.columns = std::move(batch.columns);
      for (std::size_t i = 0; i < batch.values.size(); ++i) {
        if (static_cast<std::int64_t>(out.values.size()) >= bound.max_rows) {
          out.cut = Rows::Cut::kRows;
          return out;
        }
        // Subtracting cannot wrap, because bytes never exceeds max_bytes. A first row that is too
        // large on its own gives an empty result marked kBytes.
        if (sizes[i] > bound.max_bytes - bytes) {
          out.cut = Rows::Cut::kBytes;
          return out;
        }
        bytes += sizes[i];
        out.values.push_back(std::move(batch.values[i]));
      }
      // A batch shorter than asked for means the cursor is exhausted, so cut is left as it was.
      // Moving rows out does not change the size of batch.values.
      if (static_cast<std::int64_t>(batch.values.size()) < want) return out;
    }
  }

  PGconn* conn_;
  // Set when a cancelled statement gets no answer in time or is cancelled again. Its results may
  // still be pending then, so the connection cannot take another statement.
  bool broken_ = false;
};

// Holds no state of its own; each Connect opens a separate connection and hands it to the session
// it returns.
class PostgresEngine final : public Engine {
 public:
  base::Result<std::unique_ptr<Session>> Connect(const base::Ctx& ctx, const ConnectOptions& o) override {
    const std::string port = std::to_string(o.port);
    // Session settings travel as server options; the schema passed the identifier rule,
    // so it needs no quoting there.
    std::string options = "-c DateStyle=ISO,YMD";
    // This only sets the session's default, while Query asks for a read-only transaction
    // explicitly. Execute depends on this setting.
    if (o.read_only) options += " -c default_transaction_read_only=on";
    if (!o.schema.empty()) options += " -c search_path=" + o.schema;
    // The two lists are matched by position and must both end in a null pointer, so an entry added
    // to one needs its partner in the other.
    std::vector<const char*> keys = {"host",    "port",           "dbname",   "user",
                                     "options", "client_encoding", "connect_timeout", "fallback_application_name"};
    std::vector<const char*> values = {o.host.c_str(), port.c_str(), o.database.c_str(), o.user.c_str(),
                                       options.c_str(), "UTF8",      "10",               "pelto"};
    if (!o.password.empty()) {
      keys.push_back("password");
      values.push_back(o.password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The 0 keeps libpq from expanding dbname, so a database name containing "=" is not read as a
    // connection string.
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
      // The message lives in the connection, so it is copied before PQfinish frees it. PQfinish
      // accepts null.
      std::string err = ConnError(conn);
      PQfinish(conn);
      return base::Fail(std::move(err));
    }
    CancelWatch watch(ctx);
    // libpq wants the first wait to be for writing, as though PQconnectPoll had just asked for it.
    for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        std::string err = ConnError(conn);
        PQfinish(conn);
        return base::Fail(std::move(err));
      }
      // The socket is asked for on each round because libpq may replace it while connecting, for
      // instance when it tries another address.
      const auto wake = watch.Wait(PQsocket(conn), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, -1);
      if (wake == CancelWatch::Wake::kCancelled) {
        PQfinish(conn);
        return base::Fail(ctx.err().value_or(base::Error(base::kErrCanceled)));
      }
      st = PQconnectPoll(conn);
    }
    // Without this, sending a large statement could block inside libpq, where Run could not notice
    // a cancellation.
    if (PQsetnonblocking(conn, 1) != 0) {
      std::string err = ConnError(conn);
      PQfinish(conn);
      return base::Fail(std::move(err));
    }
    return std::unique_ptr<Session>(std::make_unique<PostgresSession>(conn));
  }
};

}  // namespace

base::Result<std::shared_ptr<Engine>> NewPostgresEngine() {
  // Sessions are used from many threads; a libpq built without thread safety cannot serve.
  if (PQisthreadsafe() == 0) return base::Fail("libpq was built without thread safety");
  return std::shared_ptr<Engine>(std::make_shared<PostgresEngine>());
}

}  // namespace pelto::orvane::tools::builtin::sql
