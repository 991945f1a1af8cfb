/*
 * Carries out what a page asks for through the binder: desktop notifications, a log level, SQL on
 * an in-memory database and a key-value map. The BindService overloads register methods by name,
 * and a page's call then reaches them with its JSON arguments turned into parameters. The level,
 * the database pool and the map each sit behind a mutex of their own, so work on one never waits
 * for another. SQL calls hold their lock only to copy the pool pointer, and translate values
 * between JSON and SQLite on the way in and out. Open has to succeed before Execute or Select can
 * do anything but fail.
 */
#include "shell/services.h"

#include <cstdint>
#include <cstdlib>
#include <map>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/task.h"
#include "database/sqlite.h"

namespace pelto::shell {
namespace {

// Given to each notify-send as its limit, so a stuck one does not keep its background task for the
// life of the service.
constexpr auto kNotifyLimit = std::chrono::seconds(10);

// Looks only at whether a variable is set, even to an empty string; no connection to a display is
// tried.
bool DesktopSession() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

// The page's values as SQLite's: booleans as 0/1, lists and objects as their JSON text.
std::vector<database::Value> ToValues(const std::vector<base::Json>& args) {
  // Order and count are kept, one value per placeholder, so a wrong count is left for the database
  // to report.
  std::vector<database::Value> out;
  out.reserve(args.size());
  for (const auto& v : args) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_boolean()) {
      out.emplace_back(std::int64_t{v.get<bool>() ? 1 : 0});
    } else if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      // Takes signed integers and unsigned ones up to INT64_MAX. A larger one would turn negative
      // here, so 9223372036854775809 goes on to the double branch and is rounded to
      // 9223372036854775808.
      out.emplace_back(v.get<std::int64_t>());
    } else if (v.is_number()) {
      out.emplace_back(v.get<double>());
    } else if (v.is_string()) {
      out.emplace_back(v.get<std::string>());
    } else {
      // The text is not turned back on reading: a list bound here comes out of Select as a string
      // that the page must parse.
      out.emplace_back(base::Dump(v));
    }
  }
  return out;
}

// Rewrites only the count mismatch, for instance "the statement takes 1 values, 0 given"; other
// errors, such as SQLite's syntax messages, pass unchanged.
base::Error Reworded(const base::Error& e) {
  if (const auto* n = e.As<database::ArgumentCountMismatch>()) {
    return base::Error(fmt::format("the statement takes {} values, {} given", n->want, n->got));
  }
  return e;
}

}  // namespace

struct NotificationService::Waits {
  base::TaskGroup tasks;
};

NotificationService::NotificationService() : waits_(std::make_unique<Waits>()) {}
// Defined here because unique_ptr needs the complete Waits to delete it, and the header only
// declares that type.
NotificationService::~NotificationService() = default;

// Ok means that notify-send was started or that there was nothing to show it with. Its exit status
// is not looked at.
base::Status NotificationService::SendNotification(NotificationOptions options) {
  if (!DesktopSession() || !base::ProgramExists("notify-send")) return base::Ok();
  std::string summary = options.title;
  // The subtitle becomes the first line of the body: "Inbox" and "2 new" give "Inbox\n2 new".
  // Without one, no blank line is left at the top.
  std::string body = options.subtitle.empty() ? options.body : options.subtitle + "\n" + options.body;
  // The "--" ends the options, so a title such as "-u" is shown as text.
  auto child = base::Child::Start(waits_->tasks.ctx(),
                                  {.args = {"notify-send", "--app-name=Pelto", "--", summary, body},
                                   .output = base::ProcessOutput::Discard(),
                                   .error_output = base::ProcessOutput::Discard(),
                                   .limit = kNotifyLimit});
  if (!child) return base::Fail("failed to show the notification");
  // The call answers at once; the wait (and the end of a notify-send that hangs on a
  // missing notification daemon) happens in the background.
  waits_->tasks.Go("notification", [owned = std::make_shared<base::Child>(std::move(*child))](const base::Ctx&) { owned->Wait(); });
  return base::Ok();
}

struct LogService::Level {
  mutable base::Mutex mu;
  std::string level PELTO_GUARDED_BY(mu) = "info";
};

LogService::LogService() : level_(std::make_unique<Level>()) {}
LogService::~LogService() = default;

