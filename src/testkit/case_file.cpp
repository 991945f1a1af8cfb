/*
 * Turns a text table into rows of fields in two layers. ReadCaseFile walks the file line by line,
 * drops leading blanks and hands what is left to ParseCaseLine, a single left-to-right scan with
 * one index. The first error ends the read, so a caller gets all the rows or none.
 */
#include "testkit/case_file.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace pelto::testkit {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A carriage return counts as a blank, so in a file with CRLF line ends the one that getline
// leaves behind is dropped like other trailing blanks.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

base::Result<std::vector<CaseField>> ParseCaseLine(std::string_view line) {
  std::vector<CaseField> fields;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return fields;
    CaseField field;
    if (line[i] != '"') {
      const std::size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      // Inside a bare word a quote or '#' is an ordinary character, so a"b is one field.
      field.text = std::string(line.substr(start, i - start));
      fields.push_back(std::move(field));
      continue;
    }
    field.quoted = true;
    ++i;
    while (true) {
      // The open field is not stored yet, hence the + 1: in a "open one field is stored and the
      // message names field 2.
      if (i == line.size()) return base::Fail(fmt::format("unterminated string in field {}", fields.size() + 1));
      const char c = line[i++];
      if (c == '"') break;
      if (c != '\\') {
        field.text.push_back(c);
        continue;
      }
      if (i == line.size()) return base::Fail("a line may not end in a backslash");
      const char e = line[i++];
      switch (e) {
        case 'n': field.text.push_back('\n'); break;
        case 't': field.text.push_back('\t'); break;
        case 'r': field.text.push_back('\r'); break;
        // Takes one digit and is no octal number: \012 gives a zero byte followed by the text 12.
        case '0': field.text.push_back('\0'); break;
        case '"': case '\'': case '\\': case '?': field.text.push_back(e); break;
        case 'x': {
          // A digit beyond the end counts as -1, which keeps both reads inside the line. For c3
          // the byte is 12 * 16 + 3 = 195.
          const int hi = i < line.size() ? HexValue(line[i]) : -1;
          const int lo = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
          if (hi < 0 || lo < 0) return base::Fail("\\x takes two hexadecimal digits");
          field.text.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          break;
        }
        default:
          return base::Fail(fmt::format("unknown escape \\{}", e));
      }
    }
    if (i < line.size() && !IsBlank(line[i])) return base::Fail("a string must be followed by a blank");
    fields.push_back(std::move(field));
  }
}

base::Result<std::vector<CaseRow>> ReadCaseFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("cannot read case file {}", path.string()));
  std::vector<CaseRow> rows;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before the skip below, so the numbers in messages match the file.
    ++number;
    std::string_view text = line;
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    if (text.empty() || text.front() == '#') continue;
    std::string where = fmt::format("{}:{}", path.filename().string(), number);
    auto fields = ParseCaseLine(text);
    if (!fields) return base::Fail(fmt::format("{}: {}", where, fields.error().message()));
    rows.push_back(CaseRow{.where = std::move(where), .fields = std::move(*fields)});
  }
  return rows;
}

}  // namespace pelto::testkit
