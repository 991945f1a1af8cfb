/*
 * Writes small real files into a temporary folder, loads them and compares the whole resulting
 * document with a table of expected values. One table holds files that load, with their content,
 * pages, times and totals; the other holds failures, with the start of each error text and the
 * empty state of everything else. PDF and Office files are built in memory by helper writers, so
 * no sample files are needed. The last test checks the extension and MIME type rules on plain
 * strings, without touching the disk.
 */
#include "services/file_loader.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"
#include "services/testing/pdf_writer.h"
#include "testkit/temp_dir.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;

using office::testing::Zip;
using testing::PdfPageSpec;
using types::DocumentPage;
using Lines = std::vector<std::string>;

// Written out again instead of shared with the loader, so a change of the loader's wording makes
// the test fail.
const char kNoText[] = "[Unable to extract text from this page]";

// Builds an expected page with both counts derived from its text, the way the loader does for
// text, PDF and Office pages. Image and video rows spell their counts out instead, because the
// loader sets those line counts by hand.
DocumentPage Page(std::string text, types::Metadata metadata) {
  return {.CharCount = static_cast<std::int64_t>(text.size()),
          .LineCount = types::LineCount(text),
          .Metadata = std::move(metadata),
          .PageContent = std::move(text)};
}

std::string Docx(std::string_view body) { return Zip(office::testing::Docx(body)); }

class FileLoaderTest : public ::testing::Test {
 protected:
  // Creates the parent folders first, which the name "a.b/c" needs. Returns the full path, which
  // is what the loader gets and what it must report as the source.
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    office::testing::WriteFile(path.string(), bytes);
    return path.string();
  }
  // A fixture is built anew for each test, so files of one test are not seen by another.
  testkit::TempDir dir_{"loader"};
  FileLoader loader_;
};

