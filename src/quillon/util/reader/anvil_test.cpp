// The readers against a real dev node: every node operation once with real values, the
// transaction statuses, the token reads on the test token, OpenZeppelin's proxies, and the
// gas settings with and without a base fee.
#include <gtest/gtest.h>

#include "eth/signer.h"
#include "quillon/common/convert.h"
#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"
#include "quillon/util/reader/reader.h"

namespace pelto::quillon::util::reader {
namespace {

using base::Ctx;
using base::Json;
using eth::testing::Anvil;

// The reader methods take addresses as text, while the test helpers and contract arguments use
// eth::Address, so the tests convert here.
std::string Hex(const eth::Address& a) { return a.Hex(); }

// Finds the contract by its compiled name and parses the ABI stored with it. The checks are EXPECT
// because gtest's ASSERT macros compile only in functions that return void.
eth::Abi AbiOf(std::string_view contract) {
  auto c = eth::testing::LoadCompiledContract(contract);
  EXPECT_TRUE(c) << c.error().message();
  auto abi = eth::Abi::Parse(c->abi_json);
  EXPECT_TRUE(abi) << abi.error().message();
  return *abi;
}

// Each test calls Start itself, since the tests want different node options. Setup transactions go
// through `client_`, and the code under test is reached through `node_`, one reader, or `reader_`,
// which combines two.
class ReaderOnAnvil : public ::testing::Test {
 protected:
  // Replaces the node, the client and both readers together, so a test may call it again with
  // other options; readers from an earlier start would still point at the old URL.
  void Start(eth::testing::AnvilOptions options = {}) {
    auto anvil = Anvil::Start(options);
    ASSERT_TRUE(anvil) << anvil.error().message();
    anvil_ = std::move(*anvil);
    auto client = eth::Client::Dial(Ctx::Background(), anvil_->url());
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
    node_ = std::make_shared<OneNodeReader>("anvil", anvil_->url());
    // Two names for the same node: every read is answered twice, the first answer wins.
    reader_ = std::make_unique<EthReader>(
        NodeMap{{"anvil", node_}, {"anvil-2", std::make_shared<OneNodeReader>("anvil-2", anvil_->url())}}, nullptr);
  }

  // Roles by index: 0 deploys and is the default sender in Call, 1 signs what SendRaw sends, and 2
  // and 3 serve as holder, spender or recipient.
  const eth::PrivateKey& key(int i) const { return anvil_->keys()[static_cast<std::size_t>(i)]; }

  // A mined transaction's receipt answers as soon as the node has stored its block, but
  // the node drops the transaction from its pool a moment later, and until then it answers
  // the transaction by hash from the pool, as pending. Reads that expect it mined wait for
  // that here, as WaitMined waits for the receipt.
  void WaitPoolEmpty() {
    while (true) {
      auto status = anvil_->Call("txpool_status");
      ASSERT_TRUE(status) << status.error().message();
      // Both counts must be zero. A field absent from the reply reads as an empty string, which is
      // not "0x0", so the loop polls again.
      if (status->value("pending", "") == "0x0" && status->value("queued", "") == "0x0") return;
      ASSERT_TRUE(Ctx::Background().Sleep(std::chrono::milliseconds(2)));
    }
  }

  // Sends from key(0) and returns once the pool is empty, so each successful deployment has used
  // one nonce of that account. A failed one is recorded and gives the zero address.
  eth::Address Deploy(std::string_view name, std::initializer_list<eth::AbiValue> args = {}) {
    auto a = eth::testing::Deploy(Ctx::Background(), *client_, key(0), name, args);
    EXPECT_TRUE(a) << a.error().message();
    WaitPoolEmpty();
    return a ? *a : eth::Address{};
  }

  // Packs the arguments with the ABI of the contract named `abi_of`, sends from key(`from`) and
  // returns the receipt after the pool is empty, so a read that follows sees the transaction as
  // mined.
  eth::Receipt Call(const eth::Address& contract, std::string_view abi_of, std::string_view method,
                    const std::vector<eth::AbiValue>& args, int from = 0) {
    auto data = AbiOf(abi_of).Pack(method, args);
    EXPECT_TRUE(data) << data.error().message();
    auto r = eth::testing::Transact(Ctx::Background(), *client_, key(from), contract, *data);
    EXPECT_TRUE(r) << r.error().message();
    WaitPoolEmpty();
    return r ? *r : eth::Receipt{};
  }

