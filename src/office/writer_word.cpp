#include <algorithm>

#include <fmt/format.h>

#include "office/document.h"
#include "office/internal/templates.h"
#include "office/internal/xml_edit.h"
#include "office/writer.h"

namespace pelto::office {

using internal::ChildLocal;
using internal::LocalName;

base::Result<DocumentWriter> DocumentWriter::Blank() {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::FromBytes(internal::TemplateZip(internal::BlankDocument())));
  return FromPackage(std::move(package));
}

base::Result<DocumentWriter> DocumentWriter::Open(const std::string& path, const Limits& limits) {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::Open(path, limits));
  return FromPackage(std::move(package));
}

base::Result<DocumentWriter> DocumentWriter::FromPackage(Package package) {
  // The reader checks the main part's kind and that it parses.
  PELTO_ASSIGN_OR_RETURN(WordDocument read, WordDocument::FromPackage(package));
  PackageWriter writer(std::move(package));
  PELTO_ASSIGN_OR_RETURN(pugi::xml_document * doc, writer.Edit(read.main_part));
  pugi::xml_node root = doc->document_element();
  pugi::xml_node body = ChildLocal(root, "body");
  if (!body) return base::Fail(fmt::format("main part {} has no body", read.main_part));
  std::string w = internal::PrefixOn(root, internal::kWordNs, "w");
  DocumentWriter out(std::move(writer), body, w);
  out.wa_ = w.empty() ? internal::PrefixOn(root, internal::kWordNs, "w", true) : w;
  return out;
}

pugi::xml_node DocumentWriter::Add(pugi::xml_node parent, std::string_view local) {
  return parent.append_child(fmt::format("{}{}", w_, local).c_str());
}

pugi::xml_node DocumentWriter::AddAtBodyEnd(std::string_view local) {
  // The body's section properties must stay its last child.
  pugi::xml_node last = body_.last_child();
  while (last && last.type() != pugi::node_element) last = last.previous_sibling();
  std::string name = fmt::format("{}{}", w_, local);
  if (last && LocalName(last) == "sectPr") return body_.insert_child_before(name.c_str(), last);
  return body_.append_child(name.c_str());
}

pugi::xml_node DocumentWriter::AppendParagraph() { return AddAtBodyEnd("p"); }

pugi::xml_node DocumentWriter::AppendTable() {
  pugi::xml_node table = AddAtBodyEnd("tbl");
  Add(table, "tblPr");
  Add(table, "tblGrid");
  tables_.push_back(table);
  return table;
}

pugi::xml_node DocumentWriter::AppendRow(pugi::xml_node table) { return Add(table, "tr"); }

pugi::xml_node DocumentWriter::AppendCell(pugi::xml_node row) {
  pugi::xml_node cell = Add(row, "tc");
  cells_.push_back(cell);
  return cell;
}

pugi::xml_node DocumentWriter::AppendCellParagraph(pugi::xml_node cell) { return Add(cell, "p"); }

void DocumentWriter::SetStyle(pugi::xml_node paragraph, std::string_view style_id) {
  pugi::xml_node props = ChildLocal(paragraph, "pPr");
  if (!props) props = paragraph.prepend_child(fmt::format("{}pPr", w_).c_str());
  pugi::xml_node style = ChildLocal(props, "pStyle");
  if (!style) style = props.prepend_child(fmt::format("{}pStyle", w_).c_str());
  std::string val = fmt::format("{}val", wa_);
  if (!style.attribute(val.c_str())) style.append_attribute(val.c_str());
  style.attribute(val.c_str()).set_value(std::string(style_id).c_str());
}

pugi::xml_node DocumentWriter::AppendRun(pugi::xml_node paragraph, std::string_view text, const RunFormat& format) {
  pugi::xml_node run = Add(paragraph, "r");
  bool any = format.bold || format.italic || format.half_points > 0 || !format.color.empty() || !format.highlight.empty();
  if (any) {
    pugi::xml_node props = Add(run, "rPr");
    std::string val = fmt::format("{}val", wa_);
    auto flag = [&](std::string_view local) { Add(props, local); };
    auto valued = [&](std::string_view local, const std::string& value) {
      Add(props, local).append_attribute(val.c_str()).set_value(value.c_str());
    };
    // In the order the run properties' schema gives them.
    if (format.bold) {
      flag("b");
      flag("bCs");
    }
    if (format.italic) {
      flag("i");
      flag("iCs");
    }
    if (!format.color.empty()) valued("color", format.color);
    if (format.half_points > 0) {
      valued("sz", std::to_string(format.half_points));
      valued("szCs", std::to_string(format.half_points));
    }
    if (!format.highlight.empty()) valued("highlight", format.highlight);
  }
  pugi::xml_node t = Add(run, "t");
  t.append_attribute("xml:space").set_value("preserve");
  t.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
  return run;
}

void DocumentWriter::Finish() {
  for (pugi::xml_node cell : cells_) {
    if (!ChildLocal(cell, "p")) Add(cell, "p");
  }
  // One grid column, without a width, per column of the widest row: readers that lay
  // cells out by the grid find no cells in a table whose grid is empty.
  for (pugi::xml_node table : tables_) {
    pugi::xml_node grid = ChildLocal(table, "tblGrid");
    std::size_t columns = 0, have = 0;
    for (auto row : table.children()) {
      if (row.type() != pugi::node_element || LocalName(row) != "tr") continue;
      std::size_t n = 0;
      for (auto cell : row.children()) n += cell.type() == pugi::node_element && LocalName(cell) == "tc";
      columns = std::max(columns, n);
    }
    for (auto col : grid.children()) have += col.type() == pugi::node_element;
    for (; have < columns; ++have) Add(grid, "gridCol");
  }
}

base::Result<std::string> DocumentWriter::ToZip() {
  Finish();
  return package_.ToZip();
}

base::Status DocumentWriter::Save(const std::string& path, const base::FileSystem& fs) {
  Finish();
  return package_.Save(path, fs);
}

}  // namespace pelto::office
