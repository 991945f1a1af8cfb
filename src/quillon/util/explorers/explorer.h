// What a network's block explorer answers: a contract's verified ABI and a gas price.
// The clients are in explorers.h; readers hold a network through this interface.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::quillon::util::explorers {

class BlockExplorer {
 public:
  virtual ~BlockExplorer() = default;
  // The contract's ABI as JSON text.
  virtual base::Result<std::string> GetABIString(std::string_view address) = 0;
  // A gas price in gwei.
  virtual base::Result<double> RecommendedGasPrice() = 0;
};

}  // namespace pelto::quillon::util::explorers
