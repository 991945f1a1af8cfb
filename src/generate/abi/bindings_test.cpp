// The generated bindings on a dev node, against the Solidity test contracts.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include <pthread.h>

#include <gtest/gtest.h>

#include "eth/keccak.h"
#include "eth/signer.h"
#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"
#include "eth/testing/fake_ws_node.h"
#include "generate/abi/cashbackdistributor/cashbackdistributor.h"
#include "generate/abi/miningdistributor/miningdistributor.h"
#include "generate/abi/mockstablecoin/mockstablecoin.h"
#include "generate/abi/otcmarket/otcmarket.h"
#include "generate/abi/peltotoken/peltotoken.h"
#include "generate/abi/revenuedistributor/revenuedistributor.h"
#include "generate/abi/vault/vault.h"

namespace pelto::generate::abi {
namespace {

using base::Ctx;
using eth::Address;
using eth::BigInt;
using eth::Hash;

// One whole token in base units: the token reports 18 decimals.
const BigInt kEther = BigInt("1000000000000000000");

// Merkle trees as the distributors check them: sorted-pair Keccak-256, the odd node carried up.
Hash HashPair(const Hash& a, const Hash& b) {
  // The smaller hash goes first, so a proof is a plain list of siblings and need not say which
  // side each one was on.
  return a <= b ? eth::Keccak256({a.view(), b.view()}) : eth::Keccak256({b.view(), a.view()});
}

// The root is the zero hash when there are no leaves.
struct Tree {
  Hash root;
  std::vector<std::vector<Hash>> proofs;  // per leaf, in the order given
};

// Sorts the leaves and hashes them pairwise, layer by layer, until one hash is left. Three leaves
// give layers of 3, 2 and 1: the third leaf is carried into the second layer unchanged, so its
// proof has one hash where the other two have two.
Tree BuildTree(const std::vector<Hash>& leaves) {
  std::vector<std::vector<Hash>> layers = {leaves};
  std::sort(layers[0].begin(), layers[0].end());
  while (layers.back().size() > 1) {
    // A reference into layers, valid only until the push_back below, which may move the elements;
    // next is therefore finished before it is pushed.
    const auto& below = layers.back();
    std::vector<Hash> next;
    for (std::size_t i = 0; i < below.size(); i += 2) next.push_back(i + 1 < below.size() ? HashPair(below[i], below[i + 1]) : below[i]);
    layers.push_back(next);
  }
  Tree t{.root = layers.back().empty() ? Hash{} : layers.back()[0], .proofs = {}};
  for (const auto& leaf : leaves) {
    // Each leaf is looked up in the sorted layer, so proofs[i] belongs to leaves[i] whatever the
    // sort did. Equal leaves find the same position and get the same proof.
    std::size_t pos = std::find(layers[0].begin(), layers[0].end(), leaf) - layers[0].begin();
    std::vector<Hash> proof;
    for (const auto& layer : layers) {
      // The root layer has no siblings. A one-leaf tree stops here at once and its proof is empty.
      if (layer.size() == 1) break;
      // Flipping the lowest bit gives the sibling: 0 and 1 pair up, as do 2 and 3. A position past
      // the end means the node was carried up, so this layer adds nothing to the proof.
      if ((pos ^ 1) < layer.size()) proof.push_back(layer[pos ^ 1]);
      pos /= 2;
    }
    t.proofs.push_back(proof);
  }
  return t;
}

// The value as one 32-byte ABI word. It must fit 256 bits, since the conversion's result is
// dereferenced unchecked.
eth::Bytes Word(const BigInt& v) {
  auto w = eth::ToBytes32(*eth::ToU256(v));
  return eth::Bytes(w.begin(), w.end());
}

void Append(eth::Bytes& out, const eth::Bytes& piece) { out.insert(out.end(), piece.begin(), piece.end()); }
// An address goes in as its bare 20 bytes, without the 12 bytes of padding an ABI word would have;
// the leaf sizes below depend on it.
void Append(eth::Bytes& out, const Address& a) { out.insert(out.end(), a.bytes.begin(), a.bytes.end()); }

// The mining leaf: Keccak-256 of the 240 packed bytes.
Hash MiningLeaf(const BigInt& period, const Address& contributor, const BigInt& c, const BigInt& d, const BigInt& u,
                const BigInt& a, const Address& developer, const Address& user, const Address& affiliator) {
  eth::Bytes packed;
  Append(packed, Word(period));
  Append(packed, contributor);
  for (const auto* amount : {&c, &d, &u, &a}) Append(packed, Word(*amount));
  Append(packed, developer);
  Append(packed, user);
  Append(packed, affiliator);
  // One period word, one address, four amount words and three addresses: 32 + 20 + 4 * 32 + 3 * 20
  // = 240. A field left out or padded would show here, before it turned into an unexplained proof
  // failure.
  EXPECT_EQ(packed.size(), 240u);
  return eth::Keccak256(eth::ByteView(packed));
}

// The 84-byte leaves of the cashback (period, claimer, amount) and revenue (index, account,
// amount) distributors.
Hash ShortLeaf(const BigInt& n, const Address& who, const BigInt& amount) {
  // 32 + 20 + 32 = 84 bytes, in the order number, account, amount. Another order would give
  // another hash and a root the contracts cannot match.
  eth::Bytes packed;
  Append(packed, Word(n));
  Append(packed, who);
  Append(packed, Word(amount));
  return eth::Keccak256(eth::ByteView(packed));
}

// Gives each test its own node with a token and a stablecoin freshly deployed, so balances, nonces
// and event histories start from a known state and no test sees another's transactions.
class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // The order matters: the client needs the node's URL, the deployments need the client and the
  // owner's key, and As needs the chain id. A fatal failure here also keeps the test body from
  // running.
  void Start(const eth::testing::AnvilOptions& options) {
    auto node = eth::testing::Anvil::Start(options);
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    auto client = eth::Client::Dial(ctx_, node_->url());
    ASSERT_TRUE(client);
    client_ = *client;
    chain_ = *client_->ChainID(ctx_);
    // The key pointers refer to keys held by the node, so they must not be used after node_ is
    // replaced or destroyed.
    owner_ = &node_->keys()[0];
    alice_ = &node_->keys()[1];
    bob_ = &node_->keys()[2];
    token_at_ = Deploy("PeltoToken", {owner_->address(), owner_->address()});
    coin_at_ = Deploy("MockStablecoin", {});
  }

  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. A failed
  // deployment is recorded and yields the zero address, and the test runs on.
  Address Deploy(std::string_view name, std::vector<eth::AbiValue> args) {
    auto at = eth::testing::Deploy(ctx_, *client_, *owner_, name, std::span<const eth::AbiValue>(args));
    EXPECT_TRUE(at) << name << ": " << (at ? "" : at.error().message());
    return at ? *at : Address{};
  }

  // Options that sign with the given key for this chain; the signer's address becomes the sender.
  eth::TransactOpts As(const eth::PrivateKey& key) { return eth::NewKeyedTransactor(key, chain_); }

  // Waits for a sent transaction and checks that it succeeded.
  eth::Receipt Mined(const base::Result<eth::Transaction>& tx) {
    EXPECT_TRUE(tx) << tx.error().message();
    // A transaction that was refused has no hash to wait for, so an empty receipt goes back and
    // the failure stays recorded.
    if (!tx) return {};
    auto receipt = eth::WaitMined(ctx_, *client_, *eth::TransactionHash(*tx), std::chrono::milliseconds(5));
    EXPECT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(receipt->status, 1u);
    return receipt ? *receipt : eth::Receipt{};
  }

