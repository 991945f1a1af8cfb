// Fixed-size values, byte strings and integers of the Ethereum data model.
//
// Address (20 bytes) and Hash (32 bytes) are plain values. Integers are Boost
// Multiprecision numbers: U256 is checked, so arithmetic that leaves 0 .. 2^256 - 1 throws
// (a programming fault, never a silent wrap); values that come from outside go through the
// Result-returning parsers and the Checked* helpers below, which fail instead.
//
// Texts: hex data is "0x" and lower-case digit pairs; a quantity is "0x" and lower-case
// digits without leading zeros ("0x0" for zero), as JSON-RPC writes numbers.
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/encoding.h"
#include "base/error.h"

namespace pelto::eth {

using base::Bytes;
using ByteView = std::span<const std::uint8_t>;

using U256 = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    256, 256, boost::multiprecision::unsigned_magnitude, boost::multiprecision::checked, void>>;
using BigInt = boost::multiprecision::cpp_int;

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

// Quantities.
std::string Quantity(const U256& value);
std::string Quantity(std::uint64_t value);
// Strict: "0x", at least one digit, no leading zero except "0x0", at most 2^256 - 1.
base::Result<U256> ParseQuantity(std::string_view text);
base::Result<std::uint64_t> ParseQuantityU64(std::string_view text);

// Big-endian bytes without leading zeros (empty for zero), and back. FromBigEndian fails
// past 32 bytes of significant value.
Bytes ToBigEndian(const U256& value);
std::array<std::uint8_t, 32> ToBytes32(const U256& value);
base::Result<U256> FromBigEndian(ByteView bytes);

// A decimal text ("0" .. "115792...935"), optional surrounding nothing: digits only.
base::Result<U256> ParseDecimal(std::string_view text);

// Range checks between the integer kinds, and arithmetic that reports overflow instead of
// throwing.
base::Result<U256> ToU256(const BigInt& value);
base::Result<std::uint64_t> ToU64(const U256& value);
base::Result<U256> CheckedAdd(const U256& a, const U256& b);
base::Result<U256> CheckedSub(const U256& a, const U256& b);
base::Result<U256> CheckedMul(const U256& a, const U256& b);

inline const U256 kMaxU256 = ~U256(0);

}  // namespace pelto::eth
