// The signer for one chain: legacy transactions are signed with EIP-155 replay protection,
// typed ones as their type prescribes. A typed transaction that names another chain is
// refused; one without a chain id takes the signer's.
//
// A Signer is an immutable value; safe to share between threads.
#pragma once

#include <optional>

#include "eth/transaction.h"

namespace pelto::eth {

inline constexpr base::Sentinel kErrNoChainId{"no chain id specified"};
inline constexpr base::Sentinel kErrInvalidChainId{"invalid chain id for signer"};

class Signer {
 public:
  // Fails with kErrNoChainId when the chain id is absent.
  static base::Result<Signer> ForChain(const std::optional<U256>& chain_id);

  const U256& chain_id() const { return chain_id_; }

  // The hash a signature for this chain covers.
  base::Result<Hash> SignatureHash(const Transaction& tx) const;
  // A copy of `tx` with its signature (and, for a typed transaction, the chain id) set.
  base::Result<Transaction> Sign(const Transaction& tx, const PrivateKey& key) const;
  // The sender, when the signature is valid for this chain (unprotected legacy signatures
  // are valid on every chain).
  base::Result<Address> Sender(const Transaction& tx) const;

 private:
  explicit Signer(U256 chain_id) : chain_id_(std::move(chain_id)) {}
  base::Status CheckChain(const Transaction& tx) const;
  U256 chain_id_;
};

// Signer::ForChain(chain_id) and Sign in one step.
base::Result<Transaction> SignTransaction(const Transaction& tx, const std::optional<U256>& chain_id,
                                          const PrivateKey& key);

}  // namespace pelto::eth
