// The spreadsheet number-format renderer: a workbook's format code applied to a cell's
// value. The first eight bytes are the value (a double's bits, NaN and infinities
// included), the ninth picks the 1904 date system, the rest is the code.
#include <cstring>

#include "fuzz_target.h"
#include "office/numfmt.h"

PELTO_FUZZ_TARGET(number_format) {
  if (input.size() < 9) return;
  double value = 0;
  std::memcpy(&value, input.data(), sizeof value);
  bool date1904 = (input[8] & 1) != 0;
  std::string_view code = input.substr(9);
  (void)pelto::office::FormatNumber(value, code, date1904);
  (void)pelto::office::FormatGeneral(value);
  if (!code.empty()) (void)pelto::office::BuiltinNumberFormat(static_cast<unsigned char>(code[0]));
}