  // Binds the token's interface to any address. The tests use that to speak to the stablecoin, and
  // to an account without code: making the binding succeeds there, and the first read reports the
  // trouble.
  peltotoken::PeltoToken Token(const Address& at) { return *peltotoken::NewPeltoToken(at, client_); }

  Ctx ctx_ = Ctx::Background();
  // Declared before client_ and so destroyed after it, as members are destroyed in reverse order.
  std::unique_ptr<eth::testing::Anvil> node_;
  std::shared_ptr<eth::Client> client_;
  eth::U256 chain_;
  const eth::PrivateKey* owner_ = nullptr;
  const eth::PrivateKey* alice_ = nullptr;
  const eth::PrivateKey* bob_ = nullptr;
  Address token_at_, coin_at_;
};

// Covers plain reads, the three ways to choose the block a read sees, and a transaction the
// contract refuses. Alice is given 100 tokens and sends 30 to Bob, which leaves 70; the approval
// of 5 moves nothing.
TEST_F(BindingsTest, TokenReadsAndTransactions) {
  auto token = Token(token_at_);
  EXPECT_EQ(*token.Name(nullptr), "Pelto Token");
  EXPECT_EQ(*token.Decimals(nullptr), 18);
  EXPECT_EQ(*token.Cap(nullptr), BigInt(eth::testing::kTokenCap));
  EXPECT_EQ(*token.TotalSupply(nullptr), 0);
  auto minter = token.MINTERROLE(nullptr);
  ASSERT_TRUE(minter);
  // The role's id is the Keccak-256 of its name, so it can be computed here and compared with the
  // contract's answer.
  EXPECT_EQ(*minter, eth::Keccak256(std::string_view("MINTER_ROLE")));
  EXPECT_TRUE(token.DEFAULTADMINROLE(nullptr)->IsZero());
  EXPECT_TRUE(*token.HasRole(nullptr, *minter, owner_->address()));
  EXPECT_FALSE(*token.HasRole(nullptr, *minter, alice_->address()));
  EXPECT_TRUE(*token.SupportsInterface(nullptr, eth::FixedBytes<4>{{0x01, 0xff, 0xc9, 0xa7}}));

  Mined(token.Mint(As(*owner_), alice_->address(), 100 * kEther));
  // Transfer and Approve give the transaction; the function's boolean is never read.
  auto sent = token.Transfer(As(*alice_), bob_->address(), 30 * kEther);
  const eth::Receipt r = Mined(sent);
  // The hash computed from the returned transaction is the one the node mined, so callers can
  // track it without asking the node.
  EXPECT_EQ(r.tx_hash, *eth::TransactionHash(*sent));
  Mined(token.Approve(As(*alice_), bob_->address(), 5 * kEther));
  EXPECT_EQ(*token.BalanceOf(nullptr, alice_->address()), 70 * kEther);
  EXPECT_EQ(*token.BalanceOf(nullptr, bob_->address()), 30 * kEther);
  EXPECT_EQ(*token.Allowance(nullptr, alice_->address(), bob_->address()), 5 * kEther);
  EXPECT_EQ(*token.TotalSupply(nullptr), 100 * kEther);

  // Reading at an older block and at "pending".
  eth::CallOpts at_mint{.block_number = r.block_number - 1};
  // One block before the transfer the mint is already in and the transfer is not: 100, where the
  // latest block gives 70.
  EXPECT_EQ(*token.BalanceOf(&at_mint, alice_->address()), 100 * kEther);
  eth::CallOpts pending{.pending = true};
  EXPECT_EQ(*token.BalanceOf(&pending, alice_->address()), 70 * kEther);

  // Past the cap: the node's revert comes back unchanged, and nothing is sent.
  auto over = token.Mint(As(*owner_), alice_->address(), BigInt(eth::testing::kTokenCap));
  // The supply already stands at 100 tokens, so minting the full cap on top must go past it.
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("execution reverted"), std::string::npos) << over.error().message();
}

// One binding can serve another contract as long as both encode the same calls and events. The
// test compares the packed call data first, then sends transactions through the token's binding
// and reads their effect through the coin's, and the other way round.
TEST_F(BindingsTest, TokenBindingAtTheStablecoinSpeaksItsLanguage) {
  auto as_token = Token(coin_at_);
  auto coin = *mockstablecoin::NewMockStablecoin(coin_at_, client_);
  const std::vector<eth::AbiValue> two = {alice_->address(), bob_->address()};
  const std::vector<eth::AbiValue> pay = {bob_->address(), BigInt(7)};
  const std::vector<eth::AbiValue> one = {alice_->address()};
  struct Case {
    std::string method;
    const std::vector<eth::AbiValue>* args;
  };
  for (const Case& c : {Case{"balanceOf", &one}, Case{"allowance", &two}, Case{"approve", &pay}, Case{"transfer", &pay},
                        Case{"mint", &pay}}) {
    SCOPED_TRACE(c.method);
    // Equal bytes mean an equal selector and equal arguments, so the contract cannot tell which
    // binding made the call.
    auto ours = as_token.contract().abi().Pack(c.method, *c.args);
    auto theirs = coin.contract().abi().Pack(c.method, *c.args);
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(*ours, *theirs);
  }
  // The coin has 6 decimals where the token has 18, so this read shows which contract is at the
  // address.
  EXPECT_EQ(*coin.Decimals(nullptr), 6);

  // Alice mints for herself: unlike the token, whose mints here are sent by the owner, the coin
  // lets her do so.
  Mined(as_token.Mint(As(*alice_), alice_->address(), 1000));
  Mined(as_token.Approve(As(*alice_), bob_->address(), 400));
  auto transfer = as_token.Transfer(As(*alice_), bob_->address(), 250);
  const eth::Receipt r = Mined(transfer);
  EXPECT_EQ(*coin.BalanceOf(nullptr, bob_->address()), 250);
  // Still 400: Alice sent the 250 herself, which uses up no allowance.
  EXPECT_EQ(*as_token.Allowance(nullptr, alice_->address(), bob_->address()), 400);

  ASSERT_EQ(r.logs.size(), 1u);
  auto parsed = as_token.ParseTransfer(r.logs[0]);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->From, alice_->address());
  EXPECT_EQ(parsed->To, bob_->address());
  EXPECT_EQ(parsed->Value, 250);
  // Raw carries the log the event was decoded from, unchanged.
  EXPECT_EQ(parsed->Raw, r.logs[0]);
  auto approvals = as_token.FilterApproval(nullptr, {}, {});
  ASSERT_TRUE(approvals);
  ASSERT_TRUE(approvals->Next());
  EXPECT_EQ(approvals->Event().Value, 400);
  // One approval was made, so a second Next must find nothing, although the same contract has also
  // emitted transfers.
  EXPECT_FALSE(approvals->Next());
}

