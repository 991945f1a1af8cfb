/*
 * Turns a schema script and annotated SQL into the typed description that code generation works
 * from. LoadSchema runs the script and reads the tables back from SQLite's catalogue,
 * ParseStatements cuts a statement file into named statements with their notes, and Analyze
 * prepares one statement and fills in its parameters and results. SQLite reports where result
 * columns come from but not what a placeholder stands for, so Analysis works that out from the
 * neighbouring tokens. Analyze needs a database in which the schema already exists, because
 * preparing a statement looks up its tables there.
 */
#include "database/sqlgen/analysis.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "database/sqlgen/internal/lexer.h"
#include "database/sqlgen/internal/names.h"

namespace pelto::database::sqlgen {

namespace {

struct Finalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Prepared = std::unique_ptr<sqlite3_stmt, Finalize>;

std::string ColumnText(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? p : "";
}

// Runs a query with at most one text argument and hands each row to `row`.
base::Status EachRow(sqlite3* db, const char* sql, const std::string& arg, const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return base::Fail(sqlite3_errmsg(db));
  Prepared st(raw);
  if (sqlite3_bind_parameter_count(st.get()) > 0 &&
      sqlite3_bind_text(st.get(), 1, arg.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
    return base::Fail(sqlite3_errmsg(db));
  }
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) row(st.get());
  if (rc != SQLITE_DONE) return base::Fail(sqlite3_errmsg(db));
  return base::Ok();
}

// What the tokens of one statement say about its tables. The constructor collects the tables in
// one pass; the other methods only read, so they may be called for any token in any order. The
// schema is held by reference and must outlive this object.
struct Analysis {
  const Schema& schema;
  std::vector<Token> toks;
  std::map<std::string, std::string> aliases;  // alias or table name -> table
  std::vector<std::string> tables;             // in order of mention
  std::string target;                          // INSERT/UPDATE/DELETE target
  // Holds table names rather than aliases, because Analyze compares them with the origin table
  // that SQLite reports.
  std::set<std::string> left_joined;

  Analysis(const Schema& s, std::vector<Token> tokens) : schema(s), toks(std::move(tokens)) {
    for (size_t i = 0; i < toks.size(); ++i) {
      if (!(toks[i].kind == Token::kWord || toks[i].kind == Token::kQuoted)) continue;
      const Table* t = schema.Find(toks[i].text);
      if (!t) continue;
      // A table name is a table reference only where a table may stand.
      bool ref = i > 0 && (IsWord(toks[i - 1], "FROM") || IsWord(toks[i - 1], "JOIN") ||
                           IsWord(toks[i - 1], "INTO") || IsWord(toks[i - 1], "UPDATE") ||
                           (toks[i - 1].kind == Token::kPunct && toks[i - 1].text == ","));
      if (!ref) continue;
      std::string name = t->name;
      tables.push_back(name);
      aliases[Lower(name)] = name;
      // The alias may come with or without AS: "messages AS m" and "messages m" both map m to
      // messages. IsIdent turns down keywords, so the WHERE in "messages WHERE" is not taken for
      // an alias.
      size_t j = i + 1;
      if (j < toks.size() && IsWord(toks[j], "AS")) ++j;
      if (j < toks.size() && IsIdent(toks[j]) && !schema.Find(toks[j].text)) aliases[Lower(toks[j].text)] = name;
      if (i > 0 && (IsWord(toks[i - 1], "INTO") || IsWord(toks[i - 1], "UPDATE")) && target.empty()) target = name;
      if (i > 1 && IsWord(toks[i - 1], "FROM") && IsWord(toks[i - 2], "DELETE") && target.empty()) target = name;
      // Steps back from JOIN over an optional OUTER, so "LEFT JOIN t" and "LEFT OUTER JOIN t" both
      // mark t.
      if (i > 1 && IsWord(toks[i - 1], "JOIN")) {
        size_t k = i - 2;
        if (IsWord(toks[k], "OUTER") && k > 0) --k;
        if (IsWord(toks[k], "LEFT")) left_joined.insert(name);
      }
    }
  }

