// sqlgen: builds the typed query set from the schema script and the statement files.
//
//   sqlgen --schema schema.sql --out DIR [--namespace a::b] [--service pelto/x.Queries]
//          [--embed-schema] queries/a.sql queries/b.sql ...
//
// Each statement file holds named statements:
//
//   -- name: GetSession :one
//   SELECT * FROM sessions WHERE id = ?;
//
// The kinds are :one (first row, or "sql: no rows in result set"), :many (every row) and
// :exec (no rows). Every statement is prepared against the schema in an in-memory
// database; result types come from each result column's origin (table and column) and
// its declaration there, parameter names and types from the column each "?" is compared
// with or inserted into. Where that cannot decide, annotation lines after the name line
// say it (they are not sent to the engine):
//
//   -- @col count int64          result column "count" is a non-null integer
//   -- @param 2 Cutoff int64     the second "?" is the field Cutoff, an integer
//   -- @param 3 any              the third "?" keeps its inferred name, any value
//
// Types: string, int64, float64, bytes, any, and string?, int64?, float64? for nullable.
// A list parameter is written "/*SLICE:ids*/?" and takes a list of the column's type.
//
// Output: queries.h (records and the Queries class), one queries_<file>.cpp per input
// file, register.cpp (page bindings) and, with --embed-schema, schema_sql.cpp.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "sqlgen: %s\n", msg.c_str());
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteIfChanged(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() == text) return;  // keep the timestamp: nothing recompiles
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) Die("cannot write " + path.string());
  out << text;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> SplitWords(const std::string& column) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : column) {
    if (c == '_' || c == '"') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// provider_id -> ProviderID; summary_vector_1024 -> SummaryVector1024.
std::string FieldName(const std::string& column) {
  std::string out;
  for (auto& w : SplitWords(column)) {
    if (Lower(w) == "id") {
      out += "ID";
    } else {
      std::string x = w;
      x[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(x[0])));
      out += x;
    }
  }
  return out;
}

// provider_id -> providerId.
std::string JsonName(const std::string& column) {
  std::string out;
  bool first = true;
  for (auto& w : SplitWords(column)) {
    std::string x = w;
    if (first) {
      x[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(x[0])));
    } else {
      x[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(x[0])));
    }
    out += x;
    first = false;
  }
  return out;
}

// fileIds -> FileIds.
std::string UpperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A field name's JSON name: SessionID -> sessionId, ID -> id.
std::string FieldJson(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "ID") == 0 &&
        (i + 2 == name.size() || std::isupper(static_cast<unsigned char>(name[i + 2])) ||
         std::isdigit(static_cast<unsigned char>(name[i + 2])))) {
      out += "Id";
      ++i;
    } else if (name[i] != '_') {
      out.push_back(name[i]);
    }
  }
  return LowerFirst(out);
}

// agents -> Agent, knowledge_bases -> KnowledgeBasis, user_memories -> UserMemory.
std::string ModelName(const std::string& table) {
  auto words = SplitWords(table);
  std::string& last = words.back();
  auto ends = [&](const std::string& s) { return last.size() >= s.size() && last.ends_with(s); };
  if (ends("bases")) {
    last = last.substr(0, last.size() - 5) + "basis";
  } else if (ends("ies") && last.size() > 3) {
    last = last.substr(0, last.size() - 3) + "y";
  } else if (ends("sses") || ends("ches") || ends("shes") || ends("xes")) {
    last = last.substr(0, last.size() - 2);
  } else if (ends("s") && !ends("ss") && last.size() > 1) {
    last.pop_back();
  }
  std::string out;
  for (auto& w : words) out += UpperFirst(w);
  return out;
}

// --- types ---

struct Type {
  enum Kind { kString, kInt64, kFloat64, kBytes, kAny } kind = kAny;
  bool nullable = false;