  // Sends without estimating, so a transaction that reverts is still mined.
  eth::Hash SendRaw(const eth::Address& to, eth::Bytes data, std::uint64_t gas) {
    // Nonce, gas limit and price are all set here, so nothing has to run the call beforehand. The
    // fixed price of 10 gwei also makes the cost predictable for the test that checks it.
    eth::Transaction tx{.type = eth::TxType::kLegacy,
                        .nonce = *client_->PendingNonceAt(Ctx::Background(), key(1).address()),
                        .gas_price = eth::U256(10'000'000'000ULL),
                        .gas = gas,
                        .to = to,
                        .data = std::move(data)};
    auto signed_tx = eth::SignTransaction(tx, eth::U256(anvil_->options().chain_id), key(1));
    EXPECT_TRUE(signed_tx);
    EXPECT_TRUE(client_->SendTransaction(Ctx::Background(), *signed_tx));
    // The hash is computed from the signed bytes, so it is known even while the transaction still
    // waits in the pool.
    return *eth::TransactionHash(*signed_tx);
  }

  // Declared first and therefore destroyed last: the client and readers below go away while the
  // node they talk to still exists.
  std::unique_ptr<Anvil> anvil_;
  std::shared_ptr<eth::Client> client_;
  // Also held by `reader_` under the name "anvil", so a single-node result can be compared with
  // the combined one.
  std::shared_ptr<OneNodeReader> node_;
  std::unique_ptr<EthReader> reader_;
};

TEST_F(ReaderOnAnvil, EveryNodeOperationWithRealValues) {
  Start();
  const std::string alice = Hex(key(0).address());
  const std::string bob = Hex(key(2).address());
  const eth::Address token = Deploy("PeltoToken", {eth::AbiValue(key(0).address()), eth::AbiValue(key(0).address())});
  // The second transaction from key(0), after the deployment. Its block number is the reference
  // point for the block, header, history and log checks below.
  const eth::Receipt minted = Call(token, "PeltoToken", "mint", {eth::AbiValue(key(2).address()), eth::AbiValue(eth::BigInt(500))});

  // 10^22 wei is 10,000 ether, the dev account's starting balance. It is untouched because key(0)
  // paid for the mint.
  EXPECT_EQ(*node_->GetBalance(bob), eth::BigInt("10000000000000000000000"));
  EXPECT_FALSE(node_->GetCode(Hex(token))->empty());
  EXPECT_TRUE(node_->GetCode(bob)->empty());
  // The deployment used nonce 0 and the mint nonce 1, so the next one is 2. Mined and pending
  // agree because the pool is empty.
  EXPECT_EQ(*node_->GetMinedNonce(alice), 2u);
  EXPECT_EQ(*node_->GetPendingNonce(alice), 2u);
  EXPECT_GT(*node_->GetGasPriceSuggestion(), 0);
  // Both methods ask the node for eth_gasPrice, and no block is mined between the two calls.
  EXPECT_EQ(*node_->SuggestedGasPrice(), *node_->GetGasPriceSuggestion());
  EXPECT_TRUE(node_->SuggestedGasTipCap());
  EXPECT_EQ(*node_->CurrentBlock(), minted.block_number);
  // For headers 0 really is the genesis block, unlike the contract reads below, where 0 stands for
  // the latest block.
  EXPECT_EQ(node_->HeaderByNumber(0)->number, 0u);
  EXPECT_EQ(node_->HeaderByNumber(-1)->number, minted.block_number);
  // A plain transfer costs exactly 21000 gas.
  EXPECT_EQ(*node_->EstimateGas(alice, bob, 100, eth::BigInt(1), {}, std::nullopt), 21000u);
  // An empty `to` makes this a contract creation, whose base cost is 21000 + 32000 = 53000, and
  // the init code adds to that. Block -1 is sent as the "pending" tag.
  EXPECT_GT(*node_->EstimateGas(alice, "", 100, std::nullopt, {0x60, 0x00, 0x60, 0x00, 0xf3}, eth::BigInt(-1)), 53000u);

  const eth::Abi abi = AbiOf("PeltoToken");
  auto bytes = node_->ReadContractToBytes(0, "", Hex(token), abi, "balanceOf", {eth::AbiValue(key(2).address())});
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(std::get<eth::BigInt>((*abi.Unpack("balanceOf", *bytes))[0].v), 500);
  // Before the mint the balance was zero.
  auto before = node_->ReadContractToBytes(static_cast<std::int64_t>(minted.block_number) - 1, "", Hex(token), abi,
                                           "balanceOf", {eth::AbiValue(key(2).address())});
  EXPECT_EQ(std::get<eth::BigInt>((*abi.Unpack("balanceOf", *before))[0].v), 0);
  auto call = node_->EthCall(alice, Hex(token), *abi.Pack("symbol", std::vector<eth::AbiValue>{}));
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(std::get<std::string>((*abi.Unpack("symbol", *call))[0].v), "PELTO");
  const eth::Address plain = Deploy("ProxyTarget");
  Call(plain, "ProxyTarget", "set", {eth::AbiValue(eth::BigInt(42))});
  // The value passed to `set` is expected in slot 0. A storage word is 32 bytes, big-endian, so 42
  // sits in the last byte.
  auto slot = node_->StorageAt(-1, Hex(plain), "0x0");
  ASSERT_TRUE(slot) << slot.error().message();
  ASSERT_EQ(slot->size(), 32u);
  EXPECT_EQ(slot->back(), 42);

  const std::string transfer_topic = abi.Event("Transfer")->id.Hex();
  // From block 0 to the latest, limited to the token's address. The mint is its only transfer so
  // far, hence exactly one log.
  auto logs = node_->GetLogs(0, -1, {Hex(token)}, transfer_topic);
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(logs->at(0).block_number, minted.block_number);

  auto tx = node_->TransactionByHash(minted.tx_hash.Hex());
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_FALSE(tx->is_pending);
  EXPECT_EQ(tx->tx->extra.from, key(0).address());
  auto receipt = node_->TransactionReceipt(minted.tx_hash.Hex());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, 1u);
  // A well-formed hash that no transaction has: the node replies null, which the reader turns into
  // kErrNotFound rather than an empty result.
  auto unknown = node_->TransactionByHash("0x" + std::string(64, 'e'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(eth::kErrNotFound));
  ASSERT_TRUE(node_->EthClient());
}

TEST_F(ReaderOnAnvil, TransactionStatuses) {
  // Without automatic mining the transaction stays in the pool until evm_mine is called, which
  // makes the pending state observable.
  Start({.auto_mine = false});
  const eth::Address target = key(3).address();
  const eth::Hash sent = SendRaw(target, {}, 21000);
  auto pending_tx = node_->TransactionByHash(sent.Hex());
  ASSERT_TRUE(pending_tx) << pending_tx.error().message();
  EXPECT_TRUE(pending_tx->is_pending);
  auto pending = reader_->TxInfoFromHash(sent.Hex());
  // Pending is a normal answer, not an error: the result is ok but carries no receipt yet.
  EXPECT_EQ(pending.value.status, "pending");
  EXPECT_TRUE(pending.ok());
  EXPECT_FALSE(pending.value.receipt);

  ASSERT_TRUE(anvil_->Call("evm_mine"));
  WaitPoolEmpty();
  auto done = reader_->TxInfoFromHash(sent.Hex());
  ASSERT_TRUE(done.ok()) << done.error->message();
  EXPECT_EQ(done.value.status, "done");
  ASSERT_TRUE(done.value.receipt);
  // 21000 gas at 10 gwei, the price set in SendRaw, is 210,000,000,000,000 wei.
  EXPECT_EQ(done.value.GasCost(), eth::BigInt(21000) * 10'000'000'000ULL);

  // A call that reverts, mined all the same because nothing estimated it first.
  ASSERT_TRUE(anvil_->Call("evm_setAutomine", Json::array({true})));
  // Mining has to be automatic again before this line, because Deploy waits until the pool is
  // empty.
  const eth::Address token = Deploy("PeltoToken", {eth::AbiValue(key(0).address()), eth::AbiValue(key(0).address())});
  // SendRaw signs with key(1), while both constructor arguments name key(0), and the mint is
  // expected to revert for that sender.
  auto mint = AbiOf("PeltoToken").Pack("mint", std::vector<eth::AbiValue>{eth::AbiValue(key(1).address()), eth::AbiValue(eth::BigInt(1))});
  const eth::Hash reverted = SendRaw(token, *mint, 200000);
  auto receipt = eth::WaitMined(Ctx::Background(), *client_, reverted, std::chrono::milliseconds(20));
  ASSERT_TRUE(receipt) << receipt.error().message();
  WaitPoolEmpty();
  auto info = reader_->TxInfoFromHash(reverted.Hex());
  ASSERT_TRUE(info.ok()) << info.error->message();
  // A revert is a status of its own; looking the transaction up still succeeds.
  EXPECT_EQ(info.value.status, "reverted");

  auto unknown = reader_->TxInfoFromHash("0x" + std::string(64, 'e'));
  EXPECT_EQ(unknown.value.status, "error");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error->Is(eth::kErrNotFound));
}

TEST_F(ReaderOnAnvil, TokenReads) {
  Start();
  const eth::Address token = Deploy("PeltoToken", {eth::AbiValue(key(0).address()), eth::AbiValue(key(0).address())});
  const std::string t = Hex(token), owner = Hex(key(2).address()), spender = Hex(key(3).address());
  const eth::Receipt minted = Call(token, "PeltoToken", "mint", {eth::AbiValue(key(2).address()), eth::AbiValue(eth::BigInt(1234))});
  // The last argument makes key(2), the token holder, the sender. This is mined in a later block
  // than the mint, which the allowance history check relies on.
  Call(token, "PeltoToken", "approve", {eth::AbiValue(key(3).address()), eth::AbiValue(eth::BigInt(77))}, 2);

  EXPECT_EQ(reader_->ERC20Symbol(t).value, "PELTO");
  EXPECT_EQ(reader_->ERC20Decimal(t).value, 18u);
  EXPECT_EQ(reader_->HistoryERC20Decimal(static_cast<std::int64_t>(minted.block_number), t).value, 18);
  auto balance = reader_->ERC20Balance(t, owner);
  ASSERT_TRUE(balance.ok()) << balance.error->message();
  EXPECT_EQ(balance.value, 1234);
  // One block before the mint the token already exists but the holder has nothing, so the read
  // gives 0 rather than an error.
  EXPECT_EQ(reader_->HistoryERC20Balance(static_cast<std::int64_t>(minted.block_number) - 1, t, owner).value, 0);
  EXPECT_EQ(reader_->HistoryERC20Balance(0, t, owner).value, 1234) << "block 0 reads latest";
  EXPECT_EQ(reader_->ERC20Allowance(t, owner, spender).value, 77);
  // At the mint's block the approval had not been mined yet, so the allowance is 0 there although
  // it is 77 now.
  EXPECT_EQ(reader_->HistoryERC20Allowance(static_cast<std::int64_t>(minted.block_number), t, owner, spender).value, 0);

  // A contract without "decimals": 0 beside the error.
  const eth::Address plain = Deploy("ProxyTarget");
  auto d = reader_->ERC20Decimal(Hex(plain));
  EXPECT_EQ(d.value, 0u);
  EXPECT_FALSE(d.ok());
}

TEST_F(ReaderOnAnvil, ProxyLookups) {
  Start();
  const eth::Address impl = Deploy("ProxyTarget");
  const eth::Address impl2 = Deploy("ProxyTarget");
  const eth::Address proxy = Deploy("TestERC1967Proxy", {eth::AbiValue(impl)});
  const eth::Address beacon = Deploy("TestBeacon", {eth::AbiValue(impl), eth::AbiValue(key(0).address())});
  const eth::Address beacon_proxy = Deploy("TestBeaconProxy", {eth::AbiValue(beacon)});
  // Taken before the upgrade, so a lookup at this block can show which implementation the beacon
  // reports for the past.
  const std::uint64_t before_upgrade = *client_->BlockNumber(Ctx::Background());
  Call(beacon, "TestBeacon", "upgradeTo", {eth::AbiValue(impl2)});

  // The proxy was given `impl` in its constructor and never upgraded, so -1 and 0 both lead to it.
  EXPECT_EQ(*reader_->ImplementationOfEIP1967(-1, Hex(proxy)), impl);
  EXPECT_EQ(*reader_->ImplementationOf(0, Hex(proxy)), impl);
  // A beacon answers for now, even for a block before its upgrade.
  EXPECT_EQ(*reader_->ImplementationOfEIP1967(static_cast<std::int64_t>(before_upgrade), Hex(beacon_proxy)), impl2);
  EXPECT_EQ(*reader_->ImplementationOf(-1, Hex(beacon_proxy)), impl2);

  const eth::Address plain = Deploy("ProxyTarget");
  auto not_proxy = reader_->ImplementationOfEIP1967(-1, Hex(plain));
  ASSERT_FALSE(not_proxy);
  // The two lookups treat a plain contract differently: the EIP-1967 one fails with its own error,
  // while ImplementationOf succeeds with the zero address.
  EXPECT_TRUE(not_proxy.error().Is(kErrNotEIP1967Proxy));
  auto none = reader_->ImplementationOf(-1, Hex(plain));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->IsZero());

