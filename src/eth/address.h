// Addresses: derivation from a public key, EIP-55 checksums, and two parsers.
//
// ParseAddress is the one to use for anything a user or a file supplies: it accepts only
// "0x"/"0X" with exactly 40 hex digits, and mixed case must carry a valid EIP-55 checksum.
// AddressFromHexLenient and HashFromHexLenient never fail; they exist for callers whose
// contract is "convert without validation" and must not be used where a typo can send funds
// to the wrong place.
#pragma once

#include <string>
#include <string_view>

#include "eth/fixed_bytes.h"

namespace pelto::eth {

// The last 20 bytes of the Keccak-256 of the 64-byte uncompressed public key (x || y).
Address AddressFromPublicKey(const std::array<std::uint8_t, 64>& xy);

// "0x" and 40 hex digits in EIP-55 mixed case.
std::string ChecksumHex(const Address& address);

base::Result<Address> ParseAddress(std::string_view text);
// True when ParseAddress would accept the text.
bool IsValidAddress(std::string_view text);

// Optional "0x"/"0X"; an odd digit count gets a leading zero; decoding stops at the first
// pair holding a non-hex character; the last 20 (32) bytes are kept and a shorter value is
// padded with zeros on the left.
Address AddressFromHexLenient(std::string_view text);
Hash HashFromHexLenient(std::string_view text);

}  // namespace pelto::eth