  std::string Cpp() const {
    switch (kind) {
      case kString:
        return nullable ? "NullString" : "std::string";
      case kInt64:
        return nullable ? "NullInt64" : "std::int64_t";
      case kFloat64:
        return nullable ? "NullFloat64" : "double";
      case kBytes:
        return "std::optional<base::Bytes>";
      case kAny:
        return "Any";
    }
    return "Any";
  }
  bool Scalar() const { return !nullable && (kind == kInt64 || kind == kFloat64); }
};

Type ParseType(const std::string& s) {
  Type t;
  std::string base = s;
  if (!base.empty() && base.back() == '?') {
    t.nullable = true;
    base.pop_back();
  }
  if (base == "string") t.kind = Type::kString;
  else if (base == "int64") t.kind = Type::kInt64;
  else if (base == "float64") t.kind = Type::kFloat64;
  else if (base == "bytes") t.kind = Type::kBytes;
  else if (base == "any") t.kind = Type::kAny;
  else Die("unknown type in annotation: " + s);
  return t;
}

struct Column {
  std::string name;
  std::string decl;
  bool notnull = false;
  int pk = 0;
  Type type;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  bool has_model = true;
  std::string model;
  const Column* Find(const std::string& col) const {
    for (auto& c : columns)
      if (Lower(c.name) == Lower(col)) return &c;
    return nullptr;
  }
};

struct Schema {
  std::vector<Table> tables;
  const Table* Find(const std::string& name) const {
    for (auto& t : tables)
      if (Lower(t.name) == Lower(name)) return &t;
    return nullptr;
  }
};

// --- statements ---

struct Field {
  std::string name;  // C++ member
  std::string json;
  Type type;
  bool list = false;     // a list parameter
  std::string slice;     // its SLICE name
};

struct Statement {
  std::string file;
  std::string name;
  std::string kind;  // one, many, exec
  std::string text;  // as sent to the engine
  std::map<std::string, Type> col_notes;
  std::map<int, std::pair<std::string, std::optional<Type>>> param_notes;
  std::vector<Field> params;
  std::vector<Field> results;
  std::string model;  // a whole-table result
};

struct Token {
  enum Kind { kWord, kQuoted, kString, kNumber, kPunct, kParam, kSlice } kind;
  std::string text;
};

std::vector<Token> Tokenize(const std::string& sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string::npos) Die("unterminated comment");
      std::string body = sql.substr(i + 2, end - i - 2);
      if (body.starts_with("SLICE:")) out.push_back({Token::kSlice, body.substr(6)});
      i = end + 2;
    } else if (c == '\'') {
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == '\'' && j + 1 < sql.size() && sql[j + 1] == '\'') {
          j += 2;
        } else if (sql[j] == '\'') {
          break;
        } else {
          ++j;
        }
      }
      out.push_back({Token::kString, sql.substr(i, j + 1 - i)});
      i = j + 1;
    } else if (c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t j = sql.find(close, i + 1);
      if (j == std::string::npos) Die("unterminated identifier");
      out.push_back({Token::kQuoted, sql.substr(i + 1, j - i - 1)});
      i = j + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      out.push_back({Token::kWord, sql.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) ++j;
      out.push_back({Token::kNumber, sql.substr(i, j - i)});
      i = j;
    } else if (c == '?') {
      size_t j = i + 1;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      if (j != i + 1) Die("numbered placeholders are not supported");
      out.push_back({Token::kParam, "?"});
      i = j;
    } else {
      static const char* two[] = {"!=", "<>", "<=", ">=", "==", "||"};
      bool matched = false;
      for (auto* t : two) {
        if (sql.compare(i, 2, t) == 0) {
          out.push_back({Token::kPunct, t});
          i += 2;
          matched = true;
          break;
        }
      }
      if (!matched) {
        out.push_back({Token::kPunct, std::string(1, c)});
        ++i;
      }
    }
  }
  return out;
}

bool IsWord(const Token& t, const char* w) { return t.kind == Token::kWord && Upper(t.text) == w; }

