/*
 * Computes 32-byte Keccak-256 digests with Botan, using a fresh hash state for each call, so calls
 * share nothing.
 */
#include "eth/keccak.h"

#include <botan/keccak.h>

namespace pelto::eth {
namespace {

Hash Finish(Botan::Keccak_1600& k) {
  Hash h;
  k.final(h.data());
  return h;
}

}  // namespace

Hash Keccak256(ByteView data) {
  Botan::Keccak_1600 k(256);
  k.update(data.data(), data.size());
  return Finish(k);
}

Hash Keccak256(std::string_view text) {
  return Keccak256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Hash Keccak256(std::initializer_list<ByteView> pieces) {
  Botan::Keccak_1600 k(256);
  // No separator or length goes in between, so "ab", "c" hashes the same as "abc".
  for (ByteView p : pieces) k.update(p.data(), p.size());
  return Finish(k);
}

}  // namespace pelto::eth
