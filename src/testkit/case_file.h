// Tables of test cases kept as data files that a test reads when it runs, so that a table
// of a hundred rows costs nothing to compile and a new row is one line.
//
//   # Thousands separators.
//   1234567   "#,##0"     "1,234,567"
//   5         "0.00;-0"   -            1904
//
// Every line that is neither blank nor a comment ('#' first) is one row. Its fields are
// separated by blanks; a field is either a double-quoted string, written as a C++ string
// literal is (\n \t \r \" \' \\ \? \0 and \xHH; a string may hold blanks and '#'), or a
// bare word up to the next blank (a number, a name, "-" for none). A malformed line fails
// the read with its file and line number.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelto::testkit {

struct CaseField {
  std::string text;
  bool quoted = false;

  // The bare word "-", which tables use for "no value" (a quoted "-" is the text "-").
  bool none() const { return !quoted && text == "-"; }
};

struct CaseRow {
  std::string where;  // "file.cases:12", for failure messages
  std::vector<CaseField> fields;

  const std::string& operator[](std::size_t i) const { return fields.at(i).text; }
  std::size_t size() const { return fields.size(); }
};

base::Result<std::vector<CaseRow>> ReadCaseFile(const std::filesystem::path& path);

// Parses one row's text (no comment or blank line); for the reader and its tests.
base::Result<std::vector<CaseField>> ParseCaseLine(std::string_view line);

}  // namespace pelto::testkit
