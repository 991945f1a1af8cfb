// The blank documents. Each part holds what the format requires and what common readers
// expect to find, and nothing else; the style names are the format's built-in ones.
#include "office/internal/templates.h"

#include <cstdio>
#include <cstdlib>

#include "office/internal/zip.h"

namespace pelto::office::internal {

namespace {

// Ends in a newline, so the root element starts on the second line. It must stay the first literal
// of every part, since an XML declaration is valid only at the very start.
#define PELTO_XML_HEAD "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
// The namespace URIs are macros rather than constants because adjacent string literals are joined
// at compile time; a const char* could not be pasted into the middle of a part this way.
#define PELTO_NS_W "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
// Bound to the r: prefix, whose r:id attributes point at Relationship elements. It has no trailing
// slash, unlike PELTO_REL, and the two are not interchangeable.
#define PELTO_NS_R "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
#define PELTO_NS_A "http://schemas.openxmlformats.org/drawingml/2006/main"
#define PELTO_NS_P "http://schemas.openxmlformats.org/presentationml/2006/main"
#define PELTO_NS_X "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
#define PELTO_NS_CT "http://schemas.openxmlformats.org/package/2006/content-types"
// Namespace of the elements inside .rels parts, as opposed to the one for the r:id attributes that
// refer to them.
#define PELTO_NS_PR "http://schemas.openxmlformats.org/package/2006/relationships"
// Stem of relationship types. The last element follows directly, so PELTO_REL "styles" yields a
// URI ending in /relationships/styles; the trailing slash is part of the value.
#define PELTO_REL "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
// Stem of content types, ending in a dot: with "wordprocessingml.styles+xml" appended it gives the
// full type of the styles part.
#define PELTO_CT_OOXML "application/vnd.openxmlformats-officedocument."

// Outline levels count from 0 for Heading1.
#define PELTO_HEADING_AT(n, level, size)                                                                    \
  "<w:style w:type=\"paragraph\" w:styleId=\"Heading" #n "\"><w:name w:val=\"heading " #n "\"/>"         \
  "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/>"        \
  "<w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=\"240\" w:after=\"80\"/>"                       \
  "<w:outlineLvl w:val=\"" #level "\"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val=\"" #size "\"/>"         \
  "<w:szCs w:val=\"" #size "\"/></w:rPr></w:style>"

// A Default gives the type for a file extension and an Override gives it for one part, and the
// Override wins. Without the two overrides both parts would count as plain application/xml and a
// reader would not know the main document. PartName starts with a slash, while the entry names in
// BlankDocument do not.
const char* const kDocumentTypes =
    PELTO_XML_HEAD
    "<Types xmlns=\"" PELTO_NS_CT "\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" ContentType=\"" PELTO_CT_OOXML
    "wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" ContentType=\"" PELTO_CT_OOXML "wordprocessingml.styles+xml\"/>"
    "</Types>";

// The entry point of the package: a reader opens this part first and follows the officeDocument
// relationship to the main part. The target is relative to the package root, so it carries the
// word/ folder.
const char* const kDocumentPackageRels =
    PELTO_XML_HEAD
    "<Relationships xmlns=\"" PELTO_NS_PR "\">"
    "<Relationship Id=\"rId1\" Type=\"" PELTO_REL "officeDocument\" Target=\"word/document.xml\"/>"
    "</Relationships>";

// Page sizes and margins are in twentieths of a point, 1440 to the inch: 210 mm / 25.4 * 1440
// gives 11906. The section properties must stay the last child of w:body, so new paragraphs have
// to be inserted before w:sectPr and not appended after it.
const char* const kDocumentMain =
    PELTO_XML_HEAD
    "<w:document xmlns:w=\"" PELTO_NS_W "\" xmlns:r=\"" PELTO_NS_R "\"><w:body>"
    // A4 portrait with one-inch margins.
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" "
    "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>"
    "</w:body></w:document>";

// Targets here are relative to the folder of word/document.xml, so styles.xml means
// word/styles.xml.
const char* const kDocumentRels =
    PELTO_XML_HEAD
    "<Relationships xmlns=\"" PELTO_NS_PR "\">"
    "<Relationship Id=\"rId1\" Type=\"" PELTO_REL "styles\" Target=\"styles.xml\"/>"
    "</Relationships>";

// Font sizes are in half-points: 22 is 11 pt, and the headings run 20, 16, 14 and 12 pt, then 11
// pt from Heading5 down, where only bold sets them off from body text. Spacing is in twentieths of
// a point, so 160 is 8 pt, while a line value of 259 with the auto rule counts in 240ths of a
// line, about 1.08 lines. Each of the four style types has one style marked as default, and Title
// and the headings build on Normal, so its id must not change.
const char* const kDocumentStyles =
    PELTO_XML_HEAD
    "<w:styles xmlns:w=\"" PELTO_NS_W "\">"
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" "
    "w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"259\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
    "</w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
    "</w:style>"
    "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
    "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/></w:style>"
    "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
    "<w:uiPriority w:val=\"99\"/><w:semiHidden/><w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/>"
    "<w:tblCellMar><w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/>"
    "<w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>"
    "<w:style w:type=\"numbering\" w:default=\"1\" w:styleId=\"NoList\"><w:name w:val=\"No List\"/>"
    "<w:uiPriority w:val=\"99\"/><w:semiHidden/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:uiPriority w:val=\"10\"/><w:qFormat/><w:pPr><w:spacing w:after=\"80\"/>"
    "</w:pPr><w:rPr><w:kern w:val=\"28\"/><w:sz w:val=\"56\"/><w:szCs w:val=\"56\"/></w:rPr></w:style>"
    PELTO_HEADING_AT(1, 0, 40) PELTO_HEADING_AT(2, 1, 32) PELTO_HEADING_AT(3, 2, 28) PELTO_HEADING_AT(4, 3, 24)
    PELTO_HEADING_AT(5, 4, 22) PELTO_HEADING_AT(6, 5, 22) PELTO_HEADING_AT(7, 6, 22) PELTO_HEADING_AT(8, 7, 22)
    PELTO_HEADING_AT(9, 8, 22)
    "</w:styles>";

// Only the workbook and its styles have overrides. A sheet or shared strings part added later
// needs its own, or the xml Default would declare it as application/xml.
const char* const kWorkbookTypes =
    PELTO_XML_HEAD
    "<Types xmlns=\"" PELTO_NS_CT "\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" PELTO_CT_OOXML "spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" ContentType=\"" PELTO_CT_OOXML "spreadsheetml.styles+xml\"/>"
    "</Types>";

// The target is relative to the package root and must match the entry name in BlankWorkbook.
const char* const kWorkbookPackageRels =
    PELTO_XML_HEAD
    "<Relationships xmlns=\"" PELTO_NS_PR "\">"
    "<Relationship Id=\"rId1\" Type=\"" PELTO_REL "officeDocument\" Target=\"xl/workbook.xml\"/>"
    "</Relationships>";

// No sheets yet: the writer adds the first, and the shared strings with the first cell.
const char* const kWorkbookMain =
    PELTO_XML_HEAD
    "<workbook xmlns=\"" PELTO_NS_X "\" xmlns:r=\"" PELTO_NS_R "\">"
    "<bookViews><workbookView/></bookViews><sheets/></workbook>";

// The styles take rId1, so the first relationship that PackageWriter::AddRelationship adds to this
// part becomes rId2; a sheet element must use the id returned, not one derived from the sheet's
// position.
const char* const kWorkbookRels =
    PELTO_XML_HEAD
    "<Relationships xmlns=\"" PELTO_NS_PR "\">"
    "<Relationship Id=\"rId1\" Type=\"" PELTO_REL "styles\" Target=\"styles.xml\"/>"
    "</Relationships>";

// The lists refer to each other by zero-based position: a cell without a style uses cellXfs entry
// 0, which takes font 0, fill 0 and border 0 and, through xfId, cellStyleXfs entry 0. New entries
// must therefore go at the end of a list, with its count raised. Spreadsheet applications reserve
// fills 0 and 1 for none and gray125, so the first fill of one's own is number 2. Font size is in
// whole points here, not half-points as in the document styles.
const char* const kWorkbookStyles =
    PELTO_XML_HEAD
    "<styleSheet xmlns=\"" PELTO_NS_X "\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

// One override for each part of BlankPresentation that is neither a .rels part nor this list
// itself. No slide is declared, so each slide added needs an override of its own.
const char* const kPresentationTypes =
    PELTO_XML_HEAD
    "<Types xmlns=\"" PELTO_NS_CT "\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" PELTO_CT_OOXML
    "presentationml.presentation.main+xml\"/>"
    "<Override PartName=\"/ppt/presProps.xml\" ContentType=\"" PELTO_CT_OOXML "presentationml.presProps+xml\"/>"
    "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"" PELTO_CT_OOXML
    "presentationml.slideMaster+xml\"/>"
    "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" ContentType=\"" PELTO_CT_OOXML
    "presentationml.slideLayout+xml\"/>"
    "<Override PartName=\"/ppt/theme/theme1.xml\" ContentType=\"" PELTO_CT_OOXML "theme+xml\"/>"
    "</Types>";

// Leads from the package root to ppt/presentation.xml, from which the remaining parts are reached
// by their own relationships.
const char* const kPresentationPackageRels =
    PELTO_XML_HEAD
    "<Relationships xmlns=\"" PELTO_NS_PR "\">"
    "<Relationship Id=\"rId1\" Type=\"" PELTO_REL "officeDocument\" Target=\"ppt/presentation.xml\"/>"
    "</Relationships>";

// 16:9 slides, 33.867 cm by 19.05 cm.
const char* const kPresentationMain =
    PELTO_XML_HEAD
    "<p:presentation xmlns:a=\"" PELTO_NS_A "\" xmlns:r=\"" PELTO_NS_R "\" xmlns:p=\"" PELTO_NS_P "\" "
    "saveSubsetFonts=\"1\">"
    "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
    "<p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
    "<p:defaultTextStyle><a:defPPr><a:defRPr lang=\"en-US\"/></a:defPPr></p:defaultTextStyle>"
    "</p:presentation>";

// rId1 must stay the slide master, because kPresentationMain names it in p:sldMasterId. No r:id
// refers to the other two; readers find them by relationship type.
const char* const kPresentationRels =
    PELTO_XML_HEAD
    "<Relationships xmlns=\"" PELTO_NS_PR "\">"
    "<Relationship Id=\"rId1\" Type=\"" PELTO_REL "slideMaster\" Target=\"slideMasters/slideMaster1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"" PELTO_REL "presProps\" Target=\"presProps.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"" PELTO_REL "theme\" Target=\"theme/theme1.xml\"/>"
    "</Relationships>";

// A bare root element without settings. It still needs its override in kPresentationTypes and its
// relationship in kPresentationRels to belong to the package.
const char* const kPresentationProps =
    PELTO_XML_HEAD
    "<p:presentationPr xmlns:a=\"" PELTO_NS_A "\" xmlns:r=\"" PELTO_NS_R "\" xmlns:p=\"" PELTO_NS_P "\"/>";

// A shape tree without shapes, shared by the master and the layout. The two group property
// elements have to come first in p:spTree, with shapes after them. The tree itself uses id 1, so
// shapes added to it number from 2. The prefixes a and p must be declared by the root element
// around it.
#define PELTO_EMPTY_TREE                                                                              \
  "<p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"      \
  "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>" \
  "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr></p:spTree>"

// Colours pass through clrMap before they reach the theme: the background asks for bg1, which maps
// to lt1, the window colour, and text asks for tx1, which maps to dk1. The layout id 2147483649
// must differ from the master id 2147483648 in kPresentationMain, as masters and layouts share one
// id range that starts at 2^31. Text sizes are in hundredths of a point, so 4400 is 44 pt. The
// typefaces +mj-lt and +mn-lt stand for the theme's major and minor Latin fonts.
const char* const kSlideMaster =
    PELTO_XML_HEAD
    "<p:sldMaster xmlns:a=\"" PELTO_NS_A "\" xmlns:r=\"" PELTO_NS_R "\" xmlns:p=\"" PELTO_NS_P "\">"
    "<p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>" PELTO_EMPTY_TREE "</p:cSld>"
    "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
    "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
    "folHlink=\"folHlink\"/>"
    "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>"
    "<p:txStyles>"
    "<p:titleStyle><a:lvl1pPr><a:defRPr sz=\"4400\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill>"
    "<a:latin typeface=\"+mj-lt\"/></a:defRPr></a:lvl1pPr></p:titleStyle>"
    "<p:bodyStyle><a:lvl1pPr><a:defRPr sz=\"2000\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill>"
    "<a:latin typeface=\"+mn-lt\"/></a:defRPr></a:lvl1pPr></p:bodyStyle>"
    "<p:otherStyle><a:lvl1pPr><a:defRPr sz=\"1800\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill>"
    "<a:latin typeface=\"+mn-lt\"/></a:defRPr></a:lvl1pPr></p:otherStyle>"
    "</p:txStyles></p:sldMaster>";

// rId1 is the id that p:sldLayoutId in kSlideMaster refers to. Targets start from
// ppt/slideMasters/, so one ../ leads back to ppt/.
const char* const kSlideMasterRels =
    PELTO_XML_HEAD
    "<Relationships xmlns=\"" PELTO_NS_PR "\">"
    "<Relationship Id=\"rId1\" Type=\"" PELTO_REL "slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"" PELTO_REL "theme\" Target=\"../theme/theme1.xml\"/>"
    "</Relationships>";

// Has no placeholders, so a slide based on it inherits no title or body box. masterClrMapping
// keeps the colour map of the master instead of defining another.
const char* const kSlideLayout =
    PELTO_XML_HEAD
    "<p:sldLayout xmlns:a=\"" PELTO_NS_A "\" xmlns:r=\"" PELTO_NS_R "\" xmlns:p=\"" PELTO_NS_P "\" "
    "type=\"blank\" preserve=\"1\">"
    "<p:cSld name=\"Blank\">" PELTO_EMPTY_TREE "</p:cSld>"
    "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";

// The layout points back to its master just as the master lists the layout. Renaming either part
// means changing both relationship parts, the overrides and the entry names in BlankPresentation.
const char* const kSlideLayoutRels =
    PELTO_XML_HEAD
    "<Relationships xmlns=\"" PELTO_NS_PR "\">"
    "<Relationship Id=\"rId1\" Type=\"" PELTO_REL "slideMaster\" Target=\"../slideMasters/slideMaster1.xml\"/>"
    "</Relationships>";

#define PELTO_SOLID_PH "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
// The width is pasted in as text by #w, so the argument must be a plain number. It counts in EMU,
// 12700 to the point: 6350 is half a point and 19050 is one and a half.
#define PELTO_LINE(w) "<a:ln w=\"" #w "\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\">" PELTO_SOLID_PH "</a:ln>"
// Used for the major and the minor font alike, so titles and body text both come out in Calibri.
// The format wants the elements in the order latin, ea, cs.
#define PELTO_FONTS "<a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>"

// The colour scheme must fill all twelve slots, and each list of the format scheme needs at least
// three entries, which is why the same fill and the empty effect are repeated. Shapes pick entries
// by position, counting from 1. Background fills count from 1001, so the master's bgRef idx 1001
// takes the first entry of bgFillStyleLst and puts bg1 in the place of phClr.
const char* const kTheme =
    PELTO_XML_HEAD
    "<a:theme xmlns:a=\"" PELTO_NS_A "\" name=\"Pelto\"><a:themeElements>"
    "<a:clrScheme name=\"Pelto\">"
    "<a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
    "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>"
    "<a:dk2><a:srgbClr val=\"1F2A44\"/></a:dk2><a:lt2><a:srgbClr val=\"E8E8E8\"/></a:lt2>"
    "<a:accent1><a:srgbClr val=\"2F6EBA\"/></a:accent1><a:accent2><a:srgbClr val=\"E07B24\"/></a:accent2>"
    "<a:accent3><a:srgbClr val=\"8C8C8C\"/></a:accent3><a:accent4><a:srgbClr val=\"F2B701\"/></a:accent4>"
    "<a:accent5><a:srgbClr val=\"3A9BD9\"/></a:accent5><a:accent6><a:srgbClr val=\"4CA64C\"/></a:accent6>"
    "<a:hlink><a:srgbClr val=\"0563C1\"/></a:hlink><a:folHlink><a:srgbClr val=\"954F72\"/></a:folHlink>"
    "</a:clrScheme>"
    "<a:fontScheme name=\"Pelto\"><a:majorFont>" PELTO_FONTS "</a:majorFont><a:minorFont>" PELTO_FONTS
    "</a:minorFont></a:fontScheme>"
    "<a:fmtScheme name=\"Pelto\">"
    "<a:fillStyleLst>" PELTO_SOLID_PH PELTO_SOLID_PH PELTO_SOLID_PH "</a:fillStyleLst>"
    "<a:lnStyleLst>" PELTO_LINE(6350) PELTO_LINE(12700) PELTO_LINE(19050) "</a:lnStyleLst>"
    "<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
    "<a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>"
    "<a:bgFillStyleLst>" PELTO_SOLID_PH PELTO_SOLID_PH PELTO_SOLID_PH "</a:bgFillStyleLst>"
    "</a:fmtScheme></a:themeElements></a:theme>";

}  // namespace

// The list is built on the first call, which C++ makes thread-safe for a local static, and the
// reference stays valid from then on. The names must agree with the overrides in kDocumentTypes
// and the targets in the .rels parts. TemplateZip keeps this order, so the content types come
// first in the archive.
const std::vector<TemplatePart>& BlankDocument() {
  static const std::vector<TemplatePart> parts = {
      {"[Content_Types].xml", kDocumentTypes},
      {"_rels/.rels", kDocumentPackageRels},
      {"word/document.xml", kDocumentMain},
      {"word/_rels/document.xml.rels", kDocumentRels},
      {"word/styles.xml", kDocumentStyles},
  };
  return parts;
}

// Holds no worksheet, and a workbook needs at least one to open in a spreadsheet application, so
// this is a starting point to be added to and not a finished file.
const std::vector<TemplatePart>& BlankWorkbook() {
  static const std::vector<TemplatePart> parts = {
      {"[Content_Types].xml", kWorkbookTypes},
      {"_rels/.rels", kWorkbookPackageRels},
      {"xl/workbook.xml", kWorkbookMain},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
      {"xl/styles.xml", kWorkbookStyles},
  };
  return parts;
}

// Presentation, master, layout and theme form a chain in which each link is a relationship;
// dropping one part here without its relationships and override leaves a reference to nothing.
const std::vector<TemplatePart>& BlankPresentation() {
  static const std::vector<TemplatePart> parts = {
      {"[Content_Types].xml", kPresentationTypes},
      {"_rels/.rels", kPresentationPackageRels},
      {"ppt/presentation.xml", kPresentationMain},
      {"ppt/_rels/presentation.xml.rels", kPresentationRels},
      {"ppt/presProps.xml", kPresentationProps},
      {"ppt/slideMasters/slideMaster1.xml", kSlideMaster},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels", kSlideMasterRels},
      {"ppt/slideLayouts/slideLayout1.xml", kSlideLayout},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", kSlideLayoutRels},
      {"ppt/theme/theme1.xml", kTheme},
  };
  return parts;
}

// Copies the names but only views the texts, which is enough because WriteZip returns a string of
// its own. WriteZip stamps entries with the current time, so two calls with the same parts can
// give different bytes; compare contents and not archives.
std::string TemplateZip(const std::vector<TemplatePart>& parts) {
  std::vector<std::pair<std::string, std::string_view>> entries;
  for (const auto& p : parts) entries.emplace_back(p.name, p.xml);
  auto zip = WriteZip(entries);
  // Zipping fixed texts in memory fails only when the library itself is broken.
  if (!zip) {
    // The function returns a plain string and has no way to report an error, so it prints the
    // cause and stops the process.
    std::fprintf(stderr, "office templates: %s\n", zip.error().message().c_str());
    std::abort();
  }
  return *std::move(zip);
}

}  // namespace pelto::office::internal
