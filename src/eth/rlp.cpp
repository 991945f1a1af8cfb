/*
 * Encodes and decodes RLP, the nested string-and-list format of Ethereum. Encoding works from the
 * inside out, because a list's header carries the byte length of its already encoded children.
 * Decoding reads a header, bounds the payload by it and recurses into lists, accepting only the
 * shortest form of each length. The integer readers add their own check for leading zeros on top
 * of a decoded item.
 */
#include "eth/rlp.h"

#include <fmt/format.h>

namespace pelto::eth::rlp {
namespace {

// Up to 55 the length sits in the first byte: 5 with base 0x80 gives 85. Longer ones put the count
// of length bytes there: a string of 1024 bytes starts b9 04 00.
void AppendLength(Bytes& out, std::size_t len, std::uint8_t short_base, std::uint8_t long_base) {
  if (len < 56) {
    out.push_back(static_cast<std::uint8_t>(short_base + len));
    return;
  }
  std::uint8_t be[8];
  int n = 0;
  // Collects the low byte first and is written out in reverse. Stopping at zero leaves no leading
  // zero byte, which ReadHeader would refuse.
  for (std::size_t v = len; v != 0; v >>= 8) be[n++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(long_base + n));
  while (n > 0) out.push_back(be[--n]);
}

void EncodeInto(Bytes& out, const Item& item) {
  if (!item.is_list) {
    AppendString(out, item.bytes);
    return;
  }
  Bytes payload;
  for (const Item& i : item.list) EncodeInto(payload, i);
  AppendList(out, payload);
}

struct Header {
  bool is_list;
  std::size_t offset;  // of the payload, from the header's start
  std::size_t length;  // of the payload
};

// On success offset + length never exceeds in.size(), so the caller can slice the payload without
// another check.
base::Result<Header> ReadHeader(ByteView in) {
  if (in.empty()) return base::Fail("rlp: value size exceeds available input length");
  std::uint8_t b = in[0];
  // Such a byte is its own payload, hence offset 0 and length 1.
  if (b < 0x80) return Header{.is_list = false, .offset = 0, .length = 1};
  bool is_list = b >= 0xc0;
  std::uint8_t kind = is_list ? 0xc0 : 0x80;
  std::size_t offset, length;
  if (b - kind < 56) {
    offset = 1;
    length = static_cast<std::size_t>(b - kind);
    if (!is_list && length == 1) {
      if (in.size() < 2) return base::Fail("rlp: value size exceeds available input length");
      // 81 05 is refused because 5 has the shorter form 05, while 81 80 is accepted.
      if (in[1] < 0x80) return base::Fail("rlp: non-canonical size information");
    }
  } else {
    std::size_t len_of_len = static_cast<std::size_t>(b - kind - 55);
    if (in.size() < 1 + len_of_len) return base::Fail("rlp: value size exceeds available input length");
    if (in[1] == 0) return base::Fail("rlp: non-canonical size information");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len_of_len; ++i) v = (v << 8) | in[1 + i];
    // b8 37 is refused, since a length of 55 fits in the first byte.
    if (v < 56) return base::Fail("rlp: non-canonical size information");
    // Subtracts from the input size instead of adding to v, as a v near the 64-bit limit would
    // wrap the sum.
    if (v > in.size() - 1 - len_of_len) return base::Fail("rlp: value size exceeds available input length");
    offset = 1 + len_of_len;
    length = static_cast<std::size_t>(v);
  }
  if (length > in.size() - offset) return base::Fail("rlp: value size exceeds available input length");
  return Header{.is_list = is_list, .offset = offset, .length = length};
}

base::Result<Item> DecodeOne(ByteView in, std::size_t& used, int depth) {
  PELTO_ASSIGN_OR_RETURN(Header h, ReadHeader(in));
  used = h.offset + h.length;
  ByteView payload = in.subspan(h.offset, h.length);
  if (!h.is_list) return Item::String(Bytes(payload.begin(), payload.end()));
  // Only lists count towards the limit, with the outermost at depth 0. This bounds the recursion
  // that input can cause.
  if (depth >= kMaxDepth) return base::Fail("rlp: lists nested too deeply");
  Item list = Item::List({});
  // Each child sees only what is left of this payload, so it cannot run past the list's end. A
  // value uses at least one byte, so the loop ends.
  while (!payload.empty()) {
    std::size_t n = 0;
    PELTO_ASSIGN_OR_RETURN(Item child, DecodeOne(payload, n, depth + 1));
    list.list.push_back(std::move(child));
    payload = payload.subspan(n);
  }
  return list;
}

}  // namespace

void AppendString(Bytes& out, ByteView s) {
  if (s.size() == 1 && s[0] < 0x80) {
    out.push_back(s[0]);
    return;
  }
  AppendLength(out, s.size(), 0x80, 0xb7);
  out.insert(out.end(), s.begin(), s.end());
}

void AppendUint(Bytes& out, const U256& v) { AppendString(out, ToBigEndian(v)); }

// Zero is written as the empty string, 80, and not as a 00 byte. 1024 becomes 82 04 00; with 8
// bytes at most, the short header is enough.
void AppendUint(Bytes& out, std::uint64_t v) {
  if (v == 0) {
    out.push_back(0x80);
  } else if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    std::uint8_t be[8];
    int n = 0;
    for (; v != 0; v >>= 8) be[n++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 + n));
    while (n > 0) out.push_back(be[--n]);
  }
}

// The payload must already be the encoded items joined together; only the header is added here.
void AppendList(Bytes& out, ByteView payload) {
  AppendLength(out, payload.size(), 0xc0, 0xf7);
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes Encode(const Item& item) {
  Bytes out;
  EncodeInto(out, item);
  return out;
}

base::Result<Item> Decode(ByteView data) {
  std::size_t used = 0;
  PELTO_ASSIGN_OR_RETURN(Item item, DecodeOne(data, used, 0));
  if (used != data.size())
    return base::Fail(fmt::format("rlp: input contains more than one value ({} bytes left over)", data.size() - used));
  return item;
}

base::Result<U256> AsUint(const Item& item) {
  if (item.is_list) return base::Fail("rlp: expected string or byte for integer, got list");
  // An empty string passes, being the form AppendUint gives to zero.
  if (!item.bytes.empty() && item.bytes[0] == 0) return base::Fail("rlp: non-canonical integer (leading zero bytes)");
  if (item.bytes.size() > 32) return base::Fail("rlp: integer > 256 bits");
  return FromBigEndian(item.bytes);
}

base::Result<std::uint64_t> AsU64(const Item& item) {
  PELTO_ASSIGN_OR_RETURN(U256 v, AsUint(item));
  if (v > std::numeric_limits<std::uint64_t>::max()) return base::Fail("rlp: integer > 64 bits");
  return static_cast<std::uint64_t>(v);
}

base::Result<Bytes> AsBytes(const Item& item) {
  if (item.is_list) return base::Fail("rlp: expected string, got list");
  return item.bytes;
}

}  // namespace pelto::eth::rlp
