#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "office/markdown/conversion_test.h"

namespace pelto::office::markdown {
namespace {

using testing::Rel;

// Small builders for the body XML the cases need.
std::string T(std::string_view text) { return fmt::format(R"(<w:r><w:t xml:space="preserve">{}</w:t></w:r>)", text); }
std::string P(std::string_view content, std::string_view props = "") {
  return fmt::format("<w:p>{}{}</w:p>", props.empty() ? "" : fmt::format("<w:pPr>{}</w:pPr>", props), content);
}
std::string Style(std::string_view id) { return fmt::format(R"(<w:pStyle w:val="{}"/>)", id); }
std::string Num(int id) { return fmt::format(R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="{}"/></w:numPr>)", id); }
std::string Cell(std::string_view paragraphs) { return fmt::format("<w:tc>{}</w:tc>", paragraphs); }
std::string Row(std::vector<std::string> cells) {
  std::string out = "<w:tr>";
  for (const auto& c : cells) out += Cell(c);
  return out + "</w:tr>";
}
std::string Drawing(std::string_view rel_id, std::string_view holder = "wp:inline") {
  return fmt::format(
      R"(<w:drawing><{0}><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="{1}"/></pic:blipFill></pic:pic>)"
      R"(</a:graphicData></a:graphic></{0}></w:drawing>)",
      holder, rel_id);
}
std::string Picture(std::string_view rel_id, std::string_view holder = "wp:inline") {
  return "<w:r>" + Drawing(rel_id, holder) + "</w:r>";
}

const std::vector<Rel> kRels = {
    {.id = "rId1", .type = "hyperlink", .target = "https://example.com/T", .external = true},
    {.id = "rId2", .type = "image", .target = "media/image1.png"},
    {.id = "rId3", .type = "image", .target = "media/photo.png"},
    {.id = "rId4", .type = "image", .target = "../../outside.png"},
    {.id = "rId5", .type = "image", .target = "media/bad.bin"},
};

std::vector<testing::Entry> Media() {
  return {{"word/media/image1.png", testing::PngBytes("one")},
          {"word/media/photo.png", testing::PngBytes("two")},
          {"word/media/bad.bin", "#!/bin/sh\necho not a picture\n"},
          {"outside.png", testing::PngBytes("outside")}};
}

class WordExport : public ConversionTest {
 protected:
  std::string Convert(const std::string& body, std::string_view url_base = "/files") {
    auto doc = WordDocument::FromPackage(PackageOf(testing::Docx(body, kRels, Media())));
    EXPECT_TRUE(doc) << doc.error().message();
    auto md = ToMarkdownWithImageURLs(*doc, url_base);
    EXPECT_TRUE(md) << md.error().message();
    return md ? Comparable(*md) : std::string();
  }
};

TEST_F(WordExport, WritesBlocksInTheirForms) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  const std::string run_marks = R"(<w:r><w:rPr><w:b/><w:i/><w:strike/></w:rPr><w:t>x</w:t></w:r>)";
  const Case cases[] = {
      {"plain paragraphs", P(T("one")) + P(T("two")), "one\n\ntwo\n\n"},
      {"spaces only yield nothing", P(T("   \u00a0 ")) + P(T("after")), "after\n\n"},
      {"numbered item: the id, one line feed", P(T("item"), Num(3)) + P(T("next")), "3. item\nnext\n\n"},
      {"numbering before heading", P(T("T"), Style("Heading2") + Num(1)), "1. T\n"},
      {"heading before quote", P(T("T"), Style("Heading2") + R"(<w:ind w:left="720"/>)"), "## T\n\n"},
      {"headings 1 and 6", P(T("a"), Style("Heading1")) + P(T("f"), Style("Heading6")), "# a\n\n###### f\n\n"},
      {"not headings", P(T("a"), Style("heading1")) + P(T("b"), Style("Heading7")) + P(T("c"), Style("Heading 1")),
       "a\n\nb\n\nc\n\n"},
      {"360 twips is not indented", P(T("a"), R"(<w:ind w:left="360"/>)"), "a\n\n"},
      {"361 twips is a quote", P(T("a"), R"(<w:ind w:left="361"/>)"), "> a\n\n"},
      {"start counts like left", P(T("a"), R"(<w:ind w:start="400"/>)"), "> a\n\n"},
      {"a measure with a unit is no indent", P(T("a"), R"(<w:ind w:left="0.5in"/>)"), "a\n\n"},
      {"code style only counts in cells", P(T("a"), Style("Code")), "a\n\n"},
      {"hyperlink inside text", P(T("See ") + R"(<w:hyperlink r:id="rId1">)" + T("site") + "</w:hyperlink>" + T(" now")),
       "See [site](https://example.com/T) now\n\n"},
      {"hyperlink without text", P(R"(<w:hyperlink r:id="rId1"><w:r><w:t/></w:r></w:hyperlink>)"), "[link](https://example.com/T)\n\n"},
      {"anchor hyperlink is its text", P(R"(<w:hyperlink w:anchor="top">)" + T("up") + "</w:hyperlink>"), "up\n\n"},
      {"unknown relationship is text", P(R"(<w:hyperlink r:id="rId99">)" + T("x") + "</w:hyperlink>"), "x\n\n"},
      {"marks: strike, bold, italic", P(run_marks), "***~~x~~***\n\n"},
      {"marks by presence, whatever the value", P(R"(<w:r><w:rPr><w:b w:val="0"/></w:rPr><w:t>x</w:t></w:r>)"), "**x**\n\n"},
      {"each text item wrapped alone", P(R"(<w:r><w:rPr><w:b/></w:rPr><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r>)"), "**a****b**\n\n"},
      {"monospace font outermost", P(R"(<w:r><w:rPr><w:b/><w:rFonts w:ascii="Liberation Mono"/></w:rPr><w:t>x</w:t></w:r>)"),
       "`**x**`\n\n"},
      {"Courier New is no monospace name", P(R"(<w:r><w:rPr><w:rFonts w:ascii="Courier New"/></w:rPr><w:t>x</w:t></w:r>)"), "x\n\n"},
      {"no escaping", P(T("a*b_c|d")), "a*b_c|d\n\n"},
      {"content controls are skipped", "<w:sdt><w:sdtContent>" + P(T("hidden")) + "</w:sdtContent></w:sdt>" + P(T("shown")),
       "shown\n\n"},
      {"fields and insertions add nothing", P(T("a") + "<w:ins>" + T("b") + "</w:ins><w:fldSimple>" + T("c") + "</w:fldSimple>"),
       "a\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.body), c.want) << c.what;
}

TEST_F(WordExport, WritesTables) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"a single table, then one blank line", "<w:tbl>" + Row({P(T("h1")), P(T("h2"))}) + Row({P(T("a")), P(T("b"))}) + "</w:tbl>",
       "| h1 | h2 |\n| --- | --- |\n| a | b |\n\n"},
      {"rows keep their own widths",
       "<w:tbl>" + Row({P(T("h1")), P(T("h2"))}) + Row({P(T("a")), P(T("b")), P(T("c"))}) + "</w:tbl>",
       "| h1 | h2 |\n| --- | --- |\n| a | b | c |\n\n"},
      {"paragraphs in a cell joined by a space", "<w:tbl>" + Row({P(T("one")) + P(T("two"))}) + "</w:tbl>",
       "| one two |\n| --- |\n\n"},
      {"code fence keeps its line feeds", "<w:tbl>" + Row({P(T("x = 1"), Style("Code"))}) + "</w:tbl>",
       "| ```\nx = 1\n``` |\n| --- |\n\n"},
      {"numbered items keep theirs", "<w:tbl>" + Row({P(T("a"), Num(2)) + P(T("b"), Num(2))}) + "</w:tbl>",
       "| 2. a\n2. b |\n| --- |\n\n"},
      {"monospace paragraph in a cell",
       "<w:tbl>" + Row({P(R"(<w:r><w:rPr><w:rFonts w:ascii="DejaVu Sans Mono"/></w:rPr><w:t>ls</w:t></w:r>)")}) + "</w:tbl>",
       "| ``ls`` |\n| --- |\n\n"},
      {"rows without cells are skipped; pipes are not escaped",
       "<w:tbl><w:tr/>" + Row({P(T("a|b"))}) + "</w:tbl>", "| a|b |\n| --- |\n\n"},
      {"a table without rows is a blank line", "<w:tbl/>" + P(T("after")), "\nafter\n\n"},
      {"nested tables are skipped", "<w:tbl>" + Row({P(T("outer")) + "<w:tbl>" + Row({P(T("inner"))}) + "</w:tbl>"}) + "</w:tbl>",
       "| outer |\n| --- |\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.body), c.want) << c.what;
}

TEST_F(WordExport, SavesPicturesAndLinksThem) {
  // A run writes its pictures after its text; an anchored picture counts like an inline one.
  std::string body = P("<w:r><w:t>Figure</w:t>" + Drawing("rId2") + "<w:t xml:space=\"preserve\"> and</w:t>" +
                       Drawing("rId3", "wp:anchor") + "</w:r>" + T(" end")) +
                     P(Picture("rId2"));
  EXPECT_EQ(Convert(body),
            "Figure and![image1](/files/images/<run>/image1.png)![photo](/files/images/<run>/image2.png) end\n\n"
            "![image1](/files/images/<run>/image3.png)\n\n");
  auto files = SavedFiles();
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> bytes;
  for (const auto& [name, content] : files) bytes.push_back(content);
  EXPECT_EQ(bytes, (std::vector<std::string>{testing::PngBytes("one"), testing::PngBytes("two"), testing::PngBytes("one")}));
  EXPECT_TRUE(Logged().empty());
}

TEST_F(WordExport, EmptyUrlBaseGivesRootLinks) {
  EXPECT_EQ(Convert(P(Picture("rId2")), ""), "![image1](/images/<run>/image1.png)\n\n");
}

TEST_F(WordExport, AFailedPictureIsLoggedAndKeepsItsNumber) {
  struct Case {
    const char* what;
    const char* rel_id;
    const char* logged;
  };
  const Case cases[] = {
      {"target outside the package", "rId4", "failed to extract drawing: failed to save image: image has no source path"},
      {"unknown format", "rId5",
       "failed to extract drawing: failed to save image: failed to read image data: word/media/bad.bin: unrecognised image format"},
  };
  for (const auto& c : cases) {
    TearDown();  // a fresh folder and log for each case
    SetUp();
    EXPECT_EQ(Convert(P(Picture(c.rel_id)) + P(Picture("rId2"))), "![image1](/files/images/<run>/image2.png)\n\n") << c.what;
    EXPECT_EQ(Logged(), std::vector<std::string>{c.logged}) << c.what;
    EXPECT_EQ(SavedFiles().size(), 1u) << c.what;
  }
}

TEST_F(WordExport, PicturesInLinksCellsAndUnknownIdsSaveNothing) {
  std::string body = P(R"(<w:hyperlink r:id="rId1">)" + T("pic") + Picture("rId2") + "</w:hyperlink>") +
                     "<w:tbl>" + Row({P(T("cell") + Picture("rId2"))}) + "</w:tbl>" + P(T("none") + Picture("rId42")) +
                     // A chart: graphic data without a picture.
                     P(T("chart") + R"(<w:r><w:drawing><wp:inline><a:graphic><a:graphicData><c:chart xmlns:c="urn:c"/>)"
                                    R"(</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>)") +
                     // The first picture with an embed id decides; a later match is not tried.
                     P(T("first") + R"(<w:r><w:drawing><wp:inline><a:graphic><a:graphicData>)"
                                    R"(<pic:pic><pic:blipFill><a:blip r:embed="rId42"/></pic:blipFill></pic:pic>)"
                                    R"(<pic:pic><pic:blipFill><a:blip r:embed="rId2"/></pic:blipFill></pic:pic>)"
                                    R"(</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>)");
  EXPECT_EQ(Convert(body), "[pic](https://example.com/T)\n\n| cell |\n| --- |\n\nnone\n\nchart\n\nfirst\n\n");
  EXPECT_TRUE(SavedFiles().empty());
  EXPECT_TRUE(Logged().empty());
}

TEST_F(WordExport, ConversionsNeverReplaceEachOthersPictures) {
  std::string first = Convert(P(Picture("rId2")));
  std::string second = Convert(P(Picture("rId3")));
  EXPECT_EQ(first, "![image1](/files/images/<run>/image1.png)\n\n");
  EXPECT_EQ(second, "![photo](/files/images/<run>/image1.png)\n\n");
  auto files = SavedFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files.begin()->first, files.rbegin()->first);
  std::set<std::string> bytes;
  for (const auto& [name, content] : files) bytes.insert(content);
  EXPECT_EQ(bytes, (std::set<std::string>{testing::PngBytes("one"), testing::PngBytes("two")}));
}

TEST_F(WordExport, EmptyDocumentsGiveEmptyText) {
  EXPECT_EQ(Convert(""), "");
  EXPECT_EQ(Convert(P("") + P(T(" "))), "");
  auto no_body = WordDocument::FromPackage(PackageOf(
      {{"_rels/.rels", testing::Rels({{.id = "r", .type = "officeDocument", .target = "word/document.xml"}})},
       {"word/document.xml", fmt::format("<w:document {}/>", testing::kNamespaces)}}));
  ASSERT_TRUE(no_body);
  EXPECT_EQ(ToMarkdownWithImageURLs(*no_body, "/files"), "");
}

TEST_F(WordExport, FailsOnlyWhenTheImagesFolderCannotBeMade) {
  testing::WriteFile((dir_ / "selvarin").string(), "a file where the folder should be");
  auto doc = WordDocument::FromPackage(PackageOf(testing::Docx(P(T("text")))));
  ASSERT_TRUE(doc);
  auto md = ToMarkdownWithImageURLs(*doc, "/files");
  ASSERT_FALSE(md);
  EXPECT_TRUE(md.error().message().starts_with("failed to create image directory: ")) << md.error().message();
}

TEST_F(WordExport, ConvertsADocumentMadeByAnotherProgram) {
  auto doc = WordDocument::Open(PELTO_TESTDATA_DIR "/report.docx");
  ASSERT_TRUE(doc) << doc.error().message();
  auto md = ToMarkdownWithImageURLs(*doc, "/files");
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(Comparable(*md),
            "# Quarterly report\n\n"
            "Sales grew **strongly** this quarter.\n\n"
            "## Details\n\n"
            "| Region | Total |\n| --- | --- |\n| North | 42 |\n\n"
            "![image1](/files/images/<run>/image1.png)\n\n"
            "The end.\n\n");
  auto files = SavedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(SniffImageFormat(files.begin()->second), "png");
}

}  // namespace
}  // namespace pelto::office::markdown
