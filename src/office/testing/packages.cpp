/*
 * Assembles Word, Excel and PowerPoint packages as lists of named entries, from XML fragments that
 * are pasted into fixed surroundings. Docx, Xlsx and Pptx each add the content types, the root
 * relationship and the main part around the caller's fragments, and use Rels for every
 * relationship part. Nothing is parsed or escaped on the way, so a fragment reaches the package
 * exactly as given, malformed XML included. The result is a plain list that Zip can turn into an
 * archive.
 */
#include "office/testing/packages.h"

#include <fmt/format.h>

namespace pelto::office::testing {

// Pasted into root tags as attributes, so the literals are separated by a trailing space on all
// but the last. The extern declaration in the header gives this constant external linkage; a const
// at namespace scope would otherwise be local to its file.
const char* const kNamespaces =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture" )"
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

namespace {

// Ends in a slash because Rel::type is appended directly: "image" gives a URI ending in
// /relationships/image.
constexpr std::string_view kRelTypes = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Types go by extension alone, so a main part is declared as plain application/xml. Media with an
// extension other than png or svg gets no type from this list.
const char* const kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Default Extension="png" ContentType="image/png"/>)"
    R"(<Default Extension="svg" ContentType="image/svg+xml"/>)"
    R"(</Types>)";

}  // namespace

// Values go into the attributes unescaped: a hyperlink target with a query must be passed as
// a?x=1&amp;y=2. An empty list gives a valid part without relationships.
std::string Rels(const std::vector<Rel>& rels) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& r : rels) {
    out += fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"{}/>)", r.id, kRelTypes, r.type, r.target,
                       r.external ? R"( TargetMode="External")" : "");
  }
  return out + "</Relationships>";
}

// The eight signature bytes come first and then the tail, so the default yields 14 bytes.
std::string PngBytes(std::string_view tail) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tail); }

// The relationship part is written even when rels is empty. Entries from extra come last and are
// not checked against the names already present.
std::vector<Entry> Docx(std::string_view body, const std::vector<Rel>& rels, std::vector<Entry> extra) {
  std::vector<Entry> entries = {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", Rels({{.id = "rId1", .type = "officeDocument", .target = "word/document.xml"}})},
      {"word/document.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><w:document {}><w:body>{}</w:body></w:document>)",
                                        kNamespaces, body)},
      {"word/_rels/document.xml.rels", Rels(rels)},
  };
  for (auto& e : extra) entries.push_back(std::move(e));
  return entries;
}

// Sheet i, counted from 0, is tied together by the number i + 1: sheetId, rId and the file name,
// so the first sheet is rId1 in sheet1.xml.
std::vector<Entry> Xlsx(const std::vector<SheetSpec>& sheets, const std::vector<std::string>& shared, std::string_view styles,
                        std::string_view workbook_pr) {
  constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string list;
  // Ids without digits cannot collide with the rId1, rId2 and so on given to sheets below.
  std::vector<Rel> rels = {{.id = "rIdS", .type = "sharedStrings", .target = "sharedStrings.xml"},
                           {.id = "rIdT", .type = "styles", .target = "styles.xml"}};
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    list += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[i].name, i + 1, i + 1);
    rels.push_back({.id = fmt::format("rId{}", i + 1), .type = "worksheet", .target = fmt::format("worksheets/sheet{}.xml", i + 1)});
    entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", i + 1),
                       fmt::format(R"(<worksheet xmlns="{}"><sheetData>{}</sheetData></worksheet>)", kMain, sheets[i].sheet_data)});
  }
  std::string sst;
  // Cells refer to shared strings by position, so shared[0] is string 0. Each item is markup such
  // as <t>text</t>, not bare text.
  for (const auto& s : shared) sst += "<si>" + s + "</si>";
  entries.push_back({"xl/sharedStrings.xml", fmt::format(R"(<sst xmlns="{}">{}</sst>)", kMain, sst)});
  entries.push_back({"xl/styles.xml", fmt::format(R"(<styleSheet xmlns="{}">{}</styleSheet>)", kMain, styles)});
  // workbook_pr is a run of attributes, for example date1904="1".
  entries.push_back({"xl/workbook.xml",
                     fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}relationships"><workbookPr {}/><sheets>{}</sheets></workbook>)", kMain,
                                 "http://schemas.openxmlformats.org/officeDocument/2006/", workbook_pr, list)});
  entries.push_back({"xl/_rels/workbook.xml.rels", Rels(rels)});
  entries.push_back({"_rels/.rels", Rels({{.id = "rId1", .type = "officeDocument", .target = "xl/workbook.xml"}})});
  entries.push_back({"[Content_Types].xml", kContentTypes});
  return entries;
}

// Writes only the presentation and its slides, with no master, layout or theme unless extra brings
// them.
std::vector<Entry> Pptx(const std::vector<SlideSpec>& slides, std::vector<Entry> extra) {
  std::string list;
  std::vector<Rel> rels;
  std::vector<Entry> entries = {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", Rels({{.id = "rId1", .type = "officeDocument", .target = "ppt/presentation.xml"}})},
  };
  for (std::size_t i = 0; i < slides.size(); ++i) {
    // The format requires slide ids of at least 256, so the first slide gets 256 with rId1 and the
    // second 257 with rId2.
    list += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + i, i + 1);
    rels.push_back({.id = fmt::format("rId{}", i + 1), .type = "slide", .target = fmt::format("slides/slide{}.xml", i + 1)});
    entries.push_back({fmt::format("ppt/slides/slide{}.xml", i + 1),
                       fmt::format(R"(<p:sld {}><p:cSld><p:spTree>{}</p:spTree></p:cSld></p:sld>)", kNamespaces, slides[i].tree)});
    entries.push_back({fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), Rels(slides[i].rels)});
  }
  entries.push_back({"ppt/presentation.xml", fmt::format(R"(<p:presentation {}><p:sldIdLst>{}</p:sldIdLst></p:presentation>)", kNamespaces, list)});
  entries.push_back({"ppt/_rels/presentation.xml.rels", Rels(rels)});
  for (auto& e : extra) entries.push_back(std::move(e));
  return entries;
}

}  // namespace pelto::office::testing
