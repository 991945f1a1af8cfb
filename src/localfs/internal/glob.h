// Glob patterns over single path elements: "*" any run of characters, "?" one character,
// neither crossing "/"; "[...]" a class of characters and ranges ("[a-z0-9]"), negated by
// a leading "^" or "!"; a backslash takes the next character literally, inside a class
// too. No braces and no recursive wildcard. A class left open, an empty class, a range
// without its end ("[a-]", "[-a]": escape a literal "-") and a trailing backslash are
// malformed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace pelto::localfs::internal {

inline constexpr base::Sentinel kErrBadPattern{"syntax error in pattern"};

class GlobPattern {
 public:
  // Fails with kErrBadPattern.
  static base::Result<GlobPattern> Compile(std::string_view pattern);
  bool Match(std::string_view name) const;

 private:
  struct Token {
    enum class Kind { kLiteral, kAny, kStar, kClass } kind = Kind::kLiteral;
    std::string literal{};  // one character's bytes
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges{};
  };
  std::vector<Token> tokens_;
};

// Whether the pattern holds anything but plain characters.
bool HasMeta(std::string_view pattern);

// The paths matching `pattern` ("src/*/[a-c]?.txt"), matched element by element against
// the entries of the folders reached so far, sorted by name within each folder. Folders
// that cannot be read are skipped. A malformed pattern fails with kErrBadPattern.
base::Result<std::vector<std::string>> Glob(const base::FileSystem& fs, const std::string& pattern);

}  // namespace pelto::localfs::internal
