/*
 * Tests the encoding, hashing, recovery and JSON of transactions in three ways: against one worked
 * example with fixed bytes, by round trips of each type under a fresh key, and with tables of
 * input that must be refused. The fixed bytes matter because a round trip alone cannot notice an
 * encoder and a decoder that share a mistake. The Signer tests add the chain-id rules, which
 * decide whose signatures a signer accepts.
 */
#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/keccak.h"
#include "eth/rlp.h"
#include "eth/signer.h"

namespace pelto::eth {
namespace {

// These helpers unwrap the parse result without a check, so they are only for literals that parse.
U256 Dec(std::string_view text) { return *ParseDecimal(text); }
Address Addr(std::string_view text) { return *ParseAddress(text); }
PrivateKey Key(std::string_view hex) { return *PrivateKey::FromHex(hex); }

TEST(Transaction, Eip155WorkedExample) {
  Transaction tx{
      .type = TxType::kLegacy,
      .nonce = 9,
      .gas_price = Dec("20000000000"),
      .gas = 21000,
      .to = Addr("0x3535353535353535353535353535353535353535"),
      .value = Dec("1000000000000000000"),
  };
  // 0xec opens a list of 44 bytes (0xec - 0xc0). Its tail 01 80 80 is chain id 1 and the two
  // zeros, each written as an empty string.
  EXPECT_EQ(HexData(*SigningPayload(tx, U256(1))),
            "0xec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080");
  EXPECT_EQ(SigningHash(tx, U256(1))->Hex(), "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");

  auto key = Key("4646464646464646464646464646464646464646464646464646464646464646");
  auto signed_tx = SignTransaction(tx, U256(1), key);
  ASSERT_TRUE(signed_tx) << signed_tx.error().message();
  // Recovery id 0 + 35 + 2 * chain id 1.
  EXPECT_EQ(signed_tx->signature->v, U256(37));
  EXPECT_EQ(signed_tx->signature->r,
            Dec("18515461264373351373200002665853028612451056578545711640558177340181847433846"));
  EXPECT_EQ(signed_tx->signature->s,
            Dec("46948507304638947509940763649030358759909902576025900602547168820602576006531"));
  // The signed form of the same fields: 0xf86c opens a list of 108 bytes, and the tail 01 80 80
  // has given way to v (0x25, which is 37), r and s.
  const std::string raw =
      "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc2195"
      "fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
  EXPECT_EQ(HexData(*EncodeSigned(*signed_tx)), raw);
  // The expected hash is taken over the literal bytes, not over the encoder's output.
  EXPECT_EQ(*TransactionHash(*signed_tx), Keccak256(ByteView(*ParseHexData(raw))));

  auto decoded = DecodeSigned(*ParseHexData(raw));
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The binary form has no chain id field for a legacy transaction, so this holds only if the
  // decoder works it out from v.
  EXPECT_EQ(*decoded, *signed_tx);
  EXPECT_EQ(decoded->chain_id, U256(1));
  EXPECT_EQ(*RecoverSender(*decoded), key.address());
}

// One transaction of each type and shape, signed, encoded, decoded, recovered and passed
// through JSON: every path must give back the same record and sender.
TEST(Transaction, EveryTypeRoundTrips) {
  // The key is new in each run, so the signatures vary, and now and then r or s has leading zeros
  // that RLP drops.
  auto key = PrivateKey::Generate();
  const Address to = Addr("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  // One entry with two keys and one with none, so that an empty inner list is covered too.
  const AccessList access = {
      {.address = to, .storage_keys = {Keccak256("a"), Keccak256("b")}},
      {.address = Addr("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"), .storage_keys = {}},
  };
  struct Case {
    std::string name;
    Transaction tx;
    U256 chain_id;
  };
  // The shapes aim at encoding edges. Data of 3000 bytes needs the long RLP length form, used
  // above 55 bytes. Chain id 4294967297 is 2^32 + 1 and makes v 8589934629 or 8589934630, past 32
  // bits. kMaxU256 fills all 32 bytes of an integer, while zero nonces and values become empty
  // strings.
  const std::vector<Case> cases = {
      {"legacy", {.nonce = 1, .gas_price = U256(7), .gas = 21000, .to = to, .value = U256(5)}, U256(1)},
      {"legacy creation, long data",
       {.nonce = 0, .gas_price = U256(1), .gas = 900000, .data = Bytes(3000, 0x60)},
       U256(31337)},
      {"legacy, chain id above 2^32", {.nonce = 3, .gas_price = U256(1), .gas = 21000, .to = to}, U256(4294967297ULL)},
      {"access list",
       {.type = TxType::kAccessList, .nonce = 2, .gas_price = U256(9), .gas = 50000, .to = to, .value = kMaxU256,
        .data = {1, 2, 3}, .access_list = access},
       U256(5)},
      {"dynamic fee",
       {.type = TxType::kDynamicFee, .nonce = 4, .max_priority_fee_per_gas = U256(2), .max_fee_per_gas = U256(100),
        .gas = 21000, .to = to, .value = U256(0)},
       U256(1)},
      {"dynamic fee creation with access list",
       {.type = TxType::kDynamicFee, .nonce = 5, .max_priority_fee_per_gas = U256(0), .max_fee_per_gas = U256(1),
        .gas = 100000, .data = {0x60, 0x00}, .access_list = access},
       U256(31337)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = *Signer::ForChain(c.chain_id);
    auto signed_tx = signer.Sign(c.tx, key);
    ASSERT_TRUE(signed_tx) << signed_tx.error().message();
    // No case sets a chain id, so this one comes from the signer, for legacy transactions too.
    EXPECT_EQ(signed_tx->chain_id, c.chain_id);
    EXPECT_EQ(*signer.Sender(*signed_tx), key.address());

    auto raw = *EncodeSigned(*signed_tx);
    // A legacy encoding starts with its list header, so there is no type byte to compare.
    if (c.tx.type != TxType::kLegacy) {
      EXPECT_EQ(raw[0], static_cast<std::uint8_t>(c.tx.type));
    }
    auto decoded = DecodeSigned(raw);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, *signed_tx);

    base::Json j = TransactionToJson(*signed_tx);
    EXPECT_EQ(j["hash"], TransactionHash(*signed_tx)->Hex());
    EXPECT_EQ(j["to"].is_null(), !c.tx.to.has_value());
    // Goes through text and back instead of passing `j` on, so the values must survive being
    // written and parsed.
    auto from_json = TransactionFromJson(*base::ParseJson(base::Dump(j)));
    ASSERT_TRUE(from_json) << from_json.error().message();
    EXPECT_EQ(*from_json, *signed_tx);
  }
}

TEST(Transaction, JsonOfATypedTransactionHasItsOwnFields) {
  auto signed_tx = *SignTransaction(
      {.type = TxType::kDynamicFee, .nonce = 0, .max_priority_fee_per_gas = U256(1), .max_fee_per_gas = U256(2),
       .gas = 21000, .to = Addr("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed")},
      U256(1), Key("4646464646464646464646464646464646464646464646464646464646464646"));
  base::Json j = TransactionToJson(signed_tx);
  EXPECT_EQ(j["type"], "0x2");
  EXPECT_EQ(j["chainId"], "0x1");
  EXPECT_EQ(j["maxFeePerGas"], "0x2");
  // A dynamic-fee transaction has two fee members in place of this one; some other type's field
  // must not slip in.
  EXPECT_FALSE(j.contains("gasPrice"));
  // The address was given in mixed case; the JSON form is lower case.
  EXPECT_EQ(j["to"], "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(j["input"], "0x");
  // An empty access list is written as [], not left out.
  EXPECT_EQ(j["accessList"], base::Json::array());
  EXPECT_EQ(j["yParity"], j["v"]);
}

TEST(Transaction, JsonDecodingCases) {
  // Has neither braces nor "type", so each case can put members before or after it. Its null
  // recipient is a creation.
  const std::string legacy_fields =
      R"("nonce":"0x1","gasPrice":"0x2","gas":"0x5208","to":null,"value":"0x0","input":"0x")";
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: decodes
  };
  // Messages are compared whole, so a case must reach the check it names. The chain id is checked
  // before the fees, which is why the case without fees gives one. The nonce 0x10000000000000000
  // is 2^64, one past the largest that fits. The malformed recipient cuts the shared fields just
  // before "to" and writes its own ending. A legacy v of 1 would be a fine parity in a typed
  // transaction.
  const std::vector<Case> cases = {
      {"absent type is legacy, unsigned", "{" + legacy_fields + "}", ""},
      {"unknown members ignored", "{" + legacy_fields + R"(,"blockHash":null,"extra":[1,2]})", ""},
      {"blob type", R"({"type":"0x3",)" + legacy_fields + "}", "transaction type 0x3 not supported"},
      {"set-code type", R"({"type":"0x4",)" + legacy_fields + "}", "transaction type 0x4 not supported"},
      {"missing nonce", R"({"gasPrice":"0x2","gas":"0x1","value":"0x0","input":"0x"})",
       "missing required field 'nonce' in transaction"},
      {"typed without chain id", R"({"type":"0x1",)" + legacy_fields + "}",
       "missing required field 'chainId' in transaction"},
      {"dynamic fee without its fees", R"({"type":"0x2","chainId":"0x1",)" + legacy_fields + "}",
       "missing required field 'maxPriorityFeePerGas' in transaction"},
      {"number instead of quantity text",
       R"({"nonce":1,"gasPrice":"0x2","gas":"0x1","value":"0x0","input":"0x"})",
       "invalid field 'nonce' in transaction: not a string"},
      {"nonce past 64 bits",
       R"({"nonce":"0x10000000000000000","gasPrice":"0x2","gas":"0x1","value":"0x0","input":"0x"})",
       "invalid field 'nonce' in transaction: value > 64 bits"},
      {"malformed recipient", "{" + legacy_fields.substr(0, legacy_fields.find("\"to\"")) +
                                  R"("to":"0x1234","value":"0x0","input":"0x"})",
       "invalid field 'to' in transaction: invalid address: want 40 hex digits"},
      {"only r", "{" + legacy_fields + R"(,"r":"0x1"})", "transaction has an incomplete signature"},
      {"legacy v of 1", "{" + legacy_fields + R"(,"v":"0x1","r":"0x1","s":"0x1"})",
       "invalid signature: legacy v must be 27, 28 or at least 35"},
  };
  for (const Case& c : cases) {
    auto j = base::ParseJson(c.json);
    ASSERT_TRUE(j) << c.name;
    auto tx = TransactionFromJson(*j);
    if (c.error.empty()) {
      ASSERT_TRUE(tx) << c.name << ": " << tx.error().message();
      EXPECT_FALSE(tx->signature) << c.name;
      // Holds for each decoding case because they all use the shared fields with "to": null.
      EXPECT_FALSE(tx->to) << c.name;
    } else {
      ASSERT_FALSE(tx) << c.name;
      EXPECT_EQ(tx.error().message(), c.error) << c.name;
    }
  }
  // The table compares only text; this checks that callers can also recognise the error by its
  // sentinel.
  auto blob = TransactionFromJson(*base::ParseJson(R"({"type":"0x3",)" + legacy_fields + "}"));
  EXPECT_TRUE(blob.error().Is(kErrTxTypeNotSupported));
}

TEST(Signer, ChainIdRules) {
  auto key = PrivateKey::Generate();
  const Transaction legacy{.nonce = 0, .gas_price = U256(1), .gas = 21000, .to = key.address()};
  // Legacy and type 1 both use gas_price, so changing the type is enough to make a usable typed
  // transaction.
  Transaction typed = legacy;
  typed.type = TxType::kAccessList;

  auto none = Signer::ForChain(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no chain id specified");
  EXPECT_TRUE(none.error().Is(kErrNoChainId));
  // Even a legacy transaction is not signed without a chain id, though its payload could be built.
  EXPECT_TRUE(SignTransaction(legacy, std::nullopt, key).error().Is(kErrNoChainId));

  auto mainnet = *Signer::ForChain(U256(1));
  auto other = *Signer::ForChain(U256(5));

  // The transaction names chain 5 and the signer is for chain 1: signing must refuse, not
  // overwrite the chain id.
  Transaction for_other = typed;
  for_other.chain_id = U256(5);
  auto refused = mainnet.Sign(for_other, key);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrInvalidChainId));

  // A typed transaction without a chain id takes the signer's.
  auto filled = mainnet.Sign(typed, key);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->chain_id, U256(1));
  EXPECT_TRUE(other.Sender(*filled).error().Is(kErrInvalidChainId));

