// Transactions: legacy (unprotected, and EIP-155 replay-protected), EIP-2930 access-list
// (type 1) and EIP-1559 dynamic-fee (type 2).
//
// A Transaction is a plain record. The functions below give its signing payload and hash, its
// signed binary form (what eth_sendRawTransaction takes and whose Keccak-256 is the
// transaction hash), the sender recovered from its signature, and the JSON form nodes give.
// Signing itself is Signer's job (signer.h), which applies the chain-id rules.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json.h"
#include "eth/bytes.h"
#include "eth/keys.h"

namespace pelto::eth {

enum class TxType : std::uint8_t { kLegacy = 0, kAccessList = 1, kDynamicFee = 2 };

// Any type but the three above, from JSON or binary input.
inline constexpr base::Sentinel kErrTxTypeNotSupported{"transaction type not supported"};

struct AccessTuple {
  Address address;
  std::vector<Hash> storage_keys;
  friend bool operator==(const AccessTuple&, const AccessTuple&) = default;
};
using AccessList = std::vector<AccessTuple>;

// The signature as the transaction carries it: for a legacy transaction v is 27 or 28, or
// recovery id + 35 + 2 * chain id; for a typed one v is the recovery id (the y parity).
struct TxSignature {
  U256 v;
  U256 r;
  U256 s;
  friend bool operator==(const TxSignature&, const TxSignature&) = default;
};

struct Transaction {
  TxType type = TxType::kLegacy;
  // Typed transactions carry it. For a legacy one it is what v encodes (absent when
  // unprotected or unsigned) and only informs.
  std::optional<U256> chain_id{};
  std::uint64_t nonce = 0;
  U256 gas_price{};                 // legacy and type 1
  U256 max_priority_fee_per_gas{};  // type 2
  U256 max_fee_per_gas{};           // type 2
  std::uint64_t gas = 0;
  std::optional<Address> to{};  // absent: contract creation
  U256 value{};
  Bytes data{};
  AccessList access_list{};  // typed only
  std::optional<TxSignature> signature{};

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// What a signature covers. `chain_id` is the chain the signature is for: a legacy
// transaction without one gets the unprotected (pre-EIP-155) payload; a typed transaction
// uses its own chain id and fails without one.
base::Result<Bytes> SigningPayload(const Transaction& tx, const std::optional<U256>& chain_id);
base::Result<Hash> SigningHash(const Transaction& tx, const std::optional<U256>& chain_id);

// The signed binary form and its hash; both fail on an unsigned transaction.
base::Result<Bytes> EncodeSigned(const Transaction& tx);
base::Result<Hash> TransactionHash(const Transaction& tx);
// The inverse of EncodeSigned: canonical RLP, the fields of the type, a signature.
base::Result<Transaction> DecodeSigned(ByteView raw);

// The recovery id and chain id a signature encodes, checked for the transaction's type.
struct SignatureParts {
  std::uint8_t recovery_id = 0;
  std::optional<U256> chain_id{};  // absent for an unprotected legacy signature
};
base::Result<SignatureParts> SplitSignature(const Transaction& tx);

// The sender, recovered from the signature (which must have a low S).
base::Result<Address> RecoverSender(const Transaction& tx);

// The JSON form nodes give: "type", the type's fields in hex quantities and data, "to" null
// for a creation, and when signed "v", "r", "s" ("yParity" for typed ones) and "hash".
base::Json TransactionToJson(const Transaction& tx);
// Reads "type" (absent: legacy) and that type's fields; unknown members are ignored. The
// signature values are optional: a transaction without "r" decodes unsigned.
base::Result<Transaction> TransactionFromJson(const base::Json& j);

}  // namespace pelto::eth
