// Contract ABI: JSON descriptions, canonical signatures and selectors, and the binary
// encoding of call data, return data and logs.
//
// Two faces over one codec. The value tree (AbiValue) serves code that learns the types at
// run time (readers, the transaction analyzer); the typed helpers (AbiTraits<T>) serve
// generated bindings, which know their C++ types at compile time.
//
// Decoding trusts nothing in the data: every offset and length is checked against the
// bytes actually there before anything is read or allocated, and padding and integer
// ranges are checked as strictly as the contracts' own decoder does.
//
// Parsed descriptions are immutable and safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "eth/bytes.h"
#include "eth/log.h"

namespace pelto::eth {

// Return data was empty although the method declares outputs (typically: no contract at
// the address, or a call to a function it does not have).
inline constexpr base::Sentinel kErrEmptyReturnData{
    "abi: attempting to unmarshall an empty string while arguments are expected"};
inline constexpr base::Sentinel kErrEventSignatureMismatch{"event signature mismatch"};
inline constexpr base::Sentinel kErrNoEventSignature{"no event signature"};

class AbiType {
 public:
  enum class Kind : std::uint8_t {
    kUint,        // size: bits (8 .. 256, a multiple of 8)
    kInt,         // size: bits
    kBool,
    kAddress,
    kFixedBytes,  // size: bytes (1 .. 32)
    kBytes,
    kString,
    kFunction,    // an address and a selector: 24 bytes
    kSlice,       // T[]
    kArray,       // T[k]; size: k
    kTuple,
  };

  AbiType() = default;
  static AbiType Uint(unsigned bits = 256) { return AbiType(Kind::kUint, bits); }
  static AbiType Int(unsigned bits = 256) { return AbiType(Kind::kInt, bits); }
  static AbiType Bool() { return AbiType(Kind::kBool, 0); }
  static AbiType AddressType() { return AbiType(Kind::kAddress, 0); }
  static AbiType FixedBytesType(unsigned n) { return AbiType(Kind::kFixedBytes, n); }
  static AbiType BytesType() { return AbiType(Kind::kBytes, 0); }
  static AbiType String() { return AbiType(Kind::kString, 0); }
  static AbiType Function() { return AbiType(Kind::kFunction, 0); }
  static AbiType Slice(AbiType element);
  static AbiType Array(AbiType element, std::size_t length);
  static AbiType Tuple(std::vector<AbiType> components, std::vector<std::string> names = {});

  // A type as ABI JSON writes it ("uint256", "bytes32[][]", "tuple[2]"); a "tuple" takes
  // its components from `components`. The shorthands "uint", "int" and "byte" are accepted.
  static base::Result<AbiType> Parse(std::string_view text, std::vector<AbiType> components = {},
                                     std::vector<std::string> names = {});

  Kind kind() const { return kind_; }
  // Bits, bytes or length, as the kind says (0 for the others).
  std::size_t size() const { return size_; }
  // The element of a slice or an array.
  const AbiType& element() const { return *element_; }
  const std::vector<AbiType>& components() const { return components_; }
  const std::vector<std::string>& component_names() const { return names_; }

  // The form signatures use: "uint256", "(uint256,address)[]".
  std::string Canonical() const;
  // True when the encoding has a length or contains a type that has one.
  bool IsDynamic() const { return dynamic_; }
  // Bytes the type takes in the head of its enclosing tuple (32 for every dynamic type).
  std::size_t HeadSize() const { return head_size_; }

 private:
  AbiType(Kind kind, std::size_t size);
  void Finish();

  Kind kind_ = Kind::kBool;
  std::size_t size_ = 0;
  std::shared_ptr<const AbiType> element_;
  std::vector<AbiType> components_;
  std::vector<std::string> names_;
  bool dynamic_ = false;
  std::size_t head_size_ = 32;
};

// One decoded or to-be-encoded value. Integers of every width and sign are BigInt; bool;
// Address; Bytes for bytes, bytesN and function; std::string for string; List for arrays,
// slices and tuples (components in order).
struct AbiValue {
  using List = std::vector<AbiValue>;
  std::variant<BigInt, bool, Address, Bytes, std::string, List> v{};

  AbiValue() = default;
  template <typename T>
    requires std::is_constructible_v<decltype(v), T&&>
  AbiValue(T&& value) : v(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const AbiValue&, const AbiValue&) = default;
};

// Encodes values as the components of a tuple of `types` (no selector).
base::Result<Bytes> AbiEncode(std::span<const AbiType> types, std::span<const AbiValue> values);
// Decodes `data` as a tuple of `types`. Trailing bytes are allowed, as nodes pad answers.
base::Result<std::vector<AbiValue>> AbiDecode(std::span<const AbiType> types, ByteView data);

// One parameter of a JSON description.
struct AbiParam {
  std::string name{};
  AbiType type{};
  std::string internal_type{};
  bool indexed = false;
};

using Selector = std::array<std::uint8_t, 4>;

struct AbiMethod {
  std::string name{};  // the key it is found under (an overload gets a counter appended)
  std::string raw_name{};
  std::string kind{};  // "function", "constructor", "fallback" or "receive"
  std::vector<AbiParam> inputs{};
  std::vector<AbiParam> outputs{};
  std::string state_mutability{};  // "pure", "view", "nonpayable" or "payable"
  std::string signature{};         // "transfer(address,uint256)"
  Selector id{};
  // The parameters' types, kept so that packing and unpacking build no lists per call.
  std::vector<AbiType> input_types{};
  std::vector<AbiType> output_types{};

