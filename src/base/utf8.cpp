#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace pelto::base {

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  std::size_t n = Utf8SequenceLength(s, i);
  if (n == 0) {
    *len = 1;
    return kReplacementChar;
  }
  *len = n;
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (n) {
    case 1: return b(i);
    case 2: return (b(i) & 0x1F) << 6 | (b(i + 1) & 0x3F);
    case 3: return (b(i) & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    default: return (b(i) & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
  }
}

char32_t DecodeLastRune(std::string_view s, std::size_t end, std::size_t* len) {
  std::size_t start = end;
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t n = 0;
  char32_t r = DecodeRune(s, start, &n);
  if (start + n != end) {
    *len = 1;
    return kReplacementChar;
  }
  *len = n;
  return r;
}

void AppendRune(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Appends at most `max_chars` characters of `s` with the escapes of QuoteText (the double
// quote only when `escape_quote`); true when the text was cut.
bool AppendEscaped(std::string& out, std::string_view s, bool escape_quote, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    if (chars == max_chars) return true;
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += escape_quote ? "\\\"" : "\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (len == 0 || c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return false;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true, std::string_view::npos);
  out += '"';
  return out;
}

std::string PrintableExcerpt(std::string_view s, std::size_t max_chars) {
  std::string out;
  if (AppendEscaped(out, TrimSpace(s), false, max_chars)) out += "...";
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    while (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Eight ASCII bytes lower-cased at once: a byte gains 0x20 when it lies in 'A'..'Z'. Each
// byte is below 0x80, so the additions never carry into the next byte.
std::uint64_t LowerAsciiWord(std::uint64_t w) {
  const std::uint64_t at_least_a = w + 0x3f3f3f3f3f3f3f3fULL;    // bit 7 set from 'A' (0x41)
  const std::uint64_t past_z = w + 0x2525252525252525ULL;        // bit 7 set from '[' (0x5b)
  return w | ((at_least_a & ~past_z & kHighBits) >> 2);
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  ToLowerUnicodeInto(s, out);
  return out;
}

void ToLowerUnicodeInto(std::string_view s, std::string& out) {
  // The C library's UTF-8 locale carries the Unicode case table; made once and never
  // freed, since every thread may use it until the process ends.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // Written through a pointer into a buffer sized up front. ASCII and invalid bytes map
  // one to one, so only a character with a lower-case form of other length can outgrow
  // it: that branch makes room for its own bytes and the rest of the input.
  out.resize(s.size() + 8);
  char* o = out.data();
  std::size_t n = 0;
  std::size_t i = 0;
  const std::size_t size = s.size();
  while (i < size) {
    // Runs of ASCII, the bulk of most texts, a word at a time.
    for (std::uint64_t w; i + 8 <= size; i += 8, n += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if ((w & kHighBits) != 0) break;
      w = LowerAsciiWord(w);
      std::memcpy(o + n, &w, 8);
    }
    if (i >= size) break;
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes that cannot start a multi-byte sequence (ASCII, continuation bytes, the
    // never-valid leads) are copied, 'A'..'Z' lowered.
    if (b < 0xC2 || b > 0xF4) {
      o[n++] = static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      o[n++] = static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t ignored = 0;
    const char32_t c = DecodeRune(s, i, &ignored);
    const char32_t lower = utf8 != locale_t{} ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c;
    i += len;
    char encoded[4];
    std::size_t m;
    if (lower < 0x80) {
      encoded[0] = static_cast<char>(lower);
      m = 1;
    } else if (lower < 0x800) {
      encoded[0] = static_cast<char>(0xC0 | (lower >> 6));
      encoded[1] = static_cast<char>(0x80 | (lower & 0x3F));
      m = 2;
    } else if (lower < 0x10000) {
      encoded[0] = static_cast<char>(0xE0 | (lower >> 12));
      encoded[1] = static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      encoded[2] = static_cast<char>(0x80 | (lower & 0x3F));
      m = 3;
    } else {
      encoded[0] = static_cast<char>(0xF0 | (lower >> 18));
      encoded[1] = static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      encoded[2] = static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      encoded[3] = static_cast<char>(0x80 | (lower & 0x3F));
      m = 4;
    }
    if (m > len && out.size() < n + m + (size - i) + 8) {
      out.resize(out.size() + out.size() / 2 + m);
      o = out.data();
    }
    std::memcpy(o + n, encoded, m);
    n += m;
  }
  out.resize(n);
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // ASCII blanks are by far the common case; they need no decoding.
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    std::size_t len = 1;
    if (b >= 0x80 ? !IsUnicodeSpace(DecodeRune(s, 0, &len)) : !IsUnicodeSpace(b)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.back());
    std::size_t len = 1;
    if (b >= 0x80 ? !IsUnicodeSpace(DecodeLastRune(s, s.size(), &len)) : !IsUnicodeSpace(b)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace pelto::base