  // Finds the schema column behind a name, or null when the qualifier or column is unknown. In an
  // upsert "excluded" is the row that could not be inserted, so it has the target's columns.
  // table_out can be set even when the result is null, so callers must test the pointer.
  const Column* Resolve(const std::string& qualifier, const std::string& col, std::string* table_out) const {
    if (!qualifier.empty()) {
      std::string q = Lower(qualifier);
      std::string tname = q == "excluded" ? target : (aliases.count(q) ? aliases.at(q) : "");
      if (tname.empty()) return nullptr;
      const Table* t = schema.Find(tname);
      if (table_out) *table_out = tname;
      return t ? t->Find(col) : nullptr;
    }
    std::vector<std::string> order;
    // An unqualified name is looked up in the target first, then in the tables in order of
    // mention; the first that has the column wins.
    if (!target.empty()) order.push_back(target);
    for (auto& t : tables) order.push_back(t);
    for (auto& tn : order) {
      const Table* t = schema.Find(tn);
      if (t && t->Find(col)) {
        if (table_out) *table_out = tn;
        return t->Find(col);
      }
    }
    return nullptr;
  }

  // The column reference that ends just before token `end` (exclusive): [q .] col.
  bool ColumnBefore(size_t end, std::string* qualifier, std::string* col) const {
    // For "m.id = ?" with end at the "=", the token before it gives the column id, and the "." and
    // m before that give the qualifier. A bare name leaves the qualifier empty.
    if (end == 0 || !IsIdent(toks[end - 1])) return false;
    *col = toks[end - 1].text;
    qualifier->clear();
    if (end >= 3 && toks[end - 2].kind == Token::kPunct && toks[end - 2].text == "." && IsIdent(toks[end - 3])) {
      *qualifier = toks[end - 3].text;
    }
    return true;
  }

  // For "?" at token i: the column it binds to, if any.
  struct Binding {
    std::string column;  // empty when unknown
    std::string table;
    const Column* col = nullptr;
    std::string special;  // Limit, Offset
    std::string slice;
  };

