// Which wallet addresses hold or have held the token, kept in the rewards ledger's holder
// records (holder_store.h) under the checksummed address. The registry keeps no state of
// its own; registering reads, changes and writes one record with no compare step, so two
// registrations of one address at the same moment may both create it (the later write
// wins).
//
// Safe for concurrent use as far as its store is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "blockchain/holder_store.h"
#include "eth/fixed_bytes.h"

namespace pelto::blockchain {

class HolderRegistry {
 public:
  // `clock` must outlive the registry.
  explicit HolderRegistry(std::shared_ptr<HolderStore> store, const base::TimeSource* clock = &base::SystemTime())
      : store_(std::move(store)), clock_(clock) {}

  // A new holder is saved with both times now ("failed to register holder: %w"); a known
  // one gets LastSeen and Source updated, Registered kept. A read failure that is not a
  // missing record fails with "failed to check existing holder: %w".
  base::Status RegisterHolder(const base::Ctx& ctx, const eth::Address& address, std::string_view source);
  // In the ledger's listing order ("failed to list holders: %w").
  base::Result<std::vector<eth::Address>> GetAllHolders(const base::Ctx& ctx);
  base::Result<HolderInfo> GetHolderInfo(const base::Ctx& ctx, const eth::Address& address);
  base::Result<std::int64_t> GetHolderCount(const base::Ctx& ctx);
  base::Status RemoveHolder(const base::Ctx& ctx, const eth::Address& address);
  // The records as a JSON array indented by two spaces; "null" when there are none.
  base::Result<std::string> ExportHolders(const base::Ctx& ctx);

 private:
  std::shared_ptr<HolderStore> store_;
  const base::TimeSource* clock_;
};

std::shared_ptr<HolderRegistry> NewHolderRegistry(std::shared_ptr<HolderStore> store);

}  // namespace pelto::blockchain
