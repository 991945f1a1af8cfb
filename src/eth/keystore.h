// Encrypted key files in the Web3 Secret Storage format, version 3.
//
// EncryptKey writes scrypt-protected JSON: a 32-byte random salt, AES-128-CTR under the
// first 16 bytes of the derived key with a random 16-byte IV, the MAC Keccak-256(derived key
// bytes 16..31 || cipher text), a random version-4 UUID as "id", "address" as 40 lower-case
// hex digits and "version" 3. DecryptKey reads scrypt and PBKDF2 (HMAC-SHA-256) files, with
// the member "crypto" or "Crypto"; other members are ignored.
//
// A file's numbers decide how much memory and CPU its derivation takes, so every parameter
// is checked against kKdfLimits before anything is derived, and a file outside them fails
// with an error naming the parameter. A wrong password or a damaged cipher text fails with
// kErrDecrypt, after a constant-time MAC comparison and before anything is decrypted.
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
struct KdfLimits {
  std::uint64_t scrypt_max_n = std::uint64_t{1} << 20;       // n: a power of two, 2 .. this
  std::uint64_t scrypt_max_memory = std::uint64_t{1} << 30;  // 128 * r * n bytes
  std::uint64_t scrypt_max_work = std::uint64_t{1} << 24;    // n * r * p
  std::uint64_t pbkdf2_max_rounds = 10'000'000;
  std::size_t min_dklen = 32;
  std::size_t max_dklen = 64;
};
inline constexpr KdfLimits kKdfLimits{};

// Key-derivation parameters, already checked against kKdfLimits.
struct KdfParams {
  enum class Kind { kScrypt, kPbkdf2 };
  Kind kind = Kind::kScrypt;
  ScryptParams scrypt;
  std::uint64_t rounds = 0;  // PBKDF2
  std::size_t dklen = 32;
  Bytes salt;
};

// The derivation the keystore runs (inside its two-at-a-time limit). Tests substitute one
// that counts calls.
class Kdf {
 public:
  virtual ~Kdf() = default;
  virtual base::Status Derive(const KdfParams& params, std::string_view password, std::span<std::uint8_t> out) const = 0;
};
// scrypt and PBKDF2-HMAC-SHA-256 through Botan.
const Kdf& DefaultKdf();

base::Result<std::string> EncryptKey(const PrivateKey& key, std::string_view password,
                                     const ScryptParams& params = kStandardScrypt, const Kdf& kdf = DefaultKdf());
base::Result<PrivateKey> DecryptKey(std::string_view keystore_json, std::string_view password,
                                    const Kdf& kdf = DefaultKdf());

}  // namespace pelto::eth