  // Tries the cases in turn: LIMIT or OFFSET, a comparison, the start of an IN list, an element of
  // a VALUES tuple. A placeholder that fits none comes back with a null col, which Analyze turns
  // into a kAny field that a @param note can refine.
  Binding Bind(size_t i) const {
    Binding b;
    // A placeholder that is the only argument of a function, as in pelto_seal(?), binds
    // like the call in its place: the call stands for the column's value.
    size_t first = i, last = i;
    // "IN (?)" and "VALUES (?)" look like calls too, but IsIdent rejects their keywords. For a
    // real call, first moves to the function name and last to the closing parenthesis, so the
    // checks below see the tokens around the whole call.
    if (i >= 2 && toks[i - 1].kind == Token::kPunct && toks[i - 1].text == "(" && toks[i - 2].kind == Token::kWord &&
        IsIdent(toks[i - 2]) && i + 1 < toks.size() && toks[i + 1].kind == Token::kPunct && toks[i + 1].text == ")") {
      first = i - 2;
      last = i + 1;
    }
    size_t p = first;  // index of the token before the placeholder (skipping a slice mark)
    if (p > 0 && toks[p - 1].kind == Token::kSlice) {
      b.slice = toks[p - 1].text;
      --p;
    }
    if (p == 0) return b;
    const Token& prev = toks[p - 1];
    if (IsWord(prev, "LIMIT")) {
      b.special = "Limit";
      return b;
    }
    if (IsWord(prev, "OFFSET")) {
      b.special = "Offset";
      return b;
    }
    static const std::set<std::string> kOps = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
    std::string q, c;
    bool op = (prev.kind == Token::kPunct && kOps.count(prev.text)) || IsWord(prev, "LIKE") || IsWord(prev, "GLOB") ||
              IsWord(prev, "IS");
    if (op) {
      // In "WHERE id = ?" the tokens are numbered 0 to 3: p is 3, prev is the "=" at 2 and end is
      // 2, so ColumnBefore reads id at 1.
      size_t end = p - 1;
      if (!IsWord(prev, "IS") && end > 0 && IsWord(toks[end - 1], "NOT")) --end;  // NOT LIKE
      if (ColumnBefore(end, &q, &c)) {
        b.col = Resolve(q, c, &b.table);
        if (b.col) b.column = b.col->name;
      }
      return b;
    }
    // "col IN (?" / "col NOT IN (?"
    if (prev.kind == Token::kPunct && prev.text == "(" && p >= 2 && IsWord(toks[p - 2], "IN")) {
      size_t end = p - 2;
      if (end > 0 && IsWord(toks[end - 1], "NOT")) --end;
      if (ColumnBefore(end, &q, &c)) {
        b.col = Resolve(q, c, &b.table);
        if (b.col) b.column = b.col->name;
      }
      return b;
    }
    // An element of INSERT ... (cols) VALUES (?, ?, ...).
    if (prev.kind == Token::kPunct && (prev.text == "(" || prev.text == ",")) {
      // find the opening parenthesis of this tuple and the element index
      int depth = 0;
      // Walking left, commas inside a nested call are passed over because depth is above zero
      // there. In "VALUES (?, lower(?), ?)" the last placeholder meets two commas at depth 0 and
      // gets index 2.
      int index = 0;
      size_t k = p - 1;
      while (true) {
        const Token& t = toks[k];
        if (t.kind == Token::kPunct && t.text == ")") ++depth;
        if (t.kind == Token::kPunct && t.text == "(") {
          if (depth == 0) break;
          --depth;
        }
        if (depth == 0 && t.kind == Token::kPunct && t.text == "," ) ++index;
        // Must come before the decrement: k is unsigned and would wrap round when no opening
        // parenthesis is found.
        if (k == 0) return b;
        --k;
      }
      // the element must be the lone "?": followed by "," or ")"
      size_t after = last + 1;
      // An element such as "? + 1" is an expression, not the column's own value, so it stays
      // unbound. Starting from last puts this check after the closing parenthesis of a wrapped
      // call.
      if (after >= toks.size() || toks[after].kind != Token::kPunct || (toks[after].text != "," && toks[after].text != ")"))
        return b;
      if (k == 0 || !IsWord(toks[k - 1], "VALUES")) return b;
      // the column list: "INTO table (a, b, c) VALUES"
      size_t close = k - 1;
      if (close == 0 || toks[close - 1].kind != Token::kPunct || toks[close - 1].text != ")") return b;
      std::vector<std::string> cols;
      size_t m = close - 1;
      while (m > 0 && !(toks[m].kind == Token::kPunct && toks[m].text == "(")) --m;
      for (size_t x = m + 1; x < close - 1; ++x) {
        if (IsIdent(toks[x])) cols.push_back(toks[x].text);
      }
      // Index 2 takes the third listed name. The list belongs to the INSERT target, which Resolve
      // tries first for an unqualified name.
      if (index < static_cast<int>(cols.size())) {
        b.col = Resolve("", cols[static_cast<size_t>(index)], &b.table);
        if (b.col) b.column = b.col->name;
      }
      return b;
    }
    return b;
  }
};


}  // namespace

// cur is the open statement: a name line starts one, annotation lines go to its notes, and other
// lines gather in body until the next name line or the end of the text. The first malformed line
// fails the whole parse.
base::Result<std::vector<Statement>> ParseStatements(std::string_view text, const std::string& file) {
  std::vector<Statement> out;
  const std::string& path = file;
  const std::string& stem = file;
  std::istringstream in{std::string(text)};
  std::string line;
  Statement* cur = nullptr;
  std::string body;
  auto flush = [&] {
    if (!cur) return;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    cur->text += body;
    body.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("-- name: ")) {
      // Has to run before the push_back below, since growing the vector can move its elements and
      // leave cur dangling until it is set again.
      flush();
      std::istringstream ls(line.substr(9));
      Statement st;
      std::string kind;
      ls >> st.name >> kind;
      if (st.name.empty() || kind.size() < 2 || kind[0] != ':') return base::Fail(path + ": bad name line: " + line);
      if (kind == ":one") {
        st.kind = StatementKind::kOne;
      } else if (kind == ":many") {
        st.kind = StatementKind::kMany;
      } else if (kind == ":exec") {
        st.kind = StatementKind::kExec;
      } else {
        return base::Fail(path + ": unknown kind " + kind);
      }
      st.file = stem;
      // The name line can stay at the head of the text because it is an SQL comment, which SQLite
      // and the tokenizer both skip.
      st.text = line + "\n";
      out.push_back(std::move(st));
      cur = &out.back();
      continue;
    }
    if (line.starts_with("-- @")) {
      if (!cur) return base::Fail(path + ": annotation before any statement");
      std::istringstream ls(line.substr(4));
      std::string what;
      ls >> what;
      if (what == "col") {
        std::string name, type;
        ls >> name >> type;
        auto t = ParseType(type);
        if (!t) return base::Fail(fmt::format("{}: {}: unknown type in annotation: {}", path, cur->name, type));
        cur->col_notes[name] = *t;
      } else if (what == "param") {
        int pos = 0;
        std::string a, b;
        ls >> pos >> a >> b;
        if (pos < 1 || a.empty()) return base::Fail(path + ": bad @param in " + cur->name);
        // A single word is tried as a type first, so a name that spells a type needs the two-word
        // form. The half left empty in the note tells Analyze to keep what it derived.
        if (b.empty()) {
          // either a name or a type
          if (auto t = ParseType(a)) {
            cur->param_notes[pos] = {"", t};
          } else {
            cur->param_notes[pos] = {a, std::nullopt};
          }
        } else {
          auto t = ParseType(b);
          if (!t) return base::Fail(fmt::format("{}: {}: unknown type in annotation: {}", path, cur->name, b));
          cur->param_notes[pos] = {a, t};
        }
      } else {
        return base::Fail(path + ": unknown annotation " + line);
      }
      continue;
    }
    if (!cur) {
      if (line.find_first_not_of(" \t") == std::string::npos || line.starts_with("--")) continue;
      return base::Fail(path + ": SQL before the first name line");
    }
    body += line;
    body += "\n";
  }
  flush();
  return out;
}

