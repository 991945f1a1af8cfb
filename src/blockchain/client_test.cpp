// The chain client on a dev node with the test token, OTC market and stablecoin, and
// against a scripted node where the wire itself is the point.
#include "blockchain/client.h"
#include "blockchain/supply.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "eth/abi.h"
#include "eth/address.h"
#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"
#include "quillon/util/reader/testing/fake_node.h"
#include "testkit/capture_sink.h"

namespace pelto::blockchain {
namespace {

using base::Ctx;
using eth::Address;
using eth::BigInt;
using quillon::util::reader::testing::FakeNode;

// The mixed letter case is a checksum, so changing the case of a single letter makes the address
// invalid. Tests use it where an address has to parse but no contract needs to live there.
constexpr std::string_view kSomewhere = "0x5FbDB2315678afecb367f032d93F642f64180aa3";

// A clock that passes each wait at once and remembers how long it was asked to wait.
class ManualClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // A context that is already done fails the sleep before either counter moves, so a cancelled
  // wait adds nothing to slept().
  base::Status Sleep(const Ctx& ctx, base::Duration d) const override {
    if (auto s = ctx.Check(); !s) return s;
    std::lock_guard lock(mu_);
    // Both counters move together. If now_ stood still, a limiter reading Now() after its wait
    // would see no time gone and no token refilled.
    slept_ += d;
    now_ += std::chrono::duration_cast<base::WallTime::duration>(d);
    return base::Ok();
  }
  // The sum of all waits so far, not the latest one.
  base::Duration slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  // The members are mutable because TimeSource declares Now and Sleep const, yet sleeping has to
  // advance the time.
  mutable std::mutex mu_;
  mutable base::WallTime now_{};
  mutable base::Duration slept_{0};
};

// A scripted node that knows its chain and answers every contract call with an empty list.
struct ListNode {
  ListNode() {
    // 0x7a69 is 31337, the chain id the test expects back from GetChainID and in the log.
    node.On("eth_chainId", {.result = "0x7a69"});
    // An ABI-encoded empty dynamic array.
    node.On("eth_call", {.result = "0x" + std::string(62, '0') + "20" + std::string(64, '0')});
  }
  // The three contracts can share one address because the node gives the same reply to any
  // eth_call. On failure this returns nullptr, so the caller has to assert on the result. The
  // clock must outlive the client.
  std::shared_ptr<Client> Connect(const base::TimeSource* clock) {
    auto c = NewClient(Ctx::Background(), node.Url(), kSomewhere, kSomewhere, kSomewhere, {.clock = clock});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  FakeNode node;
};

// Walks through NewClient's steps in order. Each block lets the earlier steps succeed, so the
// prefix of the message shows which step stopped it.
TEST(ChainClientTest, NewClientFailsWithTheStepThatFailed) {
  const Ctx ctx = Ctx::Background();
  // The scheme is rejected while dialing, before any connection is tried.
  auto unknown = NewClient(ctx, "foo://127.0.0.1:1", kSomewhere, kSomewhere, kSomewhere);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "failed to connect to RPC: no known transport for URL scheme \"foo\"");

  int closed_port;
  {
    // Borrowing the port of a live node and then destroying that node gives a port that was just
    // free, with nothing listening on it.
    FakeNode gone;
    closed_port = gone.port();
  }
  // Dialing over HTTP opens no connection, so the refusal appears in the chain id step.
  auto refused = NewClient(ctx, "http://127.0.0.1:" + std::to_string(closed_port), kSomewhere, kSomewhere, kSomewhere);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to get chain ID: ")) << refused.error().message();

  FakeNode stalled;
  // The node accepts the request but holds back its answer, so only the 200 ms deadline can end
  // the call. This shows that the caller's context reaches the chain id request.
  stalled.On("eth_chainId", {.stall = true});
  auto [limited, release] = base::WithTimeout(ctx, std::chrono::milliseconds(200));
  auto cut = NewClient(limited, stalled.Url(), kSomewhere, kSomewhere, kSomewhere);
  release();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("failed to get chain ID: ")) << cut.error().message();
  EXPECT_TRUE(cut.error().message().ends_with("context deadline exceeded")) << cut.error().message();

