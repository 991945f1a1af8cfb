/*
 * Forwards both supply queries to a chain client whose ownership it shares, so the client lives at
 * least as long as the querier. The client must not be null, because each query dereferences it.
 */
#include "blockchain/supply.h"

#include <utility>

namespace pelto::blockchain {
namespace {

class Supply final : public store::SupplyQuerier {
 public:
  explicit Supply(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  base::Result<base::BigInt> GetMaxSupply(const base::Ctx& ctx) override { return client_->GetMaxSupply(ctx); }
  base::Result<base::BigInt> GetTotalSupply(const base::Ctx& ctx) override { return client_->GetTotalSupply(ctx); }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<store::SupplyQuerier> NewSupplyQuerier(std::shared_ptr<Client> client) {
  return std::make_shared<Supply>(std::move(client));
}

}  // namespace pelto::blockchain
