/*
 * Turns public keys and text into addresses and hashes, and addresses into checksummed text.
 * ParseAddress and ChecksumHex share ChecksumDigits, so what one writes the other accepts. The
 * lenient functions go through Lenient instead, which cannot fail and checks no checksum.
 */
#include "eth/address.h"

#include <algorithm>
#include <cctype>

#include "eth/keccak.h"

namespace pelto::eth {
namespace {

// Returns -1 for a non-hex character, so callers must test the sign before shifting or storing.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The case each letter must have: upper where the matching nibble of the hash of the
// lower-case digits is 8 or more.
std::string ChecksumDigits(std::string_view lower40) {
  Hash h = Keccak256(lower40);
  std::string out(lower40);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Character i pairs with nibble i of the hash, high half first: i = 5 uses the low half of
    // byte 2.
    std::uint8_t nibble = (i % 2 == 0) ? (h.bytes[i / 2] >> 4) : (h.bytes[i / 2] & 0x0f);
    if (out[i] >= 'a' && out[i] <= 'f' && nibble >= 8) out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

template <std::size_t N>
void Lenient(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  std::string digits(text);
  // "abc" becomes "0abc" and so the bytes 0a bc.
  if (digits.size() % 2 == 1) digits.insert(digits.begin(), '0');
  Bytes decoded;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = Nibble(digits[i]);
    int lo = Nibble(digits[i + 1]);
    // Drops this pair and all that follows: "12zz34" yields the single byte 12.
    if (hi < 0 || lo < 0) break;
    decoded.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  out.fill(0);
  // Copies right-aligned: of 22 decoded bytes the first two are lost for an address, while 3 bytes
  // land behind 17 zeros.
  std::size_t take = std::min(decoded.size(), N);
  std::copy(decoded.end() - static_cast<std::ptrdiff_t>(take), decoded.end(), out.end() - static_cast<std::ptrdiff_t>(take));
}

}  // namespace

Address AddressFromPublicKey(const std::array<std::uint8_t, 64>& xy) {
  Hash h = Keccak256(ByteView(xy.data(), xy.size()));
  Address a;
  std::copy(h.bytes.begin() + 12, h.bytes.end(), a.bytes.begin());
  return a;
}

std::string ChecksumHex(const Address& address) { return "0x" + ChecksumDigits(address.Hex().substr(2)); }

base::Result<Address> ParseAddress(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return base::Fail("invalid address: missing 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.size() != 40) return base::Fail("invalid address: want 40 hex digits");
  bool has_lower = false, has_upper = false;
  std::string lower(40, '0');
  Address a;
  for (std::size_t i = 0; i < 40; ++i) {
    char c = digits[i];
    int n = Nibble(c);
    if (n < 0) return base::Fail("invalid address: not a hex digit");
    has_lower |= (c >= 'a' && c <= 'f');
    has_upper |= (c >= 'A' && c <= 'F');
    // The cast is needed because std::tolower is undefined for negative char values.
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (i % 2 == 0)
      a.bytes[i / 2] = static_cast<std::uint8_t>(n << 4);
    else
      a.bytes[i / 2] |= static_cast<std::uint8_t>(n);
  }
  // Text in a single case carries no checksum and passes; only mixed case is compared.
  if (has_lower && has_upper && ChecksumDigits(lower) != digits)
    return base::Fail("invalid address: bad EIP-55 checksum");
  return a;
}

bool IsValidAddress(std::string_view text) { return ParseAddress(text).has_value(); }

Address AddressFromHexLenient(std::string_view text) {
  Address a;
  Lenient(text, a.bytes);
  return a;
}

Hash HashFromHexLenient(std::string_view text) {
  Hash h;
  Lenient(text, h.bytes);
  return h;
}

}  // namespace pelto::eth
