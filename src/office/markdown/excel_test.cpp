/*
 * Workbooks, most of them built in memory and one read from the test data, are exported to
 * Markdown and compared as whole texts, so blank lines and cell padding count too. Cells and At
 * write row and cell XML, and the fixture's Convert takes it through the package and workbook
 * readers to the exporter. The base fixture points the configuration at a folder of the test's
 * own, where the images folder is made.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "office/markdown/testing/conversion.h"

namespace pelto::office::markdown {
namespace {

class ExcelExport : public ConversionTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed export
  // is recorded and gives "", so the caller's comparison fails as well.
  std::string Convert(const std::vector<testing::SheetSpec>& sheets, const std::vector<std::string>& shared = {},
                      std::string_view styles = "") {
    auto book = Workbook::FromPackage(PackageOf(testing::Xlsx(sheets, shared, styles)));
    EXPECT_TRUE(book) << book.error().message();
    auto md = ToMarkdownWithImageURLs(*book, "/files");
    EXPECT_TRUE(md) << md.error().message();
    return md.value_or("");
  }
};

// The cells carry no references and land by position, so an empty value must still write a cell:
// without it, "c" in {"a", "", "c"} would move to column 2. Values go into the XML unescaped.
std::string Cells(std::vector<std::string> values) {
  std::string out = "<row>";
  for (const auto& v : values) out += v.empty() ? "<c/>" : fmt::format(R"(<c t="inlineStr"><is><t>{}</t></is></c>)", v);
  return out + "</row>";
}

// A cell at a reference.
std::string At(std::string_view ref, std::string_view v) {
  // The reference is written as given, which lets the cases pass unusable ones. The caller
  // supplies the row element around the cell.
  return fmt::format(R"(<c r="{}" t="inlineStr"><is><t>{}</t></is></c>)", ref, v);
}

TEST_F(ExcelExport, WritesOneTablePerSheet) {
  struct Case {
    const char* what;
    std::string data;
    std::string table;
  };
  // In the sparse sheet, B3 fills column 2, the cell without a reference takes column 3, and A3,
  // which would go back, takes column 4. G2 sets the width of seven. Stored row numbers add no
  // lines: row 5 follows the header directly.
  const Case cases[] = {
      {"no stored rows", "", "*(empty sheet)*"},
      {"an empty header value is named by its column", Cells({"a", "", "c"}) + Cells({"1", "", "3"}),
       "| a | Column 2 | c |\n| --- | --- | --- |\n| 1 |  | 3 |\n"},
      {"the widest row sets the width", Cells({"a"}) + Cells({"1", "2", "3"}) + Cells({"x", "y"}),
       "| a | Column 2 | Column 3 |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n| x | y |  |\n"},
      {"a single row is header and separator", Cells({"only"}), "| only |\n| --- |\n"},
      {"rows without cells are an empty sheet", "<row/><row/><row/>", "*(empty sheet)*"},
      {"values by column letter, skipped columns empty",
       Cells({"h1", "h2", "h3"}) + "<row r=\"5\">" + At("A5", "a") + At("C5", "c") + "</row>",
       "| h1 | h2 | h3 |\n| --- | --- | --- |\n| a |  | c |\n"},
      // A sheet as another program wrote it: the header skips B and E, a row skips
      // columns here and there; the width is the farthest column of any row.
      {"a sparse sheet", "<row r=\"1\">" + At("A1", "Date") + At("C1", "Column 3") + At("D1", "Column 4") + At("F1", "Series") + "</row>" +
           "<row r=\"2\">" + At("A2", "x") + At("D2", "-5") + At("G2", "NA") + "</row>" +
           "<row r=\"3\">" + At("B3", "b") + "<c t=\"inlineStr\"><is><t>after b</t></is></c>" + At("A3", "back") + "</row>",
       "| Date | Column 2 | Column 3 | Column 4 | Column 5 | Series | Column 7 |\n"
       "| --- | --- | --- | --- | --- | --- | --- |\n"
       "| x |  |  | -5 |  |  | NA |\n"
       "|  | b | after b | back |  |  |  |\n"},
      {"lower case and unusable references", Cells({"h1", "h2", "h3"}) + "<row>" + At("b2", "b") + At("2", "next") + At("XFE2", "far") + "</row>",
       "| h1 | h2 | h3 | Column 4 |\n| --- | --- | --- | --- |\n|  | b | next | far |\n"},
      {"trailing empty rows are dropped, inner ones kept",
       Cells({"h"}) + "<row/>" + Cells({"v"}) + "<row/>" + Cells({""}) + "<row r=\"900\"><c r=\"A900\"/></row>",
       "| h |\n| --- |\n|  |\n| v |\n"},
      {"values are not escaped", Cells({"h"}) + Cells({"a|b"}) + Cells({"line\nbreak"}),
       "| h |\n| --- |\n| a|b |\n| line\nbreak |\n"},
  };
  // For the unusable references, b2 is column 2, "2" has no letters and takes column 3, and XFE is
  // column 16385, one past the limit of 16384, so it takes column 4.
  for (const auto& c : cases) {
    EXPECT_EQ(Convert({{"S", c.data}}), "# Excel Spreadsheet\n\n## Sheet: S\n\n" + c.table + "\n\n") << c.what;
  }
}

// Built-in format 9 shows 0.5 as 50%. The sheet name must reach the heading with its & and < as
// plain characters, not as entities.
TEST_F(ExcelExport, WritesSheetsInOrderWithDisplayTexts) {
  const char* styles = R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="9"/></cellXfs>)";
  std::string md = Convert({{"Numbers & <more>", R"(<row><c t="b"><v>1</v></c><c s="1"><v>0.5</v></c></row>)"}, {"Second", ""}}, {},
                           styles);
  // A table ends its last row with a newline and two more follow each sheet, which makes three;
  // the empty sheet text has none of its own.
  EXPECT_EQ(md,
            "# Excel Spreadsheet\n\n"
            "## Sheet: Numbers & <more>\n\n| TRUE | 50% |\n| --- | --- |\n\n\n"
            "## Sheet: Second\n\n*(empty sheet)*\n\n");
  EXPECT_EQ(Convert({}), "# Excel Spreadsheet\n\n");
  EXPECT_TRUE(std::filesystem::is_directory(images()));  // made even though nothing lands there
}

TEST_F(ExcelExport, TheImagesFolderIsTheOnlyError) {
  auto book = Workbook::FromPackage(PackageOf(testing::Xlsx({{"S", ""}})));
  ASSERT_TRUE(book);
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with.
  std::string blocked = (dir_ / "blocked").string();
  testing::WriteFile(blocked, "a file");
  auto md = ToMarkdownWithImages(*book, blocked + "/images");
  ASSERT_FALSE(md);
  EXPECT_TRUE(md.error().message().starts_with("failed to create image directory: ")) << md.error().message();
  // The folder does not exist yet and is made by the export. It lies below dir_, so TearDown
  // removes it.
  auto ok = ToMarkdownWithImages(*book, (dir_ / "elsewhere").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "# Excel Spreadsheet\n\n## Sheet: S\n\n*(empty sheet)*\n\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "elsewhere"));
}

TEST_F(ExcelExport, ConvertsAWorkbookMadeByAnotherProgram) {
  // The macro has to be a string literal, as it is joined to the file name at compile time.
  auto book = Workbook::Open(PELTO_TESTDATA_DIR "/sales.xlsx");
  ASSERT_TRUE(book) << book.error().message();
  // The workbook export ignores the URL base, so an empty one changes nothing.
  auto md = ToMarkdownWithImageURLs(*book, "");
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(*md,
            "# Excel Spreadsheet\n\n"
            "## Sheet: Sales\n\n"
            "| Item | Share | Date | Done |\n| --- | --- | --- | --- |\n"
            "| Apples | 25.0% | 2024-02-29 | TRUE |\n"
            "| Pears | 12.5% | 1999-12-31 | FALSE |\n\n\n"
            "## Sheet: Notes\n\n| Total | 1,234,567.89 |\n| --- | --- |\n\n\n"
            "## Sheet: Empty\n\n*(empty sheet)*\n\n");
}

}  // namespace
}  // namespace pelto::office::markdown
