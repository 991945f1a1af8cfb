/*
 * Reads an Office package into a Word, Excel or PowerPoint structure. All three FromPackage
 * methods take the same path: find the main part, parse it, check that it is of the right kind,
 * then follow its relationships to the other parts. Word and PowerPoint results keep parsed XML
 * for the caller to walk, while a workbook is reduced to formatted cell text, so its shared
 * strings and styles are read before the first sheet. A part that fails to parse fails the whole
 * open; a part that no relationship names is left empty.
 */
#include "office/document.h"

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "office/numfmt.h"

namespace pelto::office {

namespace {

// Text of a string item (shared or inline): its own text and its runs' text; phonetic
// guides are not part of the value.
std::string StringItemText(const pugi::xml_node& item) {
  // Runs are joined in stored order with nothing between them: "Net " and "total" give "Net
  // total". A null item has no children and gives an empty string, which covers an inline cell
  // without an `is` element.
  std::string out;
  for (auto child : item.children()) {
    if (IsElement(child, "t")) {
      out += TextOf(child);
    } else if (IsElement(child, "r")) {
      for (auto t : child.children("t")) out += TextOf(t);
    }
  }
  return out;
}

// A number as the file stores it: decimal or exponent form, nothing else ("inf" and
// "nan" are text in a spreadsheet).
std::optional<double> StoredNumber(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  char first = text[0];
  bool numeric_start = (first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.';
  // The first character alone would let "-inf" or "+nan" through, so the letters are searched for
  // as well. "1.5e3" passes both tests.
  if (!numeric_start || text.find_first_of("iInN") != std::string_view::npos) return std::nullopt;
  return base::ParseFloat(text);
}

// A missing attribute reads as an empty string and so counts as false. The comparison is
// case-sensitive.
bool TrueAttribute(const pugi::xml_attribute& attr) {
  std::string_view v = attr.value();
  return v == "1" || v == "true" || v == "on";
}

// A cell's style leads to its format code in two steps. With cell_formats {0, 14, 164}, style
// index "2" gives id 164, whose code is then looked up in `custom`.
struct Styles {
  std::map<int, std::string> custom;  // numFmtId -> code
  std::vector<int> cell_formats;      // cellXfs index -> numFmtId

  // A missing, malformed or out-of-range index falls back to id 0. The file's own codes are looked
  // up first, so they win over a built-in code with the same id. The returned view may point into
  // `custom`, so it must not outlive this object or a change to that entry.
  std::string_view CodeFor(std::string_view style_index) const {
    auto index = base::ParseInt(style_index);
    int id = 0;
    if (index && *index >= 0 && static_cast<std::size_t>(*index) < cell_formats.size()) {
      id = cell_formats[static_cast<std::size_t>(*index)];
    }
    if (auto it = custom.find(id); it != custom.end()) return it->second;
    std::string_view builtin = BuiltinNumberFormat(id);
    return builtin.empty() ? std::string_view("General") : builtin;
  }
};

base::Result<Styles> ReadStyles(const Package& package, const Relationships& rels) {
  Styles styles;
  const Relationship* rel = rels.FindType("styles");
  if (rel == nullptr || rel->part.empty()) return styles;
  PELTO_ASSIGN_OR_RETURN(Xml xml, package.ParseXml(rel->part));
  auto sheet = xml->child("styleSheet");
  for (auto fmt : sheet.child("numFmts").children("numFmt")) {
    styles.custom[fmt.attribute("numFmtId").as_int()] = fmt.attribute("formatCode").value();
  }
  // Cells refer to these entries by position, so an xf without a numFmtId must still add one, here
  // 0; skipping it would shift the style of every later entry.
  for (auto xf : sheet.child("cellXfs").children("xf")) {
    styles.cell_formats.push_back(xf.attribute("numFmtId").as_int());
  }
  return styles;
}

base::Result<std::vector<std::string>> ReadSharedStrings(const Package& package, const Relationships& rels) {
  std::vector<std::string> strings;
  const Relationship* rel = rels.FindType("sharedStrings");
  if (rel == nullptr || rel->part.empty()) return strings;
  PELTO_ASSIGN_OR_RETURN(Xml xml, package.ParseXml(rel->part));
  // Empty items are kept too, because cells refer to strings by their position in this list.
  for (auto si : xml->child("sst").children("si")) strings.push_back(StringItemText(si));
  return strings;
}

std::string CellValue(const pugi::xml_node& c, const std::vector<std::string>& shared, const Styles& styles, bool date1904) {
  std::string_view type = c.attribute("t").value();
  auto v = c.child("v");
  // Tested before the check for `v`, since inline text sits under `is` and such a cell would
  // otherwise come out empty.
  if (type == "inlineStr") return StringItemText(c.child("is"));
  if (!v) return {};
  std::string raw = TextOf(v);
  if (type == "s") {
    auto index = base::ParseInt(base::TrimSpace(raw));
    // A bad index empties the one cell instead of failing the workbook. With three shared strings,
    // "0" to "2" are valid and "3" gives an empty value.
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= shared.size()) return {};
    return shared[static_cast<std::size_t>(*index)];
  }
  if (type == "b") return base::TrimSpace(raw) == "1" || base::TrimSpace(raw) == "true" ? "TRUE" : "FALSE";
  // Error codes such as "#N/A" and ISO dates are already text, so the cell's number format is not
  // applied.
  if (type == "e" || type == "d") return raw;
  if (auto number = StoredNumber(raw)) {
    return FormatNumber(*number, styles.CodeFor(c.attribute("s").value()), date1904);
  }
  return raw;
}

// What a main part must be for a reader to read it. Packages of other kinds carry the same
// relationship to their main part (a theme package inside a legacy binary file is found by
// the zip reader too), so the part's content type decides; a generic XML type, as some
// writers give every part, leaves it to the part's root element.
struct MainKind {
  std::string_view noun;                          // "workbook"
  std::string_view root;                          // the root element, with canonical prefix
  // The list only refers to its array. The array lives as long as the program because the kinds
  // below are namespace-scope objects initialised with braces.
  std::initializer_list<std::string_view> types;  // content types of main parts
};

// Put in front of each listed type that does not start with "application/". The macro-enabled
// types lie outside this prefix and are therefore spelled out in full.
constexpr std::string_view kOfficeTypes = "application/vnd.openxmlformats-officedocument.";

const MainKind kWorkbook{.noun = "workbook",
                         .root = "workbook",
                         .types = {"spreadsheetml.sheet.main+xml", "spreadsheetml.template.main+xml",
                                   "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
                                   "application/vnd.ms-excel.template.macroEnabled.main+xml"}};
const MainKind kDocument{.noun = "document",
                         .root = "w:document",
                         .types = {"wordprocessingml.document.main+xml", "wordprocessingml.template.main+xml",
                                   "application/vnd.ms-word.document.macroEnabled.main+xml",
                                   "application/vnd.ms-word.template.macroEnabledTemplate.main+xml"}};
const MainKind kPresentation{.noun = "presentation",
                             .root = "p:presentation",
                             .types = {"presentationml.presentation.main+xml", "presentationml.slideshow.main+xml",
                                       "presentationml.template.main+xml",
                                       "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml",
                                       "application/vnd.ms-powerpoint.slideshow.macroEnabled.main+xml",
                                       "application/vnd.ms-powerpoint.template.macroEnabled.main+xml"}};

// A specific content type outside the list is refused even when the root element would match. The
// root decides only for a missing or generic type: "application/xml" with root "w:document" passes
// for kDocument and fails for kWorkbook.
base::Status CheckMainPart(const Package& package, const std::string& main, const Xml& xml, const MainKind& kind) {
  const std::string type = package.ContentType(main);
  for (std::string_view t : kind.types) {
    const std::string full = t.starts_with("application/") ? std::string(t) : std::string(kOfficeTypes) + std::string(t);
    if (base::EqualFoldAscii(type, full)) return base::Ok();
  }
  const bool generic = type.empty() || base::EqualFoldAscii(type, "application/xml") || base::EqualFoldAscii(type, "text/xml");
  if (generic && xml->document_element().name() == kind.root) return base::Ok();
  return base::Fail(fmt::format("main part {} is not a {}: content type {}", main, kind.noun, type.empty() ? "none" : type));
}

// A part the main part names by relationship type, parsed; null when there is none.
base::Result<Xml> RelatedPart(const Package& package, const Relationships& rels, std::string_view type) {
  const Relationship* rel = rels.FindType(type);
  // A relationship to a part the package lacks counts as none, so a dangling link does not fail
  // the open. A part that is present but does not parse still does.
  if (rel == nullptr || rel->part.empty() || !package.Has(rel->part)) return Xml{};
  return package.ParseXml(rel->part);
}

}  // namespace

// --- Word ---

pugi::xml_node WordDocument::Body() const {
  // Only the pointer needs a guard: pugixml returns a null node for a missing child, so the chain
  // below is fine on an unexpected tree. The node is a handle into `document` and is valid only
  // while that tree lives.
  if (!document) return {};
  return document->child("w:document").child("w:body");
}

base::Result<WordDocument> WordDocument::Open(const std::string& path, const Limits& limits) {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::Open(path, limits));
  return FromPackage(std::move(package));
}

