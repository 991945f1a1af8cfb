// Key-shaped path segments and credentials taken out of URLs before they reach a log or an
// error text.
#include <algorithm>
#include <string>
#include <string_view>

#include "net/http.h"

namespace pelto::net {
namespace {

bool IsKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool HasLetterAndDigit(std::string_view s) {
  bool letter = false, digit = false;
  for (char c : s) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

bool IsUuidShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// A segment that reads as a credential wherever it stands: a UUID, or an opaque run of
// letters and digits (a piece between "-" and "_" of 16 bytes or more, or 32 bytes in
// all). Model names ("claude-3-5-sonnet-20241022") and dates are made of short pieces.
bool LooksLikeKey(std::string_view seg) {
  if (IsUuidShaped(seg)) return true;
  if (seg.size() < 16 || !std::all_of(seg.begin(), seg.end(), IsKeyByte)) return false;
  if (seg.size() >= 32 && HasLetterAndDigit(seg)) return true;
  std::size_t start = 0;
  while (start < seg.size()) {
    std::size_t end = seg.find_first_of("-_", start);
    if (end == std::string_view::npos) end = seg.size();
    std::string_view piece = seg.substr(start, end - start);
    if (piece.size() >= 16 && HasLetterAndDigit(piece)) return true;
    start = end + 1;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string RedactPathKeys(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::string previous;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    bool key = false;
    if (!seg.empty()) {
      // Node providers put the key right after the version ("/v2/<key>", "/v3/<key>");
      // after "key" or "token" anything is the key.
      if (previous == "key" || previous == "keys" || previous == "apikey" || previous == "api-key" ||
          previous == "api_key" || previous == "token") {
        key = true;
      } else if (previous == "v2" || previous == "v3") {
        key = seg.size() >= 8 && std::all_of(seg.begin(), seg.end(), IsKeyByte) && HasLetterAndDigit(seg);
      }
      key = key || LooksLikeKey(seg);
    }
    out.append(key ? std::string_view("[REDACTED]") : seg);
    previous = Lower(seg);
    if (slash == path.size()) break;
    out.push_back('/');
    i = slash + 1;
  }
  return out;
}

std::string RedactUrl(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  out.append(RedactPathKeys(rest));
  return out;
}

}  // namespace pelto::net
