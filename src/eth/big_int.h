// The toolkit's integer of any size (ABI values, the bindings' integer fields): base's BigInt,
// under the toolkit's name.
#pragma once

#include "base/big_int.h"
#include "eth/u256.h"

namespace pelto::eth {

using BigInt = base::BigInt;

}  // namespace pelto::eth
