/*
 * Table-driven tests for pattern matching, pattern syntax errors and the lexical path helpers,
 * working on strings alone with no file system behind them.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "localfs/internal/glob.h"
#include "localfs/internal/paths.h"

namespace pelto::localfs::internal {
namespace {

TEST(GlobPatternTest, Matches) {
  // The name is matched as a whole, so a row with text left over, such as "abcX" against "a*b*c",
  // expects false.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "anything.txt", true},
      {"*", ".hidden", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"a*b*c", "aXXbYYbc", true},
      {"a*b*c", "abcX", false},
      {"*", "a/b", false},  // never across the separator
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "aäc", true},  // one character, two bytes
      {"a??c", "aäc", false},
      {"[abc]", "b", true},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "a", false},
      {"[!a-c]", "a", false},
      {"[α-ω]", "λ", true},
      {"[\\]]", "]", true},
      {"[\\-a]", "-", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\a", "a", true},
      {"{a,b}", "{a,b}", true},  // no braces
      {"{a,b}", "a", false},
      {"**", "ab", true},  // no recursive wildcard: two stars are one
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::Compile(c.pattern);
    // A fatal check, because p is dereferenced next; the EXPECT below it lets the remaining rows
    // run.
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->Match(c.name), c.match) << c.pattern << " against " << c.name;
  }
}

TEST(GlobPatternTest, MalformedPatterns) {
  // These cover input that ends inside a class or after a backslash, a class closed while still
  // empty, and an unescaped "-" with no start or no end.
  for (const char* bad : {"[", "[a", "[]", "[^]", "a\\", "[a-", "[a-]", "[-a]", "[\\"}) {
    auto p = GlobPattern::Compile(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().Is(kErrBadPattern));
  }
  EXPECT_TRUE(HasMeta("a\\b"));
  EXPECT_FALSE(HasMeta("plain/name.txt"));
}

TEST(PathsTest, LexicalHelpers) {
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a/b/../c/./d/", "a/c/d", "d"},
      {"//x//y", "/x/y", "y"},
      {"../../a", "../../a", "a"},
      {"/../a", "/a", "a"},
      {"name", "name", "name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::CleanPath(c.in), c.clean) << c.in;
    // Base gets the raw input, not the cleaned one, so it has to drop the trailing slash of
    // "a/b/../c/./d/" itself.
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
  EXPECT_EQ(Dir("a/b/c"), "a/b");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a"), ".");
  // The trailing slash leaves an empty last element, so nothing but that slash is removed.
  EXPECT_EQ(Dir("a/b/"), "a/b");
  EXPECT_EQ(Join("a/", "../b"), "b");
  EXPECT_EQ(Join("", "x/"), "x");
  EXPECT_EQ(Join(".", "x"), "x");
}

}  // namespace
}  // namespace pelto::localfs::internal