bool IsIdent(const Token& t) {
  static const std::set<std::string> kKeywords = {
      "SELECT", "FROM",   "WHERE",  "AND",    "OR",     "NOT",    "IN",     "IS",       "NULL",  "LIKE",
      "GLOB",   "ORDER",  "BY",     "GROUP",  "LIMIT",  "OFFSET", "ON",     "JOIN",     "LEFT",  "INNER",
      "OUTER",  "CROSS",  "AS",     "SET",    "VALUES", "INSERT", "INTO",   "UPDATE",   "DELETE", "RETURNING",
      "CASE",   "WHEN",   "THEN",   "ELSE",   "END",    "BETWEEN", "EXISTS", "DISTINCT", "HAVING", "UNION",
      "ALL",    "ASC",    "DESC",   "CONFLICT", "DO",   "NOTHING", "REPLACE", "IGNORE",  "WITH",  "USING"};
  if (t.kind == Token::kQuoted) return true;
  return t.kind == Token::kWord && !kKeywords.count(Upper(t.text));
}

struct Analysis {
  const Schema& schema;
  std::vector<Token> toks;
  std::map<std::string, std::string> aliases;  // alias or table name -> table
  std::vector<std::string> tables;             // in order of mention
  std::string target;                          // INSERT/UPDATE/DELETE target
  std::set<std::string> left_joined;

  Analysis(const Schema& s, const std::string& sql) : schema(s), toks(Tokenize(sql)) {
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
      size_t j = i + 1;
      if (j < toks.size() && IsWord(toks[j], "AS")) ++j;
      if (j < toks.size() && IsIdent(toks[j]) && !schema.Find(toks[j].text)) aliases[Lower(toks[j].text)] = name;
      if (i > 0 && (IsWord(toks[i - 1], "INTO") || IsWord(toks[i - 1], "UPDATE")) && target.empty()) target = name;
      if (i > 1 && IsWord(toks[i - 1], "FROM") && IsWord(toks[i - 2], "DELETE") && target.empty()) target = name;
      if (i > 1 && IsWord(toks[i - 1], "JOIN")) {
        size_t k = i - 2;
        if (IsWord(toks[k], "OUTER") && k > 0) --k;
        if (IsWord(toks[k], "LEFT")) left_joined.insert(name);
      }
    }
  }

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

  Binding Bind(size_t i) const {
    Binding b;
    // A placeholder that is the only argument of a function, as in pelto_seal(?), binds
    // like the call in its place: the call stands for the column's value.
    size_t first = i, last = i;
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
        if (k == 0) return b;
        --k;
      }
      // the element must be the lone "?": followed by "," or ")"
      size_t after = last + 1;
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
      if (index < static_cast<int>(cols.size())) {
        b.col = Resolve("", cols[static_cast<size_t>(index)], &b.table);
        if (b.col) b.column = b.col->name;
      }
      return b;
    }
    return b;
  }
};


