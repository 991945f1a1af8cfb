#include "office/numfmt.h"

#include <gtest/gtest.h>

namespace pelto::office {
namespace {

struct Case {
  double value;
  const char* code;
  const char* want;
  bool date1904 = false;
};

// Display texts as a spreadsheet shows them.
const Case kCases[] = {
    // General: integers as they are, 15 significant digits, exponent form at the ends.
    {0, "General", "0"},
    {1234.5, "General", "1234.5"},
    {0.1 + 0.2, "General", "0.3"},
    {1.0 / 3, "General", "0.333333333333333"},
    {-42, "General", "-42"},
    {1e20, "General", "1E+20"},
    {123456789012345678.0, "General", "1.23456789012346E+17"},
    {1.5e-10, "General", "1.5E-10"},
    {12, "@", "12"},
    // Digit placeholders, rounding half away from zero on the stored digits.
    {2.5, "0", "3"},
    {-2.5, "0", "-3"},
    {2.675, "0.00", "2.68"},
    {0, "0.00", "0.00"},
    {0.5, "#.##", ".5"},
    {1.2, "0.0#", "1.2"},
    {1.234, "0.0#", "1.23"},
    {42, "00000", "00042"},
    {123456789, "000-00-0000", "123-45-6789"},
    {5, "\"Total: \"0", "Total: 5"},
    // Thousands separators and scaling.
    {1234567, "#,##0", "1,234,567"},
    {-1234.5, "#,##0.00", "-1,234.50"},
    {0, "#,##0", "0"},
    {999.5, "#,##0", "1,000"},
    {1234567, "#,##0,", "1,235"},
    {1234567, "0.0,,", "1.2"},
    // Percent and exponents.
    {0.256, "0%", "26%"},
    {0.5, "0.00%", "50.00%"},
    {12345, "0.00E+00", "1.23E+04"},
    {0.000123, "0.00E+00", "1.23E-04"},
    {99999, "0.00E+00", "1.00E+05"},
    {12345, "##0.0E+0", "12.3E+3"},
    // Sections, conditions, literals, currency tags.
    {-1234, "#,##0 ;(#,##0)", "(1,234)"},
    {1234, "#,##0 ;(#,##0)", "1,234 "},
    {0, "0.00;-0.00;\"zero\"", "zero"},
    {-3, "0.00;[Red]\"minus \"0.00", "minus 3.00"},
    {5, "0_);(0)", "5 "},
    {150, "[>=100]\"big\";\"small\"", "big"},
    {5, "[>=100]\"big\";\"small\"", "small"},
    {1234.5, "$#,##0.00", "$1,234.50"},
    {5, "[$€-407] #,##0.00", "€ 5.00"},
    {5, "[$-409]0.0", "5.0"},
    {7, "**0", "7"},
    // Fractions.
    {1.5, "# ?/?", "1 1/2"},
    {0.5, "# ?/?", " 1/2"},
    {2.25, "# ?\?/?\?", "2  1/4 "},  // numerator right-aligned, denominator left-aligned
    {0.3333, "# ?/?", " 1/3"},
    {1.3125, "# ?/16", "1 5/16"},
    // Dates in the 1900 system, with its 29 February.
    {45000, "yyyy-mm-dd", "2023-03-15"},
    {45000, "mm-dd-yy", "03-15-23"},
    {45000, "d-mmm-yy", "15-Mar-23"},
    {45000, "dddd, mmmm d, yyyy", "Wednesday, March 15, 2023"},
    {45000, "ddd mmmmm", "Wed M"},
    {45000, "mmm-yy", "Mar-23"},
    {45000.25, "m/d/yy h:mm", "3/15/23 6:00"},
    {1, "yyyy-mm-dd", "1900-01-01"},
    {59, "yyyy-mm-dd", "1900-02-28"},
    {60, "yyyy-mm-dd", "1900-02-29"},
    {61, "yyyy-mm-dd", "1900-03-01"},
    {0, "yyyy-mm-dd", "1900-01-00"},
    {-1, "yyyy-mm-dd", "-1"},
    {3e6, "yyyy-mm-dd", "3000000"},
    // The 1904 system.
    {0, "yyyy-mm-dd", "1904-01-01", true},
    {43538, "yyyy-mm-dd", "2023-03-15", true},
    // Times: 12-hour forms, minutes beside hours and seconds, rounding, elapsed time.
    {0.5, "h:mm AM/PM", "12:00 PM"},
    {0.25, "h am/pm", "6 am"},
    {0.75, "h:mm a/p", "6:00 p"},
    {0.75, "h:mm:ss", "18:00:00"},
    {150.0 / 86400, "mm:ss", "02:30"},
    {0.999999, "h:mm:ss", "0:00:00"},
    {0.5 + 1.25 / 86400, "hh:mm:ss.00", "12:00:01.25"},
    {1.5, "[h]:mm", "36:00"},
    {1.5, "[mm]", "2160"},
    {45000.5, "yyyy-mm-dd hh:mm", "2023-03-15 12:00"},
    // More decimal holders than rounding keeps (30): zeros past them, not a read past
    // the digits.
    {1.5, "0.0000000000000000000000000000000000000000", "1.5000000000000000000000000000000000000000"},
    {1.5, "0.########################################", "1.5"},
    // A fraction whose numerator would not fit 64 bits renders as General.
    {1e20, "?/?", "1E+20"},
    {1e20, "#/100", "1E+20"},
    {-1e20, "?/?", "-1E+20"},
};

TEST(NumberFormat, RendersCodesAsASpreadsheetShowsThem) {
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatNumber(c.value, c.code, c.date1904), c.want) << c.value << " with " << c.code << (c.date1904 ? " (1904)" : "");
  }
}

TEST(NumberFormat, BuiltinIdsRenderThroughTheirCodes) {
  struct Builtin {
    int id;
    double value;
    const char* want;
  };
  const Builtin cases[] = {
      {0, 3.5, "3.5"},        {1, 3.5, "4"},           {2, 3.5, "3.50"},     {3, 12345, "12,345"},
      {4, 12345, "12,345.00"}, {9, 0.125, "13%"},      {10, 0.125, "12.50%"}, {11, 1500, "1.50E+03"},
      {14, 45000, "03-15-23"}, {15, 45000, "15-Mar-23"}, {18, 0.5, "12:00 PM"}, {20, 0.5, "12:00"},
      {22, 45000.5, "3/15/23 12:00"}, {46, 1.25, "30:00:00"}, {49, 7, "7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.value, BuiltinNumberFormat(c.id)), c.want) << "id " << c.id;
  }
  EXPECT_EQ(BuiltinNumberFormat(5), "");  // currency ids depend on the locale: no fixed code
}

}  // namespace
}  // namespace pelto::office
