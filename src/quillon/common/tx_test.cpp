// Transactions as a dev node gives them, through the record's own JSON form.
#include "quillon/common/tx.h"

#include <gtest/gtest.h>

#include "eth/signer.h"
#include "eth/testing/anvil.h"

namespace pelto::quillon::common {
namespace {

using namespace std::chrono_literals;
using base::Ctx;
using base::Json;

// Lists the keys in iteration order; comparing the result with a vector checks their order as well
// as their presence.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Runs each test against its own dev node. A test calls Send to sign and submit, may Fetch the
// transaction while it is still pending, then calls Mine and fetches it again to see the block
// fields filled in.
class TxOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blocks are mined on request, so each transaction can be seen pending first.
    auto anvil = eth::testing::Anvil::Start({.chain_id = 1337, .auto_mine = false});
    // A fatal failure here ends SetUp before the empty result is dereferenced, and the test body
    // is then not run.
    ASSERT_TRUE(anvil) << anvil.error().message();
    anvil_ = std::move(*anvil);
    auto client = eth::Client::Dial(Ctx::Background(), anvil_->url());
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
  }

  // Signs with the second dev account and submits. The nonce in the argument is overwritten, so
  // callers leave it out.
  eth::Hash Send(const eth::Transaction& unsigned_tx) {
    const eth::PrivateKey& key = anvil_->keys()[1];
    eth::Transaction tx = unsigned_tx;
    // The pending nonce also counts transactions not yet mined, which matters because nothing is
    // mined until Mine is called.
    tx.nonce = *client_->PendingNonceAt(Ctx::Background(), key.address());
    // The chain id has to match the one the node was started with in SetUp.
    auto signed_tx = eth::SignTransaction(tx, eth::U256(1337), key);
    EXPECT_TRUE(signed_tx) << signed_tx.error().message();
    auto sent = client_->SendTransaction(Ctx::Background(), *signed_tx);
    EXPECT_TRUE(sent) << sent.error().message();
    // The hash is computed here from the signed transaction and not taken from the node's reply,
    // so later comparisons set the node's view against an independent value.
    return *eth::TransactionHash(*signed_tx);
  }

  // Takes the node's raw JSON through TransactionFromJson, so each fetch also exercises the
  // decoder. A decoding failure is recorded and yields an empty transaction, and the test goes on
  // to its own checks.
  Transaction Fetch(const eth::Hash& hash) {
    auto j = client_->TransactionByHash(Ctx::Background(), hash);
    EXPECT_TRUE(j) << j.error().message();
    auto t = TransactionFromJson(*j);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Transaction{};
  }

  // The assertion returns from Mine alone; a test that calls it continues, with the failure
  // recorded.
  void Mine() { ASSERT_TRUE(anvil_->Call("evm_mine")); }

  // Declared before the client so that it is destroyed after it: the node outlives the connection
  // to it.
  std::unique_ptr<eth::testing::Anvil> anvil_;
  std::shared_ptr<eth::Client> client_;
};

// Follows one legacy transfer from pending to mined, then through JSON and back, and last into a
// TxInfo to price it.
TEST_F(TxOnAnvil, LegacyTransferRoundTripsWithWhereItWasMined) {
  const eth::Address bob = anvil_->keys()[2].address();
  const eth::Hash hash = Send(eth::Transaction{.type = eth::TxType::kLegacy,
                                               .gas_price = eth::U256(3'000'000'000ULL),
                                               .gas = 21'000,
                                               .to = bob,
                                               .value = eth::U256(777)});

  // Pending: the node knows the sender but not the block.
  const Transaction pending = Fetch(hash);
  EXPECT_FALSE(pending.extra.block_number);
  EXPECT_FALSE(pending.extra.block_hash);
  ASSERT_TRUE(pending.extra.from);
  EXPECT_EQ(*pending.extra.from, anvil_->keys()[1].address());
  // Without a block the two block keys are left out, not written as null, so "from" comes directly
  // after "input".
  EXPECT_EQ(Keys(TransactionToJson(pending)),
            (std::vector<std::string>{"nonce", "gasPrice", "gas", "to", "value", "input", "from", "v", "r", "s", "hash"}));

  Mine();
  const Transaction mined = Fetch(hash);
  auto receipt = client_->TransactionReceipt(Ctx::Background(), hash);
  ASSERT_TRUE(receipt) << receipt.error().message();
  ASSERT_TRUE(mined.extra.block_number && mined.extra.block_hash);
  // The record keeps the block number as the node's text, so the receipt's number is put into the
  // same hex form before comparing.
  EXPECT_EQ(*mined.extra.block_number, eth::Quantity(receipt->block_number));
  EXPECT_EQ(*mined.extra.block_hash, receipt->block_hash);
  // The hash is recomputed from the decoded fields, so a match means that none of the signed
  // fields was lost or changed in decoding.
  EXPECT_EQ(mined.Hash(), hash);

  const Json j = TransactionToJson(mined);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"nonce", "gasPrice", "gas", "to", "value", "input", "blockNumber",
                                               "blockHash", "from", "v", "r", "s", "hash"}));
  // 3,000,000,000 wei is 0xb2d05e00, and the value 777 below is 0x309.
  EXPECT_EQ(j["gasPrice"], "0xb2d05e00");
  EXPECT_EQ(j["to"], bob.Hex());
  EXPECT_EQ(j["value"], "0x309");
  EXPECT_EQ(j["input"], "0x");
  EXPECT_EQ(j["hash"], hash.Hex());
  EXPECT_EQ(j["v"], eth::Quantity(mined.tx.signature->v));

  // A legacy transaction survives the round trip although the written form has no "type". Equality
  // covers the extra fields too.
  auto back = TransactionFromJson(j);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, mined);
  // The same form through the shared JSON layer, as records holding a transaction use it.
  EXPECT_EQ(base::ToJson(mined), j);
  EXPECT_EQ(*base::FromJson<Transaction>(j), mined);

  const TxInfo info{.status = std::string(kTxStatusDone), .tx = mined, .receipt = *receipt};
  // A plain transfer uses exactly 21,000 gas, so the cost is 21,000 times 3,000,000,000, or
  // 63,000,000,000,000 wei.
  EXPECT_EQ(info.GasCost(), eth::BigInt(21'000) * 3'000'000'000ULL);
}

