/*
 * Turns typed values into Ethereum ABI bytes and back, and reads the JSON descriptions that say
 * which types a contract uses. Abi::Parse builds a tree of AbiType for each parameter and derives
 * signatures, selectors and event ids with Keccak-256. Pack looks a method up and encodes through
 * EncodeSequence and EncodeValue, which call each other down the type tree; Unpack and DecodeLog
 * go the other way through DecodeSequence and DecodeValue over a Reader. Both directions depend on
 * IsDynamic and HeadSize, which AbiType::Finish must have computed from the finished type. The
 * abi_word functions apply similar checks to single words without building an AbiValue.
 */
#include "eth/abi.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/cpp_int.h"
#include "eth/keccak.h"

namespace pelto::eth {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

// The ABI lays everything out in slots of 32 bytes; sizes, offsets and padding below are all
// multiples of it.
constexpr std::size_t kWord = 32;
// Deeper nesting than any contract uses; it bounds the decoder's recursion, which follows
// the type, never the data.
constexpr int kMaxTypeDepth = 32;

Error AbiFailure(std::string text) { return Error("abi: " + std::move(text)); }

std::size_t BitLength(const BigInt& v) { return v.BitLength(); }

// Accepts plain decimal digits only, with nothing after them and no leading zero, so that one type
// has one spelling: "8" passes, "08" and "8x" do not. A number too large for size_t fails as well.
// "0" is accepted here and refused by the callers.
bool ParseNumber(std::string_view text, std::size_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Built once, on first use. Adding it turns a negative number into its two's complement word, and
// subtracting it undoes that.
const BigInt& TwoTo256() {
  static const BigInt value = BigInt(1) << 256;
  return value;
}

// --- encoding ---

void PutWord(Bytes& out, const U256& value) {
  auto word = ToBytes32(value);
  out.insert(out.end(), word.begin(), word.end());
}

void PutSize(Bytes& out, std::size_t n) { PutWord(out, U256(n)); }

void PutPadded(Bytes& out, ByteView data, bool left_aligned) {
  // Rounds up to whole words: 33 bytes take 64, 32 bytes take 32. Empty data writes nothing at
  // all.
  std::size_t padded = (data.size() + kWord - 1) / kWord * kWord;
  if (data.empty()) return;
  // Byte strings and text start at the left of their word with zeros after them; an address sits
  // at the right, behind 12 zero bytes.
  if (left_aligned) {
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), padded - data.size(), 0);
  } else {
    out.insert(out.end(), padded - data.size(), 0);
    out.insert(out.end(), data.begin(), data.end());
  }
}

Status EncodeValue(const AbiType& type, const AbiValue& value, Bytes& out);

