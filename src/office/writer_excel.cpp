/*
 * Appends sheets and rows of text cells to a spreadsheet package. Blank and Open both end in
 * FromPackage, which has the reader check the package and fills the sheet list through Load; an
 * index into that list is the handle AppendRow takes. AddSheet creates a part and links it into
 * the workbook part, while AppendRow turns each text into an index through SharedString and stores
 * only that index in the sheet. Changes stay in trees held by package_ until ToZip or Save writes
 * them.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "office/document.h"
#include "office/internal/templates.h"
#include "office/internal/xml_edit.h"
#include "office/writer.h"

namespace pelto::office {

using internal::ChildLocal;
using internal::LocalName;

namespace {

constexpr const char* kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kSharedStringsType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// Accepts only digits from end to end. Empty, signed, overflowing and mixed input ("12a") gives 0,
// so callers read 0 as "no usable number".
std::uint64_t ParseNumber(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

// "A" for 1, "AA" for 27.
std::string ColumnName(std::uint64_t column) {
  std::string out;
  // Letters count from 1 and have no zero digit, hence column - 1 in both places. For 28, 27 % 26
  // = 1 gives 'B', then 27 / 26 = 1 puts 'A' in front: "AB". Column 0 gives an empty name.
  for (; column > 0; column = (column - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (column - 1) % 26));
  return out;
}

// The column and row of a reference such as "AB12"; zeros when it is not one.
std::pair<std::uint64_t, std::uint64_t> ParseRef(std::string_view ref) {
  std::uint64_t column = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z')); ++i) {
    // Setting bit 0x20 folds upper case to lower. "AB12" goes 0 * 26 + 1 = 1, then 1 * 26 + 2 =
    // 28, and leaves "12" for the row.
    column = column * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    if (column > 1u << 20) return {0, 0};
  }
  // Either half can fail by itself: "AB" gives {28, 0} and "12" gives {0, 12}, so one nonzero
  // value does not prove a full reference.
  return {column, ParseNumber(ref.substr(i))};
}

// A new element placed after the last existing child among `before` (the elements the
// schema puts ahead of it), else first.
pugi::xml_node InsertAfterAny(pugi::xml_node parent, const std::string& name, std::initializer_list<std::string_view> before) {
  // The match latest in document order wins, whatever the order of the names in `before`. Matching
  // ignores prefixes, but `name` must already carry the one the new element needs.
  pugi::xml_node after;
  for (auto child : parent.children()) {
    if (child.type() != pugi::node_element) continue;
    for (auto b : before) {
      if (LocalName(child) == b) after = child;
    }
  }
  if (after) return parent.insert_child_after(name.c_str(), after);
  pugi::xml_node first = parent.first_child();
  return first ? parent.insert_child_before(name.c_str(), first) : parent.append_child(name.c_str());
}

}  // namespace

base::Result<WorkbookWriter> WorkbookWriter::Blank() {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::FromBytes(internal::TemplateZip(internal::BlankWorkbook())));
  return FromPackage(std::move(package));
}

base::Result<WorkbookWriter> WorkbookWriter::Open(const std::string& path, const Limits& limits) {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::Open(path, limits));
  return FromPackage(std::move(package));
}

base::Result<WorkbookWriter> WorkbookWriter::FromPackage(Package package) {
  // The reader checks the main part's kind and that the workbook reads.
  PELTO_TRY(Workbook::FromPackage(package));
  PELTO_ASSIGN_OR_RETURN(std::string main_part, package.MainPart());
  WorkbookWriter out(PackageWriter(std::move(package)), std::move(main_part));
  PELTO_TRY(out.Load());
  return out;
}

base::Status WorkbookWriter::Load() {
  // Read from the normalised tree: the workbook part is rewritten only when a sheet is
  // added.
  PELTO_ASSIGN_OR_RETURN(Xml doc, package_.source().ParseXml(main_part_));
  PELTO_ASSIGN_OR_RETURN(Relationships rels, package_.source().RelationshipsOf(main_part_));
  for (auto sheet : doc->child("workbook").child("sheets").children("sheet")) {
    SheetRef ref{.name = sheet.attribute("name").value(), .part = {},
                 .id = static_cast<std::uint32_t>(ParseNumber(sheet.attribute("sheetId").value()))};
    // A sheet without a matching relationship keeps its place with an empty part, so indexes still
    // follow workbook order; AppendRow refuses such a sheet.
    if (const Relationship* rel = rels.Find(sheet.attribute("r:id").value())) ref.part = rel->part;
    sheets_.push_back(std::move(ref));
  }
  // Without such a relationship strings_part_ stays empty, which tells SharedString to create the
  // table on first use.
  if (const Relationship* strings = rels.FindType("sharedStrings"); strings != nullptr) strings_part_ = strings->part;
  return base::Ok();
}

std::vector<std::string> WorkbookWriter::SheetNames() const {
  std::vector<std::string> names;
  for (const auto& s : sheets_) names.push_back(s.name);
  return names;
}

base::Result<std::size_t> WorkbookWriter::AddSheet() {
  std::uint32_t id = 0;
  for (const auto& s : sheets_) id = std::max(id, s.id);
  ++id;
  // Sheet names must be unique, ignoring case.
  auto taken = [this](const std::string& name) {
    return std::any_of(sheets_.begin(), sheets_.end(), [&](const SheetRef& s) { return base::EqualFoldAscii(s.name, name); });
  };
  // The id and the number in the name can differ: with a highest id of 4 and a sheet already
  // called "sheet 5", the new one is "Sheet 6" with id 5.
  std::uint32_t number = id;
  while (taken(fmt::format("Sheet {}", number))) ++number;
  std::string name = fmt::format("Sheet {}", number);

  auto slash = main_part_.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : main_part_.substr(0, slash + 1);
  std::string part = package_.FreeName(folder + "worksheets/sheet", ".xml");
  PELTO_TRY(package_.Create(part,
                            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                            "<sheetData/></worksheet>"));
  PELTO_TRY(package_.SetContentType(part, kWorksheetType));
  PELTO_ASSIGN_OR_RETURN(std::string rel_id,
                         package_.AddRelationship(main_part_, fmt::format("{}worksheet", internal::kRelTypeBase), part));

  PELTO_ASSIGN_OR_RETURN(pugi::xml_document * doc, package_.Edit(main_part_));
  pugi::xml_node root = doc->document_element();
  std::string x = internal::PrefixOn(root, internal::kSheetNs, "x");
  // An attribute without a prefix belongs to no namespace, so the relationship id cannot lean on a
  // default namespace as the elements can.
  std::string r = internal::PrefixOn(root, internal::kRelNs, "r", true);
  pugi::xml_node sheets = ChildLocal(root, "sheets");
  if (!sheets) {
    sheets = InsertAfterAny(root, x + "sheets",
                            {"fileVersion", "fileSharing", "workbookPr", "workbookProtection", "bookViews"});
  }
  pugi::xml_node sheet = sheets.append_child((x + "sheet").c_str());
  sheet.append_attribute("name").set_value(name.c_str());
  sheet.append_attribute("sheetId").set_value(std::to_string(id).c_str());
  sheet.append_attribute((r + "id").c_str()).set_value(rel_id.c_str());
  // Recorded last, so an error return above leaves sheets_ and the indexes already handed out
  // unchanged.
  sheets_.push_back(SheetRef{.name = name, .part = part, .id = id});
  return sheets_.size() - 1;
}

// Gives the zero-based position of the text in the string table, adding an entry only when no
// known plain entry holds it. Call it once for each cell written, since every successful call
// raises the table's count.
base::Result<std::size_t> WorkbookWriter::SharedString(std::string_view text) {
  if (!strings_loaded_) {
    strings_loaded_ = true;
    if (strings_part_.empty()) {
      auto slash = main_part_.rfind('/');
      std::string folder = slash == std::string::npos ? std::string() : main_part_.substr(0, slash + 1);
      std::string part = package_.Has(folder + "sharedStrings.xml") ? package_.FreeName(folder + "sharedStrings", ".xml")
                                                                    : folder + "sharedStrings.xml";
      PELTO_TRY(package_.Create(part,
                                "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                                "count=\"0\" uniqueCount=\"0\"/>"));
      PELTO_TRY(package_.SetContentType(part, kSharedStringsType));
      PELTO_TRY(package_.AddRelationship(main_part_, fmt::format("{}sharedStrings", internal::kRelTypeBase), part));
      strings_part_ = part;
    }
    PELTO_ASSIGN_OR_RETURN(pugi::xml_document * doc, package_.Edit(strings_part_));
    // Plain entries (one text, no runs) can be shared by the new cells.
    for (auto si : doc->document_element().children()) {
      if (si.type() != pugi::node_element || LocalName(si) != "si") continue;
      pugi::xml_node t = ChildLocal(si, "t");
      bool plain = t && !ChildLocal(si, "r");
      // try_emplace keeps the first of equal texts. The counter moves for entries with runs too,
      // because a cell's index counts every si: "a", one with runs, "a", "b" give a = 0, b = 3 and
      // string_count_ = 4.
      if (plain) strings_.try_emplace(TextOf(t), string_count_);
      ++string_count_;
    }
  }
  PELTO_ASSIGN_OR_RETURN(pugi::xml_document * doc, package_.Edit(strings_part_));
  pugi::xml_node sst = doc->document_element();
  // count totals the cells that refer to the table, so it grows even when the text is found below;
  // uniqueCount grows only with a new entry. Both are optional and are not added to a table that
  // lacks them.
  if (auto count = sst.attribute("count")) count.set_value(std::to_string(ParseNumber(count.value()) + 1).c_str());
  if (auto it = strings_.find(text); it != strings_.end()) return it->second;
  std::string x = internal::PrefixOn(sst, internal::kSheetNs, "x");
  pugi::xml_node t = sst.append_child((x + "si").c_str()).append_child((x + "t").c_str());
  // Without this a reader may drop blanks at either end of the text.
  t.append_attribute("xml:space").set_value("preserve");
  t.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
  // The old count is the new entry's index and the raised one the new uniqueCount: with 4 entries
  // the text gets index 4 and uniqueCount becomes "5".
  std::size_t index = string_count_++;
  strings_.emplace(std::string(text), index);
  if (auto unique = sst.attribute("uniqueCount")) unique.set_value(std::to_string(string_count_).c_str());
  return index;
}

base::Status WorkbookWriter::AppendRow(std::size_t sheet, const std::vector<std::string>& cells) {
  if (sheet >= sheets_.size()) return base::Fail(fmt::format("no sheet {}", sheet));
  const SheetRef& ref = sheets_[sheet];
  if (ref.part.empty()) return base::Fail(fmt::format("sheet {} has no part", ref.name));
  PELTO_ASSIGN_OR_RETURN(pugi::xml_document * doc, package_.Edit(ref.part));
  pugi::xml_node root = doc->document_element();
  std::string x = internal::PrefixOn(root, internal::kSheetNs, "x");
  pugi::xml_node data = ChildLocal(root, "sheetData");
  if (!data) data = InsertAfterAny(root, x + "sheetData", {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"});

  // Rows numbered 5, unnumbered and 2 count as 5, 6 and 2, so the new row is 7. Taking the highest
  // number, not the last, avoids reusing one.
  std::uint64_t highest = 0, previous = 0;
  for (auto row : data.children()) {
    if (row.type() != pugi::node_element || LocalName(row) != "row") continue;
    std::uint64_t number = ParseNumber(row.attribute("r").value());
    if (number == 0) number = previous + 1;  // rows without a number follow the one before
    previous = number;
    highest = std::max(highest, number);
  }
  std::uint64_t number = highest + 1;
  pugi::xml_node row = data.append_child((x + "row").c_str());
  row.append_attribute("r").set_value(std::to_string(number).c_str());
  std::uint64_t column = 0;
  for (const auto& text : cells) {
    PELTO_ASSIGN_OR_RETURN(std::size_t index, SharedString(text));
    pugi::xml_node c = row.append_child((x + "c").c_str());
    // column is raised before it is named, so the first text lands in "A" and column ends as the
    // number of cells, which the extent below relies on.
    c.append_attribute("r").set_value(fmt::format("{}{}", ColumnName(++column), number).c_str());
    c.append_attribute("t").set_value("s");
    c.append_child((x + "v").c_str()).append_child(pugi::node_pcdata).set_value(std::to_string(index).c_str());
  }

  // A stored extent is widened to take the row in.
  if (pugi::xml_node dim = ChildLocal(root, "dimension"); dim && column > 0) {
    // This view points into the attribute's own text, so the references must be parsed into
    // numbers before set_value replaces it.
    std::string_view stored = dim.attribute("ref").value();
    auto colon = stored.find(':');
    std::string_view first = stored.substr(0, colon);
    std::string_view last = colon == std::string_view::npos ? first : stored.substr(colon + 1);
    auto [first_col, first_row] = ParseRef(first);
    auto [last_col, last_row] = ParseRef(last);
    // A missing or unreadable start falls back to A1. With "A1:C4" and a row 5 of four texts, the
    // end becomes max(3, 4) and max(4, 5), giving "A1:D5".
    if (first_col == 0 || first_row == 0) first_col = first_row = 1;
    last_col = std::max(last_col, column);
    last_row = std::max(last_row, number);
    std::string extent = fmt::format("{}{}:{}{}", ColumnName(first_col), first_row, ColumnName(last_col), last_row);
    if (!dim.attribute("ref")) dim.append_attribute("ref");
    dim.attribute("ref").set_value(extent.c_str());
  }
  return base::Ok();
}

}  // namespace pelto::office