base::Status LogService::SetLogLevel(std::string level) {
  // The match is exact, so "Info" and "warn" are refused, and a refused name leaves the stored
  // level as it was.
  if (level != "debug" && level != "info" && level != "warning" && level != "error") {
    return base::Fail(fmt::format("unknown log level: {}", level));
  }
  base::MutexLock lock(level_->mu);
  level_->level = std::move(level);
  return base::Ok();
}

std::string LogService::GetLogLevel() const {
  base::MutexLock lock(level_->mu);
  return level_->level;
}

// A null pool is the closed state, before Open and after Close alike. The pointer is shared so
// that a statement under way keeps the pool object alive when Close drops this reference.
struct SQLiteService::Connection {
  mutable base::Mutex mu;
  std::shared_ptr<database::Pool> pool PELTO_GUARDED_BY(mu);
};

SQLiteService::SQLiteService() : db_(std::make_unique<Connection>()) {}
// A destructor cannot return the status, so it is dropped. After an earlier Close this one finds
// no pool and does nothing.
SQLiteService::~SQLiteService() { (void)Close(); }

base::Status SQLiteService::Open() {
  // Held for the whole opening, so two threads cannot each create a database; the second finds the
  // first one's pool.
  base::MutexLock lock(db_->mu);
  if (db_->pool) return base::Ok();
  auto pool = database::Pool::Open(":memory:", database::PoolOptions{.max_connections = 1,
                                                                      .busy_timeout = std::chrono::milliseconds(10000),
                                                                      .functions = {},
                                                                      .foreign_keys = false,
                                                                      .untrusted_statements = true});
  // The pool is stored only on success, so after a failure the service stays closed and Open can
  // be called again.
  if (!pool) return base::Fail(fmt::format("failed to open the in-memory database: {}", pool.error().message()));
  db_->pool = std::move(*pool);
  return base::Ok();
}

base::Status SQLiteService::Close() {
  std::shared_ptr<database::Pool> db;
  {
    base::MutexLock lock(db_->mu);
    // Moving out leaves the member null, so new calls see a closed database at once, while the
    // pool itself is closed outside the lock.
    db = std::move(db_->pool);
  }
  return db ? db->Close() : base::Ok();
}

std::shared_ptr<database::Pool> SQLiteService::Db() const {
  base::MutexLock lock(db_->mu);
  return db_->pool;
}

base::Result<ExecuteResult> SQLiteService::Execute(const base::Ctx& ctx, std::string query, std::vector<base::Json> args) {
  auto db = Db();
  if (!db) return base::Fail("database is not open");
  auto values = ToValues(args);
  auto r = db->Execute(ctx, query, values);
  if (!r) return base::Fail(Reworded(r.error()));
  // Inserting two rows into an empty table with an INTEGER PRIMARY KEY gives 2 for both fields.
  return ExecuteResult{.rows_affected = r->rows_affected, .last_insert_id = r->last_insert_id};
}

base::Result<std::vector<base::Json>> SQLiteService::Select(const base::Ctx& ctx, std::string query,
                                                            std::vector<base::Json> args) {
  auto db = Db();
  if (!db) return base::Fail("database is not open");
  auto values = ToValues(args);
  std::vector<base::Json> rows;
  // Every row is collected in memory before the answer goes out, so a big result is bounded only
  // by the query itself. If the query fails partway, the rows gathered so far are dropped.
  auto st = db->Query(ctx, query, values, [&](const database::Row& r) -> base::Result<bool> {
    base::Json row = base::Json::object();
    for (int c = 0, n = r.ColumnCount(); c < n; ++c) {
      // The name is the key, so columns that share one overwrite each other: SELECT 1 AS a, 2 AS a
      // yields {"a":2}. An alias keeps both.
      std::string name(r.Name(c));
      auto v = r.Get(c);
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        row[name] = *i;
      } else if (auto* d = std::get_if<double>(&v)) {
        row[name] = *d;
      } else if (auto* t = std::get_if<std::string>(&v)) {
        row[name] = std::move(*t);
      } else if (auto* b = std::get_if<base::Bytes>(&v)) {
        // JSON has no byte type. Passed back as an argument, this text is bound as text and not as
        // the original blob.
        row[name] = base::Base64Encode(*b);
      } else {
        row[name] = nullptr;
      }
    }
    rows.push_back(std::move(row));
    return true;
  });
  if (!st) return base::Fail(Reworded(st.error()));
  return rows;
}

