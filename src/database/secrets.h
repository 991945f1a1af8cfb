// Protection of the secret columns: the access keys that users and providers enter
// (`key_vaults` of `user_settings` and `ai_providers`) are stored encrypted, and API keys
// (`key` of `api_keys`) only as their SHA-256 digest.
//
// Statements reach these through SQL functions that the database service registers on
// every connection:
//   pelto_seal(text)        encrypted text with the marker; NULL stays NULL
//   pelto_open(text)        the plain text; text without the marker is returned as it is
//                           (written before this protection); a value that does not
//                           open (the key was lost) reads as NULL
//   pelto_sha256_hex(text)  lower-case hexadecimal SHA-256 digest
//
// FieldCipher is immutable after construction and safe for use from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "database/sqlite.h"

namespace pelto::database {

// The columns stored sealed. Statements write them through pelto_seal and read them
// through pelto_open.
struct SealedColumn {
  std::string_view table;
  std::string_view column;
};
inline constexpr SealedColumn kSealedColumns[] = {{"user_settings", "key_vaults"}, {"ai_providers", "key_vaults"}};

// The text that marks an encrypted value.
inline constexpr std::string_view kSealedMarker = "pelto-sealed:v1:";

// AES-256-GCM with a random 96-bit nonce per value; the stored form is the marker and
// the standard Base64 of nonce, ciphertext and tag.
class FieldCipher {
 public:
  // `key` must hold 32 bytes.
  static base::Result<std::shared_ptr<FieldCipher>> Create(const base::Bytes& key);
  base::Result<std::string> Seal(std::string_view plain) const;
  base::Result<std::string> Open(std::string_view stored) const;

 private:
  explicit FieldCipher(base::Bytes key) : key_(std::move(key)) {}
  base::Bytes key_;
};

struct SealingKey {
  base::Bytes bytes;  // 32 bytes
  // Made by this call: values sealed before it, if any, were sealed under a key that is
  // gone.
  bool is_new = false;
};

// Where the per-user key lives. The operating system's secret store is the intended
// home; KeyFileStore keeps it in a file readable by the user alone.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The key, made and stored on first use.
  virtual base::Result<SealingKey> LoadOrCreateKey() = 0;
  // Where the key is kept, for log lines.
  virtual std::string Where() const = 0;
};

// The key in a file (0600). The file is kept outside the data folder, so that a copy of
// that folder does not carry the key with the values it seals. A key file found at
// `legacy` (where earlier versions kept it) is moved to `path` on first use. A new file
// appears complete or not at all: it is written under a temporary name and linked into
// place, so a second process starting at the same moment reads the same key, never an
// empty one.
class KeyFileStore final : public SecretStore {
 public:
  explicit KeyFileStore(std::filesystem::path path, std::filesystem::path legacy = {})
      : path_(std::move(path)), legacy_(std::move(legacy)) {}
  base::Result<SealingKey> LoadOrCreateKey() override;
  std::string Where() const override { return path_.string(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path legacy_;
};

std::string Sha256Hex(std::string_view text);

// The three SQL functions above, bound to `cipher`.
std::vector<ScalarFunction> SecretFunctions(std::shared_ptr<const FieldCipher> cipher);

}  // namespace pelto::database
