// RLP decoding accepts the canonical encoding only, so whatever decodes encodes back to
// the very same bytes.
#include "eth/rlp.h"
#include "fuzz_target.h"

namespace rlp = pelto::eth::rlp;

PELTO_FUZZ_TARGET(rlp) {
  pelto::eth::ByteView data(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto item = rlp::Decode(data);
  if (!item) return;
  pelto::eth::Bytes again = rlp::Encode(*item);
  PELTO_FUZZ_CHECK(again.size() == input.size() && std::equal(again.begin(), again.end(), data.begin()));
  if (!item->is_list) {
    (void)rlp::AsUint(*item);
    (void)rlp::AsU64(*item);
  }
}
