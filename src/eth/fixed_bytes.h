// Fixed-size values and byte strings of the Ethereum data model: Address (20 bytes),
// Hash (32 bytes) and hex data.
//
// Kept apart from the integers (eth/bytes.h) so that faces which carry only addresses,
// hashes and bytes do not put Boost.Multiprecision in front of every unit that includes
// them (about 2 s of compile time a unit). Defined in bytes.cpp with the quantities: they
// share the hex digit parsing.
//
// Texts: hex data is "0x" and lower-case digit pairs.
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace pelto::eth {

using base::Bytes;
using ByteView = std::span<const std::uint8_t>;

template <std::size_t N>
struct FixedBytes {
  std::array<std::uint8_t, N> bytes{};

  static constexpr std::size_t size() { return N; }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
  ByteView view() const { return {bytes.data(), N}; }
  bool IsZero() const {
    for (auto b : bytes)
      if (b != 0) return false;
    return true;
  }
  // "0x" and 2N lower-case hex digits.
  std::string Hex() const;
  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

struct Address : FixedBytes<20> {};
struct Hash : FixedBytes<32> {};

// "0x" and two lower-case digits per byte ("0x" for no bytes).
std::string HexData(ByteView data);
// Hex data as JSON-RPC sends it: "0x" (or "0X") and an even number of digits of either case.
base::Result<Bytes> ParseHexData(std::string_view text);
// Exactly 32 bytes of hex data.
base::Result<Hash> ParseHash(std::string_view text);

}  // namespace pelto::eth
