// What the marketplace services need of the chain: balances, the OTC market's four
// transactions and its order queries. The chain client (blockchain/client.h) implements
// it; the marketplace holds one when the client could be made and works in local-only
// mode otherwise.
//
// Amounts, ids, supplies and balances are base units of the contracts (18 decimals for the
// token, 6 for the stablecoin). An absent (std::nullopt) id, amount or price fails its
// check; absent options fail "transaction options cannot be nil". The transactions are
// returned as submitted, not waited for.
//
// Implementations are safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/with_error.h"
#include "eth/bind.h"
#include "eth/bytes.h"
#include "eth/client.h"
#include "generate/abi/otcmarket/otcmarket.h"

namespace pelto::services {

class BlockchainProvider {
 public:
  using Order = generate::abi::otcmarket::OTCMarketOrder;

  virtual ~BlockchainProvider() = default;

  // Read once when the client connected; absent when it has none.
  virtual std::optional<eth::BigInt> GetChainID() const = 0;
  virtual std::shared_ptr<eth::Client> GetEthClient() const = 0;
  virtual base::Result<eth::BigInt> GetPeltoTokenBalance(const base::Ctx& ctx, const eth::Address& account) = 0;
  virtual base::Result<eth::BigInt> GetUSDTBalance(const base::Ctx& ctx, const eth::Address& account) = 0;
  virtual bool IsConnected() const = 0;
  virtual base::Result<eth::Transaction> MarketplaceBuyOrder(const base::Ctx& ctx, const eth::TransactOpts* opts,
                                                             const std::optional<eth::BigInt>& order_id) = 0;
  virtual base::Result<eth::Transaction> MarketplaceBuyOrderPartial(const base::Ctx& ctx,
                                                                    const eth::TransactOpts* opts,
                                                                    const std::optional<eth::BigInt>& order_id,
                                                                    const std::optional<eth::BigInt>& amount) = 0;
  virtual base::Result<eth::Transaction> MarketplaceCancelOrder(const base::Ctx& ctx, const eth::TransactOpts* opts,
                                                                const std::optional<eth::BigInt>& order_id) = 0;
  virtual base::Result<eth::Transaction> MarketplaceCreateOrder(const base::Ctx& ctx, const eth::TransactOpts* opts,
                                                                const std::optional<eth::BigInt>& token_amount,
                                                                const std::optional<eth::BigInt>& price) = 0;
  // Absent offset: 0; absent limit: 100.
  virtual base::Result<std::vector<Order>> MarketplaceGetActiveOrders(const base::Ctx& ctx,
                                                                      const std::optional<eth::BigInt>& offset,
                                                                      const std::optional<eth::BigInt>& limit) = 0;
  // On failure the all-zero record beside the error.
  virtual base::WithError<Order> MarketplaceGetOrder(const base::Ctx& ctx,
                                                     const std::optional<eth::BigInt>& order_id) = 0;
  virtual base::Result<std::vector<Order>> MarketplaceGetOrders(const base::Ctx& ctx,
                                                                const std::vector<eth::BigInt>& order_ids) = 0;
  virtual base::Result<std::vector<Order>> MarketplaceGetOrdersBySeller(const base::Ctx& ctx,
                                                                        const eth::Address& seller,
                                                                        const std::optional<eth::BigInt>& offset,
                                                                        const std::optional<eth::BigInt>& limit) = 0;
  virtual base::Result<eth::BigInt> MarketplaceGetOrdersCount(const base::Ctx& ctx) = 0;
  // No error exactly when the seller's token balance covers `amount`.
  virtual base::Status ValidateOrderCreationBalance(const base::Ctx& ctx, const eth::Address& seller,
                                                    const eth::BigInt& amount) = 0;
  // No error exactly when the buyer's stablecoin balance covers `amount`.
  virtual base::Status ValidateTradeBalance(const base::Ctx& ctx, const eth::Address& buyer,
                                            const eth::BigInt& amount) = 0;
};

}  // namespace pelto::services
