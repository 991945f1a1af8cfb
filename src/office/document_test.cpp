/*
 * Small packages are built in memory and opened with the workbook, presentation and document
 * readers, and the results are compared with the records the readers fill. In each test a list of
 * entries is zipped, read by Package::FromBytes and handed to the FromPackage of one kind, so
 * nothing is read from disk. The tests share no state and can run in any order. The last one
 * checks how a reader decides whether a package is of its kind at all.
 */
#include "office/document.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"

namespace pelto::office {
namespace {

using testing::Zip;

// Drops the references and keeps stored order, so a comparison covers the number of cells as well
// as their text: a cell without a value still yields "".
std::vector<std::string> Values(const Row& row) {
  std::vector<std::string> out;
  for (const auto& c : row.cells) out.push_back(c.value);
  return out;
}

// A cell's s attribute is a zero-based index into cellXfs, whose numFmtId then picks the format:
// s="1" leads to 164 and so to 0.0%.
TEST(Workbook, GivesEachStoredCellItsDisplayText) {
  // Style 1: 0.0% (custom 164); style 2: built-in date 14; style 3: built-in 4.
  const char* styles =
      R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.0%"/></numFmts>)"
      R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/><xf numFmtId="4"/></cellXfs>)";
  // Row 1 goes through the cell types without styles; row 2 goes through the number formats.
  const char* data =
      R"(<row r="1">)"
      R"(<c r="A1" t="s"><v>0</v></c>)"                      // shared string
      R"(<c r="B1" t="s"><v>1</v></c>)"                      // shared string of runs, phonetic guide left out
      R"(<c r="C1" t="inlineStr"><is><t>inline</t></is></c>)"
      R"(<c r="D1" t="b"><v>1</v></c><c r="E1" t="b"><v>0</v></c>)"
      R"(<c r="F1" t="e"><v>#DIV/0!</v></c>)"
      R"(<c r="G1"/>)"                                       // no value
      R"(<c r="H1" t="s"><v>99</v></c>)"                     // index past the table
      R"(</row><row r="2">)"
      R"(<c r="A2" s="1"><v>0.256</v></c>)"
      R"(<c r="B2" s="2"><v>45000</v></c>)"
      R"(<c r="C2" s="3"><v>-1234.5</v></c>)"
      R"(<c r="D2"><v>0.30000000000000004</v></c>)"
      R"(<c r="E2" t="str" s="3"><f>A1*2</f><v>2468</v></c>)"  // numeric formula text takes the format
      R"(<c r="F2" t="str"><v>nan</v></c>)"                    // text that only looks like a number word
      R"(<c r="G2" s="77"><v>7.5</v></c>)"                     // unknown style: General
      R"(</row>)";
  // The table has indexes 0 and 1 only, so the 99 in H1 has nothing to point at and must read as
  // empty without failing the whole workbook. Entry 1 joins its two runs, "rich " and "text".
  std::vector<std::string> shared = {"<t>plain</t>", R"(<r><t>rich </t></r><r><t>text</t></r><rPh><t>ignored</t></rPh>)"};
  auto book = Workbook::FromPackage(*Package::FromBytes(Zip(testing::Xlsx({{"Data", data}}, shared, styles))));
  // The streamed message is evaluated only when the check fails, so error() is not called on an
  // opened workbook.
  ASSERT_TRUE(book) << book.error().message();
  ASSERT_EQ(book->sheets.size(), 1u);
  const Sheet& sheet = book->sheets[0];
  EXPECT_EQ(sheet.name, "Data");
  ASSERT_EQ(sheet.rows.size(), 2u);
  // Eight cells give eight values: G1 and H1 are both empty but keep their places.
  EXPECT_EQ(Values(sheet.rows[0]), (std::vector<std::string>{"plain", "rich text", "inline", "TRUE", "FALSE", "#DIV/0!", "", ""}));
  // 0.256 becomes 25.6%, serial 45000 is 15 March 2023, and -1234.5 gains a thousands separator
  // and two decimals. The formula result 2468 is formatted although its type is str, while "nan"
  // stays as stored because it must not be parsed as a number.
  EXPECT_EQ(Values(sheet.rows[1]), (std::vector<std::string>{"25.6%", "03-15-23", "-1,234.50", "0.3", "2,468.00", "nan", "7.5"}));
  EXPECT_EQ(sheet.rows[1].cells[1].ref, "B2");
}

// Serial 0 is 1 January 1904 in the 1904 date system, hence 01-01-04. The row and the cell carry
// no r attribute, so this also covers cells without a reference.
TEST(Workbook, ReadsDatesInTheEpochTheWorkbookNames) {
  const char* styles = R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>)";
  const char* data = R"(<row><c s="1"><v>0</v></c></row>)";
  auto book = Workbook::FromPackage(*Package::FromBytes(Zip(testing::Xlsx({{"S", data}}, {}, styles, R"(date1904="1")"))));
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->date1904);
  EXPECT_EQ(book->sheets[0].rows[0].cells[0].value, "01-01-04");
}