void ParseFile(const std::string& path, std::vector<Statement>& out) {
  std::string text = ReadFile(path);
  std::string stem = std::filesystem::path(path).stem().string();
  std::istringstream in(text);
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
      flush();
      std::istringstream ls(line.substr(9));
      Statement st;
      std::string kind;
      ls >> st.name >> kind;
      if (st.name.empty() || kind.size() < 2 || kind[0] != ':') Die(path + ": bad name line: " + line);
      st.kind = kind.substr(1);
      if (st.kind != "one" && st.kind != "many" && st.kind != "exec") Die(path + ": unknown kind " + kind);
      st.file = stem;
      st.text = line + "\n";
      out.push_back(std::move(st));
      cur = &out.back();
      continue;
    }
    if (line.starts_with("-- @")) {
      if (!cur) Die(path + ": annotation before any statement");
      std::istringstream ls(line.substr(4));
      std::string what;
      ls >> what;
      if (what == "col") {
        std::string name, type;
        ls >> name >> type;
        cur->col_notes[name] = ParseType(type);
      } else if (what == "param") {
        int pos = 0;
        std::string a, b;
        ls >> pos >> a >> b;
        if (pos < 1) Die(path + ": bad @param in " + cur->name);
        if (b.empty()) {
          // either a name or a type
          bool is_type = a == "string" || a == "int64" || a == "float64" || a == "bytes" || a == "any" ||
                         (a.size() > 1 && a.back() == '?');
          if (is_type) {
            cur->param_notes[pos] = {"", ParseType(a)};
          } else {
            cur->param_notes[pos] = {a, std::nullopt};
          }
        } else {
          cur->param_notes[pos] = {a, ParseType(b)};
        }
      } else {
        Die(path + ": unknown annotation " + line);
      }
      continue;
    }
    if (!cur) {
      if (line.find_first_not_of(" \t") == std::string::npos || line.starts_with("--")) continue;
      Die(path + ": SQL before the first name line");
    }
    body += line;
    body += "\n";
  }
  flush();
}

void Analyze(sqlite3* db, const Schema& schema, Statement& st) {
  sqlite3_stmt* ps = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, st.text.c_str(), -1, &ps, &tail) != SQLITE_OK) {
    Die(fmt::format("{}: {}: {}", st.file, st.name, sqlite3_errmsg(db)));
  }
  if (tail && std::string(tail).find_first_not_of(" \t\r\n;") != std::string::npos) {
    Die(fmt::format("{}: {}: more than one statement", st.file, st.name));
  }
  Analysis an(schema, st.text);

  // parameters, in text order
  int count = sqlite3_bind_parameter_count(ps);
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
      f.type = Type{Type::kInt64, false};
    } else if (b.col) {
      f.name = FieldName(b.col->name);
      f.json = JsonName(b.col->name);
      f.type = b.col->type;
    } else {
      f.name = fmt::format("Column{}", pos);
      f.json = fmt::format("column{}", pos);
      f.type = Type{Type::kAny, false};
    }
    if (!b.slice.empty()) {
      f.list = true;
      f.slice = b.slice;
      f.name = UpperFirst(b.slice);
      f.json = b.slice;
    }
    if (auto it = st.param_notes.find(pos); it != st.param_notes.end()) {
      if (!it->second.first.empty()) {
        f.name = it->second.first;
        f.json = FieldJson(f.name);
      }
      if (it->second.second) f.type = *it->second.second;
    }
    int n = ++seen[f.name];
    if (n > 1) {
      f.name += fmt::format("_{}", n);
      f.json += std::to_string(n);
    }
    st.params.push_back(std::move(f));
  }
  if (pos != count) Die(fmt::format("{}: {}: found {} placeholders, the engine counts {}", st.file, st.name, pos, count));

  // result columns
  int ncol = sqlite3_column_count(ps);
  std::map<std::string, int> seen_cols;
  std::vector<std::pair<std::string, std::string>> origins;  // table, column
  std::vector<std::string> names_;
  for (int i = 0; i < ncol; ++i) {
    std::string name = sqlite3_column_name(ps, i);
    names_.push_back(name);
    const char* ot = sqlite3_column_table_name(ps, i);
    const char* oc = sqlite3_column_origin_name(ps, i);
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
      if (an.left_joined.count(t->name) && an.target.empty()) f.type.nullable = f.type.kind != Type::kAny;
    } else {
      f.type = Type{Type::kAny, false};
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
  for (auto& [name, _] : st.col_notes) {
    bool found = false;
    for (int i = 0; i < ncol; ++i)
      if (name == sqlite3_column_name(ps, i)) found = true;
    if (!found) Die(fmt::format("{}: {}: @col {} names no result column", st.file, st.name, name));
  }
  sqlite3_finalize(ps);

  if (st.kind != "exec" && ncol == 0) Die(fmt::format("{}: {}: :{} statement returns no columns", st.file, st.name, st.kind));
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
        bool same_origin = origin.first.empty() || (origin.first == t->name && origin.second == col.name);
        if (!same_origin || Lower(names_[static_cast<size_t>(i)]) != Lower(col.name) || res.type.kind != col.type.kind ||
            res.type.nullable != col.type.nullable) {
          whole = false;
        }
      }
      if (whole) st.model = t->model;
    }
  }
}