  FakeNode node;
  // With the chain id answered, the failures that follow can come only from the addresses.
  node.On("eth_chainId", {.result = "0x1"});
  struct Case {
    std::string token, market, coin, want_prefix;
  };
  const std::string ok(kSomewhere);
  // Each row breaks one address and keeps the other two good: empty, wrong letter case, missing
  // 0x, and two bytes instead of twenty. The prefix must name the contract whose address is
  // broken.
  const Case cases[] = {
      {"", ok, ok, "failed to load PeltoToken: "},
      {"0x5FbDB2315678afecb367f032d93F642f64180aA3", ok, ok, "failed to load PeltoToken: "},  // checksum
      {ok, "5FbDB2315678afecb367f032d93F642f64180aa3", ok, "failed to load OTCMarket: "},
      {ok, ok, "0x1234", "failed to load MockStablecoin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    auto r = NewClient(ctx, node.Url(), c.token, c.market, c.coin);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    EXPECT_GT(r.error().message().size(), c.want_prefix.size()) << "the parse error follows";
  }
}

// Spends the burst exactly, then one token more, on a clock that moves only when the limiter
// sleeps. The counts below depend on each other, so adding or removing a list query shifts them
// all.
TEST(ChainClientTest, ListQueriesAskForTheDefaultsAndDrawFromTheLimiter) {
  ManualClock clock;
  ListNode fake;
  testkit::LogCapture log;
  auto client = fake.Connect(&clock);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->GetChainID(), BigInt(31337));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Connected to Chain ID: 31337"});
  const Ctx ctx = Ctx::Background();

  // No ids: no call and no token.
  for (int i = 0; i < 30; ++i) {
    // Thirty is more than the burst of 20. If empty requests drew tokens, ten of these would have
    // slept 100 ms each and the later check for zero sleep would fail.
    auto none = client->MarketplaceGetOrders(ctx, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_TRUE(fake.node.Calls("eth_call").empty());

  auto active = client->MarketplaceGetActiveOrders(ctx, std::nullopt, std::nullopt);
  ASSERT_TRUE(active) << active.error().message();
  // Packs the expected call from the contract's own ABI, so the comparison covers the method as
  // well as the default offset 0 and limit 100.
  auto abi = generate::abi::otcmarket::OTCMarketParsedABI();
  ASSERT_TRUE(abi);
  const std::vector<eth::AbiValue> args = {eth::AbiValue(BigInt(0)), eth::AbiValue(BigInt(100))};
  auto want = (*abi)->Pack("getActiveOrders", args);
  ASSERT_TRUE(want);
  EXPECT_EQ(fake.node.Calls("eth_call").at(0).params[0]["input"], eth::HexData(*want));

  // 20 at once pass (one spent above), then each waits a tenth of a second.
  for (int i = 0; i < 19; ++i) {
    // Odd rounds ask by seller and even rounds by id. Mixed with the active query above, they show
    // that the three kinds draw from one bucket: 1 + 19 = 20 tokens.
    ASSERT_TRUE(i % 2 ? client->MarketplaceGetOrdersBySeller(ctx, Address{}, std::nullopt, std::nullopt).has_value()
                      : client->MarketplaceGetOrders(ctx, {BigInt(1)}).has_value());
  }
  // The manual clock has not moved, so nothing was refilled and the burst alone covered all
  // twenty.
  EXPECT_EQ(clock.slept(), base::Duration(0));
  // The twenty-first query finds the bucket empty and waits for one token, 1/10 s. Its explicit
  // offset and limit replace the defaults.
  ASSERT_TRUE(client->MarketplaceGetActiveOrders(ctx, BigInt(5), BigInt(7)));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.slept()).count(), 100);

  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  auto waited = client->MarketplaceGetActiveOrders(cancelled, std::nullopt, std::nullopt);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "rate limit wait failed: context canceled");
  // One default query, nineteen in the loop and one after the wait make 21. The cancelled query
  // failed in the limiter and did not reach the node.
  EXPECT_EQ(fake.node.Calls("eth_call").size(), 21u);
}

