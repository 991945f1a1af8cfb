// Test support: minimal Office packages from the XML a test cares about.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "office/testing/zip_writer.h"

namespace pelto::office::testing {

struct Rel {
  std::string id;
  std::string type;  // the last element of the type URI: "image", "hyperlink", ...
  std::string target;
  bool external = false;
};

// A relationships part.
std::string Rels(const std::vector<Rel>& rels);

// The first bytes of a PNG file: enough for the format to be recognised.
std::string PngBytes(std::string_view tail = "pixels");

// word/document.xml holding `body` inside w:body (the usual namespace prefixes are
// declared), with `rels` as its relationships and `extra` entries (media) added.
std::vector<Entry> Docx(std::string_view body, const std::vector<Rel>& rels = {}, std::vector<Entry> extra = {});

struct SheetSpec {
  std::string name;
  std::string sheet_data;  // the content of sheetData
};
// xl/workbook.xml with the sheets, xl/sharedStrings.xml with `shared` (each an <si>
// content) and xl/styles.xml with `styles` (the content of styleSheet).
std::vector<Entry> Xlsx(const std::vector<SheetSpec>& sheets, const std::vector<std::string>& shared = {},
                        std::string_view styles = "", std::string_view workbook_pr = "");

struct SlideSpec {
  std::string tree;  // the content of p:spTree
  std::vector<Rel> rels;
};
std::vector<Entry> Pptx(const std::vector<SlideSpec>& slides, std::vector<Entry> extra = {});

// Namespace declarations for the prefixes the tests write.
extern const char* const kNamespaces;

}  // namespace pelto::office::testing