// Writes the heads of all values first and the contents of the dynamic ones after them. `values`
// must hold at least `count` entries, which the callers check. `type_at` must return a reference
// to a type that outlives the call, since no copy is taken.
template <typename TypeAt>
Status EncodeSequence(std::size_t count, TypeAt type_at, std::span<const AbiValue> values, Bytes& out) {
  // The full size of the heads has to be known before the first value is written, because every
  // offset counts from the start of this sequence and so includes heads not yet written.
  std::size_t head_size = 0;
  for (std::size_t i = 0; i < count; ++i) head_size += type_at(i).HeadSize();
  out.reserve(out.size() + head_size);
  // Contents are gathered apart from the heads. Offsets inside a nested value are relative to that
  // value's own sequence, so they stay right when the tail is appended.
  Bytes tail;
  for (std::size_t i = 0; i < count; ++i) {
    const AbiType& t = type_at(i);
    if (t.IsDynamic()) {
      // Must be written before the value is added, while the tail's size is still the value's
      // starting point. For two one-letter strings the heads take 64 bytes, so the first offset is
      // 64; its length word and padded text take another 64, so the second is 128.
      PutSize(out, head_size + tail.size());
      PELTO_TRY(EncodeValue(t, values[i], tail));
    } else {
      PELTO_TRY(EncodeValue(t, values[i], out));
    }
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return base::Ok();
}

Error WrongValue(const AbiType& type) { return AbiFailure("cannot use value as " + type.Canonical()); }

// Appends to `out` and never converts between kinds: the value must hold exactly the alternative
// the type calls for. A failure can leave part of the output behind, so callers return the error
// and drop the buffer.
Status EncodeValue(const AbiType& type, const AbiValue& value, Bytes& out) {
  using Kind = AbiType::Kind;
  switch (type.kind()) {
    case Kind::kUint:
    case Kind::kInt: {
      const auto* v = std::get_if<BigInt>(&value.v);
      if (v == nullptr) return Fail(WrongValue(type));
      const auto bits = static_cast<unsigned>(type.size());
      if (type.kind() == Kind::kUint) {
        // For uint8, 255 has 8 bits and passes, while 256 has 9 and is refused rather than cut
        // down.
        if (*v < 0 || BitLength(*v) > bits)
          return Fail(AbiFailure(fmt::format("value out of range for {}", type.Canonical())));
        PutWord(out, static_cast<U256>(*v));
      } else {
        // The range is lopsided as in two's complement: for int8 the limit is 128, so -128 passes
        // and 128 does not.
        const BigInt limit = BigInt(1) << (bits - 1);
        if (*v < -limit || *v >= limit)
          return Fail(AbiFailure(fmt::format("value out of range for {}", type.Canonical())));
        // A negative number is stored modulo 2^256, so -1 becomes a word of all ones whatever the
        // width of the type.
        PutWord(out, static_cast<U256>(*v < 0 ? BigInt(*v + TwoTo256()) : *v));
      }
      return base::Ok();
    }
    case Kind::kBool: {
      const auto* v = std::get_if<bool>(&value.v);
      if (v == nullptr) return Fail(WrongValue(type));
      PutWord(out, U256(*v ? 1 : 0));
      return base::Ok();
    }
    case Kind::kAddress: {
      const auto* v = std::get_if<Address>(&value.v);
      if (v == nullptr) return Fail(WrongValue(type));
      PutPadded(out, v->view(), false);
      return base::Ok();
    }
    case Kind::kFixedBytes:
    case Kind::kFunction: {
      // A function value is a 20-byte address followed by a 4-byte selector. The length must match
      // exactly; shorter values are not filled up.
      const std::size_t n = type.kind() == Kind::kFunction ? 24 : type.size();
      const auto* v = std::get_if<Bytes>(&value.v);
      if (v == nullptr || v->size() != n) return Fail(WrongValue(type));
      PutPadded(out, *v, true);
      return base::Ok();
    }
    case Kind::kBytes:
    case Kind::kString: {
      ByteView data;
      if (type.kind() == Kind::kBytes) {
        const auto* v = std::get_if<Bytes>(&value.v);
        if (v == nullptr) return Fail(WrongValue(type));
        data = *v;
      } else {
        const auto* v = std::get_if<std::string>(&value.v);
        if (v == nullptr) return Fail(WrongValue(type));
        // Views the text's bytes without copying them; `value` outlives the view, which is used up
        // just below. The encoding of the text is not checked.
        data = ByteView(reinterpret_cast<const std::uint8_t*>(v->data()), v->size());
      }
      // The length is the true one, before padding: "hello" gives a word with 5 and then one
      // padded word. Without it the decoder could not tell padding from data.
      PutSize(out, data.size());
      PutPadded(out, data, true);
      return base::Ok();
    }
    case Kind::kSlice:
    case Kind::kArray: {
      const auto* list = std::get_if<AbiValue::List>(&value.v);
      if (list == nullptr) return Fail(WrongValue(type));
      // A fixed array's length is part of its type and is not written out, so a list of another
      // length could not be noticed when reading it back.
      if (type.kind() == Kind::kArray && list->size() != type.size())
        return Fail(AbiFailure(fmt::format("{} needs {} elements, got {}", type.Canonical(), type.size(), list->size())));
      // The count goes in before the sequence starts, so offsets among the elements are measured
      // from the word after it. The decoder makes the same step.
      if (type.kind() == Kind::kSlice) PutSize(out, list->size());
      const AbiType& element = type.element();
      return EncodeSequence(
          list->size(), [&](std::size_t) -> const AbiType& { return element; }, *list, out);
    }
    case Kind::kTuple: {
      const auto* list = std::get_if<AbiValue::List>(&value.v);
      // EncodeSequence indexes the list by component, so the sizes must agree before it is called.
      if (list == nullptr || list->size() != type.components().size()) return Fail(WrongValue(type));
      const auto& parts = type.components();
      return EncodeSequence(
          parts.size(), [&](std::size_t i) -> const AbiType& { return parts[i]; }, *list, out);
    }
  }
  return Fail(WrongValue(type));
}

// --- decoding ---

class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader and the pointers it hands out.
  explicit Reader(ByteView data) : data_(data) {}

  // The word at `pos`, which must lie whole inside the data.
  Result<const std::uint8_t*> Word(std::size_t pos) const {
    // The first test keeps the subtraction from wrapping around. Adding kWord to `pos` instead
    // could overflow for a huge position.
    if (pos > data_.size() || data_.size() - pos < kWord)
      return Fail(AbiFailure(fmt::format("word at byte {} runs past the end of {} bytes", pos, data_.size())));
    return data_.data() + pos;
  }

  // A word read as an offset or length; it must fit the data it refers to.
  Result<std::size_t> Size(std::size_t pos, std::string_view what) const {
    PELTO_ASSIGN_OR_RETURN(const std::uint8_t* w, Word(pos));
    // The 24 high bytes must be zero for the number to fit 64 bits; dropping them unseen would
    // turn a huge length into a small one.
    for (std::size_t i = 0; i < kWord - 8; ++i) {
      if (w[i] != 0) return Fail(OutOfRange(what, pos));
    }
    std::uint64_t v = 0;
    for (std::size_t i = kWord - 8; i < kWord; ++i) v = (v << 8) | w[i];
    // No offset or length can sensibly exceed the whole data, so this coarse limit holds for all.
    // Callers still have to compare with what remains after their own position.
    if (v > data_.size()) return Fail(OutOfRange(what, pos));
    return static_cast<std::size_t>(v);
  }

  Error OutOfRange(std::string_view what, std::size_t pos) const {
    return AbiFailure(fmt::format("{} at byte {} points past the end of {} bytes", what, pos, data_.size()));
  }

  std::size_t size() const { return data_.size(); }
  // Does no check of its own; the caller must have shown that the range it reads lies inside the
  // data.
  const std::uint8_t* at(std::size_t pos) const { return data_.data() + pos; }

 private:
  ByteView data_;
};

