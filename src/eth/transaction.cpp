/*
 * Turns a Transaction into the bytes that are signed, sent and hashed, and reads one back from
 * those bytes or from a node's JSON. Encoding first gathers the RLP items of the fields and then
 * wraps them as a list, with a type byte in front for typed transactions. Both decoders settle the
 * type first, since it decides which fields they read, and pass a signature they find through
 * SplitSignature, which judges v and gives a legacy record its chain id. RecoverSender rebuilds
 * the signing payload from the record, so a changed field leads to another address, not to an
 * error.
 */
#include "eth/transaction.h"

#include <fmt/format.h>

#include "eth/address.h"
#include "eth/keccak.h"
#include "eth/rlp.h"

namespace pelto::eth {
namespace {

// A creation is written as the empty string (byte 0x80), not left out: DecodeSigned counts the
// fields, and DecodeTo turns the empty string back into an absent recipient.
void AppendTo(Bytes& out, const std::optional<Address>& to) {
  if (to)
    rlp::AppendString(out, to->view());
  else
    rlp::AppendString(out, ByteView());
}

// Works from the inside out, because an RLP list header holds the length of its payload: the keys
// first, then [address, [keys]], then the list of those pairs. With no tuples it still appends an
// empty list (0xc0), which keeps the field count fixed.
void AppendAccessList(Bytes& out, const AccessList& list) {
  Bytes tuples;
  for (const AccessTuple& t : list) {
    Bytes keys;
    for (const Hash& k : t.storage_keys) rlp::AppendString(keys, k.view());
    Bytes tuple;
    rlp::AppendString(tuple, t.address.view());
    rlp::AppendList(tuple, keys);
    rlp::AppendList(tuples, tuple);
  }
  rlp::AppendList(out, tuples);
}

// The fields every type shares after its fee fields, in wire order.
void AppendBody(Bytes& out, const Transaction& tx) {
  rlp::AppendUint(out, tx.gas);
  AppendTo(out, tx.to);
  rlp::AppendUint(out, tx.value);
  rlp::AppendString(out, tx.data);
}

// Stops both the signing payload and the signed form when a typed transaction has no chain id; a
// default of 0 would commit the signature to a chain nobody named.
base::Result<U256> TypedChainId(const Transaction& tx) {
  if (!tx.chain_id) return base::Fail("typed transaction without chain id");
  return *tx.chain_id;
}

// The list of a typed transaction, without or with its signature.
base::Result<Bytes> TypedFields(const Transaction& tx, const TxSignature* sig) {
  PELTO_ASSIGN_OR_RETURN(U256 chain_id, TypedChainId(tx));
  Bytes fields;
  rlp::AppendUint(fields, chain_id);
  rlp::AppendUint(fields, tx.nonce);
  // Type 1 has one fee field and type 2 has two, priority fee first. DecodeSigned reads them in
  // the same order, and this is why it wants 11 fields for one and 12 for the other.
  if (tx.type == TxType::kAccessList) {
    rlp::AppendUint(fields, tx.gas_price);
  } else {
    rlp::AppendUint(fields, tx.max_priority_fee_per_gas);
    rlp::AppendUint(fields, tx.max_fee_per_gas);
  }
  AppendBody(fields, tx);
  AppendAccessList(fields, tx.access_list);
  if (sig != nullptr) {
    rlp::AppendUint(fields, sig->v);
    rlp::AppendUint(fields, sig->r);
    rlp::AppendUint(fields, sig->s);
  }
  // The type byte stands in front of the list, not inside it. Both the signing hash and the
  // transaction hash cover it, so the same fields under another type hash differently.
  Bytes out = {static_cast<std::uint8_t>(tx.type)};
  rlp::AppendList(out, fields);
  return out;
}

// Keeps the parser's own words after the field's name, as in "invalid field 'nonce' in
// transaction: value > 64 bits".
base::Error FieldError(std::string_view field, const base::Error& cause) {
  return base::Errorf("invalid field '{}' in transaction: {}", field, cause);
}

// --- binary decoding ---

base::Result<std::optional<Address>> DecodeTo(const rlp::Item& item) {
  PELTO_ASSIGN_OR_RETURN(Bytes b, rlp::AsBytes(item));
  if (b.empty()) return std::optional<Address>();
  // The copy below has no bound of its own; this check keeps it within the address.
  if (b.size() != 20) return base::Fail(fmt::format("recipient has {} bytes, want 20", b.size()));
  Address a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return std::optional<Address>(a);
}

base::Result<AccessList> DecodeAccessList(const rlp::Item& item) {
  if (!item.is_list) return base::Fail("access list is not a list");
  AccessList out;
  for (const rlp::Item& t : item.list) {
    // The order of these tests matters: the element count comes before the indexing of list[0] and
    // list[1].
    if (!t.is_list || t.list.size() != 2 || t.list[0].is_list || t.list[0].bytes.size() != 20 || !t.list[1].is_list)
      return base::Fail("malformed access list entry");
    AccessTuple tuple;
    std::copy(t.list[0].bytes.begin(), t.list[0].bytes.end(), tuple.address.bytes.begin());
    for (const rlp::Item& k : t.list[1].list) {
      // A storage key is a fixed 32-byte string, not an integer, so its leading zeros stay: slot 0
      // is 32 zero bytes, and a shortened form is refused.
      if (k.is_list || k.bytes.size() != 32) return base::Fail("malformed access list storage key");
      Hash h;
      std::copy(k.bytes.begin(), k.bytes.end(), h.bytes.begin());
      tuple.storage_keys.push_back(h);
    }
    out.push_back(std::move(tuple));
  }
  return out;
}

// Reads three items from `at` with no bounds check, so the caller must have checked the count
// first. The values are taken as they come; SplitSignature judges v and RecoverSender judges s.
base::Result<TxSignature> DecodeSignature(const std::vector<rlp::Item>& f, std::size_t at) {
  TxSignature sig;
  PELTO_ASSIGN_OR_RETURN(sig.v, rlp::AsUint(f[at]));
  PELTO_ASSIGN_OR_RETURN(sig.r, rlp::AsUint(f[at + 1]));
  PELTO_ASSIGN_OR_RETURN(sig.s, rlp::AsUint(f[at + 2]));
  return sig;
}

// --- JSON ---

using base::Json;

// Treats an explicit null like an absent member, so "to": null means a creation. The pointer leads
// into `j` and is good only while `j` lives unchanged.
const Json* Member(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<const Json*> Required(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return base::Fail(fmt::format("missing required field '{}' in transaction", key));
  return v;
}

// The view points into the JSON string itself, so `v` must outlive it. The type test comes first
// because get_ref needs a string.
base::Result<std::string_view> Text(const Json& v, std::string_view key) {
  if (!v.is_string()) return base::Fail(fmt::format("invalid field '{}' in transaction: not a string", key));
  return std::string_view(v.get_ref<const std::string&>());
}

base::Result<U256> QuantityField(const Json& j, std::string_view key) {
  PELTO_ASSIGN_OR_RETURN(const Json* v, Required(j, key));
  PELTO_ASSIGN_OR_RETURN(std::string_view text, Text(*v, key));
  auto q = ParseQuantity(text);
  if (!q) return base::Fail(FieldError(key, q.error()));
  return *q;
}

// Narrows through ToU64 instead of a cast, so that 2^64 is an error and does not wrap to 0.
base::Result<std::uint64_t> U64Field(const Json& j, std::string_view key) {
  PELTO_ASSIGN_OR_RETURN(U256 v, QuantityField(j, key));
  auto n = ToU64(v);
  if (!n) return base::Fail(FieldError(key, n.error()));
  return *n;
}

// Only an absent or null member gives an empty optional; one that is there but malformed is still
// an error.
base::Result<std::optional<U256>> OptionalQuantity(const Json& j, std::string_view key) {
  if (Member(j, key) == nullptr) return std::optional<U256>();
  PELTO_ASSIGN_OR_RETURN(U256 v, QuantityField(j, key));
  return std::optional<U256>(v);
}

// A member that may be absent, kept apart from std::optional so that g++ can see the value
// is always initialised.
struct PresentQuantity {
  // While this is false, `value` is a filler. The flag is needed because 0 is a real value too: a
  // typed signature may have "v": "0x0".
  bool present = false;
  U256 value = 0;
};

base::Result<PresentQuantity> MaybeQuantity(const Json& j, std::string_view key) {
  if (Member(j, key) == nullptr) return PresentQuantity{};
  PELTO_ASSIGN_OR_RETURN(U256 v, QuantityField(j, key));
  return PresentQuantity{.present = true, .value = v};
}

// A missing or null list reads as empty, so a typed transaction without the member is accepted.
// Within an entry the address is required, while missing storage keys mean none.
base::Result<AccessList> AccessListField(const Json& j) {
  const Json* v = Member(j, "accessList");
  AccessList out;
  if (v == nullptr) return out;
  if (!v->is_array()) return base::Fail("invalid field 'accessList' in transaction: not an array");
  for (const Json& entry : *v) {
    if (!entry.is_object()) return base::Fail("invalid field 'accessList' in transaction: entry not an object");
    AccessTuple t;
    PELTO_ASSIGN_OR_RETURN(const Json* addr, Required(entry, "address"));
    PELTO_ASSIGN_OR_RETURN(std::string_view addr_text, Text(*addr, "address"));
    auto a = ParseAddress(addr_text);
    if (!a) return base::Fail(FieldError("accessList", a.error()));
    t.address = *a;
    if (const Json* keys = Member(entry, "storageKeys")) {
      if (!keys->is_array()) return base::Fail("invalid field 'accessList' in transaction: storageKeys not an array");
      for (const Json& k : *keys) {
        PELTO_ASSIGN_OR_RETURN(std::string_view kt, Text(k, "storageKeys"));
        auto h = ParseHash(kt);
        if (!h) return base::Fail(FieldError("accessList", h.error()));
        t.storage_keys.push_back(*h);
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

base::Result<Bytes> SigningPayload(const Transaction& tx, const std::optional<U256>& chain_id) {
  switch (tx.type) {
    case TxType::kLegacy: {
      Bytes fields;
      rlp::AppendUint(fields, tx.nonce);
      rlp::AppendUint(fields, tx.gas_price);
      AppendBody(fields, tx);
      // Chain id, 0, 0 take the places that v, r and s have in the signed form, giving nine items.
      // Without a chain id the list ends after the data, at six.
      if (chain_id) {
        rlp::AppendUint(fields, *chain_id);
        rlp::AppendUint(fields, std::uint64_t{0});
        rlp::AppendUint(fields, std::uint64_t{0});
      }
      Bytes out;
      rlp::AppendList(out, fields);
      return out;
    }
    case TxType::kAccessList:
    case TxType::kDynamicFee:
      return TypedFields(tx, nullptr);
  }
  // Reached only when `type` holds a value outside the enum, which a cast can produce.
  return base::Fail(kErrTxTypeNotSupported);
}

base::Result<Hash> SigningHash(const Transaction& tx, const std::optional<U256>& chain_id) {
  PELTO_ASSIGN_OR_RETURN(Bytes payload, SigningPayload(tx, chain_id));
  return Keccak256(ByteView(payload));
}

base::Result<Bytes> EncodeSigned(const Transaction& tx) {
  if (!tx.signature) return base::Fail("transaction is not signed");
  const TxSignature& sig = *tx.signature;
  // Typed transactions use the same builder as their signing payload. The legacy list is written
  // out here because its last three items differ from those that were signed. `tx.chain_id` is not
  // consulted for it: v already carries the chain.
  if (tx.type != TxType::kLegacy) return TypedFields(tx, &sig);
  Bytes fields;
  rlp::AppendUint(fields, tx.nonce);
  rlp::AppendUint(fields, tx.gas_price);
  AppendBody(fields, tx);
  rlp::AppendUint(fields, sig.v);
  rlp::AppendUint(fields, sig.r);
  rlp::AppendUint(fields, sig.s);
  Bytes out;
  rlp::AppendList(out, fields);
  return out;
}

// Covers the signature as well, unlike SigningHash, so the hash exists only once the transaction
// is signed.
base::Result<Hash> TransactionHash(const Transaction& tx) {
  PELTO_ASSIGN_OR_RETURN(Bytes raw, EncodeSigned(tx));
  return Keccak256(ByteView(raw));
}

base::Result<Transaction> DecodeSigned(ByteView raw) {
  if (raw.empty()) return base::Fail("empty transaction");
  Transaction tx;
  ByteView body = raw;
  // An RLP list starts at 0xc0 or above, so a first byte under 0x80 is read as a type: 0x02 means
  // dynamic fee, while 0xf8 opens a legacy list. Bytes from 0x80 to 0xbf start a string and cannot
  // pass the list check below.
  if (raw[0] < 0x80) {
    // Comes before the cast, so `tx.type` cannot take a value outside the enum.
    if (raw[0] > 2)
      return base::Fail(base::Error::Wrap(fmt::format("transaction type 0x{:x} not supported", raw[0]),
                                          kErrTxTypeNotSupported));
    tx.type = static_cast<TxType>(raw[0]);
    body = raw.subspan(1);
    // A legacy transaction has no type byte; accepting 0x00 in front would give the same
    // transaction two encodings with different hashes.
    if (tx.type == TxType::kLegacy) return base::Fail("legacy transaction with a type byte");
  }
  PELTO_ASSIGN_OR_RETURN(rlp::Item item, rlp::Decode(body));
  if (!item.is_list) return base::Fail("transaction is not an RLP list");
  const auto& f = item.list;
  // The counts include v, r and s: 6 + 3 for legacy, 8 + 3 for type 1 and 9 + 3 for type 2.
  std::size_t want = tx.type == TxType::kLegacy ? 9 : tx.type == TxType::kAccessList ? 11 : 12;
  // Keeps the f[i++] reads below in range, as none of them checks the index.
  if (f.size() != want) return base::Fail(fmt::format("transaction has {} fields, want {}", f.size(), want));
  std::size_t i = 0;
  if (tx.type == TxType::kLegacy) {
    PELTO_ASSIGN_OR_RETURN(tx.nonce, rlp::AsU64(f[i++]));
    PELTO_ASSIGN_OR_RETURN(tx.gas_price, rlp::AsUint(f[i++]));
  } else {
    PELTO_ASSIGN_OR_RETURN(U256 chain_id, rlp::AsUint(f[i++]));
    tx.chain_id = chain_id;
    PELTO_ASSIGN_OR_RETURN(tx.nonce, rlp::AsU64(f[i++]));
    if (tx.type == TxType::kAccessList) {
      PELTO_ASSIGN_OR_RETURN(tx.gas_price, rlp::AsUint(f[i++]));
    } else {
      PELTO_ASSIGN_OR_RETURN(tx.max_priority_fee_per_gas, rlp::AsUint(f[i++]));
      PELTO_ASSIGN_OR_RETURN(tx.max_fee_per_gas, rlp::AsUint(f[i++]));
    }
  }
  PELTO_ASSIGN_OR_RETURN(tx.gas, rlp::AsU64(f[i++]));
  PELTO_ASSIGN_OR_RETURN(tx.to, DecodeTo(f[i++]));
  PELTO_ASSIGN_OR_RETURN(tx.value, rlp::AsUint(f[i++]));
  PELTO_ASSIGN_OR_RETURN(tx.data, rlp::AsBytes(f[i++]));
  if (tx.type != TxType::kLegacy) {
    PELTO_ASSIGN_OR_RETURN(tx.access_list, DecodeAccessList(f[i++]));
  }
  // Here `i` stands at v: index 6 for legacy, 8 for type 1, 9 for type 2.
  PELTO_ASSIGN_OR_RETURN(TxSignature sig, DecodeSignature(f, i));
  tx.signature = sig;
  // Runs for typed transactions too, where only its check matters: a parity of 2 is refused here.
  // For a legacy one it is also the source of the chain id: v = 37 gives 1, v = 27 leaves it
  // absent.
  PELTO_ASSIGN_OR_RETURN(SignatureParts parts, SplitSignature(tx));
  if (tx.type == TxType::kLegacy) tx.chain_id = parts.chain_id;
  return tx;
}

base::Result<SignatureParts> SplitSignature(const Transaction& tx) {
  if (!tx.signature) return base::Fail("transaction is not signed");
  const U256& v = tx.signature->v;
  if (tx.type != TxType::kLegacy) {
    // Tested on the full 256-bit value, before it is narrowed to a byte.
    if (v > 1) return base::Fail("invalid signature: y parity must be 0 or 1");
    return SignatureParts{.recovery_id = static_cast<std::uint8_t>(v), .chain_id = tx.chain_id};
  }
  if (v == 27 || v == 28) return SignatureParts{.recovery_id = static_cast<std::uint8_t>(v - 27)};
  // Also keeps v - 35 below from going under zero.
  if (v < 35) return base::Fail("invalid signature: legacy v must be 27, 28 or at least 35");
  // Undoes v = recovery id + 35 + 2 * chain id. For v = 46, v - 35 is 11, so the chain id is 5 and
  // the remainder, 1, is the recovery id.
  U256 chain_id = (v - 35) / 2;
  return SignatureParts{.recovery_id = static_cast<std::uint8_t>((v - 35) % 2), .chain_id = chain_id};
}

base::Result<Address> RecoverSender(const Transaction& tx) {
  // Must come first: it fails on an unsigned transaction, and the next line reads the signature
  // without asking.
  PELTO_ASSIGN_OR_RETURN(SignatureParts parts, SplitSignature(tx));
  Signature sig{.r = ToBytes32(tx.signature->r), .s = ToBytes32(tx.signature->s), .recovery_id = parts.recovery_id};
  // Each signature has a twin, with s replaced by the curve order minus s and the parity flipped,
  // that recovers the same address. Taking only the low one stops a second valid form with another
  // transaction hash.
  if (!IsLowS(sig.s)) return base::Fail("invalid signature: s above half the curve order");
  // For a legacy transaction the chain comes from v and not from `tx.chain_id`, so a record whose
  // chain_id disagrees with its signature still hashes what v says was signed.
  std::optional<U256> chain_for_payload = tx.type == TxType::kLegacy ? parts.chain_id : tx.chain_id;
  PELTO_ASSIGN_OR_RETURN(Hash h, SigningHash(tx, chain_for_payload));
  return RecoverAddress(h, sig);
}

Json TransactionToJson(const Transaction& tx) {
  Json j = Json::object();
  j["type"] = Quantity(std::uint64_t{static_cast<std::uint8_t>(tx.type)});
  if (tx.chain_id) j["chainId"] = Quantity(*tx.chain_id);
  j["nonce"] = Quantity(tx.nonce);
  j["gas"] = Quantity(tx.gas);
  if (tx.type == TxType::kDynamicFee) {
    j["maxPriorityFeePerGas"] = Quantity(tx.max_priority_fee_per_gas);
    j["maxFeePerGas"] = Quantity(tx.max_fee_per_gas);
  } else {
    j["gasPrice"] = Quantity(tx.gas_price);
  }
  j["to"] = tx.to ? Json(tx.to->Hex()) : Json(nullptr);
  j["value"] = Quantity(tx.value);
  j["input"] = HexData(tx.data);
  if (tx.type != TxType::kLegacy) {
    Json list = Json::array();
    for (const AccessTuple& t : tx.access_list) {
      Json keys = Json::array();
      for (const Hash& k : t.storage_keys) keys.push_back(k.Hex());
      list.push_back(Json{{"address", t.address.Hex()}, {"storageKeys", std::move(keys)}});
    }
    j["accessList"] = std::move(list);
  }
  if (tx.signature) {
    j["v"] = Quantity(tx.signature->v);
    j["r"] = Quantity(tx.signature->r);
    j["s"] = Quantity(tx.signature->s);
    // The same value goes out under both names; TransactionFromJson refuses them when they differ.
    if (tx.type != TxType::kLegacy) j["yParity"] = Quantity(tx.signature->v);
    // "hash" is left out when the encoding fails, as for a signed typed transaction without a
    // chain id.
    if (auto h = TransactionHash(tx)) j["hash"] = h->Hex();
  }
  return j;
}

base::Result<Transaction> TransactionFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("transaction JSON is not an object");
  Transaction tx;
  PELTO_ASSIGN_OR_RETURN(std::optional<U256> type, OptionalQuantity(j, "type"));
  // Compared before narrowing, so that 0x100 is refused and not cut down to type 0.
  if (type && *type > 2)
    return base::Fail(
        base::Error::Wrap(fmt::format("transaction type {} not supported", Quantity(*type)), kErrTxTypeNotSupported));
  tx.type = static_cast<TxType>(type ? static_cast<std::uint8_t>(*type) : 0);

  // For a signed legacy transaction this value is provisional: what v encodes replaces it at the
  // end, even when that is nothing. An unsigned one keeps it.
  PELTO_ASSIGN_OR_RETURN(tx.chain_id, OptionalQuantity(j, "chainId"));
  if (tx.type != TxType::kLegacy && !tx.chain_id) return base::Fail("missing required field 'chainId' in transaction");
  PELTO_ASSIGN_OR_RETURN(tx.nonce, U64Field(j, "nonce"));
  PELTO_ASSIGN_OR_RETURN(tx.gas, U64Field(j, "gas"));
  if (tx.type == TxType::kDynamicFee) {
    PELTO_ASSIGN_OR_RETURN(tx.max_priority_fee_per_gas, QuantityField(j, "maxPriorityFeePerGas"));
    PELTO_ASSIGN_OR_RETURN(tx.max_fee_per_gas, QuantityField(j, "maxFeePerGas"));
  } else {
    PELTO_ASSIGN_OR_RETURN(tx.gas_price, QuantityField(j, "gasPrice"));
  }
  if (const Json* to = Member(j, "to")) {
    PELTO_ASSIGN_OR_RETURN(std::string_view text, Text(*to, "to"));
    auto a = ParseAddress(text);
    if (!a) return base::Fail(FieldError("to", a.error()));
    tx.to = *a;
  }
  PELTO_ASSIGN_OR_RETURN(tx.value, QuantityField(j, "value"));
  PELTO_ASSIGN_OR_RETURN(const Json* input, Required(j, "input"));
  PELTO_ASSIGN_OR_RETURN(std::string_view input_text, Text(*input, "input"));
  auto data = ParseHexData(input_text);
  if (!data) return base::Fail(FieldError("input", data.error()));
  tx.data = std::move(*data);
  if (tx.type != TxType::kLegacy) {
    PELTO_ASSIGN_OR_RETURN(tx.access_list, AccessListField(j));
  }

  PELTO_ASSIGN_OR_RETURN(PresentQuantity v, MaybeQuantity(j, "v"));
  PELTO_ASSIGN_OR_RETURN(PresentQuantity r, MaybeQuantity(j, "r"));
  PELTO_ASSIGN_OR_RETURN(PresentQuantity s, MaybeQuantity(j, "s"));
  if (tx.type != TxType::kLegacy) {
    PELTO_ASSIGN_OR_RETURN(PresentQuantity parity, MaybeQuantity(j, "yParity"));
    if (parity.present && v.present && parity.value != v.value) return base::Fail("transaction's v and yParity differ");
    // "yParity" can stand in for a missing "v"; when both are there, the line above has made sure
    // they agree.
    if (parity.present) v = parity;
  }
  // All three or none. Null members count as absent, so three nulls make an unsigned transaction.
  if (r.present || s.present || v.present) {
    if (!r.present || !s.present || !v.present) return base::Fail("transaction has an incomplete signature");
    tx.signature = TxSignature{.v = v.value, .r = r.value, .s = s.value};
    // The same v rules as for binary input. A "hash" member is not read, so it is not compared
    // with the record.
    PELTO_ASSIGN_OR_RETURN(SignatureParts parts, SplitSignature(tx));
    if (tx.type == TxType::kLegacy) tx.chain_id = parts.chain_id;
  }
  return tx;
}

}  // namespace pelto::eth