// Shows how the lists passed to a filter select logs, how an iterator ends, and what a parser says
// about a log that is not its own.
TEST_F(BindingsTest, FiltersFollowTheTopicRules) {
  auto token = Token(token_at_);
  const Address carol = node_->keys()[3].address();
  Mined(token.Mint(As(*owner_), alice_->address(), 10));
  Mined(token.Mint(As(*owner_), bob_->address(), 20));
  Mined(token.Mint(As(*owner_), carol, 30));
  // The stablecoin's transfers share the event id but not the address.
  auto coin = *mockstablecoin::NewMockStablecoin(coin_at_, client_);
  Mined(coin.Mint(As(*alice_), alice_->address(), 99));

  // Collects the values of the transfers that match. The iterator must end without an error and
  // close cleanly, or a short list could pass for a complete one.
  auto values = [&](std::vector<Address> from, std::vector<Address> to) {
    std::vector<BigInt> out;
    auto it = token.FilterTransfer(nullptr, from, to);
    EXPECT_TRUE(it) << it.error().message();
    while (it->Next()) out.push_back(it->Event().Value);
    EXPECT_FALSE(it->Error());
    EXPECT_TRUE(it->Close());
    return out;
  };
  // An empty list matches any address. The coin's 99 is missing because the filter is also limited
  // to the token's address.
  EXPECT_EQ(values({}, {}), (std::vector<BigInt>{10, 20, 30}));
  // Addresses within one list are alternatives: Alice's 10 and Carol's 30 match, Bob's 20 does
  // not.
  EXPECT_EQ(values({}, {alice_->address(), carol}), (std::vector<BigInt>{10, 30}));
  // A mint is a transfer from the zero address, so asking for that sender finds mints. The two
  // lists must both match, which leaves Bob's 20.
  EXPECT_EQ(values({Address{}}, {bob_->address()}), (std::vector<BigInt>{20}));
  // Alice has received tokens but sent none.
  EXPECT_TRUE(values({alice_->address()}, {}).empty());

  // A range without matching logs: the first Next is false and there is no error.
  eth::FilterOpts genesis{.start = 0, .end = 0};
  // The range is block 0 alone, and the token was deployed after it.
  auto empty = token.FilterTransfer(&genesis, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Next());
  EXPECT_FALSE(empty->Error());

  // Approval's parser refuses a Transfer log, and a log without topics.
  auto it = token.FilterTransfer(nullptr, {}, {});
  ASSERT_TRUE(it && it->Next());
  // A copy, because its topics are cleared below while the iterator's own event is used again.
  eth::Log log = it->Event().Raw;
  auto wrong = token.ParseApproval(log);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "event signature mismatch");
  log.topics.clear();
  // The check for missing topics comes before the comparison of ids, which would have no first
  // topic to look at.
  EXPECT_EQ(token.ParseTransfer(log).error().message(), "no event signature");

  // An iterator stops at a log it cannot decode and reports why.
  eth::EventIterator<peltotoken::PeltoTokenApproval> bad(
      "Approval", eth::LogFeed{.logs = {it->Event().Raw}},
      [&](const eth::Log& l) { return token.ParseApproval(l); });
  // The iterator is fed one Transfer log by hand together with Approval's parser, so its first
  // step has to fail.
  EXPECT_FALSE(bad.Next());
  ASSERT_TRUE(bad.Error());
  EXPECT_EQ(bad.Error()->message(), "event signature mismatch");

  // No code at the address: the error says so instead of a zero balance.
  auto nowhere = Token(bob_->address());
  auto balance = nowhere.BalanceOf(nullptr, alice_->address());
  ASSERT_FALSE(balance);
  EXPECT_EQ(balance.error().message(), "no contract code at given address");
}

