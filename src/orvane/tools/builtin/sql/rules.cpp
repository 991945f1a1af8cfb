/*
 * Checks and rewrites SQL text for MySQL and PostgreSQL without parsing it in full. The limit,
 * read-only, qualifier and masking functions run the text through Lexer first, so that words
 * inside strings or comments are not taken for syntax, and then walk the tokens. The CTE, keyword
 * and dangerous-command functions work on the characters directly. Nothing is shared between
 * calls, and tokens hold only offsets, so they have to be read against the same text that was
 * lexed.
 */
#include "orvane/tools/builtin/sql/rules.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace pelto::orvane::tools::builtin::sql {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one word. ValidateSQLIdent
// narrows this to ASCII.
bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
// Folds ASCII only and ignores the locale, so the length and the offsets of a text stay the same
// after folding.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}
// The test of at comes first because the subtraction would wrap, and substr would throw, for an
// offset past the end.
bool HasPrefixFold(std::string_view s, std::size_t at, std::string_view prefix) {
  return at <= s.size() && s.size() - at >= prefix.size() && EqualFold(s.substr(at, prefix.size()), prefix);
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// --- the lexer ---

enum class Kind { kSpace, kWord, kQuotedIdent, kString, kLineComment, kBlockComment, kOther };

// A half-open range of byte offsets, with end one past the last byte.
struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

// Cuts the text into tokens without gaps: each begins where the last one ended, and joining them
// all gives the text back. MaskLiterals and StripConnectionQualifier depend on this when they copy
// text.
class Lexer {
 public:
  Lexer(std::string_view s, Dialect d) : s_(s), d_(d) {}

  std::vector<Token> All() {
    std::vector<Token> out;
    while (i_ < s_.size()) out.push_back(Next());
    return out;
  }

 private:
  // Consumes at least one character on each call, which is what lets All finish. The order of the
  // cases matters, since one character can fit several forms.
  Token Next() {
    const std::size_t b = i_;
    const char c = s_[i_];
    // Reads i_ when it is called, so it must come after the token has been consumed.
    auto make = [&](Kind k) { return Token{.kind = k, .begin = b, .end = i_}; };
    if (IsSpace(c)) {
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      return make(Kind::kSpace);
    }
    if (IsLineCommentAt(i_)) {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return make(Kind::kLineComment);
    }
    if (c == '/' && At(i_ + 1) == '*') {
      SkipBlockComment();
      return make(Kind::kBlockComment);
    }
    if (c == '\'') {
      SkipQuoted('\'', d_ == Dialect::kMySQL);
      return make(Kind::kString);
    }
    if (c == '"') {
      // MySQL's default mode reads double quotes as a string, PostgreSQL as a name.
      SkipQuoted('"', d_ == Dialect::kMySQL);
      return make(d_ == Dialect::kMySQL ? Kind::kString : Kind::kQuotedIdent);
    }
    if (c == '`' && d_ == Dialect::kMySQL) {
      SkipQuoted('`', false);
      return make(Kind::kQuotedIdent);
    }
    // Has to be tried before the word case, which would take the E as a name and leave the quote
    // to be read without backslash escapes.
    if (d_ == Dialect::kPostgres && (c == 'E' || c == 'e') && At(i_ + 1) == '\'') {
      ++i_;
      SkipQuoted('\'', true);
      return make(Kind::kString);
    }
    // When no dollar quote opens here, i_ is unchanged and the "$" falls through to kOther.
    if (d_ == Dialect::kPostgres && c == '$' && TrySkipDollarQuote()) return make(Kind::kString);
    // Digits may start a word too, so 10 is a kWord just like a name. In PostgreSQL a "$" inside a
    // word belongs to it, so the one in a$b does not open a dollar quote.
    if (IsIdentChar(c)) {
      while (i_ < s_.size() && (IsIdentChar(s_[i_]) || (d_ == Dialect::kPostgres && s_[i_] == '$'))) ++i_;
      return make(Kind::kWord);
    }
    ++i_;
    return make(Kind::kOther);
  }

  // Gives '\0' past the end, so looking ahead needs no bounds check of its own.
  char At(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // In 5--1 PostgreSQL sees a comment after the 5, while MySQL sees two minus signs because a
  // digit follows them.
  bool IsLineCommentAt(std::size_t i) const {
    if (d_ == Dialect::kMySQL && s_[i] == '#') return true;
    if (s_[i] != '-' || At(i + 1) != '-') return false;
    // MySQL starts a comment only when white space (or the end) follows the dashes.
    return d_ == Dialect::kPostgres || i + 2 >= s_.size() || IsSpace(s_[i + 2]) ||
           static_cast<unsigned char>(s_[i + 2]) < 0x20;
  }

  void SkipBlockComment() {
    int depth = 0;
    while (i_ < s_.size()) {
      if (s_[i_] == '/' && At(i_ + 1) == '*') {
        // PostgreSQL nests block comments; MySQL ends at the first "*/".
        if (depth == 0 || d_ == Dialect::kPostgres) ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && At(i_ + 1) == '/') {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
  }

  // From the opening quote at i_ to just past the closing one; a doubled quote stands
  // for itself, and a backslash escapes the next character where the form allows it.
  // An unterminated literal runs to the end of the text.
  void SkipQuoted(char q, bool backslash) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (backslash && c == '\\') {
        // A backslash as the very last character moves i_ one past the end; the assignment after
        // the loop brings it back.
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == q) {
        if (At(i_) == q) {
          ++i_;
          continue;
        }
        return;
      }
    }
    i_ = s_.size();
  }

  // Moves i_ only on success. For "$fn$ x $fn$" the tag is "$fn$" with both dollars, and the body
  // ends at the next identical tag; "$$" is the tag with an empty name. Without a closing tag the
  // literal takes the rest of the text.
  bool TrySkipDollarQuote() {
    std::size_t j = i_ + 1;
    if (j < s_.size() && IsIdentStart(s_[j])) {
      while (j < s_.size() && IsIdentChar(s_[j])) ++j;
    }
    if (At(j) != '$') return false;  // a parameter such as $1, or a lone dollar
    const std::string_view tag = s_.substr(i_, j + 1 - i_);
    const std::size_t close = s_.find(tag, j + 1);
    i_ = close == std::string_view::npos ? s_.size() : close + tag.size();
    return true;
  }

  std::string_view s_;
  Dialect d_;
  std::size_t i_ = 0;
};

// Lets callers see neighbouring tokens as adjacent whatever space or comments lie between them.
bool IsSignificant(const Token& t) {
  return t.kind != Kind::kSpace && t.kind != Kind::kLineComment && t.kind != Kind::kBlockComment;
}

}  // namespace

// An empty name passes, so callers must handle that case themselves, as Connect does for the
// schema. "sales_2024" passes, while "2024_sales" and "a-b" fail.
base::Status ValidateSQLIdent(std::string_view ident) {
  if (ident.empty()) return base::Ok();
  bool ok = IsIdentStart(ident[0]) && static_cast<unsigned char>(ident[0]) < 0x80;
  for (char c : ident) ok = ok && IsIdentChar(c) && static_cast<unsigned char>(c) < 0x80;
  if (ok) return base::Ok();
  return base::Fail(fmt::format(
      "invalid identifier '{}': must start with letter/underscore and contain only alphanumeric/underscore", ident));
}

// Returns the statement that follows the WITH list: "WITH a AS (SELECT 1), b AS (SELECT 2) DELETE
// FROM t" gives "DELETE FROM t". Whenever the list does not have the expected shape, the whole
// trimmed text comes back instead.
std::string StripLeadingCTEs(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  const std::string whole(t);
  if (t.size() < 4 || !HasPrefixFold(t, 0, "WITH")) return whole;
  std::size_t pos = 4;
  auto skip_space = [&] {
    while (pos < t.size() && IsSpace(t[pos])) ++pos;
  };
  skip_space();
  if (HasPrefixFold(t, pos, "RECURSIVE")) {
    pos += 9;
    skip_space();
  }
  for (;;) {
    skip_space();
    if (pos >= t.size()) return whole;
    // The expression's name ends at the white space that comes before its AS.
    bool found = false;
    // The remaining length must cover one space and "AS". The subtraction cannot wrap, because i
    // starts inside the text and the loop ends before passing it.
    for (std::size_t i = pos; t.size() - i >= 3; ++i) {
      if (!IsSpace(t[i])) continue;
      std::size_t j = i;
      while (j < t.size() && IsSpace(t[j])) ++j;
      // Checking what follows AS keeps a word such as "asset" from matching, while "AS(" without a
      // space is accepted.
      if (HasPrefixFold(t, j, "AS") && (j + 2 == t.size() || IsSpace(t[j + 2]) || t[j + 2] == '(')) {
        pos = j + 2;
        found = true;
        break;
      }
    }
    if (!found) return whole;
    skip_space();
    if (pos >= t.size() || t[pos] != '(') return whole;
    int depth = 0;
    std::size_t close = std::string_view::npos;
    // Finds the parenthesis that closes the body by counting nested pairs; depth is first 1 at
    // pos, so it returns to 0 only at the match.
    for (std::size_t i = pos; i < t.size(); ++i) {
      if (t[i] == '(') ++depth;
      if (t[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) return whole;
    pos = close + 1;
    skip_space();
    if (pos >= t.size()) return whole;
    // A comma means another expression follows; anything else starts the main statement.
    if (t[pos] == ',') {
      ++pos;
      continue;
    }
    return std::string(base::TrimSpace(t.substr(pos)));
  }
}

// Expects text already in upper case, since the search is exact. White space must follow the
// keyword, so "UPDATED_AT" does not match, and the search then resumes one character later to find
// a real "UPDATE " further on.
bool ContainsChangingKeyword(std::string_view upper) {
  static constexpr std::array<std::string_view, 8> kKeywords = {"INSERT", "UPDATE", "DELETE", "MERGE",
                                                                "DROP",   "ALTER",  "CREATE", "TRUNCATE"};
  for (std::string_view kw : kKeywords) {
    for (std::size_t at = upper.find(kw); at != std::string_view::npos; at = upper.find(kw, at + 1)) {
      const std::size_t after = at + kw.size();
      if (after < upper.size() && IsSpace(upper[after])) return true;
    }
  }
  return false;
}

// Searches the folded text for substrings: "delete from t" is true, and "delete from t where id =
// 1" is false. DROP and TRUNCATE count whether or not there is a WHERE.
bool IsDangerousCommand(std::string_view command) {
  const std::string u = UpperAscii(base::TrimSpace(command));
  auto has = [&](std::string_view w) { return u.find(w) != std::string::npos; };
  return has("DROP") || (has("DELETE") && !has("WHERE")) || (has("UPDATE") && !has("WHERE")) || has("TRUNCATE");
}

// A LIMIT at any nesting depth counts, but not one in a string, a comment or a quoted name, since
// those are not kWord tokens.
bool HasLimitKeyword(std::string_view sql, Dialect dialect) {
  for (const Token& t : Lexer(sql, dialect).All()) {
    if (t.kind == Kind::kWord && EqualFold(sql.substr(t.begin, t.end - t.begin), "LIMIT")) return true;
  }
  return false;
}

// Does not look for an existing LIMIT; HasLimitKeyword is the test for that.
std::string AppendLimit(std::string_view sql, std::int64_t limit, Dialect dialect) {
  const auto tokens = Lexer(sql, dialect).All();
  auto word_at = [&](std::size_t k, std::string_view w) {
    return k < tokens.size() && tokens[k].kind == Kind::kWord && EqualFold(sql.substr(tokens[k].begin, tokens[k].end - tokens[k].begin), w);
  };
  // MySQL wants LIMIT ahead of a locking clause, so "SELECT * FROM t FOR UPDATE" with 10 becomes
  // "SELECT * FROM t LIMIT 10 FOR UPDATE". PostgreSQL also accepts it afterwards and needs no such
  // search.
  if (dialect == Dialect::kMySQL) {
    std::vector<std::size_t> significant;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (IsSignificant(tokens[k])) significant.push_back(k);
    }
    int depth = 0;
    for (std::size_t n = 0; n < significant.size(); ++n) {
      const Token& t = tokens[significant[n]];
      if (t.kind == Kind::kOther && sql[t.begin] == '(') ++depth;
      if (t.kind == Kind::kOther && sql[t.begin] == ')') --depth;
      // A locking clause inside parentheses belongs to a subquery and must not attract the outer
      // LIMIT.
      if (depth != 0 || n + 1 >= significant.size()) continue;
      const std::size_t next = significant[n + 1];
      const bool locking = (word_at(significant[n], "FOR") && (word_at(next, "UPDATE") || word_at(next, "SHARE"))) ||
                           (word_at(significant[n], "LOCK") && word_at(next, "IN"));
      if (locking) return fmt::format("{}LIMIT {} {}", sql.substr(0, t.begin), limit, sql.substr(t.begin));
    }
  }
  bool ends_in_line_comment = false;
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->kind == Kind::kSpace) continue;
    ends_in_line_comment = it->kind == Kind::kLineComment;
    break;
  }
  // After a closing line comment, as in "SELECT 1 -- x", the LIMIT needs a line of its own or it
  // would become part of the comment.
  return fmt::format("{}{}LIMIT {}", sql, ends_in_line_comment ? "\n" : " ", limit);
}

