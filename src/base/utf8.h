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
namespace internal_utf8 {
// A byte that is neither ASCII white space nor part of a multi-byte character.
constexpr bool IsPlainAsciiMark(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
}
}  // namespace internal_utf8
// TrimUnicodeSpace for hot loops over lines: a text whose ends are plain ASCII marks,
// most lines of prose, is answered without a call.
inline std::string_view TrimUnicodeSpaceFast(std::string_view s) {
  if (!s.empty() && internal_utf8::IsPlainAsciiMark(s.front()) && internal_utf8::IsPlainAsciiMark(s.back())) return s;
  return TrimUnicodeSpace(s);
}

}  // namespace pelto::base
