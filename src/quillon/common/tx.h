// Fetched transactions: the node's transaction with where it was mined and who sent it,
// and TxInfo, a transaction together with its status and receipt.
//
// Plain values; safe to share between threads once built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "eth/client.h"
#include "eth/transaction.h"

namespace pelto::quillon::common {

// What a node says about a transaction beyond its signed fields. Absent while pending.
struct TxExtraInfo {
  std::optional<std::string> block_number{};  // the node's text, as given ("0x1b4")
  std::optional<eth::Hash> block_hash{};
  std::optional<eth::Address> from{};

  friend bool operator==(const TxExtraInfo&, const TxExtraInfo&) = default;
};

struct Transaction {
  eth::Transaction tx{};
  TxExtraInfo extra{};

  // The legacy gas price, or for a dynamic-fee transaction its fee cap: what a fee is
  // priced at when nothing better is known.
  eth::U256 GasPrice() const;
  // The hash of the signed form (of the form with a zero signature when unsigned).
  eth::Hash Hash() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// The JSON form nodes give, keys in a fixed order: "nonce", "gasPrice", "gas", "to" (null
// for a creation), "value", "input", then "blockNumber", "blockHash", "from" when known,
// then "v", "r", "s" and "hash".
base::Json TransactionToJson(const Transaction& t);
// Reads the transaction by its "type" as the toolkit does, then "blockNumber",
// "blockHash" and "from" from the same object; either failure is the result.
base::Result<Transaction> TransactionFromJson(const base::Json& j);

base::Json PeltoToJson(const Transaction& t);
base::Status PeltoFromJson(const base::Json& j, Transaction& out);

// A value transfer made by a contract during a transaction.
struct InternalTx {
  std::string from{};
  std::string to{};
  std::string value{};

  friend bool operator==(const InternalTx&, const InternalTx&) = default;
};
PELTO_JSON(InternalTx, PELTO_FIELD(from, "from"), PELTO_FIELD(to, "to"), PELTO_FIELD(value, "value"))

// TxInfo statuses.
inline constexpr std::string_view kTxStatusError = "error";
inline constexpr std::string_view kTxStatusNotFound = "notfound";
inline constexpr std::string_view kTxStatusPending = "pending";
inline constexpr std::string_view kTxStatusDone = "done";
inline constexpr std::string_view kTxStatusReverted = "reverted";

struct TxInfo {
  std::string status{};                 // one of the kTxStatus* words
  std::optional<Transaction> tx{};      // absent when not found
  std::vector<InternalTx> internal_txs{};
  std::optional<eth::Receipt> receipt{};  // absent while pending or not found

  // The fee paid in wei: gas used times GasPrice(). Zero without a receipt or a
  // transaction; callers check for the receipt first.
  eth::BigInt GasCost() const;
};

}  // namespace pelto::quillon::common
