/*
 * Converts 256-bit integers, hashes and byte strings to and from their hex, decimal and big-endian
 * forms. Hex texts pass a prefix check and then go digit by digit through one nibble decoder,
 * shared by the data and the quantity parsers. Data texts keep leading zeros and need whole bytes,
 * while quantities are numbers and refuse leading zeros. Nothing here keeps state, and input that
 * does not fit comes back as a failed Result.
 */
#include "eth/bytes.h"

#include <fmt/format.h>

namespace pelto::eth {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Gives -1 for a character that is not a hex digit, so callers must test the sign before they use
// the value.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Decodes an even run of hex digits; errors never quote the text (it may be a secret).
base::Result<Bytes> DecodeDigits(std::string_view digits) {
  if (digits.size() % 2 != 0) return base::Fail("hex string has odd length");
  Bytes out(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = Nibble(digits[2 * i]);
    int lo = Nibble(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("invalid hex string");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

template <std::size_t N>
std::string FixedBytes<N>::Hex() const {
  return HexData(view());
}
// Hex() is defined in this source file, so other sources can link it only for the sizes
// instantiated here; a new size needs its own line.
template struct FixedBytes<20>;
template struct FixedBytes<32>;

std::string HexData(ByteView data) {
  std::string out;
  out.reserve(2 + data.size() * 2);
  out += "0x";
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

base::Result<Bytes> ParseHexData(std::string_view text) {
  // An empty text fails, but "0x" alone passes and gives empty bytes.
  if (text.empty()) return base::Fail("empty hex string");
  if (!HasPrefix(text)) return base::Fail("hex string without 0x prefix");
  return DecodeDigits(text.substr(2));
}

base::Result<Hash> ParseHash(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(Bytes raw, ParseHexData(text));
  if (raw.size() != 32) return base::Fail(fmt::format("hash has {} bytes, want 32", raw.size()));
  Hash h;
  std::copy(raw.begin(), raw.end(), h.bytes.begin());
  return h;
}

std::string Quantity(const U256& value) { return "0x" + value.Hex(); }

std::string Quantity(std::uint64_t value) { return fmt::format("0x{:x}", value); }

base::Result<U256> ParseQuantity(std::string_view text) {
  if (text.empty()) return base::Fail("empty hex string");
  if (!HasPrefix(text)) return base::Fail("hex string without 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.empty()) return base::Fail("hex string \"0x\"");
  if (digits.size() > 1 && digits[0] == '0') return base::Fail("hex number with leading zero digits");
  // Leading zeros are ruled out by now, so more than 64 digits means a value past 256 bits, and
  // the shifts below cannot overflow.
  if (digits.size() > 64) return base::Fail("hex number > 256 bits");
  U256 v = 0;
  for (char c : digits) {
    int n = Nibble(c);
    if (n < 0) return base::Fail("invalid hex string");
    v = (v << 4) | n;
  }
  return v;
}

base::Result<std::uint64_t> ParseQuantityU64(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(U256 v, ParseQuantity(text));
  if (v > std::numeric_limits<std::uint64_t>::max()) return base::Fail("hex number > 64 bits");
  return static_cast<std::uint64_t>(v);
}

Bytes ToBigEndian(const U256& value) {
  auto full = ToBytes32(value);
  // 0x400 fills only the last two of the 32 bytes, so the scan stops at index 30 and gives 04 00.
  // Zero runs to the end and gives no bytes.
  std::size_t first = 0;
  while (first < full.size() && full[first] == 0) ++first;
  return Bytes(full.begin() + static_cast<std::ptrdiff_t>(first), full.end());
}

std::array<std::uint8_t, 32> ToBytes32(const U256& value) { return value.Bytes32(); }

base::Result<U256> FromBigEndian(ByteView bytes) {
  std::size_t first = 0;
  while (first < bytes.size() && bytes[first] == 0) ++first;
  if (bytes.size() - first > 32) return base::Fail("integer > 256 bits");
  U256 v = 0;
  for (std::size_t i = first; i < bytes.size(); ++i) v = (v << 8) | bytes[i];
  return v;
}

base::Result<U256> ParseDecimal(std::string_view text) {
  if (text.empty()) return base::Fail("empty decimal number");
  U256 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail("invalid decimal number");
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests v * 10 + digit before computing it. The maximum ends in 9935: with v at its first 77
    // digits, a last digit 5 makes the bound v itself and passes, while 6 makes it v - 1 and
    // fails.
    if (v > (kMaxU256 - digit) / 10) return base::Fail("decimal number > 256 bits");
    v = v * 10 + digit;
  }
  return v;
}

base::Result<U256> ToU256(const BigInt& value) {
  if (value < 0) return base::Fail("negative value where an unsigned 256-bit integer is needed");
  if (value > BigInt(kMaxU256)) return base::Fail("value > 256 bits");
  return static_cast<U256>(value);
}

base::Result<std::uint64_t> ToU64(const U256& value) {
  if (value > std::numeric_limits<std::uint64_t>::max()) return base::Fail("value > 64 bits");
  return static_cast<std::uint64_t>(value);
}

base::Result<U256> CheckedAdd(const U256& a, const U256& b) {
  // kMaxU256 - b cannot underflow, so the test is free of the overflow it looks for.
  if (a > kMaxU256 - b) return base::Fail("256-bit overflow in addition");
  return a + b;
}

base::Result<U256> CheckedSub(const U256& a, const U256& b) {
  if (b > a) return base::Fail("256-bit underflow in subtraction");
  return a - b;
}

base::Result<U256> CheckedMul(const U256& a, const U256& b) {
  // The zero test comes first because it guards the division.
  if (a != 0 && b > kMaxU256 / a) return base::Fail("256-bit overflow in multiplication");
  return a * b;
}

}  // namespace pelto::eth