BigInt WordToBigInt(const std::uint8_t* w) {
  // Most values fit 64 bits; building those directly keeps them off the heap and avoids
  // the general import.
  bool small = true;
  for (std::size_t i = 0; i < kWord - 8; ++i) {
    if (w[i] != 0) {
      small = false;
      break;
    }
  }
  if (small) {
    std::uint64_t v = 0;
    for (std::size_t i = kWord - 8; i < kWord; ++i) v = (v << 8) | w[i];
    return BigInt(v);
  }
  BigInt out;
  // Reads the word in units of 8 bits, most significant first. The result is unsigned; callers
  // that want a signed number correct it afterwards.
  boost::multiprecision::import_bits(AsCppInt(out), w, w + kWord, 8, true);
  return out;
}

Result<AbiValue> DecodeValue(const AbiType& type, const Reader& r, std::size_t pos);

// `start` is the point from which this sequence's offsets count, while `head` walks over its
// slots. Both begin at the same byte, and only `head` moves.
template <typename TypeAt>
Result<AbiValue::List> DecodeSequence(std::size_t count, TypeAt type_at, const Reader& r, std::size_t start) {
  AbiValue::List out;
  out.reserve(count);
  std::size_t head = start;
  for (std::size_t i = 0; i < count; ++i) {
    const AbiType& t = type_at(i);
    if (t.IsDynamic()) {
      PELTO_ASSIGN_OR_RETURN(std::size_t offset, r.Size(head, "offset"));
      // Size has just read a word at `head`, which is never before `start`, so `start` lies within
      // the data and the subtraction cannot wrap. With `start` at 32, an offset of 64 leads to
      // byte 96.
      if (offset > r.size() - start) return Fail(r.OutOfRange("offset", head));
      PELTO_ASSIGN_OR_RETURN(AbiValue v, DecodeValue(t, r, start + offset));
      out.push_back(std::move(v));
    } else {
      PELTO_ASSIGN_OR_RETURN(AbiValue v, DecodeValue(t, r, head));
      out.push_back(std::move(v));
    }
    // Moves on by the slot's full size: 32 bytes for an offset, but 96 for a uint256[3] stored in
    // place.
    head += t.HeadSize();
  }
  return out;
}

// True for a length of zero, so a type that fills its word entirely passes the padding checks.
bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Reads one value whose own encoding begins at `pos`: for a dynamic type that is where its offset
// led, otherwise its slot. Words with stray bits outside the type's range are refused, not
// trimmed.
Result<AbiValue> DecodeValue(const AbiType& type, const Reader& r, std::size_t pos) {
  using Kind = AbiType::Kind;
  switch (type.kind()) {
    case Kind::kUint: {
      PELTO_ASSIGN_OR_RETURN(const std::uint8_t* w, r.Word(pos));
      BigInt v = WordToBigInt(w);
      if (type.size() < 256 && BitLength(v) > type.size())
        return Fail(AbiFailure(fmt::format("value at byte {} overflows {}", pos, type.Canonical())));
      return AbiValue(std::move(v));
    }
    case Kind::kInt: {
      PELTO_ASSIGN_OR_RETURN(const std::uint8_t* w, r.Word(pos));
      BigInt v = WordToBigInt(w);
      // The top bit marks a negative number: a word of all ones reads as 2^256 - 1 and becomes -1.
      if (bit_test(AsCppInt(v), 255)) v -= TwoTo256();
      // Also catches a missing sign extension: a word holding 128 is positive, beyond the 127 that
      // int8 allows, and fails.
      const BigInt limit = BigInt(1) << (type.size() - 1);
      if (v < -limit || v >= limit)
        return Fail(AbiFailure(fmt::format("value at byte {} overflows {}", pos, type.Canonical())));
      return AbiValue(std::move(v));
    }
    case Kind::kBool: {
      PELTO_ASSIGN_OR_RETURN(const std::uint8_t* w, r.Word(pos));
      if (!AllZero(w, kWord - 1) || w[kWord - 1] > 1)
        return Fail(AbiFailure(fmt::format("value at byte {} is not a bool", pos)));
      return AbiValue(w[kWord - 1] == 1);
    }
    case Kind::kAddress: {
      PELTO_ASSIGN_OR_RETURN(const std::uint8_t* w, r.Word(pos));
      // The address is the low 20 bytes, so the 12 before it must be empty.
      if (!AllZero(w, 12)) return Fail(AbiFailure(fmt::format("value at byte {} is not an address", pos)));
      Address a;
      std::memcpy(a.data(), w + 12, 20);
      return AbiValue(a);
    }
    case Kind::kFixedBytes:
    case Kind::kFunction: {
      const std::size_t n = type.kind() == Kind::kFunction ? 24 : type.size();
      PELTO_ASSIGN_OR_RETURN(const std::uint8_t* w, r.Word(pos));
      // The padding follows the data here: a bytes4 must have 28 zero bytes behind it.
      if (!AllZero(w + n, kWord - n))
        return Fail(AbiFailure(fmt::format("value at byte {} has non-zero padding for {}", pos, type.Canonical())));
      return AbiValue(Bytes(w, w + n));
    }
    case Kind::kBytes:
    case Kind::kString: {
      PELTO_ASSIGN_OR_RETURN(std::size_t length, r.Size(pos, "length"));
      // Size has read a whole word at `pos`, so neither subtraction can wrap. Only the content
      // itself must be present; zeros that fill up its last word are neither required nor looked
      // at.
      if (length > r.size() - pos - kWord) return Fail(r.OutOfRange("length", pos));
      const std::uint8_t* p = r.at(pos + kWord);
      if (type.kind() == Kind::kBytes) return AbiValue(Bytes(p, p + length));
      return AbiValue(std::string(reinterpret_cast<const char*>(p), length));
    }
    case Kind::kSlice: {
      PELTO_ASSIGN_OR_RETURN(std::size_t length, r.Size(pos, "length"));
      const AbiType& element = type.element();
      // Every element takes at least one word of what follows; a length that cannot fit
      // is refused before anything is allocated for it.
      const std::size_t each = std::max(element.HeadSize(), kWord);
      if (length > (r.size() - pos - kWord) / each) return Fail(r.OutOfRange("length", pos));
      // The elements begin after the length word, and their offsets count from there.
      PELTO_ASSIGN_OR_RETURN(
          AbiValue::List list,
          DecodeSequence(length, [&](std::size_t) -> const AbiType& { return element; }, r, pos + kWord));
      return AbiValue(std::move(list));
    }
    case Kind::kArray: {
      const AbiType& element = type.element();
      // There is no length word to skip: the count comes from the type and the elements start at
      // `pos` itself.
      PELTO_ASSIGN_OR_RETURN(
          AbiValue::List list,
          DecodeSequence(type.size(), [&](std::size_t) -> const AbiType& { return element; }, r, pos));
      return AbiValue(std::move(list));
    }
    case Kind::kTuple: {
      const auto& parts = type.components();
      PELTO_ASSIGN_OR_RETURN(
          AbiValue::List list,
          DecodeSequence(parts.size(), [&](std::size_t i) -> const AbiType& { return parts[i]; }, r, pos));
      return AbiValue(std::move(list));
    }
  }
  return Fail(AbiFailure("unknown type"));
}

