#include "blockchain/supply.h"

#include <utility>

namespace pelto::blockchain {
namespace {

using boost::multiprecision::cpp_int;

// Through the decimal text: exact, and these are read once in a while.
base::Result<cpp_int> ToCppInt(base::Result<eth::BigInt> v) {
  if (!v) return base::Fail(std::move(v).error());
  return cpp_int(v->str());
}

class Supply final : public store::SupplyQuerier {
 public:
  explicit Supply(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  base::Result<cpp_int> GetMaxSupply(const base::Ctx& ctx) override { return ToCppInt(client_->GetMaxSupply(ctx)); }
  base::Result<cpp_int> GetTotalSupply(const base::Ctx& ctx) override {
    return ToCppInt(client_->GetTotalSupply(ctx));
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<store::SupplyQuerier> NewSupplyQuerier(std::shared_ptr<Client> client) {
  return std::make_shared<Supply>(std::move(client));
}

}  // namespace pelto::blockchain
