// Keystore accounts: private keys kept as encrypted keystore files (one per key, in the
// "keystores" folder of the chain-tool folder), with a small JSON account record per
// wallet beside them, unlocked with a password into a signing Account.
//
// Files are private and written whole: folders are made 0700, files 0600, each through a
// temporary file created exclusively in the same folder and renamed into place, so a
// failure leaves no file behind and never half of one. A keystore is read back and opened
// with its password before it replaces anything. Problems are written to the sink
// (standard output by default) in the lines docs/chain-access.md lists.
//
// Thread-safe: nothing is shared between calls and no lock is held, so a key derivation
// (a store takes two, an unlock one) blocks only its caller; concurrent writes of the same
// file are not coordinated (the last rename wins).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "eth/keystore.h"
#include "logger/logger.h"
#include "quillon/util/account/account.h"

namespace pelto::quillon::accounts {

// An account record, "<Address>.json" in the chain-tool folder.
struct AccDesc {
  std::string address{};  // "0x" and 40 hex digits, as the wallet stores it
  std::string kind{};     // "keystore"
  std::string keypath{};  // the keystore file
  std::string derpath{};  // a derivation path; empty for keystore accounts
  std::string desc{};     // the user's description
  friend bool operator==(const AccDesc&, const AccDesc&) = default;
};
PELTO_JSON(AccDesc, PELTO_FIELD(address, "Address"), PELTO_FIELD(kind, "Kind"), PELTO_FIELD(keypath, "Keypath"),
           PELTO_FIELD(derpath, "Derpath"), PELTO_FIELD(desc, "Desc"))

// The most bytes a record or listed file is read to.
inline constexpr std::size_t kMaxRecordBytes = 16u << 20;

struct Options {
  std::string folder{};     // the chain-tool folder
  std::string keystores{};  // its "keystores" folder
  const base::FileSystem* fs = &base::RealFileSystem();
  std::shared_ptr<logger::Sink> sink = logger::StdoutSink();
  // How new keystores are encrypted; tests use eth::kLightScrypt.
  eth::ScryptParams scrypt = eth::kStandardScrypt;
  // Every derivation, writing and reading (tests count or fail them).
  const eth::Kdf* kdf = &eth::DefaultKdf();
};

// paths::Quillon() and paths::QuillonKeystores(), the real file system, standard output,
// the standard parameters.
Options DefaultOptions();

class Accounts {
 public:
  explicit Accounts(Options options) : options_(std::move(options)) {}

  // Encrypts the key (64 hex digits without "0x") with the password and writes it as
  // "keystores/<checksum address>.json", replacing an existing file only by one that was
  // read back and opened. Returns the file's path, or the key's parse error, the
  // encryption error or the write error.
  base::Result<std::string> StorePrivateKeyWithKeystore(std::string_view private_key_hex,
                                                        std::string_view password) const;
  // "0x" and the keystore's "address" ("0x" alone when it has none), or the read or decode
  // error. Nothing else of the file is checked.
  base::Result<std::string> VerifyKeystore(const std::string& path) const;
  // Writes "<record.address>.json" in the chain-tool folder as compact JSON.
  base::Status StoreAccountRecord(const AccDesc& record) const;
  // The unlocked account of the record's keystore (`keypath`; nothing else is used). On
  // failure writes "Unlocking keystore '<path>' failed: <error>. Abort!" and returns the
  // error: eth::kErrDecrypt for a wrong password or a damaged file, "invalid keystore:
  // ..." from the toolkit, or the read error.
  base::Result<util::account::Account> UnlockKeystoreAccountWithPassword(std::string_view password,
                                                                         const AccDesc& record) const;
  // Every record of the chain-tool folder's "*.json" files, keyed by the 40-hex-digit run
  // of the file's name (with "0x" when the name has it); files without one are skipped
  // silently, unreadable or undecodable ones reported and skipped.
  std::map<std::string, AccDesc> GetAccounts() const;

  const Options& options() const { return options_; }

 private:
  void Print(const std::string& line) const { (void)options_.sink->Write(line); }
  util::account::KeystoreOptions KeystoreReading() const { return {.fs = options_.fs, .kdf = options_.kdf}; }
  const Options options_;
};

}  // namespace pelto::quillon::accounts