// Returns the name of the first construct found, spelled as in the lists here rather than as in
// the statement, or nullopt. The targets have effects such as writing a server file or ending
// another session, which are not table writes.
std::optional<std::string> ReadOnlyViolation(std::string_view sql, Dialect dialect) {
  static constexpr std::string_view kPostgresCalls[] = {
      "lo_export",          "pg_file_write",         "pg_file_rename",         "pg_file_unlink",
      "pg_file_sync",       "dblink",                "dblink_exec",            "dblink_connect",
      "dblink_connect_u",   "dblink_send_query",     "pg_terminate_backend",   "pg_cancel_backend",
      "pg_reload_conf",     "pg_rotate_logfile",     "pg_switch_wal",          "pg_create_restore_point",
      "pg_promote",         "pg_wal_replay_pause",   "pg_wal_replay_resume",   "pg_create_physical_replication_slot",
      "pg_create_logical_replication_slot",          "pg_drop_replication_slot", "pg_replication_slot_advance",
      "pg_copy_physical_replication_slot",           "pg_copy_logical_replication_slot",
      "pg_log_backend_memory_contexts",              "pg_stat_reset",          "pg_stat_reset_shared",
      "pg_stat_reset_single_table_counters",         "pg_stat_reset_single_function_counters",
      "pg_stat_reset_slru",  "pg_stat_reset_replication_slot", "pg_stat_reset_subscription_stats",
  };
  const auto tokens = Lexer(sql, dialect).All();
  std::vector<const Token*> words;
  for (const Token& t : tokens) {
    if (IsSignificant(t)) words.push_back(&t);
  }
  auto text = [&](const Token* t) { return sql.substr(t->begin, t->end - t->begin); };
  // Looks at neighbouring pairs. Adding to n rather than subtracting from the size keeps an empty
  // list from wrapping.
  for (std::size_t n = 0; n + 1 < words.size(); ++n) {
    const Token* t = words[n];
    const Token* next = words[n + 1];
    if (dialect == Dialect::kMySQL) {
      if (t->kind == Kind::kWord && EqualFold(text(t), "INTO") && next->kind == Kind::kWord) {
        for (std::string_view target : {"OUTFILE", "DUMPFILE"}) {
          if (EqualFold(text(next), target)) return fmt::format("INTO {}", target);
        }
      }
      continue;
    }
    if (!(next->kind == Kind::kOther && sql[next->begin] == '(')) continue;
    std::string_view name = text(t);
    const bool quoted = t->kind == Kind::kQuotedIdent;
    if (quoted) name = name.size() >= 2 ? name.substr(1, name.size() - 2) : std::string_view();
    if (!quoted && t->kind != Kind::kWord) continue;
    for (std::string_view call : kPostgresCalls) {
      // PostgreSQL keeps the case of a quoted name, so it is compared exactly, while an unquoted
      // one matches in any case.
      if (quoted ? name == call : EqualFold(name, call)) return std::string(call);
    }
  }
  return std::nullopt;
}

