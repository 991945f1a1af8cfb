#include "htmltomarkdown/internal/commonmark.h"

#include <gtest/gtest.h>

#include "htmltomarkdown/internal/prepare.h"
#include "htmltomarkdown/testing/test_util.h"

namespace pelto::htmltomarkdown {
namespace {

using testing::Case;
using testing::Md;

std::string TenItems() {
  std::string s = "<ol>";
  for (int i = 1; i <= 10; ++i) s += i == 1 ? "<li>a<br>b</li>" : "<li>x</li>";
  return s + "</ol>";
}

TEST(CommonmarkRules, EdgeCases) {
  const std::vector<Case> cases = {
      {"empty heading writes nothing", "<p>a</p><h2>  </h2><p>b</p>", "a\n\nb"},
      {"empty heading alone", "<h1> </h1>", ""},
      {"heading on one line", "<h2>a\n  b    c</h2>", "## a b c"},
      {"heading ending in hash", "<h1>C#</h1>", "# C\\#"},
      {"inline code with one backtick", "<p><code>a`b</code></p>", "``a`b``"},
      {"inline code starting with a backtick", "<p><code>`a</code></p>", "`` `a ``"},
      {"inline code of white space", "<p>x<code> </code>y</p>", "x` `y"},
      {"code block language lang-", "<pre class=\"x lang-go\">x</pre>", "```go\nx\n```"},
      {"code block language language-", "<pre><code class=\"language-py\">x</code></pre>",
       "```py\nx\n```"},
      {"code block with five backticks", "<pre>a`````b</pre>", "``````\na`````b\n``````"},
      {"code block trailing line feed", "<pre>x\n</pre>", "```\nx\n```"},
      {"blank lines in a code block", "<pre>a\n\n\nb</pre>", "```\na\n\n\nb\n```"},
      {"code block in a list item", "<ul><li>x<pre>a\n\nb</pre></li></ul>",
       "- x\n  \n  ```\n  a\n  \n  b\n  ```"},
      {"code text skips script and breaks at br", "<pre>a<br>b<script>s</script></pre>",
       "```\na\nb\n```"},
      {"ordered list start 3", "<ol start=\"3\"><li>a</li><li>b</li></ol>", "3. a\n4. b"},
      {"ordered list start x", "<ol start=\"x\"><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"ten items padded", TenItems(),
       "01. a  \n    b\n02. x\n03. x\n04. x\n05. x\n06. x\n07. x\n08. x\n09. x\n10. x"},
      {"negative start", "<ol start=\"-1\"><li>a</li><li>b</li></ol>", "-1. a\n0. b"},
      // Starts at the 64-bit limits number on past them instead of wrapping around.
      {"start at the largest 64-bit number",
       "<ol start=\"9223372036854775807\"><li>a</li><li>b</li></ol>",
       "9223372036854775807. a\n9223372036854775808. b"},
      {"start at the smallest 64-bit number",
       "<ol start=\"-9223372036854775808\"><li>a</li><li>b</li></ol>",
       "-9223372036854775808. a\n-9223372036854775807. b"},
      {"start past the 64-bit range counts from 1",
       "<ol start=\"9223372036854775808\"><li>a</li></ol>", "1. a"},
      {"white space between items", "<ul>\n  <li>a</li>\n  \n<li>b</li>\n</ul>", "- a\n- b"},
      {"link without href, no domain", "<p><a>text</a></p>", "[text]()"},
      {"link without text", "<p><a href=\"/p\"></a></p>", "[](/p)"},
      {"spaces outside the brackets", "<p>a<a href=\"/p\"> x </a>b</p>", "a [x](/p) b"},
      {"closing bracket in link text", "<p><a href=\"/p\">a]b</a></p>", "[a\\]b](/p)"},
      {"opening bracket in link text", "<p><a href=\"/p\">a[b</a></p>", "[a\\[b](/p)"},
      {"link title quotes", "<p><a href=\"/p\" title='say \"hi\"'>x</a></p>", "[x](/p 'say \"hi\"')"},
      {"image without src", "<p>a<img alt=\"x\">b</p>", "ab"},
      {"image alt brackets", "<p><img src=\"i.png\" alt=\"a [b] \\[c]\" title=\"t\"></p>",
       "![a \\[b\\] \\[c\\]](i.png \"t\")"},
      {"block quote of two paragraphs", "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n> \n> b"},
      {"br in a paragraph", "<p>a<br>b</p>", "a  \nb"},
      {"emphasis on every line", "<p><b>a<br>b</b></p>", "**a**  \n**b**"},
      {"thematic break", "<p>a</p><hr><p>b</p>", "a\n\n* * *\n\nb"},
      {"nested list", "<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n  \n  - b"},
      {"item that would read as a thematic break", "<ul><li>--</li><li>- -</li></ul>", "- \\--\n- \\- -"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md(c.html), c.want) << c.name;
}

std::string WithConfig(std::string_view html, CommonmarkSetter setter) {
  Converter conv({WithPlugins({NewBasePlugin(), NewCommonmarkPlugin({std::move(setter)})})});
  auto r = conv.ConvertString(html);
  return r ? *r : "ERROR: " + r.error().message();
}

TEST(CommonmarkRules, Configuration) {
  auto setext = [](CommonmarkConfig& c) { c.heading_style = "setext"; };
  EXPECT_EQ(WithConfig("<h1>ab</h1><h3>c</h3>", setext), "ab\n===\n\n### c");
  EXPECT_EQ(WithConfig("<h2>a#b</h2>", setext), "a#b\n---");
  EXPECT_EQ(WithConfig("<p><a href=\"/x\">t</a></p>",
                       [](CommonmarkConfig& c) { c.link_style = "referenced_index"; }),
            "t");
  EXPECT_EQ(WithConfig("<p><a>t</a></p>", [](CommonmarkConfig& c) { c.link_empty_href_behavior = "skip"; }),
            "t");
  EXPECT_EQ(WithConfig("<ul><li>a</li></ul><ul><li>b</li></ul>",
                       [](CommonmarkConfig& c) { c.disable_list_end_comment = true; }),
            "- a\n\n- b");
  EXPECT_EQ(WithConfig("<p>a</p>", [](CommonmarkConfig& c) { c.em_delimiter = "x"; }),
            "ERROR: error while initializing \"commonmark\" plugin: invalid value for "
            "EmDelimiter:\"x\" must be exactly 1 character of \"*\" or \"_\"");
  EXPECT_EQ(WithConfig("<p>a</p>", [](CommonmarkConfig& c) { c.link_style = "ref"; }),
            "ERROR: error while initializing \"commonmark\" plugin: invalid value for "
            "LinkStyle:\"ref\" must be one of \"inlined\", \"referenced_index\" or "
            "\"referenced_short\"");
  // Validation counts characters only.
  EXPECT_EQ(WithConfig("<p><i>a</i></p>", [](CommonmarkConfig& c) { c.em_delimiter = "_"; }), "_a_");
}

}  // namespace
}  // namespace pelto::htmltomarkdown
