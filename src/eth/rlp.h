// Recursive Length Prefix encoding, the serialisation of transactions.
//
// Encoding appends to a byte buffer; a list is built by encoding its items into a buffer of
// their own and wrapping it with AppendList. Decoding takes exactly one item that fills the
// input and accepts the canonical encoding only: a single byte below 0x80 must stand for
// itself, lengths use the short form below 56 bytes and carry no leading zero bytes, and no
// length may run past its enclosing item. Integers read through AsUint must be minimal
// big-endian (no leading zero byte; zero is the empty string).
#pragma once

#include <cstdint>
#include <vector>

#include "eth/bytes.h"

namespace pelto::eth::rlp {

void AppendString(Bytes& out, ByteView s);
void AppendUint(Bytes& out, const U256& v);
void AppendUint(Bytes& out, std::uint64_t v);
// Appends a list whose items' encodings, concatenated, are `payload`.
void AppendList(Bytes& out, ByteView payload);

struct Item {
  bool is_list = false;
  Bytes bytes{};             // a string's content
  std::vector<Item> list{};  // a list's items

  static Item String(Bytes b) { return Item{.is_list = false, .bytes = std::move(b)}; }
  static Item List(std::vector<Item> items) { return Item{.is_list = true, .list = std::move(items)}; }
  friend bool operator==(const Item&, const Item&) = default;
};

Bytes Encode(const Item& item);
// Lists nest at most this deep; deeper input is refused rather than recursed into.
inline constexpr int kMaxDepth = 256;
base::Result<Item> Decode(ByteView data);

// Readers for the fields of a decoded list.
base::Result<U256> AsUint(const Item& item);
base::Result<std::uint64_t> AsU64(const Item& item);
base::Result<Bytes> AsBytes(const Item& item);

}  // namespace pelto::eth::rlp
