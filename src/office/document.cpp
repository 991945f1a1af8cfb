#include "office/document.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "base/text.h"
#include "office/numfmt.h"

namespace pelto::office {

namespace {

// Text of a string item (shared or inline): its own text and its runs' text; phonetic
// guides are not part of the value.
std::string StringItemText(const pugi::xml_node& item) {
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
  if (!numeric_start || text.find_first_of("iInN") != std::string_view::npos) return std::nullopt;
  return base::ParseFloat(text);
}

bool TrueAttribute(const pugi::xml_attribute& attr) {
  std::string_view v = attr.value();
  return v == "1" || v == "true" || v == "on";
}

struct Styles {
  std::map<int, std::string> custom;  // numFmtId -> code
  std::vector<int> cell_formats;      // cellXfs index -> numFmtId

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
  for (auto si : xml->child("sst").children("si")) strings.push_back(StringItemText(si));
  return strings;
}

std::string CellValue(const pugi::xml_node& c, const std::vector<std::string>& shared, const Styles& styles, bool date1904) {
  std::string_view type = c.attribute("t").value();
  auto v = c.child("v");
  if (type == "inlineStr") return StringItemText(c.child("is"));
  if (!v) return {};
  std::string raw = TextOf(v);
  if (type == "s") {
    auto index = base::ParseInt(base::TrimSpace(raw));
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= shared.size()) return {};
    return shared[static_cast<std::size_t>(*index)];
  }
  if (type == "b") return base::TrimSpace(raw) == "1" || base::TrimSpace(raw) == "true" ? "TRUE" : "FALSE";
  if (type == "e" || type == "d") return raw;
  if (auto number = StoredNumber(raw)) {
    return FormatNumber(*number, styles.CodeFor(c.attribute("s").value()), date1904);
  }
  return raw;
}

}  // namespace

// --- Word ---

pugi::xml_node WordDocument::Body() const {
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
  PELTO_ASSIGN_OR_RETURN(Relationships rels, package.RelationshipsOf(main));
  std::vector<Image> images = package.ImagesOf(rels);
  return WordDocument{
      .package = std::move(package),
      .main_part = std::move(main),
      .document = std::move(xml),
      .relationships = std::move(rels),
      .images = std::move(images),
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
  PELTO_ASSIGN_OR_RETURN(Relationships rels, package.RelationshipsOf(main));
  PELTO_ASSIGN_OR_RETURN(std::vector<std::string> shared, ReadSharedStrings(package, rels));
  PELTO_ASSIGN_OR_RETURN(Styles styles, ReadStyles(package, rels));

  auto book = xml->child("workbook");
  Workbook workbook{.package = package, .date1904 = TrueAttribute(book.child("workbookPr").attribute("date1904")), .sheets = {}};
  for (auto entry : book.child("sheets").children("sheet")) {
    Sheet sheet{.name = entry.attribute("name").value(), .rows = {}};
    const Relationship* rel = rels.Find(entry.attribute("r:id").value());
    if (rel != nullptr && !rel->part.empty()) {
      PELTO_ASSIGN_OR_RETURN(Xml part, package.ParseXml(rel->part));
      for (auto row : part->child("worksheet").child("sheetData").children("row")) {
        Row out;
        for (auto c : row.children("c")) {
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
  PELTO_ASSIGN_OR_RETURN(Relationships rels, package.RelationshipsOf(main));
  Presentation presentation{.package = package, .slides = {}};
  for (auto id : xml->child("p:presentation").child("p:sldIdLst").children("p:sldId")) {
    Slide slide;
    const Relationship* rel = rels.Find(id.attribute("r:id").value());
    if (rel != nullptr && !rel->part.empty()) {
      slide.part = rel->part;
      PELTO_ASSIGN_OR_RETURN(slide.xml, package.ParseXml(rel->part));
      PELTO_ASSIGN_OR_RETURN(slide.relationships, package.RelationshipsOf(rel->part));
      slide.images = package.ImagesOf(slide.relationships);
    }
    presentation.slides.push_back(std::move(slide));
  }
  return presentation;
}

}  // namespace pelto::office
