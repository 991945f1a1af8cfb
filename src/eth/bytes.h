// Integers of the Ethereum data model, and (through eth/fixed_bytes.h) its fixed-size
// values and byte strings. Faces that need only addresses, hashes and bytes include
// eth/fixed_bytes.h instead.
//
// U256 (eth/u256.h) is checked, so arithmetic that leaves 0 .. 2^256 - 1 throws (a
// programming fault, never a silent wrap); BigInt (eth/big_int.h) is a signed integer of any
// size. Neither face includes Boost. Values that come from outside go through the
// Result-returning parsers and the Checked* helpers below, which fail instead.
//
// Texts: a quantity is "0x" and lower-case digits without leading zeros ("0x0" for zero),
// as JSON-RPC writes numbers.
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/big_int.h"
#include "eth/fixed_bytes.h"
#include "eth/u256.h"

namespace pelto::eth {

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
