/*
 * Runs the nine Office tools on real files in a temporary folder and checks what ends up on disk.
 * A test sends JSON through Run or Ok, then looks at the raw XML of a part, at what the program's
 * own readers return, or at what outside programs make of the file. Each test gets its own folder
 * and registry, so no file carries over to the next. The later tests rely on python-docx, openpyxl
 * or LibreOffice, and skip themselves or leave out a step where these are not installed.
 */
#include "orvane/tools/builtin/office/office_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/process.h"
#include "office/document.h"
#include "office/markdown/markdown.h"
#include "office/package.h"
#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"
#include "testkit/forwarding_fs.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::tools::builtin::office {
namespace {

namespace fs = std::filesystem;
namespace ooxml = ::pelto::office;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Binary mode keeps the bytes as they are, since the result serves to compare a file before and
// after a failed save. A file that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stored text of one part of the package at `path`.
std::string PartOf(const fs::path& path, std::string_view part) {
  // Trouble comes back as text in angle brackets in place of the content, so a check for expected
  // markup fails with the reason in its message.
  auto package = ooxml::Package::Open(path.string());
  if (!package) return "<" + package.error().message() + ">";
  auto bytes = package->Bytes(part);
  return bytes ? std::string(*bytes) : std::string("<no part>");
}

// A save that writes half its bytes and fails, as a full disk does.
class HalfWriteFs final : public testkit::ForwardingFileSystem {
 public:
  // Half the data really is written, so a test can tell whether a partial file is left behind or
  // takes the place of the old one. The result of that write does not matter, because the call
  // reports failure either way.
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t perm) const override {
    (void)real().WriteFile(path, data.substr(0, data.size() / 2), perm);
    // ENOSPC is what puts "No space left on device" into the message the test looks for.
    return base::Fail(base::FsFailure("write", path, ENOSPC));
  }
};

class OfficeToolsTest : public ::testing::Test {
 protected:
  // SetUp is used rather than a constructor so that ASSERT can stop the test when a group fails to
  // register. All three groups go into one registry.
  void SetUp() override {
    ASSERT_TRUE(RegisterOfficeWord(registry_));
    ASSERT_TRUE(RegisterOfficeExcel(registry_));
    ASSERT_TRUE(RegisterOfficePowerPoint(registry_));
  }

  // `registry` takes the place of the fixture's own when given, for tools bound to a failing file
  // system. An unknown tool name becomes an error response, so the caller's checks report it. The
  // Result must hold a value in every case, because the tools report failures inside the response.
  ToolResponse Run(const std::string& tool, const std::string& input, ToolRegistry* registry = nullptr) {
    auto t = (registry ? registry : &registry_)->Get(tool);
    if (t == nullptr) return NewTextErrorResponse("no tool " + tool);
    auto r = t->Run(base::Ctx::Background(), ToolCall{.id = "1", .name = tool, .input = input});
    EXPECT_TRUE(r) << tool;
    return r ? *r : ToolResponse{};
  }
  // Runs a tool that must succeed on `name` in the folder.
  void Ok(const std::string& tool, const std::string& name, const std::string& rest) {
    // `rest` is the remainder of the JSON object without its braces. Doubled braces are fmt's way
    // of writing single ones, so passing "rows":[] gives {"filename":"...","rows":[]}.
    auto resp = Run(tool, fmt::format(R"({{"filename":"{}",{}}})", path(name), rest));
    EXPECT_FALSE(resp.is_error) << tool << ": " << resp.content;
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // Must stay above config_, whose value is built from it: members are initialised in the order
  // they are declared.
  testkit::TempDir dir_{"office-tools"};
  // Whatever looks up XDG_CONFIG_HOME during a test is led into the temporary folder and away from
  // the user's own configuration.
  testkit::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ToolRegistry registry_;
};

// The catalogue's parameter column: each top-level key with its type, arrays with the
// type of their items (the nested records are the handlers' business).
std::string Parameters(const ToolInfo& info) {
  std::vector<std::string> out;
  for (const auto& [key, schema] : info.parameters) {
    // A schema without a type gives an empty word, so the gap shows up in the compared text. A
    // list of records reads "elements array of object".
    std::string type = schema.value("type", "");
    if (type == "array") type = fmt::format("array of {}", schema["items"].value("type", ""));
    out.push_back(key + " " + type);
  }
  return fmt::format("{}", fmt::join(out, ", "));
}

TEST_F(OfficeToolsTest, InfoMatchesTheCatalogue) {
  struct Case {
    const char* name;
    const char* description;
    const char* parameters;  // sorted by key
    std::vector<std::string> required;
  } cases[] = {
      {"office-word__create",
       "Create a standard Word document (.docx). Supports rich text (bold, italic, color) and tables.",
       "elements array of object, filename string", {"filename", "elements"}},
      {"office-word__update", "Update an existing Word document by appending paragraphs or tables to the end.",
       "elements array of object, filename string", {"filename", "elements"}},
      {"office-word__read", "Read text content from a Word document, including paragraphs and tables.",
       "filename string", {"filename"}},
      {"office-excel__create", "Create a standard Spreadsheet (.xlsx).", "filename string, rows array of object",
       {"filename", "rows"}},
      {"office-excel__update", "Update an existing Spreadsheet by appending rows.",
       "filename string, rows array of object, sheet string", {"filename", "rows"}},
      {"office-excel__read", "Read data from a Spreadsheet.", "filename string", {"filename"}},
      {"office-powerpoint__create", "Create a standard Presentation (.pptx).", "filename string, slides array of object",
       {"filename", "slides"}},
      {"office-powerpoint__update", "Update an existing Presentation by appending slides.",
       "filename string, slides array of object", {"filename", "slides"}},
      {"office-powerpoint__read", "Read text content from a Presentation.", "filename string", {"filename"}},
  };
  // Catches a tool that was added without a row in the table, which the loop below would not
  // notice.
  EXPECT_EQ(registry_.GetAll().size(), std::size(cases));
  for (const auto& c : cases) {
    auto tool = registry_.Get(c.name);
    ASSERT_NE(tool, nullptr) << c.name;
    ToolInfo info = tool->Info();
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.description, c.description) << c.name;
    // The read tools are not marked parallel either.
    EXPECT_FALSE(info.parallel) << c.name;
    EXPECT_EQ(Parameters(info), c.parameters) << c.name;
    // Has to stop the test when the list is absent, because the next line dereferences it.
    ASSERT_TRUE(info.required) << c.name;
    EXPECT_EQ(*info.required, c.required) << c.name;
  }
  // The nested records' optional fields are not required either.
  EXPECT_EQ(base::Dump(base::ToJson(registry_.Get("office-powerpoint__create")->Info().parameters["slides"])),
            R"({"items":{"properties":{"items":{"items":{"type":"string"},"type":"array"},"title":{"type":"string"}},"type":"object"},"type":"array"})");
}