struct KeyValueStore::Values {
  mutable base::Mutex mu;
  std::map<std::string, base::Json> by_key PELTO_GUARDED_BY(mu);
};

KeyValueStore::KeyValueStore() : values_(std::make_unique<Values>()) {}
KeyValueStore::~KeyValueStore() = default;

base::Json KeyValueStore::Get(std::string key) const {
  base::MutexLock lock(values_->mu);
  auto it = values_->by_key.find(key);
  // A stored null and an absent key look the same here; Keys tells them apart.
  return it == values_->by_key.end() ? base::Json(nullptr) : it->second;
}

void KeyValueStore::Set(std::string key, base::Json value) {
  base::MutexLock lock(values_->mu);
  values_->by_key[std::move(key)] = std::move(value);
}

void KeyValueStore::Delete(std::string key) {
  base::MutexLock lock(values_->mu);
  values_->by_key.erase(key);
}

std::vector<std::string> KeyValueStore::Keys() const {
  base::MutexLock lock(values_->mu);
  std::vector<std::string> out;
  // A snapshot: another thread may delete a listed key before the caller reads it.
  for (const auto& [k, v] : values_->by_key) out.push_back(k);
  return out;
}

void KeyValueStore::Clear() {
  base::MutexLock lock(values_->mu);
  values_->by_key.clear();
}

void BindService(binder::Binder& b, NotificationService* s) {
  // The binder is handed a plain pointer, so the service must outlive the calls made through it.
  b.Service("pelto/shell.NotificationService", s)
      .Method("SendNotification", &NotificationService::SendNotification)
      .Method("RequestNotificationAuthorization", &NotificationService::RequestNotificationAuthorization)
      .Method("CheckNotificationAuthorization", &NotificationService::CheckNotificationAuthorization);
  // Constant answers; sending starts a process and stays with the workers.
  b.MarkNonBlocking("pelto/shell.NotificationService.RequestNotificationAuthorization");
  b.MarkNonBlocking("pelto/shell.NotificationService.CheckNotificationAuthorization");
}

void BindService(binder::Binder& b, LogService* s) {
  b.Service("pelto/shell.LogService", s)
      .Method("Debug", &LogService::Debug)
      .Method("Info", &LogService::Info)
      .Method("Warning", &LogService::Warning)
      .Method("Error", &LogService::Error)
      .Method("SetLogLevel", &LogService::SetLogLevel)
      .Method("GetLogLevel", &LogService::GetLogLevel);
  // The level is a field behind a lock nothing holds for long; the writing methods log,
  // which is I/O, and stay with the workers.
  b.MarkNonBlocking("pelto/shell.LogService.SetLogLevel");
  // Marking goes by name, so this string must match the service and method names registered above.
  b.MarkNonBlocking("pelto/shell.LogService.GetLogLevel");
}

void BindService(binder::Binder& b, SQLiteService* s) {
  // Neither method is marked non-blocking, since a statement can run long. Open and Close are not
  // bound, which leaves the database's lifetime to the program.
  b.Service("pelto/shell.SQLiteService", s)
      .Method("Execute", &SQLiteService::Execute)
      .Method("Select", &SQLiteService::Select);
}

void BindService(binder::Binder& b, KeyValueStore* s) {
  b.Service("pelto/shell.KeyValueStore", s)
      .Method("Get", &KeyValueStore::Get)
      .Method("Set", &KeyValueStore::Set)
      .Method("Delete", &KeyValueStore::Delete)
      .Method("Keys", &KeyValueStore::Keys)
      .Method("Clear", &KeyValueStore::Clear);
  // A map in memory, each method one short step under its lock.
  for (const char* m : {"Get", "Set", "Delete", "Keys", "Clear"}) {
    b.MarkNonBlocking(fmt::format("pelto/shell.KeyValueStore.{}", m));
  }
}

// Registers nothing, but lets a FileServer go through the same binding call as the other services.
void BindService(binder::Binder&, FileServer*) {}

}  // namespace pelto::shell
