/*
 * Turns a fetched transaction into node-style JSON and back, and prices its fee. Reading lets the
 * toolkit decode the signed fields first, then takes the block number, block hash and sender from
 * the same object through the two Optional helpers, stopping at the first failure. Writing derives
 * "gasPrice" and "hash" from the signed fields instead of storing them. The shared JSON layer
 * reaches the same two conversions through PeltoToJson and PeltoFromJson.
 */
#include "quillon/common/tx.h"

#include <fmt/format.h>

#include "eth/keccak.h"

namespace pelto::quillon::common {
namespace {

using base::Json;

base::Result<std::optional<std::string>> OptionalText(const Json& j, std::string_view key) {
  const Json* v = base::FindMember(j, key);
  // A missing member and an explicit null mean the same thing, so a null block number on a pending
  // transaction is no error.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return base::Fail(base::JsonTypeError(*v, key, "string"));
  return std::optional<std::string>(v->get<std::string>());
}

// Exactly N bytes of hex, as nodes write hashes and addresses; the letter case is not
// checked, since a node's text is no user input whose checksum could catch a typo.
template <typename T>
base::Result<std::optional<T>> OptionalFixed(const Json& j, std::string_view key) {
  PELTO_ASSIGN_OR_RETURN(std::optional<std::string> text, OptionalText(j, key));
  if (!text) return std::optional<T>{};
  auto bytes = eth::ParseHexData(*text);
  if (!bytes) return base::Fail(base::Errorf("invalid {}: {}", key, bytes.error()));
  // The size is checked in bytes but reported in hex digits: "0x1234" is 2 bytes, so a 32-byte
  // hash reports length 4, want 64.
  if (bytes->size() != T::size())
    return base::Fail(fmt::format("invalid {}: hex string has length {}, want {}", key, bytes->size() * 2, T::size() * 2));
  T out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return std::optional<T>(out);
}

}  // namespace

eth::U256 Transaction::GasPrice() const {
  return tx.type == eth::TxType::kDynamicFee ? tx.max_fee_per_gas : tx.gas_price;
}

eth::Hash Transaction::Hash() const {
  eth::Transaction signed_form = tx;
  // Works on a copy, so asking for the hash never marks the stored transaction as signed.
  if (!signed_form.signature) signed_form.signature = eth::TxSignature{};
  auto h = eth::TransactionHash(signed_form);
  // A failed encoding is not reported: the caller gets the all-zero hash.
  return h ? *h : eth::Hash{};
}

Json TransactionToJson(const Transaction& t) {
  Json j = Json::object();
  j["nonce"] = eth::Quantity(t.tx.nonce);
  j["gasPrice"] = eth::Quantity(t.GasPrice());
  j["gas"] = eth::Quantity(t.tx.gas);
  j["to"] = t.tx.to ? Json(t.tx.to->Hex()) : Json(nullptr);
  j["value"] = eth::Quantity(t.tx.value);
  j["input"] = eth::HexData(t.tx.data);
  if (t.extra.block_number) j["blockNumber"] = *t.extra.block_number;
  if (t.extra.block_hash) j["blockHash"] = t.extra.block_hash->Hex();
  if (t.extra.from) j["from"] = t.extra.from->Hex();
  // "v", "r" and "s" are written even for an unsigned transaction, as zeros.
  const eth::TxSignature sig = t.tx.signature.value_or(eth::TxSignature{});
  j["v"] = eth::Quantity(sig.v);
  j["r"] = eth::Quantity(sig.r);
  j["s"] = eth::Quantity(sig.s);
  j["hash"] = t.Hash().Hex();
  return j;
}

base::Result<Transaction> TransactionFromJson(const Json& j) {
  Transaction out;
  PELTO_ASSIGN_OR_RETURN(out.tx, eth::TransactionFromJson(j));
  PELTO_ASSIGN_OR_RETURN(out.extra.block_number, OptionalText(j, "blockNumber"));
  PELTO_ASSIGN_OR_RETURN(out.extra.block_hash, OptionalFixed<eth::Hash>(j, "blockHash"));
  PELTO_ASSIGN_OR_RETURN(out.extra.from, OptionalFixed<eth::Address>(j, "from"));
  return out;
}

Json PeltoToJson(const Transaction& t) { return TransactionToJson(t); }

base::Status PeltoFromJson(const Json& j, Transaction& out) {
  PELTO_ASSIGN_OR_RETURN(out, TransactionFromJson(j));
  return base::Ok();
}

eth::BigInt TxInfo::GasCost() const {
  if (!receipt || !tx) return 0;
  // Both factors are widened before multiplying, so the product is not limited to their own
  // widths.
  return eth::BigInt(receipt->gas_used) * eth::BigInt(tx->GasPrice());
}

}  // namespace pelto::quillon::common
