#include "shell/services.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <sqlite3.h>

#include "base/task.h"

extern char** environ;

namespace pelto::shell {
namespace {

bool DesktopSession() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

base::Status Bind(sqlite3_stmt* stmt, const std::vector<base::Json>& args) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<int>(args.size()) != expected) {
    return base::Fail(fmt::format("the statement takes {} values, {} given", expected, args.size()));
  }
  for (int i = 0; i < expected; ++i) {
    const auto& v = args[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int(stmt, i + 1, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer()) {
      rc = sqlite3_bind_int64(stmt, i + 1, v.get<std::int64_t>());
    } else if (v.is_number()) {
      rc = sqlite3_bind_double(stmt, i + 1, v.get<double>());
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(stmt, i + 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      std::string s = base::Dump(v);
      rc = sqlite3_bind_text(stmt, i + 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return base::Fail(fmt::format("failed to bind value {}: {}", i + 1, sqlite3_errstr(rc)));
  }
  return base::Ok();
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

}  // namespace

base::Status NotificationService::SendNotification(NotificationOptions options) {
  if (!DesktopSession() || !OnPath("notify-send")) return base::Ok();
  std::string summary = options.title;
  std::string body = options.subtitle.empty() ? options.body : options.subtitle + "\n" + options.body;
  std::vector<std::string> argv_s = {"notify-send", "--app-name=Pelto", "--", summary, body};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "notify-send", nullptr, nullptr, argv.data(), environ) != 0) {
    return base::Fail("failed to show the notification");
  }
  base::Detach("notification", [pid] { ::waitpid(pid, nullptr, 0); });
  return base::Ok();
}

base::Status LogService::SetLogLevel(std::string level) {
  if (level != "debug" && level != "info" && level != "warning" && level != "error") {
    return base::Fail(fmt::format("unknown log level: {}", level));
  }
  std::lock_guard lock(mu_);
  level_ = std::move(level);
  return base::Ok();
}

std::string LogService::GetLogLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

SQLiteService::~SQLiteService() { (void)Close(); }

base::Status SQLiteService::Open() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) return base::Ok();
  int rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    return base::Fail(fmt::format("failed to open the in-memory database: {}", text));
  }
  return base::Ok();
}

base::Status SQLiteService::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Ok();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  return base::Ok();
}

base::Result<ExecuteResult> SQLiteService::Execute(std::string query, std::vector<base::Json> args) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Fail("database is not open");
  Stmt stmt;
  if (sqlite3_prepare_v2(db_, query.c_str(), static_cast<int>(query.size()), &stmt.s, nullptr) != SQLITE_OK) {
    return base::Fail(std::string(sqlite3_errmsg(db_)));
  }
  if (stmt.s == nullptr) return ExecuteResult{};
  PELTO_TRY(Bind(stmt.s, args));
  int rc;
  while ((rc = sqlite3_step(stmt.s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(std::string(sqlite3_errmsg(db_)));
  return ExecuteResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

base::Result<std::vector<base::Json>> SQLiteService::Select(std::string query, std::vector<base::Json> args) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Fail("database is not open");
  Stmt stmt;
  if (sqlite3_prepare_v2(db_, query.c_str(), static_cast<int>(query.size()), &stmt.s, nullptr) != SQLITE_OK) {
    return base::Fail(std::string(sqlite3_errmsg(db_)));
  }
  std::vector<base::Json> rows;
  if (stmt.s == nullptr) return rows;
  PELTO_TRY(Bind(stmt.s, args));
  int rc;
  while ((rc = sqlite3_step(stmt.s)) == SQLITE_ROW) {
    base::Json row = base::Json::object();
    for (int c = 0, n = sqlite3_column_count(stmt.s); c < n; ++c) {
      const char* name = sqlite3_column_name(stmt.s, c);
      switch (sqlite3_column_type(stmt.s, c)) {
        case SQLITE_INTEGER:
          row[name] = sqlite3_column_int64(stmt.s, c);
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(stmt.s, c);
          break;
        case SQLITE_TEXT:
          row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.s, c)),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt.s, c)));
          break;
        case SQLITE_BLOB: {
          auto* p = static_cast<const char*>(sqlite3_column_blob(stmt.s, c));
          row[name] = base::Base64Encode(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt.s, c))));
          break;
        }
        default:
          row[name] = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return base::Fail(std::string(sqlite3_errmsg(db_)));
  return rows;
}

base::Json KeyValueStore::Get(std::string key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? base::Json(nullptr) : it->second;
}

void KeyValueStore::Set(std::string key, base::Json value) {
  std::lock_guard lock(mu_);
  values_[std::move(key)] = std::move(value);
}

void KeyValueStore::Delete(std::string key) {
  std::lock_guard lock(mu_);
  values_.erase(key);
}

std::vector<std::string> KeyValueStore::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

void KeyValueStore::Clear() {
  std::lock_guard lock(mu_);
  values_.clear();
}

void BindService(binder::Binder& b, NotificationService* s) {
  b.Service("pelto/shell.NotificationService", s)
      .Method("SendNotification", &NotificationService::SendNotification)
      .Method("RequestNotificationAuthorization", &NotificationService::RequestNotificationAuthorization)
      .Method("CheckNotificationAuthorization", &NotificationService::CheckNotificationAuthorization);
}

void BindService(binder::Binder& b, LogService* s) {
  b.Service("pelto/shell.LogService", s)
      .Method("Debug", &LogService::Debug)
      .Method("Info", &LogService::Info)
      .Method("Warning", &LogService::Warning)
      .Method("Error", &LogService::Error)
      .Method("SetLogLevel", &LogService::SetLogLevel)
      .Method("GetLogLevel", &LogService::GetLogLevel);
}

void BindService(binder::Binder& b, SQLiteService* s) {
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
}

void BindService(binder::Binder&, FileServer*) {}

}  // namespace pelto::shell
