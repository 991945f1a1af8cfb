#include <algorithm>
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

// Values are placed by their order in the row, not by their column letters, and no
// value is escaped.
std::string sheetToMarkdownTable(const Sheet& sheet) {
  if (sheet.rows.empty()) return "*(empty sheet)*";
  std::size_t width = 0;
  for (const auto& row : sheet.rows) width = std::max(width, row.cells.size());

  auto values_of = [width](const Row& row) {
    std::vector<std::string> values;
    values.reserve(width);
    for (const auto& cell : row.cells) values.push_back(cell.value);
    values.resize(width);
    return values;
  };

  std::string out;
  if (width > 0) {
    std::vector<std::string> header = values_of(sheet.rows[0]);
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i].empty()) header[i] = fmt::format("Column {}", i + 1);
    }
    JoinRow(out, header);
    JoinRow(out, std::vector<std::string>(width, "---"));
  }
  for (std::size_t r = 1; r < sheet.rows.size(); ++r) JoinRow(out, values_of(sheet.rows[r]));
  return out;
}

std::string sheetToMarkdownTableWithURLs(const Sheet& sheet) { return sheetToMarkdownTable(sheet); }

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
  return Convert(workbook, ImagesFolder(), sheetToMarkdownTableWithURLs);
}

base::Result<std::string> ToMarkdownWithImages(const Workbook& workbook, const std::string& images_folder) {
  return Convert(workbook, images_folder, sheetToMarkdownTable);
}

}  // namespace pelto::office::markdown