// --- JSON descriptions ---

Result<std::vector<AbiParam>> ParseParams(const base::Json* list, int depth);

Result<AbiParam> ParseParam(const base::Json& j, int depth) {
  if (!j.is_object()) return Fail(AbiFailure("parameter is not an object"));
  // Components nest by recursion, so this bounds the depth that a JSON description can force. The
  // top level counts as 0.
  if (depth > kMaxTypeDepth) return Fail(AbiFailure("types nested too deeply"));
  AbiParam p;
  PELTO_ASSIGN_OR_RETURN(p.name, base::ReadMember<std::string>(j, "name"));
  PELTO_ASSIGN_OR_RETURN(std::string type_text, base::ReadMember<std::string>(j, "type"));
  PELTO_ASSIGN_OR_RETURN(p.internal_type, base::ReadMember<std::string>(j, "internalType"));
  PELTO_ASSIGN_OR_RETURN(p.indexed, base::ReadMember<bool>(j, "indexed"));
  std::vector<AbiType> component_types;
  std::vector<std::string> component_names;
  if (const base::Json* c = base::FindMember(j, "components"); c != nullptr && !c->is_null()) {
    PELTO_ASSIGN_OR_RETURN(std::vector<AbiParam> components, ParseParams(c, depth + 1));
    for (auto& component : components) {
      // Splits the components into two lists that stay in step by position, the form in which a
      // tuple type keeps them.
      component_types.push_back(std::move(component.type));
      component_names.push_back(std::move(component.name));
    }
  }
  // Done last because the text of a tuple type says nothing about its members; they have to be
  // parsed already. An array of tuples such as "tuple[]" goes the same way.
  PELTO_ASSIGN_OR_RETURN(p.type, AbiType::Parse(type_text, std::move(component_types), std::move(component_names)));
  return p;
}

Result<std::vector<AbiParam>> ParseParams(const base::Json* list, int depth) {
  std::vector<AbiParam> out;
  // A list that is absent or null means no parameters; anything else that is not an array is an
  // error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(AbiFailure("parameter list is not an array"));
  for (const auto& item : *list) {
    PELTO_ASSIGN_OR_RETURN(AbiParam p, ParseParam(item, depth));
    out.push_back(std::move(p));
  }
  return out;
}

// Built from canonical types without parameter names or spaces, as in "transfer(address,uint256)".
// A "uint" in the description appears as "uint256", which matters since the hash of this text
// identifies the entry.
std::string Signature(std::string_view name, std::span<const AbiParam> params) {
  std::string s(name);
  s += '(';
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) s += ',';
    s += params[i].type.Canonical();
  }
  s += ')';
  return s;
}

Selector SelectorOf(std::string_view signature) {
  Hash h = Keccak256(signature);
  Selector s;
  // A selector is the first four bytes of the signature's Keccak-256 hash.
  std::copy_n(h.bytes.begin(), 4, s.begin());
  return s;
}