Schema LoadSchema(sqlite3* db, const std::string& script) {
  char* err = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    Die(std::string("schema: ") + (err ? err : "?"));
  }
  Schema schema;
  sqlite3_stmt* ps = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                     -1, &ps, nullptr);
  std::vector<std::string> names;
  while (sqlite3_step(ps) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(ps, 0)));
  sqlite3_finalize(ps);
  for (auto& name : names) {
    Table t;
    t.name = name;
    t.model = ModelName(name);
    // A table whose comment line says "no model record" gets none.
    auto at = script.find("CREATE TABLE IF NOT EXISTS " + name + " (");
    if (at != std::string::npos) {
      auto line_start = script.rfind('\n', at >= 2 ? at - 2 : 0);
      std::string comment = script.substr(line_start + 1, at - line_start - 1);
      if (comment.find("no model record") != std::string::npos) t.has_model = false;
    }
    sqlite3_prepare_v2(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)", -1, &ps, nullptr);
    sqlite3_bind_text(ps, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int pk_count = 0;
    while (sqlite3_step(ps) == SQLITE_ROW) {
      Column c;
      c.name = reinterpret_cast<const char*>(sqlite3_column_text(ps, 0));
      c.decl = Upper(reinterpret_cast<const char*>(sqlite3_column_text(ps, 1)));
      c.notnull = sqlite3_column_int(ps, 2) != 0;
      c.pk = sqlite3_column_int(ps, 3);
      if (c.pk > 0) ++pk_count;
      t.columns.push_back(std::move(c));
    }
    sqlite3_finalize(ps);
    for (auto& c : t.columns) {
      bool single_pk = c.pk == 1 && pk_count == 1;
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
      c.type.nullable = !(c.notnull || (single_pk && (c.type.kind == Type::kString || c.type.kind == Type::kInt64)));
      if (c.type.kind == Type::kBytes) c.type.nullable = false;  // the byte list itself stands for NULL
    }
    schema.tables.push_back(std::move(t));
  }
  return schema;
}

// --- emission ---

std::string RawString(const std::string& text) {
  std::string delim = "sql";
  while (text.find(")" + delim + "\"") != std::string::npos) delim += "x";
  return "R\"" + delim + "(" + text + ")" + delim + "\"";
}

std::string Record(const std::string& name, const std::vector<Field>& fields) {
  std::string out = fmt::format("struct {} {{\n", name);
  for (auto& f : fields) {
    std::string type = f.list ? fmt::format("std::vector<{}>", f.type.Cpp()) : f.type.Cpp();
    out += fmt::format("  {} {}{};\n", type, f.name, f.type.Scalar() && !f.list ? " = 0" : "");
  }
  out += fmt::format("  bool operator==(const {}&) const = default;\n}};\n", name);
  out += fmt::format("PELTO_JSON({}", name);
  for (auto& f : fields) out += fmt::format(",\n           PELTO_FIELD({}, \"{}\")", f.name, f.json);
  out += ")\n\n";
  return out;
}

std::string ParamType(const Statement& st) {
  if (st.params.empty()) return "";
  if (st.params.size() == 1) {
    auto& f = st.params[0];
    return f.list ? fmt::format("std::vector<{}>", f.type.Cpp()) : f.type.Cpp();
  }
  return st.name + "Params";
}

std::string ResultType(const Statement& st) {
  if (st.kind == "exec") return "";
  if (!st.model.empty()) return st.model;
  if (st.results.size() == 1) return st.results[0].type.Cpp();
  return st.name + "Row";
}

