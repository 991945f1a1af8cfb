/*
 * Exercises private key parsing, signing and signature recovery on secp256k1 with known values and
 * values at the edges of the curve order. Parsing is checked by the resulting address or the exact
 * error text, signing by recovering the signer's address from digest and signature, and recovery
 * by breaking one field at a time of a signature that was good.
 */
#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/keccak.h"
#include "eth/keys.h"

namespace pelto::eth {
namespace {

TEST(PrivateKey, KnownAddresses) {
  struct Case {
    std::string_view key;
    std::string_view address;
  };
  // The last two cases are one key in lower and upper case: the case of the digits must not
  // matter, while the address is compared in its mixed-case checksum form.
  for (const Case& c : {
           Case{"4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1",
                "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"},
           Case{"ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80",
                "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"},
           Case{"AC0974BEC39A17E36BA4A6B4D238FF944BACB478CBED5EFCAE784D7BF4F2FF80",
                "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"},
       }) {
    auto key = PrivateKey::FromHex(c.key);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(ChecksumHex(key->address()), c.address);
  }
}

TEST(PrivateKey, RefusesInvalidScalarsWithoutEchoingThem) {
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string below_order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  struct Case {
    std::string key;
    std::string error;
  };
  // "0x" plus 62 digits is 64 characters, so it passes the length check and fails on the 'x'; with
  // 64 digits it is 66 characters and fails on length. The whole message is compared, so key
  // digits showing up in it would fail the test.
  for (const Case& c : {
           Case{"", "invalid private key: want 64 hex digits"},
           Case{"0x" + std::string(62, '1'), "invalid private key: not a hex digit"},
           Case{"0x" + std::string(64, '1'), "invalid private key: want 64 hex digits"},
           Case{std::string(63, '1') + 'g', "invalid private key: not a hex digit"},
           Case{std::string(64, '0'), "invalid private key: not a valid secp256k1 scalar"},
           Case{order, "invalid private key: not a valid secp256k1 scalar"},
           Case{std::string(64, 'f'), "invalid private key: not a valid secp256k1 scalar"},
       }) {
    auto key = PrivateKey::FromHex(c.key);
    ASSERT_FALSE(key) << c.key;
    EXPECT_EQ(key.error().message(), c.error) << c.key;
  }
  // One below the order and 1 are the largest and smallest valid scalars, right beside the refused
  // order and zero.
  EXPECT_TRUE(PrivateKey::FromHex(below_order));
  EXPECT_TRUE(PrivateKey::FromHex(std::string(63, '0') + '1'));
}

TEST(Signature, DeterministicLowSAndRecoverable) {
  auto key = *PrivateKey::FromHex("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1");
  for (int i = 0; i < 64; ++i) {
    Hash digest = Keccak256(std::to_string(i));
    auto sig = Sign(digest, key);
    ASSERT_TRUE(sig);
    EXPECT_EQ(*Sign(digest, key), *sig) << "RFC 6979 nonces make signing deterministic";
    EXPECT_TRUE(IsLowS(sig->s));
    EXPECT_LE(sig->recovery_id, 1);
    EXPECT_EQ(*RecoverAddress(digest, *sig), key.address());
  }
}

TEST(Signature, RecoveryRefusesBadValues) {
  auto key = PrivateKey::Generate();
  Hash digest = Keccak256("message");
  Signature good = *Sign(digest, key);
  const std::array<std::uint8_t, 32> order = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
      0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  struct Case {
    std::string name;
    Signature sig;
  };
  std::vector<Case> cases;
  cases.push_back({"r zero", good});
  cases.back().sig.r.fill(0);
  cases.push_back({"s zero", good});
  cases.back().sig.s.fill(0);
  cases.push_back({"s equal to the order", good});
  cases.back().sig.s = order;
  cases.push_back({"recovery id 2", good});
  cases.back().sig.recovery_id = 2;
  for (const Case& c : cases) EXPECT_FALSE(RecoverPublicKey(digest, c.sig)) << c.name;

  Signature flipped = good;
  // For one r the recovery id picks between two curve points, so the flipped id may fail or give
  // some other key, but not the signer's.
  flipped.recovery_id ^= 1;
  auto other = RecoverAddress(digest, flipped);
  EXPECT_TRUE(!other || *other != key.address()) << "the other recovery id names another key";
}

TEST(Signature, LowSBoundary) {
  std::array<std::uint8_t, 32> half = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4,
                                       0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};
  // The order is odd, so this value is (order - 1) / 2, the largest s that counts as low; raising
  // the last byte from 0xa0 to 0xa1 crosses the limit.
  EXPECT_TRUE(IsLowS(half));
  half[31] = 0xa1;
  EXPECT_FALSE(IsLowS(half));
}

}  // namespace
}  // namespace pelto::eth