// Follows three orders through the market: order 1 is bought whole, order 2 in part, order 3 is
// cancelled. The balances, the queries and the events must then tell the same story.
TEST_F(BindingsTest, MarketOrdersAndQueries) {
  const Address fees = node_->keys()[4].address();
  const Address market_at = Deploy("OTCMarket", {token_at_, coin_at_, fees});
  auto market = *otcmarket::NewOTCMarket(market_at, client_);
  auto token = Token(token_at_);
  auto coin = Token(coin_at_);
  Mined(token.Mint(As(*owner_), alice_->address(), 1000));
  Mined(token.Approve(As(*alice_), market_at, 1000));
  Mined(coin.Mint(As(*bob_), bob_->address(), 1'000'000));
  Mined(coin.Approve(As(*bob_), market_at, 1'000'000));

  // The first number is the amount of tokens, the second the price of the whole order, so order 2
  // offers 200 tokens for 40,000.
  Mined(market.CreateOrder(As(*alice_), 100, 10'000));
  Mined(market.CreateOrder(As(*alice_), 200, 40'000));
  Mined(market.CreateOrder(As(*alice_), 50, 500));
  EXPECT_EQ(*market.GetOrdersCount(nullptr), 3);
  EXPECT_EQ(*market.FEEBPS(nullptr), 100);

  Mined(market.BuyOrder(As(*bob_), 1));                // 10,000 for 100
  Mined(market.BuyOrderPartial(As(*bob_), 2, 50));     // a quarter: 10,000
  Mined(market.CancelOrder(As(*alice_), 3));
  // 100 tokens from order 1 and 50 from order 2.
  EXPECT_EQ(*token.BalanceOf(nullptr, bob_->address()), 150);
  EXPECT_EQ(*coin.BalanceOf(nullptr, fees), 200);  // 1 % of 20,000
  // The seller bears the fee: 20,000 paid less 200 gives 19,800.
  EXPECT_EQ(*coin.BalanceOf(nullptr, alice_->address()), 19'800);
  // Creating the orders moved 100 + 200 + 50 = 350 tokens to the market, and cancelling order 3
  // brought 50 back, which leaves 700.
  EXPECT_EQ(*token.BalanceOf(nullptr, alice_->address()), 1000 - 350 + 50);

  auto one = market.GetOrder(nullptr, 2);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Seller, alice_->address());
  EXPECT_EQ(one->TokenAmount, 200);
  EXPECT_EQ(one->RemainingAmount, 150);
  EXPECT_TRUE(one->IsActive);
  auto active = market.GetActiveOrders(nullptr, 0, 10);
  ASSERT_TRUE(active);
  // Order 1 is sold out and order 3 cancelled, so only order 2 is still active.
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].Id, 2);
  // The price stays that of the whole order, 40,000, although a quarter of it has been sold.
  EXPECT_EQ((*active)[0].PriceInUSDT, 40'000);
  auto mine = market.GetOrdersBySeller(nullptr, alice_->address(), 1, 10);
  ASSERT_TRUE(mine);
  // Alice made three orders; starting at position 1 skips the first and leaves orders 2 and 3.
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].Id, 2);
  EXPECT_FALSE((*mine)[1].IsActive);
  auto picked = market.GetOrders(nullptr, {3, 1});
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->size(), 2u);
  // The answer follows the order of the ids asked for, 3 before 1, not their numerical order.
  EXPECT_EQ((*picked)[0].Id, 3);
  EXPECT_EQ((*picked)[1].RemainingAmount, 0);
  EXPECT_EQ(market.Orders(nullptr, 2)->RemainingAmount, 150);

  auto missing = market.GetOrder(nullptr, 99);
  ASSERT_FALSE(missing);
  // The contract's own reason must survive the way through the node and the client; the text
  // around it is left open.
  EXPECT_NE(missing.error().message().find("order does not exist"), std::string::npos) << missing.error().message();

  // Every order event of the market, whoever the seller or buyer.
  auto created = market.FilterOrderCreated(nullptr, {}, {});
  int n = 0;
  while (created->Next()) ++n;
  EXPECT_EQ(n, 3);
  // The three lists filter separate indexed fields. Bob's address in the second picks the buyer,
  // and the empty ones match anything.
  auto partial = market.FilterOrderPartiallyFilled(nullptr, {}, {bob_->address()}, {});
  ASSERT_TRUE(partial && partial->Next());
  EXPECT_EQ(partial->Event().AmountFilled, 50);
  EXPECT_EQ(partial->Event().RemainingAmount, 150);
  // 50 of 200 tokens at 40,000 for the whole order comes to 10,000.
  EXPECT_EQ(partial->Event().PricePaid, 10'000);
  auto fulfilled = market.FilterOrderFulfilled(nullptr, {1}, {}, {});
  ASSERT_TRUE(fulfilled && fulfilled->Next());
  EXPECT_EQ(fulfilled->Event().Price, 10'000);
  auto cancelled = market.FilterOrderCancelled(nullptr, {}, {alice_->address()});
  ASSERT_TRUE(cancelled && cancelled->Next());
  EXPECT_EQ(cancelled->Event().OrderId, 3);
}

// Checks that a deposit can be found in a list of logs that also holds other events of the vault
// and logs of other contracts.
TEST_F(BindingsTest, VaultDepositsFromReceipts) {
  const Address vault_at = Deploy("PaymentVault", {coin_at_, owner_->address()});
  auto vault = *vault::NewPaymentVault(vault_at, client_);
  auto coin = Token(coin_at_);
  Mined(coin.Mint(As(*alice_), alice_->address(), 5'000'000));
  Mined(coin.Approve(As(*alice_), vault_at, 5'000'000));
  const eth::Receipt deposit = Mined(vault.Deposit(As(*alice_), 1'500'000));

  // The deposit sync's rule: the first vault log that parses as "Deposited".
  auto first_deposit = [&](const std::vector<eth::Log>& logs) -> std::optional<vault::PaymentVaultDeposited> {
    // The address is compared before parsing, since an event's id says nothing about which
    // contract emitted it. A vault log of another kind fails to parse and the search goes on to
    // the next.
    for (const auto& log : logs) {
      if (log.address != vault_at) continue;
      if (auto d = vault.ParseDeposited(log)) return *d;
    }
    return std::nullopt;
  };
  // The vault has emitted this event before any deposit, which provides a genuine vault log that
  // is not a deposit.
  auto ownership = vault.FilterOwnershipTransferred(nullptr, {}, {});
  ASSERT_TRUE(ownership && ownership->Next());
  EXPECT_EQ(ownership->Event().NewOwner, owner_->address());
  // The ownership log is put first on purpose: the search has to step over it to reach the
  // deposit.
  std::vector<eth::Log> logs = {ownership->Event().Raw};
  logs.insert(logs.end(), deposit.logs.begin(), deposit.logs.end());
  auto found = first_deposit(logs);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->User, alice_->address());
  EXPECT_EQ(found->Amount, 1'500'000);
  // With the ownership log alone the search must come back empty and not misread it.
  EXPECT_FALSE(first_deposit({ownership->Event().Raw}));
  EXPECT_EQ(*vault.Stablecoin(nullptr), coin_at_);
  EXPECT_EQ(*vault.Owner(nullptr), owner_->address());
}

// Takes a claim through each of the three distributors, from leaf to root to payment, and checks
// that a repeated claim is refused with its reason.
TEST_F(BindingsTest, DistributorClaims) {
  auto token = Token(token_at_);
  const Address mining_at = Deploy("MiningRewardDistributor", {token_at_});
  const Address cashback_at = Deploy("DepositCashbackDistributor", {token_at_});
  const Address revenue_at = Deploy("RevenueDistributor", {coin_at_});
  // The distributors pay from their own balance, so they are funded before any claim.
  Mined(token.Mint(As(*owner_), mining_at, 1000 * kEther));
  Mined(token.Mint(As(*owner_), cashback_at, 1000 * kEther));
  Mined(Token(coin_at_).Mint(As(*owner_), revenue_at, 1'000'000));

  // Mining: the leaf of the ledger's format, a zero-address affiliator with a zero share.
  auto mining = *miningdistributor::NewMiningRewardDistributor(mining_at, client_);
  const Address developer = node_->keys()[5].address();
  const Address user = node_->keys()[6].address();
  const Hash mine = MiningLeaf(1, alice_->address(), 5 * kEther, 3 * kEther, 2 * kEther, 0, developer, user, Address{});
  const Hash other = MiningLeaf(1, bob_->address(), kEther, kEther, kEther, kEther, developer, user, bob_->address());
  // proofs[0] belongs to the leaf mine, wherever sorting put it.
  const Tree tree = BuildTree({mine, other});
  Mined(mining.AdvancePeriod(As(*owner_), tree.root));
  // The first advance opens period 1 and files the root under it; the leaves were built for that
  // period.
  EXPECT_EQ(*mining.CurrentPeriod(nullptr), 1);
  EXPECT_EQ(*mining.PeriodMerkleRoots(nullptr, 1), tree.root);
  // The arguments repeat the fields of the leaf, except the contributor, who is the sender. The
  // contract rebuilds the leaf from them, so a changed value would no longer match the root.
  Mined(mining.ClaimReward(As(*alice_), 1, 5 * kEther, 3 * kEther, 2 * kEther, 0, developer, user, Address{}, tree.proofs[0]));
  EXPECT_EQ(*token.BalanceOf(nullptr, alice_->address()), 5 * kEther);
  EXPECT_EQ(*token.BalanceOf(nullptr, developer), 3 * kEther);
  EXPECT_EQ(*token.BalanceOf(nullptr, user), 2 * kEther);
  EXPECT_TRUE(*mining.HasClaimedPeriod(nullptr, 1, alice_->address()));
  EXPECT_TRUE(*mining.HasClaimed(nullptr, 1, alice_->address()));
  auto stats = mining.GetStats(nullptr);
  ASSERT_TRUE(stats);
  // One claim has been paid, so the totals equal that claim: 5 for the contributor and nothing for
  // the affiliator.
  EXPECT_EQ(stats->ContributorRewards, 5 * kEther);
  EXPECT_EQ(stats->AffiliatorRewards, 0);
  auto claimed = mining.FilterRewardClaimed(nullptr, {}, {alice_->address()}, {});
  ASSERT_TRUE(claimed && claimed->Next());
  // The zero address comes back as it was sent; it is not treated as a missing value.
  EXPECT_EQ(claimed->Event().Affiliator, Address{});
  EXPECT_EQ(claimed->Event().DeveloperAmount, 3 * kEther);
  // A second claim reverts, and the reason reaches the caller.
  auto again =
      mining.ClaimReward(As(*alice_), 1, 5 * kEther, 3 * kEther, 2 * kEther, 0, developer, user, Address{}, tree.proofs[0]);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already claimed"), std::string::npos) << again.error().message();
  // The error keeps its type, so a caller can inspect the node's answer and not just the text.
  EXPECT_NE(again.error().As<eth::RpcError>(), nullptr);

  // Cashback: a one-leaf tree, whose proof is an empty bytes32[].
  auto cashback = *cashbackdistributor::NewDepositCashbackDistributor(cashback_at, client_);
  const Hash leaf = ShortLeaf(1, bob_->address(), 4 * kEther);
  // With a single leaf the root is the leaf itself, so no tree is built.
  Mined(cashback.AdvancePeriod(As(*owner_), leaf));
  auto claim = cashback.ClaimCashback(As(*bob_), 1, 4 * kEther, {});
  ASSERT_TRUE(claim);
  // The call data ends with the proof: its length, zero, and no elements.
  ASSERT_GE(claim->data.size(), 32u);
  // A dynamic array is encoded as its length followed by its elements. As the last argument with
  // no elements, it leaves a zero word at the very end.
  EXPECT_EQ(eth::Bytes(claim->data.end() - 32, claim->data.end()), Word(0));
  Mined(claim);
  EXPECT_EQ(*token.BalanceOf(nullptr, bob_->address()), 4 * kEther);
  EXPECT_TRUE(*cashback.HasClaimed(nullptr, 1, bob_->address()));
  EXPECT_TRUE(*cashback.HasClaimedAnyPeriod(nullptr, bob_->address()));
  EXPECT_EQ(cashback.GetStats(nullptr)->TotalUsers, 1);
  auto twice = cashback.ClaimCashback(As(*bob_), 1, 4 * kEther, {});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("already claimed"), std::string::npos) << twice.error().message();

  // HasClaimed takes the period first: swapping the two changes the call and the answer.
  auto abi = cashback.contract().abi();
  auto right = abi.Pack("hasClaimed", std::vector<eth::AbiValue>{BigInt(1), bob_->address()});
  // Bob's address read as a number, and an address whose last byte is 1, are the same two words as
  // in the proper call with their places exchanged. Both versions pack without complaint, so the
  // types alone would not reveal a swap.
  const BigInt as_number = *eth::FromBigEndian(bob_->address().view());
  Address one;
  one.bytes[19] = 1;
  auto swapped = abi.Pack("hasClaimed", std::vector<eth::AbiValue>{as_number, one});
  ASSERT_TRUE(right && swapped);
  EXPECT_NE(*right, *swapped);
  EXPECT_TRUE(*cashback.HasClaimed(nullptr, 1, bob_->address()));
  // No claim was made in a period that large, so the swapped question gets a plain false and no
  // error.
  EXPECT_FALSE(*cashback.HasClaimed(nullptr, as_number, one));

  // Revenue: paid to the entitled account whoever sends it, once per index.
  auto revenue = *revenuedistributor::NewRevenueDistributor(revenue_at, client_);
  const Hash r0 = ShortLeaf(0, alice_->address(), 300'000);
  const Hash r1 = ShortLeaf(1, bob_->address(), 700'000);
  const Hash r2 = ShortLeaf(2, user, 1);
  // Three leaves make the tree uneven, so a leaf carried up a layer is part of it.
  const Tree rt = BuildTree({r0, r1, r2});
  Mined(revenue.SetMerkleRoot(As(*owner_), rt.root));
  Mined(revenue.Claim(As(*bob_), 1, bob_->address(), 700'000, rt.proofs[1]));
  // Bob sends the transaction but the leaf names another account, which is paid: Bob's balance
  // below is exactly his own 700,000.
  Mined(revenue.Claim(As(*bob_), 2, user, 1, rt.proofs[2]));
  EXPECT_EQ(*Token(coin_at_).BalanceOf(nullptr, bob_->address()), 700'000);
  EXPECT_TRUE(*revenue.IsClaimed(nullptr, 1));
  EXPECT_FALSE(*revenue.IsClaimed(nullptr, 0));
  // One unit more gives a different leaf, for which the proof does not lead to the root.
  auto wrong_amount = revenue.Claim(As(*alice_), 0, alice_->address(), 300'001, rt.proofs[0]);
  ASSERT_FALSE(wrong_amount);
  EXPECT_NE(wrong_amount.error().message().find("invalid proof"), std::string::npos) << wrong_amount.error().message();
  // Index 1 was claimed above. That Alice sends it this time makes no difference, as the index is
  // what is marked and not the sender.
  auto repeat = revenue.Claim(As(*alice_), 1, bob_->address(), 700'000, rt.proofs[1]);
  ASSERT_FALSE(repeat);
  EXPECT_NE(repeat.error().message().find("already claimed"), std::string::npos);
}

// Checks which fields of a transaction are filled in when the options leave them open, and that
// values given are left alone.
TEST_F(BindingsTest, TransactFillsWhatTheOptionsLeaveOpen) {
  auto token = Token(token_at_);
  const eth::TransactOpts opts = As(*owner_);
  // The nonce, base fee and tip are read before anything is sent, since the mint below moves the
  // chain on.
  auto nonce = *client_->PendingNonceAt(ctx_, owner_->address());
  auto head = *client_->HeaderByNumber(ctx_, eth::BlockRef::Latest());
  auto tip = *client_->SuggestGasTipCap(ctx_);
  ASSERT_TRUE(head.base_fee);

  auto tx = token.Mint(opts, alice_->address(), 1);
  const eth::Receipt r = Mined(tx);
  EXPECT_EQ(tx->type, eth::TxType::kDynamicFee);
  EXPECT_EQ(tx->nonce, nonce);
  EXPECT_EQ(tx->max_priority_fee_per_gas, tip);
  // Twice the current base fee plus the tip, which leaves room for the base fee to rise before the
  // transaction is mined.
  EXPECT_EQ(tx->max_fee_per_gas, tip + 2 * *head.base_fee);
  EXPECT_GE(tx->gas, r.gas_used);
  // Signing the same fields again must give the same transaction, signature included; the
  // comparison holds because the signature is deterministic.
  EXPECT_EQ(*eth::SignTransaction(*tx, chain_, *owner_), *tx);

  // No-send signs and sends nothing.
  eth::TransactOpts quiet = opts;
  quiet.no_send = true;
  auto unsent = token.Mint(quiet, alice_->address(), 1);
  ASSERT_TRUE(unsent);
  // The unsent transaction is complete with its signature, so a caller could still send it later.
  EXPECT_TRUE(unsent->signature.has_value());
  EXPECT_EQ(unsent->nonce, nonce + 1);
  // The node's pending count has not moved past the first mint, which shows that the second one
  // did not reach it.
  EXPECT_EQ(*client_->PendingNonceAt(ctx_, owner_->address()), nonce + 1);
  EXPECT_TRUE(client_->TransactionByHash(ctx_, *eth::TransactionHash(*unsent)).error().Is(eth::kErrNotFound));

  // Given values are kept.
  eth::TransactOpts fixed = opts;
  // This nonce is still free because the unsent transaction did not use it up.
  fixed.nonce = nonce + 1;
  fixed.gas_limit = 90'000;
  fixed.gas_tip_cap = eth::U256(3);
  fixed.gas_fee_cap = eth::U256(50'000'000'000ULL);
  auto kept = token.Mint(fixed, alice_->address(), 1);
  Mined(kept);
  EXPECT_EQ(kept->gas, 90'000u);
  EXPECT_EQ(kept->max_priority_fee_per_gas, eth::U256(3));

  // The keyed transactor signs for its own key only.
  eth::TransactOpts stolen = As(*alice_);
  // The sender is the owner while the signer holds Alice's key. The mismatch must be refused
  // before anything is signed.
  stolen.from = owner_->address();
  auto refused = token.Mint(stolen, alice_->address(), 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(eth::kErrNotAuthorized));
  EXPECT_EQ(refused.error().message(), "not authorized to sign this account");
  // A sender without a signer is a different error from a signer that refuses, so callers can tell
  // the two apart.
  eth::TransactOpts unsigned_opts{.from = owner_->address()};
  EXPECT_TRUE(token.Mint(unsigned_opts, alice_->address(), 1).error().Is(eth::kErrNoSigner));
}

// Runs watches over a WebSocket to the real node: two events must arrive in order, and a watch
// must stop when asked, even when its sink is full.
TEST_F(BindingsTest, WatchesDeliverEveryEventAndStopWhenAsked) {
  using namespace std::chrono_literals;
  // Bounds the waits below to 20 seconds, so a lost event fails the test and does not hang it.
  const Ctx soon = base::WithTimeout(ctx_, 20s).first;
  auto ws = eth::Client::Dial(soon, fmt::format("ws://127.0.0.1:{}", node_->port()));
  ASSERT_TRUE(ws) << ws.error().message();
  const Address market_at = Deploy("OTCMarket", {token_at_, coin_at_, owner_->address()});
  // The watching binding uses the WebSocket client; the orders are sent through the ordinary one,
  // so the events do not depend on the connection that caused them.
  auto market = *otcmarket::NewOTCMarket(market_at, *ws);
  auto token = Token(token_at_);
  Mined(token.Mint(As(*owner_), alice_->address(), 100));
  Mined(token.Mint(As(*owner_), bob_->address(), 100));
  Mined(token.Approve(As(*alice_), market_at, 100));
  Mined(token.Approve(As(*bob_), market_at, 100));

  // Empty lists: every order event of the market, whoever the seller.
  auto created = std::make_shared<base::Channel<otcmarket::OTCMarketOrderCreated>>(8);
  eth::WatchOpts opts{.ctx = soon};
  // The watch is opened before the orders are created, because it reports new logs.
  auto sub = market.WatchOrderCreated(&opts, created, {}, {});
  ASSERT_TRUE(sub) << sub.error().message();
  Mined(otcmarket::NewOTCMarket(market_at, client_)->CreateOrder(As(*alice_), 10, 100));
  Mined(otcmarket::NewOTCMarket(market_at, client_)->CreateOrder(As(*bob_), 20, 200));
  auto one = created->Receive(soon);
  auto two = created->Receive(soon);
  // Each result has two layers, the wait and the value received, and both are checked before
  // either event is read.
  ASSERT_TRUE(one && *one && two && *two);
  EXPECT_EQ((*one)->Seller, alice_->address());
  EXPECT_EQ((*two)->Seller, bob_->address());
  EXPECT_EQ((*two)->Amount, 20);
  EXPECT_EQ((*two)->Raw.address, market_at);
  (*sub)->Unsubscribe();
  auto err = (*sub)->err().Receive(soon);
  ASSERT_TRUE(err);
  // A watch the caller ended reports no error.
  EXPECT_FALSE(*err);

  // A sink that is full when the caller unsubscribes receives nothing more.
  auto transfers = std::make_shared<base::Channel<peltotoken::PeltoTokenTransfer>>(1);
  auto watched = *peltotoken::NewPeltoToken(token_at_, *ws);
  auto full = watched.WatchTransfer(&opts, transfers, {}, {});
  ASSERT_TRUE(full) << full.error().message();
  for (int i = 1; i <= 3; ++i) Mined(token.Mint(As(*owner_), alice_->address(), i));
  // Waits for the first transfer to arrive; unsubscribing earlier could leave the sink empty and
  // prove nothing. The loop gives up when the deadline passes.
  while (transfers->size() < 1) {
    ASSERT_FALSE(soon.done());
    soon.WaitFor(5ms);
  }
  (*full)->Unsubscribe();
  auto ended = (*full)->err().Receive(soon);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_EQ(transfers->size(), 1u);
  // The 1 is the first of the values 1, 2 and 3: the event already delivered stays readable, and
  // the two behind it were not added after the watch ended.
  EXPECT_EQ(transfers->TryReceive()->Value, 1);
  EXPECT_FALSE(transfers->TryReceive());
}

// Uses a scripted node, because a log marked as removed comes from a chain reorganisation, which
// the test would otherwise have to provoke.
TEST(BindingsWatchTest, ARemovedLogIsDeliveredWithItsFlag) {
  using namespace std::chrono_literals;
  const Ctx soon = base::WithTimeout(Ctx::Background(), 20s).first;
  eth::testing::FakeWsNode node;
  auto client = eth::Client::Dial(soon, node.Url());
  ASSERT_TRUE(client);
  Address token_at;
  token_at.bytes[0] = 0x70;
  auto token = *peltotoken::NewPeltoToken(token_at, *client);
  auto sink = std::make_shared<base::Channel<peltotoken::PeltoTokenTransfer>>(4);
  auto sub = token.WatchTransfer(nullptr, sink, {}, {});
  ASSERT_TRUE(sub) << sub.error().message();
  // A notification has to carry the id of its subscription, so the test waits for the node to have
  // handed one out.
  auto ids = node.WaitForSubscriptions(1);
  ASSERT_EQ(ids.size(), 1u);

  Address from, to;
  from.bytes[19] = 1;
  to.bytes[19] = 2;
  eth::Log log{.address = token_at, .block_number = 9, .removed = true};
  // The first topic is the event's id, the next two are the indexed addresses; the value is not
  // indexed and goes into the data.
  log.topics = {token.contract().abi().Event("Transfer")->id, *eth::TopicOf(eth::AbiType::AddressType(), from),
                *eth::TopicOf(eth::AbiType::AddressType(), to)};
  log.data = Word(77);
  node.Notify(ids[0], eth::LogToJson(log));
  auto got = sink->Receive(soon);
  ASSERT_TRUE(got && *got);
  // The removed log is passed on and not dropped, so the reader must look at this flag to know
  // that the transfer was undone.
  EXPECT_TRUE((*got)->Raw.removed);
  EXPECT_EQ((*got)->From, from);
  EXPECT_EQ((*got)->Value, 77);

  // A log that does not decode ends the watch with the decoding error.
  log.topics.clear();
  // The same subscription gets the log again, now without topics, so the watch is known to have
  // worked until this one.
  node.Notify(ids[0], eth::LogToJson(log));
  auto err = (*sub)->err().Receive(soon);
  ASSERT_TRUE(err && *err);
  EXPECT_EQ((*err)->message(), "no event signature");
}

// Threads of this process with `name` (the kernel's copy of each thread's name).
int ThreadsNamed(std::string_view name) {
  // On Linux /proc/self/task has one directory per thread, with the name in comm. A thread that
  // ends during the walk fails to read and is not counted.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

std::string ThisThreadName() {
  // 16 bytes is the Linux limit for a thread name including its terminating zero.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A watch is one thread, the log subscription's: events are decoded there. It ends without
// an error when the caller unsubscribes, and with the connection's error when the
// connection closes; either way its thread is gone once Unsubscribe returns.
TEST(BindingsWatchTest, AWatchIsOneThreadAndEndsCleanlyOnUnsubscribeAndOnClose) {
  using namespace std::chrono_literals;
  const Ctx soon = base::WithTimeout(Ctx::Background(), 20s).first;
  eth::testing::FakeWsNode node;
  auto client = eth::Client::Dial(soon, node.Url());
  ASSERT_TRUE(client);
  Address token_at;
  token_at.bytes[0] = 0x70;
  auto token = *peltotoken::NewPeltoToken(token_at, *client);
  eth::Log log{.address = token_at, .block_number = 9};
  log.topics = {token.contract().abi().Event("Transfer")->id, Hash{}, Hash{}};
  log.data = Word(5);
  // Taken before the watch begins, so the later counts are differences and do not assume that no
  // such thread exists yet.
  const int before = ThreadsNamed("chain logs");

  // The decoder below ignores the log and returns the name of the thread it runs on, so what
  // arrives in this channel tells where decoding takes place.
  auto decoded_on = std::make_shared<base::Channel<std::string>>(1);
  auto sub = eth::WatchEvents<std::string>(token.contract(), nullptr, "Transfer", {}, decoded_on,
                                           [](const eth::Log&) -> base::Result<std::string> { return ThisThreadName(); });
  ASSERT_TRUE(sub) << sub.error().message();
  auto ids = node.WaitForSubscriptions(1);
  ASSERT_EQ(ids.size(), 1u);
  node.Notify(ids[0], eth::LogToJson(log));
  auto name = decoded_on->Receive(soon);
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "chain logs");
  // Counted while the watch is live: exactly one thread more than before.
  EXPECT_EQ(ThreadsNamed("chain logs"), before + 1);
  (*sub)->Unsubscribe();
  // Checked straight after Unsubscribe with no waiting between, so Unsubscribe itself must have
  // waited for the end. The thread count below relies on the same.
  EXPECT_TRUE((*sub)->ended().done());
  auto quiet = (*sub)->err().Receive(soon);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  EXPECT_EQ(ThreadsNamed("chain logs"), before);
  EXPECT_TRUE(node.WaitForUnsubscribes(1));

  auto transfers = std::make_shared<base::Channel<peltotoken::PeltoTokenTransfer>>(4);
  auto watch = token.WatchTransfer(nullptr, transfers, {}, {});
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_EQ(node.WaitForSubscriptions(1).size(), 1u);
  (*client)->rpc()->Close();
  // Nobody unsubscribes this time; the closed connection has to end the watch, and its error must
  // reach the caller.
  auto closed = (*watch)->err().Receive(soon);
  ASSERT_TRUE(closed && *closed);
  EXPECT_TRUE((*closed)->Is(eth::kErrConnectionClosed)) << (*closed)->message();
  EXPECT_TRUE((*watch)->ended().done());
  (*watch)->Unsubscribe();
  // Unsubscribe is still called on a watch that has already ended, and after it the thread count
  // is back where it started.
  EXPECT_EQ(ThreadsNamed("chain logs"), before);
}

// Logs of a fixed layout skip the value tree; they must come out exactly as the value tree
// reads them, refusals and their texts included.
TEST(BindingsLogTest, FixedLayoutLogsReadAsTheValueTreeReadsThem) {
  // Parsing a log needs no node, so the binding is made without a client.
  auto token = *peltotoken::NewPeltoToken(Address{}, nullptr);
  const eth::Abi& abi = token.contract().abi();
  Address from, to;
  from.bytes[19] = 1;
  to.bytes[0] = 0xff;
  to.bytes[19] = 2;
  const auto topic = [](const Address& a) { return *eth::TopicOf(eth::AbiType::AddressType(), a); };
  // Each case damages or extends a good log and names the text expected from both readers.
  struct Case {
    std::string name;
    std::function<void(eth::Log&)> change;
    std::string error;  // empty when the log decodes
  };
  // The limits the cases probe: an address fills the last 20 bytes of a topic, so byte 11 is the
  // last of its padding and must be zero. A data word of 31 bytes is one short. The event needs
  // three topics, its id and two addresses, so removing one leaves 2. Extra topics and extra data
  // are accepted.
  const std::vector<Case> cases = {
      {"as emitted", [](eth::Log&) {}, ""},
      {"a topic more than the event has", [&](eth::Log& l) { l.topics.push_back(topic(from)); }, ""},
      {"data past the last word", [](eth::Log& l) { l.data.resize(64, 0); }, ""},
      {"the largest value", [](eth::Log& l) { l.data.assign(32, 0xff); }, ""},
      {"a dirty pad in an address topic", [](eth::Log& l) { l.topics[2].bytes[11] = 1; },
       "abi: value at byte 0 is not an address"},
      {"a data word cut short", [](eth::Log& l) { l.data.resize(31); },
       "abi: word at byte 0 runs past the end of 31 bytes"},
      {"a topic missing", [](eth::Log& l) { l.topics.pop_back(); },
       "abi: log has 2 topics, too few for Transfer(address,address,uint256)"},
      {"no topics", [](eth::Log& l) { l.topics.clear(); }, "no event signature"},
      {"another event's id", [&](eth::Log& l) { l.topics[0] = abi.Event("Approval")->id; }, "event signature mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eth::Log log{.block_number = 5, .index = 3};
    log.topics = {abi.Event("Transfer")->id, topic(from), topic(to)};
    // A value above 64 bits, so a reader that cut it short would be noticed.
    log.data = Word(BigInt("1000000000000000000000"));
    c.change(log);
    // The same log goes through the binding's own parser and through the general one, whose values
    // are converted afterwards for comparison.
    auto got = token.ParseTransfer(log);
    auto tree = token.contract().UnpackLog("Transfer", log);
    // When a refusal is expected both readers must refuse, and with the same words.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(got->From, *eth::FromAbi<Address>((*tree)[0]));
    EXPECT_EQ(got->To, *eth::FromAbi<Address>((*tree)[1]));
    EXPECT_EQ(got->Value, *eth::FromAbi<BigInt>((*tree)[2]));
    EXPECT_EQ(got->Raw, log);
  }

  // Three topics and six data words: each field from its own word.
  auto mining = *miningdistributor::NewMiningRewardDistributor(Address{}, nullptr);
  eth::Log log;
  log.topics = {mining.contract().abi().Event("RewardClaimed")->id, Hash{}, topic(from), topic(to)};
  // Words are big-endian, so setting the last byte makes the period 7.
  log.topics[1].bytes[31] = 7;
  // Four different amounts, each above 64 bits: a field read from its neighbour's word, or cut
  // short, would not match.
  for (int i = 1; i <= 4; ++i) Append(log.data, Word(BigInt(i) << 200));
  Append(log.data, Word(BigInt(0x1234)));
  Append(log.data, Word(BigInt(0x5678)));
  auto claimed = mining.ParseRewardClaimed(log);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->Period, 7);
  EXPECT_EQ(claimed->Contributor, from);
  EXPECT_EQ(claimed->User, to);
  EXPECT_EQ(claimed->ContributorAmount, BigInt(1) << 200);
  EXPECT_EQ(claimed->DeveloperAmount, BigInt(2) << 200);
  EXPECT_EQ(claimed->UserAmount, BigInt(3) << 200);
  EXPECT_EQ(claimed->AffiliatorAmount, BigInt(4) << 200);
  // The number 0x1234 read as an address puts 0x12 in byte 18 and 0x34 in byte 19, the last two of
  // its 20 bytes.
  EXPECT_EQ(claimed->Developer.bytes[18], 0x12);
  EXPECT_EQ(claimed->Affiliator.bytes[19], 0x78);
  // The last word is not an address: the general decoder's refusal, naming its offset.
  log.data[5 * 32] = 1;
  // The sixth word starts at byte 5 * 32 = 160, and its first 12 bytes are padding. The byte set
  // above lies there.
  EXPECT_EQ(mining.ParseRewardClaimed(log).error().message(), "abi: value at byte 160 is not an address");
}

// Order lists are read in place too; the same answers as through the value tree, refusals
// and their texts included.
TEST(BindingsLogTest, OrderListsReadAsTheValueTreeReadsThem) {
  auto abi = *otcmarket::OTCMarketParsedABI();
  std::vector<otcmarket::OTCMarketOrder> orders(2);
  // The orders differ in each field except the padding-free zero seller of the first, which the
  // second replaces, so records that were mixed up would show.
  orders[0] = {.Id = 1, .Seller = {}, .TokenAmount = BigInt(1) << 200, .PriceInUSDT = 2500000,
               .RemainingAmount = 7, .IsActive = true};
  orders[1] = {.Id = 2, .Seller = {}, .TokenAmount = 5, .PriceInUSDT = 6, .RemainingAmount = 0, .IsActive = false};
  orders[1].Seller.bytes[0] = 0xab;
  // The data is produced by the general encoder, so the in-place reader is not tested against its
  // own idea of the layout.
  const eth::AbiValue value = eth::ToAbi(orders);
  const eth::Bytes two = *eth::AbiEncode(abi->Method("getActiveOrders")->output_types, std::span(&value, 1));
  // An offset word and a count word make 64 bytes; each order has six fields of one word, 6 * 32 =
  // 192. Together that is 448.
  ASSERT_EQ(two.size(), 64u + 2 * 192);
  struct Case {
    std::string name;
    std::function<void(eth::Bytes&)> change;
    std::string error;  // empty when the data decodes
  };
  // The numbers follow from the layout: the orders start at bytes 64 and 256. The changed offset
  // is 0x1ff = 511, past 448. A count of 3 would need 64 + 3 * 192 = 640 bytes. The first order's
  // flag is its sixth word, at 64 + 160 = 224, and the second order's seller is its second word,
  // at 256 + 32 = 288. With one byte cut off, two orders no longer fit, so the count is refused
  // before any order is read.
  const std::vector<Case> cases = {
      {"as answered", [](eth::Bytes&) {}, ""},
      {"an empty list", [](eth::Bytes& d) { d.resize(64); d[63] = 0; }, ""},
      {"bytes past the list", [](eth::Bytes& d) { d.resize(d.size() + 40, 0); }, ""},
      {"no data", [](eth::Bytes& d) { d.clear(); }, std::string(eth::kErrEmptyReturnData.text)},
      {"an offset past the end", [](eth::Bytes& d) { d[31] = 0xff; d[30] = 0x01; },
       "abi: offset at byte 0 points past the end of 448 bytes"},
      {"an offset with high bits", [](eth::Bytes& d) { d[0] = 1; }, "abi: offset at byte 0 points past the end of 448 bytes"},
      {"a count past the end", [](eth::Bytes& d) { d[63] = 3; }, "abi: length at byte 32 points past the end of 448 bytes"},
      {"a flag that is not a bool", [](eth::Bytes& d) { d[64 + 191] = 2; }, "abi: value at byte 224 is not a bool"},
      {"an address with a dirty pad", [](eth::Bytes& d) { d[64 + 192 + 32] = 1; },
       "abi: value at byte 288 is not an address"},
      {"cut inside the last order", [](eth::Bytes& d) { d.resize(d.size() - 1); },
       "abi: length at byte 32 points past the end of 447 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the cases do not build on one another.
    eth::Bytes data = two;
    c.change(data);
    auto got = otcmarket::UnpackGetActiveOrders(*abi, data);
    auto tree = abi->Unpack("getActiveOrders", data);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(tree) << tree.error().message();
    // The list is the method's single output, hence index 0; the general converter turns it into
    // the same record type.
    auto want = eth::FromAbi<std::vector<otcmarket::OTCMarketOrder>>((*tree)[0]);
    ASSERT_TRUE(want);
    // A fatal check, because the loop below indexes both lists with one index.
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].Id, (*want)[i].Id);
      EXPECT_EQ((*got)[i].Seller, (*want)[i].Seller);
      EXPECT_EQ((*got)[i].TokenAmount, (*want)[i].TokenAmount);
      EXPECT_EQ((*got)[i].PriceInUSDT, (*want)[i].PriceInUSDT);
      EXPECT_EQ((*got)[i].RemainingAmount, (*want)[i].RemainingAmount);
      EXPECT_EQ((*got)[i].IsActive, (*want)[i].IsActive);
    }
  }
  // Agreement alone would also hold if both readers made the same mistake, so a few fields are
  // compared with the values put in.
  auto as_answered = otcmarket::UnpackGetActiveOrders(*abi, two);
  ASSERT_TRUE(as_answered);
  ASSERT_EQ(as_answered->size(), 2u);
  EXPECT_EQ((*as_answered)[0].TokenAmount, BigInt(1) << 200);
  EXPECT_EQ((*as_answered)[1].Seller.bytes[0], 0xab);
  EXPECT_FALSE((*as_answered)[1].IsActive);
}

// Checks the other fee model: before the London fork blocks have no base fee, so the binding has
// to fall back to a single gas price.
TEST(BindingsBeforeLondonTest, TransactSendsALegacyTransaction) {
  // The test contracts target a newer EVM, so the binding is bound to a one-byte contract
  // (STOP) that accepts any call: what matters is the transaction that reaches it.
  auto node = eth::testing::Anvil::Start({.hardfork = "berlin"});
  ASSERT_TRUE(node) << node.error().message();
  const Ctx ctx = Ctx::Background();
  auto client = *eth::Client::Dial(ctx, (*node)->url());
  const eth::PrivateKey& owner = (*node)->keys()[0];
  auto created = eth::testing::Transact(ctx, *client, owner, std::nullopt, *eth::ParseHexData("0x6001600c60003960016000f300"));
  ASSERT_TRUE(created) << created.error().message();
  // The binding needs the address the creation gave the contract, and it is present only if the
  // receipt names one.
  ASSERT_TRUE(created->contract_address);
  auto token = *peltotoken::NewPeltoToken(*created->contract_address, client);
  // Asked for before the mint, as the transaction is expected to carry exactly this suggested
  // price.
  auto price = *client->SuggestGasPrice(ctx);
  auto tx = token.Mint(eth::NewKeyedTransactor(owner, *client->ChainID(ctx)), owner.address(), 1);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->type, eth::TxType::kLegacy);
  EXPECT_EQ(tx->gas_price, price);
  auto receipt = eth::WaitMined(ctx, *client, *eth::TransactionHash(*tx), std::chrono::milliseconds(5));
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->status, 1u);
  // The type is checked in the receipt as well, so it is the node's view and not just what the
  // binding filled in.
  EXPECT_EQ(receipt->type, 0);
}

}  // namespace
}  // namespace pelto::generate::abi
