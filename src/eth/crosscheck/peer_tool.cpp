// The toolkit's side of the cross-check against a JavaScript peer: reads a JSON array of
// requests on standard input and writes the array of answers to standard output. Each answer
// is an object with the result's members, or {"error": text}.
//
//   {"op":"encrypt","key":hex,"password":text,"scrypt":"light"|"standard"} -> {"json":text}
//   {"op":"decrypt","json":text,"password":text}                          -> {"key":hex,"address":hex}
//   {"op":"sign","tx":node JSON without signature,"key":hex}               -> {"raw":hex,"hash":hex,"sender":hex}
//   {"op":"decode","raw":hex}                                              -> {"tx":node JSON,"sender":hex}
//   {"op":"signHash","hash":hex,"key":hex}                                 -> {"signature":hex (65 bytes)}
//   {"op":"seed","mnemonic":text,"passphrase":text}                        -> {"seed":hex}
//   {"op":"abiEncode","params":[ABI parameter],"values":[value]}           -> {"data":hex}
//   {"op":"abiDecode","params":[ABI parameter],"data":hex}                 -> {"values":[value]}
// ABI values in JSON: integers as decimal text, bool, address and byte strings as hex, strings
// as text, arrays and tuples as arrays.
#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "eth/abi.h"
#include "eth/address.h"
#include "eth/keystore.h"
#include "eth/mnemonic.h"
#include "eth/signer.h"

