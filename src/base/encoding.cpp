/*
 * Turns bytes into base64, hexadecimal and percent-encoded text and back, and draws random bytes
 * for UUIDs. The four base64 entry points share one encoder and one decoder, which take the
 * alphabet and the padding rule as arguments. A decoder that meets bad input returns an error and
 * drops what it had decoded so far, while the encoders accept any bytes and have no error result.
 * NewUuid draws from RandomBytes, sets the fixed bits and prints through HexEncode. No state is
 * kept between calls.
 */
#include "base/encoding.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace pelto::base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit alphabet indexes, high bits first.
std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups, the exact size with padding: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from sign-extending into the other
  // bytes of the group.
  auto byte = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. "f" is 0x66, so the indexes are 25 and 32, which gives
    // "Zg" and then "==" when padding is on.
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// Collects 6 bits per character and releases a byte whenever 8 are there. Error offsets count from
// the start of the text.
Result<Bytes> Decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) table[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  auto illegal = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  // Names the start of the incomplete last group: "Zg=" fails at byte 0.
  if (padded && text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  size_t end = text.size();
  if (padded) {
    while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
  }
  for (size_t k = 0; k < end; ++k) {
    int v = table[static_cast<unsigned char>(text[k])];
    if (v < 0) return illegal(k);
    // Old bits may fall off the top of acc; at most 12 low bits are still needed at this point.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xff));
    }
  }
  size_t tail = end % 4;
  // One leftover character holds 6 bits, too few for a byte.
  if (tail == 1) return illegal(end - 1);
  // Leftover bits must be zero, as in a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return illegal(end - 1);
  if (padded && tail != 0 && text.size() - end != 4 - tail) return illegal(end);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
Result<Bytes> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64UrlEncode(std::string_view data) { return Encode(data, kUrl, false); }
Result<Bytes> Base64UrlDecode(std::string_view text) { return Decode(text, kUrl, false); }

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The length is checked first, so each pair read below lies inside the text.
Result<Bytes> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits are bad, the first one is reported.
      char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                         std::string("'") + bad + "'"));
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that the shift below yields an index from 0 to 15 for UTF-8 bytes too.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text counts as a bad digit instead of reading past it.
    const int hi = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? nibble(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Skips the two digits; the loop's own step skips the "%".
    i += 2;
  }
  return out;
}

// Blocks until the system source is ready. getrandom may deliver fewer bytes than asked, so the
// loop continues after those already filled.
Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe to do
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string NewUuid() {
  Bytes b = RandomBytes(16);
  // The high half of byte 6 becomes 4, the version; the top two bits of byte 8 become 10, the
  // variant, so its first hex digit is 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace pelto::base
