// The JSON parser: any bytes either parse or fail with an error; what parses is written by
// the one writer and reads back as the same value.
#include "base/json.h"
#include "fuzz_target.h"

using pelto::base::Json;

PELTO_FUZZ_TARGET(json) {
  auto parsed = pelto::base::ParseJson(input);
  if (!parsed) {
    PELTO_FUZZ_CHECK(!parsed.error().message().empty());
    return;
  }
  std::string text = pelto::base::Dump(*parsed);
  auto again = pelto::base::ParseJson(text);
  PELTO_FUZZ_CHECK(again.has_value());
  PELTO_FUZZ_CHECK(*again == *parsed);
  (void)pelto::base::Dump(pelto::base::SortKeys(*parsed), {.escape_html = true, .indent = 2});
}
