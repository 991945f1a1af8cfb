// secp256k1 keys and recoverable ECDSA signatures.
//
// A PrivateKey is always a valid scalar (1 .. n-1): the only ways to make one check it. Its
// bytes live in a buffer that is wiped when freed, and no error text or formatter ever
// carries them; RevealHex is the one explicit way out (for exporting a key).
//
// Signatures are deterministic (RFC 6979), always have a low S (at most n/2) and carry the
// recovery id (0 or 1) that lets the signer's public key be recovered from the hash.
//
// The curve context is made once per process, blinded with fresh randomness, and then only
// read, so every function here is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <botan/secmem.h>

#include "eth/fixed_bytes.h"

namespace pelto::eth {

using SecureBytes = Botan::secure_vector<std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 64>;  // x || y, big-endian

class PrivateKey {
 public:
  // 64 hex digits without "0x", either case.
  static base::Result<PrivateKey> FromHex(std::string_view hex);
  static base::Result<PrivateKey> FromBytes(ByteView bytes);
  // A new key from the system's random source.
  static PrivateKey Generate();

  const SecureBytes& bytes() const { return key_; }
  const PublicKey& public_key() const { return public_key_; }
  const Address& address() const { return address_; }
  // The key as 64 lower-case hex digits. Only for handing a key to its owner.
  std::string RevealHex() const;

 private:
  PrivateKey() = default;
  SecureBytes key_;
  PublicKey public_key_{};
  Address address_;
};

struct Signature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  std::uint8_t recovery_id = 0;  // 0 or 1

  // r || s || recovery id, the 65-byte form messages are signed in.
  std::array<std::uint8_t, 65> Bytes65() const;
  friend bool operator==(const Signature&, const Signature&) = default;
};

base::Result<Signature> Sign(const Hash& digest, const PrivateKey& key);

// Fails when r or s is zero or not below the group order, when the recovery id is not 0 or
// 1, or when no point matches.
base::Result<PublicKey> RecoverPublicKey(const Hash& digest, const Signature& sig);
base::Result<Address> RecoverAddress(const Hash& digest, const Signature& sig);

// s <= n/2, the form transactions must use since the Homestead rules.
bool IsLowS(const std::array<std::uint8_t, 32>& s);

}  // namespace pelto::eth
