/*
 * Turns wildcard patterns into tokens and walks the file system with them. Compile checks the
 * syntax and yields one token per character, class or run of stars; Match runs those tokens over a
 * name, backing up to the latest star on a mismatch. Glob validates the whole pattern, then
 * GlobInto splits it at the last slash, resolves the folder part by recursion and has GlobIn match
 * the last element against each folder's entries.
 */
#include "localfs/internal/glob.h"

#include "base/utf8.h"
#include "localfs/internal/paths.h"

namespace pelto::localfs::internal {
namespace {

// Never returns 0, so loops that advance by it move on even where no sequence length is found.
std::size_t CharLength(std::string_view s, std::size_t i) {
  std::size_t n = base::Utf8SequenceLength(s, i);
  return n == 0 ? 1 : n;
}

char32_t CharAt(std::string_view s, std::size_t i, std::size_t* len) {
  char32_t c = base::DecodeRune(s, i, len);
  if (*len == 0) *len = 1;
  return c;
}

}  // namespace

// A backslash counts too, since a pattern such as "a\*" must go through Compile to lose its escape
// before it can equal a file name.
bool HasMeta(std::string_view pattern) { return pattern.find_first_of("*?[\\") != std::string_view::npos; }

base::Result<GlobPattern> GlobPattern::Compile(std::string_view p) {
  GlobPattern out;
  const base::Error bad(kErrBadPattern);
  std::size_t i = 0;
  // One character of a class, escapes resolved; "-" and "]" must be escaped here.
  auto class_char = [&](char32_t* c) -> bool {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\' && ++i >= p.size()) return false;
    std::size_t len = 0;
    *c = CharAt(p, i, &len);
    i += len;
    return true;
  };
  while (i < p.size()) {
    Token t;
    switch (p[i]) {
      case '*':
        ++i;
        // The continue goes on with the while loop and drops t, so "a**b" compiles to three
        // tokens.
        if (!out.tokens_.empty() && out.tokens_.back().kind == Token::Kind::kStar) continue;
        t.kind = Token::Kind::kStar;
        break;
      case '?':
        ++i;
        t.kind = Token::Kind::kAny;
        break;
      case '\\':
        if (++i >= p.size()) return base::Fail(bad);
        t.literal = std::string(p.substr(i, CharLength(p, i)));
        i += t.literal.size();
        break;
      case '[': {
        ++i;
        t.kind = Token::Kind::kClass;
        if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
          t.negated = true;
          ++i;
        }
        for (;;) {
          // A "]" closes the class only once a range is stored; in "[]" and "[^]" it reaches
          // class_char, which refuses it.
          if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          char32_t lo = 0;
          if (!class_char(&lo)) return base::Fail(bad);
          // A single character is stored as a range of one: "[a-cx]" gives (a, c) and (x, x).
          char32_t hi = lo;
          if (i < p.size() && p[i] == '-') {
            ++i;
            if (!class_char(&hi)) return base::Fail(bad);
          }
          t.ranges.emplace_back(lo, hi);
        }
        break;
      }
      default:
        t.literal = std::string(p.substr(i, CharLength(p, i)));
        i += t.literal.size();
        break;
    }
    out.tokens_.push_back(std::move(t));
  }
  return out;
}

// Every token but a star takes exactly one character, so only the latest star needs retrying. With
// "*.txt" on "a.txt" the star first takes nothing, "." fails against "a", the star grows to one
// character and ".txt" fits the rest.
bool GlobPattern::Match(std::string_view name) const {
  const std::size_t npos = std::string_view::npos;
  std::size_t ti = 0, ni = 0;
  std::size_t star_ti = npos, star_ni = 0;
  while (ni < name.size()) {
    if (ti < tokens_.size()) {
      const Token& t = tokens_[ti];
      bool ok = false;
      std::size_t len = 0;
      switch (t.kind) {
        case Token::Kind::kStar:
          star_ti = ti++;
          star_ni = ni;
          continue;
        case Token::Kind::kLiteral:
          ok = name.substr(ni, t.literal.size()) == t.literal;
          len = t.literal.size();
          break;
        case Token::Kind::kAny:
          ok = name[ni] != '/';
          len = CharLength(name, ni);
          break;
        case Token::Kind::kClass: {
          char32_t c = CharAt(name, ni, &len);
          bool in = false;
          for (const auto& [lo, hi] : t.ranges) in = in || (lo <= c && c <= hi);
          // The slash test stands apart from the class, so "[^a]" does not match "/" either.
          ok = c != U'/' && in != t.negated;
          break;
        }
      }
      if (ok) {
        ni += len;
        ++ti;
        continue;
      }
    }
    // Let the last star take one more character, if it may.
    if (star_ti == npos || name[star_ni] == '/') return false;
    star_ni += CharLength(name, star_ni);
    ni = star_ni;
    ti = star_ti + 1;
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::kStar) ++ti;
  return ti == tokens_.size();
}

namespace {

void GlobIn(const base::FileSystem& fs, const std::string& dir, const GlobPattern& pattern,
            std::vector<std::string>& out) {
  auto info = fs.Stat(dir);
  if (!info || !info->is_dir) return;
  auto entries = fs.ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (pattern.Match(e.name)) out.push_back(Join(dir, e.name));
  }
}

base::Status GlobInto(const base::FileSystem& fs, const std::string& pattern, std::vector<std::string>& out) {
  if (!HasMeta(pattern)) {
    if (fs.Lstat(pattern)) out.push_back(pattern);
    return base::Ok();
  }
  const std::size_t slash = pattern.rfind('/');
  const std::string_view whole = pattern;
  const std::string_view file = slash == std::string::npos ? whole : whole.substr(slash + 1);
  PELTO_ASSIGN_OR_RETURN(GlobPattern last, GlobPattern::Compile(file));
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : std::string(whole.substr(0, slash));
  if (!HasMeta(dir)) {
    GlobIn(fs, dir, last, out);
    return base::Ok();
  }
  if (dir == pattern) return base::Fail(kErrBadPattern);
  std::vector<std::string> dirs;
  PELTO_TRY(GlobInto(fs, dir, dirs));
  for (const auto& d : dirs) GlobIn(fs, d, last, out);
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::string>> Glob(const base::FileSystem& fs, const std::string& pattern) {
  // The whole pattern is checked first, so a fault in a later element fails even when
  // an earlier one matches nothing.
  PELTO_TRY(GlobPattern::Compile(pattern));
  std::vector<std::string> out;
  PELTO_TRY(GlobInto(fs, pattern, out));
  return out;
}

}  // namespace pelto::localfs::internal
