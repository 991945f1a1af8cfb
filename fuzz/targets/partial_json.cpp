// The streamed partial-object parser: fed in pieces, it answers after every piece what the
// one-shot parse answers for the whole text so far. The first byte picks the piece sizes.
#include <algorithm>

#include "fuzz_target.h"
#include "orvane/schema/partial_json.h"
#include "orvane/schema/schema.h"

namespace schema = pelto::orvane::schema;

PELTO_FUZZ_TARGET(partial_json) {
  // Every piece is checked against a parse of the whole text so far, which costs the
  // square of the length; longer texts add nothing the parser does not already meet.
  if (input.empty() || input.size() > 4096) return;
  unsigned seed = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  schema::PartialJsonParser parser;
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t step = 1 + (seed % 7);
    seed = seed * 1103515245u + 12345u;
    step = std::min(step, input.size() - pos);
    parser.Append(input.substr(pos, step));
    pos += step;
    schema::PartialResult whole = schema::ParsePartialJSON(input.substr(0, pos));
    PELTO_FUZZ_CHECK(parser.State() == whole.state);
    PELTO_FUZZ_CHECK(parser.Value() == whole.value);
    PELTO_FUZZ_CHECK(parser.Error().has_value() == whole.error.has_value());
    if (whole.error) PELTO_FUZZ_CHECK(parser.Error()->message() == whole.error->message());
  }
}