  bool IsConstant() const { return state_mutability == "view" || state_mutability == "pure"; }
  bool IsPayable() const { return state_mutability == "payable"; }
};

struct AbiEvent {
  std::string name{};
  std::string raw_name{};
  std::vector<AbiParam> inputs{};
  bool anonymous = false;
  std::string signature{};
  Hash id{};  // Keccak-256 of the signature: a log's first topic
  std::vector<AbiType> data_types{};  // the types of the inputs that are not indexed
};

struct AbiError {
  std::string name{};
  std::string raw_name{};
  std::vector<AbiParam> inputs{};
  std::string signature{};
  Selector id{};
};

// The types of a parameter list, in order.
std::vector<AbiType> TypesOf(std::span<const AbiParam> params);

class Abi {
 public:
  // Reads the JSON form: an array of function, constructor, fallback, receive, event and
  // error entries. Entries without "type" are functions; the older "constant" and
  // "payable" keys stand in for a missing "stateMutability".
  static base::Result<Abi> Parse(std::string_view json);

  const std::optional<AbiMethod>& constructor() const { return constructor_; }
  const std::optional<AbiMethod>& fallback() const { return fallback_; }
  const std::optional<AbiMethod>& receive() const { return receive_; }
  const std::map<std::string, AbiMethod>& methods() const { return methods_; }
  const std::map<std::string, AbiEvent>& events() const { return events_; }
  const std::map<std::string, AbiError>& errors() const { return errors_; }

  const AbiMethod* Method(std::string_view name) const;
  const AbiEvent* Event(std::string_view name) const;
  const AbiMethod* MethodBySelector(ByteView data) const;  // by the first 4 bytes
  const AbiEvent* EventById(const Hash& topic) const;
  const AbiError* ErrorBySelector(ByteView data) const;

  // Call data: the method's selector and its encoded inputs. An empty name packs the
  // constructor's arguments alone (appended to creation code).
  base::Result<Bytes> Pack(std::string_view method, std::span<const AbiValue> args) const;
  // A method's return data as its outputs.
  base::Result<std::vector<AbiValue>> Unpack(std::string_view method, ByteView data) const;

