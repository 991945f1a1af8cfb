/*
 * Runs an account through its whole life against a real keystore file: encrypt a fixed key, write
 * it to a temporary folder, load it back, then sign with it. Each test gets a fresh folder and
 * account from the fixture. Signatures are checked both against fixed expected text and by
 * recovering the signer's address from them, so a wrong hash or a wrong key shows up. Failure
 * cases check the error and also the values returned beside it.
 */
#include "quillon/util/account/account.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/keccak.h"
#include "eth/signer.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::util::account {
namespace {

constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Every test starts with account_ loaded from path_ and address_ taken straight from the key, so
// the two can be compared without trusting the keystore round trip.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = eth::PrivateKey::FromHex(kKey);
    ASSERT_TRUE(key);
    auto json = eth::EncryptKey(*key, "pw", eth::kLightScrypt);
    ASSERT_TRUE(json);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the next line reads it.
    std::ofstream(path_) << *json;
    auto account = NewKeystoreAccount(path_.string(), "pw");
    ASSERT_TRUE(account) << account.error().message();
    // Account has no default constructor, so the optional stays empty until loading has succeeded.
    account_.emplace(std::move(*account));
    address_ = key->address();
  }
  testkit::TempDir dir_{"account"};
  // Built from dir_, which must therefore be declared first: members are initialised in
  // declaration order.
  std::filesystem::path path_ = dir_ / "key.json";
  std::optional<Account> account_;
  eth::Address address_;
};

TEST_F(AccountTest, AddressesInChecksumForm) {
  EXPECT_EQ(account_->Address(), address_);
  EXPECT_EQ(account_->AddressHex(), "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23");
  auto found = PrivateKeyFromKeystore(path_.string(), "pw");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23");
  EXPECT_EQ(AddressFromPrivateKey(found->key), found->address);
}

TEST_F(AccountTest, KeystoreErrors) {
  // The three failures come from different steps: decryption with a wrong password, the file read,
  // and the decoding of the keystore's contents.
  auto wrong = NewKeystoreAccount(path_.string(), "not it");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(eth::kErrDecrypt));
  auto missing = NewKeystoreAccount((dir_ / "missing.json").string(), "pw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "missing.json").string() + ": No such file or directory");
  // This is well-formed JSON with the right version, but it has no ciphertext or MAC, so it must
  // fail as an invalid keystore and not as a wrong password.
  std::ofstream(dir_ / "bad.json") << R"({"version":3,"crypto":{"kdf":"scrypt","kdfparams":{"n":3}}})";
  auto bad = NewKeystoreAccount((dir_ / "bad.json").string(), "pw");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid keystore: ")) << bad.error().message();
}