// Overloads share a name; the first keeps it and each later one gets the first free
// counter after it ("name0", "name1", ...).
template <typename Map>
std::string FreeName(const Map& map, const std::string& name) {
  if (!map.contains(name)) return name;
  for (int i = 0;; ++i) {
    // The suffixed name may itself be declared: with "send" and "send0" both taken, the next
    // "send" becomes "send1". The caller must insert each entry before asking for the next name.
    std::string candidate = name + std::to_string(i);
    if (!map.contains(candidate)) return candidate;
  }
}

}  // namespace

// --- single words in place ---

namespace abi_word {

// `word` must point to 32 readable bytes. As in the other readers here, `out` is left alone when
// the result is false.
bool ReadUint(const std::uint8_t* word, std::size_t bits, BigInt& out) {
  BigInt v = WordToBigInt(word);
  if (bits < 256 && BitLength(v) > bits) return false;
  out = std::move(v);
  return true;
}

bool ReadUint(const std::uint8_t* word, std::size_t bits, std::uint8_t& out) {
  // Widths above 8 are refused whatever the value, since the result has to fit one byte.
  if (bits > 8 || !AllZero(word, kWord - 1)) return false;
  if (bits < 8 && word[kWord - 1] >> bits != 0) return false;
  out = word[kWord - 1];
  return true;
}

bool ReadInt(const std::uint8_t* word, std::size_t bits, BigInt& out) {
  BigInt v = WordToBigInt(word);
  if (bit_test(AsCppInt(v), 255)) v -= TwoTo256();
  // `bits` must be at least 1, or the shift count would wrap around.
  const BigInt limit = BigInt(1) << (bits - 1);
  if (v < -limit || v >= limit) return false;
  out = std::move(v);
  return true;
}

bool ReadBool(const std::uint8_t* word, bool& out) {
  if (!AllZero(word, kWord - 1) || word[kWord - 1] > 1) return false;
  out = word[kWord - 1] == 1;
  return true;
}

bool ReadAddress(const std::uint8_t* word, Address& out) {
  if (!AllZero(word, 12)) return false;
  std::memcpy(out.data(), word + 12, 20);
  return true;
}

// Success means only that the number is no larger than the whole data; `out` may equal
// data.size(), so the caller still checks it against the bytes left after its own position.
bool ReadSize(ByteView data, std::size_t pos, std::size_t& out) {
  if (pos > data.size() || data.size() - pos < kWord) return false;
  const std::uint8_t* w = data.data() + pos;
  if (!AllZero(w, kWord - 8)) return false;
  std::uint64_t v = 0;
  for (std::size_t i = kWord - 8; i < kWord; ++i) v = (v << 8) | w[i];
  if (v > data.size()) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

}  // namespace abi_word

namespace abi_detail {
base::Error KindMismatch(std::string_view want) { return AbiFailure(fmt::format("value is not a {}", want)); }
}  // namespace abi_detail

// --- AbiType ---

AbiType::AbiType(Kind kind, std::size_t size) : kind_(kind), size_(size) { Finish(); }

AbiType AbiType::Slice(AbiType element) {
  AbiType t(Kind::kSlice, 0);
  // Held as shared and constant, so copies of a type can point to the same element without one
  // changing another.
  t.element_ = std::make_shared<const AbiType>(std::move(element));
  t.Finish();
  return t;
}

AbiType AbiType::Array(AbiType element, std::size_t length) {
  AbiType t(Kind::kArray, length);
  t.element_ = std::make_shared<const AbiType>(std::move(element));
  // The constructor ran Finish while there was no element yet and assumed one word. Only this
  // second run gives the real layout, for instance 96 bytes for uint256[3].
  t.Finish();
  return t;
}

AbiType AbiType::Tuple(std::vector<AbiType> components, std::vector<std::string> names) {
  AbiType t(Kind::kTuple, 0);
  // Keeps one name per component: missing ones become empty and surplus ones are dropped. It has
  // to happen before the components are moved away.
  names.resize(components.size());
  t.components_ = std::move(components);
  t.names_ = std::move(names);
  t.Finish();
  return t;
}

// Derives what the codec needs to place a value: whether it is stored behind an offset, and how
// many bytes it takes among the heads. It reads the children's results, so they must be complete
// first, and it must run again whenever they are set.
void AbiType::Finish() {
  switch (kind_) {
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kSlice:
      dynamic_ = true;
      head_size_ = kWord;
      break;
    case Kind::kArray:
      dynamic_ = element_ && element_->IsDynamic();
      // A dynamic array takes one word for its offset. A static one lies in place: uint256[3][2]
      // takes 2 times 96, or 192 bytes.
      head_size_ = dynamic_ || !element_ ? kWord : size_ * element_->HeadSize();
      break;
    case Kind::kTuple:
      // One dynamic component is enough to move the whole tuple behind an offset. Otherwise it
      // takes the sum of its parts, 96 bytes for (uint256,uint256[2]).
      dynamic_ = std::any_of(components_.begin(), components_.end(), [](const AbiType& c) { return c.IsDynamic(); });
      if (dynamic_) {
        head_size_ = kWord;
      } else {
        head_size_ = 0;
        for (const auto& c : components_) head_size_ += c.HeadSize();
      }
      break;
    default:
      dynamic_ = false;
      head_size_ = kWord;
  }
}

base::Result<AbiType> AbiType::Parse(std::string_view text, std::vector<AbiType> components,
                                     std::vector<std::string> names) {
  const auto bad = [&] { return Fail(AbiFailure(fmt::format("unsupported type {:?}", std::string(text)))); };
  // Everything before the first bracket names the base type, and the rest is a chain of array
  // suffixes. Without a bracket the whole text is the base.
  std::size_t bracket = text.find('[');
  std::string_view base_text = text.substr(0, bracket);
  std::string_view suffixes = bracket == std::string_view::npos ? std::string_view() : text.substr(bracket);

  AbiType t;
  std::size_t n = 0;
  if (base_text == "bool") {
    t = Bool();
  } else if (base_text == "address") {
    t = AddressType();
  } else if (base_text == "string") {
    t = String();
  } else if (base_text == "bytes") {
    t = BytesType();
  } else if (base_text == "function") {
    t = Function();
  } else if (base_text == "byte") {
    t = FixedBytesType(1);
  } else if (base_text == "uint" || base_text == "int") {
    t = base_text == "uint" ? Uint(256) : Int(256);
  } else if (base_text.starts_with("uint") || base_text.starts_with("int")) {
    const bool is_uint = base_text.starts_with("uint");
    // Widths run from 8 to 256 in steps of 8, so "uint12" and "uint0" fail. The bare names were
    // handled above, before these prefix tests could see an empty number.
    if (!ParseNumber(base_text.substr(is_uint ? 4 : 3), n) || n == 0 || n > 256 || n % 8 != 0) return bad();
    t = is_uint ? Uint(static_cast<unsigned>(n)) : Int(static_cast<unsigned>(n));
  } else if (base_text.starts_with("bytes")) {
    if (!ParseNumber(base_text.substr(5), n) || n == 0 || n > 32) return bad();
    t = FixedBytesType(static_cast<unsigned>(n));
  } else if (base_text == "tuple") {
    // An empty list covers both a tuple whose components were left out and the bare word "tuple"
    // given on its own.
    if (components.empty()) return bad();
    t = Tuple(std::move(components), std::move(names));
  } else {
    return bad();
  }

  int depth = 0;
  // Each suffix wraps the type built so far, from left to right: "uint8[2][]" first becomes an
  // array of two uint8 and then a slice of such arrays.
  while (!suffixes.empty()) {
    if (suffixes[0] != '[' || ++depth > kMaxTypeDepth) return bad();
    std::size_t close = suffixes.find(']');
    if (close == std::string_view::npos) return bad();
    std::string_view inner = suffixes.substr(1, close - 1);
    if (inner.empty()) {
      t = Slice(std::move(t));
    } else {
      // Lengths of 0 and above 1,048,576 are refused. A fixed length comes from the description,
      // with no length word in the data to check it against.
      if (!ParseNumber(inner, n) || n == 0 || n > (std::size_t{1} << 20)) return bad();
      t = Array(std::move(t), n);
    }
    suffixes = suffixes.substr(close + 1);
  }
  return t;
}

// Gives the spelling used in signatures: a tuple is written as its component types in parentheses,
// without its names. Slices and arrays must have their element set, as the factory functions see
// to.
std::string AbiType::Canonical() const {
  switch (kind_) {
    case Kind::kUint: return fmt::format("uint{}", size_);
    case Kind::kInt: return fmt::format("int{}", size_);
    case Kind::kBool: return "bool";
    case Kind::kAddress: return "address";
    case Kind::kFixedBytes: return fmt::format("bytes{}", size_);
    case Kind::kBytes: return "bytes";
    case Kind::kString: return "string";
    case Kind::kFunction: return "function";
    case Kind::kSlice: return element_->Canonical() + "[]";
    case Kind::kArray: return fmt::format("{}[{}]", element_->Canonical(), size_);
    case Kind::kTuple: {
      std::string s = "(";
      for (std::size_t i = 0; i < components_.size(); ++i) {
        if (i > 0) s += ',';
        s += components_[i].Canonical();
      }
      return s + ")";
    }
  }
  return {};
}

// --- codec entry points ---

base::Result<Bytes> AbiEncode(std::span<const AbiType> types, std::span<const AbiValue> values) {
  // EncodeSequence indexes the values by type without a check of its own, so the counts have to
  // agree here.
  if (types.size() != values.size())
    return Fail(AbiFailure(fmt::format("argument count mismatch: got {} for {}", values.size(), types.size())));
  Bytes out;
  PELTO_TRY(EncodeSequence(
      types.size(), [&](std::size_t i) -> const AbiType& { return types[i]; }, values, out));
  return out;
}

base::Result<std::vector<AbiValue>> AbiDecode(std::span<const AbiType> types, ByteView data) {
  // Bytes that no type refers to are ignored, so data longer than needed still decodes. With no
  // types at all the result is an empty list.
  Reader r(data);
  return DecodeSequence(types.size(), [&](std::size_t i) -> const AbiType& { return types[i]; }, r, 0);
}

std::vector<AbiType> TypesOf(std::span<const AbiParam> params) {
  std::vector<AbiType> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(p.type);
  return out;
}

// --- Abi ---

base::Result<Abi> Abi::Parse(std::string_view json) {
  PELTO_ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(json));
  if (!doc.is_array()) return Fail(AbiFailure("description is not a JSON array"));
  Abi abi;
  // One bad entry fails the whole description. Entries are taken in document order, and that order
  // decides which overload keeps the plain name.
  for (const auto& entry : doc) {
    if (!entry.is_object()) return Fail(AbiFailure("entry is not an object"));
    PELTO_ASSIGN_OR_RETURN(std::string kind, base::ReadMember<std::string>(entry, "type"));
    // An entry without a type counts as a function.
    if (kind.empty()) kind = "function";
    PELTO_ASSIGN_OR_RETURN(std::string name, base::ReadMember<std::string>(entry, "name"));
    PELTO_ASSIGN_OR_RETURN(std::vector<AbiParam> inputs, ParseParams(base::FindMember(entry, "inputs"), 0));

    if (kind == "function" || kind == "constructor" || kind == "fallback" || kind == "receive") {
      AbiMethod m;
      m.kind = kind;
      m.raw_name = name;
      m.inputs = std::move(inputs);
      PELTO_ASSIGN_OR_RETURN(m.outputs, ParseParams(base::FindMember(entry, "outputs"), 0));
      PELTO_ASSIGN_OR_RETURN(m.state_mutability, base::ReadMember<std::string>(entry, "stateMutability"));
      // Descriptions without "stateMutability" are read through the older pair of flags;
      // "constant" wins if both are set.
      if (m.state_mutability.empty()) {
        PELTO_ASSIGN_OR_RETURN(bool constant, base::ReadMember<bool>(entry, "constant"));
        PELTO_ASSIGN_OR_RETURN(bool payable, base::ReadMember<bool>(entry, "payable"));
        m.state_mutability = constant ? "view" : payable ? "payable" : "nonpayable";
      }
      m.input_types = TypesOf(m.inputs);
      m.output_types = TypesOf(m.outputs);
      if (kind == "function") {
        if (name.empty()) return Fail(AbiFailure("function without a name"));
        // The signature uses the declared name, not the one with a counter, so renaming an
        // overload in the map leaves its selector unchanged.
        m.signature = Signature(name, m.inputs);
        m.id = SelectorOf(m.signature);
        m.name = FreeName(abi.methods_, name);
        abi.methods_.emplace(m.name, std::move(m));
      } else if (kind == "constructor") {
        // There is one place for each of these special kinds, so a later entry of the same kind
        // replaces an earlier one.
        abi.constructor_ = std::move(m);
      } else if (kind == "fallback") {
        abi.fallback_ = std::move(m);
      } else {
        abi.receive_ = std::move(m);
      }
    } else if (kind == "event") {
      AbiEvent e;
      e.raw_name = name;
      e.inputs = std::move(inputs);
      PELTO_ASSIGN_OR_RETURN(e.anonymous, base::ReadMember<bool>(entry, "anonymous"));
      e.signature = Signature(name, e.inputs);
      // An event keeps the whole 32-byte hash, which its logs carry as their first topic, where
      // functions and errors keep four bytes.
      e.id = Keccak256(e.signature);
      for (const auto& in : e.inputs) {
        // Only inputs that are not indexed are stored in a log's data; the others arrive as
        // topics. Their order is kept, since DecodeLog matches them by position.
        if (!in.indexed) e.data_types.push_back(in.type);
      }
      e.name = FreeName(abi.events_, name);
      abi.events_.emplace(e.name, std::move(e));
    } else if (kind == "error") {
      AbiError e;
      e.raw_name = name;
      e.inputs = std::move(inputs);
      e.signature = Signature(name, e.inputs);
      e.id = SelectorOf(e.signature);
      e.name = FreeName(abi.errors_, name);
      abi.errors_.emplace(e.name, std::move(e));
    } else {
      return Fail(AbiFailure(fmt::format("unknown entry type {:?}", kind)));
    }
  }
  return abi;
}