// Covers the two branches the legacy test leaves out: a missing recipient, and a gas price taken
// from the fee cap.
TEST_F(TxOnAnvil, DynamicFeeCreationHasNoRecipientAndCostsTheFeeCap) {
  const eth::U256 fee_cap(50'000'000'000ULL);
  // No recipient is set, which makes this a contract creation. The cap of 50 gwei is far above the
  // 1 gwei tip, leaving room for the charged price to fall below it.
  const eth::Hash hash = Send(eth::Transaction{.type = eth::TxType::kDynamicFee,
                                               .max_priority_fee_per_gas = eth::U256(1'000'000'000),
                                               .max_fee_per_gas = fee_cap,
                                               .gas = 100'000,
                                               .data = *eth::ParseHexData("0x600a600c600039600a6000f3")});
  Mine();
  const Transaction mined = Fetch(hash);
  EXPECT_EQ(mined.tx.type, eth::TxType::kDynamicFee);
  EXPECT_EQ(mined.GasPrice(), fee_cap);
  // The type is part of what is hashed, so this match also confirms that the transaction was
  // decoded as a dynamic-fee one.
  EXPECT_EQ(mined.Hash(), hash);

  const Json j = TransactionToJson(mined);
  EXPECT_TRUE(j["to"].is_null());
  EXPECT_EQ(j["gasPrice"], eth::Quantity(fee_cap));
  EXPECT_EQ(j["input"], "0x600a600c600039600a6000f3");
  EXPECT_EQ(j["v"], eth::Quantity(mined.tx.signature->v));
  // The form carries no "type": read back, its y-parity is no legacy "v", so it fails
  // instead of passing for a legacy transaction it is not.
  EXPECT_FALSE(TransactionFromJson(j));

  auto receipt = client_->TransactionReceipt(Ctx::Background(), hash);
  ASSERT_TRUE(receipt) << receipt.error().message();
  // The node charged less than the cap (base fee plus tip); the record's cost is priced
  // at the cap, which is what the gas price of a dynamic-fee transaction stands for.
  ASSERT_LT(receipt->effective_gas_price, fee_cap);
  const TxInfo info{.status = std::string(kTxStatusDone), .tx = mined, .receipt = *receipt};
  // Gas used comes from the receipt because, unlike a plain transfer, a creation has no fixed cost
  // to write down here.
  EXPECT_EQ(info.GasCost(), eth::BigInt(receipt->gas_used) * eth::BigInt(fee_cap));
}

// Starts from a node transaction that decodes, then spoils one member at a time, so that each
// failure can be traced to that member.
TEST(TransactionJson, ExtraMembersMustHaveTheirShape) {
  // "blockHash" and "from" are absent here, so the first successful read also shows that the extra
  // members may be missing.
  const Json node_tx = {{"type", "0x0"}, {"nonce", "0x1"},      {"gasPrice", "0x2"}, {"gas", "0x5208"},
                        {"to", nullptr}, {"value", "0x0"},      {"input", "0x"},     {"v", "0x1b"},
                        {"r", "0x1"},    {"s", "0x1"},          {"blockNumber", "0x10"}};
  auto ok = TransactionFromJson(node_tx);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->extra.block_number, "0x10");

  struct Case {
    std::string key;
    Json value;
    std::string error;
  };
  // The cases are a wrong JSON type, valid hex that is too short, text that is not hex, and 42
  // digits, which make 21 bytes where an address has 20.
  const Case cases[] = {
      {.key = "blockNumber", .value = 16, .error = "json: cannot unmarshal number into field blockNumber of type string"},
      {.key = "blockHash", .value = "0x1234", .error = "invalid blockHash: hex string has length 4, want 64"},
      {.key = "from", .value = "0xzz", .error = "invalid from: "},
      {.key = "from", .value = std::string("0x") + std::string(42, 'a'), .error = "invalid from: hex string has length 42, want 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    // Each case edits a fresh copy; otherwise the bad block number of the first case would fail
    // all the later ones too.
    Json j = node_tx;
    j[c.key] = c.value;
    auto got = TransactionFromJson(j);
    ASSERT_FALSE(got);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The "0xzz" case needs it, because its message ends in the hex parser's own words.
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
  }

  // The toolkit's own decoding runs first and its failure is the result.
  Json bad_type = node_tx;
  // The extra members stay valid here, so the failure can come only from the transaction type.
  bad_type["type"] = "0x7";
  auto got = TransactionFromJson(bad_type);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(eth::kErrTxTypeNotSupported));
}

}  // namespace
}  // namespace pelto::quillon::common