base::Result<WordDocument> WordDocument::FromPackage(Package package) {
  PELTO_ASSIGN_OR_RETURN(std::string main, package.MainPart());
  PELTO_ASSIGN_OR_RETURN(Xml xml, package.ParseXml(main));
  // Checked before any related part is read, so a package of another kind is reported as such and
  // not through an error in some later part.
  PELTO_TRY(CheckMainPart(package, main, xml, kDocument));
  PELTO_ASSIGN_OR_RETURN(Relationships rels, package.RelationshipsOf(main));
  std::vector<Image> images = package.ImagesOf(rels);
  PELTO_ASSIGN_OR_RETURN(Xml styles, RelatedPart(package, rels, "styles"));
  PELTO_ASSIGN_OR_RETURN(Xml numbering, RelatedPart(package, rels, "numbering"));
  // The moves come last because every step above still reads `package`, `main` or `rels`.
  return WordDocument{
      .package = std::move(package),
      .main_part = std::move(main),
      .document = std::move(xml),
      .relationships = std::move(rels),
      .images = std::move(images),
      .styles = std::move(styles),
      .numbering = std::move(numbering),
  };
}

// --- Excel ---

base::Result<Workbook> Workbook::Open(const std::string& path, const Limits& limits) {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::Open(path, limits));
  return FromPackage(std::move(package));
}