  // The older slots, set by hand.
  auto set_slot = [&](const eth::Address& contract, std::string_view slot, const eth::Address& value) {
    // A storage word has 64 hex digits: 24 zeros followed by the address's 40, without its "0x".
    const std::string word = "0x" + std::string(24, '0') + value.Hex().substr(2);
    auto r = anvil_->Call("anvil_setStorageAt", Json::array({contract.Hex(), std::string(slot), word}));
    ASSERT_TRUE(r) << r.error().message();
  };
  const eth::Address legacy = Deploy("ProxyTarget");
  set_slot(legacy, kLegacyImplementationSlot, impl);
  EXPECT_EQ(*reader_->ImplementationOf(-1, Hex(legacy)), impl);
  // Only ImplementationOf looks at the older slot; the EIP-1967 lookup still reports a failure for
  // the same contract.
  EXPECT_FALSE(reader_->ImplementationOfEIP1967(-1, Hex(legacy)));
  const eth::Address matic = Deploy("ProxyTarget");
  set_slot(matic, kMaticImplementationSlot, impl2);
  EXPECT_EQ(*reader_->ImplementationOf(-1, Hex(matic)), impl2);
}

TEST_F(ReaderOnAnvil, GasSettingsFollowTheBaseFee) {
  Start();
  auto dynamic = reader_->CheckDynamicFeeTxAvailable();
  ASSERT_TRUE(dynamic) << dynamic.error().message();
  EXPECT_TRUE(*dynamic);
  auto settings = reader_->SuggestedGasSettings();
  ASSERT_TRUE(settings) << settings.error().message();
  // Converted from wei to gwei, the unit of the settings: 9 decimals, so 2,000,000,000 wei becomes
  // 2.0.
  const double node_price = common::BigToFloat(*node_->SuggestedGasPrice(), 9);
  // The suggestion adds half to the node's price and a fifth to its tip: 2 gwei becomes 3, and a
  // tip of 1 becomes 1.2.
  EXPECT_DOUBLE_EQ(settings->gas_price, node_price * 1.5);
  EXPECT_DOUBLE_EQ(settings->tip, common::BigToFloat(*node_->SuggestedGasTipCap(), 9) * 1.2);

  // The first node goes away before the second starts. Berlin precedes the London fork, which
  // introduced the base fee, so this chain has none.
  anvil_.reset();
  Start({.hardfork = "berlin"});
  EXPECT_FALSE(*reader_->CheckDynamicFeeTxAvailable());
  auto legacy = reader_->SuggestedGasSettings();
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_GT(legacy->gas_price, 0);
  // Without a base fee there are no dynamic-fee transactions, so the tip stays 0 and only the gas
  // price matters.
  EXPECT_EQ(legacy->tip, 0);
}

}  // namespace
}  // namespace pelto::quillon::util::reader