TEST_F(FileLoaderTest, ReadersByExtension) {
  // Poppler builds the page tree in order and stops at a page it cannot build, so every
  // later page is null as well: a null page is shown last, after a normal second page.
  const std::string pdf = testing::Pdf({{.lines = Lines{"First page", "more"}}, {.lines = Lines{"Second"}}, {.broken = true}});
  // With the broken page in the middle, the third page is lost too, and the expected document
  // holds page 1 alone.
  const std::string pdf_gap = testing::Pdf({{.lines = Lines{"Only"}}, {.broken = true}, {.lines = Lines{"Lost"}}});
  // One page is given no lines value and the other an empty list; both must come out as the
  // placeholder text.
  const std::string pdf_blank = testing::Pdf({{.lines = std::nullopt}, {.lines = Lines{}}});
  const std::string word = Docx(R"(<w:p><w:r><w:t>Hello Word</w:t></w:r></w:p>)");
  const std::string sheet = Zip(office::testing::Xlsx(
      {{.name = "S", .sheet_data = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>cell</t></is></c></row>)"}}));
  const std::string slides = Zip(office::testing::Pptx(
      {{.tree = R"(<p:sp><p:txBody><a:p><a:r><a:t>Slide text</a:t></a:r></a:p></p:txBody></p:sp>)", .rels = {}}}));
  // The content is compared in full and so are the pages, since the two differ: fences and
  // headings appear only in the content. The counts written by hand are byte lengths:
  // "![photo.JPG](/files/photo.JPG)" is 30 bytes and its two line breaks make 32; the video text
  // is 20 bytes up to its blank line and 34 after it, 54 in all.
  const struct {
    std::string name;
    std::string bytes;
    std::string file_type;
    std::string content;
    std::vector<DocumentPage> pages;
  } cases[] = {
      {"notes.MD", "# T\nline", "md", "```\n# T\nline\n```",
       {Page("# T\nline", {{"lineNumberStart", 1}, {"lineNumberEnd", 2}})}},
      {"README", "plain", "", "```\nplain\n```", {Page("plain", {{"lineNumberStart", 1}, {"lineNumberEnd", 1}})}},
      {"empty.txt", "", "txt", "```\n\n```", {Page("", {{"lineNumberStart", 1}, {"lineNumberEnd", 1}})}},
      {"a.b/c", "dotted folder", "", "```\ndotted folder\n```",
       {Page("dotted folder", {{"lineNumberStart", 1}, {"lineNumberEnd", 1}})}},
      {"x\\y.txt", "bs", "txt", "```\nbs\n```", {Page("bs", {{"lineNumberStart", 1}, {"lineNumberEnd", 1}})}},
      {"three.pdf", pdf, "pdf", "# PDF Document\n\n## Page 1\n\nFirst page\nmore\n\n## Page 2\n\nSecond\n\n",
       {Page("First page\nmore", {{"pageNumber", 1}}), Page("Second", {{"pageNumber", 2}})}},
      {"gap.pdf", pdf_gap, "pdf", "# PDF Document\n\n## Page 1\n\nOnly\n\n", {Page("Only", {{"pageNumber", 1}})}},
      {"blank.pdf", pdf_blank, "pdf",
       fmt::format("# PDF Document\n\n## Page 1\n\n{0}\n\n## Page 2\n\n{0}\n\n", kNoText),
       {Page(kNoText, {{"pageNumber", 1}}), Page(kNoText, {{"pageNumber", 2}})}},
      {"photo.JPG", "\xff\xd8", "jpg", "![photo.JPG](/files/photo.JPG)\n\n",
       {{.CharCount = 32, .LineCount = 1, .Metadata = {{"type", "image"}}, .PageContent = "![photo.JPG](/files/photo.JPG)\n\n"}}},
      {"clip.webm", "", "webm", "# Video: clip.webm\n\n*Video processing in progress...*\n",
       {{.CharCount = 54,
         .LineCount = 3,
         .Metadata = {{"type", "video"}},
         .PageContent = "# Video: clip.webm\n\n*Video processing in progress...*\n"}}},
      {"letter.docx", word, "docx", "Hello Word\n\n", {Page("Hello Word\n\n", {})}},
      {"nothing.docx", Docx(""), "docx", "# DOCX Document\n\n*No content found in document*",
       {Page("# DOCX Document\n\n*No content found in document*", {})}},
      {"book.xlsx", sheet, "xlsx", "# Excel Spreadsheet\n\n## Sheet: S\n\n| cell |\n| --- |\n\n\n",
       {Page("# Excel Spreadsheet\n\n## Sheet: S\n\n| cell |\n| --- |\n\n\n", {})}},
      // The export always writes its heading, so an empty workbook or presentation never
      // reaches the loader's placeholder.
      {"none.xlsx", Zip(office::testing::Xlsx({})), "xlsx", "# Excel Spreadsheet\n\n",
       {Page("# Excel Spreadsheet\n\n", {})}},
      {"deck.pptx", slides, "pptx", "# PowerPoint Presentation\n\n## Slide 1\n\nSlide text\n\n",
       {Page("# PowerPoint Presentation\n\n## Slide 1\n\nSlide text\n\n", {})}},
      {"none.pptx", Zip(office::testing::Pptx({})), "pptx", "# PowerPoint Presentation\n\n",
       {Page("# PowerPoint Presentation\n\n", {})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, c.bytes);
    // The expected time is read back from the file just written, so the test does not depend on
    // the clock or on the precision of the file system.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The same conversion as in LoadFile; a different rounding here would make the times unequal.
    const auto mtime = types::Time::From(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    const types::FileDocument doc = loader_.LoadFile(path);
    EXPECT_EQ(doc.Metadata.Error, "");
    EXPECT_EQ(doc.FileType, c.file_type);
    EXPECT_EQ(doc.Content, c.content);
    EXPECT_EQ(doc.Pages, c.pages);
    // Only "a.b/c" has a folder part to lose. The name with a backslash stays whole, because the
    // base name is cut at forward slashes only.
    EXPECT_EQ(doc.Filename, c.name == "a.b/c" ? "c" : c.name);
    EXPECT_EQ(doc.Source, path);
    EXPECT_EQ(doc.CreatedTime, mtime);
    EXPECT_EQ(doc.ModifiedTime, mtime);
    EXPECT_EQ(doc.Metadata, (types::FileMetadata{.Source = path,
                                                  .Filename = doc.Filename,
                                                  .FileType = c.file_type,
                                                  .CreatedTime = mtime,
                                                  .ModifiedTime = mtime}));
    std::int64_t chars = 0, lines = 0;
    // Summed over the expected pages, so an error in the loader's own page counts cannot cancel
    // out.
    for (const auto& p : c.pages) chars += p.CharCount, lines += p.LineCount;
    EXPECT_EQ(doc.TotalCharCount, chars);
    EXPECT_EQ(doc.TotalLineCount, lines);
    // Loading does not cut chunks; that is a separate call.
    EXPECT_TRUE(doc.Chunks.empty());
  }
}

TEST_F(FileLoaderTest, FailuresBecomeErrorDocuments) {
  // The error column holds only the start of the text, as the rest may come from a library or
  // contain the path. The prefix also fixes the step that failed: "archive.zip" stops at
  // detection, while "report.doc" is detected and then finds no reader.
  const struct {
    std::string name;
    std::string bytes;  // not written when the name is "missing"
    std::string error;
  } cases[] = {
      {"old.xls", "not a workbook", "Failed to load content: failed to open XLSX workbook: "},
      // A legacy workbook saved by a recent spreadsheet program carries a theme package.
      {"themed.xls",
       office::testing::Zip({{"_rels/.rels", office::testing::Rels({{.id = "rId1", .type = "officeDocument",
                                                                      .target = "theme/theme/themeManager.xml"}})},
                             {"theme/theme/themeManager.xml", R"(<a:themeManager xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"/>)"}}),
       "Failed to load content: failed to open XLSX workbook: main part theme/theme/themeManager.xml is not a workbook"},
      {"report.doc", "", "Failed to load content: unsupported file type: doc"},
      {"archive.zip", "", "Failed to detect file type: unsupported file type: .zip"},
      {"folder", "", ""},  // made a folder below: a text read fails
      {"bad.pdf", "%PDF-1.4 nothing else", "Failed to load content: open "},
      {"torn.docx", "PK\x03\x04", "Failed to load content: failed to open DOCX document: "},
      {"torn.pptx", "", "Failed to load content: failed to open PPTX presentation: "},
      {"missing", "", "Failed to access file stats: stat "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir_ / c.name).string();
    // The folder has no extension, so it passes the file check, is taken for text and fails only
    // when it is read.
    if (c.name == "folder") {
      fs::create_directories(dir_ / "folder");
    } else if (c.name != "missing") {
      // The row named "missing" is not written, so the very first step, the file check, fails.
      Write(c.name, c.bytes);
    }
    // Taken before the load, to show below that an error document carries the current time and not
    // the file's.
    const auto before = std::chrono::system_clock::now();
    const types::FileDocument doc = loader_.LoadFile(path);
    // The folder's message contains the temporary path, so it is put together here instead of in
    // the table.
    const std::string error = c.name == "folder" ? "Failed to load content: read " + path + ": Is a directory" : c.error;
    EXPECT_THAT(doc.Metadata.Error, ::testing::StartsWith(error));
    if (c.name == "missing") {
      EXPECT_THAT(doc.Metadata.Error, ::testing::EndsWith("No such file or directory"));
    }
    // The error text is copied from the result, so this line checks the other members: apart from
    // source and error, all must have their defaults.
    EXPECT_EQ(doc.Metadata, (types::FileMetadata{.Source = path, .Error = doc.Metadata.Error}));
    EXPECT_TRUE(doc.Metadata.CreatedTime.IsZero());
    EXPECT_TRUE(doc.Metadata.ModifiedTime.IsZero());
    EXPECT_GE(doc.CreatedTime.at, before);
    EXPECT_EQ(doc.CreatedTime, doc.ModifiedTime);
    EXPECT_EQ(doc.Content, "");
    EXPECT_EQ(doc.FileType, "");
    EXPECT_EQ(doc.Filename, c.name);
    // One page must remain even on failure, holding the full error text in its metadata and zero
    // counts.
    EXPECT_EQ(doc.Pages, (std::vector<DocumentPage>{{.Metadata = {{"error", doc.Metadata.Error}}}}));
    EXPECT_EQ(doc.TotalCharCount, 0);
    EXPECT_EQ(doc.TotalLineCount, 0);
    // Chunking is switched on here, so the empty result comes from the document and not from a
    // disabled setting.
    EXPECT_TRUE(loader_.ChunkDocument(&doc, {.enabled = true, .chunk_size = 1000, .overlap_size = 200}).empty());
  }
}

TEST(FileTypeTest, ExtensionsAndMimeTypes) {
  EXPECT_TRUE(IsImageFile(".PNG"));
  EXPECT_TRUE(IsImageFile("tiff"));
  // The table is matched exactly: "tiff" is in it, and the shorter spelling is not.
  EXPECT_FALSE(IsImageFile("tif"));
  EXPECT_TRUE(IsVideoFile(".3GP"));
  EXPECT_FALSE(IsVideoFile("mp3"));
  EXPECT_TRUE(IsTextReadableFile(".tsv"));
  EXPECT_FALSE(IsTextReadableFile("TSV"));  // callers lower the case first

  // The rows with a slash test the prefixes and the archive names. "video/" is six bytes, just
  // long enough for the prefix test, while "image" and "audio" are five and pass because no
  // archive has that name. An empty type passes for the same reason.
  const struct {
    std::string_view type;
    bool want;
  } cases[] = {
      {"video/mp4", false}, {"audio/mpeg", false},      {"application/zip", false},
      {"image/png", true},  {"pdf", true},              {"application/pdf", true},
      {"video/", false},    {"image", true},            {"audio", true},  // prefixes only past five bytes
      {"", true},           {"application/x-xz", false}, {"application/octet-stream", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanChunkForRAG(c.type), c.want) << c.type;

  // Covers upper case, a dot in a folder name, a Windows path without any dot and a double
  // extension, of which only the last part counts.
  const struct {
    std::string_view path;
    std::string want;  // empty for a failure
  } types[] = {
      {"a/b.XLS", "xlsx"}, {"a.b/c", "txt"},  {"c:\\x\\y", "txt"}, {"x.tar.GZ", ""},
      {"v.MKV", "video"},  {"i.svg", "image"}, {"d.doc", "doc"},   {"s.yml", "txt"},
  };
  for (const auto& c : types) {
    auto got = DetectFileType(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path;
      // The message has the lowered extension with its dot. The text is fixed for the single
      // failing row, so another failing row would need its own expected text.
      EXPECT_EQ(got.error().message(), "unsupported file type: .gz");
    } else {
      // A failure turns into the word "failed", which matches no expected type, so the check
      // reports the path instead of reading a missing value.
      EXPECT_EQ(got.value_or("failed"), c.want) << c.path;
    }
  }
}

}  // namespace
}  // namespace pelto::services
