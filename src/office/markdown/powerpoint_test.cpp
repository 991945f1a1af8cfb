/*
 * Builds small decks in memory, converts them and compares the whole Markdown text, so a stray
 * blank line fails a case as surely as a wrong word. The fixture points the standard images folder
 * at a temporary one, which lets the tests also check the saved files and the captured log. Slides
 * are put together from the XML helpers below, with relationships given apart from the shape tree.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "office/markdown/testing/conversion.h"

namespace pelto::office::markdown {
namespace {

using testing::Rel;
using testing::SlideSpec;

std::string Shape(std::string_view paragraphs) {
  return fmt::format("<p:sp><p:nvSpPr/><p:txBody><a:bodyPr/>{}</p:txBody></p:sp>", paragraphs);
}
std::string Para(std::string_view runs) { return fmt::format("<a:p>{}</a:p>", runs); }
// The run is marked bold on purpose: expected texts without asterisks show that formatting is
// ignored.
std::string TextRun(std::string_view text) { return fmt::format("<a:r><a:rPr b=\"1\"/><a:t>{}</a:t></a:r>", text); }
std::string Pic(std::string_view rel_id) {
  return fmt::format(R"(<p:pic><p:nvPicPr/><p:blipFill><a:blip r:embed="{}"/></p:blipFill></p:pic>)", rel_id);
}

class PowerPointExport : public ConversionTest {
 protected:
  std::string Convert(const std::vector<SlideSpec>& slides, std::vector<testing::Entry> media = {}, std::string_view url_base = "/files") {
    auto deck = Presentation::FromPackage(PackageOf(testing::Pptx(slides, std::move(media))));
    EXPECT_TRUE(deck) << deck.error().message();
    auto md = ToMarkdownWithImageURLs(*deck, url_base);
    EXPECT_TRUE(md) << md.error().message();
    // The sub-folder's name holds a time and a random tail, so it is replaced by "<run>" before
    // texts are compared.
    return md ? Comparable(*md) : std::string();
  }
};

TEST_F(PowerPointExport, WritesEachSlidesShapeText) {
  struct Case {
    const char* what;
    std::string tree;
    std::string want;
  };
  // Each want is what follows the slide's heading; an empty one means that the heading stands
  // alone.
  const Case cases[] = {
      {"nothing on the slide", "", ""},
      {"title and body", Shape(Para(TextRun("A"))) + Shape(Para(TextRun("B"))), "A\nB\n\n"},
      {"spaces only add nothing", Shape(Para(TextRun("A"))) + Shape(Para(TextRun("   "))) + Shape(Para(TextRun("B"))), "A\nB\n\n"},
      {"breaks and fields add nothing", Shape(Para(TextRun("one") + "<a:br/>" + TextRun("two") + R"(<a:fld type="slidenum"><a:t>7</a:t></a:fld>)")),
       "onetwo\n\n"},
      {"paragraphs are lines, an empty one too", Shape(Para(TextRun("a")) + Para("") + Para(TextRun("b"))), "a\n\nb\n\n"},
      {"no marks are written", Shape(Para(TextRun("*x*"))), "*x*\n\n"},
      {"groups, tables and connectors give no text",
       "<p:grpSp>" + Shape(Para(TextRun("grouped"))) + "</p:grpSp>" +
           R"(<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>cell</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>)"
           "<p:cxnSp/>",
       ""},
      {"a shape without a text body", "<p:sp><p:nvSpPr/></p:sp>" + Shape(Para(TextRun("x"))), "x\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert({{.tree = c.tree, .rels = {}}}), "# PowerPoint Presentation\n\n## Slide 1\n\n" + c.want) << c.what;
  }
}

// The picture inside the group has a valid relationship and file, yet must give no link, since
// only pictures standing directly in the tree are read. The empty third slide still gets its
// heading.
TEST_F(PowerPointExport, PicturesResolveThroughTheirOwnSlide) {
  // Both slides call their picture rId2, each for a different file.
  std::vector<SlideSpec> slides = {
      {.tree = Shape(Para(TextRun("first"))) + Pic("rId2"), .rels = {{.id = "rId2", .type = "image", .target = "../media/image5.png"}}},
      {.tree = Pic("rId2") + "<p:grpSp>" + Pic("rId3") + "</p:grpSp>",
       .rels = {{.id = "rId2", .type = "image", .target = "../media/image9.png"},
                {.id = "rId3", .type = "image", .target = "../media/image5.png"}}},
      {.tree = "", .rels = {}},
  };
  std::string md = Convert(slides, {{"ppt/media/image5.png", testing::PngBytes("five")}, {"ppt/media/image9.png", testing::PngBytes("nine")}});
  EXPECT_EQ(md,
            "# PowerPoint Presentation\n\n"
            "## Slide 1\n\nfirst\n\n![image5](/files/images/<run>/image1.png)\n\n"
            "## Slide 2\n\n![image9](/files/images/<run>/image2.png)\n\n"
            "## Slide 3\n\n");
  // The map is sorted by path and both files share one sub-folder, so image1.png comes first and
  // image2.png last.
  auto files = SavedFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.begin()->second, testing::PngBytes("five"));
  EXPECT_EQ(files.rbegin()->second, testing::PngBytes("nine"));
}

// The first two pictures fail inside the saver and use up numbers 1 and 2, so the good one becomes
// image3. The picture with the unknown id rId4 and the one without an embed id never reach the
// saver: they are neither logged nor counted.
TEST_F(PowerPointExport, AFailedPictureIsLoggedAndKeepsItsNumber) {
  std::vector<SlideSpec> slides = {
      {.tree = Pic("rId1") + Pic("rId2") + Pic("rId3") + Pic("rId4") + "<p:pic/>",
       .rels = {{.id = "rId1", .type = "image", .target = "https://example.com/x.png", .external = true},
                {.id = "rId2", .type = "image", .target = "../media/script.sh"},
                {.id = "rId3", .type = "image", .target = "../media/ok.png"}}},
  };
  // An empty URL base gives links that begin with "/images/".
  std::string md = Convert(slides, {{"ppt/media/script.sh", "#!/bin/sh\n"}, {"ppt/media/ok.png", testing::PngBytes()}}, "");
  EXPECT_EQ(md, "# PowerPoint Presentation\n\n## Slide 1\n\n![ok](/images/<run>/image3.png)\n\n");
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "failed to save image: image has no source path",
                          "failed to save image: failed to read image data: ppt/media/script.sh: unrecognised image format",
                      }));
}

TEST_F(PowerPointExport, FailsOnlyWhenTheImagesFolderCannotBeMade) {
  // A plain file at this path keeps the folders below it from being created. The deck has no
  // slides, which shows that the folder is needed even when there is nothing to save.
  testing::WriteFile((dir_ / "selvarin").string(), "a file where the folder should be");
  auto deck = Presentation::FromPackage(PackageOf(testing::Pptx({})));
  ASSERT_TRUE(deck);
  auto md = ToMarkdownWithImageURLs(*deck, "/files");
  ASSERT_FALSE(md);
  EXPECT_TRUE(md.error().message().starts_with("failed to create image directory: ")) << md.error().message();
  // With the obstacle gone the same deck converts, so the earlier failure left nothing behind in
  // it.
  std::filesystem::remove(dir_ / "selvarin");
  EXPECT_EQ(ToMarkdownWithImageURLs(*deck, "/files"), "# PowerPoint Presentation\n\n");
}

}  // namespace
}  // namespace pelto::office::markdown
