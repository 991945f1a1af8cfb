/*
 * Submits marketplace transactions to the OTC market contract and reads orders, balances and
 * supply from the chain. A transaction method checks its arguments, logs the intent, submits, logs
 * the hash and returns without waiting for a block. The three list queries share one limiter,
 * while single-value reads go straight to the contract. Binding errors come back prefixed with the
 * step that failed, apart from the two supply reads, which pass them through. The balance
 * validators sit on the balance getters, so a failed read carries both prefixes. NewClient has to
 * get through dialing, the chain id and three bindings before a Client exists.
 */
#include "blockchain/client.h"

#include "eth/address.h"
#include "logger/logger.h"

namespace pelto::blockchain {
namespace {

namespace abi = generate::abi;

// Once the burst is spent, a list query waits for the next token, up to 1/10 s = 100 ms at this
// rate. The bucket belongs to the client, so heavy use of one list query slows the other two.
constexpr double kListQueriesPerSecond = 10;
constexpr double kListQueryBurst = 20;
// Stands in for an absent limit only. An explicit limit, even 0, goes to the contract as given.
const eth::BigInt kDefaultLimit = 100;

// Serves the log lines alone. By then the transaction is already submitted, so a hash that cannot
// be computed becomes a placeholder instead of an error.
std::string HashText(const eth::Transaction& tx) {
  auto hash = eth::TransactionHash(tx);
  return hash ? hash->Hex() : std::string("<unknown>");
}

// Zero passes, since this checks the form of an id and leaves it to the contract whether the order
// exists. The empty test must stay first because the comparison dereferences the value.
base::Status CheckOrderId(const std::optional<eth::BigInt>& id) {
  if (!id || *id < 0) return base::Fail("order ID must be a valid non-negative number");
  return base::Ok();
}

// Unlike an order ID, zero is refused here. A missing value gives the same error as a non-positive
// one, and `text` becomes the whole message.
base::Status CheckPositive(const std::optional<eth::BigInt>& v, std::string_view text) {
  if (!v || *v <= 0) return base::Fail(std::string(text));
  return base::Ok();
}

// The transaction methods run this last, so a bad id or amount is reported ahead of missing
// options. It has to pass before `*opts` is dereferenced.
base::Status CheckOptions(const eth::TransactOpts* opts) {
  if (opts == nullptr) return base::Fail("transaction options cannot be nil");
  return base::Ok();
}

}  // namespace

Client::Client(std::shared_ptr<eth::Client> eth_client, eth::BigInt chain_id, abi::peltotoken::PeltoToken token,
               abi::otcmarket::OTCMarket market, abi::mockstablecoin::MockStablecoin usdt,
               const ClientOptions& options)
    : eth_client(std::move(eth_client)),
      token(std::move(token)),
      otc_market(std::move(market)),
      usdt(std::move(usdt)),
      chain_id(std::move(chain_id)),
      rate_limiter_(kListQueriesPerSecond, kListQueryBurst, options.clock) {}

// The leading nullptr means no call options are set, here and in the other contract reads.
base::Result<eth::BigInt> Client::GetMaxSupply(const base::Ctx&) { return token.Cap(nullptr); }
base::Result<eth::BigInt> Client::GetTotalSupply(const base::Ctx&) { return token.TotalSupply(nullptr); }

// The balance is the contract's raw integer, with no scaling by the token's decimals.
// ValidateOrderCreationBalance compares it directly with an amount, so both must be in the same
// unit.
base::Result<eth::BigInt> Client::GetPeltoTokenBalance(const base::Ctx&, const eth::Address& account) {
  auto balance = token.BalanceOf(nullptr, account);
  if (!balance) return base::Fail(base::Errorf("failed to get PELTO token balance: {}", balance.error()));
  return balance;
}

base::Result<eth::BigInt> Client::GetUSDTBalance(const base::Ctx&, const eth::Address& account) {
  auto balance = usdt.BalanceOf(nullptr, account);
  if (!balance) return base::Fail(base::Errorf("failed to get stablecoin token balance: {}", balance.error()));
  return balance;
}

// The context argument is unused: the submission runs under the one carried in `opts`.
base::Result<eth::Transaction> Client::MarketplaceBuyOrder(const base::Ctx&, const eth::TransactOpts* opts,
                                                           const std::optional<eth::BigInt>& order_id) {
  if (auto s = CheckOrderId(order_id); !s) return base::Fail(s.error());
  if (auto s = CheckOptions(opts); !s) return base::Fail(s.error());
  // Logged after the checks, so a rejected call leaves no trace in the log. `order_id` holds a
  // value here because CheckOrderId has already returned on an empty one.
  logger::Printf("Buying marketplace order ID: {}", order_id->str());
  auto tx = otc_market.BuyOrder(*opts, *order_id);
  // A contract revert can surface here already, at submission. The log then holds the intent line
  // with no hash line after it.
  if (!tx) return base::Fail(base::Errorf("failed to buy order on smart contract: {}", tx.error()));
  logger::Printf("✅ Buy order transaction submitted: {}", HashText(*tx));
  // Submitted does not mean executed: a caller who needs the outcome must wait for the receipt.
  return tx;
}

// The amount is checked for being positive but not against what remains of the order; that
// comparison would need a contract read.
base::Result<eth::Transaction> Client::MarketplaceBuyOrderPartial(const base::Ctx&, const eth::TransactOpts* opts,
                                                                  const std::optional<eth::BigInt>& order_id,
                                                                  const std::optional<eth::BigInt>& amount) {
  if (auto s = CheckOrderId(order_id); !s) return base::Fail(s.error());
  if (auto s = CheckPositive(amount, "amount must be greater than zero"); !s) return base::Fail(s.error());
  if (auto s = CheckOptions(opts); !s) return base::Fail(s.error());
  logger::Printf("Buying marketplace order ID: {}", order_id->str());
  auto tx = otc_market.BuyOrderPartial(*opts, *order_id, *amount);
  if (!tx) return base::Fail(base::Errorf("failed to buy partial order on smart contract: {}", tx.error()));
  logger::Printf("Partial buy order transaction submitted: {}", HashText(*tx));
  return tx;
}

// Whether the signer may cancel this order is not checked locally, just the form of the id.
base::Result<eth::Transaction> Client::MarketplaceCancelOrder(const base::Ctx&, const eth::TransactOpts* opts,
                                                              const std::optional<eth::BigInt>& order_id) {
  if (auto s = CheckOrderId(order_id); !s) return base::Fail(s.error());
  if (auto s = CheckOptions(opts); !s) return base::Fail(s.error());
  logger::Printf("Cancelling marketplace order ID: {}", order_id->str());
  auto tx = otc_market.CancelOrder(*opts, *order_id);
  if (!tx) return base::Fail(base::Errorf("failed to cancel order on smart contract: {}", tx.error()));
  logger::Printf("✅ Cancel order transaction submitted: {}", HashText(*tx));
  return tx;
}

// The seller's balance is not looked at here. A caller who wants that checked beforehand calls
// ValidateOrderCreationBalance first.
base::Result<eth::Transaction> Client::MarketplaceCreateOrder(const base::Ctx&, const eth::TransactOpts* opts,
                                                              const std::optional<eth::BigInt>& token_amount,
                                                              const std::optional<eth::BigInt>& price) {
  if (auto s = CheckPositive(token_amount, "token amount must be greater than zero"); !s) return base::Fail(s.error());
  if (auto s = CheckPositive(price, "stablecoin price must be greater than zero"); !s) return base::Fail(s.error());
  if (auto s = CheckOptions(opts); !s) return base::Fail(s.error());
  logger::Printf("Creating marketplace order: {} PELTO tokens for {} stablecoin", token_amount->str(), price->str());
  auto tx = otc_market.CreateOrder(*opts, *token_amount, *price);
  if (!tx) return base::Fail(base::Errorf("failed to create order on smart contract: {}", tx.error()));
  logger::Printf("✅ Order creation transaction submitted: {}", HashText(*tx));
  return tx;
}

// Blocks until a token is free or `ctx` ends. The token is spent even if the contract call that
// follows fails.
base::Status Client::WaitForLimiter(const base::Ctx& ctx) {
  if (auto waited = rate_limiter_.Wait(ctx); !waited) {
    return base::Fail(base::Errorf("rate limit wait failed: {}", waited.error()));
  }
  return base::Ok();
}

base::Result<std::vector<Client::Order>> Client::MarketplaceGetActiveOrders(const base::Ctx& ctx,
                                                                            const std::optional<eth::BigInt>& offset,
                                                                            const std::optional<eth::BigInt>& limit) {
  if (auto s = WaitForLimiter(ctx); !s) return base::Fail(s.error());
  // With both arguments absent this asks for offset 0 and limit 100, the first page.
  auto orders = otc_market.GetActiveOrders(nullptr, offset.value_or(0), limit.value_or(kDefaultLimit));
  if (!orders) return base::Fail(base::Errorf("failed to get active orders from smart contract: {}", orders.error()));
  return orders;
}

// Value and error travel together in the result: on failure the order is default-constructed, so
// callers must look at the error before using it.
base::WithError<Client::Order> Client::MarketplaceGetOrder(const base::Ctx&,
                                                           const std::optional<eth::BigInt>& order_id) {
  if (auto s = CheckOrderId(order_id); !s) return {.value = {}, .error = s.error()};
  auto got = otc_market.GetOrder(nullptr, *order_id);
  if (!got) {
    return {.value = {}, .error = base::Errorf("failed to get order from smart contract: {}", got.error())};
  }
  // Copied field by field from the binding's struct. Designated initialisers must follow the
  // declaration order of Order, and a field added there stays at its default until it is listed
  // here.
  return {.value = {.Id = got->Id,
                    .Seller = got->Seller,
                    .TokenAmount = got->TokenAmount,
                    .PriceInUSDT = got->PriceInUSDT,
                    .RemainingAmount = got->RemainingAmount,
                    .IsActive = got->IsActive},
          .error = std::nullopt};
}

base::Result<std::vector<Client::Order>> Client::MarketplaceGetOrders(const base::Ctx& ctx,
                                                                      const std::vector<eth::BigInt>& order_ids) {
  // Comes before the limiter so that an empty request costs neither a token nor a round trip.
  if (order_ids.empty()) return std::vector<Order>{};
  if (auto s = WaitForLimiter(ctx); !s) return base::Fail(s.error());
  auto orders = otc_market.GetOrders(nullptr, order_ids);
  if (!orders) return base::Fail(base::Errorf("failed to get orders from smart contract: {}", orders.error()));
  return orders;
}

base::Result<std::vector<Client::Order>> Client::MarketplaceGetOrdersBySeller(const base::Ctx& ctx,
                                                                              const eth::Address& seller,
                                                                              const std::optional<eth::BigInt>& offset,
                                                                              const std::optional<eth::BigInt>& limit) {
  if (auto s = WaitForLimiter(ctx); !s) return base::Fail(s.error());
  // Offset and limit page through this seller's orders, with the same defaults as the active list.
  auto orders = otc_market.GetOrdersBySeller(nullptr, seller, offset.value_or(0), limit.value_or(kDefaultLimit));
  if (!orders) {
    return base::Fail(base::Errorf("failed to get orders by seller from smart contract: {}", orders.error()));
  }
  return orders;
}

base::Result<eth::BigInt> Client::MarketplaceGetOrdersCount(const base::Ctx&) {
  auto count = otc_market.GetOrdersCount(nullptr);
  if (!count) return base::Fail(base::Errorf("failed to get orders count from smart contract: {}", count.error()));
  return count;
}

base::Status Client::ValidateOrderCreationBalance(const base::Ctx& ctx, const eth::Address& seller,
                                                  const eth::BigInt& amount) {
  auto balance = GetPeltoTokenBalance(ctx, seller);
  if (!balance) return base::Fail(base::Errorf("failed to check seller balance: {}", balance.error()));
  // An exact match is enough: with a balance of 700, an amount of 700 passes and 701 fails. The
  // result is a snapshot, and the balance can change before the order is created.
  if (*balance < amount) {
    return base::Fail(fmt::format("insufficient PELTO token balance: has {}, needs {}", balance->str(), amount.str()));
  }
  return base::Ok();
}

// The buyer's counterpart of ValidateOrderCreationBalance, reading the stablecoin instead.
// Allowances are not consulted, so passing does not mean the market may move the funds.
base::Status Client::ValidateTradeBalance(const base::Ctx& ctx, const eth::Address& buyer, const eth::BigInt& amount) {
  auto balance = GetUSDTBalance(ctx, buyer);
  if (!balance) return base::Fail(base::Errorf("failed to check buyer stablecoin balance: {}", balance.error()));
  if (*balance < amount) {
    return base::Fail(fmt::format("insufficient stablecoin balance: has {}, needs {}", balance->str(), amount.str()));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Client>> NewClient(const base::Ctx& ctx, std::string_view rpc_url,
                                                std::string_view token_address, std::string_view market_address,
                                                std::string_view stablecoin_address, ClientOptions options) {
  auto eth_client = eth::Client::Dial(ctx, rpc_url);
  if (!eth_client) return base::Fail(base::Errorf("failed to connect to RPC: {}", eth_client.error()));
  // For an HTTP endpoint this is the first real round trip, so an unreachable node is reported
  // here and not by the dial.
  auto chain_id = (*eth_client)->ChainID(ctx);
  if (!chain_id) return base::Fail(base::Errorf("failed to get chain ID: {}", chain_id.error()));
  const eth::BigInt id(*chain_id);
  logger::Printf("Connected to Chain ID: {}", id.str());

  // A mistyped or empty setting must not bind the zero address: orders, balances and
  // supply figures would come from nowhere.
  auto token_at = eth::ParseAddress(token_address);
  if (!token_at) return base::Fail(base::Errorf("failed to load PeltoToken: {}", token_at.error()));
  // Binding does not probe the address. One that parses but holds no contract code gets through
  // and fails on its first read.
  auto token = abi::peltotoken::NewPeltoToken(*token_at, *eth_client);
  if (!token) return base::Fail(base::Errorf("failed to load PeltoToken: {}", token.error()));

  auto market_at = eth::ParseAddress(market_address);
  if (!market_at) return base::Fail(base::Errorf("failed to load OTCMarket: {}", market_at.error()));
  auto market = abi::otcmarket::NewOTCMarket(*market_at, *eth_client);
  if (!market) return base::Fail(base::Errorf("failed to load OTCMarket: {}", market.error()));

  auto usdt_at = eth::ParseAddress(stablecoin_address);
  if (!usdt_at) return base::Fail(base::Errorf("failed to load MockStablecoin: {}", usdt_at.error()));
  auto usdt = abi::mockstablecoin::NewMockStablecoin(*usdt_at, *eth_client);
  if (!usdt) return base::Fail(base::Errorf("failed to load MockStablecoin: {}", usdt.error()));

  // The bindings leave their results only after all three steps have succeeded, so a partly bound
  // client is never returned. They share the one connection that the client also keeps.
  return std::make_shared<Client>(*eth_client, id, std::move(*token), std::move(*market), std::move(*usdt), options);
}

}  // namespace pelto::blockchain