// With connection "prod", "SELECT * FROM prod.public.t" becomes "SELECT * FROM public.t".
// Everything else is copied unchanged.
std::string StripConnectionQualifier(std::string_view sql, std::string_view connection, Dialect dialect) {
  const auto tokens = Lexer(sql, dialect).All();
  auto is_name = [](const Token& t) { return t.kind == Kind::kWord || t.kind == Kind::kQuotedIdent; };
  auto is_dot = [&](std::size_t k) {
    return k < tokens.size() && tokens[k].kind == Kind::kOther && sql[tokens[k].begin] == '.';
  };
  // The 2 accounts for the surrounding quotes, and the name between them must match exactly.
  auto names_connection = [&](const Token& t) {
    std::string_view text = sql.substr(t.begin, t.end - t.begin);
    if (t.kind == Kind::kWord) return EqualFold(text, connection);
    return text.size() == connection.size() + 2 && text.substr(1, connection.size()) == connection;
  };
  std::string out;
  out.reserve(sql.size());
  std::size_t copied = 0;
  const Token* prev = nullptr;  // the previous significant token
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (!IsSignificant(t)) continue;
    // A name after a dot is an inner part of a longer name, so "a.prod.t" is left alone.
    const bool opens_name = prev == nullptr || !(prev->kind == Kind::kOther && sql[prev->begin] == '.');
    if (opens_name && is_name(t) && names_connection(t) && is_dot(k + 1) && k + 2 < tokens.size() &&
        is_name(tokens[k + 2])) {
      out.append(sql.substr(copied, t.begin - copied));
      // Skips the name and its dot. Recording the dot as prev keeps the next part from being
      // stripped too, so "prod.prod.t" becomes "prod.t".
      copied = tokens[k + 1].end;
      prev = &tokens[k + 1];
      ++k;
      continue;
    }
    prev = &t;
  }
  out.append(sql.substr(copied));
  return out;
}

// Each string token becomes the same mask whatever its quoting or length, including PostgreSQL
// dollar quotes and MySQL double quotes. Numbers are words to the lexer and stay as they are.
std::string MaskLiterals(std::string_view sql, Dialect dialect) {
  std::string out;
  out.reserve(sql.size());
  for (const Token& t : Lexer(sql, dialect).All()) {
    if (t.kind == Kind::kString) {
      out += "'***'";
    } else {
      out.append(sql.substr(t.begin, t.end - t.begin));
    }
  }
  return out;
}

}  // namespace pelto::orvane::tools::builtin::sql
