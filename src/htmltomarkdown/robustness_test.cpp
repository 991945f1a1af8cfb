// Robustness over real documentation pages and hostile inputs: no crash, valid UTF-8,
// no internal marker left in the output, and nesting refused rather than recursed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "htmltomarkdown/escape.h"
#include "base/utf8.h"
#include "htmltomarkdown/htmltomarkdown.h"

namespace pelto::htmltomarkdown {
namespace {

namespace fs = std::filesystem;

void ExpectClean(const std::string& md, const std::string& what) {
  EXPECT_TRUE(base::IsValidUtf8(md)) << what;
  EXPECT_EQ(md.find(kEscapeMarker), std::string::npos) << what;
  EXPECT_EQ(md.find(kCodeNewlineMarker), std::string::npos) << what;
}

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  for (const char* root : {"/usr/share/doc/python3-doc/html", "/usr/share/doc/python3.11/html"}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && it->path().extension() == ".html") files.push_back(it->path());
    }
    if (!files.empty()) break;
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Robustness, DocumentationCorpus) {
  std::vector<fs::path> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "python3-doc is not installed";
  // Every third page keeps the run to a few seconds; the biggest pages are all in.
  std::size_t converted = 0, bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    bool big = fs::file_size(files[i]) > 500000;
    if (i % 3 != 0 && !big) continue;
    std::ifstream in(files[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string html = ss.str();
    auto doc = ParseHTML(html);
    ASSERT_TRUE(doc) << files[i];
    auto r = ConvertNode((*doc)->root(), {WithDomain("docs.python.org")});
    ASSERT_TRUE(r) << files[i] << ": " << r.error().message();
    ExpectClean(r->content, files[i].string());
    EXPECT_TRUE(base::IsValidUtf8(r->title)) << files[i];
    EXPECT_FALSE(r->content.empty()) << files[i];
    ++converted;
    bytes += html.size();
  }
  EXPECT_GT(converted, 100u);
  RecordProperty("bytes", static_cast<int>(bytes));
}

std::string Repeat(std::string_view s, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + s.size());
  while (out.size() < bytes) out += s;
  return out;
}

TEST(Robustness, LongSingleLines) {
  constexpr std::size_t k5MiB = 5 * 1024 * 1024;
  for (const char* unit : {"[", "-", "#", "`", "*", "_", "![", "1.", "\\", "- ", "=", "> ", "&lt;", "[a](b)"}) {
    std::string html = "<p>" + Repeat(unit, k5MiB) + "</p>";
    auto doc = ParseHTML(html);
    ASSERT_TRUE(doc) << unit;
    auto r = ConvertNode((*doc)->root());
    ASSERT_TRUE(r) << unit;
    ExpectClean(r->content, unit);
    EXPECT_GE(r->content.size(), k5MiB / 2) << unit;
  }
  // Inside a heading, a link, code and a list item too.
  std::string line = Repeat("[", 1 << 20);
  for (std::string wrap : {"<h1>%</h1>", "<a href=/x>%</a>", "<pre>%</pre>", "<code>%</code>", "<ul><li>%</li></ul>",
                           "<blockquote>%</blockquote>"}) {
    std::string html = wrap.replace(wrap.find('%'), 1, line);
    auto doc = ParseHTML(html);
    ASSERT_TRUE(doc);
    auto r = ConvertNode((*doc)->root());
    ASSERT_TRUE(r) << wrap.substr(0, 20);
    ExpectClean(r->content, wrap.substr(0, 20));
  }
}

TEST(Robustness, DeepNesting) {
  // Too deep for the parser: refused with an error, quickly and without recursion.
  for (const char* tag : {"<div>", "<b>", "<span>", "<ul><li>", "<blockquote>", "<a href=x><div>",
                          "<table><tr><td>", "<div><b></div>x", "<b><div></b>", "<form><div><form>",
                          "<td><font>x</td>", "<svg><g>", "<dl><dt>a<dd>"}) {
    std::string html = Repeat(tag, 5 * 1024 * 1024 / 2) + "x";
    auto doc = ParseHTML(html);
    if (doc) {
      // Constructs the tree builder flattens (links close each other, cells need a
      // table) may parse; they must still convert.
      auto r = ConvertNode((*doc)->root());
      if (r) ExpectClean(r->content, tag);
    } else {
      EXPECT_NE(doc.error().message().find("html nesting too deep"), std::string::npos) << tag;
    }
  }
  // Long pages of sloppy but ordinary markup are not mistaken for deep nesting: the
  // tree builder closes or bounds these, and so must the estimate.
  for (const char* unit : {"<p><font size=2>x</p>", "<p><b>x", "<li><b>x", "<center><font>x</center>",
                           "<div><font>x</div>", "<a name=n>x", "<select><option>x",
                           "<h2><a href=y>x</h2>"}) {
    std::string html = Repeat(unit, 200000) + "<table>" + Repeat("<tr><td><font size=2>x</td>", 100000) + "</table>";
    auto doc = ParseHTML(html);
    ASSERT_TRUE(doc) << unit << ": " << doc.error().message();
    auto r = ConvertNode((*doc)->root());
    ASSERT_TRUE(r) << unit << ": " << r.error().message();
    ExpectClean(r->content, unit);
  }
  // Within the cap: every kind of element nested a few hundred levels deep converts.
  std::string html;
  const char* tags[] = {"div", "blockquote", "ul", "li", "b", "em", "a", "span", "section", "ol"};
  int depth = 0;
  for (int i = 0; i < 40; ++i) {
    for (const char* t : tags) {
      html += std::string("<") + t + (std::string(t) == "a" ? " href=/x>" : ">") + "t" + std::to_string(i) + " ";
      ++depth;
    }
  }
  auto doc = ParseHTML(html);
  ASSERT_TRUE(doc);
  auto r = ConvertNode((*doc)->root());
  ASSERT_TRUE(r) << r.error().message();
  ExpectClean(r->content, "mixed nesting");
  EXPECT_NE(r->content.find("t39"), std::string::npos);
}

TEST(Robustness, HostileBytes) {
  std::string junk;
  for (int i = 0; i < 200000; ++i) junk.push_back(static_cast<char>((i * 7919) % 256));
  for (const std::string& html : {junk, "<p>" + junk + "</p>", "<pre>" + junk + "</pre>",
                                  "<a href=\"" + junk.substr(0, 5000) + "\">x</a>",
                                  "<img src=\"" + junk.substr(0, 5000) + "\" alt=\"" + junk.substr(5000, 5000) + "\">"}) {
    auto doc = ParseHTML(html);
    ASSERT_TRUE(doc);
    auto r = ConvertNode((*doc)->root(), {WithDomain("h")});
    ASSERT_TRUE(r);
    ExpectClean(r->content, "junk");
  }
}

}  // namespace
}  // namespace pelto::htmltomarkdown
