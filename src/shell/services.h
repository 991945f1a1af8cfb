// The shell's five ready-made services, bound under "pelto/shell":
//   NotificationService  operating-system notifications (notify-send where a desktop runs)
//   LogService           the page's log calls; level info, and the records are discarded
//   SQLiteService        SQL on SQLite's in-memory database ":memory:", opened at start;
//                        the SQL is the page's, so nothing outside that one database is
//                        reachable from it (no ATTACH, DETACH, VACUUM or extensions)
//   KeyValueStore        values kept in memory only, never loaded or saved
//   FileServer           a folder served on a route ("/files"); it has no page methods
// Each is safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "binder/binder.h"

namespace pelto::database {
class Pool;
}

namespace pelto::shell {

struct NotificationOptions {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string body;
};
PELTO_JSON(NotificationOptions, PELTO_FIELD(id, "id"), PELTO_FIELD(title, "title"), PELTO_FIELD(subtitle, "subtitle"),
           PELTO_FIELD(body, "body"))

class NotificationService {
 public:
  NotificationService();
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Shows the notification where a desktop session and notify-send exist; otherwise
  // does nothing. Never fails for a missing desktop.
  base::Status SendNotification(NotificationOptions options);
  // A desktop never asks: both answer true.
  bool RequestNotificationAuthorization() { return true; }
  bool CheckNotificationAuthorization() { return true; }

 private:
  // The task group that waits for the notify-send processes; ending the service ends them.
  struct Waits;
  const std::unique_ptr<Waits> waits_;
};

class LogService {
 public:
  LogService();
  ~LogService();
  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

  // The page's records are accepted and discarded.
  void Debug(std::string) {}
  void Info(std::string) {}
  void Warning(std::string) {}
  void Error(std::string) {}
  // "debug", "info", "warning" or "error".
  base::Status SetLogLevel(std::string level);
  std::string GetLogLevel() const;

 private:
  // The level the page last set, under its lock.
  struct Level;
  const std::unique_ptr<Level> level_;
};

struct ExecuteResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};
PELTO_JSON(ExecuteResult, PELTO_FIELD(rows_affected, "rowsAffected"), PELTO_FIELD(last_insert_id, "lastInsertId"))

class SQLiteService {
 public:
  SQLiteService();
  ~SQLiteService();
  SQLiteService(const SQLiteService&) = delete;
  SQLiteService& operator=(const SQLiteService&) = delete;

  // Opens ":memory:"; called when the application starts. Idempotent.
  base::Status Open();
  base::Status Close();
  // Runs one statement with its "?" parameters bound to `args` (null, bool, number,
  // text; lists and objects are bound as their JSON text).
  base::Result<ExecuteResult> Execute(const base::Ctx& ctx, std::string query, std::vector<base::Json> args);
  // Runs one query and answers its rows as objects keyed by column name.
  base::Result<std::vector<base::Json>> Select(const base::Ctx& ctx, std::string query, std::vector<base::Json> args);

 private:
  std::shared_ptr<database::Pool> Db() const;

  // The open pool, under its lock. One connection: every connection to ":memory:" would
  // be a database of its own.
  struct Connection;
  const std::unique_ptr<Connection> db_;
};

class KeyValueStore {
 public:
  KeyValueStore();
  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // The stored value, or null when the key is absent.
  base::Json Get(std::string key) const;
  void Set(std::string key, base::Json value);
  void Delete(std::string key);
  // Sorted.
  std::vector<std::string> Keys() const;
  void Clear();

 private:
  // The values by key, under their lock.
  struct Values;
  const std::unique_ptr<Values> values_;
};

class FileServer {
 public:
  explicit FileServer(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Page bindings (ADL hooks used by NewService).
void BindService(binder::Binder& b, NotificationService* s);
void BindService(binder::Binder& b, LogService* s);
void BindService(binder::Binder& b, SQLiteService* s);
void BindService(binder::Binder& b, KeyValueStore* s);
void BindService(binder::Binder& b, FileServer* s);

}  // namespace pelto::shell
