#include "office/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "office/document.h"
#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"
#include "testkit/forwarding_fs.h"
#include "testkit/temp_dir.h"

namespace pelto::office {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Entry;
namespace fs = std::filesystem;

Package Reread(const base::Result<std::string>& zip) {
  EXPECT_TRUE(zip) << zip.error().message();
  auto package = Package::FromBytes(*zip);
  EXPECT_TRUE(package) << package.error().message();
  return *std::move(package);
}

std::string Str(std::optional<std::string_view> bytes) { return bytes ? std::string(*bytes) : std::string("<none>"); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A package whose content types stand last and whose main part binds the word namespace
// to a prefix of its own, as some producers do.
std::vector<Entry> ProducerDocx() {
  return {
      {"_rels/.rels", testing::Rels({{.id = "rId1", .type = "officeDocument", .target = "word/document.xml"}})},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!-- made elsewhere -->"
       "<wx:document xmlns:wx=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<wx:body><wx:p><wx:r><wx:t>first</wx:t></wx:r></wx:p><wx:sectPr><wx:pgSz wx:w=\"11906\"/></wx:sectPr>"
       "</wx:body></wx:document>"},
      {"word/_rels/document.xml.rels", testing::Rels({{.id = "rId9", .type = "image", .target = "media/z.png"}})},
      {"word/media/z.png", testing::PngBytes("zeta")},
      {"customXml/item1.xml", "<any  spacing = 'kept' />"},
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
  };
}

TEST(PackageWriter, WritesContentTypesFirstThenStoredOrderAndUntouchedPartsAsStored) {
  auto source = Package::FromBytes(testing::Zip(ProducerDocx()));
  ASSERT_TRUE(source);
  EXPECT_THAT(source->PartNames(), ElementsAre("_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                                               "word/media/z.png", "customXml/item1.xml", "[Content_Types].xml"));
  auto doc = DocumentWriter::FromPackage(*source);
  ASSERT_TRUE(doc) << doc.error().message();
  doc->AppendRun(doc->AppendParagraph(), "second");
  Package out = Reread(doc->ToZip());
  EXPECT_THAT(out.PartNames(), ElementsAre("[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                           "word/_rels/document.xml.rels", "word/media/z.png", "customXml/item1.xml"));
  for (const char* part : {"_rels/.rels", "word/_rels/document.xml.rels", "word/media/z.png", "customXml/item1.xml",
                           "[Content_Types].xml"}) {
    EXPECT_EQ(Str(out.Bytes(part)), Str(source->Bytes(part))) << part;
  }
  // The edited part keeps the producer's declaration, comment and prefix; the new
  // paragraph stands before the section properties.
  std::string main = Str(out.Bytes("word/document.xml"));
  EXPECT_THAT(main, ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"));
  EXPECT_THAT(main, HasSubstr("<!-- made elsewhere -->"));
  EXPECT_THAT(main, HasSubstr("<wx:p><wx:r><wx:t xml:space=\"preserve\">second</wx:t></wx:r></wx:p><wx:sectPr>"));
  auto read = WordDocument::FromPackage(out);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->images.size(), 1u);
}

TEST(PackageWriter, ParsesEditedPartsUnderTheDepthCap) {
  std::string deep = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (int i = 0; i < 300; ++i) deep += "<w:p>";
  for (int i = 0; i < 300; ++i) deep += "</w:p>";
  deep += "</w:body></w:document>";
  auto entries = testing::Docx("");
  for (auto& e : entries) {
    if (e.name == "word/document.xml") e.bytes = deep;
  }
  auto package = Package::FromBytes(testing::Zip(entries));
  ASSERT_TRUE(package);
  auto stored = package->ParseXmlAsStored("word/document.xml");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "XML of word/document.xml nests deeper than 256 elements");
  EXPECT_FALSE(DocumentWriter::FromPackage(*package));
}

TEST(BlankDocuments, OpenInTheReaderWithTheirStyles) {
  auto doc = DocumentWriter::Blank();
  ASSERT_TRUE(doc) << doc.error().message();
  auto read = WordDocument::FromPackage(Reread(doc->ToZip()));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->styles);
  std::vector<std::string> ids;
  for (auto style : read->styles->child("w:styles").children("w:style")) {
    if (std::string_view(style.attribute("w:type").value()) == "paragraph") ids.push_back(style.attribute("w:styleId").value());
  }
  EXPECT_THAT(ids, ElementsAre("Normal", "Title", "Heading1", "Heading2", "Heading3", "Heading4", "Heading5",
                               "Heading6", "Heading7", "Heading8", "Heading9"));
  EXPECT_EQ(read->Body().first_child().name(), std::string("w:sectPr"));

  auto book = WorkbookWriter::Blank();
  ASSERT_TRUE(book) << book.error().message();
  EXPECT_TRUE(book->SheetNames().empty());
  auto read_book = Workbook::FromPackage(Reread(book->ToZip()));
  ASSERT_TRUE(read_book) << read_book.error().message();

  auto pres = PresentationWriter::Blank();
  ASSERT_TRUE(pres) << pres.error().message();
  auto read_pres = Presentation::FromPackage(Reread(pres->ToZip()));
  ASSERT_TRUE(read_pres) << read_pres.error().message();
  EXPECT_TRUE(read_pres->slides.empty());
}

TEST(DocumentWriter, WritesRunPropertiesInSchemaOrderAndMendsEmptyCells) {
  auto doc = DocumentWriter::Blank();
  ASSERT_TRUE(doc);
  pugi::xml_node p = doc->AppendParagraph();
  doc->SetStyle(p, "Heading1");
  doc->AppendRun(p, " both ",
                 RunFormat{.bold = true, .italic = true, .half_points = 22, .color = "ff0000", .highlight = "yellow"});
  pugi::xml_node table = doc->AppendTable();
  doc->AppendCell(doc->AppendRow(table));
  pugi::xml_node wide = doc->AppendRow(table);
  doc->AppendCell(wide);
  doc->AppendCell(wide);
  std::string main = Str(Reread(doc->ToZip()).Bytes("word/document.xml"));
  EXPECT_THAT(main, HasSubstr("<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:rPr><w:b/><w:bCs/><w:i/>"
                              "<w:iCs/><w:color w:val=\"ff0000\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
                              "<w:highlight w:val=\"yellow\"/></w:rPr><w:t xml:space=\"preserve\"> both </w:t></w:r></w:p>"));
  EXPECT_THAT(main, HasSubstr("<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid><w:tr><w:tc><w:p/></w:tc></w:tr>"
                              "<w:tr><w:tc><w:p/></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl><w:sectPr>"));
}

TEST(DocumentWriter, DeclaresAPrefixForAttributesWhenTheWordNamespaceIsTheDefault) {
  auto entries = testing::Docx("");
  for (auto& e : entries) {
    if (e.name == "word/document.xml") {
      e.bytes = "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body/></document>";
    }
  }
  auto doc = DocumentWriter::FromPackage(*Package::FromBytes(testing::Zip(entries)));
  ASSERT_TRUE(doc) << doc.error().message();
  doc->SetStyle(doc->AppendParagraph(), "Title");
  Package out = Reread(doc->ToZip());
  auto read = WordDocument::FromPackage(out);
  ASSERT_TRUE(read);
  EXPECT_STREQ(read->Body().child("w:p").child("w:pPr").child("w:pStyle").attribute("w:val").value(), "Title");
}

// Rows 1 to 4 in sheets numbered 1 and 2, one shared string with runs and one plain.
std::vector<Entry> TwoSheets() {
  std::string rows;
  for (int r = 1; r <= 4; ++r) rows += fmt::format(R"(<row r="{}"><c r="A{}" t="s"><v>1</v></c></row>)", r, r);
  auto entries = testing::Xlsx({{.name = "Data", .sheet_data = rows}, {.name = "Sheet 2", .sheet_data = ""}},
                               {"<r><t>rich</t></r>", "<t>plain</t>"});
  for (auto& e : entries) {
    if (e.name == "xl/sharedStrings.xml") {
      e.bytes = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="4" uniqueCount="2">)"
                "<si><r><t>rich</t></r></si><si><t>plain</t></si></sst>";
    }
  }
  return entries;
}

TEST(WorkbookWriter, NumbersRowsAndSheetsAndKeepsSharedStringCounts) {
  auto book = WorkbookWriter::FromPackage(*Package::FromBytes(testing::Zip(TwoSheets())));
  ASSERT_TRUE(book) << book.error().message();
  EXPECT_THAT(book->SheetNames(), ElementsAre("Data", "Sheet 2"));
  ASSERT_TRUE(book->AppendRow(0, {"plain", "new", "new"}));
  auto added = book->AddSheet();
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2u);
  EXPECT_THAT(book->SheetNames(), ElementsAre("Data", "Sheet 2", "Sheet 3"));
  ASSERT_TRUE(book->AppendRow(2, {"x"}));
  ASSERT_TRUE(book->AppendRow(2, {}));

  Package out = Reread(book->ToZip());
  // The plain entry is shared, the new text added once; count counts references.
  EXPECT_THAT(Str(out.Bytes("xl/sharedStrings.xml")),
              HasSubstr(R"(count="8" uniqueCount="4"><si><r><t>rich</t></r></si><si><t>plain</t></si>)"
                        R"(<si><t xml:space="preserve">new</t></si><si><t xml:space="preserve">x</t></si></sst>)"));
  EXPECT_THAT(Str(out.Bytes("xl/worksheets/sheet1.xml")),
              HasSubstr(R"(<row r="5"><c r="A5" t="s"><v>1</v></c><c r="B5" t="s"><v>2</v></c>)"
                        R"(<c r="C5" t="s"><v>2</v></c></row>)"));
  auto read = Workbook::FromPackage(out);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->sheets.size(), 3u);
  EXPECT_EQ(read->sheets[2].name, "Sheet 3");
  ASSERT_EQ(read->sheets[2].rows.size(), 2u);
  EXPECT_EQ(read->sheets[2].rows[0].cells[0].ref, "A1");
  EXPECT_EQ(read->sheets[2].rows[0].cells[0].value, "x");
  EXPECT_EQ(read->sheets[0].rows[4].cells[1].value, "new");
  EXPECT_EQ(out.ContentType("xl/worksheets/sheet3.xml"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
}

TEST(WorkbookWriter, CreatesSharedStringsWhenTheWorkbookHasNone) {
  auto book = WorkbookWriter::Blank();
  ASSERT_TRUE(book);
  auto sheet = book->AddSheet();
  ASSERT_TRUE(sheet);
  EXPECT_THAT(book->SheetNames(), ElementsAre("Sheet 1"));
  ASSERT_TRUE(book->AppendRow(*sheet, {"a", "b", "a"}));
  Package out = Reread(book->ToZip());
  EXPECT_THAT(Str(out.Bytes("xl/sharedStrings.xml")), HasSubstr(R"(count="3" uniqueCount="2">)"));
  EXPECT_EQ(out.ContentType("xl/sharedStrings.xml"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
  auto read = Workbook::FromPackage(out);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->sheets.size(), 1u);
  ASSERT_EQ(read->sheets[0].rows.size(), 1u);
  std::vector<std::string> values;
  for (const auto& c : read->sheets[0].rows[0].cells) values.push_back(c.ref + "=" + c.value);
  EXPECT_THAT(values, ElementsAre("A1=a", "B1=b", "C1=a"));
}

TEST(WorkbookWriter, SkipsASheetNameThatIsTaken) {
  auto entries = testing::Xlsx({{.name = "sheet 2", .sheet_data = ""}});
  auto book = WorkbookWriter::FromPackage(*Package::FromBytes(testing::Zip(entries)));
  ASSERT_TRUE(book);
  ASSERT_TRUE(book->AddSheet());
  EXPECT_THAT(book->SheetNames(), ElementsAre("sheet 2", "Sheet 3"));
}

TEST(PresentationWriter, AppendsSlidesOnTheFirstLayout) {
  auto pres = PresentationWriter::Blank();
  ASSERT_TRUE(pres);
  for (int i = 0; i < 2; ++i) {
    auto tree = pres->AppendSlide();
    ASSERT_TRUE(tree) << tree.error().message();
    auto box = pres->AddTextBox(*tree, 635000, 1905000, 6350000, 5080000);
    pres->AppendRun(pres->AppendParagraph(box, "\u2022"), fmt::format("item {}", i), 2400);
  }
  Package out = Reread(pres->ToZip());
  EXPECT_THAT(Str(out.Bytes("ppt/presentation.xml")),
              HasSubstr(R"(</p:sldMasterIdLst><p:sldIdLst><p:sldId id="256" r:id="rId4"/><p:sldId id="257" r:id="rId5"/></p:sldIdLst><p:sldSz)"));
  EXPECT_THAT(Str(out.Bytes("ppt/slides/_rels/slide2.xml.rels")), HasSubstr(R"(Target="../slideLayouts/slideLayout1.xml")"));
  auto read = Presentation::FromPackage(out);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->slides.size(), 2u);
  EXPECT_EQ(read->slides[1].part, "ppt/slides/slide2.xml");
  auto sp = read->slides[1].ShapeTree().child("p:sp");
  EXPECT_STREQ(sp.child("p:spPr").child("a:xfrm").child("a:off").attribute("y").value(), "1905000");
  auto para = sp.child("p:txBody").child("a:p");
  EXPECT_STREQ(para.child("a:pPr").child("a:buChar").attribute("char").value(), "\u2022");
  EXPECT_STREQ(para.child("a:r").child("a:rPr").attribute("sz").value(), "2400");
  EXPECT_EQ(TextOf(para.child("a:r").child("a:t")), "item 1");
}

TEST(PresentationWriter, RefusesAPresentationWithoutLayouts) {
  auto pres = PresentationWriter::FromPackage(*Package::FromBytes(testing::Zip(testing::Pptx({}))));
  ASSERT_TRUE(pres) << pres.error().message();
  auto slide = pres->AppendSlide();
  ASSERT_FALSE(slide);
  EXPECT_EQ(slide.error().message(), "presentation has no slide layout");
}

TEST(Writers, RefuseAPackageOfAnotherKind) {
  auto xlsx = *Package::FromBytes(testing::Zip(testing::Xlsx({{.name = "S", .sheet_data = ""}})));
  auto docx = *Package::FromBytes(testing::Zip(testing::Docx("")));
  auto as_doc = DocumentWriter::FromPackage(xlsx);
  ASSERT_FALSE(as_doc);
  EXPECT_THAT(as_doc.error().message(), HasSubstr("is not a document"));
  auto as_book = WorkbookWriter::FromPackage(docx);
  ASSERT_FALSE(as_book);
  EXPECT_THAT(as_book.error().message(), HasSubstr("is not a workbook"));
  auto as_pres = PresentationWriter::FromPackage(docx);
  ASSERT_FALSE(as_pres);
  EXPECT_THAT(as_pres.error().message(), HasSubstr("is not a presentation"));
}

TEST(RelativeTarget, ClimbsOutOfTheSourceFolder) {
  EXPECT_EQ(RelativeTarget("ppt/slides/slide1.xml", "ppt/slideLayouts/slideLayout1.xml"), "../slideLayouts/slideLayout1.xml");
  EXPECT_EQ(RelativeTarget("xl/workbook.xml", "xl/worksheets/sheet1.xml"), "worksheets/sheet1.xml");
  EXPECT_EQ(RelativeTarget("", "ppt/presentation.xml"), "ppt/presentation.xml");
  EXPECT_EQ(RelativeTarget("a/b/c.xml", "d.xml"), "../../d.xml");
}

// Writes the first half of what it is given, then fails, as a full disk does.
class HalfWriteFs final : public testkit::ForwardingFileSystem {
 public:
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t perm) const override {
    (void)real().WriteFile(path, data.substr(0, data.size() / 2), perm);
    return base::Fail(base::FsFailure("write", path, ENOSPC));
  }
};

TEST(PackageWriter, SaveReplacesTheFileOnlyWhenTheNewOneIsComplete) {
  testkit::TempDir dir("office-writer");
  std::string path = (dir / "a.docx").string();
  auto doc = DocumentWriter::Blank();
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->Save(path));
  std::string before = ReadAll(path);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto again = DocumentWriter::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  again->AppendRun(again->AppendParagraph(), "lost");
  HalfWriteFs failing;
  auto st = again->Save(path, failing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::MatchesRegex("write .*/\\.a\\.docx\\.tmp-[0-9a-f]{8}: No space left on device"));
  EXPECT_EQ(ReadAll(path), before);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto missing = doc->Save((dir / "no/such/a.docx").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace pelto::office