TEST(Workbook, KeepsSheetOrderAndReadsAMissingSheetAsEmpty) {
  auto entries = testing::Xlsx({{"First", "<row><c><v>1</v></c></row>"}, {"Second", "<row><c><v>2</v></c></row>"}});
  // Only the part goes; the workbook still lists the sheet, which is why its name survives with no
  // rows. If the helper named the part differently nothing would be erased, and the check for
  // empty rows would fail because "Second" holds a cell.
  std::erase_if(entries, [](const testing::Entry& e) { return e.name == "xl/worksheets/sheet2.xml"; });
  auto book = Workbook::FromPackage(*Package::FromBytes(Zip(entries)));
  ASSERT_TRUE(book) << book.error().message();
  ASSERT_EQ(book->sheets.size(), 2u);
  EXPECT_EQ(book->sheets[0].name, "First");
  EXPECT_EQ(book->sheets[1].name, "Second");
  EXPECT_TRUE(book->sheets[1].rows.empty());
}

TEST(Presentation, ListsSlidesInTheOrderOfTheSlideList) {
  auto entries = testing::Pptx({{.tree = "<p:sp/>", .rels = {}}, {.tree = "", .rels = {}}});
  // The list names slide 2 first.
  for (auto& e : entries) {
    // The id values run against the list order too, so sorting by id would put slide 1 first and
    // fail the test. The third item uses rId9, which leads to no part.
    if (e.name == "ppt/presentation.xml") {
      e.bytes = std::string(R"(<p:presentation )") + testing::kNamespaces +
                R"(><p:sldIdLst><p:sldId id="2" r:id="rId2"/><p:sldId id="1" r:id="rId1"/><p:sldId id="3" r:id="rId9"/></p:sldIdLst></p:presentation>)";
    }
  }
  auto deck = Presentation::FromPackage(*Package::FromBytes(Zip(entries)));
  ASSERT_TRUE(deck) << deck.error().message();
  ASSERT_EQ(deck->slides.size(), 3u);
  EXPECT_EQ(deck->slides[0].part, "ppt/slides/slide2.xml");
  EXPECT_EQ(deck->slides[1].part, "ppt/slides/slide1.xml");
  // Only slide 1 was given a shape, so finding it here shows that the XML moved along with the
  // part name.
  EXPECT_TRUE(deck->slides[1].ShapeTree().child("p:sp"));
  EXPECT_EQ(deck->slides[2].part, "");  // named by the list, missing from the package
  // A listed slide without a part still takes its place in the deck, and asking it for shapes
  // gives an empty node.
  EXPECT_FALSE(deck->slides[2].ShapeTree());
}

TEST(WordDocument, OpensTheMainPartAndItsPictures) {
  // The relationship target is relative to the folder of the main part: media/image1.png in
  // word/document.xml is reported as word/media/image1.png.
  auto doc = WordDocument::FromPackage(*Package::FromBytes(Zip(testing::Docx(
      "<w:p/>", {{.id = "rId5", .type = "image", .target = "media/image1.png"}}, {{"word/media/image1.png", testing::PngBytes()}}))));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->main_part, "word/document.xml");
  EXPECT_TRUE(doc->Body().child("w:p"));
  ASSERT_EQ(doc->images.size(), 1u);
  EXPECT_EQ(doc->images[0].rel_id, "rId5");
  EXPECT_EQ(doc->images[0].source, "word/media/image1.png");

  // The zip is well formed and its relationship leads to the main part; only the XML is cut off
  // before its closing tags. The error therefore comes from FromPackage and names the part.
  auto broken = Package::FromBytes(Zip({{"_rels/.rels", testing::Rels({{.id = "r", .type = "officeDocument", .target = "word/document.xml"}})},
                                        {"word/document.xml", "<w:document><w:body>"}}));
  auto failed = WordDocument::FromPackage(*broken);
  ASSERT_FALSE(failed);
  // Only the start is compared, since the rest of the message is the parser's reason.
  EXPECT_TRUE(failed.error().message().starts_with("invalid XML in word/document.xml")) << failed.error().message();
}

