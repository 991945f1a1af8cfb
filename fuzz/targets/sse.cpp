// The Server-Sent-Events parser: the events do not depend on how the network cut the body.
// The first byte picks the piece sizes; the rest is the body.
#include <algorithm>
#include <vector>

#include "fuzz_target.h"
#include "net/sse.h"

using pelto::net::SseEvent;
using pelto::net::SseParser;

PELTO_FUZZ_TARGET(sse) {
  if (input.empty()) return;
  unsigned seed = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);

  SseParser whole;
  std::vector<SseEvent> expected = whole.Feed(input);
  whole.Finish();

  SseParser pieces;
  std::vector<SseEvent> got;
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t step = std::min<std::size_t>(1 + (seed % 5), input.size() - pos);
    seed = seed * 1103515245u + 12345u;
    pieces.Feed(input.substr(pos, step), got);
    pos += step;
  }
  pieces.Finish();

  PELTO_FUZZ_CHECK(got.size() == expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    PELTO_FUZZ_CHECK(got[i].event == expected[i].event);
    PELTO_FUZZ_CHECK(got[i].data == expected[i].data);
    PELTO_FUZZ_CHECK(got[i].id == expected[i].id);
    PELTO_FUZZ_CHECK(got[i].retry == expected[i].retry);
  }
  PELTO_FUZZ_CHECK(pieces.retry() == whole.retry());
  PELTO_FUZZ_CHECK(pieces.last_event_id() == whole.last_event_id());
}
