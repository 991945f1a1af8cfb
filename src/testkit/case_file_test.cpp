/*
 * Checks the case table parser on strings held in memory, then the reader on files written to a
 * temporary directory. Accepted lines are compared by their field texts and malformed ones by the
 * exact message, so rewording a parser error breaks these tests.
 */
#include "testkit/case_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_dir.h"

namespace pelto::testkit {
namespace {

std::vector<std::string> Texts(const std::vector<CaseField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.text);
  return out;
}

TEST(CaseFile, FieldsAreBareWordsOrStringLiterals) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {.line = "1.5  \"0.00\"\t\"1.50\"", .want = {"1.5", "0.00", "1.50"}},
      {.line = R"("a b # c" -)", .want = {"a b # c", "-"}},
      {.line = R"("" "x")", .want = {"", "x"}},
      {.line = R"("\n\t\r\"\'\\\?")", .want = {"\n\t\r\"'\\?"}},
      {.line = R"("caf\xc3\xA9")", .want = {"caf\xc3\xa9"}},
      {.line = "\"trailing  \"  ", .want = {"trailing  "}},
  };
  for (const auto& c : cases) {
    auto fields = ParseCaseLine(c.line);
    ASSERT_TRUE(fields) << c.line << ": " << fields.error().message();
    EXPECT_EQ(Texts(*fields), c.want) << c.line;
  }
  auto none = ParseCaseLine(R"(- "-")");
  ASSERT_TRUE(none);
  // Both fields have the text -, so the quoted flag alone tells them apart.
  EXPECT_TRUE((*none)[0].none());
  EXPECT_FALSE((*none)[1].none());
  // The input is the four characters quote, backslash, 0, quote. Comparing with a string of length
  // one shows that the zero byte is kept and does not cut the text short.
  EXPECT_EQ(std::string(ParseCaseLine(std::string("\"\\0\"", 4))->at(0).text), std::string(1, '\0'));
}

TEST(CaseFile, MalformedLinesAreRefused) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {.line = "a \"open", .error = "unterminated string in field 2"},
      {.line = R"("\q")", .error = "unknown escape \\q"},
      {.line = R"("\x4")", .error = "\\x takes two hexadecimal digits"},
      {.line = R"("a"b)", .error = "a string must be followed by a blank"},
      {.line = "\"a\\", .error = "a line may not end in a backslash"},
  };
  for (const auto& c : cases) {
    auto fields = ParseCaseLine(c.line);
    ASSERT_FALSE(fields) << c.line;
    EXPECT_EQ(fields.error().message(), c.error) << c.line;
  }
}

TEST(CaseFile, ReadsRowsAndSkipsCommentsAndBlankLines) {
  TempDir dir;
  std::ofstream(dir / "t.cases") << "# a comment\n\n  1 \"one\"\n   # indented comment\n2 \"two\"\n";
  auto rows = ReadCaseFile(dir / "t.cases");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].where, "t.cases:3");
  EXPECT_EQ((*rows)[0][1], "one");
  EXPECT_EQ((*rows)[1].where, "t.cases:5");
  EXPECT_EQ((*rows)[1].size(), 2u);

  std::ofstream(dir / "bad.cases") << "1 \"ok\"\n2 \"open\n";
  // The good first row does not save the read: the bad second line fails it as a whole.
  auto bad = ReadCaseFile(dir / "bad.cases");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad.cases:2: unterminated string in field 2");
  auto missing = ReadCaseFile(dir / "none.cases");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("cannot read case file"), std::string::npos);
}

}  // namespace
}  // namespace pelto::testkit
