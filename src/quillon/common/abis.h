// The ABIs of the project's own contracts, by contract name (the binding types of
// src/generate/abi/contracts.txt: "PeltoToken", "OTCMarket", ...). Each value is the
// contract's full ABI as a pretty-printed JSON array, the same text the bindings are
// generated from.
//
// Built into the program; never changes, safe from any thread.
#pragma once

#include <map>
#include <string>

namespace pelto::quillon::common {

const std::map<std::string, std::string>& ProjectABIs();

}  // namespace pelto::quillon::common