// Fields are appended to st, so it must arrive with empty params and results; after a failure it
// may be partly filled.
base::Status Analyze(sqlite3* db, const Schema& schema, Statement& st) {
  auto fail = [&](std::string_view why) { return base::Fail(fmt::format("{}: {}: {}", st.file, st.name, why)); };
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, st.text.c_str(), -1, &raw, &tail) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  Prepared ps(raw);
  if (ps.get() == nullptr) return fail("no statement");
  // White space and semicolons may follow the first statement; anything else is rejected, even a
  // closing comment.
  if (tail && std::string(tail).find_first_not_of(" \t\r\n;") != std::string::npos) return fail("more than one statement");
  auto tokens = Tokenize(st.text);
  if (!tokens) return fail(tokens.error().message());
  Analysis an(schema, std::move(*tokens));

  // parameters, in text order
  int count = sqlite3_bind_parameter_count(ps.get());
  std::map<std::string, int> seen;
  int pos = 0;
  for (size_t i = 0; i < an.toks.size(); ++i) {
    if (an.toks[i].kind != Token::kParam) continue;
    ++pos;
    auto b = an.Bind(i);
    Field f;
    if (!b.special.empty()) {
      f.name = b.special;
      f.json = Lower(b.special);
      f.type = Type{.kind = Type::kInt64, .nullable = false};
    } else if (b.col) {
      f.name = FieldName(b.col->name);
      f.json = JsonName(b.col->name);
      f.type = b.col->type;
    } else {
      f.name = fmt::format("Column{}", pos);
      f.json = fmt::format("column{}", pos);
      f.type = Type{.kind = Type::kAny, .nullable = false};
    }
    if (!b.slice.empty()) {
      f.list = true;
      f.slice = b.slice;
      f.name = UpperFirst(b.slice);
      f.json = b.slice;
    }
    // Notes are applied after the derived name and type so that they win, and before the numbering
    // so that a noted name is checked for duplicates too.
    if (auto it = st.param_notes.find(pos); it != st.param_notes.end()) {
      if (!it->second.first.empty()) {
        f.name = it->second.first;
        f.json = FieldJson(f.name);
      }
      if (it->second.second) f.type = *it->second.second;
    }
    // Fields of one record need distinct names: a second provider_id placeholder becomes
    // ProviderID_2 with the JSON key providerId2.
    int n = ++seen[f.name];
    if (n > 1) {
      f.name += fmt::format("_{}", n);
      f.json += std::to_string(n);
    }
    st.params.push_back(std::move(f));
  }
  // Makes sure that positions agree with the engine's numbering. A named parameter such as ":id"
  // is only punctuation and a word to the tokenizer, so it is caught here.
  if (pos != count) return fail(fmt::format("found {} placeholders, the engine counts {}", pos, count));

  // result columns
  int ncol = sqlite3_column_count(ps.get());
  std::map<std::string, int> seen_cols;
  std::vector<std::pair<std::string, std::string>> origins;  // table, column
  std::vector<std::string> names_;
  for (int i = 0; i < ncol; ++i) {
    std::string name = sqlite3_column_name(ps.get(), i);
    names_.push_back(name);
    const char* ot = sqlite3_column_table_name(ps.get(), i);
    const char* oc = sqlite3_column_origin_name(ps.get(), i);
    std::string table = ot ? ot : "";
    std::string col = oc ? oc : "";
    if (table.empty() && !an.target.empty()) {
      // RETURNING columns carry no origin; they are the target's columns by name.
      const Table* t = schema.Find(an.target);
      if (t && t->Find(name)) {
        table = an.target;
        col = t->Find(name)->name;
      }
    }
    Field f;
    f.name = FieldName(name);
    f.json = JsonName(name);
    const Table* t = table.empty() ? nullptr : schema.Find(table);
    const Column* c = t ? t->Find(col) : nullptr;
    if (c) {
      f.type = c->type;
      // A LEFT JOIN gives NULLs where no row matches, so even a NOT NULL column becomes nullable;
      // kAny stays as it is.
      if (an.left_joined.count(t->name) && an.target.empty()) f.type.nullable = f.type.kind != Type::kAny;
    } else {
      f.type = Type{.kind = Type::kAny, .nullable = false};
    }
    if (auto it = st.col_notes.find(name); it != st.col_notes.end()) f.type = it->second;
    int n = ++seen_cols[f.name];
    if (n > 1) {
      f.name += fmt::format("_{}", n);
      f.json += std::to_string(n);
    }
    origins.emplace_back(c ? t->name : "", c ? c->name : "");
    st.results.push_back(std::move(f));
  }
  // Catches a note whose name is misspelt or no longer selected, which would otherwise have no
  // effect.
  for (auto& [name, _] : st.col_notes) {
    bool found = false;
    for (int i = 0; i < ncol; ++i)
      if (name == sqlite3_column_name(ps.get(), i)) found = true;
    if (!found) return fail(fmt::format("@col {} names no result column", name));
  }

  if (st.kind != StatementKind::kExec && ncol == 0) return fail(fmt::format(":{} statement returns no columns", KindName(st.kind)));
  // A whole row of one table in table order is that table's model record: every column
  // has that table's column name and type in place, and at least one comes from it (a
  // column passed through an SQL function keeps its name but loses its origin).
  if (ncol > 1) {
    std::string from;
    for (auto& o : origins) {
      if (!o.first.empty()) {
        from = o.first;
        break;
      }
    }
    const Table* t = from.empty() ? nullptr : schema.Find(from);
    if (t && t->has_model && static_cast<int>(t->columns.size()) == ncol) {
      bool whole = true;
      for (int i = 0; i < ncol; ++i) {
        const auto& col = t->columns[static_cast<size_t>(i)];
        const auto& res = st.results[static_cast<size_t>(i)];
        const auto& origin = origins[static_cast<size_t>(i)];
        // A column without an origin passes this test, but its type is kAny unless a @col note
        // sets it, so the type check below usually depends on that note. Nullability is compared
        // too, which can keep a LEFT JOIN row from counting as the model record.
        bool same_origin = origin.first.empty() || (origin.first == t->name && origin.second == col.name);
        if (!same_origin || Lower(names_[static_cast<size_t>(i)]) != Lower(col.name) || res.type.kind != col.type.kind ||
            res.type.nullable != col.type.nullable) {
          whole = false;
        }
      }
      if (whole) st.model = t->model;
    }
  }
  return base::Ok();
}

