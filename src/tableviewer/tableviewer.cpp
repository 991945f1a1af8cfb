/*
 * Browses and edits a SQLite database table by table, and runs SQL written by the caller. The
 * browsing and editing methods use db_: a table or column name is matched against the schema, or
 * held to a plain alphabet, before it enters statement text, and cell values are bound as
 * parameters. Sealed columns pass through pelto_open when read and pelto_seal when written.
 * ExecuteRawQuery uses raw_, a separate handle whose authorizer refuses statements touching sealed
 * columns, and it caps the size of the result.
 */
#include "tableviewer/tableviewer.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "builtin/settings.h"
#include "database/secrets.h"

namespace pelto::tableviewer {

using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;
using database::Row;
using database::Value;

namespace {

// A name as an identifier in statement text: in backticks, a backtick doubled.
std::string Quote(std::string_view name) {
  // Doubling keeps a backtick inside the identifier instead of ending it: a, backtick, b comes out
  // as six characters.
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

// Compares both names exactly. Lookup and Table::Has do the same, so a name that passed them is
// spelled as the schema spells it.
bool IsSealed(std::string_view table, std::string_view column) {
  return std::any_of(std::begin(database::kSealedColumns), std::end(database::kSealedColumns),
                     [&](const auto& s) { return s.table == table && s.column == column; });
}
// For actions that name a table but no column.
bool HasSealed(std::string_view table) {
  return std::any_of(std::begin(database::kSealedColumns), std::end(database::kSealedColumns),
                     [&](const auto& s) { return s.table == table; });
}

// The value of a row object's cell.
Json CellValue(const Row& row, int i) {
  // A blob becomes a string of its raw bytes, with no encoding applied, and SQL NULL becomes JSON
  // null.
  Value v = row.Get(i);
  if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  if (auto* b = std::get_if<base::Bytes>(&v)) return std::string(b->begin(), b->end());
  return nullptr;
}

// Keyed by the result's column names, which is why Table::Shown gives opened columns their own
// name back.
Json RowObject(const Row& row) {
  Json out = Json::object();
  for (int i = 0; i < row.ColumnCount(); ++i) out[std::string(row.Name(i))] = CellValue(row, i);
  return out;
}

// A page value as a bound value; lists and objects are bound as their JSON text.
Value Bind(const Json& v) {
  switch (v.type()) {
    // SQLite has no boolean type, so true is bound as 1 and false as 0.
    case Json::value_t::boolean: return std::int64_t{v.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    // The JSON parser stores non-negative integers as unsigned, so ordinary positive numbers
    // arrive here. Up to 9223372036854775807 they stay integers; anything larger is bound as a
    // double and may lose its low digits.
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::null: return std::monostate{};
    default: return base::Dump(v);
  }
}

// A filter value as the text of a LIKE pattern: text as it is, numbers in their
// shortest general form (1e+06 from a million up).
std::string PatternText(const Json& v) {
  // Taken without the JSON quotes that Dump would put around it.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::FormatFloat(v.get<double>());
  return base::Dump(v);
}

// One table as the page may name it: its columns, in table order.
struct Table {
  // Filled by Lookup. The column list decides which names may enter statement text, so test Has
  // before calling Shown or Expr with a name from the page.
  std::string name{};
  std::vector<std::string> columns{};

  bool Has(std::string_view column) const { return std::find(columns.begin(), columns.end(), column) != columns.end(); }
  // The column as shown to the page: a sealed one opened.
  std::string Shown(std::string_view column) const {
    // The alias keeps the column's name in the result; without it the row object's key would be
    // the text of the expression.
    if (IsSealed(name, column)) return fmt::format("pelto_open({0}) AS {0}", Quote(column));
    return Quote(column);
  }
  // The same value as Shown without the alias, for WHERE and ORDER BY, where an alias cannot be
  // declared. Filters and sorting thus work on the opened text the page displays.
  std::string Expr(std::string_view column) const {
    if (IsSealed(name, column)) return fmt::format("pelto_open({})", Quote(column));
    return Quote(column);
  }
  // Names each column instead of using *, so that sealed ones are opened.
  std::string SelectList() const {
    std::string out;
    for (const auto& c : columns) {
      if (!out.empty()) out += ", ";
      out += Shown(c);
    }
    return out;
  }
  base::Error UnknownColumn(std::string_view column) const {
    return Errorf("unknown column \"{}\" in table \"{}\"", column, name);
  }
};

Result<std::vector<TableColumnInfo>> ReadColumns(const base::Ctx& ctx, database::Pool& db, const std::string& table) {
  std::vector<TableColumnInfo> out;
  Value args[] = {table};
  auto st = db.Query(ctx, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", args,
                     [&](const Row& r) -> Result<bool> {
                       // The pk field is the column's position in the primary key, starting at 1,
                       // and 0 outside it; testing for above zero marks every column of a
                       // composite key.
                       TableColumnInfo c{.Name = r.Text(0),
                                         .Type = r.Text(1),
                                         .Nullable = r.Int64(2) == 0,
                                         .IsPrimaryKey = r.Int64(4) > 0};
                       // Assigned only when the column declares a default, so that none stays
                       // distinct from an empty one.
                       if (!r.IsNull(3)) c.DefaultValue = r.Text(3);
                       out.push_back(std::move(c));
                       return true;
                     });
  if (!st) return Fail(st.error());
  return out;
}

// The table or view the page names, with its columns; an unknown name fails.
Result<Table> Lookup(const base::Ctx& ctx, database::Pool& db, const std::string& name) {
  bool found = false;
  Value args[] = {name};
  PELTO_TRY(db.Query(ctx, "SELECT 1 FROM sqlite_schema WHERE type IN ('table', 'view') AND name = ?", args,
                     [&](const Row&) -> Result<bool> {
                       // One match settles it; returning false ends the query.
                       found = true;
                       return false;
                     }));
  // Needed because ReadColumns reports an unknown table as one without columns.
  if (!found) return Fail(Errorf("unknown table \"{}\"", name));
  PELTO_ASSIGN_OR_RETURN(auto columns, ReadColumns(ctx, db, name));
  Table t{.name = name};
  for (auto& c : columns) t.columns.push_back(std::move(c.Name));
  return t;
}

// Runs `sql` and returns its first row; "no row found" when there is none.
Result<Json> ReadRowBack(const base::Ctx& ctx, database::Pool& db, const std::string& sql, std::span<const Value> args) {
  // Callers may match several rows, as their key need not be unique; the first one is kept and the
  // query stops.
  std::optional<Json> row;
  auto st = db.Query(ctx, sql, args, [&](const Row& r) -> Result<bool> {
    row = RowObject(r);
    return false;
  });
  if (!st) return Fail(Errorf("failed to query row: {}", st.error()));
  if (!row) return Fail("no row found");
  return std::move(*row);
}

// Only names that the count statement can hold as they are.
bool CountableName(std::string_view name) {
  // The allowed characters exclude the backtick, so CountRows can put the name between backticks
  // without doubling. "order-items_2" passes; "my table" does not.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Does not look the name up first: a missing table shows as a failed query.
Result<std::int64_t> CountRows(const base::Ctx& ctx, database::Pool& db, const std::string& name) {
  if (!CountableName(name)) return Fail(Errorf("invalid table name: {}", name));
  std::int64_t n = 0;
  auto st = db.Query(ctx, fmt::format("SELECT COUNT(*) FROM `{}`", name), {}, [&](const Row& r) -> Result<bool> {
    n = r.Int64(0);
    return false;
  });
  if (!st) return Fail(Errorf("failed to get table count: {}", st.error()));
  return n;
}

}  // namespace

base::Duration StatementLimit(const builtin::Settings& settings) {
  auto seconds = base::ParseFloat(settings.Get(kStatementLimitSetting));
  // Written as a negated comparison so that NaN, for which every comparison is false, is turned
  // away as well. "0", "-1" and "3600.5" give the default; "3600" is accepted. The upper bound
  // also keeps infinity out of the cast below.
  if (!seconds || !(*seconds > 0) || *seconds > 3600.0) return kDefaultStatementLimit;
  // Goes through seconds held as a double, so fractions count: 1.5 gives 1500 ms.
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(*seconds));
}

Service::Service(std::shared_ptr<database::Pool> view, std::shared_ptr<database::Pool> raw)
    : db_(std::move(view)), raw_(std::move(raw)) {}

// Both handles get the viewer's connection count and statement limit. Only raw carries the
// authorizer: on view it would refuse the very reads and writes of sealed columns that the row
// methods make. If either handle fails to open, no service is made.
Result<std::unique_ptr<Service>> NewService(const std::shared_ptr<database::Pool>& db, base::Duration limit) {
  PELTO_ASSIGN_OR_RETURN(auto view, db->OpenSibling(kViewerConnections, limit));
  PELTO_ASSIGN_OR_RETURN(auto raw, db->OpenRestricted(RawQueryAuthorizer(), kViewerConnections, limit));
  return std::make_unique<Service>(std::move(view), std::move(raw));
}

Result<std::vector<TableBasicInfo>> Service::GetAllTables(const base::Ctx& ctx) {
  std::vector<TableBasicInfo> out;
  // The counts are taken after this statement has ended, not in its callback, so listing and
  // counting do not need two statements open at once.
  auto st = db_->Query(ctx,
                       "SELECT name, type FROM sqlite_schema WHERE type IN ('table', 'view') AND name NOT LIKE "
                       "'sqlite_%' ORDER BY name ASC",
                       {}, [&](const Row& r) -> Result<bool> {
                         out.push_back(TableBasicInfo{.Name = r.Text(0), .Type = r.Text(1)});
                         return true;
                       });
  if (!st) return Fail(Errorf("failed to query tables: {}", st.error()));
  // A table that cannot be counted is still listed. A view is not counted at all: its
  // query is anyone's SQL and may run without end (a recursive one never stops).
  for (auto& t : out) {
    // A failed count, or a name CountableName refuses, shows as 0, so 0 does not prove that a
    // table is empty.
    if (t.Type == "table") t.Count = CountRows(ctx, *db_, t.Name).value_or(0);
  }
  return out;
}

// Skips Lookup, so an unknown table gives an empty list here, while the row methods fail on it.
Result<std::vector<TableColumnInfo>> Service::GetTableDetails(const base::Ctx& ctx, const std::string& table) {
  auto columns = ReadColumns(ctx, *db_, table);
  if (!columns) return Fail(Errorf("failed to query table details: {}", columns.error()));
  return columns;
}

// Checks the paging before touching the database, then builds one WHERE clause for two statements,
// the page and the total. Total therefore counts the filtered rows of all pages. The statements
// run one after the other, so a write between them can make the total disagree with the page.
Result<TableDataResult> Service::GetTableData(const base::Ctx& ctx, const std::string& table,
                                              const PaginationParams& params,
                                              const std::vector<FilterCondition>& filters) {
  auto fail = [](const base::Error& e) { return Fail(Errorf("failed to query table data: {}", e)); };
  // A negative size would bind LIMIT -1, which SQLite reads as no limit at all; the
  // offset of a page beyond the 64-bit range has no meaning.
  if (params.PageSize < 0) return fail(Errorf("invalid page size {}: it must not be negative", params.PageSize));
  if (params.Page < 1) return fail(Errorf("invalid page {}: the first page is 1", params.Page));
  std::int64_t offset = 0;
  // With 20 rows per page, page 3 starts at offset 40. The builtin reports a product too large for
  // 64 bits instead of letting it overflow, which is undefined for signed integers.
  if (__builtin_mul_overflow(params.PageSize, params.Page - 1, &offset)) {
    return fail(Errorf("invalid page {}: with {} rows per page it starts beyond the largest row offset", params.Page,
                       params.PageSize));
  }
  auto t = Lookup(ctx, *db_, table);
  if (!t) return fail(t.error());

  std::string where;
  std::vector<Value> args;
  for (const auto& f : filters) {
    // Checked before the operator, so an unknown column fails even in a filter that would be
    // skipped below.
    if (!t->Has(f.Column)) return fail(t->UnknownColumn(f.Column));
    std::string cond;
    if (f.Operator == "contains" || f.Operator == "startsWith" || f.Operator == "endsWith") {
      std::string text = PatternText(f.Value);
      // Upper-casing both sides makes the match ignore ASCII case.
      cond = fmt::format("UPPER({}) LIKE UPPER(?)", t->Expr(f.Column));
      // For the text "ab" the bound patterns are "%ab%" for contains, "ab%" for startsWith and
      // "%ab" for endsWith.
      if (f.Operator == "contains") args.emplace_back("%" + text + "%");
      else if (f.Operator == "startsWith") args.emplace_back(text + "%");
      else args.emplace_back("%" + text);
    } else if (f.Operator == "equals") {
      // A null filter value selects no rows, since comparing with NULL is never true in SQL.
      cond = fmt::format("{} = ?", t->Expr(f.Column));
      args.push_back(Bind(f.Value));
    } else {
      // An unknown operator adds neither a condition nor an argument, which keeps placeholders and
      // arguments in step.
      continue;
    }
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  }

  std::string order;
  // With no sort column there is no ORDER BY, and rows come in whatever order SQLite produces
  // them.
  if (params.SortBy && !params.SortBy->empty()) {
    if (!t->Has(*params.SortBy)) return fail(t->UnknownColumn(*params.SortBy));
    // Any text other than "desc", in any letter case, sorts ascending.
    bool desc = params.SortOrder && base::ToLower(*params.SortOrder) == "desc";
    order = fmt::format(" ORDER BY {} {}", t->Expr(*params.SortBy), desc ? "DESC" : "ASC");
  }

  // A copy, because the count statement below takes the filter values alone. The limit and offset
  // are appended in the order of their placeholders.
  std::vector<Value> page_args = args;
  page_args.emplace_back(params.PageSize);
  page_args.emplace_back(offset);

  TableDataResult out;
  out.Pagination = PaginationResult{.Page = params.Page, .PageSize = params.PageSize};
  auto st = db_->Query(ctx, fmt::format("SELECT {} FROM {}{}{} LIMIT ? OFFSET ?", t->SelectList(), Quote(t->name), where, order),
                       page_args, [&](const Row& r) -> Result<bool> {
                         out.Data.push_back(RowObject(r));
                         return true;
                       });
  if (!st) return fail(st.error());
  st = db_->Query(ctx, fmt::format("SELECT COUNT(*) FROM {}{}", Quote(t->name), where), args,
                  [&](const Row& r) -> Result<bool> {
                    out.Pagination.Total = r.Int64(0);
                    return false;
                  });
  if (!st) return Fail(Errorf("failed to get total count: {}", st.error()));
  return out;
}

// Rewrites the rows whose key column equals the key, then reads one back so that the caller sees
// stored values with sealed columns opened. The key column need not be unique: every matching row
// is changed, and the first found is returned.
Result<Json> Service::UpdateRow(const base::Ctx& ctx, const std::string& table, const std::string& key,
                                const std::string& key_column, const std::map<std::string, Json>& values) {
  auto fail = [](const base::Error& e) { return Fail(Errorf("failed to update row: {}", e)); };
  auto t = Lookup(ctx, *db_, table);
  if (!t) return fail(t.error());
  if (!t->Has(key_column)) return fail(t->UnknownColumn(key_column));
  // An empty SET list would not be valid SQL.
  if (values.empty()) return fail(base::Error("no values to set"));
  std::string set;
  std::vector<Value> args;
  for (const auto& [column, value] : values) {
    if (!t->Has(column)) return fail(t->UnknownColumn(column));
    if (!set.empty()) set += ", ";
    // Placeholders and arguments grow together in this loop, so the n-th mark belongs to the n-th
    // value. A sealed column takes plain text from the page and seals it inside the statement.
    set += Quote(column) + (IsSealed(t->name, column) ? " = pelto_seal(?)" : " = ?");
    args.push_back(Bind(value));
  }
  // Last, to match the placeholder in WHERE. The key is bound as text; on a column of numeric
  // affinity SQLite converts it for the comparison, so "42" finds the integer 42.
  args.emplace_back(key);
  auto st = db_->Exec(ctx, fmt::format("UPDATE {} SET {} WHERE {} = ?", Quote(t->name), set, Quote(key_column)), args);
  if (!st) return fail(st.error());
  Value key_arg[] = {key};
  // A key that matched nothing is not reported by the update itself; it shows here as "no row
  // found".
  return ReadRowBack(ctx, *db_,
                     fmt::format("SELECT {} FROM {} WHERE {} = ?", t->SelectList(), Quote(t->name), Quote(key_column)),
                     key_arg);
}

// Removes every row that matches the key. A key that matches none is still a success, as the
// number of deleted rows is not looked at.
Status Service::DeleteRow(const base::Ctx& ctx, const std::string& table, const std::string& key,
                          const std::string& key_column) {
  auto fail = [](const base::Error& e) { return Fail(Errorf("failed to delete row: {}", e)); };
  auto t = Lookup(ctx, *db_, table);
  if (!t) return fail(t.error());
  if (!t->Has(key_column)) return fail(t->UnknownColumn(key_column));
  Value args[] = {key};
  auto st = db_->Exec(ctx, fmt::format("DELETE FROM {} WHERE {} = ?", Quote(t->name), Quote(key_column)), args);
  if (!st) return fail(st.error());
  return base::Ok();
}

// Columns left out of values take their defaults. The new row is read back, so the result includes
// those defaults and anything SQLite filled in.
Result<Json> Service::InsertRow(const base::Ctx& ctx, const std::string& table,
                                const std::map<std::string, Json>& values) {
  auto fail = [](const base::Error& e) { return Fail(Errorf("failed to insert row: {}", e)); };
  auto t = Lookup(ctx, *db_, table);
  if (!t) return fail(t.error());
  // Empty column and value lists would not be valid SQL.
  if (values.empty()) return fail(base::Error("no values to insert"));
  std::string columns, marks;
  std::vector<Value> args;
  for (const auto& [column, value] : values) {
    if (!t->Has(column)) return fail(t->UnknownColumn(column));
    // Both lists get their comma together, keeping names and placeholders paired.
    if (!columns.empty()) columns += ", ", marks += ", ";
    columns += Quote(column);
    marks += IsSealed(t->name, column) ? "pelto_seal(?)" : "?";
    args.push_back(Bind(value));
  }
  // RETURNING gives the new row id from this very statement: a separate read of the
  // connection's last id could see another caller's insert on a shared handle.
  std::optional<std::int64_t> id;
  auto st = db_->Query(ctx, fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING rowid", Quote(t->name), columns, marks),
                       args, [&](const Row& r) -> Result<bool> {
                         id = r.Int64(0);
                         // Going on lets the insert run to its end instead of being stopped at the
                         // row it returns.
                         return true;
                       });
  if (!st) return fail(st.error());
  if (!id) return Fail(Errorf("failed to get last insert id: {}", base::Error("no row id returned")));
  Value id_arg[] = {*id};
  // Read by row id, so the caller need not name a key column or know a generated key.
  return ReadRowBack(ctx, *db_, fmt::format("SELECT {} FROM {} WHERE rowid = ?", t->SelectList(), Quote(t->name)),
                     id_arg);
}

Status Service::BatchDelete(const base::Ctx& ctx, const std::string& table, const std::vector<std::string>& keys,
                            const std::string& key_column) {
  // Returns before the lookup, so an empty key list succeeds whatever the table name.
  if (keys.empty()) return base::Ok();
  auto fail = [](const base::Error& e) { return Fail(Errorf("failed to batch delete: {}", e)); };
  auto t = Lookup(ctx, *db_, table);
  if (!t) return fail(t.error());
  if (!t->Has(key_column)) return fail(t->UnknownColumn(key_column));
  // SQLite takes at most 32766 parameters in one statement.
  constexpr std::size_t kChunk = 30000;
  // 70000 keys run as statements of 30000, 30000 and 10000. No transaction is opened around them
  // here, so if a later one fails, the rows deleted by the earlier ones stay deleted.
  for (std::size_t at = 0; at < keys.size(); at += kChunk) {
    std::size_t n = std::min(kChunk, keys.size() - at);
    std::vector<Value> args(keys.begin() + static_cast<std::ptrdiff_t>(at),
                            keys.begin() + static_cast<std::ptrdiff_t>(at + n));
    // The SLICE marker is expanded to n placeholders, the same n that sized args, so the shorter
    // last chunk binds correctly.
    std::string sql = database::ExpandSlice(
        fmt::format("DELETE FROM {} WHERE {} IN (/*SLICE:keys*/?)", Quote(t->name), Quote(key_column)), "keys", n);
    auto st = db_->Exec(ctx, sql, args);
    if (!st) return fail(st.error());
  }
  return base::Ok();
}

// Runs one statement on the restricted handle and builds a JSON array as text, row by row. The
// limits refuse the whole result; a truncated one is never returned.
Result<std::string> Service::ExecuteRawQuery(const base::Ctx& ctx, const std::string& sql, const std::vector<Json>& args) {
  std::vector<Value> bound;
  bound.reserve(args.size());
  for (const auto& a : args) bound.push_back(Bind(a));
  std::string out;
  std::size_t rows = 0;
  // Set inside the callback, which then stops the query by returning false. A query stopped this
  // way still reports success, so this needs its own check afterwards.
  std::optional<base::Error> too_large;
  auto st = raw_->Query(ctx, sql, bound, [&](const Row& r) -> Result<bool> {
    // Each value's size is known before it is read: one too large for what is left of the
    // result is refused before it is copied out of SQLite (a zeroblob is not even made).
    std::size_t row_bytes = 0;
    for (int i = 0; i < r.ColumnCount(); ++i) {
      const std::size_t n = r.ByteSize(i);
      if (n > kMaxRawBytes) {
        too_large = Errorf("result too large: the value of column \"{}\" holds {} bytes, more than {} MiB", r.Name(i), n,
                           kMaxRawBytes >> 20);
        return false;
      }
      row_bytes += n;
      // Compares the text built so far plus this row's raw values, before any of them is copied.
      // JSON punctuation and escapes are not counted yet, hence the second size check after the
      // row is written.
      if (out.size() + row_bytes > kMaxRawBytes) {
        too_large = Errorf("result too large: more than {} MiB", kMaxRawBytes >> 20);
        return false;
      }
    }
    // Keys in sorted order; of two columns with one name, the later wins.
    std::map<std::string, Json> row;
    for (int i = 0; i < r.ColumnCount(); ++i) row[std::string(r.Name(i))] = CellValue(r, i);
    // The first row opens the array and later ones add a comma; the closing bracket comes after
    // the query ends.
    out += rows == 0 ? "[" : ",";
    out += base::Dump(base::ToJson(row));
    ++rows;
    // Exactly kMaxRawRows rows are allowed; one more fails the query.
    if (rows > kMaxRawRows) {
      too_large = Errorf("result too large: more than {} rows", kMaxRawRows);
    } else if (out.size() > kMaxRawBytes) {
      // Reached when column names and escaping push the text over the limit although the raw
      // values fitted.
      too_large = Errorf("result too large: more than {} MiB", kMaxRawBytes >> 20);
    }
    return !too_large;
  });
  if (!st) return Fail(Errorf("failed to execute query: {}", st.error()));
  if (too_large) return Fail(Errorf("error iterating rows: {}", *too_large));
  // A statement that yields no rows, such as a plain UPDATE, gives the text null and not an empty
  // array.
  if (rows == 0) return std::string("null");
  out += "]";
  return out;
}

// Attaching, detaching, VACUUM and extension loading are refused by every handle for
// untrusted statements; these are the table viewer's own refusals.
database::Authorizer RawQueryAuthorizer() {
  // A returned text refuses the action and becomes its reason; nullopt lets it pass. SQLite asks
  // while compiling a statement, so a refused one does not start to run.
  return [](const database::AuthRequest& r) -> std::optional<std::string> {
    switch (r.action) {
      // A transaction left open would outlast the query and stay on a connection that later
      // queries reuse.
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT: return "transaction control is not allowed";
      // A trigger would run later, inside statements of handles that do not carry these rules.
      case SQLITE_CREATE_TRIGGER:
      case SQLITE_CREATE_TEMP_TRIGGER: return "creating triggers is not allowed";
      case SQLITE_PRAGMA: {
        // Without a value a pragma reads; these take an argument and still only read.
        static constexpr std::string_view kReaders[] = {"table_info",   "table_xinfo",       "table_list",
                                                        "index_info",   "index_xinfo",       "index_list",
                                                        "foreign_key_list", "foreign_key_check", "integrity_check",
                                                        "quick_check"};
        std::string name = base::ToLower(r.arg1);
        if (r.arg2.empty() || std::find(std::begin(kReaders), std::end(kReaders), name) != std::end(kReaders))
          return std::nullopt;
        return fmt::format("changing PRAGMA {} is not allowed", name);
      }
      // Asked for each column a statement refers to, not just those in its result, so using a
      // sealed column in WHERE or as a function's argument is refused too.
      case SQLITE_READ:
        if (IsSealed(r.arg1, r.arg2)) return fmt::format("reading the sealed column {}.{} is not allowed", r.arg1, r.arg2);
        return std::nullopt;
      // Asked for each column that SET assigns, so updates of the same table's other columns still
      // pass.
      case SQLITE_UPDATE:
        if (IsSealed(r.arg1, r.arg2)) return fmt::format("writing the sealed column {}.{} is not allowed", r.arg1, r.arg2);
        return std::nullopt;
      case SQLITE_INSERT:
        // An insert writes every column, the sealed one in the clear.
        if (HasSealed(r.arg1)) return fmt::format("inserting into {} is not allowed: it holds a sealed column", r.arg1);
        return std::nullopt;
      // Here arg1 is the database and arg2 the table, unlike the cases above. Renaming a table or
      // column would leave it under a name that the sealed list does not hold.
      case SQLITE_ALTER_TABLE:
        if (HasSealed(r.arg2)) return fmt::format("altering {} is not allowed: it holds a sealed column", r.arg2);
        return std::nullopt;
      default: return std::nullopt;
    }
  };
}

}  // namespace pelto::tableviewer
