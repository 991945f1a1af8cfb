/*
 * Cuts SQL text into a flat token list in one left-to-right pass, without building a syntax tree.
 * Tokenize does not tell keywords from names, as both come out as kWord; callers decide that
 * afterwards with IsWord and IsIdent. Quoted identifiers have their own kind, so a quoted name is
 * never mistaken for a keyword.
 */
#include "database/sqlgen/internal/lexer.h"

#include <cctype>
#include <set>

#include "database/sqlgen/internal/names.h"

namespace pelto::database::sqlgen {

namespace {

// The casts matter: the ctype functions are undefined for negative values, which a plain char can
// hold for bytes outside ASCII.
bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool Alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

base::Result<std::vector<Token>> Tokenize(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (Space(c)) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return base::Fail("unterminated comment");
      std::string_view body = sql.substr(i + 2, end - i - 2);
      if (body.starts_with("SLICE:")) out.push_back({Token::kSlice, std::string(body.substr(6))});
      i = end + 2;
    } else if (c == '\'') {
      size_t j = i + 1;
      while (j < sql.size()) {
        // A doubled quote is an escaped one, so 'it''s' stays a single string. The pair has to be
        // tested before the single closing quote.
        if (sql[j] == '\'' && j + 1 < sql.size() && sql[j + 1] == '\'') {
          j += 2;
        } else if (sql[j] == '\'') {
          break;
        } else {
          ++j;
        }
      }
      if (j >= sql.size()) return base::Fail("unterminated string");
      out.push_back({Token::kString, std::string(sql.substr(i, j + 1 - i))});
      i = j + 1;
    } else if (c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t j = sql.find(close, i + 1);
      if (j == std::string_view::npos) return base::Fail("unterminated identifier");
      out.push_back({Token::kQuoted, std::string(sql.substr(i + 1, j - i - 1))});
      i = j + 1;
    } else if (Alpha(c) || c == '_') {
      size_t j = i;
      while (j < sql.size() && (Alnum(sql[j]) || sql[j] == '_')) ++j;
      out.push_back({Token::kWord, std::string(sql.substr(i, j - i))});
      i = j;
    } else if (Digit(c)) {
      size_t j = i;
      while (j < sql.size() && (Alnum(sql[j]) || sql[j] == '.')) ++j;
      out.push_back({Token::kNumber, std::string(sql.substr(i, j - i))});
      i = j;
    } else if (c == '?') {
      size_t j = i + 1;
      while (j < sql.size() && Digit(sql[j])) ++j;
      // Parameters are matched by their order in the text, which a number such as "?2" could
      // contradict.
      if (j != i + 1) return base::Fail("numbered placeholders are not supported");
      out.push_back({Token::kParam, "?"});
      i = j;
    } else {
      // Two-character operators are tried first. Split into "<" and "=", the "<=" in "a <= ?"
      // would leave "<" where the column name is expected, and the placeholder would not be bound.
      static constexpr std::string_view kTwo[] = {"!=", "<>", "<=", ">=", "==", "||"};
      bool matched = false;
      for (auto t : kTwo) {
        if (sql.substr(i, 2) == t) {
          out.push_back({Token::kPunct, std::string(t)});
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

// The word to compare with must be given in capitals, since just the token is converted.
bool IsWord(const Token& t, const char* upper) { return t.kind == Token::kWord && Upper(t.text) == upper; }

bool IsIdent(const Token& t) {
  // A keyword missing here counts as a name: without WHERE in the list, "FROM messages WHERE"
  // would record WHERE as an alias of messages.
  static const std::set<std::string> kKeywords = {
      "SELECT", "FROM",     "WHERE",   "AND",     "OR",     "NOT",       "IN",      "IS",       "NULL",   "LIKE",
      "GLOB",   "ORDER",    "BY",      "GROUP",   "LIMIT",  "OFFSET",    "ON",      "JOIN",     "LEFT",   "INNER",
      "OUTER",  "CROSS",    "AS",      "SET",     "VALUES", "INSERT",    "INTO",    "UPDATE",   "DELETE", "RETURNING",
      "CASE",   "WHEN",     "THEN",    "ELSE",    "END",    "BETWEEN",   "EXISTS",  "DISTINCT", "HAVING", "UNION",
      "ALL",    "ASC",      "DESC",    "CONFLICT", "DO",    "NOTHING",   "REPLACE", "IGNORE",   "WITH",   "USING"};
  if (t.kind == Token::kQuoted) return true;
  return t.kind == Token::kWord && kKeywords.count(Upper(t.text)) == 0;
}

}  // namespace pelto::database::sqlgen
