// The statement generator's tokenizer: just enough of SQLite's lexical rules to find
// table references, column names and placeholders. Comments are dropped, except a
// "/*SLICE:name*/" mark, which becomes a token of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::database::sqlgen {

struct Token {
  enum Kind { kWord, kQuoted, kString, kNumber, kPunct, kParam, kSlice };
  Kind kind;
  std::string text;  // a quoted identifier without its quotes; a slice mark's list name
};

// Fails on an unterminated comment or quoted identifier, and on numbered placeholders.
base::Result<std::vector<Token>> Tokenize(std::string_view sql);

// A keyword test that ignores case.
bool IsWord(const Token& t, const char* upper);
// An identifier: a quoted one, or a word that is not a keyword.
bool IsIdent(const Token& t);

}  // namespace pelto::database::sqlgen
