// The Office Open XML writer: packages opened for change or made blank, the three
// document kinds' appending operations, and saving.
//
// A PackageWriter sits over a Package (package.h), so a written package was read under
// the same caps. Parts it edits are parsed from their stored bytes (ParseXmlAsStored), so
// the producer's prefixes and declarations stay; everything it does not touch is written
// back byte for byte. The zip holds "[Content_Types].xml" first, then the source's parts
// in their stored order, then the parts created here in the order they were created.
//
// The blank documents come from our own templates (internal/templates.h), written from
// the published format description: a document whose style part defines Normal, Title and
// Heading1 to Heading9 (no ListParagraph), a workbook without sheets or shared strings,
// and a presentation with one slide master, one blank layout and a theme.
//
// Save writes a temporary file beside the target and renames it over the target, so a
// failed save leaves an existing file as it was.
//
// Writers are not safe for use from several threads; the tools serialise writers of one
// path themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "office/package.h"

namespace pelto::office {

class PackageWriter {
 public:
  explicit PackageWriter(Package source) : source_(std::move(source)) {}

  const Package& source() const { return source_; }
  // Whether a part of that name (ASCII case ignored) exists, stored or created.
  bool Has(std::string_view part) const;
  // The part's tree for editing: parsed from its stored bytes on the first call, and
  // written in their place by ToZip. Errors: those of ParseXmlAsStored.
  base::Result<pugi::xml_document*> Edit(std::string_view part);
  // Creates a part from XML text (or replaces one) and returns its tree for editing.
  base::Result<pugi::xml_document*> Create(std::string_view part, std::string_view xml);
  // The first "<stem><n><ext>" for n = 1, 2, ... that names no part.
  std::string FreeName(std::string_view stem, std::string_view ext) const;
  // Adds an Override for the part to "[Content_Types].xml".
  base::Status SetContentType(std::string_view part, std::string_view content_type);
  // Adds a Default for the extension unless one exists.
  base::Status SetContentTypeDefault(std::string_view extension, std::string_view content_type);
  // Adds a relationship of `source_part` ("" for the package's own) to `part` and
  // returns its id ("rId<n>", the first one unused).
  base::Result<std::string> AddRelationship(std::string_view source_part, std::string_view type_uri,
                                            std::string_view part);

  base::Result<std::string> ToZip() const;
  // Errors: the file system's ("write /a/.b.docx.tmp-1f2e: No space left on device",
  // "open /missing/x.docx...: No such file or directory", "rename ...").
  base::Status Save(const std::string& path, const base::FileSystem& fs = base::RealFileSystem()) const;

 private:
  struct Created {
    std::string name;
    std::unique_ptr<pugi::xml_document> xml;
  };
  Package source_;
  std::map<std::string, std::unique_ptr<pugi::xml_document>> edited_;  // stored parts, by folded name
  std::map<std::string, Created> created_;                              // by folded name
  std::vector<std::string> created_order_;                              // folded names
};

// The relationship target that names `part` from `source_part` ("../media/a.png").
std::string RelativeTarget(std::string_view source_part, std::string_view part);

// What a run shows; empty fields set nothing.
struct RunFormat {
  bool bold = false;          // also written as complex-script bold
  bool italic = false;        // also written as complex-script italic
  std::int64_t half_points = 0;  // font size, also the complex-script size; 0 sets none
  std::string color;          // six hex digits as written ("ff0000"); "" sets none
  std::string highlight;      // a highlight name ("yellow"); "" sets none
};

// A word-processing document open for appending.
class DocumentWriter {
 public:
  static base::Result<DocumentWriter> Blank();
  // Errors: those of WordDocument::Open and of parsing the main part.
  static base::Result<DocumentWriter> Open(const std::string& path, const Limits& limits = {});
  static base::Result<DocumentWriter> FromPackage(Package package);

  // A paragraph at the end of the body (before the body's closing section properties).
  pugi::xml_node AppendParagraph();
  // A table at the end of the body, with empty table properties; its column grid gets one
  // column without a width per column of its widest row when it is written.
  pugi::xml_node AppendTable();
  pugi::xml_node AppendRow(pugi::xml_node table);
  // A cell that ToZip gives one empty paragraph when nothing else is put in it: the
  // format requires a paragraph in every cell.
  pugi::xml_node AppendCell(pugi::xml_node row);
  pugi::xml_node AppendCellParagraph(pugi::xml_node cell);
  void SetStyle(pugi::xml_node paragraph, std::string_view style_id);
  // A run holding the text as given (blanks at either end kept).
  pugi::xml_node AppendRun(pugi::xml_node paragraph, std::string_view text, const RunFormat& format = {});

