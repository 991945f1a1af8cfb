/*
 * Appends slides with text boxes, paragraphs and runs to a presentation package. AppendSlide
 * creates a slide part, ties it to a layout and to the main part, and returns its shape tree;
 * AddTextBox, AppendParagraph and AppendRun then each build on the node the step before returned.
 * Those three write the prefixes "p:" and "a:" literally, so they fit slides made here, while
 * edits to the main part ask for the prefixes it uses. The nodes are handles into trees that
 * package_ holds until saving.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "office/document.h"
#include "office/internal/templates.h"
#include "office/internal/xml_edit.h"
#include "office/writer.h"

namespace pelto::office {

using internal::ChildLocal;
using internal::LocalName;

namespace {

constexpr const char* kSlideType = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";

// Slide ids start at 256 and stay below 2^31 - 1.
constexpr std::uint64_t kFirstSlideId = 256;

// Gives 0 for anything that is not digits throughout, a missing attribute included, so an
// unreadable id cannot win the maximum searches below.
std::uint64_t ParseNumber(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

// The value of the element's attribute in the relationships namespace ("r:id").
std::string RelId(const pugi::xml_node& node) {
  for (auto attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
    std::string_view name = attr.name();
    // A slide entry can hold both id="256" and r:id="rId2"; asking for the colon picks "rId2"
    // under whatever prefix, and the xmlns test passes over a declaration such as xmlns:id.
    if (name.ends_with(":id") && !name.starts_with("xmlns")) return attr.value();
  }
  return {};
}

// The first element child's relationship target, of the list `list` in `part`'s root.
base::Result<std::string> FirstListed(const Package& package, std::string_view part, std::string_view list) {
  PELTO_ASSIGN_OR_RETURN(Xml xml, package.ParseXml(part));
  PELTO_ASSIGN_OR_RETURN(Relationships rels, package.RelationshipsOf(part));
  for (auto item : ChildLocal(xml->document_element(), list).children()) {
    if (item.type() != pugi::node_element) continue;
    // An entry whose relationship is missing or names no part is passed over for the next one.
    // With no usable entry, or no list at all, the result is an empty string and not an error.
    if (const Relationship* rel = rels.Find(RelId(item)); rel != nullptr && !rel->part.empty()) return rel->part;
  }
  return std::string();
}

// The shape tree starts without shapes and its own group takes id 1; colours are mapped as the
// master maps them. The prefixes declared here must stay in step with those the methods below
// spell out.
constexpr const char* kSlideXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\">"
    "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>"
    "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld>"
    "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";

}  // namespace

base::Result<PresentationWriter> PresentationWriter::Blank() {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::FromBytes(internal::TemplateZip(internal::BlankPresentation())));
  return FromPackage(std::move(package));
}

base::Result<PresentationWriter> PresentationWriter::Open(const std::string& path, const Limits& limits) {
  PELTO_ASSIGN_OR_RETURN(Package package, Package::Open(path, limits));
  return FromPackage(std::move(package));
}

base::Result<PresentationWriter> PresentationWriter::FromPackage(Package package) {
  // The reader checks the main part's kind and that it and its slides parse.
  PELTO_TRY(Presentation::FromPackage(package));
  PELTO_ASSIGN_OR_RETURN(std::string main_part, package.MainPart());
  return PresentationWriter(PackageWriter(std::move(package)), std::move(main_part));
}

base::Result<pugi::xml_node> PresentationWriter::AppendSlide() {
  // The search comes before anything is created, so a presentation without a layout is refused
  // with its package unchanged. A layout once found serves all later slides.
  if (layout_part_.empty()) {
    // The first layout of the first slide master.
    PELTO_ASSIGN_OR_RETURN(std::string master, FirstListed(package_.source(), main_part_, "sldMasterIdLst"));
    if (!master.empty()) {
      PELTO_ASSIGN_OR_RETURN(layout_part_, FirstListed(package_.source(), master, "sldLayoutIdLst"));
    }
    if (layout_part_.empty()) return base::Fail("presentation has no slide layout");
  }
  auto slash = main_part_.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : main_part_.substr(0, slash + 1);
  // The number is the first free one, not the slide's position: beside slide1 and slide3 the new
  // part is slide2.xml, yet it is shown last because the slide list sets the order.
  std::string part = package_.FreeName(folder + "slides/slide", ".xml");
  PELTO_ASSIGN_OR_RETURN(pugi::xml_document * slide, package_.Create(part, kSlideXml));
  PELTO_TRY(package_.SetContentType(part, kSlideType));
  PELTO_TRY(package_.AddRelationship(part, fmt::format("{}slideLayout", internal::kRelTypeBase), layout_part_));
  PELTO_ASSIGN_OR_RETURN(std::string rel_id,
                         package_.AddRelationship(main_part_, fmt::format("{}slide", internal::kRelTypeBase), part));

  PELTO_ASSIGN_OR_RETURN(pugi::xml_document * doc, package_.Edit(main_part_));
  pugi::xml_node root = doc->document_element();
  std::string p = internal::PrefixOn(root, internal::kPresentationNs, "p");
  std::string r = internal::PrefixOn(root, internal::kRelNs, "r", true);
  pugi::xml_node list = ChildLocal(root, "sldIdLst");
  if (!list) {
    // The schema's order: masters, notes master, handout master, then the slide list.
    pugi::xml_node after;
    for (auto child : root.children()) {
      std::string_view local = LocalName(child);
      if (child.type() == pugi::node_element &&
          (local == "sldMasterIdLst" || local == "notesMasterIdLst" || local == "handoutMasterIdLst")) {
        after = child;
      }
    }
    std::string name = p + "sldIdLst";
    list = after ? root.insert_child_after(name.c_str(), after) : root.prepend_child(name.c_str());
  }
  // Starting one below the first allowed id makes an empty list give 256; ids 256 and 260 give
  // 261.
  std::uint64_t id = kFirstSlideId - 1;
  for (auto item : list.children()) {
    if (item.type() == pugi::node_element) id = std::max(id, ParseNumber(item.attribute("id").value()));
  }
  pugi::xml_node item = list.append_child((p + "sldId").c_str());
  item.append_attribute("id").set_value(std::to_string(id + 1).c_str());
  item.append_attribute((r + "id").c_str()).set_value(rel_id.c_str());
  return slide->document_element().child("p:cSld").child("p:spTree");
}

pugi::xml_node PresentationWriter::AddTextBox(pugi::xml_node tree, std::int64_t x, std::int64_t y, std::int64_t cx,
                                              std::int64_t cy) {
  // Shape ids are unique within the slide; the group itself is 1.
  std::uint64_t id = 1;
  // The search takes in shapes at any depth as well as the group itself. On a new slide the first
  // box gets id 2 and the name "TextBox 1", the second id 3 and "TextBox 2".
  for (auto node : tree.select_nodes(".//p:cNvPr")) id = std::max(id, ParseNumber(node.node().attribute("id").value()));
  ++id;
  // The schema fixes the order of the children, here and inside each of them: non-visual
  // properties, shape properties, then the text body.
  pugi::xml_node sp = tree.append_child("p:sp");
  pugi::xml_node nv = sp.append_child("p:nvSpPr");
  pugi::xml_node c_nv = nv.append_child("p:cNvPr");
  c_nv.append_attribute("id").set_value(std::to_string(id).c_str());
  c_nv.append_attribute("name").set_value(fmt::format("TextBox {}", id - 1).c_str());
  nv.append_child("p:cNvSpPr").append_attribute("txBox").set_value("1");
  nv.append_child("p:nvPr");
  pugi::xml_node props = sp.append_child("p:spPr");
  pugi::xml_node xfrm = props.append_child("a:xfrm");
  pugi::xml_node off = xfrm.append_child("a:off");
  off.append_attribute("x").set_value(std::to_string(x).c_str());
  off.append_attribute("y").set_value(std::to_string(y).c_str());
  pugi::xml_node ext = xfrm.append_child("a:ext");
  ext.append_attribute("cx").set_value(std::to_string(cx).c_str());
  ext.append_attribute("cy").set_value(std::to_string(cy).c_str());
  pugi::xml_node geom = props.append_child("a:prstGeom");
  geom.append_attribute("prst").set_value("rect");
  geom.append_child("a:avLst");
  props.append_child("a:noFill");
  pugi::xml_node body = sp.append_child("p:txBody");
  pugi::xml_node body_pr = body.append_child("a:bodyPr");
  body_pr.append_attribute("wrap").set_value("square");
  body_pr.append_attribute("rtlCol").set_value("0");
  // The body is left without a paragraph, but the format requires at least one, so AppendParagraph
  // has to follow for each box.
  body.append_child("a:lstStyle");
  return sp;
}

pugi::xml_node PresentationWriter::AppendParagraph(pugi::xml_node text_box, std::string_view bullet) {
  pugi::xml_node para = text_box.child("p:txBody").append_child("a:p");
  if (!bullet.empty()) {
    // Paragraph properties must come ahead of the runs, so they are added now, before AppendRun
    // can be called on the paragraph.
    pugi::xml_node props = para.append_child("a:pPr");
    // A hanging indent of a quarter inch, so wrapped lines align after the bullet.
    props.append_attribute("marL").set_value("228600");
    // 228600 EMU is 18 points of 12,700. The equal negative indent takes the first line back to 0,
    // so the bullet stands at the text's edge and the words start at 228600.
    props.append_attribute("indent").set_value("-228600");
    props.append_child("a:buFont").append_attribute("typeface").set_value("Arial");
    props.append_child("a:buChar").append_attribute("char").set_value(std::string(bullet).c_str());
  }
  return para;
}

pugi::xml_node PresentationWriter::AppendRun(pugi::xml_node paragraph, std::string_view text, int size) {
  pugi::xml_node run = paragraph.append_child("a:r");
  pugi::xml_node props = run.append_child("a:rPr");
  props.append_attribute("lang").set_value("en-US");
  // 1800 stands for 18 points. At 0 or below the attribute is left out and the run inherits its
  // size.
  if (size > 0) props.append_attribute("sz").set_value(std::to_string(size).c_str());
  // The text goes in unescaped, since pugixml escapes characters such as & and < when the tree is
  // written. The copy supplies the terminating null a string_view need not have.
  run.append_child("a:t").append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
  return run;
}

}  // namespace pelto::office
