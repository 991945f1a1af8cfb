/*
 * Marks characters that could be Markdown syntax with a marker byte and later resolves each marker
 * into a backslash or nothing. EscapeContentWith does the marking; UnEscapeContentWith walks the
 * markers from left to right and asks the detectors registered for the byte after each one, in
 * order of registration, until one answers. The detectors read the content with its markers still
 * in place, so they pass over marker bytes when they look around. Decisions are gathered first and
 * the output is built afterwards, which keeps every index valid during the walk. One EscapedText
 * serves the whole walk, so its bracket memo carries over between markers.
 */
#include "htmltomarkdown/escape.h"
#include "base/utf8.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "htmltomarkdown/internal/textutils.h"

namespace pelto::htmltomarkdown {

namespace {
constexpr unsigned char kMarker = 0x07;

// Only spaces and markers stand between the previous line feed (or the start) and p.
bool BlankStart(const EscapedText& t, std::size_t p) {
  // The test runs before the decrement, so the scan begins at p - 1 and p = 0 counts as a blank
  // start.
  for (std::size_t i = p; i-- > 0;) {
    unsigned char b = t[i];
    if (b == '\n') return true;
    if (b != ' ' && b != kMarker) return false;
  }
  return true;
}

// A white-space byte as the list detectors see it (the end counts too).
bool IsSpaceByte(const EscapedText& t, std::size_t i) {
  if (i >= t.size()) return true;
  unsigned char b = t[i];
  return b == 0 || (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0x85 || b == 0xA0;
}

std::size_t SkipMarkers(const EscapedText& t, std::size_t i) {
  while (i < t.size() && t[i] == kMarker) ++i;
  return i;
}
}  // namespace

std::size_t EscapedText::NextCloseBracketOrNewline(std::size_t from) const {
  // Nothing between memo_from_ and memo_at_ matches, so a start within that range has the same
  // answer. With marker, "[", marker, "[", "a", the first bracket scans from 2 to the end at 5;
  // the second asks from 4 and gets 5 without scanning.
  if (memo_from_ != std::string_view::npos && from >= memo_from_ && from <= memo_at_) {
    return memo_at_;
  }
  std::size_t i = from;
  while (i < bytes_.size() && bytes_[i] != ']' && bytes_[i] != '\n') ++i;
  memo_from_ = from;
  memo_at_ = i;
  return i;
}

void EscapeCharSet::Add(char32_t c) {
  if (c < 128) ascii_.set(c);
  else if (!Has(c)) other_.push_back(c);
}

bool EscapeCharSet::HasOther(char32_t c) const {
  return std::find(other_.begin(), other_.end(), c) != other_.end();
}

std::string EscapeContentWith(std::string_view content, const EscapeCharSet& chars) {
  std::string out;
  out.reserve(content.size() + content.size() / 8);
  // Bytes that stay as they are go out in runs; without marked characters beyond ASCII
  // no multi-byte sequence needs decoding.
  const bool ascii_only = chars.AsciiOnly();
  std::size_t from = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(content[i]);
    if (b >= 0x80) {
      // Continuation bytes are passed over, so a multi-byte character is decoded once, at its lead
      // byte.
      if (ascii_only || (b & 0xC0) == 0x80) continue;
      std::size_t l;
      if (!chars.Has(base::DecodeRune(content, i, &l))) continue;
    } else if (b != 0 && !chars.Has(b)) {
      continue;
    }
    out.append(content.data() + from, i - from);
    from = i + 1;
    // NUL becomes U+FFFD and takes no marker, whether or not the set holds it.
    if (b == 0) {
      out.append("\xEF\xBF\xBD");
      continue;
    }
    out.push_back(static_cast<char>(kMarker));
    // For a multi-byte character this is only the lead byte; from = i + 1 leaves the rest to the
    // next run.
    out.push_back(static_cast<char>(b));
  }
  out.append(content.data() + from, content.size() - from);
  return out;
}

void DetectorTable::Add(HandleUnEscapeFunc fn, std::string_view triggers) {
  std::size_t index = fns_.size();
  fns_.push_back(std::move(fn));
  if (triggers.empty()) {
    for (auto& list : by_byte_) list.push_back(index);
  } else {
    for (unsigned char b : triggers) {
      // The index being added is the highest so far, so checking the last entry is enough to keep
      // a repeated trigger byte from listing the detector twice.
      if (by_byte_[b].empty() || by_byte_[b].back() != index) by_byte_[b].push_back(index);
    }
  }
}

std::string UnEscapeContentWith(std::string_view content,
                                const std::vector<HandleUnEscapeFunc>& detectors) {
  DetectorTable table;
  // Without triggers, each detector is listed under all 256 bytes and must itself return -1 for
  // bytes it does not handle.
  for (const auto& d : detectors) table.Add(d);
  return UnEscapeContentWith(content, table);
}

std::string UnEscapeContentWith(std::string_view content, const DetectorTable& detectors) {
  const EscapedText text(content);
  const std::size_t n = content.size();
  const char marker = static_cast<char>(kMarker);
  // Markers that stay as a backslash, in increasing order; every other marker goes.
  std::vector<std::size_t> kept;
  std::size_t i = 0;
  while (i < n) {
    if (content[i] != marker) {
      const void* next = std::memchr(content.data() + i, kMarker, n - i);
      if (next == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(next) - content.data());
      continue;
    }
    // A marker at the very end has no byte to judge; it is not kept, so the second loop drops it.
    if (i == n - 1) break;
    int k = -1;
    for (std::size_t d : detectors.For(static_cast<unsigned char>(content[i + 1]))) {
      k = detectors.at(d)(text, i + 1);
      if (k != -1) break;
    }
    if (k > 0) {
      kept.push_back(i);
      // The detector counts k from i + 1, so this lands on the last byte it covered. Markers
      // passed on the way are never judged and disappear: three marked asterisks on a line give k
      // = 5 from marker 0, and the output is one backslash and "***".
      i += static_cast<std::size_t>(k);
    } else {
      ++i;
    }
  }
  std::string out;
  out.reserve(n + kept.size());
  std::size_t from = 0;
  std::size_t next_kept = 0;
  for (std::size_t j = content.find(marker); j != std::string_view::npos; j = content.find(marker, from)) {
    out.append(content.substr(from, j - from));
    // Both sequences run in increasing order, so one cursor into kept is enough.
    if (next_kept < kept.size() && kept[next_kept] == j) {
      out.push_back('\\');
      ++next_kept;
    }
    from = j + 1;
  }
  out.append(content.substr(from));
  return out;
}

char32_t GetNextAsRune(const EscapedText& t, std::size_t index) {
  std::size_t i = SkipMarkers(t, index + 1);
  if (i >= t.size()) return 0;
  std::size_t l;
  return base::DecodeRune(t.bytes(), i, &l);
}

char32_t GetPrevAsRune(const EscapedText& t, std::size_t index) {
  std::size_t e = index;
  while (e > 0 && t[e - 1] == kMarker) --e;
  if (e == 0) return 0;
  std::size_t l;
  return base::DecodeLastRune(t.bytes(), e, &l);
}

int IsItalicOrBold(const EscapedText& t, std::size_t p) {
  unsigned char c = t[p];
  if (c != '*' && c != '_') return -1;
  char32_t next = GetNextAsRune(t, p);
  // A delimiter before white space or the end stays plain, as in "2 * 3"; what stands before it is
  // not looked at.
  if (next == 0 || IsUnicodeSpace(next)) return -1;
  return 1;
}

int IsBlockQuote(const EscapedText& t, std::size_t p) {
  if (t[p] != '>') return -1;
  return BlankStart(t, p) ? 1 : -1;
}

int IsAtxHeader(const EscapedText& t, std::size_t p) {
  if (t[p] != '#' || !BlankStart(t, p)) return -1;
  int count = 1;
  for (std::size_t i = p + 1; i < t.size(); ++i) {
    unsigned char b = t[i];
    if (b == kMarker) continue;
    if (b == '#') {
      if (++count > 6) return -1;
      continue;
    }
    // The length spans the whole run of "#", so "## x" gets one backslash, before the first. A
    // seventh "#" or any other byte directly after the run means no heading.
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') return static_cast<int>(i - p);
    return -1;
  }
  return 1;
}

int IsSetextHeader(const EscapedText& t, std::size_t p) {
  unsigned char c = t[p];
  if (c != '=' && c != '-') return -1;
  int newlines = 0;
  for (std::size_t i = p; i-- > 0;) {
    unsigned char b = t[i];
    if (b == ' ' || b == kMarker) continue;
    if (b == '\n') {
      ++newlines;
      continue;
    }
    // Exactly one line feed back to the nearest text means the underline starts its line directly
    // below that text. A blank line between gives 2, and a later "=" of the same run gives 0, so
    // only the first is escaped.
    return newlines == 1 ? 1 : -1;
  }
  return -1;
}

int IsDivider(const EscapedText& t, std::size_t p) {
  unsigned char c = t[p];
  if ((c != '*' && c != '-' && c != '_') || !BlankStart(t, p)) return -1;
  int count = 1;
  std::size_t i = p + 1;
  for (; i < t.size() && t[i] != '\n'; ++i) {
    unsigned char b = t[i];
    if (b == ' ' || b == kMarker) continue;
    if (b == c) {
      ++count;
      continue;
    }
    return -1;
  }
  // Needs three of the same character with nothing but spaces and markers between, up to the
  // line's end; "* * *" passes and "**a" does not.
  return count >= 3 ? static_cast<int>(i - p) : -1;
}

int IsOrderedList(const EscapedText& t, std::size_t p) {
  unsigned char c = t[p];
  if (c != '.' && c != ')') return -1;
  char32_t prev = GetPrevAsRune(t, p);
  if (prev < '0' || prev > '9') return -1;
  for (std::size_t i = p; i-- > 0;) {
    unsigned char b = t[i];
    if (b == '\n') break;
    // Only digits, spaces and markers may precede on the line: "12. " passes, "v1. " fails at the
    // "v".
    if (b != ' ' && b != kMarker && (b < '0' || b > '9')) return -1;
  }
  return IsSpaceByte(t, SkipMarkers(t, p + 1)) ? 1 : -1;
}

int IsUnorderedList(const EscapedText& t, std::size_t p) {
  unsigned char c = t[p];
  if ((c != '*' && c != '+' && c != '-') || !BlankStart(t, p)) return -1;
  return IsSpaceByte(t, SkipMarkers(t, p + 1)) ? 1 : -1;
}

int IsImageOrLink(const EscapedText& t, std::size_t p) {
  unsigned char c = t[p];
  if (c == '!') return (p + 1 < t.size() && t[p + 1] == '[') ? 1 : -1;
  if (c != '[') return -1;
  std::size_t at = t.NextCloseBracketOrNewline(p + 1);
  // A bracket counts only if a "]" follows on the same line; stopping at the line feed or the end
  // yields -1.
  return (at < t.size() && t[at] == ']') ? 1 : -1;
}

int IsFencedCode(const EscapedText& t, std::size_t p) {
  unsigned char c = t[p];
  if ((c != '`' && c != '~') || !BlankStart(t, p)) return -1;
  int count = 1;
  std::size_t i = p + 1;
  for (; i < t.size(); ++i) {
    unsigned char b = t[i];
    if (b == kMarker) continue;
    if (b == '`' || b == '~') {
      ++count;
      continue;
    }
    break;
  }
  // The run stops at the first other byte, so an info string after the fence does not matter. The
  // length covers the run, leaving one backslash before its first character.
  return count >= 3 ? static_cast<int>(i - p) : -1;
}

int IsInlineCode(const EscapedText& t, std::size_t p) { return t[p] == '`' ? 1 : -1; }

int IsBackslash(const EscapedText& t, std::size_t p) { return t[p] == '\\' ? 1 : -1; }

}  // namespace pelto::htmltomarkdown
