/*
 * Turns raw scalars into checked secp256k1 keys, signs 32-byte digests and recovers the signer's
 * public key and address from a signature. Hex input and random generation both end in
 * PrivateKey::FromBytes, which checks the scalar and stores the derived public key and address
 * beside it. The libsecp256k1 calls share one context, created on first use.
 */
#include "eth/keys.h"

#include <algorithm>
#include <cstring>

#include <botan/mem_ops.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "eth/address.h"

namespace pelto::eth {
namespace {

// n/2 for secp256k1, big-endian.
constexpr std::array<std::uint8_t, 32> kHalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

// Initialisation of a static local runs once even when threads race to it. The context is never
// destroyed, so it stays usable until the process ends.
const secp256k1_context* Context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Blinding makes the timing and power of signing independent of the key.
    Bytes seed = base::RandomBytes(32);
    if (secp256k1_context_randomize(c, seed.data()) != 1) std::abort();
    return c;
  }();
  return ctx;
}

PublicKey Serialize(const secp256k1_pubkey& pub) {
  std::uint8_t out[65];
  std::size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(Context(), out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  PublicKey xy;
  // The uncompressed form is a 0x04 tag followed by x and y; the copy starts at out + 1 to drop
  // the tag.
  std::memcpy(xy.data(), out + 1, 64);
  return xy;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<PrivateKey> PrivateKey::FromHex(std::string_view hex) {
  if (hex.size() != 64) return base::Fail("invalid private key: want 64 hex digits");
  SecureBytes raw(32);
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = Nibble(hex[2 * i]);
    int lo = Nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("invalid private key: not a hex digit");
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
    raw[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return FromBytes(raw);
}

base::Result<PrivateKey> PrivateKey::FromBytes(ByteView bytes) {
  if (bytes.size() != 32) return base::Fail("invalid private key: want 32 bytes");
  // Refuses zero and values not below the group order.
  if (secp256k1_ec_seckey_verify(Context(), bytes.data()) != 1)
    return base::Fail("invalid private key: not a valid secp256k1 scalar");
  PrivateKey key;
  key.key_.assign(bytes.begin(), bytes.end());
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(Context(), &pub, key.key_.data()) != 1)
    return base::Fail("invalid private key: not a valid secp256k1 scalar");
  key.public_key_ = Serialize(pub);
  key.address_ = AddressFromPublicKey(key.public_key_);
  return key;
}

PrivateKey PrivateKey::Generate() {
  // Draws again when the bytes are not a valid scalar, which is extremely rare because the group
  // order is close to 2^256.
  for (;;) {
    SecureBytes raw(32);
    Bytes r = base::RandomBytes(32);
    std::copy(r.begin(), r.end(), raw.begin());
    // The random bytes arrive in an ordinary buffer that is not wiped when freed, unlike raw, so
    // this copy of the key is erased by hand.
    Botan::secure_scrub_memory(r.data(), r.size());
    if (auto key = FromBytes(raw)) return std::move(*key);
  }
}

std::string PrivateKey::RevealHex() const { return HexData(key_).substr(2); }

std::array<std::uint8_t, 65> Signature::Bytes65() const {
  std::array<std::uint8_t, 65> out;
  std::copy(r.begin(), r.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 32);
  out[64] = recovery_id;
  return out;
}

base::Result<Signature> Sign(const Hash& digest, const PrivateKey& key) {
  secp256k1_ecdsa_recoverable_signature sig;
  // The null nonce function selects the library's default, RFC 6979, so the same digest and key
  // give the same signature.
  if (secp256k1_ecdsa_sign_recoverable(Context(), &sig, digest.data(), key.bytes().data(), nullptr, nullptr) != 1)
    return base::Fail("signing failed");
  std::uint8_t compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Context(), compact, &recid, &sig);
  Signature out;
  std::memcpy(out.r.data(), compact, 32);
  std::memcpy(out.s.data(), compact + 32, 32);
  out.recovery_id = static_cast<std::uint8_t>(recid);
  return out;
}

base::Result<PublicKey> RecoverPublicKey(const Hash& digest, const Signature& sig) {
  // The library's parser would also take 2 and 3, and treats larger ids as a caller error that
  // aborts by default, so the check has to come first.
  if (sig.recovery_id > 1) return base::Fail("invalid signature recovery id");
  std::uint8_t compact[64];
  std::memcpy(compact, sig.r.data(), 32);
  std::memcpy(compact + 32, sig.s.data(), 32);
  secp256k1_ecdsa_recoverable_signature parsed;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(Context(), &parsed, compact, sig.recovery_id) != 1)
    return base::Fail("invalid signature values");
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(Context(), &pub, &parsed, digest.data()) != 1)
    return base::Fail("recovery failed");
  return Serialize(pub);
}

base::Result<Address> RecoverAddress(const Hash& digest, const Signature& sig) {
  PELTO_ASSIGN_OR_RETURN(PublicKey pub, RecoverPublicKey(digest, sig));
  return AddressFromPublicKey(pub);
}

bool IsLowS(const std::array<std::uint8_t, 32>& s) {
  // Both numbers are big-endian and 32 bytes long, so byte order is numeric order. The equality
  // test admits n/2 itself: with the same leading bytes, a last byte of 0xa0 passes and 0xa1 does
  // not.
  return std::lexicographical_compare(s.begin(), s.end(), kHalfOrder.begin(), kHalfOrder.end()) || s == kHalfOrder;
}

}  // namespace pelto::eth