base::Result<Workbook> Workbook::FromPackage(Package package) {
  PELTO_ASSIGN_OR_RETURN(std::string main, package.MainPart());
  PELTO_ASSIGN_OR_RETURN(Xml xml, package.ParseXml(main));
  PELTO_TRY(CheckMainPart(package, main, xml, kWorkbook));
  PELTO_ASSIGN_OR_RETURN(Relationships rels, package.RelationshipsOf(main));
  PELTO_ASSIGN_OR_RETURN(std::vector<std::string> shared, ReadSharedStrings(package, rels));
  PELTO_ASSIGN_OR_RETURN(Styles styles, ReadStyles(package, rels));

  auto book = xml->child("workbook");
  // The package is copied, not moved, since the loop below still parses sheets from it. The date
  // system is settled here because CellValue needs it for every cell.
  Workbook workbook{.package = package, .date1904 = TrueAttribute(book.child("workbookPr").attribute("date1904")), .sheets = {}};
  for (auto entry : book.child("sheets").children("sheet")) {
    Sheet sheet{.name = entry.attribute("name").value(), .rows = {}};
    const Relationship* rel = rels.Find(entry.attribute("r:id").value());
    // A sheet whose relationship does not lead to a part stays in the list with its name and no
    // rows, so the positions of the other sheets hold.
    if (rel != nullptr && !rel->part.empty()) {
      PELTO_ASSIGN_OR_RETURN(Xml part, package.ParseXml(rel->part));
      for (auto row : part->child("worksheet").child("sheetData").children("row")) {
        Row out;
        for (auto c : row.children("c")) {
          // Cells are stored as they come, without filling gaps: a row holding only A1 and C1
          // gives two entries, and `ref` is what tells their columns apart.
          out.cells.push_back({.ref = c.attribute("r").value(), .value = CellValue(c, shared, styles, workbook.date1904)});
        }
        sheet.rows.push_back(std::move(out));
      }
    }
    workbook.sheets.push_back(std::move(sheet));
  }
  return workbook;
}

// --- PowerPoint ---

pugi::xml_node Slide::ShapeTree() const {
  // A slide whose relationship led to no part has no tree, and gives a null node here.
  if (!xml) return {};
  return xml->child("p:sld").child("p:cSld").child("p:spTree");
}

base::Result<Presentation> Presentation::Open(const std::string& path, const Limits& limits) {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::Open(path, limits));
  return FromPackage(std::move(package));
}

base::Result<Presentation> Presentation::FromPackage(Package package) {
  PELTO_ASSIGN_OR_RETURN(std::string main, package.MainPart());
  PELTO_ASSIGN_OR_RETURN(Xml xml, package.ParseXml(main));
  PELTO_TRY(CheckMainPart(package, main, xml, kPresentation));
  PELTO_ASSIGN_OR_RETURN(Relationships rels, package.RelationshipsOf(main));
  Presentation presentation{.package = package, .slides = {}};
  // The slide order comes from this id list, not from the names of the slide parts.
  for (auto id : xml->child("p:presentation").child("p:sldIdLst").children("p:sldId")) {
    Slide slide;
    const Relationship* rel = rels.Find(id.attribute("r:id").value());
    if (rel != nullptr && !rel->part.empty()) {
      slide.part = rel->part;
      PELTO_ASSIGN_OR_RETURN(slide.xml, package.ParseXml(rel->part));
      // Relationship ids are scoped to the part that holds them, so "rId1" may mean different
      // targets in two slides. The images are therefore looked up through the slide's own
      // relationships, not through `rels`.
      PELTO_ASSIGN_OR_RETURN(slide.relationships, package.RelationshipsOf(rel->part));
      slide.images = package.ImagesOf(slide.relationships);
    }
    // Pushed even when no part was found, so a slide's index still matches its place in the
    // presentation.
    presentation.slides.push_back(std::move(slide));
  }
  return presentation;
}

}  // namespace pelto::office
