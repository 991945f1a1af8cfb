/*
 * Turns SQL names into C++ and JSON names. Column and table names are first cut into words by
 * SplitWords, then joined again with the casing each target needs; FieldJson instead starts from a
 * finished C++ field name. All functions are pure, and letters change case one byte at a time.
 */
#include "database/sqlgen/internal/names.h"

#include <cctype>
#include <vector>

namespace pelto::database::sqlgen {

namespace {

// Underscores and double quotes both separate words, and empty words are dropped, so "_agent__id"
// gives "agent" and "id".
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

// The cast to unsigned char matters: std::toupper and std::tolower are undefined for negative
// values other than EOF, which a plain char can hold.
char ToUpper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char ToLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

std::string Lower(std::string s) {
  for (auto& c : s) c = ToLower(c);
  return s;
}
std::string Upper(std::string s) {
  for (auto& c : s) c = ToUpper(c);
  return s;
}
std::string UpperFirst(std::string s) {
  if (!s.empty()) s[0] = ToUpper(s[0]);
  return s;
}
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = ToLower(s[0]);
  return s;
}

// Only a whole word "id" becomes "ID": "agent_id" gives "AgentID", but "agent_ids" gives
// "AgentIds".
std::string FieldName(const std::string& column) {
  std::string out;
  for (auto& w : SplitWords(column)) out += Lower(w) == "id" ? "ID" : UpperFirst(w);
  return out;
}

std::string JsonName(const std::string& column) {
  std::string out;
  bool first = true;
  for (auto& w : SplitWords(column)) {
    out += first ? LowerFirst(w) : UpperFirst(w);
    first = false;
  }
  return out;
}

std::string FieldJson(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // "ID" counts as a word only at the end or before an upper-case letter or digit: "AgentID"
    // becomes "agentId", while "IDLe" is left to the plain copy. At the last character compare
    // sees one character and cannot match.
    bool id_word = field.compare(i, 2, "ID") == 0 &&
                   (i + 2 == field.size() || std::isupper(static_cast<unsigned char>(field[i + 2])) ||
                    std::isdigit(static_cast<unsigned char>(field[i + 2])));
    if (id_word) {
      out += "Id";
      ++i;
    } else if (field[i] != '_') {
      out.push_back(field[i]);
    }
  }
  return LowerFirst(out);
}

// Only the last word is made singular: "agent_sessions" gives "AgentSession". The first matching
// ending wins, so the special endings must come before the plain "s"; otherwise "boxes" would
// become "boxe". A word ending in "ss" stays whole.
std::string ModelName(const std::string& table) {
  auto words = SplitWords(table);
  if (words.empty()) return table;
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

}  // namespace pelto::database::sqlgen
