// Mends the JSON that models write, so that a growing prefix of a streamed answer
// already yields a value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::orvane::schema {

// Returns well-formed JSON text for the first JSON value in `text`, or an error when
// there is none. Repairs, in order of need:
//   - a Markdown code fence around the document (```json ... ```), and prose before the
//     first "{" or "[" when the text does not start with a value;
//   - a document cut off anywhere: open strings are closed, a cut escape is dropped,
//     open arrays and objects are closed, a member whose key or value was cut is
//     dropped, a cut literal (tru, fals, nul) is completed, a cut number (1., 1e, -)
//     is trimmed to what it already says;
//   - trailing and doubled commas, a missing comma between members or items;
//   - raw control characters inside strings (escaped), unknown escapes (kept as text),
//     single-quoted strings, unquoted keys, and True/False/None;
//   - anything after the first complete value is dropped.
base::Result<std::string> RepairJson(std::string_view text);

}  // namespace pelto::orvane::schema