// Each case writes one paragraph or table into a new document and checks the body.
TEST_F(OfficeToolsTest, WordCreateWritesTheElements) {
  // The three bad colours fail for different reasons: "#FF0000" and "red" do not have six
  // characters, while "GG0000" has the right length but no hex digits. In the size case 11 is
  // written as 22 half-points and -3 writes nothing.
  struct Case {
    const char* label;
    const char* elements;
    // Pieces that must occur in the body. Several include the neighbouring tags, so that
    // <w:p><w:r><w:t also proves that no property element stands between them.
    std::vector<std::string> present;
    // Pieces that must not occur anywhere in the body, which a match on one paragraph alone would
    // not show.
    std::vector<std::string> absent;
  } cases[] = {
      {"empty list is a blank document", "[]", {"<w:body><w:sectPr>"}, {"<w:p>", "<w:p/>"}},
      {"colour in lower-case hex",
       R"([{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"r","color":"FF0000"}]}}])",
       {R"(<w:r><w:rPr><w:color w:val="ff0000"/></w:rPr><w:t xml:space="preserve">r</w:t></w:r>)"},
       {}},
      {"colour with a hash sign ignored",
       R"([{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"r","color":"#FF0000"}]}}])",
       {R"(<w:p><w:r><w:t xml:space="preserve">r</w:t></w:r></w:p>)"},
       {"w:color"}},
      {"colour name ignored",
       R"([{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"r","color":"red"},{"text":"s","color":"GG0000"}]}}])",
       {R"(<w:p><w:r><w:t xml:space="preserve">r</w:t></w:r><w:r><w:t xml:space="preserve">s</w:t></w:r></w:p>)"},
       {"w:color"}},
      {"size in half-points, both sizes",
       R"([{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"r","size":11},{"text":"z","size":-3}]}}])",
       {R"(<w:rPr><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr><w:t xml:space="preserve">r</w:t>)",
        R"(<w:r><w:t xml:space="preserve">z</w:t></w:r>)"},
       {}},
      {"bold and italic with their complex-script forms, blanks kept",
       R"([{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"  b ","bold":true,"italic":true}]}}])",
       {R"(<w:rPr><w:b/><w:bCs/><w:i/><w:iCs/></w:rPr><w:t xml:space="preserve">  b </w:t>)"},
       {}},
      {"yellow highlight set",
       R"([{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"r","highlight":"yellow"}]}}])",
       {R"(<w:highlight w:val="yellow"/>)"},
       {}},
      {"dark, white and none highlights set nothing",
       R"([{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"a","highlight":"darkBlue"},{"text":"b","highlight":"white"},{"text":"c","highlight":"none"}]}}])",
       {R"(<w:p><w:r><w:t xml:space="preserve">a</w:t></w:r><w:r><w:t xml:space="preserve">b</w:t></w:r>)"},
       {"w:highlight", "w:rPr"}},
      {"styles by type",
       R"([{"type":"paragraph","paragraph":{"type":"heading1","runs":[]}},{"type":"paragraph","paragraph":{"type":"heading3","runs":[]}},{"type":"paragraph","paragraph":{"type":"title","runs":[]}}])",
       {R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr></w:p><w:p><w:pPr><w:pStyle w:val="Heading3"/></w:pPr></w:p>)"
        R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr></w:p>)"},
       {}},
      {"heading4 and Heading1 left without style",
       R"([{"type":"paragraph","paragraph":{"type":"heading4","runs":[]}},{"type":"paragraph","paragraph":{"type":"Heading1","runs":[]}}])",
       {"<w:body><w:p/><w:p/><w:sectPr>"},
       {"w:pStyle"}},
      {"bullet with ListParagraph and no numbering",
       R"([{"type":"paragraph","paragraph":{"type":"bullet","runs":[{"text":"item"}]}}])",
       {R"(<w:p><w:pPr><w:pStyle w:val="ListParagraph"/></w:pPr><w:r>)"},
       {"w:numPr", "w:numId"}},
      {"table: an empty cell gets one paragraph, widths and cell styles ignored",
       R"([{"type":"table","table":{"rows":[{"cells":[{"content":[],"width":300},{"content":[{"type":"heading1","runs":[{"text":"x"}]}]}]}]}}])",
       {R"(<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid><w:tr><w:tc><w:p/></w:tc><w:tc><w:p><w:r>)"
        R"(<w:t xml:space="preserve">x</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"},
       {"w:tcW", "w:pStyle", "<w:gridCol w:"}},
      {"elements without content or of another type append nothing",
       R"([{"type":"paragraph"},{"type":"table"},{"type":"image","paragraph":{"type":"paragraph","runs":[{"text":"x"}]}}])",
       {"<w:body><w:sectPr>"},
       {"<w:p>", "<w:p/>", "<w:tbl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case writes to the same w.docx, so the checks for absent pieces also depend on create
    // replacing the file and keeping nothing of the case before.
    auto resp = Run("office-word__create", fmt::format(R"({{"filename":"{}","elements":{}}})", path("w.docx"), c.elements));
    ASSERT_FALSE(resp.is_error) << resp.content;
    EXPECT_EQ(resp.content, "Word document created successfully at " + path("w.docx"));
    EXPECT_EQ(resp.type, "text");
    EXPECT_TRUE(resp.metadata.empty());
    std::string body = PartOf(path("w.docx"), "word/document.xml");
    for (const auto& s : c.present) EXPECT_THAT(body, HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(body, Not(HasSubstr(s)));
  }
}

TEST_F(OfficeToolsTest, WordUpdateAppendsAfterTheBodyAndReadGivesTheConvertersMarkdown) {
  Ok("office-word__create", "u.docx", R"("elements":[{"type":"paragraph","paragraph":{"type":"heading1","runs":[{"text":"Top"}]}}])");
  auto resp = Run("office-word__update",
                  fmt::format(R"({{"filename":"{}","elements":[{{"type":"paragraph","paragraph":{{"type":"paragraph","runs":[{{"text":"more"}}]}}}}]}})",
                              path("u.docx")));
  EXPECT_EQ(resp.content, "Word document updated successfully at " + path("u.docx"));
  auto read = Run("office-word__read", fmt::format(R"({{"filename":"{}"}})", path("u.docx")));
  ASSERT_FALSE(read.is_error) << read.content;
  // The converter is run on the same file to show that the tool passes its text on unaltered. The
  // literal below it is needed as well, since both sides of this comparison come from the same
  // conversion.
  auto doc = ooxml::WordDocument::Open(path("u.docx"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(read.content, *ooxml::markdown::ToMarkdownWithImageURLs(*doc, ""));
  EXPECT_EQ(read.content, "# Top\n\nmore\n\n");
}

TEST_F(OfficeToolsTest, ExcelCreateAndUpdate) {
  // An empty row list still gives one sheet.
  Ok("office-excel__create", "e.xlsx", R"("rows":[])");
  auto book = ooxml::Workbook::Open(path("e.xlsx"));
  ASSERT_TRUE(book) << book.error().message();
  ASSERT_EQ(book->sheets.size(), 1u);
  EXPECT_EQ(book->sheets[0].name, "Sheet 1");
  EXPECT_TRUE(book->sheets[0].rows.empty());

  // Sheets numbered 1 and 2, the first with rows 1 to 4.
  std::string rows;
  // All four cells point to shared string 0, which is "old", the only one in the file. Texts added
  // later must therefore get indexes from 1 on.
  for (int r = 1; r <= 4; ++r) rows += fmt::format(R"(<row r="{}"><c r="A{}" t="s"><v>0</v></c></row>)", r, r);
  ooxml::testing::WriteFile(path("two.xlsx"), ooxml::testing::Zip(ooxml::testing::Xlsx(
                                                  {{.name = "Data", .sheet_data = rows}, {.name = "Notes", .sheet_data = ""}},
                                                  {"<t>old</t>"})));
  // Names no sheet, so the rows go to "Data", whose last row is 4, and must land in rows 5 and 6.
  // "=1+1" is sent to show that it is kept as text and not turned into a formula.
  auto resp = Run("office-excel__update",
                  fmt::format(R"({{"filename":"{}","rows":[{{"cells":["5","=1+1"]}},{{"cells":["six"]}}]}})", path("two.xlsx")));
  EXPECT_EQ(resp.content, "Excel spreadsheet updated successfully at " + path("two.xlsx"));
  // The named sheet is empty, so its first new row must be row 1.
  Ok("office-excel__update", "two.xlsx", R"("sheet":"Notes","rows":[{"cells":["n"]}])");
  Ok("office-excel__update", "two.xlsx", R"("sheet":"notes","rows":[{"cells":["x","y"]}])");
  book = ooxml::Workbook::Open(path("two.xlsx"));
  ASSERT_TRUE(book) << book.error().message();
  // Two sheets from the start, and one added because "notes" matched neither of them.
  ASSERT_EQ(book->sheets.size(), 3u);
  EXPECT_EQ(book->sheets[2].name, "Sheet 3");  // not "notes": names compare exactly
  // Flattens a sheet to "reference=value", so place and content are checked together. The text
  // "=1+1" in B5 therefore reads "B5==1+1".
  auto cells = [](const ooxml::Sheet& s) {
    std::vector<std::string> out;
    for (const auto& row : s.rows) {
      for (const auto& c : row.cells) out.push_back(c.ref + "=" + c.value);
    }
    return out;
  };
  EXPECT_THAT(cells(book->sheets[0]), ElementsAre("A1=old", "A2=old", "A3=old", "A4=old", "A5=5", "B5==1+1", "A6=six"));
  EXPECT_THAT(cells(book->sheets[1]), ElementsAre("A1=n"));
  EXPECT_THAT(cells(book->sheets[2]), ElementsAre("A1=x", "B1=y"));
  // Every value is a shared-string text cell.
  EXPECT_THAT(PartOf(path("two.xlsx"), "xl/worksheets/sheet1.xml"),
              HasSubstr(R"(<row r="5"><c r="A5" t="s"><v>1</v></c><c r="B5" t="s"><v>2</v></c></row>)"));

  auto read = Run("office-excel__read", fmt::format(R"({{"filename":"{}"}})", path("two.xlsx")));
  ASSERT_FALSE(read.is_error) << read.content;
  EXPECT_THAT(read.content, StartsWith("# Excel Spreadsheet"));
  // `book` was opened after the last update, so it holds the same content the read tool has just
  // converted.
  EXPECT_EQ(read.content, *ooxml::markdown::ToMarkdownWithImageURLs(*book, ""));
}

TEST_F(OfficeToolsTest, PowerPointSlides) {
  // An empty list must still give a package that opens as a presentation, only without slides.
  Ok("office-powerpoint__create", "none.pptx", R"("slides":[])");
  auto empty = ooxml::Presentation::Open(path("none.pptx"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->slides.empty());

  // A title alone, items alone and an empty object: the first two must give one box each, and the
  // third must still become a slide.
  Ok("office-powerpoint__create", "p.pptx",
     R"("slides":[{"title":"Only a title"},{"items":["one","two"]},{}])");
  Ok("office-powerpoint__update", "p.pptx", R"("slides":[{"title":"Later","items":["x"]}])");
  auto pres = ooxml::Presentation::Open(path("p.pptx"));
  ASSERT_TRUE(pres) << pres.error().message();
  // Three slides from create and one from update. The checks below index into the list, so a wrong
  // count has to stop the test.
  ASSERT_EQ(pres->slides.size(), 4u);
  struct Box {
    std::string geometry;
    std::vector<std::string> paragraphs;  // bullet, size and text of each
  };
  // Writes each text box as its position and size, then one [bullet|size|text] per paragraph,
  // taking the first run only. A missing attribute leaves its field empty, so a title shows no
  // bullet and a list item no size.
  auto boxes = [](const ooxml::Slide& slide) {
    std::vector<std::string> out;
    for (auto sp : slide.ShapeTree().children("p:sp")) {
      // pugixml answers a missing child or attribute with an empty one, so these chains need no
      // checks in between.
      auto xfrm = sp.child("p:spPr").child("a:xfrm");
      std::string box = fmt::format("{},{} {}x{}:", xfrm.child("a:off").attribute("x").value(),
                                    xfrm.child("a:off").attribute("y").value(), xfrm.child("a:ext").attribute("cx").value(),
                                    xfrm.child("a:ext").attribute("cy").value());
      for (auto p : sp.child("p:txBody").children("a:p")) {
        auto run = p.child("a:r");
        box += fmt::format(" [{}|{}|{}]", p.child("a:pPr").child("a:buChar").attribute("char").value(),
                           run.child("a:rPr").attribute("sz").value(), ooxml::TextOf(run.child("a:t")));
      }
      out.push_back(box);
    }
    return out;
  };
  EXPECT_THAT(boxes(pres->slides[0]), ElementsAre("0,0 7620000x1270000: [|2400|Only a title]"));
  // Bare text gets no size of its own.
  EXPECT_THAT(boxes(pres->slides[1]), ElementsAre("635000,1905000 6350000x5080000: [\u2022||one] [\u2022||two]"));
  // The empty object gave a slide with no boxes at all, not one with empty boxes.
  EXPECT_TRUE(boxes(pres->slides[2]).empty());
  EXPECT_THAT(boxes(pres->slides[3]),
              ElementsAre("0,0 7620000x1270000: [|2400|Later]", "635000,1905000 6350000x5080000: [\u2022||x]"));

  auto read = Run("office-powerpoint__read", fmt::format(R"({{"filename":"{}"}})", path("p.pptx")));
  ASSERT_FALSE(read.is_error) << read.content;
  EXPECT_EQ(read.content, *ooxml::markdown::ToMarkdownWithImageURLs(*pres, ""));
  // The count runs on across both calls, so the slide added by update is the fourth.
  EXPECT_THAT(read.content, HasSubstr("## Slide 4\n"));
}

TEST_F(OfficeToolsTest, FailuresAreErrorResponsesWithTheStepsWords) {
  // A genuine Word package under an .xlsx name, so the refusal must come from what is inside and
  // not from the extension. The other file is no zip at all and has to fail one step earlier.
  ooxml::testing::WriteFile(path("doc.xlsx"), ooxml::testing::Zip(ooxml::testing::Docx("<w:p/>")));
  ooxml::testing::WriteFile(path("text.docx"), "not a zip");
  struct Case {
    const char* tool;
    std::string input;
    // The start of the message names the failed step. For a create it goes no further than the
    // folder, because the file opened there is a temporary one with a name of its own.
    std::string prefix;
    // An empty text is found in any response, so those cases rest on the prefix alone.
    std::string contains;
  } cases[] = {
      {"office-word__create", fmt::format(R"({{"filename":"{}","elements":[]}})", path("no/x.docx")),
       "failed to save docx: open " + path("no/"), "No such file or directory"},
      {"office-excel__create", fmt::format(R"({{"filename":"{}","rows":[]}})", path("no/x.xlsx")),
       "failed to save xlsx: ", "No such file or directory"},
      {"office-powerpoint__create", fmt::format(R"({{"filename":"{}","slides":[]}})", path("no/x.pptx")),
       "failed to save pptx: ", "No such file or directory"},
      {"office-word__update", fmt::format(R"({{"filename":"{}","elements":[]}})", path("gone.docx")),
       "failed to open docx: open " + path("gone.docx") + ": ", "No such file or directory"},
      {"office-excel__update", fmt::format(R"({{"filename":"{}","rows":[]}})", path("gone.xlsx")),
       "failed to open xlsx: ", "No such file or directory"},
      {"office-powerpoint__update", fmt::format(R"({{"filename":"{}","slides":[]}})", path("gone.pptx")),
       "failed to open pptx: ", "No such file or directory"},
      {"office-word__read", fmt::format(R"({{"filename":"{}"}})", path("gone.docx")), "failed to open docx: ",
       "No such file or directory"},
      {"office-excel__read", fmt::format(R"({{"filename":"{}"}})", path("doc.xlsx")),
       "failed to open xlsx: main part word/document.xml is not a workbook", ""},
      {"office-excel__update", fmt::format(R"({{"filename":"{}","rows":[]}})", path("doc.xlsx")),
       "failed to open xlsx: main part word/document.xml is not a workbook", ""},
      {"office-powerpoint__read", fmt::format(R"({{"filename":"{}"}})", path("doc.xlsx")),
       "failed to open pptx: main part word/document.xml is not a presentation", ""},
      {"office-word__update", fmt::format(R"({{"filename":"{}","elements":[]}})", path("text.docx")),
       "failed to open docx: not an Office package: ", ""},
  };
  for (const auto& c : cases) {
    auto resp = Run(c.tool, c.input);
    EXPECT_TRUE(resp.is_error) << c.tool << " " << c.input;
    EXPECT_THAT(resp.content, StartsWith(c.prefix)) << c.tool;
    EXPECT_THAT(resp.content, HasSubstr(c.contains)) << c.tool;
  }
  // The three creates into "no/" must not have made the folder on their way to failing.
  EXPECT_FALSE(fs::exists(path("no")));
}

TEST_F(OfficeToolsTest, AFailedUpdateLeavesTheOldFileAndCreateReplacesOne) {
  Ok("office-word__create", "keep.docx", R"("elements":[{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"old"}]}}])");
  // Kept as raw bytes, because the old file must stay identical and not just readable.
  std::string before = ReadAll(path("keep.docx"));
  // Declared before the registry so that it is destroyed after the tools, which keep a pointer to
  // it.
  HalfWriteFs failing;
  ToolRegistry broken;
  ASSERT_TRUE(RegisterOfficeWord(broken, failing));
  // Only writing is broken, so the update opens the file and appends to it as usual and fails at
  // the save.
  auto resp = Run("office-word__update",
                  fmt::format(R"({{"filename":"{}","elements":[{{"type":"paragraph","paragraph":{{"type":"paragraph","runs":[{{"text":"new"}}]}}}}]}})",
                              path("keep.docx")),
                  &broken);
  EXPECT_TRUE(resp.is_error);
  // The write goes to a hidden temporary name beside the target. The rest of that name is not
  // known here, so only its start is compared.
  EXPECT_THAT(resp.content, StartsWith("failed to save updated docx: write " + path(".keep.docx.tmp-")));
  EXPECT_THAT(resp.content, HasSubstr("No space left on device"));
  EXPECT_EQ(ReadAll(path("keep.docx")), before);
  // Counts the entries of the folder: one means that keep.docx is there and the half-written
  // temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  // Uses the fixture's own registry, whose saves work, on the same path. The old paragraph must be
  // gone and not merely followed by the new content.
  Ok("office-word__create", "keep.docx", R"("elements":[])");
  EXPECT_THAT(PartOf(path("keep.docx"), "word/document.xml"), Not(HasSubstr("old")));
}

TEST_F(OfficeToolsTest, RelativeNamesAreInTheWorkingDirectory) {
  fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so nothing else may depend on it until it
  // is put back.
  fs::current_path(dir_.path());
  auto create = Run("office-excel__create", R"({"filename":"rel.xlsx","rows":[{"cells":["a"]}]})");
  auto update = Run("office-excel__update", R"({"filename":"rel.xlsx","rows":[{"cells":["b"]}]})");
  auto read = Run("office-excel__read", R"({"filename":"rel.xlsx"})");
  // Put back before the first check, so that a failing check cannot leave later tests in this
  // folder.
  fs::current_path(previous);
  // The answer repeats the name as it was given and not the resolved path.
  EXPECT_EQ(create.content, "Excel spreadsheet created successfully at rel.xlsx");
  EXPECT_EQ(update.content, "Excel spreadsheet updated successfully at rel.xlsx");
  EXPECT_FALSE(read.is_error) << read.content;
  EXPECT_THAT(read.content, HasSubstr("| a |"));
  // Looks in the temporary folder by its full path, now that the working directory is a different
  // one again.
  EXPECT_TRUE(fs::exists(dir_ / "rel.xlsx"));
}

TEST_F(OfficeToolsTest, TwoThreadsUpdatingOneWorkbookKeepEveryRow) {
  Ok("office-excel__create", "shared.xlsx", R"("rows":[])");
  constexpr int kCalls = 15;
  // Each call rewrites the whole workbook, so if opening and saving were not under one lock, a
  // thread could overwrite the row the other had just added. The tag and the number make every
  // value distinct, from a0 to a14 and from b0 to b14.
  auto worker = [this](std::string tag) {
    for (int i = 0; i < kCalls; ++i) {
      auto resp = Run("office-excel__update",
                      fmt::format(R"({{"filename":"{}","rows":[{{"cells":["{}{}"]}}]}})", path("shared.xlsx"), tag, i));
      EXPECT_FALSE(resp.is_error) << resp.content;
    }
  };
  std::thread a(worker, "a"), b(worker, "b");
  // Both threads must be done before the file is opened, or the count could miss rows.
  a.join();
  b.join();
  auto book = ooxml::Workbook::Open(path("shared.xlsx"));
  ASSERT_TRUE(book);
  std::set<std::string> values;
  for (const auto& row : book->sheets[0].rows) values.insert(row.cells.at(0).value);
  // The set shows that all 30 values arrived, and the row count that none was written twice.
  // Either check alone would let one of the two faults pass.
  EXPECT_EQ(values.size(), 2u * kCalls);
  EXPECT_EQ(book->sheets[0].rows.size(), 2u * kCalls);
}

// --- files made elsewhere, and readers that are not ours ---

bool Have(const std::vector<std::string>& args) {
  // A program that cannot be started and one that ends with a failure both count as not there,
  // which makes a test skip instead of fail.
  auto r = base::RunProcess(base::Ctx::Background(), {.args = args, .limit = 60s});
  return r && r->Succeeded();
}

// Imports the module for real, because the interpreter can be present without it.
bool HavePython(std::string_view module) { return Have({"/usr/bin/python3", "-c", fmt::format("import {}", module)}); }

// Runs a Python program with the file as its argument and answers what it prints.
std::string Python(const std::string& program, const std::string& file) {
  // A failure comes back in angle brackets with Python's error output, so the comparison that
  // follows shows the cause. The file reaches the program as sys.argv[1].
  auto r = base::RunProcess(base::Ctx::Background(), {.args = {"/usr/bin/python3", "-c", program, file}, .limit = 120s});
  if (!r) return "<" + r.error().message() + ">";
  if (!r->Succeeded()) return "<failed: " + r->error_output + ">";
  return r->output;
}

// The parts of two packages whose bytes differ, or that only one has.
std::vector<std::string> ChangedParts(const fs::path& before, const fs::path& after) {
  auto a = ooxml::Package::Open(before.string());
  auto b = ooxml::Package::Open(after.string());
  // Gives one made-up entry when either package does not open, so an expected list of part names
  // cannot match by accident.
  if (!a || !b) return {"<unreadable>"};
  std::vector<std::string> changed;
  // Compares the content of the parts and not the archives, so compression and file times do not
  // count. A part that is new or altered is listed by its name, and one that was lost gets a
  // leading "-" from the second loop.
  for (const auto& name : b->PartNames()) {
    auto old = a->Bytes(name);
    if (!old || *old != *b->Bytes(name)) changed.push_back(name);
  }
  for (const auto& name : a->PartNames()) {
    if (!b->Has(name)) changed.push_back("-" + name);
  }
  // Lets callers compare with a fixed list, whatever order the packages name their parts in.
  std::sort(changed.begin(), changed.end());
  return changed;
}

const fs::path kTestdata = fs::path(PELTO_SOURCE_DIR) / "src/office/markdown/testdata";

// Prints a "P" line per body paragraph with its style and its runs as
// text/bold/italic/size/colour/highlight, then a "T" line per table row. The tables come last
// wherever they stand in the document. None means the file sets nothing, which is not the same as
// False.
constexpr const char* kDocxReader = R"(
import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs:
    runs = ",".join("%s/%s/%s/%s/%s/%s" % (r.text, r.bold, r.italic, r.font.size.pt if r.font.size else None,
                    r.font.color.rgb if r.font.color and r.font.color.type else None,
                    r.font.highlight_color) for r in p.runs)
    print("P|%s|%s" % (p.style.name, runs))
for t in d.tables:
    for row in t.rows:
        print("T|" + "|".join(c.text for c in row.cells))
)";

// Prints an "S" line per sheet and an "R" line per row, leaving out empty cells. The values are
// written with %r, which quotes strings, so the text '12' and the number 12 can be told apart.
constexpr const char* kXlsxReader = R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
for ws in wb.worksheets:
    print("S|" + ws.title)
    for row in ws.iter_rows():
        print("R|" + "|".join("%s=%r" % (c.coordinate, c.value) for c in row if c.value is not None))
)";

TEST_F(OfficeToolsTest, PythonDocxReadsWhatTheWordToolsWrote) {
  if (!HavePython("docx")) GTEST_SKIP() << "python3-docx is not installed";
  Ok("office-word__create", "py.docx",
     R"("elements":[{"type":"paragraph","paragraph":{"type":"title","runs":[{"text":"Report"}]}},)"
     R"({"type":"paragraph","paragraph":{"type":"heading2","runs":[{"text":"Part"}]}},)"
     R"({"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"bold ","bold":true,"size":14,"color":"1A2B3C"},{"text":"lit","italic":true,"highlight":"cyan"}]}},)"
     R"({"type":"table","table":{"rows":[{"cells":[{"content":[{"type":"paragraph","runs":[{"text":"a"}]}]},{"content":[]}]}]}}])");
  // The size reads 14.0 because python-docx turns 28 half-points back into points. It prints
  // colours in capitals although the file stores them in lower case, and its name for the cyan
  // highlight is TURQUOISE. The final "T|a|" ends in a bar because the second cell is empty.
  EXPECT_EQ(Python(kDocxReader, path("py.docx")),
            "P|Title|Report/None/None/None/None/None\n"
            "P|Heading 2|Part/None/None/None/None/None\n"
            "P|Normal|bold /True/None/14.0/1A2B3C/None,lit/None/True/None/None/TURQUOISE (3)\n"
            "T|a|\n");
}

