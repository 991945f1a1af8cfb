// Signed-transaction decoding (legacy and typed envelopes): a transaction that decodes
// encodes back to the same bytes, and reading its sender and JSON form never fails hard.
#include "eth/transaction.h"
#include "fuzz_target.h"

namespace eth = pelto::eth;

PELTO_FUZZ_TARGET(transaction) {
  eth::ByteView raw(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto tx = eth::DecodeSigned(raw);
  if (!tx) return;
  auto again = eth::EncodeSigned(*tx);
  PELTO_FUZZ_CHECK(again.has_value());
  PELTO_FUZZ_CHECK(again->size() == raw.size() && std::equal(again->begin(), again->end(), raw.begin()));
  (void)eth::RecoverSender(*tx);
  auto j = eth::TransactionToJson(*tx);
  (void)eth::TransactionFromJson(j);
}
