// The agent's Word, Excel and PowerPoint tools: create a file from structured content,
// append to an existing one, or read one as Markdown, at a path the model names (used as
// given, relative to the working directory; no folder is created).
//
// Every failure is an error response with the step's words ("failed to save docx: ..."),
// never an error value. Writes to one path are serialised by a lock per resolved path,
// so two turns appending to one file keep both their contents; a save replaces the file
// only once the new one is complete.
//
// The tools keep no state between calls and are safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "orvane/tool_registry.h"

namespace pelto::orvane::tools::builtin::office {

struct WordRun {
  std::string text{};
  bool bold = false;
  bool italic = false;
  std::int64_t size = 0;  // points
  std::string color{};    // six hex digits ("FF0000")
  std::string highlight{};
};
PELTO_JSON(WordRun, PELTO_FIELD(text, "text"), PELTO_FIELD(bold, "bold", base::kOmitEmpty),
           PELTO_FIELD(italic, "italic", base::kOmitEmpty), PELTO_FIELD(size, "size", base::kOmitEmpty),
           PELTO_FIELD(color, "color", base::kOmitEmpty), PELTO_FIELD(highlight, "highlight", base::kOmitEmpty))

struct WordParagraph {
  std::string type{};  // paragraph, heading1, heading2, heading3, bullet, title
  std::vector<WordRun> runs{};
};
PELTO_JSON(WordParagraph, PELTO_FIELD(type, "type"), PELTO_FIELD(runs, "runs"))

struct WordTableCell {
  std::vector<WordParagraph> content{};
  std::int64_t width = 0;  // carried, not used
};
PELTO_JSON(WordTableCell, PELTO_FIELD(content, "content"), PELTO_FIELD(width, "width", base::kOmitEmpty))

struct WordTableRow {
  std::vector<WordTableCell> cells{};
};
PELTO_JSON(WordTableRow, PELTO_FIELD(cells, "cells"))

struct WordTable {
  std::vector<WordTableRow> rows{};
};
PELTO_JSON(WordTable, PELTO_FIELD(rows, "rows"))

struct WordElement {
  std::string type{};  // paragraph, table
  std::optional<WordParagraph> paragraph{};
  std::optional<WordTable> table{};
};
PELTO_JSON(WordElement, PELTO_FIELD(type, "type"), PELTO_FIELD(paragraph, "paragraph", base::kOmitEmpty),
           PELTO_FIELD(table, "table", base::kOmitEmpty))

struct CreateWordInput {
  std::string filename{};
  std::vector<WordElement> elements{};
};
PELTO_JSON(CreateWordInput, PELTO_FIELD(filename, "filename"), PELTO_FIELD(elements, "elements"))

struct UpdateWordInput {
  std::string filename{};
  std::vector<WordElement> elements{};
};
PELTO_JSON(UpdateWordInput, PELTO_FIELD(filename, "filename"), PELTO_FIELD(elements, "elements"))

struct ReadWordInput {
  std::string filename{};
};
PELTO_JSON(ReadWordInput, PELTO_FIELD(filename, "filename"))

struct ExcelRow {
  std::vector<std::string> cells{};
};
PELTO_JSON(ExcelRow, PELTO_FIELD(cells, "cells"))

struct CreateExcelInput {
  std::string filename{};
  std::vector<ExcelRow> rows{};
};
PELTO_JSON(CreateExcelInput, PELTO_FIELD(filename, "filename"), PELTO_FIELD(rows, "rows"))

struct UpdateExcelInput {
  std::string filename{};
  std::string sheet{};  // the first sheet when empty
  std::vector<ExcelRow> rows{};
};
PELTO_JSON(UpdateExcelInput, PELTO_FIELD(filename, "filename"), PELTO_FIELD(sheet, "sheet", base::kOmitEmpty),
           PELTO_FIELD(rows, "rows"))

struct ReadExcelInput {
  std::string filename{};
};
PELTO_JSON(ReadExcelInput, PELTO_FIELD(filename, "filename"))

struct PowerPointSlide {
  std::string title{};
  std::vector<std::string> items{};
};
PELTO_JSON(PowerPointSlide, PELTO_FIELD(title, "title", base::kOmitEmpty), PELTO_FIELD(items, "items", base::kOmitEmpty))

struct CreatePowerPointInput {
  std::string filename{};
  std::vector<PowerPointSlide> slides{};
};
PELTO_JSON(CreatePowerPointInput, PELTO_FIELD(filename, "filename"), PELTO_FIELD(slides, "slides"))

struct UpdatePowerPointInput {
  std::string filename{};
  std::vector<PowerPointSlide> slides{};
};
PELTO_JSON(UpdatePowerPointInput, PELTO_FIELD(filename, "filename"), PELTO_FIELD(slides, "slides"))

struct ReadPowerPointInput {
  std::string filename{};
};
PELTO_JSON(ReadPowerPointInput, PELTO_FIELD(filename, "filename"))

// The red, green and blue of a six-digit hex colour. Errors: "invalid color format" for
// any other length, the scan's error for a non-hex digit.
struct Rgb {
  int red = 0, green = 0, blue = 0, alpha = 255;
};
base::Result<Rgb> WordParseHexColor(std::string_view text);

// Each registers its group's three tools (create, update, read) and returns the first
// error of the registry. `fs` (which must outlive the tools) is where saves write.
base::Status RegisterOfficeWord(ToolRegistry& registry, const base::FileSystem& fs = base::RealFileSystem());
base::Status RegisterOfficeExcel(ToolRegistry& registry, const base::FileSystem& fs = base::RealFileSystem());
base::Status RegisterOfficePowerPoint(ToolRegistry& registry, const base::FileSystem& fs = base::RealFileSystem());

}  // namespace pelto::orvane::tools::builtin::office
