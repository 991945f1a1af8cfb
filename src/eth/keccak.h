// Keccak-256 as Ethereum uses it: the original Keccak padding (0x01), which differs from the
// standardised SHA3-256 (0x06). Every hash in the toolkit goes through here.
#pragma once

#include <string_view>

#include "eth/fixed_bytes.h"

namespace pelto::eth {

Hash Keccak256(ByteView data);
Hash Keccak256(std::string_view text);
// The hash of several pieces in order, without joining them first.
Hash Keccak256(std::initializer_list<ByteView> pieces);

}  // namespace pelto::eth
