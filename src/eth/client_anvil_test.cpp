// The typed client against a real dev node.
#include <gtest/gtest.h>

#include <thread>

#include "eth/client.h"
#include "eth/signer.h"
#include "eth/testing/anvil.h"

namespace pelto::eth {
namespace {

using namespace std::chrono_literals;
using base::Ctx;
using testing::Anvil;
using testing::AnvilOptions;

// Runs the typed client against real dev nodes: each test starts its own, so chain state never
// carries over between tests. Most tests get node and client from Start, sign and submit
// transactions through Send, and pass the returned hash to WaitMined before checking receipts,
// headers, balances or logs. The subscription test dials over WebSocket instead and receives its
// log through a channel. Expected values rest on fresh accounts, known gas costs and small
// hand-assembled bytecode.
struct Node {
  // Declared before the client, so it is destroyed after it: members are destroyed in reverse
  // order.
  std::unique_ptr<Anvil> anvil;
  std::shared_ptr<Client> client;
};

// Uses EXPECT because ASSERT only works in functions returning void. A failed start gives an empty
// Node and a failed dial a null client, so callers check node.client for both.
Node Start(const AnvilOptions& options = {}) {
  auto anvil = Anvil::Start(options);
  EXPECT_TRUE(anvil) << anvil.error().message();
  if (!anvil) return {};
  auto client = Client::Dial(Ctx::Background(), (*anvil)->url());
  EXPECT_TRUE(client) << client.error().message();
  return Node{std::move(*anvil), client ? *client : nullptr};
}

Bytes Code(std::string_view hex) { return *ParseHexData(hex); }

// Signs and sends a type-2 transaction from `key`, and returns its hash.
Hash Send(Client& client, const PrivateKey& key, std::optional<Address> to, Bytes data, U256 value = 0) {
  const Ctx ctx = Ctx::Background();
  auto chain = client.ChainID(ctx);
  // The pending nonce counts transactions still waiting in the pool, so a second send before the
  // next block does not reuse a nonce.
  auto nonce = client.PendingNonceAt(ctx, key.address());
  EXPECT_TRUE(chain && nonce);
  Transaction tx{.type = TxType::kDynamicFee,
                 .nonce = *nonce,
                 .max_priority_fee_per_gas = U256(1'000'000'000),
                 .max_fee_per_gas = U256(100'000'000'000ULL),
                 .gas = 300'000,
                 .to = to,
                 .value = value,
                 .data = std::move(data)};
  auto signed_tx = SignTransaction(tx, *chain, key);
  EXPECT_TRUE(signed_tx) << signed_tx.error().message();
  auto sent = client.SendTransaction(ctx, *signed_tx);
  EXPECT_TRUE(sent) << sent.error().message();
  // The hash is computed locally from the signed transaction, which lets the tests compare it with
  // the hashes the node reports.
  return *TransactionHash(*signed_tx);
}

TEST(ClientAnvilTest, EachMethodWithRealValues) {
  // Differs from 31337, which a node started with default options reports in the subscription
  // test, so the ChainID check shows the option took effect.
  Node node = Start({.chain_id = 1337});
  ASSERT_TRUE(node.client);
  Client& c = *node.client;
  const Ctx ctx = Ctx::Background();
  const PrivateKey& alice = node.anvil->keys()[1];
  const Address bob = node.anvil->keys()[2].address();

  EXPECT_EQ(*c.ChainID(ctx), U256(1337));
  const std::uint64_t start = *c.BlockNumber(ctx);
  // 10000 ether is 10^22 wei, too large for 64 bits, so the multiplication is done in U256.
  EXPECT_EQ(*c.BalanceAt(ctx, bob, BlockRef::Latest()), U256(10000) * U256(1'000'000'000'000'000'000ULL));
  EXPECT_EQ(*c.NonceAt(ctx, alice.address(), BlockRef::Latest()), 0u);

  // A creation whose init code logs one topic and leaves no code behind.
  Hash topic;
  topic.bytes[31] = 0x77;
  // PUSH32 topic, PUSH1 0, PUSH1 0, LOG1, STOP. The topic goes first because LOG1 pops offset and
  // size before it; substr(2) drops the "0x" of Hex(). STOP returns no data, so the created
  // account has no code.
  const Bytes init = Code("0x7f" + topic.Hex().substr(2) + "60006000a100");
  const Hash created = Send(c, alice, std::nullopt, init);
  auto receipt = WaitMined(ctx, c, created, 10ms);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->status, 1u);
  EXPECT_EQ(receipt->type, 2);
  ASSERT_TRUE(receipt->contract_address);
  ASSERT_EQ(receipt->logs.size(), 1u);
  EXPECT_EQ(receipt->logs[0].topics, std::vector<Hash>{topic});
  EXPECT_EQ(receipt->logs[0].address, *receipt->contract_address);
  EXPECT_GT(receipt->effective_gas_price, U256(0));
  // Holds only while the creation is the first transaction in its block, since the cumulative
  // figure includes those before it.
  EXPECT_EQ(receipt->gas_used, receipt->cumulative_gas_used);

  const Hash paid = Send(c, alice, bob, {}, U256(12345));
  auto paid_receipt = WaitMined(ctx, c, paid, 10ms);
  ASSERT_TRUE(paid_receipt);
  EXPECT_EQ(paid_receipt->gas_used, 21000u);
  // The creation used nonce 0 and the payment nonce 1, so the next is 2; nothing is waiting, so
  // the pending count agrees.
  EXPECT_EQ(*c.NonceAt(ctx, alice.address(), BlockRef::Latest()), 2u);
  EXPECT_EQ(*c.PendingNonceAt(ctx, alice.address()), 2u);
  // Bob only receives, and the sender pays the gas, so the difference from the starting block is
  // exactly the value sent.
  EXPECT_EQ(*c.BalanceAt(ctx, bob, BlockRef::Latest()) - *c.BalanceAt(ctx, bob, BlockRef::Number(start)), U256(12345));

  auto tx = c.TransactionByHash(ctx, paid);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ((*tx)["hash"], paid.Hex());
  auto decoded = TransactionFromJson(*tx);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, U256(12345));

  auto header = c.HeaderByNumber(ctx, BlockRef::Latest());
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->number, paid_receipt->block_number);
  EXPECT_TRUE(header->base_fee.has_value());
  auto by_number = c.HeaderByNumber(ctx, BlockRef::Number(receipt->block_number));
  ASSERT_TRUE(by_number);
  EXPECT_EQ(by_number->hash, receipt->block_hash);

