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

}  // namespace
}  // namespace pelto::htmltomarkdown