TEST_F(OfficeToolsTest, PythonOpenpyxlReadsWhatTheExcelToolsWrote) {
  if (!HavePython("openpyxl")) GTEST_SKIP() << "python3-openpyxl is not installed";
  Ok("office-excel__create", "py.xlsx", R"("rows":[{"cells":["name","n"]},{"cells":["x","12"]}])");
  // The workbook has no sheet called "other", so the row must land in a new one, which is named
  // "Sheet 2" and not "other".
  Ok("office-excel__update", "py.xlsx", R"("sheet":"other","rows":[{"cells":["y"]}])");
  // The quotes around '12' show that a value that looks like a number is stored as text.
  EXPECT_EQ(Python(kXlsxReader, path("py.xlsx")),
            "S|Sheet 1\nR|A1='name'|B1='n'\nR|A2='x'|B2='12'\nS|Sheet 2\nR|A1='y'\n");
}

TEST_F(OfficeToolsTest, UpdatesKeepFilesMadeByOtherPrograms) {
  fs::copy_file(kTestdata / "report.docx", path("report.docx"));
  fs::copy_file(kTestdata / "sales.xlsx", path("sales.xlsx"));
  auto old_doc = ooxml::WordDocument::Open(path("report.docx"));
  auto old_book = ooxml::Workbook::Open(path("sales.xlsx"));
  ASSERT_TRUE(old_doc && old_book);
  // Taken before the updates, as the reference for what must survive them.
  std::string old_doc_md = *ooxml::markdown::ToMarkdownWithImageURLs(*old_doc, "");
  std::string old_book_md = *ooxml::markdown::ToMarkdownWithImageURLs(*old_book, "");
  // Pictures land in a folder of each conversion.
  static const std::regex folder("/images/[^/]+/");
  // Gives every such folder the same name, so /images/ab12/x.png becomes /images/F/x.png. Without
  // this, two conversions of one document with pictures would differ in their links alone.
  auto same_folders = [](const std::string& md) { return std::regex_replace(md, folder, "/images/F/"); };
  old_doc_md = same_folders(old_doc_md);
  EXPECT_EQ(same_folders(Run("office-word__read", fmt::format(R"({{"filename":"{}"}})", path("report.docx"))).content),
            old_doc_md);
  EXPECT_EQ(Run("office-excel__read", fmt::format(R"({{"filename":"{}"}})", path("sales.xlsx"))).content, old_book_md);

  Ok("office-word__update", "report.docx",
     R"("elements":[{"type":"paragraph","paragraph":{"type":"paragraph","runs":[{"text":"Appended line"}]}}])");
  Ok("office-excel__update", "sales.xlsx", R"("rows":[{"cells":["Appended","row"]}])");
  // Only the body may differ; every other part of the foreign file must keep its exact bytes.
  EXPECT_THAT(ChangedParts(kTestdata / "report.docx", path("report.docx")), ElementsAre("word/document.xml"));
  // The workbook has inline strings only: a shared-string part is added for the new cells.
  EXPECT_THAT(ChangedParts(kTestdata / "sales.xlsx", path("sales.xlsx")),
              ElementsAre("[Content_Types].xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
                          "xl/worksheets/sheet1.xml"));

  auto doc_md = Run("office-word__read", fmt::format(R"({{"filename":"{}"}})", path("report.docx"))).content;
  // The earlier content first, unchanged.
  doc_md = same_folders(doc_md);
  // The saved text must be an exact prefix, which also shows that the new paragraph was put at the
  // end.
  EXPECT_EQ(doc_md.substr(0, old_doc_md.size()), old_doc_md);
  EXPECT_THAT(doc_md, HasSubstr("Appended line"));
  auto book_md = Run("office-excel__read", fmt::format(R"({{"filename":"{}"}})", path("sales.xlsx"))).content;
  EXPECT_THAT(book_md, HasSubstr("| Appended | row |"));
  // Checked line by line and not as a prefix, because the row goes into the first sheet and the
  // text of any later sheet comes after it.
  std::istringstream old_lines(old_book_md);
  for (std::string line; std::getline(old_lines, line);) EXPECT_THAT(book_md, HasSubstr(line));

  // No skip here: the checks above need no Python, so only this extra look is left out when the
  // library is missing.
  if (HavePython("docx")) {
    EXPECT_THAT(Python(kDocxReader, path("report.docx")), HasSubstr("P|Normal|Appended line/"));
  }
  if (HavePython("openpyxl")) {
    EXPECT_THAT(Python(kXlsxReader, path("sales.xlsx")), HasSubstr("='Appended'|"));
  }
}