// Runs the client against a real local chain. Every test gets its own node and freshly deployed
// contracts, so order ids and supplies start from scratch.
class ChainClientOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = eth::testing::Anvil::Start({});
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    // A connection of the fixture's own, used for deploying and for waiting on receipts. The
    // client under test dials separately through NewClient.
    auto client = eth::Client::Dial(ctx_, node_->url());
    ASSERT_TRUE(client);
    eth_ = *client;
    // These point into the key list held by node_, so they are valid only as long as the node
    // object lives.
    owner_ = &node_->keys()[0];
    alice_ = &node_->keys()[1];
    bob_ = &node_->keys()[2];
    token_at_ = Deploy("PeltoToken", {owner_->address(), owner_->address()});
    coin_at_ = Deploy("MockStablecoin", {});
    // The market comes last because its constructor takes the addresses of the token and the
    // stablecoin.
    market_at_ = Deploy("OTCMarket", {token_at_, coin_at_, node_->keys()[4].address()});
    auto c = NewClient(ctx_, node_->url(), eth::ChecksumHex(token_at_), eth::ChecksumHex(market_at_),
                       eth::ChecksumHex(coin_at_));
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
  // deployment is recorded and yields the zero address, and the caller carries on.
  Address Deploy(std::string_view name, std::vector<eth::AbiValue> args) {
    auto at = eth::testing::Deploy(ctx_, *eth_, *owner_, name, std::span<const eth::AbiValue>(args));
    EXPECT_TRUE(at) << name << ": " << (at ? "" : at.error().message());
    return at ? *at : Address{};
  }

  // Signs for the chain id that the client read from the node, so it works only after SetUp has
  // created client_.
  eth::TransactOpts As(const eth::PrivateKey& key) { return eth::NewKeyedTransactor(key, eth::U256(*client_->GetChainID())); }

  // Waits until the transaction is in a block, since the client returns at submission. Tests wrap
  // each write in this before reading its effect or sending a step that builds on it. Status 1 in
  // a receipt means the execution succeeded, while a reverted transaction is mined with 0.
  eth::Receipt Mined(const base::Result<eth::Transaction>& tx) {
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return {};
    auto receipt = eth::WaitMined(ctx_, *eth_, *eth::TransactionHash(*tx), std::chrono::milliseconds(5));
    EXPECT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(receipt->status, 1u);
    return receipt ? *receipt : eth::Receipt{};
  }

  // Gives an empty string for a failed transaction, so the log comparison reports a mismatch
  // instead of dereferencing an error.
  std::string HashOf(const base::Result<eth::Transaction>& tx) { return tx ? eth::TransactionHash(*tx)->Hex() : ""; }

  Ctx ctx_ = Ctx::Background();
  // Declared before both clients because members are destroyed in reverse order: the connections
  // go first, then the node.
  std::unique_ptr<eth::testing::Anvil> node_;
  std::shared_ptr<eth::Client> eth_;
  const eth::PrivateKey *owner_ = nullptr, *alice_ = nullptr, *bob_ = nullptr;
  Address token_at_, coin_at_, market_at_;
  std::shared_ptr<Client> client_;
};

