// Byte encodings, secure random bytes and UUIDs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::base {

using Bytes = std::vector<std::uint8_t>;

inline std::string_view AsText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Standard alphabet (RFC 4648), padded.
std::string Base64Encode(std::string_view data);
inline std::string Base64Encode(const Bytes& data) { return Base64Encode(AsText(data)); }
// Strict: padded standard alphabet only; errors name the offending input byte offset
// ("illegal base64 data at input byte %d").
Result<Bytes> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 section 5).
std::string Base64UrlEncode(std::string_view data);
Result<Bytes> Base64UrlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
inline std::string HexEncode(const Bytes& data) { return HexEncode(AsText(data)); }
// Accepts either case; fails on an odd length or a non-hex digit.
Result<Bytes> HexDecode(std::string_view text);

// Percent-encoding of one URL path segment or one query value: everything but ASCII
// letters, digits, "-", "_" and "~" becomes "%XX" (upper-case hex), "." and "/" included,
// so the result is exactly one segment or one value whatever the text holds ("..", "/",
// "?", "#", "&", "%", blanks, UTF-8).
std::string PercentEncode(std::string_view text);
// The reverse: every "%XX" becomes its byte; "+" stays "+". Fails with "invalid URL
// escape \"%..\"" on a "%" not followed by two hex digits.
Result<std::string> PercentDecode(std::string_view text);

// Bytes from the operating system's secure random source.
Bytes RandomBytes(std::size_t n);
// A random version-4 UUID in its lower-case 8-4-4-4-12 text form.
std::string NewUuid();

}  // namespace pelto::base
