#include "htmltomarkdown/url.h"

#include <gtest/gtest.h>

namespace pelto::htmltomarkdown {
namespace {

// A URL prints as text that parses back to the same URL; a path that starts with "//"
// and has no host in front of it must not turn into one.
TEST(UrlTest, StringParsesBackToTheSameUrl) {
  struct Case {
    const char* in;
    const char* text;
  };
  const Case cases[] = {
      {"https://user@example.org:8443/a/b?q=1#f", "https://user@example.org:8443/a/b?q=1#f"},
      {"/%2Fa", "/%2Fa"},
      {"/%2Fa b", "/%2Fa%20b"},
      {"/%2F\xff", "/%2F%FF"},
      {"a:b/c", "a:b/c"},
      {"./a:b", "./a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->String(), c.text);
    auto again = ParseUrl(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->String(), u->String());
  }
}

// An escaped ASCII character in a host would print as itself (":" splitting off a port),
// so such a host is refused; "%25" and escaped non-ASCII bytes stand.
TEST(UrlTest, HostEscapes) {
  EXPECT_FALSE(ParseUrl("m://%3a\xff").has_value());
  EXPECT_FALSE(ParseUrl("http://a%2Fb/").has_value());
  auto pct = ParseUrl("http://a%25b/");
  ASSERT_TRUE(pct.has_value());
  EXPECT_EQ(pct->host, "a%b");
  auto utf8 = ParseUrl("http://%C3%A9.example/");
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(utf8->host, "\xC3\xA9.example");
}

}  // namespace
}  // namespace pelto::htmltomarkdown
