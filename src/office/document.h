// The three kinds of Office documents, opened for reading.
//
// Each Open reads the package (see package.h for its caps), finds the main part through
// the package relationships and parses what its readers need. The records keep the
// parsed XML with canonical prefixes (package.h), so callers walk elements by plain
// names ("w:p", "a:t"). Pictures are listed per part: a part's images come from its own
// relationships, so two slides may use the same relationship id for different media.
//
// Opened documents are immutable and safe to read from several threads.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "office/package.h"

namespace pelto::office {

// A word-processing document (.docx).
struct WordDocument {
  Package package;
  std::string main_part;        // "word/document.xml"
  Xml document;                 // the main part
  Relationships relationships;  // of the main part
  std::vector<Image> images;    // pictures of the main part
  Xml styles;                   // the styles part; null when the document has none
  Xml numbering;                // the numbering part; null when the document has none

  // The w:body element, or an empty node when the document has none.
  pugi::xml_node Body() const;

  // Errors: those of Package, "missing part <name>", "main part <name> is not a
  // document: content type <type>" and the XML errors of the main, styles and numbering
  // parts.
  static base::Result<WordDocument> Open(const std::string& path, const Limits& limits = {});
  static base::Result<WordDocument> FromPackage(Package package);
};

// A spreadsheet workbook (.xlsx), read to the display text of every stored cell.
struct Cell {
  std::string ref;    // "B3" as stored; may be empty
  std::string value;  // the display text: numbers through their number format
};

struct Row {
  std::vector<Cell> cells;  // stored cells in stored order
};

struct Sheet {
  std::string name;
  std::vector<Row> rows;  // stored rows in stored order
};

struct Workbook {
  Package package;
  bool date1904 = false;
  std::vector<Sheet> sheets;  // in the workbook's order

  // Errors: those of Package, "main part <name> is not a workbook: content type <type>"
  // and the XML errors of the workbook, its shared strings, its styles and its sheets. A
  // sheet whose part is missing has no rows.
  static base::Result<Workbook> Open(const std::string& path, const Limits& limits = {});
  static base::Result<Workbook> FromPackage(Package package);
};

// A presentation (.pptx).
struct Slide {
  std::string part;             // "ppt/slides/slide1.xml"; empty when the list names no part
  Xml xml;                      // null when the part is missing
  Relationships relationships;  // of the slide part
  std::vector<Image> images;    // pictures of the slide part

  // The p:spTree of the slide's p:cSld, or an empty node.
  pugi::xml_node ShapeTree() const;
};

struct Presentation {
  Package package;
  std::vector<Slide> slides;  // in the order of the slide list

  // Errors: those of Package, "main part <name> is not a presentation: content type
  // <type>" and the XML errors of the presentation and its slides.
  static base::Result<Presentation> Open(const std::string& path, const Limits& limits = {});
  static base::Result<Presentation> FromPackage(Package package);
};

}  // namespace pelto::office