// Only a package whose main part is of the reader's kind is read: the zip of another kind
// (a theme package that a legacy binary workbook carries) is refused, not read as empty.
TEST(MainPart, IsCheckedByContentTypeOrByRootElement) {
  // With an empty type no Override is written, so the part falls back to the xml Default,
  // application/xml. That is the case in which the root element has to decide.
  auto types = [](std::string_view part, std::string_view type) {
    std::string overrides = type.empty() ? "" : fmt::format(R"(<Override PartName="/{}" ContentType="{}"/>)", part, type);
    return fmt::format(
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>{}</Types>)",
        overrides);
  };
  // A package of one part, `root` its root element, reached as the main part.
  auto package = [&](std::string_view part, std::string_view type, std::string_view root) {
    // The root text is pasted right after "<", so it may bring attributes along with the element
    // name, as kSheetNs does. The element closes itself and has no children.
    return *Package::FromBytes(Zip({{"[Content_Types].xml", types(part, type)},
                                    {"_rels/.rels", testing::Rels({{.id = "r1", .type = "officeDocument", .target = std::string(part)}})},
                                    {std::string(part), fmt::format("<{0} {1}/>", root, testing::kNamespaces)}}));
  };
  constexpr std::string_view kSheetNs = R"(workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  constexpr std::string_view kTheme = "application/vnd.openxmlformats-officedocument.themeManager+xml";
  // A specific content type decides alone: the last case has a proper workbook root and is still
  // refused for its theme type. The root counts when the type is the generic application/xml,
  // which is also the type the error then reports.
  const struct {
    const char* what;
    std::string part, type, root;
    std::string error;  // empty when every reader of the kind opens it
  } cases[] = {
      {"a workbook by type", "xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
       std::string(kSheetNs), ""},
      {"a macro workbook, type in other case", "xl/workbook.xml", "application/vnd.ms-excel.sheet.macroenabled.main+xml",
       std::string(kSheetNs), ""},
      {"a workbook by root element", "xl/workbook.xml", "", std::string(kSheetNs), ""},
      {"a theme package", "theme/theme/themeManager.xml", std::string(kTheme), "a:themeManager",
       "main part theme/theme/themeManager.xml is not a workbook: content type " + std::string(kTheme)},
      {"a theme package without a type", "theme/theme/themeManager.xml", "", "a:themeManager",
       "main part theme/theme/themeManager.xml is not a workbook: content type application/xml"},
      {"a workbook root under a foreign type", "xl/workbook.xml", std::string(kTheme), std::string(kSheetNs),
       "main part xl/workbook.xml is not a workbook: content type " + std::string(kTheme)},
  };
  for (const auto& c : cases) {
    auto book = Workbook::FromPackage(package(c.part, c.type, c.root));
    if (c.error.empty()) {
      EXPECT_TRUE(book) << c.what << ": " << book.error().message();
    } else {
      // ASSERT ends the test here, because the next line reads error(), which needs a failed
      // result.
      ASSERT_FALSE(book) << c.what;
      EXPECT_EQ(book.error().message(), c.error) << c.what;
    }
  }
  // The other two readers follow the same rule, each with one package it opens and one it refuses.
  auto doc = WordDocument::FromPackage(package("word/document.xml",
                                               "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
                                               "w:document"));
  EXPECT_TRUE(doc) << doc.error().message();
  doc = WordDocument::FromPackage(package("theme/theme/themeManager.xml", std::string(kTheme), "a:themeManager"));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "main part theme/theme/themeManager.xml is not a document: content type " + std::string(kTheme));
  auto deck = Presentation::FromPackage(package("ppt/presentation.xml", "", "p:presentation"));
  EXPECT_TRUE(deck) << deck.error().message();
  // Another kind of Office document is refused just like a theme package, here by its root element
  // alone.
  deck = Presentation::FromPackage(package("word/document.xml", "", "w:document"));
  ASSERT_FALSE(deck);
  EXPECT_EQ(deck.error().message(), "main part word/document.xml is not a presentation: content type application/xml");
}

}  // namespace
}  // namespace pelto::office