TEST_F(ChainClientOnAnvil, ArgumentChecksComeFirstInTheirOrderAndSendNothing) {
  using Op = std::function<base::Status()>;
  // Valid options for the rows where something else is wrong. Rows that pass nullptr either test
  // the options check itself or show that another check comes before it.
  const eth::TransactOpts opts = As(*alice_);
  const auto* o = &opts;
  const std::optional<BigInt> none;
  // Drops the transaction and keeps the outcome, so that transaction methods and the order read
  // fit the same Op type.
  auto tx = [](const base::Result<eth::Transaction>& r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  struct Case {
    const char* name;
    Op op;
    std::string want;
  };
  // Rows with several bad arguments fix the order of the checks: a create with amount 0, price 0
  // and no options must complain about the token amount.
  const Case cases[] = {
      {"create: zero amount before price and options", [&] { return tx(client_->MarketplaceCreateOrder(ctx_, nullptr, BigInt(0), BigInt(0))); }, "token amount must be greater than zero"},
      {"create: no amount", [&] { return tx(client_->MarketplaceCreateOrder(ctx_, o, none, BigInt(1))); }, "token amount must be greater than zero"},
      {"create: zero price", [&] { return tx(client_->MarketplaceCreateOrder(ctx_, nullptr, BigInt(1), BigInt(0))); }, "stablecoin price must be greater than zero"},
      {"create: negative price", [&] { return tx(client_->MarketplaceCreateOrder(ctx_, o, BigInt(1), BigInt(-3))); }, "stablecoin price must be greater than zero"},
      {"create: no options", [&] { return tx(client_->MarketplaceCreateOrder(ctx_, nullptr, BigInt(1), BigInt(1))); }, "transaction options cannot be nil"},
      {"buy: -1", [&] { return tx(client_->MarketplaceBuyOrder(ctx_, o, BigInt(-1))); }, "order ID must be a valid non-negative number"},
      {"buy: no id", [&] { return tx(client_->MarketplaceBuyOrder(ctx_, nullptr, none)); }, "order ID must be a valid non-negative number"},
      {"buy: no options", [&] { return tx(client_->MarketplaceBuyOrder(ctx_, nullptr, BigInt(0))); }, "transaction options cannot be nil"},
      {"partial: id before amount", [&] { return tx(client_->MarketplaceBuyOrderPartial(ctx_, nullptr, BigInt(-1), BigInt(0))); }, "order ID must be a valid non-negative number"},
      {"partial: zero amount", [&] { return tx(client_->MarketplaceBuyOrderPartial(ctx_, nullptr, BigInt(1), BigInt(0))); }, "amount must be greater than zero"},
      {"partial: no amount", [&] { return tx(client_->MarketplaceBuyOrderPartial(ctx_, o, BigInt(1), none)); }, "amount must be greater than zero"},
      {"partial: no options", [&] { return tx(client_->MarketplaceBuyOrderPartial(ctx_, nullptr, BigInt(1), BigInt(1))); }, "transaction options cannot be nil"},
      {"cancel: -1", [&] { return tx(client_->MarketplaceCancelOrder(ctx_, o, BigInt(-1))); }, "order ID must be a valid non-negative number"},
      {"cancel: no options", [&] { return tx(client_->MarketplaceCancelOrder(ctx_, nullptr, BigInt(1))); }, "transaction options cannot be nil"},
      {"get: -1", [&] { return client_->MarketplaceGetOrder(ctx_, BigInt(-1)).status(); }, "order ID must be a valid non-negative number"},
  };
  // The pending nonce also counts transactions that are not yet mined, so anything sent by mistake
  // would raise it at once.
  const auto before = *eth_->PendingNonceAt(ctx_, alice_->address());
  testkit::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.op();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  // The intent line is written only after the checks, so an empty log shows that no row got past
  // them.
  EXPECT_TRUE(log.messages().empty()) << "nothing logged, nothing sent";
  EXPECT_EQ(*eth_->PendingNonceAt(ctx_, alice_->address()), before);

  // Order id 0 passes the check and goes to the contract, which knows no such order.
  auto zero = client_->MarketplaceBuyOrder(ctx_, o, BigInt(0));
  // The revert arrives as a submission error, with no receipt to wait for.
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().message().starts_with("failed to buy order on smart contract: execution reverted"))
      << zero.error().message();
}

