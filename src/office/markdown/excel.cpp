#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "office/markdown/internal/images.h"
#include "office/markdown/markdown.h"

namespace pelto::office::markdown {

namespace {

void JoinRow(std::string& out, const std::vector<std::string>& values) {
  out += "| ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += " | ";
    out += values[i];
  }
  out += " |\n";
}

// The zero-based column of a cell reference ("C5" is 2), or nullopt when the reference
// has no column letters or names a column past the last a sheet can have (XFD).
std::optional<std::size_t> ColumnOf(std::string_view ref) {
  constexpr std::size_t kMaxColumns = 16384;
  std::size_t column = 0, letters = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::size_t>(c - 'A' + 1);
    if (++letters > 3 || column > kMaxColumns) return std::nullopt;
  }
  if (letters == 0) return std::nullopt;
  return column - 1;
}

// A row's values under their columns: each cell where its reference puts it, the columns
// it skips left empty. A cell without a usable reference (or one that would go back over
// a column already filled) takes the column after the last.
std::vector<std::string> PlacedValues(const Row& row) {
  std::vector<std::string> values;
  for (const auto& cell : row.cells) {
    std::size_t column = values.size();
    if (auto at = ColumnOf(cell.ref); at && *at >= values.size()) column = *at;
    values.resize(column);
    values.push_back(cell.value);
  }
  return values;
}

bool AllEmpty(const std::vector<std::string>& values) {
  return std::all_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); });
}

// No value is escaped. Rows after the last one holding a value are dropped (spreadsheet
// programs store formatted empty rows far below the data).
std::string SheetToMarkdownTable(const Sheet& sheet) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(sheet.rows.size());
  for (const auto& row : sheet.rows) rows.push_back(PlacedValues(row));
  while (!rows.empty() && AllEmpty(rows.back())) rows.pop_back();
  if (rows.empty()) return "*(empty sheet)*";
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  for (auto& row : rows) row.resize(width);

  std::string out;
  std::vector<std::string>& header = rows[0];
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i].empty()) header[i] = fmt::format("Column {}", i + 1);
  }
  JoinRow(out, header);
  JoinRow(out, std::vector<std::string>(width, "---"));
  for (std::size_t r = 1; r < rows.size(); ++r) JoinRow(out, rows[r]);
  return out;
}

std::string SheetToMarkdownTableWithURLs(const Sheet& sheet) { return SheetToMarkdownTable(sheet); }

template <typename TableOf>
base::Result<std::string> Convert(const Workbook& workbook, const std::string& images_folder, TableOf table_of) {
  PELTO_TRY(CreateImagesFolder(images_folder));
  std::string out = "# Excel Spreadsheet\n\n";
  for (const auto& sheet : workbook.sheets) {
    out += fmt::format("## Sheet: {}\n\n", sheet.name);
    out += table_of(sheet);
    out += "\n\n";
  }
  return out;
}

}  // namespace

base::Result<std::string> ToMarkdownWithImageURLs(const Workbook& workbook, std::string_view /*url_base*/) {
  return Convert(workbook, ImagesFolder(), SheetToMarkdownTableWithURLs);
}

base::Result<std::string> ToMarkdownWithImages(const Workbook& workbook, const std::string& images_folder) {
  return Convert(workbook, images_folder, SheetToMarkdownTable);
}

}  // namespace pelto::office::markdown
