// Markdown escaping in two passes: EscapeContent marks every character that could be
// syntax with kEscapeMarker while text is rendered; UnEscapeContent, once the Markdown
// around the text exists, turns each marker into a backslash where a detector sees
// syntax and drops it elsewhere. Both passes are linear in their input.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::htmltomarkdown {

// Stands before a character that may need a backslash.
inline constexpr char32_t kEscapeMarkerRune = 0x07;
inline constexpr std::string_view kEscapeMarker = "\x07";
// Stands for a line break inside a code block until the very end.
inline constexpr char32_t kCodeNewlineMarkerRune = 0xF002;
inline constexpr std::string_view kCodeNewlineMarker = "\xEF\x80\x82";

// Content seen by the un-escape detectors. Besides the bytes it carries lookup memos
// that the detectors share during one left-to-right pass, so that a long line is not
// rescanned for every marker on it.
class EscapedText {
 public:
  EscapedText(std::string_view bytes) : bytes_(bytes) {}  // NOLINT: implicit on purpose
  std::string_view bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  unsigned char operator[](std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }
  // Index of the first "]" or line feed at or after `from` (size() when none).
  std::size_t NextCloseBracketOrNewline(std::size_t from) const;

 private:
  std::string_view bytes_;
  mutable std::size_t memo_from_ = std::string_view::npos;
  mutable std::size_t memo_at_ = 0;
};

// Decides one marker: index is the byte right after it. -1: not syntax, drop the
// marker; k > 0: write a backslash and skip k bytes ahead.
using HandleUnEscapeFunc = std::function<int(const EscapedText& content, std::size_t index)>;

// The characters EscapeContent marks (ASCII only in practice; others are kept apart).
class EscapeCharSet {
 public:
  void Add(char32_t c);
  bool Has(char32_t c) const { return c < 128 ? ascii_.test(c) : HasOther(c); }
  bool AsciiOnly() const { return other_.empty(); }

 private:
  bool HasOther(char32_t c) const;
  std::bitset<128> ascii_;
  std::vector<char32_t> other_;
};

// The detectors of a conversion in priority order, indexed by the byte after the
// marker, so that each marker consults only the detectors that can answer for it.
class DetectorTable {
 public:
  // `triggers`: the bytes the detector can return something other than -1 for;
  // empty means any byte.
  void Add(HandleUnEscapeFunc fn, std::string_view triggers = {});
  const std::vector<std::size_t>& For(unsigned char b) const { return by_byte_[b]; }
  const HandleUnEscapeFunc& at(std::size_t i) const { return fns_[i]; }

 private:
  std::vector<HandleUnEscapeFunc> fns_;
  std::array<std::vector<std::size_t>, 256> by_byte_;
};

std::string EscapeContentWith(std::string_view content, const EscapeCharSet& chars);
std::string UnEscapeContentWith(std::string_view content, const DetectorTable& detectors);
std::string UnEscapeContentWith(std::string_view content,
                                const std::vector<HandleUnEscapeFunc>& detectors);

// The detectors the CommonMark rules register, in their order.
int IsItalicOrBold(const EscapedText& content, std::size_t index);
int IsBlockQuote(const EscapedText& content, std::size_t index);
int IsAtxHeader(const EscapedText& content, std::size_t index);
int IsSetextHeader(const EscapedText& content, std::size_t index);
int IsDivider(const EscapedText& content, std::size_t index);
int IsOrderedList(const EscapedText& content, std::size_t index);
int IsUnorderedList(const EscapedText& content, std::size_t index);
int IsImageOrLink(const EscapedText& content, std::size_t index);
int IsFencedCode(const EscapedText& content, std::size_t index);
int IsInlineCode(const EscapedText& content, std::size_t index);
int IsBackslash(const EscapedText& content, std::size_t index);

// The character after `index` (markers passed over), 0 when none.
char32_t GetNextAsRune(const EscapedText& content, std::size_t index);
// The character before `index` (markers passed over), 0 when none.
char32_t GetPrevAsRune(const EscapedText& content, std::size_t index);

}  // namespace pelto::htmltomarkdown