// Takes three orders through the three possible ends, bought whole, bought in part and cancelled,
// then reads them back through each query. The readings below rely on that sequence.
TEST_F(ChainClientOnAnvil, OrdersAreSubmittedLoggedAndReadBack) {
  // Direct bindings for the set-up, because the client offers neither minting nor approval.
  auto token = *generate::abi::peltotoken::NewPeltoToken(token_at_, eth_);
  auto coin = *generate::abi::mockstablecoin::NewMockStablecoin(coin_at_, eth_);
  Mined(token.Mint(As(*owner_), alice_->address(), 1000));
  // The market can move tokens only within an allowance. Alice's 1000 covers the 100 + 200 + 50 =
  // 350 she offers, and Bob's 1,000,000 is well above the 50,000 both orders would cost in full.
  Mined(token.Approve(As(*alice_), market_at_, 1000));
  Mined(coin.Mint(As(*bob_), bob_->address(), 1'000'000));
  Mined(coin.Approve(As(*bob_), market_at_, 1'000'000));

  // Capture starts after the set-up, so the expected list holds just the lines of the six
  // marketplace calls.
  testkit::LogCapture log;
  const auto alice = As(*alice_);
  const auto bob = As(*bob_);
  auto c1 = client_->MarketplaceCreateOrder(ctx_, &alice, BigInt(100), BigInt(10'000));
  // Mining each creation before the next one fixes the ids as 1, 2 and 3, which the later calls
  // use as literals.
  Mined(c1);
  auto c2 = client_->MarketplaceCreateOrder(ctx_, &alice, BigInt(200), BigInt(40'000));
  Mined(c2);
  auto c3 = client_->MarketplaceCreateOrder(ctx_, &alice, BigInt(50), BigInt(500));
  Mined(c3);
  auto buy = client_->MarketplaceBuyOrder(ctx_, &bob, BigInt(1));
  Mined(buy);
  // Takes 50 of the 200 tokens in order 2, which leaves 150 and keeps the order active.
  auto partial = client_->MarketplaceBuyOrderPartial(ctx_, &bob, BigInt(2), BigInt(50));
  Mined(partial);
  auto cancel = client_->MarketplaceCancelOrder(ctx_, &alice, BigInt(3));
  Mined(cancel);
  // The comparison covers order and exact text: each call logs its intent first and its hash
  // second. The line for a partial buy has no check mark, unlike the other three kinds.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Creating marketplace order: 100 PELTO tokens for 10000 stablecoin",
                                "✅ Order creation transaction submitted: " + HashOf(c1),
                                "Creating marketplace order: 200 PELTO tokens for 40000 stablecoin",
                                "✅ Order creation transaction submitted: " + HashOf(c2),
                                "Creating marketplace order: 50 PELTO tokens for 500 stablecoin",
                                "✅ Order creation transaction submitted: " + HashOf(c3),
                                "Buying marketplace order ID: 1",
                                "✅ Buy order transaction submitted: " + HashOf(buy),
                                "Buying marketplace order ID: 2",
                                "Partial buy order transaction submitted: " + HashOf(partial),
                                "Cancelling marketplace order ID: 3",
                                "✅ Cancel order transaction submitted: " + HashOf(cancel),
                            }));
  // "0x" and 64 hex digits. This also rules out the empty string HashOf returns on failure, which
  // could otherwise hide in the comparison above.
  EXPECT_EQ(HashOf(c1).size(), 66u);

  // The count covers all orders ever created, including the one sold out and the one cancelled.
  EXPECT_EQ(*client_->MarketplaceGetOrdersCount(ctx_), 3);
  auto second = client_->MarketplaceGetOrder(ctx_, BigInt(2));
  ASSERT_TRUE(second.ok()) << second.error->message();
  EXPECT_EQ(second.value.Seller, alice_->address());
  // TokenAmount and PriceInUSDT keep the values from creation; a partial buy lowers
  // RemainingAmount alone.
  EXPECT_EQ(second.value.TokenAmount, 200);
  EXPECT_EQ(second.value.RemainingAmount, 150);
  EXPECT_EQ(second.value.PriceInUSDT, 40'000);
  EXPECT_TRUE(second.value.IsActive);

  auto active = client_->MarketplaceGetActiveOrders(ctx_, std::nullopt, std::nullopt);
  ASSERT_TRUE(active) << active.error().message();
  // Order 1 is sold out and order 3 is cancelled, so only order 2 is left as active.
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->at(0).Id, 2);
  // The ids are given out of order on purpose: the result must follow the request, not the
  // numbering. Inactive orders are returned too.
  auto listed = client_->MarketplaceGetOrders(ctx_, {BigInt(3), BigInt(1)});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).Id, 3);
  EXPECT_FALSE(listed->at(0).IsActive);
  EXPECT_EQ(listed->at(1).RemainingAmount, 0);
  // Alice's orders are 1, 2 and 3, so offset 1 skips the first and leaves two, starting at order
  // 2. The cancelled one still counts.
  auto by_seller = client_->MarketplaceGetOrdersBySeller(ctx_, alice_->address(), BigInt(1), std::nullopt);
  ASSERT_TRUE(by_seller) << by_seller.error().message();
  ASSERT_EQ(by_seller->size(), 2u);
  EXPECT_EQ(by_seller->at(0).Id, 2);

  auto missing = client_->MarketplaceGetOrder(ctx_, BigInt(99));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message(), "failed to get order from smart contract: execution reverted: order does not exist");
  // On failure the value must be a default order, so that a caller who reads it anyway finds
  // zeros.
  EXPECT_EQ(missing.value.Id, 0);
  EXPECT_EQ(missing.value.Seller, Address{});
  EXPECT_EQ(missing.value.TokenAmount, 0);
  EXPECT_FALSE(missing.value.IsActive);
}

