/*
 * Finds out which encoding a run of bytes is in and turns those bytes into UTF-8 piece by piece.
 * SniffEncoding tries its sources in a fixed order: byte order mark, Content-Type charset, meta
 * element, then the bytes themselves, with windows-1252 as the last resort. Labels pass through
 * CanonicalEncoding, so an unknown label counts as no label and the next source is tried. The
 * resulting name is what Utf8Decoder is built with; it takes the pieces in stream order through
 * Feed and then needs one Finish, because pending_ carries unfinished bytes from one call to the
 * next.
 */
#include "htmltomarkdown/internal/charset.h"
#include "base/utf8.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <utility>

#include "htmltomarkdown/dom.h"

namespace pelto::htmltomarkdown {

namespace {

// Works on ASCII alone and ignores the locale: bytes from 0x80 up are neither trimmed nor changed,
// so " UTF-8\n" becomes "utf-8" the same way on any system.
std::string LowerTrim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// One row of the lookup table. Labels must be written in lower case without outer spaces, since
// CanonicalEncoding compares them with a lowered, trimmed string. The views point at string
// literals and so stay valid for the whole run.
struct Label {
  std::string_view label;
  std::string_view name;
};
// The labels of the encoding standard that are in common use.
constexpr std::array<Label, 58> kLabels = {{
    {"utf-8", "utf-8"}, {"utf8", "utf-8"}, {"unicode-1-1-utf-8", "utf-8"},
    {"windows-1252", "windows-1252"}, {"cp1252", "windows-1252"}, {"iso-8859-1", "windows-1252"},
    {"iso8859-1", "windows-1252"}, {"latin1", "windows-1252"}, {"l1", "windows-1252"},
    {"ascii", "windows-1252"}, {"us-ascii", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"iso_8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"},
    {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"},
    {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"},
    {"iso-8859-9", "windows-1254"}, {"latin5", "windows-1254"},
    {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
    {"iso-8859-2", "iso-8859-2"}, {"latin2", "iso-8859-2"}, {"iso-8859-3", "iso-8859-3"},
    {"iso-8859-4", "iso-8859-4"}, {"iso-8859-5", "iso-8859-5"}, {"iso-8859-6", "iso-8859-6"},
    {"iso-8859-7", "iso-8859-7"}, {"iso-8859-8", "iso-8859-8"}, {"iso-8859-10", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"}, {"iso-8859-14", "iso-8859-14"},
    {"iso-8859-15", "iso-8859-15"}, {"latin9", "iso-8859-15"}, {"iso-8859-16", "iso-8859-16"},
    {"koi8-r", "koi8-r"}, {"koi8-u", "koi8-u"}, {"ibm866", "ibm866"}, {"cp866", "ibm866"},
    {"macintosh", "macintosh"}, {"mac", "macintosh"},
    {"shift_jis", "shift_jis"}, {"shift-jis", "shift_jis"}, {"sjis", "shift_jis"},
    {"windows-31j", "shift_jis"}, {"euc-jp", "euc-jp"}, {"iso-2022-jp", "iso-2022-jp"},
    {"gbk", "gbk"}, {"gb2312", "gbk"}, {"gb18030", "gb18030"}, {"big5", "big5"},
    {"euc-kr", "euc-kr"}, {"utf-16le", "utf-16le"}, {"utf-16", "utf-16le"},
    {"utf-16be", "utf-16be"},
}};

// WHATWG windows-1252: the C1 range maps to these; the rest is Latin-1.
constexpr std::array<char16_t, 32> k1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The caller must pass a Unicode scalar value, as surrogates are not checked for. U+20AC takes the
// three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, which gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The charset parameter of a Content-Type value.
std::string CharsetParam(std::string_view ct) {
  // Lowering the whole value first makes the search case-blind and means the returned label is
  // lower case too.
  std::string lower = LowerTrim(ct);
  std::size_t p = lower.find("charset");
  // A "charset" that has no '=' after it is passed over and the search goes on behind it, so the
  // word may turn up earlier in the value without hiding the real parameter.
  while (p != std::string::npos) {
    std::size_t i = p + 7;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i < lower.size() && lower[i] == '=') {
      ++i;
      while (i < lower.size() && lower[i] == ' ') ++i;
      char q = (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) ? lower[i] : 0;
      if (q) ++i;
      std::size_t e = i;
      // A quoted value ends at its own kind of quote, an unquoted one at either kind; a semicolon
      // or space ends both. A missing closing quote is tolerated: charset="utf-8 still yields
      // utf-8. The result may be empty.
      while (e < lower.size() && lower[e] != ';' && lower[e] != ' ' && (q == 0 || lower[e] != q) &&
             (q != 0 || (lower[e] != '"' && lower[e] != '\''))) {
        ++e;
      }
      return lower.substr(i, e - i);
    }
    p = lower.find("charset", p + 7);
  }
  return "";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; }

// The encoding declared by a meta element in the first bytes (the standard's prescan,
// reduced to its attribute rules).
std::string PrescanMeta(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Comments are jumped over whole so that a meta element inside one is not believed. If the
    // comment does not end within the given bytes, nothing after it can be judged and the scan
    // gives up.
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) return "";
      i = e + 3;
      continue;
    }
    // The i + 5 bound makes the separator after "meta" readable. Requiring that separator rejects
    // longer names such as "metadata".
    if (s[i] == '<' && i + 5 < s.size() && LowerTrim(s.substr(i + 1, 4)) == "meta" && IsSpace(s[i + 5])) {
      i += 5;
      bool http_equiv = false;
      std::string content, charset;
      while (i < s.size() && s[i] != '>') {
        while (i < s.size() && IsSpace(s[i])) ++i;
        std::size_t ns = i;
        while (i < s.size() && !IsSpace(s[i]) && s[i] != '=' && s[i] != '>') ++i;
        std::string name = LowerTrim(s.substr(ns, i - ns));
        std::string value;
        while (i < s.size() && IsSpace(s[i])) ++i;
        if (i < s.size() && s[i] == '=') {
          ++i;
          while (i < s.size() && IsSpace(s[i])) ++i;
          if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
            char q = s[i++];
            std::size_t e = s.find(q, i);
            // With no closing quote the rest of the input belongs to the value, so no encoding can
            // be read from it.
            if (e == std::string_view::npos) return "";
            value = s.substr(i, e - i);
            i = e + 1;
          } else {
            std::size_t vs = i;
            while (i < s.size() && !IsSpace(s[i]) && s[i] != '>') ++i;
            value = s.substr(vs, i - vs);
          }
        }
        if (name.empty() && (i >= s.size() || s[i] != '>')) ++i;
        // A repeated http-equiv replaces the earlier verdict, while content and charset keep their
        // first non-empty value.
        if (name == "http-equiv") http_equiv = LowerTrim(value) == "content-type";
        else if (name == "content" && content.empty()) content = value;
        else if (name == "charset" && charset.empty()) charset = LowerTrim(value);
      }
      // A charset attribute wins over content, and content counts only next to
      // http-equiv="content-type".
      std::string label = !charset.empty() ? charset : (http_equiv ? CharsetParam(content) : "");
      std::string enc = CanonicalEncoding(label);
      if (!enc.empty()) {
        // The tag was just read as single ASCII bytes, which UTF-16 text would not allow, so such
        // a declaration cannot be true and is taken as UTF-8.
        if (enc == "utf-16le" || enc == "utf-16be") enc = "utf-8";
        return enc;
      }
      // Reached when the element named no known encoding; the scan carries on from its end, so a
      // later meta can still decide.
      continue;
    }
    ++i;
  }
  return "";
}

// Valid UTF-8 apart from a sequence cut at the very end.
bool ValidUtf8Prefix(std::string_view s) {
  if (base::IsValidUtf8(s)) return true;
  // A UTF-8 sequence has at most four bytes, so a cut one leaves at most three at the end. For a
  // text ending in E2 82, dropping one byte still leaves a bare E2, and dropping two leaves a
  // valid prefix.
  for (std::size_t cut = 1; cut <= 3 && cut <= s.size(); ++cut) {
    if (base::IsValidUtf8(s.substr(0, s.size() - cut))) {
      unsigned char lead = static_cast<unsigned char>(s[s.size() - cut]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      // The first dropped byte must be a possible lead byte, and fewer bytes than it calls for
      // must be present. A sequence of full length that failed validation is an error rather than
      // a cut.
      if (lead < 0xC2 || lead > 0xF4 || cut >= need) return false;
      for (std::size_t k = s.size() - cut + 1; k < s.size(); ++k) {
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns the table's name for a label, or an empty string when the label is unknown or empty;
// callers use the empty result as "not declared". For example "Latin1 " gives "windows-1252".
std::string CanonicalEncoding(std::string_view label) {
  std::string l = LowerTrim(label);
  for (const Label& e : kLabels) {
    if (e.label == l) return std::string(e.name);
  }
  return "";
}

Sniffed SniffEncoding(std::string_view head, std::string_view content_type, bool whole_body) {
  // Shortening may split a character at the new end, so the rest is treated as a partial body from
  // here on.
  if (head.size() > 1024) {
    head = head.substr(0, 1024);
    whole_body = false;
  }
  if (head.substr(0, 3) == "\xEF\xBB\xBF") return {.encoding = "utf-8", .bom = 3};
  if (head.substr(0, 2) == "\xFF\xFE") return {.encoding = "utf-16le", .bom = 2};
  if (head.substr(0, 2) == "\xFE\xFF") return {.encoding = "utf-16be", .bom = 2};
  if (std::string enc = CanonicalEncoding(CharsetParam(content_type)); !enc.empty()) return {.encoding = enc, .bom = 0};
  if (std::string enc = PrescanMeta(head); !enc.empty()) return {.encoding = enc, .bom = 0};
  // In a complete body an unfinished last sequence is an error, in a partial one it is expected.
  // The bytes "caf" followed by C3 therefore give windows-1252 when they are the whole body and
  // utf-8 when more may follow.
  if (whole_body ? base::IsValidUtf8(head) : ValidUtf8Prefix(head)) return {.encoding = "utf-8", .bom = 0};
  return {.encoding = "windows-1252", .bom = 0};
}

// The value -1 is what iconv_open returns on failure; here it also means that no descriptor is
// held, which the destructor checks before closing.
struct Utf8Decoder::Impl {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
};

Utf8Decoder::Utf8Decoder(std::string encoding) : encoding_(std::move(encoding)), impl_(std::make_unique<Impl>()) {
  if (encoding_ != "utf-8" && encoding_ != "windows-1252") {
    // CP932 and CP936 are the Windows supersets that web pages mean by these two names; the plain
    // iconv tables lack some of their characters.
    std::string from = encoding_ == "shift_jis" ? "CP932" : encoding_ == "gbk" ? "CP936" : encoding_;
    impl_->cd = iconv_open("UTF-8", from.c_str());
    // If iconv does not know the encoding, the decoder falls back to the hand-written table, so
    // Feed does not reach iconv with an invalid descriptor.
    if (impl_->cd == reinterpret_cast<iconv_t>(-1)) encoding_ = "windows-1252";
  }
}

Utf8Decoder::~Utf8Decoder() {
  if (impl_->cd != reinterpret_cast<iconv_t>(-1)) iconv_close(impl_->cd);
}

// Appends to out and leaves its earlier content alone. Pieces may be cut anywhere, even inside a
// character. For stateful encodings such as iso-2022-jp the shift state lives in the descriptor,
// so one decoder must serve one stream from start to end.
void Utf8Decoder::Feed(std::string_view in, std::string& out) {
  if (encoding_ == "windows-1252") {
    for (unsigned char c : in) {
      if (c < 0x80) out.push_back(static_cast<char>(c));
      else if (c < 0xA0) AppendUtf8(out, k1252High[c - 0x80]);
      else AppendUtf8(out, c);
    }
    return;
  }
  pending_.append(in);
  if (encoding_ == "utf-8") {
    // Keep back a sequence that the next piece may complete.
    std::size_t keep = 0;
    // Walks back over continuation bytes to the last lead byte. With E2 82 at the end, the lead is
    // found at k = 2 but needs three bytes, so two are kept; an ASCII byte at the end needs one
    // and nothing is kept.
    for (std::size_t k = 1; k <= 3 && k <= pending_.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(pending_[pending_.size() - k]);
      if ((c & 0xC0) == 0x80) continue;
      std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > k) keep = k;
      break;
    }
    out += base::ToValidUtf8(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return;
  }
  char buf[8192];
  char* src = pending_.data();
  std::size_t left = pending_.size();
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof(buf);
    std::size_t r = iconv(impl_->cd, &src, &left, &dst, &room);
    // iconv may have written output before it reported an error, so the buffer is emptied before
    // the result is looked at.
    out.append(buf, sizeof(buf) - room);
    if (r != static_cast<std::size_t>(-1)) break;
    // The buffer was full; src and left have already moved on, so the next round continues with
    // fresh room.
    if (errno == E2BIG) continue;
    if (errno == EINVAL) break;  // cut sequence: wait for more
    out += "\xEF\xBF\xBD";       // EILSEQ
    // Stepping over one byte after writing U+FFFD guarantees progress; without it the same bad
    // byte would be met forever.
    ++src;
    --left;
  }
  // src points into pending_, so the string must not change until the loop is done. What is left
  // is the cut sequence that the next piece completes.
  pending_.erase(0, pending_.size() - left);
}

// Call after the last Feed. Bytes still waiting can no longer be completed and become a single
// U+FFFD, however many there are.
void Utf8Decoder::Finish(std::string& out) {
  if (!pending_.empty()) {
    out += "\xEF\xBF\xBD";
    pending_.clear();
  }
}

}  // namespace pelto::htmltomarkdown
