// A log record as nodes report it, shared by the ABI decoder, the JSON-RPC client and
// bound contracts.
#pragma once

#include <cstdint>
#include <vector>

#include "eth/fixed_bytes.h"

namespace pelto::eth {

struct Log {
  Address address{};           // the contract that emitted it
  std::vector<Hash> topics{};  // the event id first, unless the event is anonymous
  Bytes data{};
  std::uint64_t block_number = 0;
  Hash tx_hash{};
  std::uint64_t tx_index = 0;
  Hash block_hash{};
  std::uint64_t block_timestamp = 0;  // 0 when the node does not report it
  std::uint64_t index = 0;            // position in the block
  bool removed = false;               // dropped by a chain reorganisation

  friend bool operator==(const Log&, const Log&) = default;
};

}  // namespace pelto::eth