// Checks the balance validators at the exact limit and one unit above it, then the supply reads
// both directly and through the supply querier.
TEST_F(ChainClientOnAnvil, BalancesCoverExactlyAndSuppliesReadTheToken) {
  auto token = *generate::abi::peltotoken::NewPeltoToken(token_at_, eth_);
  auto coin = *generate::abi::mockstablecoin::NewMockStablecoin(coin_at_, eth_);
  Mined(token.Mint(As(*owner_), alice_->address(), 700));
  Mined(coin.Mint(As(*bob_), bob_->address(), 2'500'000));

  EXPECT_TRUE(client_->ValidateTradeBalance(ctx_, bob_->address(), 2'500'000));
  // One unit over the balance is enough to fail, and the message gives both figures in raw units.
  auto short_coin = client_->ValidateTradeBalance(ctx_, bob_->address(), 2'500'001);
  ASSERT_FALSE(short_coin);
  EXPECT_EQ(short_coin.error().message(), "insufficient stablecoin balance: has 2500000, needs 2500001");
  EXPECT_TRUE(client_->ValidateOrderCreationBalance(ctx_, alice_->address(), 700));
  auto short_token = client_->ValidateOrderCreationBalance(ctx_, alice_->address(), 701);
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().message(), "insufficient PELTO token balance: has 700, needs 701");

  EXPECT_EQ(*client_->GetPeltoTokenBalance(ctx_, alice_->address()), 700);
  EXPECT_EQ(*client_->GetUSDTBalance(ctx_, bob_->address()), 2'500'000);
  // A new token starts with no supply, so the total equals the 700 minted above.
  EXPECT_EQ(*client_->GetTotalSupply(ctx_), 700);
  EXPECT_EQ(*client_->GetMaxSupply(ctx_), BigInt(eth::testing::kTokenCap));
  // The querier wraps the same client, so it has to report the same two figures.
  const auto supply = NewSupplyQuerier(client_);
  EXPECT_EQ(*supply->GetTotalSupply(ctx_), 700);
  EXPECT_EQ(supply->GetMaxSupply(ctx_)->str(), BigInt(eth::testing::kTokenCap).str());

  // A balance that cannot be read: the stablecoin's address holds no code.
  auto nowhere = NewClient(ctx_, node_->url(), eth::ChecksumHex(token_at_), eth::ChecksumHex(market_at_),
                           "0x00000000000000000000000000000000000a11ce");
  // Creation succeeds although the stablecoin address holds no code, because binding does not look
  // at the chain. The failure appears with the first read.
  ASSERT_TRUE(nowhere);
  auto unread = (*nowhere)->ValidateTradeBalance(ctx_, bob_->address(), 1);
  ASSERT_FALSE(unread);
  // Three layers show in order: the validator's prefix, the balance getter's prefix and the
  // binding's own error. An unreadable balance must be reported this way and not as an
  // insufficient one.
  EXPECT_EQ(unread.error().message(),
            "failed to check buyer stablecoin balance: failed to get stablecoin token balance: no contract code at "
            "given address");
}

}  // namespace
}  // namespace pelto::blockchain