// The personal-message form: the prefix, the decimal length, the message. A published
// vector: the key above signing "Some data".
TEST_F(AccountTest, SignMessageSignsThePersonalMessageHash) {
  // The message is 9 bytes long, so the hashed bytes end in "9Some data".
  EXPECT_EQ(PersonalMessageHash("Some data").Hex(), "0x1da44b586eb0729ff70a73c326926f6ed5a25f5b056e7f47fbc6e58d86871655");
  auto sig = account_->SignMessage("Some data");
  ASSERT_TRUE(sig);
  // The three pieces are r, s and the recovery id, here 1, written as the byte 01.
  EXPECT_EQ(*sig,
            "0xb91467e570a6466aa9e9876cbcd013baba02900b8979d43fe208a4a4f339f5fd"
            "6007e74cd82e037b800186422fc2da167c747ef045e5d18a5f5d4300f8e1a029"
            "01");

  // The cases are an empty message, one whose byte length (7 in UTF-8) differs from its 6
  // characters, and one with a zero byte. The last needs its explicit size 2, since a plain C
  // string would end at the zero.
  for (std::string_view message : {std::string_view(""), std::string_view("héllo\n"), std::string_view("\0x", 2)}) {
    SCOPED_TRACE(message.size());
    auto text = account_->SignMessage(message);
    ASSERT_TRUE(text);
    // "0x" and two digits for each of 65 bytes: 2 + 130 = 132.
    ASSERT_EQ(text->size(), 132u);
    auto bytes = eth::ParseHexData(*text);
    ASSERT_TRUE(bytes);
    eth::Signature s;
    std::copy_n(bytes->begin(), 32, s.r.begin());
    std::copy_n(bytes->begin() + 32, 32, s.s.begin());
    // Bytes 0 to 31 are r and 32 to 63 are s, which leaves the recovery id at index 64.
    s.recovery_id = (*bytes)[64];
    ASSERT_LE(s.recovery_id, 1);
    EXPECT_EQ(eth::RecoverAddress(PersonalMessageHash(message), s), address_);
    // Never the bare hash of the message: that would let a chosen message sign anything.
    auto bare = eth::RecoverAddress(eth::Keccak256(message), s);
    // Recovery over a different hash may fail or yield some other address; either is accepted, as
    // long as it is not this account's.
    EXPECT_FALSE(bare && *bare == address_);
  }
  // An empty message still contributes its length, so the hash input is the prefix followed by the
  // digit 0.
  EXPECT_EQ(PersonalMessageHash(""), eth::Keccak256(std::string_view("\x19" "Ethereum Signed Message:\n0")));
}

TEST_F(AccountTest, SignTxForAChainAndWithoutOne) {
  const eth::Address to = eth::AddressFromHexLenient("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  const eth::Transaction legacy{.type = eth::TxType::kLegacy, .nonce = 3, .gas_price = eth::U256(1000), .gas = 21000,
                                .to = to, .value = eth::U256(5)};
  const eth::Transaction dynamic{.type = eth::TxType::kDynamicFee, .nonce = 4, .max_priority_fee_per_gas = eth::U256(1),
                                 .max_fee_per_gas = eth::U256(2000), .gas = 21000, .to = to};
  // Both transaction types must behave alike, with a chain id and without one.
  for (const eth::Transaction& tx : {legacy, dynamic}) {
    SCOPED_TRACE(static_cast<int>(tx.type));
    auto signed_tx = account_->SignTx(tx, eth::U256(1337));
    ASSERT_TRUE(signed_tx.ok()) << signed_tx.error->message();
    EXPECT_EQ(signed_tx.value.from, address_);
    ASSERT_TRUE(signed_tx.value.tx.signature);
    auto signer = eth::Signer::ForChain(eth::U256(1337));
    // The sender is recovered from the signature, independently of the from field checked above.
    EXPECT_EQ(signer->Sender(signed_tx.value.tx), address_);
    // The same as the toolkit's own signing for that chain (EIP-155 for the legacy one).
    EXPECT_EQ(signed_tx.value.tx, *eth::SignTransaction(tx, eth::U256(1337), *eth::PrivateKey::FromHex(kKey)));

    auto unsigned_tx = account_->SignTx(tx, std::nullopt);
    ASSERT_FALSE(unsigned_tx.ok());
    EXPECT_EQ(unsigned_tx.error->message(), "Couldn't sign the tx: no chain id specified");
    EXPECT_TRUE(unsigned_tx.error->Is(eth::kErrNoChainId));
    // The caller gets its own transaction back unsigned, with a zero sender, because signing
    // stopped before the key was used.
    EXPECT_EQ(unsigned_tx.value.tx, tx);
    EXPECT_TRUE(unsigned_tx.value.from.IsZero());
  }
  // Called without an Account around it, the signer returns the bare error, which shows that the
  // "Couldn't sign the tx: " prefix is added by Account::SignTx.
  KeySigner signer(*eth::PrivateKey::FromHex(kKey));
  auto direct = signer.SignTx(legacy, std::nullopt);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error->message(), "no chain id specified");
  EXPECT_TRUE(direct.value.from.IsZero());
}

}  // namespace
}  // namespace pelto::quillon::util::account
