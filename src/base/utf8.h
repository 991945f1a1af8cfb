// UTF-8 over byte strings: validity, decoding one character, repair.
//
// Invalid means what a strict decoder rejects: stray continuation bytes, overlong forms,
// surrogate halves, values above U+10FFFF and sequences cut short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelto::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length of the valid sequence that starts at s[i] (1 to 4), or 0 when none does.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);
// The character at s[i] and its length; an invalid byte reads as U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len);
// The character that ends right before s[end], read the same way.
char32_t DecodeLastRune(std::string_view s, std::size_t end, std::size_t* len);
// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value past U+10FFFF).
void AppendRune(std::string& out, char32_t c);

// Each character mapped to its simple lower-case form ("ÄBC" -> "äbc", "İ" -> "i"); a
// form may differ in length from the original. Invalid bytes are kept as they are.
std::string ToLowerUnicode(std::string_view s);
// The same into `out` (replacing what it held), so that a caller lowering many texts keeps
// one buffer.
void ToLowerUnicodeInto(std::string_view s, std::string& out);

bool IsValidUtf8(std::string_view s);
// `s` in double quotes, as error texts quote a value the user gave: quotes and backslashes
// escaped, "\n", "\r" and "\t" as such, other control characters and invalid bytes as
// "\xNN"; every other character as it is.
std::string QuoteText(std::string_view s);
// At most `max_chars` characters of `s`, blanks at both ends trimmed, with the escapes of
// QuoteText but no quotes, and "..." after a text that was cut: how an error text shows
// what a peer sent (an error page, a node's message), on one line, printable and short.
std::string PrintableExcerpt(std::string_view s, std::size_t max_chars);
// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// White space as Unicode's White_Space property has it, for the Latin-1 range and above.
bool IsUnicodeSpace(char32_t c);
// `s` without the Unicode white space at both ends; an invalid byte is not white space.
std::string_view TrimUnicodeSpace(std::string_view s);
// TrimUnicodeSpace for hot loops over lines: ASCII blanks at the ends are taken off in
// line, and only a text that then ends in a byte above ASCII needs the call.
inline std::string_view TrimUnicodeSpaceFast(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  if (b == e) return s.substr(e, 0);
  const auto front = static_cast<unsigned char>(s[b]), back = static_cast<unsigned char>(s[e - 1]);
  if (front < 0x80 && back < 0x80) return s.substr(b, e - b);
  return TrimUnicodeSpace(s.substr(b, e - b));
}

}  // namespace pelto::base
