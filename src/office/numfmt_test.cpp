/*
 * Runs number-format cases from testdata files and compares the rendered text exactly. Rows loads
 * a case file, Number turns its value column into a double, and each test loops over the rows,
 * with `row.where` naming the failing one. Both tests pin the row count, so adding a case also
 * means updating the count.
 */
#include "office/numfmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testkit/case_file.h"

namespace pelto::office {
namespace {

// A failed read is recorded as a test failure and yields no rows, so the caller's row-count check
// fails too instead of its loop passing on nothing.
std::vector<testkit::CaseRow> Rows(const std::string& name) {
  auto rows = testkit::ReadCaseFile(std::string(PELTO_TESTDATA_DIR) + "/numfmt/" + name);
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<testkit::CaseRow>{};
}

double Number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// testdata/numfmt/formats.cases: value, code, text shown, and "1904" for that date system.
TEST(NumberFormat, RendersCodesAsASpreadsheetShowsThem) {
  const auto rows = Rows("formats.cases");
  EXPECT_EQ(rows.size(), 78u) << "a row of formats.cases went missing or was added without counting";
  for (const auto& row : rows) {
    ASSERT_TRUE(row.size() == 3 || (row.size() == 4 && row[3] == "1904")) << row.where;
    const bool date1904 = row.size() == 4;
    EXPECT_EQ(FormatNumber(Number(row[0]), row[1], date1904), row[2]) << row.where << ": " << row[0] << " with "
                                                                      << row[1] << (date1904 ? " (1904)" : "");
  }
}

// testdata/numfmt/builtin_ids.cases: id, value, text shown.
TEST(NumberFormat, BuiltinIdsRenderThroughTheirCodes) {
  const auto rows = Rows("builtin_ids.cases");
  EXPECT_EQ(rows.size(), 15u) << "a row of builtin_ids.cases went missing or was added without counting";
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u) << row.where;
    EXPECT_EQ(FormatNumber(Number(row[1]), BuiltinNumberFormat(std::atoi(row[0].c_str()))), row[2]) << row.where;
  }
  EXPECT_EQ(BuiltinNumberFormat(5), "");  // currency ids depend on the locale: no fixed code
}

}  // namespace
}  // namespace pelto::office
