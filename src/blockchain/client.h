// The chain client: the system's direct line to its three contracts (the token, the OTC
// market and the stablecoin) through one JSON-RPC endpoint. It is the marketplace's
// BlockchainProvider, and through blockchain/supply.h the rewards ledger's supply source.
//
//   auto client = blockchain::NewClient(ctx, url, token, market, stablecoin);
//   auto orders = (*client)->MarketplaceGetActiveOrders(ctx, std::nullopt, std::nullopt);
//
// The three order-list queries draw one token each from a bucket of 10 a second with a
// burst of 20, waiting under the caller's context. The transactions are sent with the
// caller's options (signer, sender, context; nonce and gas filled when unset) and returned
// as submitted, never waited for. Nothing is retried.
//
// Made once and never changed: safe for concurrent use (the JSON-RPC client and the bucket
// are; the bindings keep no mutable state).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/token_bucket.h"
#include "generate/abi/mockstablecoin/mockstablecoin.h"
#include "generate/abi/otcmarket/otcmarket.h"
#include "generate/abi/peltotoken/peltotoken.h"
#include "services/blockchain_provider.h"

namespace pelto::blockchain {

struct ClientOptions {
  // The order-list limiter's clock; must outlive the client.
  const base::TimeSource* clock = &base::SystemTime();
};

class Client final : public services::BlockchainProvider {
 public:
  Client(std::shared_ptr<eth::Client> eth_client, eth::BigInt chain_id, generate::abi::peltotoken::PeltoToken token,
         generate::abi::otcmarket::OTCMarket market, generate::abi::mockstablecoin::MockStablecoin usdt,
         const ClientOptions& options);

  const std::shared_ptr<eth::Client> eth_client;
  const generate::abi::peltotoken::PeltoToken token;
  const generate::abi::otcmarket::OTCMarket otc_market;
  const generate::abi::mockstablecoin::MockStablecoin usdt;
  const std::optional<eth::BigInt> chain_id;

  // The token's "cap" and "totalSupply", the binding's errors as they are.
  base::Result<eth::BigInt> GetMaxSupply(const base::Ctx& ctx);
  base::Result<eth::BigInt> GetTotalSupply(const base::Ctx& ctx);

  // services::BlockchainProvider.
  std::optional<eth::BigInt> GetChainID() const override { return chain_id; }
  std::shared_ptr<eth::Client> GetEthClient() const override { return eth_client; }
  base::Result<eth::BigInt> GetPeltoTokenBalance(const base::Ctx& ctx, const eth::Address& account) override;
  base::Result<eth::BigInt> GetUSDTBalance(const base::Ctx& ctx, const eth::Address& account) override;
  bool IsConnected() const override { return eth_client != nullptr && chain_id.has_value(); }
  base::Result<eth::Transaction> MarketplaceBuyOrder(const base::Ctx& ctx, const eth::TransactOpts* opts,
                                                     const std::optional<eth::BigInt>& order_id) override;
  base::Result<eth::Transaction> MarketplaceBuyOrderPartial(const base::Ctx& ctx, const eth::TransactOpts* opts,
                                                            const std::optional<eth::BigInt>& order_id,
                                                            const std::optional<eth::BigInt>& amount) override;
  base::Result<eth::Transaction> MarketplaceCancelOrder(const base::Ctx& ctx, const eth::TransactOpts* opts,
                                                        const std::optional<eth::BigInt>& order_id) override;
  base::Result<eth::Transaction> MarketplaceCreateOrder(const base::Ctx& ctx, const eth::TransactOpts* opts,
                                                        const std::optional<eth::BigInt>& token_amount,
                                                        const std::optional<eth::BigInt>& price) override;
  base::Result<std::vector<Order>> MarketplaceGetActiveOrders(const base::Ctx& ctx,
                                                              const std::optional<eth::BigInt>& offset,
                                                              const std::optional<eth::BigInt>& limit) override;
  base::WithError<Order> MarketplaceGetOrder(const base::Ctx& ctx, const std::optional<eth::BigInt>& order_id) override;
  base::Result<std::vector<Order>> MarketplaceGetOrders(const base::Ctx& ctx,
                                                        const std::vector<eth::BigInt>& order_ids) override;
  base::Result<std::vector<Order>> MarketplaceGetOrdersBySeller(const base::Ctx& ctx, const eth::Address& seller,
                                                                const std::optional<eth::BigInt>& offset,
                                                                const std::optional<eth::BigInt>& limit) override;
  base::Result<eth::BigInt> MarketplaceGetOrdersCount(const base::Ctx& ctx) override;
  base::Status ValidateOrderCreationBalance(const base::Ctx& ctx, const eth::Address& seller,
                                            const eth::BigInt& amount) override;
  base::Status ValidateTradeBalance(const base::Ctx& ctx, const eth::Address& buyer,
                                    const eth::BigInt& amount) override;

 private:
  // One token of the limiter, or "rate limit wait failed: %w".
  base::Status WaitForLimiter(const base::Ctx& ctx);

  base::TokenBucket rate_limiter_;
};

// Dials `rpc_url` ("failed to connect to RPC: %w"), reads the chain id under `ctx`
// ("failed to get chain ID: %w"; logs "Connected to Chain ID: <id>") and binds the three
// contracts at their addresses, each strictly parsed ("failed to load PeltoToken: %w",
// "failed to load OTCMarket: %w", "failed to load MockStablecoin: %w").
base::Result<std::shared_ptr<Client>> NewClient(const base::Ctx& ctx, std::string_view rpc_url,
                                                std::string_view token_address, std::string_view market_address,
                                                std::string_view stablecoin_address, ClientOptions options = {});

}  // namespace pelto::blockchain