TEST_F(OfficeToolsTest, UpdatesKeepFilesThePythonLibrariesMakeNow) {
  if (!HavePython("docx") || !HavePython("openpyxl")) GTEST_SKIP() << "python3-docx or python3-openpyxl missing";
  // The program prints nothing when all goes well, so an empty answer means that both files were
  // saved. It is given the folder and not a file, because it writes two.
  ASSERT_EQ(Python(R"(
import sys, docx, openpyxl
d = docx.Document()
d.add_heading("Made by docx", 1)
d.add_paragraph("first item", style="List Number")
t = d.add_table(rows=1, cols=2)
t.cell(0, 0).text = "c1"
d.save(sys.argv[1] + "/lib.docx")
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws.append(["h1", 2])
ws.append([3.5, "=A2*2"])
wb.create_sheet("More")
wb.save(sys.argv[1] + "/lib.xlsx")
)", dir_.string()), "");
  // These copies keep the state before the update for the comparison of parts.
  fs::copy_file(path("lib.docx"), path("lib0.docx"));
  fs::copy_file(path("lib.xlsx"), path("lib0.xlsx"));
  Ok("office-word__update", "lib.docx",
     R"("elements":[{"type":"table","table":{"rows":[{"cells":[{"content":[{"type":"paragraph","runs":[{"text":"t2"}]}]}]}]}}])");
  // "More" exists but is empty, so its first row must be filled and no third sheet may appear.
  Ok("office-excel__update", "lib.xlsx", R"("sheet":"More","rows":[{"cells":["m"]}])");
  EXPECT_THAT(ChangedParts(path("lib0.docx"), path("lib.docx")), ElementsAre("word/document.xml"));
  // openpyxl writes inline strings and no shared-string part: the tools add one.
  std::vector<std::string> changed = ChangedParts(path("lib0.xlsx"), path("lib.xlsx"));
  // Asks for this part only, since which others change depends on how the installed library stores
  // its strings. The sheet that was not named must stay untouched.
  EXPECT_THAT(changed, ::testing::IsSupersetOf({"xl/worksheets/sheet2.xml"}));
  EXPECT_THAT(changed, Not(::testing::Contains("xl/worksheets/sheet1.xml")));
  // The library's own list style and table are still there, and the added table follows as a
  // second one with a single cell.
  EXPECT_EQ(Python(kDocxReader, path("lib.docx")),
            "P|Heading 1|Made by docx/None/None/None/None/None\nP|List Number|first item/None/None/None/None/None\n"
            "T|c1|\nT|t2\n");
  // The numbers 2 and 3.5 and the formula keep their kinds, while the new cell is a string.
  EXPECT_EQ(Python(kXlsxReader, path("lib.xlsx")),
            "S|Data\nR|A1='h1'|B1=2\nR|A2=3.5|B2='=A2*2'\nS|More\nR|A1='m'\n");
}

// LibreOffice without its window converts each written file to PDF; the PDF's text
// shows what it read.
class LibreOffice {
 public:
  // Both programs are needed, one to convert the file and the other to get the text out of the
  // PDF.
  static bool Available() { return base::ProgramExists("soffice") && base::ProgramExists("pdftotext"); }

  explicit LibreOffice(const fs::path& dir) : dir_(dir) {}

  // Converts the file to `format` ("pdf", "pptx") in `out`; answers the error text or "".
  std::string Convert(const fs::path& file, std::string_view format, const fs::path& out) const {
    fs::create_directories(out);
    // A profile inside the test folder keeps the run apart from the user's settings and from a
    // LibreOffice that is already open, which would hold the lock on the usual profile.
    auto r = base::RunProcess(base::Ctx::Background(),
                              {.args = {"soffice", "-env:UserInstallation=file://" + (dir_ / "lo-profile").string(),
                                        "--headless", "--norestore", "--convert-to", std::string(format), "--outdir",
                                        out.string(), file.string()},
                               .limit = 180s});
    if (!r) return r.error().message();
    if (!r->Succeeded()) return "soffice failed: " + r->error_output;
    fs::path made = out / file.filename().replace_extension(format);
    // A good exit alone is not taken as proof; the converted file has to be there.
    if (!fs::exists(made)) return "soffice made nothing: " + r->output + r->error_output;
    return "";
  }

  std::string PdfText(const fs::path& file) const {
    // The PDF is named after the file without its extension, so lo.docx and lo.xlsx both become
    // lo.pdf here. Each call must read its PDF before the next one replaces it.
    fs::path out = dir_ / "pdf";
    if (auto err = Convert(file, "pdf", out); !err.empty()) return "<" + err + ">";
    // The final "-" makes pdftotext print the text instead of writing it to a file.
    auto r = base::RunProcess(base::Ctx::Background(),
                              {.args = {"pdftotext", (out / file.filename().replace_extension("pdf")).string(), "-"},
                               .limit = 60s});
    return r && r->Succeeded() ? r->output : "<pdftotext failed>";
  }

 private:
  fs::path dir_;
};

TEST_F(OfficeToolsTest, LibreOfficeOpensEveryWrittenFile) {
  if (!LibreOffice::Available()) GTEST_SKIP() << "LibreOffice (soffice) or pdftotext is not installed";
  LibreOffice lo(dir_.path());
  Ok("office-word__create", "lo.docx",
     R"("elements":[{"type":"paragraph","paragraph":{"type":"heading1","runs":[{"text":"Writer heading"}]}},)"
     R"({"type":"table","table":{"rows":[{"cells":[{"content":[{"type":"paragraph","runs":[{"text":"cell text"}]}]},{"content":[]}]}]}}])");
  Ok("office-excel__create", "lo.xlsx", R"("rows":[{"cells":["calc value","42"]}])");
  Ok("office-powerpoint__create", "lo.pptx", R"("slides":[{"title":"Impress title","items":["first point"]},{"items":["second slide"]}])");
  // The text is searched for and not compared whole, because its line breaks and spacing depend on
  // the page layout.
  EXPECT_THAT(lo.PdfText(dir_ / "lo.docx"), ::testing::AllOf(HasSubstr("Writer heading"), HasSubstr("cell text")));
  EXPECT_THAT(lo.PdfText(dir_ / "lo.xlsx"), ::testing::AllOf(HasSubstr("calc value"), HasSubstr("42")));
  EXPECT_THAT(lo.PdfText(dir_ / "lo.pptx"),
              ::testing::AllOf(HasSubstr("Impress title"), HasSubstr("first point"), HasSubstr("second slide")));

  // A presentation saved by LibreOffice, then updated by the tools.
  ASSERT_EQ(lo.Convert(dir_ / "lo.pptx", "pptx", dir_ / "resaved"), "");
  fs::path resaved = dir_ / "resaved/lo.pptx";
  // Keeps LibreOffice's version as it was, since the update below overwrites the file in place.
  fs::copy_file(resaved, path("resaved0.pptx"));
  auto resp = Run("office-powerpoint__update",
                  fmt::format(R"({{"filename":"{}","slides":[{{"title":"Added later"}}]}})", resaved.string()));
  ASSERT_FALSE(resp.is_error) << resp.content;
  std::vector<std::string> changed = ChangedParts(path("resaved0.pptx"), resaved);
  // The file had two slides, so the new one is slide3 with its relationships beside it. The other
  // three parts change because they have to list it, and both earlier slides keep their bytes.
  EXPECT_THAT(changed, ElementsAre("[Content_Types].xml", "ppt/_rels/presentation.xml.rels", "ppt/presentation.xml",
                                   "ppt/slides/_rels/slide3.xml.rels", "ppt/slides/slide3.xml"));
  auto read = Run("office-powerpoint__read", fmt::format(R"({{"filename":"{}"}})", resaved.string()));
  EXPECT_THAT(read.content, ::testing::AllOf(HasSubstr("Impress title"), HasSubstr("## Slide 3\n\nAdded later")));
  // Closes the circle: LibreOffice must be able to open its own file again after the tool has
  // added to it.
  EXPECT_THAT(lo.PdfText(resaved), ::testing::AllOf(HasSubstr("Impress title"), HasSubstr("Added later")));
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::office
