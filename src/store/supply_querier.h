// Where the ledger reads the token's supply: the chain client implements it, and the
// ledger is given one once that client exists (it has none before, and none for good
// when the client cannot be made). Amounts are in the token's smallest unit.
// Implementations are safe for concurrent use.
#pragma once

#include "base/big_int.h"
#include "base/ctx.h"
#include "base/error.h"

namespace pelto::store {

class SupplyQuerier {
 public:
  virtual ~SupplyQuerier() = default;
  // The token's cap.
  virtual base::Result<base::BigInt> GetMaxSupply(const base::Ctx& ctx) = 0;
  // The tokens minted so far.
  virtual base::Result<base::BigInt> GetTotalSupply(const base::Ctx& ctx) = 0;
};

}  // namespace pelto::store
