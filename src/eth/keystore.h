// Encrypted key files in the Web3 Secret Storage format, version 3.
//
// EncryptKey writes scrypt-protected JSON: a 32-byte random salt, AES-128-CTR under the
// first 16 bytes of the derived key with a random 16-byte IV, the MAC Keccak-256(derived key
// bytes 16..31 || cipher text), a random version-4 UUID as "id", "address" as 40 lower-case
// hex digits and "version" 3. DecryptKey reads scrypt and PBKDF2 (HMAC-SHA-256) files, with
// the member "crypto" or "Crypto"; other members are ignored.
//
// A file's numbers decide how much memory and CPU its derivation takes, so every parameter
// is checked against kKdfLimits before anything is derived: the salt's length, scrypt's n,
// and the whole cost of the set, its memory and its work (KdfCost), each against one
// limit. A file outside them fails with an error naming the rule. A derivation takes the
// caller's context and ends with it, also while it waits for its turn. A wrong password or
// a damaged cipher text fails with kErrDecrypt, after a constant-time MAC comparison and
// before anything is decrypted; a file whose "address" is not the decrypted key's is
// refused.
//
// At most two derivations run at once in the process: one at the standard parameters takes
// about 256 MiB, so a burst of unlocks waits its turn instead of taking gigabytes.
//
// Thread-safe. Passwords and derived keys are never copied into unwiped memory or error texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "eth/keys.h"

namespace pelto::eth {

inline constexpr base::Sentinel kErrDecrypt{"could not decrypt key with given password"};

struct ScryptParams {
  std::uint64_t n = 0;
  std::uint32_t r = 0;
  std::uint32_t p = 0;
};
// What clients write by default.
inline constexpr ScryptParams kStandardScrypt{.n = 262144, .r = 8, .p = 1};
// Cheap parameters, for tests only.
inline constexpr ScryptParams kLightScrypt{.n = 4096, .r = 8, .p = 6};

// The bounds a keystore's KDF parameters must keep.
//
// Work is counted in hash blocks: one SHA-256 compression is 1, one Salsa20/8 block 2 (it
// takes about twice as long). HMAC-SHA-256 of an m-byte message under the password costs
// ceil((m + 73) / 64) + 2 blocks, so:
//   PBKDF2:  ceil(dklen / 32) * (hmac(salt + 4) + (c - 1) * 4)
//   scrypt:  4 * p * r * hmac(salt + 4)            (its first PBKDF2 step)
//          + 8 * n * r * p                          (ROMix: 4 * n * r * p Salsa20/8 blocks)
//          + ceil(dklen / 32) * hmac(128 * r * p + 4)  (its last step)
// and scrypt's memory is 128 * r * (n + p) bytes (the table, and the lanes beside it). The
// standard parameters cost about 2^24 blocks (1.7 s on a current desktop core); the limit
// allows four times that.
struct KdfLimits {
  std::uint64_t scrypt_max_n = std::uint64_t{1} << 20;       // n: a power of two, 2 .. this
  std::uint64_t scrypt_max_memory = std::uint64_t{1} << 30;  // 128 * r * (n + p) bytes
  std::uint64_t max_work = std::uint64_t{1} << 26;           // hash blocks, as above
  std::size_t max_salt = 64;                                  // bytes
  std::size_t min_dklen = 32;
  std::size_t max_dklen = 64;
};
inline constexpr KdfLimits kKdfLimits{};

// Key-derivation parameters (checked against kKdfLimits before any derivation).
struct KdfParams {
  enum class Kind { kScrypt, kPbkdf2 };
  Kind kind = Kind::kScrypt;
  ScryptParams scrypt;
  std::uint64_t rounds = 0;  // PBKDF2
  std::size_t dklen = 32;
  Bytes salt;
};

// What a parameter set costs, by the rules of KdfLimits.
struct KdfCost {
  std::uint64_t work = 0;    // hash blocks (saturates at the largest value)
  std::uint64_t memory = 0;  // bytes
};
KdfCost CostOf(const KdfParams& params);

// The derivation the keystore runs (inside its two-at-a-time limit). It ends with `ctx`'s
// error once `ctx` ends. Tests substitute one that counts calls.
class Kdf {
 public:
  virtual ~Kdf() = default;
  virtual base::Status Derive(const base::Ctx& ctx, const KdfParams& params, std::string_view password,
                              std::span<std::uint8_t> out) const = 0;
};
// scrypt (RFC 7914) and PBKDF2-HMAC-SHA-256 over Botan's HMAC, checking the context as
// they go: Botan's own derivations cannot be stopped.
const Kdf& DefaultKdf();

base::Result<std::string> EncryptKey(const PrivateKey& key, std::string_view password,
                                     const ScryptParams& params = kStandardScrypt, const Kdf& kdf = DefaultKdf());
base::Result<PrivateKey> DecryptKey(const base::Ctx& ctx, std::string_view keystore_json, std::string_view password,
                                    const Kdf& kdf = DefaultKdf());

}  // namespace pelto::eth
