/*
 * Splits a URL reference into its parts, resolves one reference against another and prints the
 * result as text. Parsing cuts off the fragment, then the scheme, query and authority, and what is
 * left is the path. Path and fragment are stored decoded, with the written form kept beside them
 * when the default encoding would differ, so printing can give back the original spelling.
 * Escaping and unescaping share one table of rules that is chosen by the part of the URL being
 * handled.
 */
#include "htmltomarkdown/url.h"

namespace pelto::htmltomarkdown {

namespace {

// Selects which characters may stand unescaped, since the same character can be a separator in one
// part and plain text in another. kZone is used for the whole of a bracketed host.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a digit that IsHex has accepted; other input gives a meaningless number.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides whether a byte must be written as an escape in the given part. Bytes that no rule lets
// through, including blanks, "%", "#" and non-ASCII bytes, end at the final return and are
// escaped.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      // In a host, "/", "?" and "@" match no mode here, leave the switch and are escaped by the
      // final return; the rest of this group was already let through above.
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

// Decodes percent escapes in one pass and gives nullopt as soon as something is malformed or not
// allowed in this part. Decoded bytes are not scanned again, so "%2541" gives "%41" in a path.
std::optional<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" at index 0, 0 + 2 reaches the size 2 and
      // the escape is refused before anything is read past the end.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      // In a host only "%25" and escapes of non-ASCII bytes stand: an escaped ASCII
      // character (":" as "%3a") would print as itself and change what the host means.
      if (mode == Mode::kHost && HexVal(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      // A raw ASCII character that a host would have to escape, such as a blank, makes the host
      // invalid, while raw non-ASCII bytes pass.
      if ((mode == Mode::kHost || mode == Mode::kZone) &&
          static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
        return std::nullopt;
      }
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned so that the shift below gives an index from 0 to 15 for
  // non-ASCII bytes too.
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      // "+" can stand for a blank because a real "+" is written as "%2B" in this mode, so the two
      // stay distinct when decoded.
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Tells whether text as written may be printed unchanged. It is looser than ShouldEscape: "[" or
// "*" in a path passes although Escape would encode it. A "%" passes without a look at its digits,
// which callers check by running Unescape next.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']':
        break;
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts nothing at all, or a colon followed by digits; a colon with no digits also counts.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port and decodes the host, with brackets and port staying in the returned text.
// Hostname strips them later.
std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // In a bracketed host the colons belong to the address, so a port is looked for only after the
    // last "]".
    std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(i + 1))) return std::nullopt;
    auto h = Unescape(host, Mode::kZone);
    return h;
  }
  std::size_t i = host.rfind(':');
  if (i != std::string_view::npos && !ValidOptionalPort(host.substr(i))) return std::nullopt;
  return Unescape(host, Mode::kHost);
}

// The user-info is checked but stored undecoded. "@" is allowed in it because the authority is
// split at its last "@".
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// Joins the two paths and then walks the segments, dropping "." and letting ".." remove the
// segment before it. A ".." with nothing left to remove is ignored. A non-empty join gives a path
// that starts with "/".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // Everything after the base's last slash is replaced: "/a/b" with "../c" joins to "/a/../c",
    // which ends as "/c".
    std::size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // This slash is a guard in front of the output. An absolute path adds its own slash, giving
  // "//c" in the example, and the last step removes the extra one.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    std::size_t k = remaining.find('/');
    found = k != std::string_view::npos;
    elem = found ? remaining.substr(0, k) : remaining;
    remaining = found ? remaining.substr(k + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      std::size_t index = str.rfind('/');
      dst.assign(1, '/');
      // The output is back to the bare guard slash, so the next segment must follow it without
      // another separator.
      if (index == std::string::npos) first = true;
      else dst += str.substr(0, index);
    } else {
      if (!first) dst.push_back('/');
      dst.append(elem);
      first = false;
    }
  }
  // A path that ends in a dot segment names a directory: "/a/b/.." gives "/a/", not "/a".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

namespace {

// Sets both forms of the path together, and leaves the URL untouched when an escape is bad.
bool SetPath(Url& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return false;
  u.path = *path;
  std::string esc = Escape(u.path, Mode::kPath);
  // For "/a%2Fb" the decoded path is "/a/b", which encodes to "/a/b"; the written form differs and
  // is kept, or the escaped slash would turn into a separator.
  u.raw_path = (p == esc) ? "" : std::string(p);
  return true;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    // For "[::1]:8080" the bracket is at index 4, so the three characters after the first one,
    // "::1", are returned.
    std::size_t i = h.find(']');
    if (i != std::string_view::npos) return std::string(h.substr(1, i - 1));
  }
  std::size_t c = h.rfind(':');
  if (c != std::string_view::npos && ValidOptionalPort(h.substr(c))) h = h.substr(0, c);
  return std::string(h);
}