  // A legacy signature for chain 5 is no good on chain 1.
  auto on_five = *other.Sign(legacy, key);
  // 35 + 2 * 5 is 45, plus the recovery id; the key is random, so either value can come up.
  EXPECT_TRUE(on_five.signature->v == 45 || on_five.signature->v == 46);
  EXPECT_TRUE(mainnet.Sender(on_five).error().Is(kErrInvalidChainId));
  EXPECT_EQ(*other.Sender(on_five), key.address());
}

TEST(Signer, UnprotectedLegacySignaturesAreValidEverywhere) {
  auto key = PrivateKey::Generate();
  Transaction tx{.nonce = 7, .gas_price = U256(1), .gas = 21000, .to = key.address()};
  // Signs the hash directly, because SignTransaction refuses to work without a chain id. The null
  // chain id selects the six-item payload.
  Signature sig = *Sign(*SigningHash(tx, std::nullopt), key);
  // Puts the signature together by hand: v is 27 or 28 and names no chain, and r and s go from 32
  // big-endian bytes back to integers.
  tx.signature = TxSignature{
      .v = U256(27 + sig.recovery_id), .r = *FromBigEndian(sig.r), .s = *FromBigEndian(sig.s)};
  EXPECT_EQ(*RecoverSender(tx), key.address());
  // A signer for chain 1 accepts it, as there is no chain id in v to disagree with.
  EXPECT_EQ(*Signer::ForChain(U256(1))->Sender(tx), key.address());
  auto decoded = *DecodeSigned(*EncodeSigned(tx));
  // With v at 27 or 28 the decoder must leave the chain id absent, not report 0.
  EXPECT_FALSE(decoded.chain_id);
}

TEST(Transaction, HighSAndMalformedSignaturesAreRefused) {
  auto key = PrivateKey::Generate();
  auto tx = *SignTransaction({.type = TxType::kDynamicFee, .nonce = 0, .max_fee_per_gas = U256(1), .gas = 21000},
                             U256(1), key);
  const U256 order = *ParseQuantity("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  Transaction high_s = tx;
  high_s.signature->s = order - tx.signature->s;  // the same point, the other S
  // Negating s flips the parity. With both changed, the twin would recover the same address, so
  // only the low-S rule can refuse it, and the message below shows that it did.
  high_s.signature->v = 1 - tx.signature->v;
  EXPECT_EQ(RecoverSender(high_s).error().message(), "invalid signature: s above half the curve order");

  Transaction bad_parity = tx;
  // A typed v must be 0 or 1, so this fails before any recovery is tried.
  bad_parity.signature->v = 2;
  EXPECT_FALSE(RecoverSender(bad_parity));
}

TEST(Transaction, BinaryDecodingRefusesMalformedInput) {
  auto key = PrivateKey::Generate();
  Bytes raw = *EncodeSigned(*SignTransaction(
      {.type = TxType::kAccessList, .nonce = 0, .gas_price = U256(1), .gas = 21000}, U256(1), key));
  struct Case {
    std::string name;
    Bytes raw;
  };
  // The second and third cases start as copies of a valid encoding and are spoiled by index below,
  // so their places in this list matter. The last has a known type but nothing after it to decode.
  std::vector<Case> cases = {{"empty", {}}, {"type 3", raw}, {"trailing byte", raw}, {"type byte only", {0x02}}};
  cases[1].raw[0] = 0x03;
  // The list itself is still complete; only the leftover byte after it is wrong.
  cases[2].raw.push_back(0x00);
  Bytes short_list;
  // Gives c2 01 02, a valid list of two items. It has no type byte, so it is read as legacy and
  // fails the count of nine.
  rlp::AppendList(short_list, Bytes{0x01, 0x02});
  cases.push_back({"too few fields", short_list});
  for (const Case& c : cases) EXPECT_FALSE(DecodeSigned(c.raw)) << c.name;
  // An unknown type must be told apart from plain damage, so that a caller can handle it
  // differently.
  EXPECT_TRUE(DecodeSigned(cases[1].raw).error().Is(kErrTxTypeNotSupported));
}

}  // namespace
}  // namespace pelto::eth