const AbiMethod* Abi::Method(std::string_view name) const {
  // An overload is found under its numbered name. The pointer leads into the map, so it must not
  // be used after the Abi is gone.
  auto it = methods_.find(std::string(name));
  return it == methods_.end() ? nullptr : &it->second;
}

const AbiEvent* Abi::Event(std::string_view name) const {
  auto it = events_.find(std::string(name));
  return it == events_.end() ? nullptr : &it->second;
}

const AbiMethod* Abi::MethodBySelector(ByteView data) const {
  // Only the first four bytes are compared, so full call data can be passed; anything shorter
  // matches nothing.
  if (data.size() < 4) return nullptr;
  for (const auto& [_, m] : methods_) {
    if (std::equal(m.id.begin(), m.id.end(), data.begin())) return &m;
  }
  return nullptr;
}

const AbiEvent* Abi::EventById(const Hash& topic) const {
  for (const auto& [_, e] : events_) {
    if (e.id == topic) return &e;
  }
  return nullptr;
}

const AbiError* Abi::ErrorBySelector(ByteView data) const {
  // Takes revert data whole, since the selector of a custom error stands in front of its
  // arguments.
  if (data.size() < 4) return nullptr;
  for (const auto& [_, e] : errors_) {
    if (std::equal(e.id.begin(), e.id.end(), data.begin())) return &e;
  }
  return nullptr;
}

