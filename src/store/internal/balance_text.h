// The amount texts of balance records, shared by the balance and starter-credit
// operations.
#pragma once

#include <string_view>

#include "base/error.h"
#include "store/kv_store.h"

namespace pelto::store::internal {

// A stored USDT balance: empty is 0, else a non-negative base-10 integer; anything else
// fails with "invalid balance value: %s" so no change is built on a misread amount. The
// token balance follows the same rule.
base::Result<Amount> ParseBalance(std::string_view text);

}  // namespace pelto::store::internal