  auto logs = c.FilterLogs(ctx, FilterQuery{.from_block = BlockRef::Number(0), .to_block = BlockRef::Latest(),
                                            .addresses = {*receipt->contract_address}, .topics = {{topic}}});
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].tx_hash, created);
  EXPECT_EQ((*logs)[0], receipt->logs[0]);
  Hash other = topic;
  other.bytes[0] = 1;
  // The range starts at block 0 because the log lies before the latest block: with the default
  // start the result would be empty whatever the topic.
  EXPECT_TRUE(c.FilterLogs(ctx, FilterQuery{.from_block = BlockRef::Number(0), .topics = {{other}}})->empty());

  EXPECT_TRUE(c.CodeAt(ctx, bob, BlockRef::Latest())->empty());
  EXPECT_TRUE(c.PendingCodeAt(ctx, bob)->empty());
  EXPECT_TRUE(c.StorageAt(ctx, bob, Hash{}, BlockRef::Latest())->IsZero());
  EXPECT_EQ(*c.EstimateGas(ctx, CallMsg{.from = alice.address(), .to = bob, .value = U256(1)}), 21000u);
  EXPECT_GT(*c.SuggestGasPrice(ctx), U256(0));
  EXPECT_TRUE(c.SuggestGasTipCap(ctx));

  // Unknown hashes are "not found", not an empty record.
  Hash unknown;
  unknown.bytes[5] = 0x99;
  EXPECT_EQ(c.TransactionByHash(ctx, unknown).error().message(), "not found");
  EXPECT_TRUE(c.TransactionReceipt(ctx, unknown).error().Is(kErrNotFound));
}