base::Result<Bytes> Abi::Pack(std::string_view method, std::span<const AbiValue> args) const {
  // An empty name stands for the constructor. Its arguments carry no selector, because they are
  // appended to the creation code. A description without a constructor accepts an empty argument
  // list only.
  if (method.empty()) {
    if (!constructor_) {
      if (!args.empty()) return Fail(AbiFailure("constructor takes no arguments"));
      return Bytes{};
    }
    return AbiEncode(constructor_->input_types, args);
  }
  const AbiMethod* m = Method(method);
  if (m == nullptr) return Fail(AbiFailure(fmt::format("method '{}' not found", method)));
  PELTO_ASSIGN_OR_RETURN(Bytes encoded, AbiEncode(m->input_types, args));
  Bytes out(m->id.begin(), m->id.end());
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

base::Result<std::vector<AbiValue>> Abi::Unpack(std::string_view method, ByteView data) const {
  const AbiMethod* m = Method(method);
  if (m == nullptr) return Fail(AbiFailure(fmt::format("method '{}' not found", method)));
  // Reported apart from a decoding error, since a call to an address without code also returns
  // nothing. A method without outputs accepts empty data.
  if (data.empty() && !m->outputs.empty()) return Fail(kErrEmptyReturnData);
  return AbiDecode(m->output_types, data);
}

// --- logs ---

base::Result<Hash> TopicOf(const AbiType& type, const AbiValue& value) {
  using Kind = AbiType::Kind;
  // Text and bytes are hashed as they are, without the length word or padding they would have in
  // encoded data.
  if (type.kind() == Kind::kString) {
    const auto* s = std::get_if<std::string>(&value.v);
    if (s == nullptr) return Fail(WrongValue(type));
    return Keccak256(std::string_view(*s));
  }
  if (type.kind() == Kind::kBytes) {
    const auto* b = std::get_if<Bytes>(&value.v);
    if (b == nullptr) return Fail(WrongValue(type));
    return Keccak256(ByteView(*b));
  }
  // A topic is a single word, so a type that is dynamic or takes another size cannot be placed in
  // it directly.
  if (type.IsDynamic() || type.HeadSize() != kWord)
    return Fail(AbiFailure(fmt::format("cannot build a topic for {}", type.Canonical())));
  Bytes word;
  PELTO_TRY(EncodeValue(type, value, word));
  Hash h;
  // The check above leaves only types that encode to exactly one word, so the copy fills the hash
  // and no more.
  std::copy(word.begin(), word.end(), h.bytes.begin());
  return h;
}

base::Result<std::vector<AbiValue>> DecodeLog(const AbiEvent& event, const Log& log) {
  // Index of the next topic to read. It skips the first one unless the event is anonymous, because
  // an anonymous event's log carries no signature hash.
  std::size_t topic = 0;
  if (!event.anonymous) {
    if (log.topics.empty()) return Fail(kErrNoEventSignature);
    if (log.topics[0] != event.id) return Fail(kErrEventSignatureMismatch);
    topic = 1;
  }
  // An event made by hand rather than parsed may lack its data types.
  std::vector<AbiType> computed;
  const std::vector<AbiType>* data_types = &event.data_types;
  const auto non_indexed = static_cast<std::size_t>(
      std::count_if(event.inputs.begin(), event.inputs.end(), [](const AbiParam& p) { return !p.indexed; }));
  if (data_types->size() != non_indexed) {
    for (const auto& in : event.inputs) {
      if (!in.indexed) computed.push_back(in.type);
    }
    // Points at a local list, which is declared outside the block so that it is still alive when
    // the data is decoded.
    data_types = &computed;
  }
  PELTO_ASSIGN_OR_RETURN(std::vector<AbiValue> data_values, AbiDecode(*data_types, log.data));

  std::vector<AbiValue> out;
  out.reserve(event.inputs.size());
  std::size_t next_data = 0;
  // Puts the values back in declared order from two sources. For Transfer(address indexed, address
  // indexed, uint256) the first two come from topics 1 and 2, the third from the data.
  for (const auto& in : event.inputs) {
    if (!in.indexed) {
      // The decoder returned one value for each input that is not indexed, so this index cannot
      // run past the end.
      out.push_back(std::move(data_values[next_data++]));
      continue;
    }
    if (topic >= log.topics.size())
      return Fail(AbiFailure(fmt::format("log has {} topics, too few for {}", log.topics.size(), event.signature)));
    const Hash& t = log.topics[topic++];
    // A value that does not fit a word was stored as its hash; the hash is all there is.
    if (in.type.IsDynamic() || in.type.HeadSize() != kWord) {
      // The caller therefore receives 32 raw bytes in place of a value of the declared type.
      out.emplace_back(Bytes(t.bytes.begin(), t.bytes.end()));
      continue;
    }
    // A topic is one encoded word, so it is decoded as a tiny data block with a single type and
    // gets the same range checks as log data.
    PELTO_ASSIGN_OR_RETURN(std::vector<AbiValue> one, AbiDecode(std::span<const AbiType>(&in.type, 1), t.view()));
    out.push_back(std::move(one[0]));
  }
  return out;
}

}  // namespace pelto::eth