  base::Result<std::string> ToZip();
  base::Status Save(const std::string& path, const base::FileSystem& fs = base::RealFileSystem());

 private:
  DocumentWriter(PackageWriter package, pugi::xml_node body, std::string w)
      : package_(std::move(package)), body_(body), w_(std::move(w)) {}
  pugi::xml_node Add(pugi::xml_node parent, std::string_view local);
  pugi::xml_node AddAtBodyEnd(std::string_view local);
  // Mends what the format requires of the tables appended: a paragraph in every cell
  // and a grid column for every column.
  void Finish();

  PackageWriter package_;
  pugi::xml_node body_;
  std::string w_;   // the main part's prefix for the main namespace, with its colon ("w:")
  std::string wa_;  // the same for attributes, which cannot use a default namespace
  std::vector<pugi::xml_node> tables_;  // appended here
  std::vector<pugi::xml_node> cells_;   // appended here
};

// A workbook open for appending. Cells are written as shared-string text cells.
class WorkbookWriter {
 public:
  static base::Result<WorkbookWriter> Blank();
  // Errors: those of Workbook::Open and of parsing the workbook, its relationships, its
  // shared strings and the sheets it appends to.
  static base::Result<WorkbookWriter> Open(const std::string& path, const Limits& limits = {});
  static base::Result<WorkbookWriter> FromPackage(Package package);

  // Sheet names in workbook order.
  std::vector<std::string> SheetNames() const;
  // Adds a sheet named "Sheet <n>", n one above the highest sheet id of the workbook (1
  // when it has none; further up while a sheet already has that name), and returns its
  // index.
  base::Result<std::size_t> AddSheet();
  // Appends one row, numbered one above the sheet's highest row, with the texts in
  // columns A, B, C, ...
  base::Status AppendRow(std::size_t sheet, const std::vector<std::string>& cells);

  base::Result<std::string> ToZip() const { return package_.ToZip(); }
  base::Status Save(const std::string& path, const base::FileSystem& fs = base::RealFileSystem()) const {
    return package_.Save(path, fs);
  }

 private:
  struct SheetRef {
    std::string name;
    std::string part;  // empty when the relationship names no part
    std::uint32_t id = 0;
  };
  WorkbookWriter(PackageWriter package, std::string main_part) : package_(std::move(package)), main_part_(std::move(main_part)) {}
  base::Status Load();
  base::Result<std::size_t> SharedString(std::string_view text);

  PackageWriter package_;
  std::string main_part_;
  std::vector<SheetRef> sheets_;
  std::string strings_part_;  // empty until known or created
  std::map<std::string, std::size_t, std::less<>> strings_;
  std::size_t string_count_ = 0;
  bool strings_loaded_ = false;
};

// A presentation open for appending slides.
class PresentationWriter {
 public:
  static base::Result<PresentationWriter> Blank();
  // Errors: those of Presentation::Open and of parsing the presentation part.
  static base::Result<PresentationWriter> Open(const std::string& path, const Limits& limits = {});
  static base::Result<PresentationWriter> FromPackage(Package package);

  // A slide after the existing ones, on the presentation's first slide layout; returns
  // its shape tree. Errors: "presentation has no slide layout" and parse errors.
  base::Result<pugi::xml_node> AppendSlide();
  // A text box at (x, y) of size cx × cy, in EMU (12,700 per point).
  pugi::xml_node AddTextBox(pugi::xml_node shape_tree, std::int64_t x, std::int64_t y, std::int64_t cx,
                            std::int64_t cy);
  // A paragraph in a text box, with this bullet character unless it is empty.
  pugi::xml_node AppendParagraph(pugi::xml_node text_box, std::string_view bullet = {});
  // A run; `size` in hundredths of a point, 0 for none of its own.
  pugi::xml_node AppendRun(pugi::xml_node paragraph, std::string_view text, int size = 0);

  base::Result<std::string> ToZip() const { return package_.ToZip(); }
  base::Status Save(const std::string& path, const base::FileSystem& fs = base::RealFileSystem()) const {
    return package_.Save(path, fs);
  }

 private:
  PresentationWriter(PackageWriter package, std::string main_part) : package_(std::move(package)), main_part_(std::move(main_part)) {}

  PackageWriter package_;
  std::string main_part_;
  std::string layout_part_;  // found on the first append
};

}  // namespace pelto::office
