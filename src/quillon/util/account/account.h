// The signing account: a key unlocked from a keystore file that signs transactions for a
// chain and messages in the personal-message form.
//
// A message is signed as Keccak-256 of "\x19Ethereum Signed Message:\n", its byte length
// in decimal and the message itself (EIP-191, version 0x45), so that whoever picks the
// message can never have a transaction hash, or any other chosen 32-byte hash, signed.
// There is no raw-hash signing here.
//
// The decrypted key lives in an eth::PrivateKey (wiped when freed) and never reaches an
// error text. An Account and its signer are immutable once made: safe to share between
// threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/with_error.h"
#include "eth/bytes.h"
#include "eth/keys.h"
#include "eth/keystore.h"
#include "eth/transaction.h"

namespace pelto::quillon::util::account {

inline constexpr base::Sentinel kErrNotKeySigner{"signer is not a KeySigner"};

// A transaction with the address that signed it.
struct SignedTx {
  eth::Address from{};
  eth::Transaction tx{};
};

class Signer {
 public:
  virtual ~Signer() = default;
  // Signs `tx` for `chain_id`; on failure `value.tx` is `tx` as given.
  virtual base::WithError<SignedTx> SignTx(const eth::Transaction& tx,
                                           const std::optional<eth::U256>& chain_id) const = 0;
};

// Signs with one private key, as the toolkit's keyed transactor does: EIP-155 for legacy
// transactions, typed ones by their own rules. Without a chain id it fails with
// eth::kErrNoChainId and the zero address.
class KeySigner final : public Signer {
 public:
  explicit KeySigner(eth::PrivateKey key) : key_(std::move(key)) {}
  base::WithError<SignedTx> SignTx(const eth::Transaction& tx,
                                   const std::optional<eth::U256>& chain_id) const override;
  const eth::PrivateKey& key() const { return key_; }

 private:
  eth::PrivateKey key_;
};

// How keystore files are read: through `fs`, and derived with `kdf` (tests count or fail
// derivations with their own).
struct KeystoreOptions {
  const base::FileSystem* fs = &base::RealFileSystem();
  const eth::Kdf* kdf = &eth::DefaultKdf();
};

class Account;
base::Result<Account> NewKeystoreAccount(const std::string& path, std::string_view password,
                                         const KeystoreOptions& options = {});

// Made only by NewKeystoreAccount, so its signer is always a KeySigner.
class Account {
 public:
  const eth::Address& Address() const { return address_; }
  // "0x" and 40 hex digits in EIP-55 mixed case.
  std::string AddressHex() const;
  // On failure the error reads "Couldn't sign the tx: <the signer's error>" and the
  // transaction is the unsigned one given.
  base::WithError<SignedTx> SignTx(const eth::Transaction& tx, const std::optional<eth::U256>& chain_id) const;
  // "0x" and 130 lower-case hex digits: r, s and the recovery id 0 or 1 of the signature
  // over the personal-message hash of `message`.
  base::Result<std::string> SignMessage(std::string_view message) const;

 private:
  friend base::Result<Account> NewKeystoreAccount(const std::string&, std::string_view, const KeystoreOptions&);
  Account(std::shared_ptr<const Signer> signer, const eth::Address& address)
      : signer_(std::move(signer)), address_(address) {}
  std::shared_ptr<const Signer> signer_;
  eth::Address address_;
};

// The most bytes a keystore file may hold; a real one has well under 1 KiB.
inline constexpr std::size_t kMaxKeystoreBytes = 64 * 1024;

struct KeystoreKey {
  std::string address;  // checksum form
  eth::PrivateKey key;
};

// Reads and decrypts the keystore at `path`: the file's read error, the toolkit's
// "invalid keystore: ..." or eth::kErrDecrypt (a wrong password or a damaged file).
base::Result<KeystoreKey> PrivateKeyFromKeystore(const std::string& path, std::string_view password,
                                                 const KeystoreOptions& options = {});

// NewKeystoreAccount (declared above Account): the account of the keystore at `path`, or
// PrivateKeyFromKeystore's error.

// "0x" and 40 hex digits in checksum form.
std::string AddressFromPrivateKey(const eth::PrivateKey& key);

// The hash SignMessage signs: Keccak-256 of the prefix, the decimal byte length and the
// message.
eth::Hash PersonalMessageHash(std::string_view message);

}  // namespace pelto::quillon::util::account
