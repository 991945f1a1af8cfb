/*
 * Ties signing and sender recovery to one chain id. SignatureHash, Sign and Sender first run
 * CheckChain, which turns away a typed transaction that names another chain; hashing and signing
 * then work on a copy, so the caller's transaction stays as it was. A legacy transaction carries
 * its chain inside v, so Sign puts it there and Sender checks it after splitting the signature.
 */
#include "eth/signer.h"

#include <fmt/format.h>

namespace pelto::eth {

base::Result<Signer> Signer::ForChain(const std::optional<U256>& chain_id) {
  if (!chain_id) return base::Fail(kErrNoChainId);
  return Signer(*chain_id);
}

base::Status Signer::CheckChain(const Transaction& tx) const {
  // Legacy transactions pass whatever their chain_id says, and so does a typed one that has none.
  if (tx.type != TxType::kLegacy && tx.chain_id && *tx.chain_id != chain_id_)
    return base::Fail(base::Error::Wrap(
        fmt::format("invalid chain id for signer: have {} want {}", tx.chain_id->str(), chain_id_.str()),
        kErrInvalidChainId));
  return base::Ok();
}

base::Result<Hash> Signer::SignatureHash(const Transaction& tx) const {
  PELTO_TRY(CheckChain(tx));
  Transaction copy = tx;
  if (copy.type != TxType::kLegacy) copy.chain_id = chain_id_;
  return SigningHash(copy, chain_id_);
}

base::Result<Transaction> Signer::Sign(const Transaction& tx, const PrivateKey& key) const {
  PELTO_TRY(CheckChain(tx));
  Transaction out = tx;
  out.chain_id = chain_id_;
  out.signature.reset();
  PELTO_ASSIGN_OR_RETURN(Hash h, SigningHash(out, chain_id_));
  PELTO_ASSIGN_OR_RETURN(Signature sig, eth::Sign(h, key));
  U256 r = *FromBigEndian(sig.r);
  U256 s = *FromBigEndian(sig.s);
  U256 v = sig.recovery_id;
  if (out.type == TxType::kLegacy) {
    // v = recovery id + 35 + 2 * chain id, refused rather than wrapped for absurd chain ids.
    PELTO_ASSIGN_OR_RETURN(U256 twice, CheckedMul(chain_id_, U256(2)));
    PELTO_ASSIGN_OR_RETURN(U256 offset, CheckedAdd(twice, U256(35)));
    // For chain id 1337 and recovery id 1, v is 2674 + 35 + 1 = 2710.
    PELTO_ASSIGN_OR_RETURN(v, CheckedAdd(offset, v));
  }
  out.signature = TxSignature{.v = v, .r = r, .s = s};
  return out;
}

base::Result<Address> Signer::Sender(const Transaction& tx) const {
  PELTO_TRY(CheckChain(tx));
  PELTO_ASSIGN_OR_RETURN(SignatureParts parts, SplitSignature(tx));
  // A legacy signature without a chain id in v skips this check; v = 37 stands for chain id 1.
  if (tx.type == TxType::kLegacy && parts.chain_id && *parts.chain_id != chain_id_)
    return base::Fail(base::Error::Wrap(
        fmt::format("invalid chain id for signer: have {} want {}", parts.chain_id->str(), chain_id_.str()),
        kErrInvalidChainId));
  return RecoverSender(tx);
}

base::Result<Transaction> SignTransaction(const Transaction& tx, const std::optional<U256>& chain_id,
                                          const PrivateKey& key) {
  PELTO_ASSIGN_OR_RETURN(Signer signer, Signer::ForChain(chain_id));
  return signer.Sign(tx, key);
}

}  // namespace pelto::eth