std::string Url::EscapedPath() const {
  // The written form is used only while it still decodes to the current path. Changing path alone
  // therefore takes effect, with the default encoding as the fallback.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // A lone "*" is a complete reference of its own; Escape would turn it into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string Url::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) buf += "//";
      if (has_user) buf += user + "@";
      buf += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += "/";
    // Nothing has been printed yet, so the path opens the text. A colon in its first segment would
    // make that segment read as a scheme, hence the "./" in front: "a:b" is printed as "./a:b".
    if (buf.empty()) {
      std::size_t slash = p.find('/');
      std::string_view seg = std::string_view(p).substr(0, slash);
      if (seg.find(':') != std::string_view::npos) buf += "./";
      // Without an authority a path that starts with "//" would read back as a host;
      // its second slash escaped, it reads back as the same path.
      if (p.starts_with("//")) p.replace(1, 1, "%2F");
    }
    buf += p;
  }
  // force_query keeps a bare "?" that had no text after it, which an empty raw_query could not
  // show.
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf.append(1, '#').append(EscapedFragment());
  return buf;
}

// Starts from a copy of the reference and fills in from this URL what the reference leaves out.
// The branches run from the most complete reference to the least, and the first that applies
// returns.
Url Url::ResolveReference(const Url& ref) const {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  // A reference with its own scheme or authority takes no path from this URL; resolving against an
  // empty reference just cleans its dot segments.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.clear();
    url.has_user = false;
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  // An empty reference, or one with just a fragment, stays on the same document and so inherits
  // the query. The fragment is inherited only when the reference has none.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  // An opaque base has no path to resolve against: "mailto:x" with "#f" gives "mailto:x#f".
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.clear();
    url.has_user = false;
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  url.host = host;
  url.user = user;
  url.has_user = has_user;
  // Joining the escaped forms keeps an encoded slash inside its segment; joined after decoding, it
  // would count as a separator.
  SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

// Cuts the text from the outside in. The fragment goes first, so that "?", ":" or "/" inside it
// has no meaning for the other parts.
std::optional<Url> ParseUrl(std::string_view raw) {
  std::string_view frag;
  std::size_t hash = raw.find('#');
  std::string_view rest = raw;
  if (hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    rest = raw.substr(0, hash);
  }
  Url u;
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (rest.empty()) {
    // fall through to fragment
  } else if (rest == "*") {
    u.path = "*";
  } else {
    // Scheme.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (alpha) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        // A scheme must start with a letter, so the text is treated as having none.
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return std::nullopt;
        u.scheme = std::string(rest.substr(0, i));
        for (char& ch : u.scheme) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        }
        rest = rest.substr(i + 1);
      }
      break;
    }
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
      u.force_query = true;
      rest.remove_suffix(1);
    } else {
      std::size_t q = rest.find('?');
      if (q != std::string_view::npos) {
        u.raw_query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
      }
    }
    if (rest.empty() || rest[0] != '/') {
      if (!u.scheme.empty()) {
        // A scheme not followed by "/" means the rest has no structure to parse, so the path steps
        // are skipped.
        u.opaque = std::string(rest);
        goto fragment;
      }
      std::size_t colon = rest.find(':');
      std::size_t slash = rest.find('/');
      // Without a scheme, a colon in the first segment is ambiguous and refused, as in "1a:b"; in
      // "a/b:c" the slash comes first and it is accepted.
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return std::nullopt;
      }
    }
    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
      std::string_view authority = rest.substr(2);
      std::string_view after;
      std::size_t slash = authority.find('/');
      if (slash != std::string_view::npos) {
        after = authority.substr(slash);
        authority = authority.substr(0, slash);
      }
      std::size_t at = authority.rfind('@');
      std::string_view hostpart = authority;
      if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        if (!ValidUserinfo(userinfo)) return std::nullopt;
        u.user = std::string(userinfo);
        u.has_user = true;
        hostpart = authority.substr(at + 1);
      }
      auto h = ParseHost(hostpart);
      if (!h) return std::nullopt;
      u.host = *h;
      rest = after;
    }
    if (!SetPath(u, rest)) return std::nullopt;
  }
fragment:
  if (hash != std::string_view::npos) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f) return std::nullopt;
    u.fragment = *f;
    std::string esc = Escape(u.fragment, Mode::kFragment);
    u.raw_fragment = (frag == esc) ? "" : std::string(frag);
  }
  return u;
}

}  // namespace pelto::htmltomarkdown
