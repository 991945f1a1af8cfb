/*
 * Checks the transaction code against a real node in both directions: what the node signs must
 * hash and recover here, and what Signer signs must be accepted and mined there. Other tests cover
 * the fixture itself: several nodes at once, manual mining, an older hardfork and the end of the
 * process group. Tests start their own nodes through StartOrFail, so balances and nonces don't
 * carry over from one to the next.
 */
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/signer.h"
#include "eth/testing/anvil.h"

namespace pelto::eth::testing {
namespace {

using base::Json;

// Gives null after a failed start. EXPECT_TRUE only records the failure, as ASSERT_TRUE can't
// return from a non-void function, so the caller has to assert on the pointer before using it.
std::unique_ptr<Anvil> StartOrFail(const AnvilOptions& options = {}) {
  auto node = Anvil::Start(options);
  EXPECT_TRUE(node) << node.error().message();
  return node ? std::move(*node) : nullptr;
}

U256 Q(const Json& j) { return *ParseQuantity(j.get<std::string>()); }

// The node mines each transaction as it arrives, but answers the send before the block is
// sealed: ask until the receipt is there.
Json WaitForReceipt(const Anvil& node, const std::string& hash) {
  // A timeout or an RPC error records a failure and gives a null Json, so the caller's check of
  // "status" fails too instead of the test hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto receipt = node.Call("eth_getTransactionReceipt", Json::array({hash}));
    if (!receipt) {
      ADD_FAILURE() << receipt.error().message();
      return Json();
    }
    if (!receipt->is_null()) return *receipt;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "no receipt for " << hash;
      return Json();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Transactions the node signs itself, read back as JSON, must hash to the node's "hash" and
// recover to its "from".
TEST(Anvil, NodeSignedTransactionsHashAndRecoverLikeTheNode) {
  auto node = StartOrFail();
  ASSERT_TRUE(node);
  auto accounts = *node->Call("eth_accounts");
  const std::string from = accounts[0], to = accounts[1];
  const Json access = Json::array({Json{{"address", to}, {"storageKeys", Json::array({"0x" + std::string(63, '0') + "1"})}}});
  struct Case {
    std::string name;
    Json request;
    std::string type;
  };
  // The requests leave out the nonce and the gas limit: the node holds these accounts' keys, so it
  // fills in both and signs.
  const std::vector<Case> cases = {
      {"legacy", {{"from", from}, {"to", to}, {"value", "0x1"}, {"gasPrice", "0x77359400"}, {"type", "0x0"}}, "0x0"},
      {"access list",
       {{"from", from}, {"to", to}, {"value", "0x2"}, {"gasPrice", "0x77359400"}, {"accessList", access}, {"type", "0x1"}},
       "0x1"},
      {"dynamic fee",
       {{"from", from}, {"to", to}, {"value", "0x3"}, {"maxFeePerGas", "0x77359400"}, {"maxPriorityFeePerGas", "0x1"},
        {"input", "0xdeadbeef"}, {"type", "0x2"}},
       "0x2"},
      {"creation", {{"from", from}, {"input", "0x600a600c600039600a6000f3602a60005260206000f3"}, {"type", "0x2"}}, "0x2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hash = node->Call("eth_sendTransaction", Json::array({c.request}));
    ASSERT_TRUE(hash) << hash.error().message();
    auto got = node->Call("eth_getTransactionByHash", Json::array({*hash}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["type"], c.type);
    auto tx = TransactionFromJson(*got);
    ASSERT_TRUE(tx) << tx.error().message() << "\n" << got->dump();
    EXPECT_EQ(TransactionHash(*tx)->Hex(), (*got)["hash"]);
    EXPECT_EQ(RecoverSender(*tx)->Hex(), (*got)["from"]);
    // Stricter than RecoverSender, since Sender also refuses a signature for a chain other than
    // 31337, the default in AnvilOptions. Comparing parsed addresses keeps letter case out of it.
    EXPECT_EQ(*Signer::ForChain(U256(31337))->Sender(*tx), *ParseAddress((*got)["from"].get<std::string>()));
  }
}

// Raw transactions of every type that we sign are accepted and mined with status 1.
TEST(Anvil, MinesTransactionsWeSign) {
  auto node = StartOrFail();
  ASSERT_TRUE(node);
  const PrivateKey& key = node->keys().at(2);
  const Address to = node->keys().at(3).address();
  auto signer = *Signer::ForChain(U256(31337));
  auto balance = [&](const Address& a) { return Q(*node->Call("eth_getBalance", Json::array({a.Hex(), "latest"}))); };
  const U256 before = balance(to);

  // Doubled to leave room for a base fee that rises between blocks; a transaction whose fee cap is
  // below the base fee can't be mined.
  const U256 gas_price = Q(*node->Call("eth_gasPrice")) * 2;
  std::vector<Transaction> txs = {
      {.type = TxType::kLegacy, .gas_price = gas_price, .gas = 21000, .to = to, .value = U256(1000)},
      {.type = TxType::kAccessList, .gas_price = gas_price, .gas = 30000, .to = to, .value = U256(2000),
       .access_list = {{.address = to, .storage_keys = {Hash{}}}}},
      {.type = TxType::kDynamicFee, .max_priority_fee_per_gas = U256(1), .max_fee_per_gas = gas_price, .gas = 21000,
       .to = to, .value = U256(3000)},
      // A contract whose code returns one byte: creation with data and no recipient.
      {.type = TxType::kDynamicFee, .max_priority_fee_per_gas = U256(1), .max_fee_per_gas = gas_price, .gas = 100000,
       .data = *ParseHexData("0x600a600c600039600a6000f3602a60005260206000f3")},
  };
  // Read once and then counted up locally, which works because each transaction is waited for
  // before the next one is sent.
  std::uint64_t nonce = *ParseQuantityU64(
      node->Call("eth_getTransactionCount", Json::array({key.address().Hex(), "latest"}))->get<std::string>());
  for (Transaction& tx : txs) {
    tx.nonce = nonce++;
    auto signed_tx = signer.Sign(tx, key);
    ASSERT_TRUE(signed_tx) << signed_tx.error().message();
    auto hash = node->Call("eth_sendRawTransaction", Json::array({HexData(*EncodeSigned(*signed_tx))}));
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(*hash, TransactionHash(*signed_tx)->Hex());
    Json receipt = WaitForReceipt(*node, *hash);
    EXPECT_EQ(receipt["status"], "0x1") << receipt.dump();
    EXPECT_EQ(receipt["from"], key.address().Hex());
    if (!tx.to) {
      EXPECT_FALSE(receipt["contractAddress"].is_null());
    }
  }
  // The three transfers add up to 1000 + 2000 + 3000; the creation sends this address nothing.
  EXPECT_EQ(balance(to), before + 6000);
}

// The node checks the chain id that typed transactions carry. (It accepts a legacy one
// signed for another chain: a dev node's leniency, which our own Signer does not share.)
TEST(Anvil, RefusesATransactionSignedForAnotherChain) {
  auto node = StartOrFail();
  ASSERT_TRUE(node);
  const PrivateKey& key = node->keys().at(4);
  const U256 gas_price = Q(*node->Call("eth_gasPrice")) * 2;
  for (TxType type : {TxType::kAccessList, TxType::kDynamicFee}) {
    Transaction tx{.type = type, .gas_price = gas_price, .max_fee_per_gas = gas_price, .gas = 21000, .to = key.address()};
    // The transaction names no chain, so the signer for chain 1 accepts it and writes its own id
    // in, while the node runs with 31337.
    auto wrong = *SignTransaction(tx, U256(1), key);
    auto sent = node->Call("eth_sendRawTransaction", Json::array({HexData(*EncodeSigned(wrong))}));
    EXPECT_FALSE(sent) << "type " << static_cast<int>(type);
  }
}

TEST(AnvilFixture, SeveralAtOnceWithTheirOwnChainIds) {
  std::vector<std::unique_ptr<Anvil>> nodes(3);
  std::vector<std::thread> starters;
  // The last id is 2^32 + 1: cut to 32 bits anywhere on the way, it would come back as 1.
  const std::uint64_t ids[] = {31337, 1337, 4294967297ULL};
  // The vector has its full size before the threads start, so each thread writes an element of its
  // own without a lock; the joins come before the first read.
  for (int i = 0; i < 3; ++i)
    starters.emplace_back([&, i] { nodes[static_cast<std::size_t>(i)] = StartOrFail({.chain_id = ids[i]}); });
  for (auto& t : starters) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(nodes[static_cast<std::size_t>(i)]);
    auto id = nodes[static_cast<std::size_t>(i)]->Call("eth_chainId");
    ASSERT_TRUE(id);
    EXPECT_EQ(Q(*id), U256(ids[i]));
    // Compares each node with the earlier ones, so the pairs are 1-0, 2-0 and 2-1.
    for (int j = 0; j < i; ++j) EXPECT_NE(nodes[static_cast<std::size_t>(i)]->port(), nodes[static_cast<std::size_t>(j)]->port());
  }
  // The test mnemonic's first account, on every node.
  EXPECT_EQ(ChecksumHex(nodes[0]->keys().at(0).address()), "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
}

TEST(AnvilFixture, WithoutAutomaticMiningTransactionsWait) {
  auto node = StartOrFail({.auto_mine = false});
  ASSERT_TRUE(node);
  const PrivateKey& key = node->keys().at(0);
  const U256 gas_price = Q(*node->Call("eth_gasPrice")) * 2;
  auto tx = *SignTransaction({.gas_price = gas_price, .gas = 21000, .to = key.address()}, U256(31337), key);
  auto hash = node->Call("eth_sendRawTransaction", Json::array({HexData(*EncodeSigned(tx))}));
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(node->Call("eth_getTransactionReceipt", Json::array({*hash}))->is_null());
  ASSERT_TRUE(node->Call("evm_mine"));
  EXPECT_EQ(WaitForReceipt(*node, *hash)["status"], "0x1");
}

TEST(AnvilFixture, BeforeLondonBlocksHaveNoBaseFee) {
  // The second node gets the same query, which shows that the field is missing because of the
  // hardfork and not because of the request.
  auto old = StartOrFail({.hardfork = "berlin"});
  auto current = StartOrFail();
  ASSERT_TRUE(old && current);
  auto block = [](const Anvil& n) { return *n.Call("eth_getBlockByNumber", Json::array({"latest", false})); };
  EXPECT_FALSE(block(*old).contains("baseFeePerGas"));
  EXPECT_TRUE(block(*current).contains("baseFeePerGas"));
}

TEST(AnvilFixture, LeavesNoProcessBehind) {
  auto node = StartOrFail();
  ASSERT_TRUE(node);
  // Copied now, because the reset destroys the object that knows it.
  const int pid = node->pid();
  const std::string url = node->url();
  node.reset();
  // Signal 0 delivers nothing and only tests whether the target exists. A child that has ended but
  // was not waited for would still count as existing, so this also needs the fixture to have
  // reaped it. The negative pid below addresses the whole process group.
  EXPECT_EQ(::kill(pid, 0), -1) << "the node's process is still there";
  EXPECT_EQ(::kill(-pid, 0), -1) << "a process of the node's group is still there";
}

}  // namespace
}  // namespace pelto::eth::testing
