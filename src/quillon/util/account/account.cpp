/*
 * Turns a keystore file into an account that signs with the key inside it. NewKeystoreAccount
 * reads and decrypts the file through PrivateKeyFromKeystore, then hands the key to a KeySigner
 * that the Account holds by shared pointer. Transactions go through the Signer interface, which
 * adds the chain rules, while messages need the key itself and are hashed here first. Errors come
 * back as values along each path.
 */
#include "quillon/util/account/account.h"

#include <fmt/format.h>

#include "eth/address.h"
#include "eth/keccak.h"
#include "eth/signer.h"

namespace pelto::quillon::util::account {

base::WithError<SignedTx> KeySigner::SignTx(const eth::Transaction& tx,
                                            const std::optional<eth::U256>& chain_id) const {
  // The chain id is checked before the key is used, so this failure carries the zero address,
  // while a failed signing below carries the key's address.
  if (!chain_id) return {.value = {.from = eth::Address{}, .tx = tx}, .error = base::Error(eth::kErrNoChainId)};
  auto signed_tx = eth::SignTransaction(tx, chain_id, key_);
  if (!signed_tx) return {.value = {.from = key_.address(), .tx = tx}, .error = std::move(signed_tx).error()};
  return {.value = {.from = key_.address(), .tx = std::move(*signed_tx)}};
}

std::string Account::AddressHex() const { return eth::ChecksumHex(address_); }

base::WithError<SignedTx> Account::SignTx(const eth::Transaction& tx,
                                          const std::optional<eth::U256>& chain_id) const {
  auto out = signer_->SignTx(tx, chain_id);
  if (out.ok()) return out;
  // The error is present here because ok() was false. Wrapping it keeps it matchable with Is, so
  // callers can still test for eth::kErrNoChainId.
  const base::Error cause = std::move(*out.error);
  return {.value = {.from = out.value.from, .tx = tx},
          .error = base::Errorf("Couldn't sign the tx: {}", cause)};
}

eth::Hash PersonalMessageHash(std::string_view message) {
  static constexpr std::string_view kPrefix = "\x19" "Ethereum Signed Message:\n";
  // Bytes are counted, not characters: "Some data" gives "9", and a two-byte UTF-8 letter counts
  // twice.
  const std::string length = std::to_string(message.size());
  auto bytes = [](std::string_view s) {
    return eth::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return eth::Keccak256({bytes(kPrefix), bytes(length), bytes(message)});
}

base::Result<std::string> Account::SignMessage(std::string_view message) const {
  // Signer has no message signing, so the concrete type is needed to reach the key; another kind
  // of signer ends in kErrNotKeySigner.
  const auto* key_signer = dynamic_cast<const KeySigner*>(signer_.get());
  if (key_signer == nullptr) return base::Fail(base::Error(kErrNotKeySigner));
  PELTO_ASSIGN_OR_RETURN(auto sig, eth::Sign(PersonalMessageHash(message), key_signer->key()));
  const auto b = sig.Bytes65();
  return eth::HexData(eth::ByteView(b.data(), b.size()));
}

base::Result<KeystoreKey> PrivateKeyFromKeystore(const std::string& path, std::string_view password,
                                                 const KeystoreOptions& options) {
  // The size limit applies to the read, before decryption starts.
  PELTO_ASSIGN_OR_RETURN(std::string json, options.fs->ReadFile(path, kMaxKeystoreBytes));
  PELTO_ASSIGN_OR_RETURN(eth::PrivateKey key, eth::DecryptKey(base::Ctx::Background(), json, password, *options.kdf));
  std::string address = AddressFromPrivateKey(key);
  return KeystoreKey{.address = std::move(address), .key = std::move(key)};
}

base::Result<Account> NewKeystoreAccount(const std::string& path, std::string_view password,
                                         const KeystoreOptions& options) {
  PELTO_ASSIGN_OR_RETURN(KeystoreKey found, PrivateKeyFromKeystore(path, password, options));
  // The address is copied out before the next line moves the key away.
  const eth::Address address = found.key.address();
  return Account(std::make_shared<const KeySigner>(std::move(found.key)), address);
}

std::string AddressFromPrivateKey(const eth::PrivateKey& key) { return eth::ChecksumHex(key.address()); }

}  // namespace pelto::quillon::util::account
