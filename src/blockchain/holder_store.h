// The holder records of the rewards ledger, as the holder registry reads and writes them:
// "holder:" followed by the address, one JSON record each. The ledger's store implements
// it; testing/fake_holder_store.h stands in for it in tests.
//
// Failures carry the store's texts: "failed to write holder data to KV: %w",
// "failed to get holder data from KV: %w" (a missing key's cause reads "key not found"),
// "failed to delete holder data from KV: %w", "failed to list holder keys: %w",
// "failed to count holders: %w".
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::blockchain {

struct HolderInfo {
  std::string Address{};        // the checksummed address
  std::int64_t LastSeen = 0;    // Unix seconds of the last registration
  std::string Source{};         // what the last registration gave ("desktop")
  std::int64_t Registered = 0;  // Unix seconds of the first registration
};
PELTO_JSON(HolderInfo, PELTO_FIELD(Address, "address"), PELTO_FIELD(LastSeen, "lastSeen"),
           PELTO_FIELD(Source, "source"), PELTO_FIELD(Registered, "registered"))

class HolderStore {
 public:
  virtual ~HolderStore() = default;
  virtual base::Status SaveHolder(const base::Ctx& ctx, std::string_view address, const HolderInfo& info) = 0;
  virtual base::Result<HolderInfo> GetHolder(const base::Ctx& ctx, std::string_view address) = 0;
  virtual base::Status DeleteHolder(const base::Ctx& ctx, std::string_view address) = 0;
  // In listing order; none (not an empty list) when there are no holders.
  virtual base::Result<std::optional<std::vector<HolderInfo>>> ListHolders(const base::Ctx& ctx) = 0;
  virtual base::Result<std::int64_t> GetHolderCount(const base::Ctx& ctx) = 0;
};

}  // namespace pelto::blockchain
