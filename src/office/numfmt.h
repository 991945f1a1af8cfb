// Spreadsheet number formats: the display text of a number under a format code.
//
// Codes follow the spreadsheet grammar: up to four ";"-separated sections (positive,
// negative, zero, text) or sections chosen by "[<100]"-style conditions; digit
// placeholders 0 # ?, a thousands separator, scaling commas, percent, exponents (E+ E-),
// fractions (# ?/? and fixed denominators such as ?/16), quoted and escaped literals,
// "_x" spaces, "*x" fills (dropped), colours and locales (ignored), currency tags
// ("[$€-407]" writes €), and dates and times: y m d h s, month and day names, AM/PM and
// A/P, fractions of seconds and elapsed [h] [m] [s]. Rounding is half away from zero on
// the number's first 15 significant digits, as spreadsheets store them.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace pelto::office {

// The code of a built-in format id (0 "General", 9 "0%", 14 "mm-dd-yy", ...), or "" for
// ids without a fixed code.
std::string_view BuiltinNumberFormat(int id);

// The display text of `value` under `code`. Date serials count days from 1899-12-30 (with
// the 1900 leap-year quirk: serial 60 is 29 February 1900) or, when `date1904`, from
// 1904-01-01. Dates outside 0 .. 9999-12-31 and codes that show no number fall back to
// "General".
std::string FormatNumber(double value, std::string_view code, bool date1904 = false);

// "General": integers as they are, other numbers with up to 15 significant digits and
// no trailing zeros, exponent form ("1.5E+20") from 1e15 and below 1e-9.
std::string FormatGeneral(double value);

}  // namespace pelto::office