 private:
  std::optional<AbiMethod> constructor_;
  std::optional<AbiMethod> fallback_;
  std::optional<AbiMethod> receive_;
  std::map<std::string, AbiMethod> methods_;
  std::map<std::string, AbiEvent> events_;
  std::map<std::string, AbiError> errors_;
};

// Decodes a log of `event`: indexed inputs from topics 1.., the others from the data. An
// indexed input of a dynamic type is stored as the hash of its value: it comes back as 32
// bytes. A non-anonymous event checks the first topic ("no event signature" when there is
// none, "event signature mismatch" when it is another event's).
base::Result<std::vector<AbiValue>> DecodeLog(const AbiEvent& event, const Log& log);

// The topic that stands for one value of an indexed input: static types as their encoded
// word, strings and bytes as the Keccak-256 of their contents.
base::Result<Hash> TopicOf(const AbiType& type, const AbiValue& value);

// --- the typed face -------------------------------------------------------------------

// Conversions between binding types and the value tree. Provided for BigInt, U256,
// std::uint8_t, bool, Address, Hash, FixedBytes<N>, Bytes, std::string and std::vector of
// any of them; a generated tuple record specialises it.
template <typename T>
struct AbiTraits;

namespace abi_detail {
base::Error KindMismatch(std::string_view want);
}

template <>
struct AbiTraits<BigInt> {
  static AbiValue To(const BigInt& v) { return AbiValue(v); }
  static base::Result<BigInt> From(const AbiValue& value) {
    if (const auto* p = std::get_if<BigInt>(&value.v)) return *p;
    return base::Fail(abi_detail::KindMismatch("integer"));
  }
};
template <>
struct AbiTraits<U256> {
  static AbiValue To(const U256& v) { return AbiValue(BigInt(v)); }
  static base::Result<U256> From(const AbiValue& value) {
    PELTO_ASSIGN_OR_RETURN(BigInt b, AbiTraits<BigInt>::From(value));
    return ToU256(b);
  }
};
template <>
struct AbiTraits<std::uint8_t> {
  static AbiValue To(std::uint8_t v) { return AbiValue(BigInt(v)); }
  static base::Result<std::uint8_t> From(const AbiValue& value) {
    PELTO_ASSIGN_OR_RETURN(BigInt b, AbiTraits<BigInt>::From(value));
    if (b < 0 || b > 255) return base::Fail(abi_detail::KindMismatch("uint8"));
    return static_cast<std::uint8_t>(b);
  }
};
template <>
struct AbiTraits<bool> {
  static AbiValue To(bool v) { return AbiValue(v); }
  static base::Result<bool> From(const AbiValue& value) {
    if (const auto* p = std::get_if<bool>(&value.v)) return *p;
    return base::Fail(abi_detail::KindMismatch("bool"));
  }
};
template <>
struct AbiTraits<Address> {
  static AbiValue To(const Address& v) { return AbiValue(v); }
  static base::Result<Address> From(const AbiValue& value) {
    if (const auto* p = std::get_if<Address>(&value.v)) return *p;
    return base::Fail(abi_detail::KindMismatch("address"));
  }
};
template <std::size_t N>
struct AbiTraits<FixedBytes<N>> {
  static AbiValue To(const FixedBytes<N>& v) { return AbiValue(Bytes(v.bytes.begin(), v.bytes.end())); }
  static base::Result<FixedBytes<N>> From(const AbiValue& value) {
    const auto* p = std::get_if<Bytes>(&value.v);
    if (p == nullptr || p->size() != N) return base::Fail(abi_detail::KindMismatch("fixed bytes"));
    FixedBytes<N> out;
    std::copy(p->begin(), p->end(), out.bytes.begin());
    return out;
  }
};
template <>
struct AbiTraits<Hash> {
  static AbiValue To(const Hash& v) { return AbiTraits<FixedBytes<32>>::To(v); }
  static base::Result<Hash> From(const AbiValue& value) {
    PELTO_ASSIGN_OR_RETURN(FixedBytes<32> b, AbiTraits<FixedBytes<32>>::From(value));
    return Hash{b};
  }
};
template <>
struct AbiTraits<Bytes> {
  static AbiValue To(const Bytes& v) { return AbiValue(v); }
  static base::Result<Bytes> From(const AbiValue& value) {
    if (const auto* p = std::get_if<Bytes>(&value.v)) return *p;
    return base::Fail(abi_detail::KindMismatch("bytes"));
  }
};
template <>
struct AbiTraits<std::string> {
  static AbiValue To(const std::string& v) { return AbiValue(v); }
  static base::Result<std::string> From(const AbiValue& value) {
    if (const auto* p = std::get_if<std::string>(&value.v)) return *p;
    return base::Fail(abi_detail::KindMismatch("string"));
  }
};
template <typename T>
struct AbiTraits<std::vector<T>> {
  static AbiValue To(const std::vector<T>& v) {
    AbiValue::List list;
    list.reserve(v.size());
    for (const auto& item : v) list.push_back(AbiTraits<T>::To(item));
    return AbiValue(std::move(list));
  }
  static base::Result<std::vector<T>> From(const AbiValue& value) {
    const auto* p = std::get_if<AbiValue::List>(&value.v);
    if (p == nullptr) return base::Fail(abi_detail::KindMismatch("list"));
    std::vector<T> out;
    out.reserve(p->size());
    for (const auto& item : *p) {
      PELTO_ASSIGN_OR_RETURN(T one, AbiTraits<T>::From(item));
      out.push_back(std::move(one));
    }
    return out;
  }
};

// Single words of a fixed layout read in place, for generated decoders that skip the value
// tree. Each accepts exactly the words the general decoder accepts for its type (the same
// padding and range checks) and answers false for any other, leaving the caller to take
// the general decoder for the error text.
namespace abi_word {
bool ReadUint(const std::uint8_t* word, std::size_t bits, BigInt& out);
bool ReadUint(const std::uint8_t* word, std::size_t bits, std::uint8_t& out);
bool ReadInt(const std::uint8_t* word, std::size_t bits, BigInt& out);
bool ReadBool(const std::uint8_t* word, bool& out);
bool ReadAddress(const std::uint8_t* word, Address& out);
// An offset or a length at `pos`: the word lies inside `data` and its value is at most the
// size of `data`.
bool ReadSize(ByteView data, std::size_t pos, std::size_t& out);
// bytesN (and function, N = 24): N bytes, then zeros.
template <std::size_t N>
bool ReadFixedBytes(const std::uint8_t* word, FixedBytes<N>& out) {
  for (std::size_t i = N; i < 32; ++i) {
    if (word[i] != 0) return false;
  }
  std::copy(word, word + N, out.bytes.begin());
  return true;
}
}  // namespace abi_word

template <typename T>
AbiValue ToAbi(const T& v) {
  return AbiTraits<T>::To(v);
}
template <typename T>
base::Result<T> FromAbi(const AbiValue& v) {
  return AbiTraits<T>::From(v);
}

}  // namespace pelto::eth
