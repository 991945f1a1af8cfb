// The chain client as the rewards ledger's supply source (store::SupplyQuerier), so that the
// client's face does not depend on the store's.
#pragma once

#include <memory>

#include "blockchain/client.h"
#include "store/supply_querier.h"

namespace pelto::blockchain {

// Answers with the client's GetMaxSupply / GetTotalSupply, errors as they are. Safe for
// concurrent use, as the client is.
std::shared_ptr<store::SupplyQuerier> NewSupplyQuerier(std::shared_ptr<Client> client);

}  // namespace pelto::blockchain
