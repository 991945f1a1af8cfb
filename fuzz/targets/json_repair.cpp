// The repair of model-written JSON: whatever it answers is JSON that the parser reads, and
// mending it again changes nothing.
#include "base/json.h"
#include "fuzz_target.h"
#include "orvane/schema/repair.h"

PELTO_FUZZ_TARGET(json_repair) {
  auto repaired = pelto::orvane::schema::RepairJson(input);
  if (!repaired) return;
  auto parsed = pelto::base::ParseJson(*repaired);
  PELTO_FUZZ_CHECK(parsed.has_value());
  auto twice = pelto::orvane::schema::RepairJson(*repaired);
  PELTO_FUZZ_CHECK(twice.has_value());
  auto reparsed = pelto::base::ParseJson(*twice);
  PELTO_FUZZ_CHECK(reparsed.has_value() && *reparsed == *parsed);
}