std::string Signature(const Statement& st, const std::string& qualifier) {
  std::string ret;
  if (st.kind == "exec") ret = "base::Status";
  else if (st.kind == "one") ret = fmt::format("base::Result<{}>", ResultType(st));
  else ret = fmt::format("base::Result<std::vector<{}>>", ResultType(st));
  std::string pt = ParamType(st);
  std::string params = "const base::Ctx& ctx";
  if (!pt.empty()) params += fmt::format(", const {}& arg", pt);
  return fmt::format("{} {}{}({}) const", ret, qualifier, st.name, params);
}

std::string Body(const Statement& st) {
  std::string out;
  bool has_slice = false;
  for (auto& f : st.params) has_slice = has_slice || f.list;
  auto access = [&](const Field& f) { return st.params.size() == 1 ? std::string("arg") : "arg." + f.name; };
  std::string sqlexpr = "kSql" + st.name;
  if (has_slice) {
    out += "  std::vector<Value> args;\n";
    for (auto& f : st.params) {
      if (f.list) {
        out += fmt::format("  for (const auto& v : {}) args.push_back(ToValue(v));\n", access(f));
      } else {
        out += fmt::format("  args.push_back(ToValue({}));\n", access(f));
      }
    }
    out += fmt::format("  std::string sql(kSql{});\n", st.name);
    for (auto& f : st.params) {
      if (f.list) out += fmt::format("  sql = ExpandSlice(sql, \"{}\", {}.size());\n", f.slice, access(f));
    }
    sqlexpr = "sql";
  } else if (st.params.empty()) {
    out += "  std::span<const Value> args;\n";
  } else {
    out += "  const Value args[] = {";
    for (size_t i = 0; i < st.params.size(); ++i) {
      out += (i ? ", " : "") + fmt::format("ToValue({})", access(st.params[i]));
    }
    out += "};\n";
  }
  if (st.kind == "exec") {
    out += fmt::format("  return db_->Exec(ctx, {}, args);\n", sqlexpr);
    return out;
  }
  std::string rt = ResultType(st);
  bool scalar = st.model.empty() && st.results.size() == 1;
  auto reads = [&](const std::string& target) {
    std::string r;
    if (scalar) {
      r += fmt::format("    PELTO_TRY(ReadColumn(row, 0, {}));\n", target);
    } else {
      const std::vector<Field>* fields = &st.results;
      for (size_t i = 0; i < fields->size(); ++i) {
        r += fmt::format("    PELTO_TRY(ReadColumn(row, {}, {}.{}));\n", i, target, (*fields)[i].name);
      }
    }
    return r;
  };
  if (st.kind == "one") {
    out += fmt::format("  {} out{{}};\n  bool found = false;\n", rt);
    out += fmt::format("  auto st = db_->Query(ctx, {}, args, [&](const Row& row) -> base::Result<bool> {{\n", sqlexpr);
    out += reads("out");
    out += "    found = true;\n    return false;\n  });\n";
    out += "  if (!st) return base::Fail(st.error());\n";
    out += "  if (!found) return base::Fail(base::Error(kErrNoRows));\n";
    out += "  return out;\n";
  } else {
    out += fmt::format("  std::vector<{}> out;\n", rt);
    out += fmt::format("  auto st = db_->Query(ctx, {}, args, [&](const Row& row) -> base::Result<bool> {{\n", sqlexpr);
    out += fmt::format("    {} item{{}};\n", rt);
    out += reads("item");
    out += "    out.push_back(std::move(item));\n    return true;\n  });\n";
    out += "  if (!st) return base::Fail(st.error());\n";
    out += "  return out;\n";
  }
  return out;
}

std::string NsOpen(const std::string& ns) { return "namespace " + ns + " {\n"; }
std::string NsClose(const std::string& ns) { return "}  // namespace " + ns + "\n"; }

}  // namespace

