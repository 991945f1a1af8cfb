#include "office/document.h"

#include <gtest/gtest.h>

#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"

namespace pelto::office {
namespace {

using testing::Zip;

std::vector<std::string> Values(const Row& row) {
  std::vector<std::string> out;
  for (const auto& c : row.cells) out.push_back(c.value);
  return out;
}

TEST(Workbook, GivesEachStoredCellItsDisplayText) {
  // Style 1: 0.0% (custom 164); style 2: built-in date 14; style 3: built-in 4.
  const char* styles =
      R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.0%"/></numFmts>)"
      R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/><xf numFmtId="4"/></cellXfs>)";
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
  std::vector<std::string> shared = {"<t>plain</t>", R"(<r><t>rich </t></r><r><t>text</t></r><rPh><t>ignored</t></rPh>)"};
  auto book = Workbook::FromPackage(*Package::FromBytes(Zip(testing::Xlsx({{"Data", data}}, shared, styles))));
  ASSERT_TRUE(book) << book.error().message();
  ASSERT_EQ(book->sheets.size(), 1u);
  const Sheet& sheet = book->sheets[0];
  EXPECT_EQ(sheet.name, "Data");
  ASSERT_EQ(sheet.rows.size(), 2u);
  EXPECT_EQ(Values(sheet.rows[0]), (std::vector<std::string>{"plain", "rich text", "inline", "TRUE", "FALSE", "#DIV/0!", "", ""}));
  EXPECT_EQ(Values(sheet.rows[1]), (std::vector<std::string>{"25.6%", "03-15-23", "-1,234.50", "0.3", "2,468.00", "nan", "7.5"}));
  EXPECT_EQ(sheet.rows[1].cells[1].ref, "B2");
}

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
  EXPECT_TRUE(deck->slides[1].ShapeTree().child("p:sp"));
  EXPECT_EQ(deck->slides[2].part, "");  // named by the list, missing from the package
  EXPECT_FALSE(deck->slides[2].ShapeTree());
}

TEST(WordDocument, OpensTheMainPartAndItsPictures) {
  auto doc = WordDocument::FromPackage(*Package::FromBytes(Zip(testing::Docx(
      "<w:p/>", {{.id = "rId5", .type = "image", .target = "media/image1.png"}}, {{"word/media/image1.png", testing::PngBytes()}}))));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->main_part, "word/document.xml");
  EXPECT_TRUE(doc->Body().child("w:p"));
  ASSERT_EQ(doc->images.size(), 1u);
  EXPECT_EQ(doc->images[0].rel_id, "rId5");
  EXPECT_EQ(doc->images[0].source, "word/media/image1.png");

  auto broken = Package::FromBytes(Zip({{"_rels/.rels", testing::Rels({{.id = "r", .type = "officeDocument", .target = "word/document.xml"}})},
                                        {"word/document.xml", "<w:document><w:body>"}}));
  auto failed = WordDocument::FromPackage(*broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("invalid XML in word/document.xml")) << failed.error().message();
}

}  // namespace
}  // namespace pelto::office