namespace pelto::eth {
namespace {

using base::Json;

// Walks the ABI type and the JSON value together, with the type deciding how each JSON node is
// read. Parsing failures come back as an error Result, while a node of the wrong JSON kind makes
// get() throw, which ends in the catch block of main.
base::Result<AbiValue> ValueFromJson(const AbiType& type, const Json& j) {
  using Kind = AbiType::Kind;
  switch (type.kind()) {
    case Kind::kUint:
    case Kind::kInt: {
      std::string text = j.get<std::string>();
      // The sign is taken off first and only the magnitude is parsed, so "-5" becomes 5 and is
      // negated afterwards.
      bool negative = !text.empty() && text[0] == '-';
      BigInt v(negative ? text.substr(1) : text);
      // Negating a Boost.Multiprecision number can give an expression object, so the explicit
      // BigInt keeps both arms of the conditional the same type.
      return AbiValue(negative ? BigInt(-v) : v);
    }
    case Kind::kBool: return AbiValue(j.get<bool>());
    case Kind::kAddress: {
      PELTO_ASSIGN_OR_RETURN(Address a, ParseAddress(j.get<std::string>()));
      return AbiValue(a);
    }
    case Kind::kString: return AbiValue(j.get<std::string>());
    case Kind::kBytes:
    case Kind::kFixedBytes:
    case Kind::kFunction: {
      PELTO_ASSIGN_OR_RETURN(Bytes b, ParseHexData(j.get<std::string>()));
      return AbiValue(std::move(b));
    }
    case Kind::kSlice:
    case Kind::kArray:
    case Kind::kTuple: {
      AbiValue::List list;
      // The JSON array sets the length of the list. For a tuple, at(i) throws when the array is
      // longer than the components: with two components, a third element fails at i = 2. Slices
      // and arrays reuse one element type for every position.
      for (std::size_t i = 0; i < j.size(); ++i) {
        const AbiType& t = type.kind() == Kind::kTuple ? type.components().at(i) : type.element();
        PELTO_ASSIGN_OR_RETURN(AbiValue v, ValueFromJson(t, j[i]));
        list.push_back(std::move(v));
      }
      return AbiValue(std::move(list));
    }
  }
  return base::Fail("unknown type");
}

// The reverse of ValueFromJson. The value must hold the alternative that the type calls for, since
// std::get throws on a mismatch.
Json ValueToJson(const AbiType& type, const AbiValue& value) {
  using Kind = AbiType::Kind;
  switch (type.kind()) {
    case Kind::kUint:
    // Decimal text keeps every digit. As a JSON number, 9007199254740993 (2^53 + 1) would be
    // rounded by a JavaScript reader.
    case Kind::kInt: return std::get<BigInt>(value.v).str();
    case Kind::kBool: return std::get<bool>(value.v);
    case Kind::kAddress: return ChecksumHex(std::get<Address>(value.v));
    case Kind::kString: return std::get<std::string>(value.v);
    case Kind::kBytes:
    case Kind::kFixedBytes:
    case Kind::kFunction: return HexData(std::get<Bytes>(value.v));
    // Slices, arrays and tuples all come out as a JSON array, built by recursion.
    default: {
      Json out = Json::array();
      const auto& list = std::get<AbiValue::List>(value.v);
      for (std::size_t i = 0; i < list.size(); ++i) {
        // The index into components() is unchecked, so a tuple's list must not be longer than its
        // component list.
        out.push_back(ValueToJson(type.kind() == Kind::kTuple ? type.components()[i] : type.element(), list[i]));
      }
      return out;
    }
  }
}

// Lets the ABI parser do the type parsing, so nested tuples and arrays follow the same rules as in
// a full contract description.
base::Result<std::vector<AbiType>> ParamTypes(const Json& params) {
  // The parameters parse as the inputs of a one-entry description.
  Json entry = {{"type", "function"}, {"name", "f"}, {"inputs", params}, {"outputs", Json::array()}};
  PELTO_ASSIGN_OR_RETURN(Abi abi, Abi::Parse(base::Dump(Json::array({entry}))));
  // The name must match the one in the entry above, because the lookup result is dereferenced
  // without a check.
  return TypesOf(abi.Method("f")->inputs);
}

// Handles one request. Expected failures return as an error Result through the macros, and missing
// or mistyped members may throw instead; main turns both into the same {"error": text} answer.
base::Result<Json> Run(const Json& req) {
  const std::string op = req.value("op", "");
  if (op == "encrypt") {
    PELTO_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::FromHex(req.value("key", "")));
    // Only the exact text "standard" picks the standard cost; an absent member or any other text
    // gives the light one.
    const ScryptParams& params = req.value("scrypt", "light") == "standard" ? kStandardScrypt : kLightScrypt;
    PELTO_ASSIGN_OR_RETURN(std::string json, EncryptKey(key, req.value("password", ""), params));
    return Json{{"json", json}};
  }
  if (op == "decrypt") {
    PELTO_ASSIGN_OR_RETURN(PrivateKey key, DecryptKey(base::Ctx::Background(), req.value("json", ""), req.value("password", "")));
    // The address is the one derived from the decrypted key, not a field copied from the JSON
    // text, so comparing it also checks the derivation.
    return Json{{"key", key.RevealHex()}, {"address", ChecksumHex(key.address())}};
  }
  if (op == "sign") {
    PELTO_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::FromHex(req.value("key", "")));
    auto it = req.find("tx");
    if (it == req.end()) return base::Fail("request without tx");
    PELTO_ASSIGN_OR_RETURN(Transaction tx, TransactionFromJson(*it));
    // The chain id passed for signing is the transaction's own, so the request has no separate
    // member for it.
    PELTO_ASSIGN_OR_RETURN(Transaction signed_tx, SignTransaction(tx, tx.chain_id, key));
    PELTO_ASSIGN_OR_RETURN(Bytes raw, EncodeSigned(signed_tx));
    PELTO_ASSIGN_OR_RETURN(Hash hash, TransactionHash(signed_tx));
    // The sender is recovered from the new signature instead of being read from the key, which
    // puts signing and recovery through one round trip.
    PELTO_ASSIGN_OR_RETURN(Address sender, RecoverSender(signed_tx));
    return Json{{"raw", HexData(raw)}, {"hash", hash.Hex()}, {"sender", ChecksumHex(sender)}};
  }
  if (op == "decode") {
    PELTO_ASSIGN_OR_RETURN(Bytes raw, ParseHexData(req.value("raw", "")));
    PELTO_ASSIGN_OR_RETURN(Transaction tx, DecodeSigned(raw));
    // Recovery is part of decoding here: a transaction that decodes but whose sender cannot be
    // recovered is answered with an error.
    PELTO_ASSIGN_OR_RETURN(Address sender, RecoverSender(tx));
    return Json{{"tx", TransactionToJson(tx)}, {"sender", ChecksumHex(sender)}};
  }
  if (op == "signHash") {
    PELTO_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::FromHex(req.value("key", "")));
    PELTO_ASSIGN_OR_RETURN(Hash hash, ParseHash(req.value("hash", "")));
    // The digest is signed as given, with no message prefix and no further hashing.
    PELTO_ASSIGN_OR_RETURN(Signature sig, Sign(hash, key));
    // The last byte is the bare recovery id, 0 or 1, without the 27 that some Ethereum tools add.
    auto b = sig.Bytes65();
    return Json{{"signature", HexData(b)}};
  }
  if (op == "seed") {
    PELTO_ASSIGN_OR_RETURN(SecureBytes seed, MnemonicToSeed(req.value("mnemonic", ""), req.value("passphrase", "")));
    return Json{{"seed", HexData(ByteView(seed.data(), seed.size()))}};
  }
  if (op == "abiEncode") {
    PELTO_ASSIGN_OR_RETURN(std::vector<AbiType> types, ParamTypes(req.at("params")));
    std::vector<AbiValue> values;
    // The parameter count drives the loop. With two parameters and one value, at(1) throws and the
    // request is answered with an error.
    for (std::size_t i = 0; i < types.size(); ++i) {
      PELTO_ASSIGN_OR_RETURN(AbiValue v, ValueFromJson(types[i], req.at("values").at(i)));
      values.push_back(std::move(v));
    }
    PELTO_ASSIGN_OR_RETURN(Bytes data, AbiEncode(types, values));
    return Json{{"data", HexData(data)}};
  }
  if (op == "abiDecode") {
    PELTO_ASSIGN_OR_RETURN(std::vector<AbiType> types, ParamTypes(req.at("params")));
    PELTO_ASSIGN_OR_RETURN(Bytes data, ParseHexData(req.value("data", "")));
    PELTO_ASSIGN_OR_RETURN(std::vector<AbiValue> values, AbiDecode(types, data));
    Json out = Json::array();
    // Types and values are paired by position, so this needs one decoded value per parameter.
    for (std::size_t i = 0; i < types.size(); ++i) out.push_back(ValueToJson(types[i], values[i]));
    return Json{{"values", out}};
  }
  return base::Fail("unknown op");
}

}  // namespace
}  // namespace pelto::eth

// Reads all input up to its end before answering, so the peer has to close its side of the pipe
// first. Answers keep the order of the requests, which is how the peer matches them.
int main() {
  using pelto::base::Json;
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto requests = pelto::base::ParseJson(input);
  if (!requests || !requests->is_array()) {
    std::cerr << "peer_tool: want a JSON array of requests\n";
    // Input that is no array gives exit code 2 and nothing on standard output. Failures of single
    // requests are reported only in their answers and leave the exit code at 0.
    return 2;
  }
  Json answers = Json::array();
  for (const Json& req : *requests) {
    // The try block sits inside the loop, so a throwing request costs only its own answer and the
    // later ones still run.
    try {
      auto r = pelto::eth::Run(req);
      answers.push_back(r ? *r : Json{{"error", r.error().message()}});
    } catch (const std::exception& e) {  // a malformed request member
      answers.push_back(Json{{"error", e.what()}});
    }
  }
  std::cout << pelto::base::Dump(answers) << "\n";
  return 0;
}