int main(int argc, char** argv) {
  std::string schema_path, out_dir, ns = "pelto::database::generated", service = "pelto/database/generated.Queries";
  std::string header_path = "database/generated";
  bool embed_schema = false;
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, int>> functions;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--schema") schema_path = next();
    else if (a == "--out") out_dir = next();
    else if (a == "--namespace") ns = next();
    else if (a == "--service") service = next();
    else if (a == "--include") header_path = next();
    else if (a == "--embed-schema") embed_schema = true;
    else if (a == "--function") {
      // NAME:ARGS, an SQL function the program registers on its connections
      std::string f = next();
      auto colon = f.find(':');
      if (colon == std::string::npos) Die("--function wants NAME:ARGS");
      functions.emplace_back(f.substr(0, colon), std::stoi(f.substr(colon + 1)));
    }
    else inputs.push_back(a);
  }
  if (schema_path.empty() || out_dir.empty()) Die("usage: sqlgen --schema FILE --out DIR [options] FILE.sql...");
  std::sort(inputs.begin(), inputs.end());

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) Die("cannot open an in-memory database");
  for (auto& [name, nargs] : functions) {
    // Only the signature matters for preparing; the body never runs here.
    auto stub = [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_null(c); };
    sqlite3_create_function_v2(db, name.c_str(), nargs, SQLITE_UTF8, nullptr, stub, nullptr, nullptr, nullptr);
  }
  std::string script = ReadFile(schema_path);
  Schema schema = LoadSchema(db, script);

  std::vector<Statement> stmts;
  for (auto& in : inputs) ParseFile(in, stmts);
  std::set<std::string> names;
  for (auto& st : stmts) {
    if (!names.insert(st.name).second) Die("statement name used twice: " + st.name);
    Analyze(db, schema, st);
  }
  sqlite3_close(db);

  std::filesystem::create_directories(out_dir);
  const std::string gen_note = "// Generated by sqlgen from the statement files; do not edit.\n";

  // queries.h
  std::string h = gen_note + "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n\n"
                  "#include \"base/ctx.h\"\n#include \"base/error.h\"\n#include \"base/json.h\"\n#include \"database/sqlite.h\"\n\n";
  h += NsOpen(ns);
  h += "\nusing database::Any;\nusing database::NullFloat64;\nusing database::NullInt64;\nusing database::NullString;\n\n";
  h += "// Model records: one whole row of a table, its columns in table order.\n\n";
  for (auto& t : schema.tables) {
    if (!t.has_model) continue;
    std::vector<Field> fields;
    for (auto& c : t.columns) fields.push_back(Field{FieldName(c.name), JsonName(c.name), c.type, false, ""});
    h += Record(t.model, fields);
  }
  h += "// Parameter and row records of the statements.\n\n";
  for (auto& st : stmts) {
    if (st.params.size() > 1) h += Record(st.name + "Params", st.params);
    if (st.kind != "exec" && st.model.empty() && st.results.size() > 1) h += Record(st.name + "Row", st.results);
  }
  h += "// The query set: one method per named statement. It holds no state but the runner,\n"
       "// so one instance serves every thread; WithTx gives one that runs on a transaction.\n";
  h += "class Queries {\n public:\n  explicit Queries(database::DBTX* db) : db_(db) {}\n"
       "  Queries WithTx(database::DBTX* tx) const { return Queries(tx); }\n"
       "  // The runner the statements go to (the shared handle or a transaction).\n"
       "  database::DBTX* Runner() const { return db_; }\n\n";
  for (auto& st : stmts) h += "  " + Signature(st, "") + ";\n";
  h += "\n private:\n  database::DBTX* db_;\n};\n\n";
  h += "// The number of statements, by kind.\n";
  int n_one = 0, n_many = 0, n_exec = 0;
  for (auto& st : stmts) (st.kind == "one" ? n_one : st.kind == "many" ? n_many : n_exec)++;
  h += fmt::format("inline constexpr int kStatementsOne = {};\ninline constexpr int kStatementsMany = {};\n"
                   "inline constexpr int kStatementsExec = {};\n\n",
                   n_one, n_many, n_exec);
  if (embed_schema) h += "// The schema script that creates a new database.\nextern const std::string_view kSchemaScript;\n\n";
  h += NsClose(ns);
  WriteIfChanged(std::filesystem::path(out_dir) / "queries.h", h);

  // one .cpp per input file
  std::map<std::string, std::vector<const Statement*>> by_file;
  for (auto& st : stmts) by_file[st.file].push_back(&st);
  for (auto& [file, list] : by_file) {
    std::string c = gen_note + "#include \"" + header_path + "/queries.h\"\n\n#include <span>\n\n" + NsOpen(ns) +
                    "\nusing database::ExpandSlice;\nusing database::kErrNoRows;\nusing database::ReadColumn;\n"
                    "using database::Row;\nusing database::ToValue;\nusing database::Value;\n\nnamespace {\n\n";
    for (auto* st : list) c += fmt::format("constexpr std::string_view kSql{} = {};\n\n", st->name, RawString(st->text));
    c += "}  // namespace\n\n";
    for (auto* st : list) c += Signature(*st, "Queries::") + " {\n" + Body(*st) + "}\n\n";
    c += NsClose(ns);
    WriteIfChanged(std::filesystem::path(out_dir) / ("queries_" + file + ".cpp"), c);
  }

  // page bindings, one function per file so no unit grows too large; they live in a
  // header of their own so that the query set itself never depends on the binder
  {
    std::string d = gen_note + "#pragma once\n\n#include \"" + header_path + "/queries.h\"\n\n" +
                    "namespace pelto::binder {\nclass Binder;\n}\n\n" + NsOpen(ns) + "\n" +
                    "// Binds every method to the page as \"" + service + ".<Method>\".\n" +
                    "void RegisterQueries(binder::Binder& binder, Queries* queries);\n\n" + NsClose(ns);
    WriteIfChanged(std::filesystem::path(out_dir) / "register.h", d);
    std::string r = gen_note + "#include \"" + header_path + "/register.h\"\n\n#include \"binder/binder.h\"\n\n" + NsOpen(ns) + "\n";
    for (auto& [file, list] : by_file) r += fmt::format("void RegisterQueries_{}(binder::Binder& binder, Queries* q);\n", file);
    r += "\nvoid RegisterQueries(binder::Binder& binder, Queries* queries) {\n";
    for (auto& [file, list] : by_file) r += fmt::format("  RegisterQueries_{}(binder, queries);\n", file);
    r += "}\n\n" + NsClose(ns);
    WriteIfChanged(std::filesystem::path(out_dir) / "register.cpp", r);
    for (auto& [file, list] : by_file) {
      std::string f = gen_note + "#include \"" + header_path + "/register.h\"\n\n#include \"binder/binder.h\"\n\n" + NsOpen(ns) + "\n";
      f += fmt::format("void RegisterQueries_{}(binder::Binder& binder, Queries* q) {{\n  binder.Service(\"{}\", q)", file, service);
      for (auto* st : list) f += fmt::format("\n      .Method(\"{0}\", &Queries::{0})", st->name);
      f += ";\n}\n\n" + NsClose(ns);
      WriteIfChanged(std::filesystem::path(out_dir) / ("register_" + file + ".cpp"), f);
    }
  }

  if (embed_schema) {
    std::string s = gen_note + "#include \"" + header_path + "/queries.h\"\n\n" + NsOpen(ns) +
                    "\nconst std::string_view kSchemaScript = " + RawString(script) + ";\n\n" + NsClose(ns);
    WriteIfChanged(std::filesystem::path(out_dir) / "schema_sql.cpp", s);
  }
  return 0;
}
