// Text converted to Markdown and rendered back by libcmark keeps every character and
// the block structure: escaping adds what CommonMark needs and nothing it would show.
#include <cmark.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "htmltomarkdown/htmltomarkdown.h"
#include "htmltomarkdown/internal/textutils.h"

namespace pelto::htmltomarkdown {
namespace {

// An ampersand passes through unchanged, so the text must not contain one: "&lt;" would be parsed
// as "<". Neither the chosen texts nor the random alphabet has any.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

std::string CmarkToHtml(const std::string& md) {
  char* html = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT);
  // cmark hands over a malloc'd buffer that the caller must free, so it is copied first.
  std::string out(html);
  std::free(html);
  return out;
}

// The element names below body in document order, and the text of the last one.
struct Shape {
  std::vector<std::string> elements;
  std::string text;
  std::string href;
};

// Only elements below body count, since the parser adds html, head and body itself. Input that
// fails to parse gives an empty shape, which matches no entry of kKinds.
Shape ShapeOf(const std::string& html) {
  Shape s;
  auto doc = ParseHTML(html);
  if (!doc) return s;
  Node* body = nullptr;
  for (Node* n : AllNodes((*doc)->root())) {
    if (n->IsElement() && n->data == "body") body = n;
  }
  if (!body) return s;
  Node* last = nullptr;
  for (Node* n : AllNodes(body)) {
    if (n == body || !n->IsElement()) continue;
    s.elements.emplace_back(n->data);
    last = n;
  }
  // Reading the last element alone leaves out the line breaks cmark writes between tags, such as
  // the one between ul and li.
  if (last) {
    for (Node* n : AllNodes(last)) {
      if (n->IsText()) s.text += n->data;
    }
    if (const std::string_view* h = GetAttr(last, "href")) s.href = *h;
  }
  return s;
}

struct Kind {
  std::string name;
  std::string before, after;
  std::vector<std::string> elements;
};

// The innermost element must come last in each list, because ShapeOf takes the text and the
// address from there.
const std::vector<Kind> kKinds = {
    {"paragraph", "<p>", "</p>", {"p"}},
    {"list item", "<ul><li>", "</li></ul>", {"ul", "li"}},
    {"heading", "<h2>", "</h2>", {"h2"}},
    {"link", "<p><a href=\"http://x.org/p\">", "</a></p>", {"p", "a"}},
    {"code", "<p><code>", "</code></p>", {"p", "code"}},
};

// Takes the text through HTML, Markdown and back to HTML in each setting. An unescaped "*a*" in a
// paragraph would yield p and em instead of p alone. The text must have no edge spaces or double
// spaces, as white-space collapse would change them and the exact comparison would fail. A failed
// ASSERT leaves only this function, not the calling test.
void Check(const std::string& text) {
  for (const Kind& k : kKinds) {
    std::string html = k.before + HtmlEscape(text) + k.after;
    auto doc = ParseHTML(html);
    ASSERT_TRUE(doc);
    auto md = ConvertNode((*doc)->root());
    ASSERT_TRUE(md);
    Shape shape = ShapeOf(CmarkToHtml(md->content));
    EXPECT_EQ(shape.elements, k.elements) << k.name << " of " << ::testing::PrintToString(text)
                                          << " as " << ::testing::PrintToString(md->content);
    EXPECT_EQ(shape.text, text) << k.name << " of " << ::testing::PrintToString(text) << " as "
                                << ::testing::PrintToString(md->content);
    if (k.name == "link") {
      EXPECT_EQ(shape.href, "http://x.org/p");
    }
  }
}

TEST(RoundTrip, ChosenTexts) {
  // Some of these only resemble markup: seven hashes are too many for a heading, and eleven digits
  // too many for a list number.
  for (const char* t :
       {"1. Intro", "1) foo", "*a*", "a * b", "snake_case_name", "__init__", "# Title", "#tag",
        "####### x", "- item", "+ item", "---", "- - -", "* * *", "_ _ _", "===", "x [y] z",
        "[a]: /url", "![alt](src)", "[link](http://e.org)", "`word`", "```", "~~~", "``a``",
        "a\\b", "\\", "a\\", "<div>", "<http://e.org>", "a #", "a ##", "a \\#", "#", "*", "+",
        "-", "_", "=", ">", "> quote", "a]b", "[a", "`a", "a`", "`", "\"q\" 'q'", "|a|b|",
        "$x$", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "1.", "12345678901. x", "a\\*b"}) {
    Check(t);
  }
}

// PELTO_ROUNDTRIP_COUNT widens the search when hunting for escaping faults.
int RoundTripCount() {
  const char* env = std::getenv("PELTO_ROUNDTRIP_COUNT");
  // A value that isn't a number becomes 0, and then no random text is tried.
  return env ? std::atoi(env) : 1500;
}

TEST(RoundTrip, RandomTexts) {
  const std::string specials = "\\*_-+.>|$#=[]()!~`\"'<:/{}?@^%,;";
  const std::vector<std::string> words = {"a", "bc", "12", "x9", "\xC3\xA9", "\xE4\xB8\xAD"};
  // The seed is fixed and the raw output is used without a distribution, so the texts repeat from
  // run to run and a larger count begins with the same ones.
  std::mt19937 rng(20261217);
  for (int n = 0; n < RoundTripCount(); ++n) {
    std::string t;
    int len = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) {
      unsigned r = rng() % 10;
      // Of ten draws, five add one to three special characters, three add a word and two add a
      // space. A space is skipped at the start or after another one, which keeps the text within
      // what Check can compare.
      if (r < 5) {
        int run = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < run; ++k) t.push_back(specials[rng() % specials.size()]);
      } else if (r < 8) {
        t += words[rng() % words.size()];
      } else if (!t.empty() && t.back() != ' ') {
        t.push_back(' ');
      }
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();
    // Draws that were all skipped spaces leave nothing to test.
    if (t.empty()) continue;
    Check(t);
    if (::testing::Test::HasFailure()) break;  // one reported text is enough to debug
  }
}

}  // namespace
}  // namespace pelto::htmltomarkdown
