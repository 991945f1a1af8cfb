// The table viewer: the page's window on the application database. It lists tables and
// views with their row counts, shows a table's columns, pages through rows with filters
// and a sort order, edits, adds and deletes rows, and runs SQL the user types.
//
// Names from the page (tables, columns, keys of a values record) are used only when they
// name an existing table or view, or a column of that table, and go into statements as
// quoted identifiers; values are always bound. Sealed columns are shown opened, as the
// query set shows them to the page, and sealed again when written.
//
// The viewer's own statements run on a sibling of the database service's handle (the
// same file and SQL functions, kViewerConnections connections of its own), so however
// long they run they never take a connection the rest of the program waits for. The
// user's SQL runs on a handle of its own whose authorizer refuses what would reach
// outside the database or around its protections: attaching, detaching, VACUUM,
// extension loading, PRAGMA writes, transaction control, creating triggers (they would
// later run on the program's own connections), and any read or write of a sealed
// column. One statement per call; its result is bounded by kMaxRawRows and
// kMaxRawBytes, each value's size checked before it is read.
//
// Every statement of both handles stops at the time limit NewService is given (at start-up,
// the setting "tableviewer_statement_timeout_seconds", StatementLimit) and when the call's context
// ends; a wait for a connection ends with the call's context. The listing does not
// count the rows of views: a view's query may never end.
//
// Thread safety: a Service keeps no state between calls and is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "database/sqlite.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::tableviewer {

using base::Json;

struct TableBasicInfo {
  std::string Name;
  std::string Type;  // "table" or "view"
  std::int64_t Count = 0;  // 0 for a view and for a table that could not be counted
};
PELTO_JSON(TableBasicInfo, PELTO_FIELD(Name, "name"), PELTO_FIELD(Type, "type"), PELTO_FIELD(Count, "count"))

struct ForeignKey {
  std::string Table;
  std::string Column;
};
PELTO_JSON(ForeignKey, PELTO_FIELD(Table, "table"), PELTO_FIELD(Column, "column"))

struct TableColumnInfo {
  std::string Name{};
  std::string Type{};
  bool Nullable = false;
  bool IsPrimaryKey = false;
  std::optional<std::string> DefaultValue{};
  std::optional<pelto::tableviewer::ForeignKey> ForeignKey{};  // never filled
};
PELTO_JSON(TableColumnInfo, PELTO_FIELD(Name, "name"), PELTO_FIELD(Type, "type"), PELTO_FIELD(Nullable, "nullable"),
           PELTO_FIELD(IsPrimaryKey, "isPrimaryKey"), PELTO_FIELD(DefaultValue, "defaultValue", base::kOmitEmpty),
           PELTO_FIELD(ForeignKey, "foreignKey", base::kOmitEmpty))

struct FilterCondition {
  std::string Column;
  std::string Operator;  // "contains", "startsWith", "endsWith" or "equals"
  Json Value;
};
PELTO_JSON(FilterCondition, PELTO_FIELD(Column, "column"), PELTO_FIELD(Operator, "operator"),
           PELTO_FIELD(Value, "value"))

struct PaginationParams {
  std::int64_t Page = 0;  // the first page is 1
  std::int64_t PageSize = 0;
  std::optional<std::string> SortBy{};
  std::optional<std::string> SortOrder{};  // "DESC" in any letter case; else ascending
};
PELTO_JSON(PaginationParams, PELTO_FIELD(Page, "page"), PELTO_FIELD(PageSize, "pageSize"),
           PELTO_FIELD(SortBy, "sortBy"), PELTO_FIELD(SortOrder, "sortOrder"))

struct PaginationResult {
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::int64_t Total = 0;
};
PELTO_JSON(PaginationResult, PELTO_FIELD(Page, "page"), PELTO_FIELD(PageSize, "pageSize"),
           PELTO_FIELD(Total, "total"))

// Rows are objects from column name to value (integer, real, text or null; a BLOB as
// the text of its bytes); of two columns with one name, the later wins.
struct TableDataResult {
  std::vector<Json> Data;
  PaginationResult Pagination;
};
PELTO_JSON(TableDataResult, PELTO_FIELD(Data, "data"), PELTO_FIELD(Pagination, "pagination"))

// The most rows and bytes of JSON text ExecuteRawQuery returns; a larger result fails
// with "error iterating rows: result too large: ..." instead of exhausting memory.
inline constexpr std::size_t kMaxRawRows = 100000;
inline constexpr std::size_t kMaxRawBytes = 32u << 20;

// Connections of each of the viewer's two handles.
inline constexpr int kViewerConnections = 2;

// The setting that limits how long each statement of the viewer runs, in seconds (a
// positive number up to 3600, fractions allowed); unset or anything else: 5 seconds.
inline constexpr std::string_view kStatementLimitSetting = "tableviewer_statement_timeout_seconds";
inline constexpr base::Duration kDefaultStatementLimit = std::chrono::seconds(5);
base::Duration StatementLimit(const builtin::Settings& settings);

class Service {
 public:
  // `view` is the handle for the viewer's own statements, `raw` the restricted handle for
  // the user's SQL, both made by NewService.
  Service(std::shared_ptr<database::Pool> view, std::shared_ptr<database::Pool> raw);

  base::Result<std::vector<TableBasicInfo>> GetAllTables(const base::Ctx& ctx);
  base::Result<std::vector<TableColumnInfo>> GetTableDetails(const base::Ctx& ctx, const std::string& table);
  base::Result<TableDataResult> GetTableData(const base::Ctx& ctx, const std::string& table,
                                             const PaginationParams& params,
                                             const std::vector<FilterCondition>& filters);
  base::Result<Json> UpdateRow(const base::Ctx& ctx, const std::string& table, const std::string& key,
                               const std::string& key_column, const std::map<std::string, Json>& values);
  base::Status DeleteRow(const base::Ctx& ctx, const std::string& table, const std::string& key,
                         const std::string& key_column);
  base::Result<Json> InsertRow(const base::Ctx& ctx, const std::string& table, const std::map<std::string, Json>& values);
  base::Status BatchDelete(const base::Ctx& ctx, const std::string& table, const std::vector<std::string>& keys,
                           const std::string& key_column);
  // A JSON array of row objects with sorted keys, or "null" when the statement gives no
  // rows.
  base::Result<std::string> ExecuteRawQuery(const base::Ctx& ctx, const std::string& sql, const std::vector<Json>& args);

 private:
  std::shared_ptr<database::Pool> db_;
  std::shared_ptr<database::Pool> raw_;
};

// Makes the service beside the database service's handle: opens the sibling handle for
// the viewer's statements and the restricted one for the user's SQL, both with the
// setting's time limit (read once, here).
base::Result<std::unique_ptr<Service>> NewService(const std::shared_ptr<database::Pool>& db,
                                                  base::Duration statement_limit = kDefaultStatementLimit);

// The refusals of the user's SQL beyond those of every untrusted handle, as an authorizer.
database::Authorizer RawQueryAuthorizer();

}  // namespace pelto::tableviewer
