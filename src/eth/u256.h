// The 256-bit word of the Ethereum data model: base's U256, under the toolkit's name.
#pragma once

#include "base/u256.h"

namespace pelto::eth {

using U256 = base::U256;

}  // namespace pelto::eth
