/*
 * Converts small Word documents to Markdown and compares the text exactly, together with the
 * pictures saved and the messages logged. The builders put together body XML, the fixtures pack it
 * with relationships, media, styles or numbering, and the package then goes through WordDocument
 * and ToMarkdownWithImageURLs. Files and log lines gather in the fixture's folder and log for the
 * length of a test, so a test that converts in a loop and counts them has to start each round
 * afresh. Where a picture link is expected, the folder of the conversion is either masked by
 * Comparable or read back from disk, because its name changes between conversions.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "office/markdown/testing/conversion.h"
#include "testkit/forwarding_fs.h"

namespace pelto::office::markdown {
namespace {

using testing::Rel;

// Small builders for the body XML the cases need.
std::string T(std::string_view text) { return fmt::format(R"(<w:r><w:t xml:space="preserve">{}</w:t></w:r>)", text); }
// The properties element is written only when there are properties, so P(T("a")) gives a paragraph
// with no w:pPr at all. Several properties are passed as one joined string, such as
// Style("Heading2") + Num(1).
std::string P(std::string_view content, std::string_view props = "") {
  return fmt::format("<w:p>{}{}</w:p>", props.empty() ? "" : fmt::format("<w:pPr>{}</w:pPr>", props), content);
}
std::string Style(std::string_view id) { return fmt::format(R"(<w:pStyle w:val="{}"/>)", id); }
// The level is fixed at 0 here; cases that need deeper levels use NumAt further down.
std::string Num(int id) { return fmt::format(R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="{}"/></w:numPr>)", id); }
std::string Cell(std::string_view paragraphs) { return fmt::format("<w:tc>{}</w:tc>", paragraphs); }
// Each string is the whole inner XML of one cell, so a cell can hold several paragraphs or even a
// nested table. The cells carry no w:tcPr; the test of merged cells therefore builds its own.
std::string Row(std::vector<std::string> cells) {
  std::string out = "<w:tr>";
  for (const auto& c : cells) out += Cell(c);
  return out + "</w:tr>";
}
// The holder name fills both the opening and the closing tag, so "wp:anchor" gives a well-formed
// floating picture. The result is not wrapped in a run, which lets a case place it between two
// text items of the same run.
std::string Drawing(std::string_view rel_id, std::string_view holder = "wp:inline") {
  return fmt::format(
      R"(<w:drawing><{0}><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="{1}"/></pic:blipFill></pic:pic>)"
      R"(</a:graphicData></a:graphic></{0}></w:drawing>)",
      holder, rel_id);
}
std::string Picture(std::string_view rel_id, std::string_view holder = "wp:inline") {
  return "<w:r>" + Drawing(rel_id, holder) + "</w:r>";
}

// The ids the cases refer to. The stems of rId2 and rId3 differ, so the text in a link shows which
// target it came from. The target of rId4 climbs above the package root, and rId5 leads to bytes
// that are no picture. The ids rId42 and rId99 must stay undefined here, as cases use them for
// unknown relationships.
const std::vector<Rel> kRels = {
    {.id = "rId1", .type = "hyperlink", .target = "https://example.com/T", .external = true},
    {.id = "rId2", .type = "image", .target = "media/image1.png"},
    {.id = "rId3", .type = "image", .target = "media/photo.png"},
    {.id = "rId4", .type = "image", .target = "../../outside.png"},
    {.id = "rId5", .type = "image", .target = "media/bad.bin"},
};

// Each picture has its own bytes, so a test can tell from the content which one was saved. The
// entry outside.png really is in the package root: if the surplus ".." in rId4 were simply
// dropped, a picture would be found and the test of failed pictures would notice.
std::vector<testing::Entry> Media() {
  return {{"word/media/image1.png", testing::PngBytes("one")},
          {"word/media/photo.png", testing::PngBytes("two")},
          {"word/media/bad.bin", "#!/bin/sh\necho not a picture\n"},
          {"outside.png", testing::PngBytes("outside")}};
}

// Adds a one-call conversion to the shared fixture, with the relationships and media above in
// every package it builds.
class WordExport : public ConversionTest {
 protected:
  // The checks are EXPECT and not ASSERT because a fatal gtest assertion needs a function
  // returning void. A failed conversion gives an empty string, but the failure is already
  // recorded, so a case that wants "" cannot pass by accident.
  std::string Convert(const std::string& body, std::string_view url_base = "/files") {
    auto doc = WordDocument::FromPackage(PackageOf(testing::Docx(body, kRels, Media())));
    // gtest evaluates the streamed part only when the check fails, so error() is not asked of a
    // document that loaded.
    EXPECT_TRUE(doc) << doc.error().message();
    auto md = ToMarkdownWithImageURLs(*doc, url_base);
    EXPECT_TRUE(md) << md.error().message();
    // Comparable puts a fixed mark in place of the conversion's folder name, which lets the
    // expected links be written as constants.
    return md ? Comparable(*md) : std::string();
  }
};

// Pins the form of each kind of paragraph. Text, headings and quotes end in a blank line, a
// numbered item in a single line feed. When a paragraph qualifies for several forms, numbering
// wins over heading and heading over quote, as the two cases that combine them show.
TEST_F(WordExport, WritesBlocksInTheirForms) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  // The three marks stand in one run to fix their nesting: strike is applied first, so its tildes
  // sit inside the stars of bold and italic.
  const std::string run_marks = R"(<w:r><w:rPr><w:b/><w:i/><w:strike/></w:rPr><w:t>x</w:t></w:r>)";
  // The indents bracket the threshold: 360 gives plain text and 361 a quote, so a change from
  // "more than" to "at least" fails. Style ids are compared exactly, which is why "heading1" and
  // "Heading 1" stay plain, and levels past 6 are no headings.
  const Case cases[] = {
      {"plain paragraphs", P(T("one")) + P(T("two")), "one\n\ntwo\n\n"},
      {"spaces only yield nothing", P(T("   \u00a0 ")) + P(T("after")), "after\n\n"},
      {"numbered item: counted from 1 without a numbering part, one line feed", P(T("item"), Num(3)) + P(T("next")),
       "1. item\nnext\n\n"},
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
  // EXPECT lets the remaining cases run after a mismatch, and the streamed label tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Convert(c.body), c.want) << c.what;
}

// Pins the table form: the first row that has cells becomes the header, the dashes follow it, and
// one blank line closes the table.
TEST_F(WordExport, WritesTables) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  // Width is settled over the whole table before anything is written: a third cell in the second
  // row gives the header an empty third column. The monospace cell shows two pairs of backticks,
  // one for the run as in body text and a second for the paragraph being in a cell.
  const Case cases[] = {
      {"a single table, then one blank line", "<w:tbl>" + Row({P(T("h1")), P(T("h2"))}) + Row({P(T("a")), P(T("b"))}) + "</w:tbl>",
       "| h1 | h2 |\n| --- | --- |\n| a | b |\n\n"},
      {"every row has the widest row's width",
       "<w:tbl>" + Row({P(T("h1")), P(T("h2"))}) + Row({P(T("a")), P(T("b")), P(T("c"))}) + "</w:tbl>",
       "| h1 | h2 |  |\n| --- | --- | --- |\n| a | b | c |\n\n"},
      {"paragraphs in a cell joined by a space", "<w:tbl>" + Row({P(T("one")) + P(T("two"))}) + "</w:tbl>",
       "| one two |\n| --- |\n\n"},
      {"code fence keeps its line feeds", "<w:tbl>" + Row({P(T("x = 1"), Style("Code"))}) + "</w:tbl>",
       "| ```\nx = 1\n``` |\n| --- |\n\n"},
      {"numbered items keep theirs", "<w:tbl>" + Row({P(T("a"), Num(2)) + P(T("b"), Num(2))}) + "</w:tbl>",
       "| 1. a\n2. b |\n| --- |\n\n"},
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
  // The text in the link is the stem of the picture's target, while the saved name is a running
  // number. So rId3 appears as "photo" but is stored as image2.png, and the count goes on from one
  // paragraph to the next.
  EXPECT_EQ(Convert(body),
            "Figure and![image1](/files/images/<run>/image1.png)![photo](/files/images/<run>/image2.png) end\n\n"
            "![image1](/files/images/<run>/image3.png)\n\n");
  // The order of the bytes relies on SavedFiles listing names in ascending order. The third file
  // repeats the bytes of the first: a picture used twice is saved twice, under two numbers.
  auto files = SavedFiles();
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> bytes;
  for (const auto& [name, content] : files) bytes.push_back(content);
  EXPECT_EQ(bytes, (std::vector<std::string>{testing::PngBytes("one"), testing::PngBytes("two"), testing::PngBytes("one")}));
  EXPECT_TRUE(Logged().empty());
}

// The base is put straight before "/images/", so an empty base still leaves the leading slash in
// the link.
TEST_F(WordExport, EmptyUrlBaseGivesRootLinks) {
  EXPECT_EQ(Convert(P(Picture("rId2")), ""), "![image1](/images/<run>/image1.png)\n\n");
}

// The number is used up even when saving fails. Each case puts a failing picture before a good
// one, and the good one is image2.png although it is the only file on disk.
TEST_F(WordExport, AFailedPictureIsLoggedAndKeepsItsNumber) {
  struct Case {
    const char* what;
    const char* rel_id;
    const char* logged;
  };
  // The messages show how far each picture got. The target of rId4 yields no path, so nothing is
  // read; rId5 is found and read, and its message names the package entry whose format was not
  // recognised.
  const Case cases[] = {
      {"target outside the package", "rId4", "failed to extract drawing: failed to save image: image has no source path"},
      {"unknown format", "rId5",
       "failed to extract drawing: failed to save image: failed to read image data: word/media/bad.bin: unrecognised image format"},
  };
  for (const auto& c : cases) {
    // Starts each case with no saved files and no messages; otherwise the exact checks below would
    // also count those of the case before.
    Fresh();
    EXPECT_EQ(Convert(P(Picture(c.rel_id)) + P(Picture("rId2"))), "![image1](/files/images/<run>/image2.png)\n\n") << c.what;
    EXPECT_EQ(Logged(), std::vector<std::string>{c.logged}) << c.what;
    EXPECT_EQ(SavedFiles().size(), 1u) << c.what;
  }
}

// These pictures are passed over, not failed: besides saving nothing they log nothing, which sets
// them apart from the failures in the test above.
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
  // The text beside each picture survives, so the expected string proves that only the drawing is
  // dropped and not its run, cell or link.
  EXPECT_EQ(Convert(body), "[pic](https://example.com/T)\n\n| cell |\n| --- |\n\nnone\n\nchart\n\nfirst\n\n");
  EXPECT_TRUE(SavedFiles().empty());
  EXPECT_TRUE(Logged().empty());
}

// Each conversion numbers its pictures from 1, so both write an image1.png. Only separate folders
// keep the second from overwriting the first.
TEST_F(WordExport, ConversionsNeverReplaceEachOthersPictures) {
  std::string first = Convert(P(Picture("rId2")));
  std::string second = Convert(P(Picture("rId3")));
  EXPECT_EQ(first, "![image1](/files/images/<run>/image1.png)\n\n");
  EXPECT_EQ(second, "![photo](/files/images/<run>/image1.png)\n\n");
  auto files = SavedFiles();
  ASSERT_EQ(files.size(), 2u);
  // The saved names include the folder, so two different names for two files called image1.png
  // mean two different folders.
  EXPECT_NE(files.begin()->first, files.rbegin()->first);
  // Which of the two folders sorts first is not settled, so the contents are compared as a set.
  std::set<std::string> bytes;
  for (const auto& [name, content] : files) bytes.insert(content);
  EXPECT_EQ(bytes, (std::set<std::string>{testing::PngBytes("one"), testing::PngBytes("two")}));
}

TEST_F(WordExport, EmptyDocumentsGiveEmptyText) {
  EXPECT_EQ(Convert(""), "");
  // A paragraph without runs and one holding a single space add no blank lines either.
  EXPECT_EQ(Convert(P("") + P(T(" "))), "");
  // Packed by hand because the case needs a document element with no w:body inside it.
  auto no_body = WordDocument::FromPackage(PackageOf(
      {{"_rels/.rels", testing::Rels({{.id = "r", .type = "officeDocument", .target = "word/document.xml"}})},
       {"word/document.xml", fmt::format("<w:document {}/>", testing::kNamespaces)}}));
  ASSERT_TRUE(no_body);
  EXPECT_EQ(ToMarkdownWithImageURLs(*no_body, "/files"), "");
}

TEST_F(WordExport, FailsOnlyWhenTheImagesFolderCannotBeMade) {
  // A plain file takes the name that a folder needs, so the folder cannot be made. The document
  // has no picture, which shows that the images folder is required even when nothing will be saved
  // in it.
  testing::WriteFile((dir_ / "selvarin").string(), "a file where the folder should be");
  auto doc = WordDocument::FromPackage(PackageOf(testing::Docx(P(T("text")))));
  ASSERT_TRUE(doc);
  auto md = ToMarkdownWithImageURLs(*doc, "/files");
  ASSERT_FALSE(md);
  // Only the start is compared, since the rest depends on the path and on the system's error text.
  EXPECT_TRUE(md.error().message().starts_with("failed to create image directory: ")) << md.error().message();
}

// The disk and the clock behind the pictures: a folder that cannot be made fails the
// conversion with its error; a disk that fills up leaves the picture out, logged, and the
// conversion goes on; the conversion's folder is named by the clock's time in UTC.
TEST_F(WordExport, PicturesGoThroughTheFileSystemAndTheClock) {
  // Refuses just the making of folders, with the error code behind the "Permission denied"
  // expected below.
  class NoFolders final : public testkit::ForwardingFileSystem {
   public:
    base::Status MkdirAll(const std::string& p, mode_t) const override {
      return base::Fail(base::FsFailure("mkdir", p, EACCES));
    }
  } no_folders;
  // Holds the time still, so that the first part of the folder name is known: 1772600767 seconds
  // is 20516 whole days plus 18367 seconds, which is 05:06:07 on 4 March 2026. Sleeping is still
  // passed on to the context.
  class Pinned final : public base::TimeSource {
   public:
    base::WallTime Now() const override { return base::WallTime(std::chrono::seconds(1'772'600'767)); }
    base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override { return ctx.Sleep(d); }
  } pinned;  // 2026-03-04 05:06:07 UTC
  auto doc = WordDocument::FromPackage(PackageOf(testing::Docx(P(Picture("rId2")) + P(Picture("rId3")), kRels, Media())));
  ASSERT_TRUE(doc);

  // The default clock is enough here, since the conversion ends before any picture is written. The
  // same document is then converted again below.
  auto refused = ToMarkdownWithImageURLs(*doc, "/files", {.fs = &no_folders});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to create image directory: mkdir " + images().string() + ": Permission denied");

  // Room for the first picture only.
  testkit::FillingDisk disk(static_cast<std::int64_t>(testing::PngBytes("one").size()));
  // The disk holds exactly the bytes of the first picture, so the first write fits and the second
  // finds it full.
  auto md = ToMarkdownWithImageURLs(*doc, "/files", {.fs = &disk, .clock = &pinned});
  ASSERT_TRUE(md) << md.error().message();
  // A saved name has the form folder/file, so the cut at the first slash leaves the folder. It is
  // read from disk because only its time stamp can be foretold, not what follows it.
  const std::string folder = SavedFiles().begin()->first.substr(0, SavedFiles().begin()->first.find('/'));
  EXPECT_TRUE(folder.starts_with("20260304-050607-")) << folder;
  // Compared without Comparable, so the link must name the very folder that is on disk. The
  // picture that failed leaves no trace in the text.
  EXPECT_EQ(*md, "![image1](/files/images/" + folder + "/image1.png)\n\n");
  EXPECT_EQ(Logged(), std::vector<std::string>{"failed to extract drawing: failed to save image: failed to write image to "
                                               "directory: write " + (images() / folder / "image2.png").string() +
                                               ": No space left on device"});
}

// Every other document here comes from the builders; this one checks that the reader also copes
// with XML they did not write.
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
  // The picture's exact bytes are not known to the test, so its format is checked by its content.
  EXPECT_EQ(SniffImageFormat(files.begin()->second), "png");
}

// A docx with a styles part and a numbering part beside the body.
std::string StylesPart(std::string_view styles) {
  return fmt::format(R"(<?xml version="1.0"?><w:styles {}>{}</w:styles>)", testing::kNamespaces, styles);
}
std::string NumberingPart(std::string_view numbering) {
  return fmt::format(R"(<?xml version="1.0"?><w:numbering {}>{}</w:numbering>)", testing::kNamespaces, numbering);
}
// Id and name are separate so that a case can make them disagree; inner takes whatever else the
// style needs, such as an outline level or a w:basedOn.
std::string ParagraphStyle(std::string_view id, std::string_view name, std::string_view inner = "") {
  return fmt::format(R"(<w:style w:type="paragraph" w:styleId="{}"><w:name w:val="{}"/>{}</w:style>)", id, name, inner);
}
// The arguments are list and then level, while the XML has the level first.
std::string NumAt(int id, int level) {
  return fmt::format(R"(<w:numPr><w:ilvl w:val="{}"/><w:numId w:val="{}"/></w:numPr>)", level, id);
}

// Adds packages with a styles part and a numbering part, which the documents made by Convert do
// not have.
class WordFormats : public WordExport {
 protected:
  // Both parts are always present; an empty string gives a part whose root element has no
  // children. The text comes back without Comparable, so these cases must not contain pictures.
  std::string ConvertWith(const std::string& body, const std::string& styles, const std::string& numbering) {
    std::vector<Rel> rels = {{.id = "rIdSt", .type = "styles", .target = "styles.xml"},
                             {.id = "rIdNu", .type = "numbering", .target = "numbering.xml"}};
    auto doc = WordDocument::FromPackage(PackageOf(testing::Docx(
        body, rels, {{"word/styles.xml", StylesPart(styles)}, {"word/numbering.xml", NumberingPart(numbering)}})));
    EXPECT_TRUE(doc) << doc.error().message();
    auto md = ToMarkdownWithImageURLs(*doc, "/files");
    EXPECT_TRUE(md) << md.error().message();
    return md.value_or("");
  }
};

// Documents written in other languages name their heading styles in that language; the
// style's name (Word keeps the built-in English one) and its outline level still say it.
TEST_F(WordFormats, HeadingsByStyleNameAndOutlineLevel) {
  // Outline levels count from 0, so level 2 means a third-level heading. "Otsikko" has a name that
  // says nothing and is decided by its level alone, "OmaOtsikko" has to inherit that level, and
  // the two Loop styles name each other as base.
  const std::string styles =
      ParagraphStyle("Titre1", "heading 1") + ParagraphStyle("berschrift2", "Heading 2") +
      ParagraphStyle("Otsikko", "Otsikko", R"(<w:pPr><w:outlineLvl w:val="2"/></w:pPr>)") +
      ParagraphStyle("OmaOtsikko", "Oma", R"(<w:basedOn w:val="Otsikko"/>)") +
      ParagraphStyle("Leipa", "Body", R"(<w:pPr><w:outlineLvl w:val="9"/></w:pPr>)") +
      ParagraphStyle("Loop1", "Loop", R"(<w:basedOn w:val="Loop2"/>)") + ParagraphStyle("Loop2", "Loop", R"(<w:basedOn w:val="Loop1"/>)") +
      ParagraphStyle("Heading7", "heading 7");
  const struct {
    const char* style;
    const char* want;
  } cases[] = {
      {"Titre1", "# T\n\n"},       // by name
      {"berschrift2", "## T\n\n"}, // name in any letter case
      {"Otsikko", "### T\n\n"},    // by outline level
      {"OmaOtsikko", "### T\n\n"}, // outline level of the style it is based on
      {"Heading4", "#### T\n\n"},  // by id, with no such style defined
      {"Leipa", "T\n\n"},          // outline level 9 is body text
      {"Loop1", "T\n\n"},          // a cycle of basedOn ends
      {"Heading7", "T\n\n"},
      {"Missing", "T\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertWith(P(T("T"), Style(c.style)), styles, ""), c.want) << c.style;
}

// Items are counted per list and level from the level's start value; an item of a higher
// level restarts the levels below it, a list of its own (or one whose number restarts by
// override) counts from its start again, and a bullet level gives "-".
TEST_F(WordFormats, ListItemsAreCountedPerListAndLevel) {
  // Lists 1 and 4 share one definition, but list 4 starts at 10 by override. List 2 has bullets
  // and list 3 starts at 5.
  const std::string numbering =
      R"(<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="decimal"/></w:lvl>)"
      R"(<w:lvl w:ilvl="1"><w:start w:val="1"/><w:numFmt w:val="lowerLetter"/></w:lvl></w:abstractNum>)"
      R"(<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl></w:abstractNum>)"
      R"(<w:abstractNum w:abstractNumId="2"><w:lvl w:ilvl="0"><w:start w:val="5"/><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>)"
      R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>)"
      R"(<w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>)"
      R"(<w:num w:numId="3"><w:abstractNumId w:val="2"/></w:num>)"
      R"(<w:num w:numId="4"><w:abstractNumId w:val="0"/><w:lvlOverride w:ilvl="0"><w:startOverride w:val="10"/></w:lvlOverride></w:num>)";
  // List 1 is interrupted by lists 2, 3 and 4 and goes on inside a table cell, so its items must
  // come out as 1, 2, 3 and 4 in spite of everything between. "sub again" is back at 1 because
  // "two" stands before it on the higher level.
  const std::string body = P(T("one"), NumAt(1, 0)) + P(T("sub a"), NumAt(1, 1)) + P(T("sub b"), NumAt(1, 1)) +
                           P(T("two"), NumAt(1, 0)) + P(T("sub again"), NumAt(1, 1)) + P(T("dot"), NumAt(2, 0)) +
                           P(T("dot"), NumAt(2, 0)) + P(T("five"), NumAt(3, 0)) + P(T("six"), NumAt(3, 0)) +
                           "<w:tbl>" + Row({P(T("three"), NumAt(1, 0))}) + "</w:tbl>" + P(T("ten"), NumAt(4, 0)) +
                           P(T("eleven"), NumAt(4, 0)) + P(T("four"), NumAt(1, 0));
  // Sub-items are neither indented nor lettered: the lowerLetter level also writes 1 and 2. Lists
  // follow each other without a blank line, since each item ends in one line feed.
  EXPECT_EQ(ConvertWith(body, "", numbering),
            "1. one\n1. sub a\n2. sub b\n2. two\n1. sub again\n- dot\n- dot\n5. five\n6. six\n"
            "| 3. three |\n| --- |\n\n"
            "10. ten\n11. eleven\n4. four\n");
}

// Merged and skipped cells: every row has the table's full column count.
TEST_F(WordFormats, MergedCellsKeepTheTablesColumnCount) {
  auto cell = [](std::string_view text, std::string_view props = "") {
    return fmt::format("<w:tc>{}{}</w:tc>", props.empty() ? "" : fmt::format("<w:tcPr>{}</w:tcPr>", props), P(T(text)));
  };
  // Four columns, to which each row of the table below has to add up.
  const std::string grid = R"(<w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>)";
  // Each row fills the four columns in its own way. "wide" spans two, so an empty cell follows it;
  // the fifth row has one column skipped on either side of "mid" and "dle"; the last row starts
  // with the continuation of a vertical merge, which is written as an empty cell.
  const std::string table =
      "<w:tbl>" + grid + "<w:tr>" + cell("A") + cell("B") + cell("C") + cell("D") + "</w:tr>" +
      "<w:tr>" + cell("wide", R"(<w:gridSpan w:val="2"/>)") + cell("c") + cell("d") + "</w:tr>" +
      "<w:tr>" + cell("all", R"(<w:gridSpan w:val="4"/>)") + "</w:tr>" +
      "<w:tr>" + cell("down", R"(<w:vMerge w:val="restart"/>)") + cell("b") + cell("pair", R"(<w:gridSpan w:val="2"/>)") + "</w:tr>" +
      R"(<w:tr><w:trPr><w:gridBefore w:val="1"/><w:gridAfter w:val="1"/></w:trPr>)" + cell("mid") + cell("dle") + "</w:tr>" +
      "<w:tr>" + R"(<w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc>)" + cell("x") + cell("y") + cell("z") + "</w:tr>" +
      "</w:tbl>";
  EXPECT_EQ(ConvertWith(table, "", ""),
            "| A | B | C | D |\n| --- | --- | --- | --- |\n| wide |  | c | d |\n| all |  |  |  |\n"
            "| down | b | pair |  |\n|  | mid | dle |  |\n|  | x | y | z |\n\n");
  // An absurd span is held to a thousand columns.
  const std::string md = ConvertWith("<w:tbl><w:tr>" + cell("huge", R"(<w:gridSpan w:val="99999999"/>)") + "</w:tr></w:tbl>", "", "");
  const std::string header = md.substr(0, md.find('\n'));
  EXPECT_TRUE(header.starts_with("| huge |  |")) << header.substr(0, 40);
  // A row of n columns has n + 1 pipes, so 1001 pipes mean 1000 columns.
  EXPECT_EQ(std::count(header.begin(), header.end(), '|'), 1001);
}

}  // namespace
}  // namespace pelto::office::markdown
