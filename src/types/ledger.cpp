/*
 * Converts LedgerTime to and from JSON: set times are written in local time, while unset ones and
 * all reading go through Time's functions.
 */
#include "types/ledger.h"

#include "base/text.h"

namespace pelto::types {

base::Json PeltoToJson(const LedgerTime& t) {
  if (!t.set) return PeltoToJson(Time{});
  return base::FormatRfc3339Local(t.at);
}

base::Status PeltoFromJson(const base::Json& j, LedgerTime& out, std::string_view path) {
  Time parsed;
  PELTO_TRY(PeltoFromJson(j, parsed, path));
  out = LedgerTime{.at = parsed.at, .set = parsed.set};
  return base::Ok();
}

}  // namespace pelto::types
