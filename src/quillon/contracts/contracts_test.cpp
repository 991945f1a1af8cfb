// The project's contracts: how a reference resolves, and the bindings moved on a dev node
// through the multi-node backend.
#include "quillon/contracts/contracts.h"

#include <chrono>

#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/bind.h"
#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"
#include "generate/abi/mockstablecoin/mockstablecoin.h"
#include "quillon/contracts/backend.h"
#include "quillon/util/reader/testing/fake_node.h"

namespace pelto::quillon::contracts {
namespace {

using base::Ctx;
using eth::Address;
using eth::BigInt;
using util::reader::EthReader;
using util::reader::OneNodeReader;

// The same address as kChecksummed in plain lower case, which carries no checksum to verify.
constexpr std::string_view kLower = "0x5fbdb2315678afecb367f032d93f642f64180aa3";
constexpr std::string_view kChecksummed = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
constexpr std::string_view kVault = "0xe7f1725E7734CE288F8367e1Bb143E90bb3F0512";
constexpr std::string_view kCoin = "0x9fE46736679d2D9a65F0992F2272dE9f3c7fa6e0";

// Has no OTCMarket entry, and the not-found cases below depend on that.
const ContractTable kTable = {
    {std::string(kVault), "PaymentVault"},
    {std::string(kCoin), "Stablecoin"},
    {std::string(kChecksummed), "PeltoToken"},
};

// A reader over a single node named "a", so whatever a test sends through it can only reach that
// URL.
std::shared_ptr<EthReader> ReaderAt(const std::string& url) {
  return std::make_shared<EthReader>(util::reader::NodeMap{{"a", std::make_shared<OneNodeReader>("a", url)}}, nullptr);
}

// Runs each reference against kTable and compares either the resolved address or the full error
// text.
TEST(ResolveAddressTest, OnlyStrictAddressesAndTheProjectsNamesResolve) {
  struct Case {
    std::string text;
    std::optional<std::string_view> want;  // absent: not found
  };
  // The upper-case row resolves because digits of a single case carry no checksum, and its spaces
  // and newline are trimmed. The broken row differs from kChecksummed in the case of one letter,
  // "aA3" for "aa3", which is enough to reject it. The sentence around kVault shows that an
  // address is not picked out of longer text.
  const Case cases[] = {
      {std::string(kLower), kChecksummed},
      {std::string(kChecksummed), kChecksummed},
      {"  0X5FBDB2315678AFECB367F032D93F642F64180AA3\n", kChecksummed},
      {"0x5FbDB2315678afecb367f032d93F642f64180aA3", std::nullopt},  // checksum broken
      {"0x5fbdb2315678afecb367f032d93f642f64180a", std::nullopt},    // 39 digits
      {"PaymentVault", kVault},
      {"paymentvault", kVault},
      {" STABLECOIN ", kCoin},
      {"PeltoToken", kChecksummed},
      {"OTCMarket", std::nullopt},  // a project name without a configured address
      {"MyVault", std::nullopt},     // only the user's address files know it
      {"send to " + std::string(kVault) + " please", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ResolveAddress(c.text, kTable);
    if (!c.want) {
      ASSERT_FALSE(got);
      // The same message is expected for a bad checksum, a short address and an unknown name,
      // since ResolveAddress does not pass on why parsing failed.
      EXPECT_EQ(got.error().message(), "address not found for \"" + c.text + "\"");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Compared in checksum form, so the lower-case and upper-case spellings are both held to one
    // expected string.
    EXPECT_EQ(eth::ChecksumHex(*got), *c.want);
  }

  // The name matches but "0x12" is no address, so the error must blame the configuration and not
  // say that the name was not found.
  auto bad = ResolveAddress("PaymentVault", {{"0x12", "PaymentVault"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid address configured for PaymentVault: ")) << bad.error().message();
}

// Binds through each constructor, then checks the prefix that Bind puts before a resolution error.
TEST(ResolveAddressTest, ConstructorsBindTheResolvedAddressOrSayWhatFailed) {
  util::reader::testing::FakeNode node;  // never asked: binding touches no node
  auto reader = ReaderAt(node.Url());
  auto token = PeltoToken("PeltoToken", reader, kTable);
  ASSERT_TRUE(token) << token.error().message();
  auto coin = Stablecoin("stablecoin", reader, kTable);
  ASSERT_TRUE(coin) << coin.error().message();
  EXPECT_EQ(token->contract().address(), *eth::ParseAddress(kChecksummed));
  EXPECT_EQ(coin->contract().address(), *eth::ParseAddress(kCoin));
  // Compares the objects' addresses, not their contents: both bindings must refer to one shared
  // ABI object.
  EXPECT_EQ(&token->contract().abi(), &coin->contract().abi()) << "one parsed token description";
  EXPECT_TRUE(Vault(kVault, reader, kTable));
  // An exact address needs no table entry, so kLower serves for contracts that kTable does not
  // name.
  EXPECT_TRUE(OTCMarket(kLower, reader, kTable));
  EXPECT_TRUE(RevenueDistributor(kLower, reader, kTable));
  EXPECT_TRUE(MiningRewardDistributor(kLower, reader, kTable));
  EXPECT_TRUE(CashbackDistributor(kLower, reader, kTable));
  // Seven bindings were made by now, and none may have sent a request.
  EXPECT_EQ(node.CallCount(), 0u);

  // The text appears twice in the message: once from Bind's prefix and once quoted by
  // ResolveAddress.
  auto no_coin = Stablecoin("USDT somewhere", reader, kTable);
  ASSERT_FALSE(no_coin);
  EXPECT_EQ(no_coin.error().message(),
            "failed to resolve stablecoin address USDT somewhere: address not found for \"USDT somewhere\"");
  auto no_vault = Vault("MyVault", reader, kTable);
  ASSERT_FALSE(no_vault);
  EXPECT_EQ(no_vault.error().message(), "failed to resolve address MyVault: address not found for \"MyVault\"");
  auto no_market = OTCMarket("OTCMarket", reader, kTable);
  ASSERT_FALSE(no_market);
  EXPECT_EQ(no_market.error().message(), "failed to resolve address OTCMarket: address not found for \"OTCMarket\"");
}

// Starts a dev node for each test, with a token and a stablecoin deployed and entered in table_.
// The owner account deploys; alice acts as the ordinary user.
class ContractsOnAnvil : public ::testing::Test {
 protected:
  // The order matters: the client needs the node's URL, As needs chain_, and Deploy needs both the
  // client and the owner's key. A failed assertion leaves the function before the later steps use
  // what is absent.
  void SetUp() override {
    auto node = eth::testing::Anvil::Start({});
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    auto client = eth::Client::Dial(ctx_, node_->url());
    ASSERT_TRUE(client);
    client_ = *client;
    chain_ = *client_->ChainID(ctx_);
    // Both pointers refer to keys held by node_, so they are valid only as long as node_ is.
    owner_ = &node_->keys()[0];
    alice_ = &node_->keys()[1];
    token_at_ = Deploy("PeltoToken", {owner_->address(), owner_->address()});
    coin_at_ = Deploy("MockStablecoin", {});
    table_ = {{eth::ChecksumHex(token_at_), "PeltoToken"}, {eth::ChecksumHex(coin_at_), "Stablecoin"}};
  }

  // Records a failure without stopping the test and returns the zero address, because a function
  // that returns a value cannot use the ASSERT macros.
  Address Deploy(std::string_view name, std::vector<eth::AbiValue> args) {
    auto at = eth::testing::Deploy(ctx_, *client_, *owner_, name, std::span<const eth::AbiValue>(args));
    EXPECT_TRUE(at) << name << ": " << (at ? "" : at.error().message());
    return at ? *at : Address{};
  }

  eth::TransactOpts As(const eth::PrivateKey& key) { return eth::NewKeyedTransactor(key, chain_); }

  // Waits for the transaction's receipt, polling every 5 ms, and expects status 1, which means
  // that it did not revert. Calls are wrapped in this so that each step is on the chain before the
  // next one relies on it.
  eth::Receipt Mined(const base::Result<eth::Transaction>& tx) {
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return {};
    auto receipt = eth::WaitMined(ctx_, *client_, *eth::TransactionHash(*tx), std::chrono::milliseconds(5));
    EXPECT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(receipt->status, 1u);
    return receipt ? *receipt : eth::Receipt{};
  }

  Ctx ctx_ = Ctx::Background();
  std::unique_ptr<eth::testing::Anvil> node_;
  std::shared_ptr<eth::Client> client_;
  eth::U256 chain_;
  const eth::PrivateKey* owner_ = nullptr;
  const eth::PrivateKey* alice_ = nullptr;
  Address token_at_, coin_at_;
  // Not const, so a test can add the contracts it deploys itself.
  ContractTable table_;
};

// Follows balances through real transactions: a token transfer first, then a stablecoin deposit
// into the vault.
TEST_F(ContractsOnAnvil, TokenTransferAndVaultDepositGoThroughTheBackend) {
  auto reader = ReaderAt(node_->url());
  const Address vault_at = Deploy("PaymentVault", {coin_at_, owner_->address()});
  // Without this entry the lookup of "paymentvault" below would fail, as SetUp enters only the
  // token and the coin.
  table_.emplace(eth::ChecksumHex(vault_at), "PaymentVault");

  auto token = PeltoToken("PeltoToken", reader, table_);
  ASSERT_TRUE(token) << token.error().message();
  Mined(token->Mint(As(*owner_), owner_->address(), 1000));
  Mined(token->Transfer(As(*owner_), alice_->address(), 250));
  EXPECT_EQ(*token->BalanceOf(nullptr, alice_->address()), 250);

  auto coin = Stablecoin(eth::ChecksumHex(coin_at_), reader, table_);
  ASSERT_TRUE(coin) << coin.error().message();
  auto vault = Vault("paymentvault", reader, table_);
  ASSERT_TRUE(vault) << vault.error().message();
  // The stablecoin's open mint, through the token's binding: the same selector.
  auto minter = generate::abi::mockstablecoin::NewMockStablecoin(coin_at_, std::make_shared<QuillonBackend>(reader));
  ASSERT_TRUE(minter);
  // Alice mints 5,000,000, allows the vault 2,000,000 and deposits 1,500,000, so the deposit stays
  // within both her balance and the allowance. The approval has to be mined before the deposit can
  // draw on it.
  Mined(minter->Mint(As(*alice_), alice_->address(), 5'000'000));
  Mined(coin->Approve(As(*alice_), vault_at, 2'000'000));
  const eth::Receipt deposit = Mined(vault->Deposit(As(*alice_), 1'500'000));
  std::optional<generate::abi::vault::PaymentVaultDeposited> found;
  for (const auto& log : deposit.logs) {
    // A receipt holds the logs of every contract the transaction touched, so those of other
    // addresses are skipped before parsing.
    if (log.address != vault_at) continue;
    if (auto d = vault->ParseDeposited(log)) found = *d;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->User, alice_->address());
  EXPECT_EQ(found->Amount, 1'500'000);
  EXPECT_EQ(*coin->BalanceOf(nullptr, vault_at), 1'500'000);
}

// Checks one order twice, first as a live event and then as a query over past logs.
TEST_F(ContractsOnAnvil, MarketEventsAreFilteredAndWatchedOverAWebSocketNode) {
  const Address market_at = Deploy("OTCMarket", {token_at_, coin_at_, owner_->address()});
  // Live subscriptions need a connection the node can push over, which plain HTTP does not give;
  // the dev node serves both on one port.
  const std::string ws = "ws://127.0.0.1:" + std::to_string(node_->port());
  auto reader = ReaderAt(ws);
  auto market = OTCMarket(eth::ChecksumHex(market_at), reader, table_);
  ASSERT_TRUE(market) << market.error().message();
  auto token = PeltoToken("PeltoToken", reader, table_);
  ASSERT_TRUE(token);

  auto sink = std::make_shared<base::Channel<generate::abi::otcmarket::OTCMarketOrderCreated>>(4);
  // Subscribed before the order is created, because a subscription delivers only new logs. The
  // empty lists leave the indexed fields unfiltered.
  auto watch = market->WatchOrderCreated(nullptr, sink, {}, {});
  ASSERT_TRUE(watch) << watch.error().message();

  // Alice needs tokens and an allowance for the market before she can offer 100 of them.
  Mined(token->Mint(As(*owner_), alice_->address(), 1000));
  Mined(token->Approve(As(*alice_), market_at, 1000));
  Mined(market->CreateOrder(As(*alice_), 100, 10'000));

  // Bounds the wait, so a lost event fails the test after 30 seconds instead of hanging it.
  auto [wait, release] = base::WithTimeout(ctx_, std::chrono::seconds(30));
  auto got = sink->Receive(wait);
  release();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->OrderId, 1);
  EXPECT_EQ((*got)->Seller, alice_->address());
  (*watch)->Unsubscribe();

  // Filtered by alice as seller; the second Next must be false, which shows that exactly one order
  // matched.
  auto past = market->FilterOrderCreated(nullptr, {}, {alice_->address()});
  ASSERT_TRUE(past) << past.error().message();
  ASSERT_TRUE(past->Next());
  EXPECT_EQ(past->Event().Amount, 100);
  EXPECT_EQ(past->Event().Price, 10'000);
  EXPECT_FALSE(past->Next());
}

// Forwards every call to the dev node, but answers the pending nonce late and a step
// behind: a node that lags.
struct LaggingNode {
  // The handlers keep a reference to anvil, so the dev node must outlive this object.
  explicit LaggingNode(const eth::testing::Anvil& anvil) {
    for (const char* method : {"eth_chainId", "eth_getBlockByNumber", "eth_maxPriorityFeePerGas", "eth_gasPrice",
                               "eth_estimateGas", "eth_getCode", "eth_call", "eth_sendRawTransaction"}) {
      node.OnCall(method, [&anvil, method](const base::Json& params) {
        auto r = anvil.Call(method, params);
        // A failed call is passed on as an error reply, so the caller sees the dev node's own
        // message.
        if (!r) return util::reader::testing::NodeReply{.error = r.error().message()};
        return util::reader::testing::NodeReply{.result = *r};
      });
    }
    // A fixed answer, whatever the chain says: zero is one behind once alice has sent a
    // transaction.
    node.On("eth_getTransactionCount", {.result = "0x0"});
  }
  util::reader::testing::FakeNode node;
};

// Gives the reader two nodes that disagree on alice's nonce and checks which of them the backend
// follows.
TEST_F(ContractsOnAnvil, TheSendingNodeGivesTheNonce) {
  // Bound straight to client_, so the preparing transactions do not pass through the backend under
  // test.
  auto token = generate::abi::peltotoken::NewPeltoToken(token_at_, client_);
  Mined(token->Mint(As(*owner_), alice_->address(), 1000));
  Mined(token->Transfer(As(*alice_), owner_->address(), 1));  // alice's nonce is now 1

  // "a" sends; "b" lags and answers at once, before "a" could.
  LaggingNode lagging(*node_);
  auto reader = std::make_shared<EthReader>(
      util::reader::NodeMap{{"a", std::make_shared<OneNodeReader>("a", node_->url())},
                            {"b", std::make_shared<OneNodeReader>("b", lagging.node.Url())}},
      nullptr);
  auto via_backend = PeltoToken(eth::ChecksumHex(token_at_), reader, table_);
  ASSERT_TRUE(via_backend);
  auto tx = via_backend->Transfer(As(*alice_), owner_->address(), 2);
  ASSERT_TRUE(tx) << tx.error().message();
  // Nonce 0 was used by alice's first transfer. A 0 here would mean that the answer of "b" was
  // taken, and the node would refuse the transaction.
  EXPECT_EQ(tx->nonce, 1u);
  Mined(tx);
  EXPECT_TRUE(lagging.node.Calls("eth_getTransactionCount").empty()) << "the lagging node is never asked";
}

}  // namespace
}  // namespace pelto::quillon::contracts