TEST(ClientAnvilTest, CallsAtBlocksAndWithStateOverrides) {
  Node node = Start();
  ASSERT_TRUE(node.client);
  Client& c = *node.client;
  const Ctx ctx = Ctx::Background();
  Address target;
  target.bytes[19] = 0x42;
  // PUSH1 42, PUSH1 0, MSTORE, PUSH1 32, PUSH1 0, RETURN: answers one word, 42.
  const Bytes answer42 = Code("0x602a60005260206000f3");
  // The override lasts for this one call; the loop below calls the same address and finds no code.
  auto overridden = c.CallContractWithOverrides(ctx, CallMsg{.to = target}, BlockRef::Latest(),
                                                StateOverride{{target, AccountOverride{.code = answer42}}});
  ASSERT_TRUE(overridden) << overridden.error().message();
  ASSERT_EQ(overridden->size(), 32u);
  // MSTORE writes a big-endian 32-byte word, so 42 (0x2a) lands in the last byte.
  EXPECT_EQ(overridden->back(), 42);

  // Without the override there is no code, so the call returns nothing, at every block form.
  auto header = c.HeaderByNumber(ctx, BlockRef::Latest());
  ASSERT_TRUE(header);
  for (const BlockRef& at : {BlockRef::Latest(), BlockRef::Pending(), BlockRef::Number(header->number),
                             BlockRef::ByHash(header->hash)}) {
    auto plain = c.CallContract(ctx, CallMsg{.to = target}, at);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_TRUE(plain->empty());
  }
}

TEST(ClientAnvilTest, WaitMinedWaitsForTheBlock) {
  // Without automatic mining the transaction stays pending until evm_mine is called, which makes
  // both outcomes of the wait reachable.
  Node node = Start({.auto_mine = false});
  ASSERT_TRUE(node.client);
  Client& c = *node.client;
  const Hash hash = Send(c, node.anvil->keys()[1], node.anvil->keys()[2].address(), {}, U256(1));

  // Nothing is mined yet: a short wait ends with its deadline.
  {
    auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 100ms);
    auto early = WaitMined(ctx, c, hash, 10ms);
    ASSERT_FALSE(early);
    // A missing receipt keeps the wait polling, so the error that comes out is the context's and
    // not kErrNotFound.
    EXPECT_TRUE(early.error().Is(base::kErrDeadlineExceeded));
    cancel();
  }
  std::thread miner([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(node.anvil->Call("evm_mine"));
  });
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 20s);
  auto receipt = WaitMined(ctx, c, hash, 10ms);
  // Joined before the assertion: ASSERT returns on failure, and destroying a joinable std::thread
  // terminates the process.
  miner.join();
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->status, 1u);
  EXPECT_EQ(receipt->tx_hash, hash);
  cancel();
}

TEST(ClientAnvilTest, LogSubscriptionOverWebSocket) {
  auto anvil = Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().message();
  // One deadline covers the dial, the subscription and both receives, so a log that never arrives
  // fails the test instead of hanging it.
  const Ctx ctx = base::WithTimeout(Ctx::Background(), 20s).first;
  auto ws = Client::Dial(ctx, fmt::format("ws://127.0.0.1:{}", (*anvil)->port()));
  ASSERT_TRUE(ws) << ws.error().message();
  Client& c = **ws;
  Hash topic;
  topic.bytes[31] = 0x55;
  auto sink = std::make_shared<base::Channel<Log>>(4);
  // Subscribed before the send, because a log subscription delivers only logs from new blocks.
  auto sub = c.SubscribeFilterLogs(ctx, FilterQuery{.topics = {{topic}}}, sink);
  ASSERT_TRUE(sub) << sub.error().message();

  const Hash created = Send(c, (*anvil)->keys()[1], std::nullopt, Code("0x7f" + topic.Hex().substr(2) + "60006000a100"));
  auto log = sink->Receive(ctx);
  // Two layers: a failed result means the receive itself ended with an error, while an empty value
  // means the channel was closed.
  ASSERT_TRUE(log && *log) << (log ? "closed" : log.error().message());
  EXPECT_EQ((*log)->topics, std::vector<Hash>{topic});
  EXPECT_EQ((*log)->tx_hash, created);

  (*sub)->Unsubscribe();
  auto err = (*sub)->err().Receive(ctx);
  ASSERT_TRUE(err);
  // A successful receive with no value: the error channel was closed without an error, as
  // Unsubscribe promises.
  EXPECT_FALSE(*err);
  EXPECT_TRUE((*sub)->ended().done());
  // The connection still serves calls.
  EXPECT_EQ(*c.ChainID(ctx), U256(31337));
}

TEST(ClientAnvilTest, HeadersBeforeLondonHaveNoBaseFee) {
  // Berlin precedes London, which introduced the base fee. It also precedes type-2 transactions,
  // so Send is not used and the header is read from the chain as started.
  Node node = Start({.hardfork = "berlin"});
  ASSERT_TRUE(node.client);
  auto header = node.client->HeaderByNumber(Ctx::Background(), BlockRef::Latest());
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_FALSE(header->base_fee.has_value());
}

}  // namespace
}  // namespace pelto::eth