base::Result<Schema> LoadSchema(sqlite3* db, const std::string& script) {
  char* err = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return base::Fail("schema: " + why);
  }
  Schema schema;
  std::vector<std::string> names;
  PELTO_TRY(EachRow(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                    "", [&](sqlite3_stmt* ps) { names.push_back(ColumnText(ps, 0)); }));
  for (auto& name : names) {
    Table t;
    t.name = name;
    t.model = ModelName(name);
    // A table whose comment line says "no model record" gets none.
    auto at = script.find("CREATE TABLE IF NOT EXISTS " + name + " (");
    if (at != std::string::npos) {
      // Starts at at - 2 to step over the line break just before CREATE. If "-- no model record"
      // is the script's first line, at is 19 and no earlier break exists; npos + 1 wraps to 0, so
      // the comment is taken from the start.
      auto line_start = script.rfind('\n', at >= 2 ? at - 2 : 0);
      std::string comment = script.substr(line_start + 1, at - line_start - 1);
      if (comment.find("no model record") != std::string::npos) t.has_model = false;
    }
    int pk_count = 0;
    // The quotes are needed because NOTNULL is an SQLite keyword. pk is the column's place in the
    // primary key, counted from 1, or 0 outside it.
    PELTO_TRY(EachRow(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)", name, [&](sqlite3_stmt* ps) {
      Column c{.name = ColumnText(ps, 0),
               .decl = Upper(ColumnText(ps, 1)),
               .notnull = sqlite3_column_int(ps, 2) != 0,
               .pk = sqlite3_column_int(ps, 3),
               .type = {}};
      if (c.pk > 0) ++pk_count;
      t.columns.push_back(std::move(c));
    }));
    for (auto& c : t.columns) {
      bool single_pk = c.pk == 1 && pk_count == 1;
      // The first match decides, so the order of these tests matters; they rely on decl having
      // been upper-cased above.
      if (c.decl.find("INT") != std::string::npos) {
        c.type.kind = Type::kInt64;
      } else if (c.decl.find("CHAR") != std::string::npos || c.decl.find("TEXT") != std::string::npos ||
                 c.decl.find("CLOB") != std::string::npos) {
        c.type.kind = Type::kString;
      } else if (c.decl.find("BLOB") != std::string::npos) {
        c.type.kind = Type::kBytes;
      } else if (c.decl.find("REAL") != std::string::npos || c.decl.find("FLOA") != std::string::npos ||
                 c.decl.find("DOUB") != std::string::npos) {
        c.type.kind = Type::kFloat64;
      }
      // SQLite reports notnull as 0 for a key declared without NOT NULL, so a lone text or integer
      // key is made non-nullable here. Columns of a composite key go by their own NOT NULL.
      c.type.nullable = !(c.notnull || (single_pk && (c.type.kind == Type::kString || c.type.kind == Type::kInt64)));
      if (c.type.kind == Type::kBytes) c.type.nullable = false;  // the byte list itself stands for NULL
    }
    schema.tables.push_back(std::move(t));
  }
  return schema;
}

}  // namespace pelto::database::sqlgen
