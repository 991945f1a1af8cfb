/*
 * Turns a parsed page into Markdown with a title, website and URL, and supplies the steps a fetch
 * runs around that conversion. The body is first judged as text or binary, then navigation is
 * pruned from the tree, the title is read, the tree is converted and noise lines are dropped from
 * the result. Two fallbacks give plain text instead: one reads it from a tree whose conversion
 * failed, the other scans raw markup when there is no tree. The steps share no state but the tree,
 * which pruning and conversion change in place, so order matters.
 */
#include <cctype>
#include <memory>

#include "base/utf8.h"
#include "htmltomarkdown/internal/commonmark.h"
#include "htmltomarkdown/page.h"
#include "htmltomarkdown/internal/prepare.h"
#include "htmltomarkdown/internal/textutils.h"
#include "htmltomarkdown/url.h"

namespace pelto::htmltomarkdown {

namespace {

bool ElementNamed(const Node* n, std::string_view name) {
  return n && n->IsElement() && n->data == name;
}

// Changes A to Z alone; bytes of multi-byte UTF-8 characters stay as they are, so the result keeps
// the input's length.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Walks root's subtree in document order; `fn` returns false to skip a node's children.
template <typename Fn>
void Walk(Node* root, Fn&& fn) {
  // Climbs back through parent links instead of keeping a stack, so depth costs no memory. The
  // links of n are read after `fn` returns, so a callback must not detach or move the node it is
  // given.
  Node* n = root;
  while (n) {
    bool descend = fn(n);
    if (descend && n->first_child) {
      n = n->first_child;
      continue;
    }
    while (n && n != root && n->next_sibling == nullptr) n = n->parent;
    // Climbing stops at root, so root's own siblings are never visited.
    if (n == nullptr || n == root) break;
    n = n->next_sibling;
  }
}

// Takes the first meta whose `key` attribute equals `value` exactly, letter case included, and
// whose content is not empty. Content of white space alone also ends the search but is trimmed to
// "", which sends GetTitle on to its next source.
std::string GetMetaContent(Node* root, std::string_view key, std::string_view value) {
  std::string result;
  Walk(root, [&](Node* n) {
    if (!result.empty()) return false;
    if (ElementNamed(n, "meta")) {
      const std::string_view* v = GetAttr(n, key);
      if (v && *v == value) {
        const std::string_view* c = GetAttr(n, "content");
        if (c && !c->empty()) result = *c;
      }
    }
    return true;
  });
  return std::string(TrimUnicodeSpace(result));
}

// Joins text nodes with nothing between them, so a word split by inline tags stays one word.
std::string AllText(Node* root) {
  std::string out;
  Walk(root, [&](Node* n) {
    if (n->IsText()) out += n->data;
    return true;
  });
  return out;
}

// An h1 without text is passed over, while one holding just white space ends the search with an
// empty result.
std::string GetFirstH1(Node* root) {
  std::string result;
  bool done = false;
  Walk(root, [&](Node* n) {
    if (done) return false;
    if (ElementNamed(n, "h1")) {
      std::string t = AllText(n);
      if (!t.empty()) {
        result = std::string(TrimUnicodeSpace(t));
        done = true;
        return false;
      }
    }
    return true;
  });
  return result;
}

// Keywords match as substrings of the lower-cased class or id, so "site-header" and "subheader"
// both count through "header".
bool IsNavigationClassOrID(const Node* n) {
  static constexpr std::string_view kKeywords[] = {
      "nav", "menu", "sidebar", "header", "footer", "cookie", "banner", "popup",
      "modal", "advert", "social", "share", "breadcrumb", "pagination", "newsletter", "widget"};
  const std::string_view* cls = GetAttr(n, "class");
  const std::string_view* id = GetAttr(n, "id");
  std::string c = cls ? LowerAscii(*cls) : "";
  std::string i = id ? LowerAscii(*id) : "";
  for (std::string_view k : kKeywords) {
    if (c.find(k) != std::string::npos || i.find(k) != std::string::npos) return true;
  }
  return false;
}

// Text between tags, with the character references a page's prose commonly uses
// decoded; anything else stays as written.
void AppendDecoded(std::string& out, std::string_view s) {
  // The semicolon is part of each name, so "&amp" without one stays as written. Decoded text is
  // not scanned again: "&amp;lt;" becomes "&lt;", not "<".
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"},
      {"nbsp;", "\xC2\xA0"}};
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, amp - i));
    i = amp + 1;
    std::string_view rest = s.substr(i);
    bool done = false;
    for (const auto& [name, text] : kNamed) {
      if (rest.starts_with(name)) {
        out.append(text);
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done && rest.size() > 2 && rest[0] == '#') {
      bool hex = rest[1] == 'x' || rest[1] == 'X';
      std::size_t k = hex ? 2 : 1;
      char32_t cp = 0;
      std::size_t from = k;
      // At most eight digits are read, so even eight hex digits fit the 32 bits of cp. With a
      // ninth digit the check for ';' below fails and the reference stays as written.
      while (k < rest.size() && k < from + 8 && std::isxdigit(static_cast<unsigned char>(rest[k])) &&
             (hex || std::isdigit(static_cast<unsigned char>(rest[k])))) {
        char c = rest[k++];
        int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
      }
      if (k > from && k < rest.size() && rest[k] == ';') {
        bool valid = cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        base::AppendRune(out, valid ? cp : U'\uFFFD');
        // Steps over the digits and the ';'. For "&#x41;", k starts at 2 and stops at 4, cp is 4 *
        // 16 + 1 = 65, and i moves 5 past "#x41;".
        i += k + 1;
        done = true;
      }
    }
    // Writes the ampersand alone; i already stands behind it, so the next round copies what
    // follows as ordinary text.
    if (!done) out.push_back('&');
  }
}

// Where a tag, a comment or a declaration that starts at `lt` ends (one past its '>'),
// or npos when it runs to the end.
std::size_t MarkupEnd(std::string_view s, std::size_t lt) {
  if (s.compare(lt, 4, "<!--") == 0) {
    std::size_t e = s.find("-->", lt + 4);
    return e == std::string_view::npos ? e : e + 3;
  }
  for (std::size_t p = lt + 1; p < s.size(); ++p) {
    if (s[p] == '>') return p + 1;
    // Jumps to the matching quote, so a '>' inside an attribute value does not end the tag. A
    // quote that never closes makes the tag run to the end.
    if (s[p] == '"' || s[p] == '\'') {
      p = s.find(s[p], p + 1);
      if (p == std::string_view::npos) return p;
    }
  }
  return std::string_view::npos;
}

// Needs a letter, "/" and a letter, "!" or "?" after the '<'; in "a < b" the sign therefore stays
// text.
bool IsTagStart(std::string_view s, std::size_t lt) {
  if (lt + 1 >= s.size()) return false;
  char c = s[lt + 1];
  if (c == '/') c = lt + 2 < s.size() ? s[lt + 2] : ' ';
  return std::isalpha(static_cast<unsigned char>(c)) || s[lt + 1] == '!' || s[lt + 1] == '?';
}

// The lower-case name of the start tag at `lt` when it is one of `names`.
std::string_view StartTagNamed(std::string_view s, std::size_t lt,
                               std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // Leaves room for '<', the name and one byte after it, which keeps the read of `after` inside
    // s. That byte must end the name, so "<styled>" is not taken for "style".
    if (s.size() - lt < name.size() + 2) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      same = (s[lt + 1 + k] | 0x20) == name[k];
    }
    char after = s[lt + 1 + name.size()];
    if (same && (after == '>' || after == '/' || std::isspace(static_cast<unsigned char>(after)))) {
      return name;
    }
  }
  return {};
}

// Finds "</name" in any letter case from i.
std::size_t FindClosing(std::string_view s, std::size_t i, std::string_view name) {
  // Gives the position of the "</" itself, so ReadRawPage resumes there and consumes the closing
  // tag like other markup. `name` must be lower case, since only the page's bytes are folded.
  while ((i = s.find("</", i)) != std::string_view::npos) {
    bool same = s.size() - i - 2 >= name.size();
    for (std::size_t k = 0; k < name.size() && same; ++k) same = (s[i + 2 + k] | 0x20) == name[k];
    if (same) return i;
    i += 2;
  }
  return std::string_view::npos;
}

}  // namespace

// Gathers text in `run` and flushes it at each tag as one trimmed piece plus a space, so words on
// two sides of a tag stay apart. The contents of script, style and title elements are stepped over
// and never reach the text.
RawPage ReadRawPage(std::string_view html) {
  RawPage page;
  std::string run;
  auto flush = [&] {
    std::string_view t = TrimUnicodeSpace(run);
    if (!t.empty()) page.text.append(t).push_back(' ');
    run.clear();
  };
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    while (lt != std::string_view::npos && !IsTagStart(html, lt)) lt = html.find('<', lt + 1);
    AppendDecoded(run, html.substr(i, lt == std::string_view::npos ? lt : lt - i));
    if (lt == std::string_view::npos) break;
    flush();
    std::size_t end = MarkupEnd(html, lt);
    // An unfinished tag or comment swallows the rest of the page; the text before it has already
    // been flushed.
    if (end == std::string_view::npos) break;
    i = end;
    std::string_view raw = StartTagNamed(html, lt, {"script", "style", "title"});
    if (raw.empty()) continue;
    std::size_t close = FindClosing(html, i, raw);
    std::string_view inner = html.substr(i, close == std::string_view::npos ? close : close - i);
    // A blank title leaves page.title empty, so a later one can still fill it.
    if (raw == "title" && page.title.empty()) {
      std::string t;
      AppendDecoded(t, inner);
      page.title = std::string(TrimUnicodeSpace(t));
    }
    if (close == std::string_view::npos) break;
    i = close;
  }
  flush();
  page.text = std::string(TrimUnicodeSpace(page.text));
  return page;
}


std::string ExtractWebsite(std::string_view url) {
  if (url.empty()) return "";
  auto u = ParseUrl(url);
  if (!u || u->host.empty()) u = ParseUrl("http://" + std::string(url));
  if (u && !u->host.empty()) return u->Hostname();
  std::size_t slash = url.find('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

// Judges the share of NUL and control bytes in the first 1024 bytes and does not check UTF-8
// sequences. In a full window 51 NULs pass (4.98 %) and 52 are refused (5.08 %). An empty body is
// refused first, which also keeps the division below from a zero size.
bool IsValidUTF8Content(std::string_view body) {
  if (body.empty()) return false;
  std::string_view w = body.substr(0, 1024);
  std::size_t nul = 0, ctl = 0;
  for (unsigned char c : w) {
    if (c == 0) ++nul;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ++ctl;
  }
  double n = static_cast<double>(w.size());
  return !(static_cast<double>(nul) / n > 0.05 || static_cast<double>(ctl) / n > 0.20);
}

void RemoveNavigation(Node* node) {
  static constexpr std::string_view kFurniture[] = {"nav", "header", "footer", "aside", "script", "style",
                                                    "noscript", "iframe", "svg", "button", "input", "form"};
  // These are exempt from the class and id test, so a body with class "has-sidebar" does not take
  // the whole page with it.
  static constexpr std::string_view kKept[] = {"html", "body", "main", "article"};
  std::vector<Node*> stack{node};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->IsElement()) {
      bool furniture = false;
      for (std::string_view f : kFurniture) furniture |= n->data == f;
      bool kept = false;
      for (std::string_view k : kKept) kept |= n->data == k;
      if (furniture || (!kept && IsNavigationClassOrID(n))) {
        // A node without a parent cannot be detached; the walk goes on into its children instead.
        if (n->parent) {
          Detach(n);
          continue;
        }
      }
    }
    // Pushed last to first so that they pop in document order. All siblings are on the stack
    // before one is detached, so a removal does not break the walk.
    for (Node* c = n->last_child; c; c = c->prev_sibling) stack.push_back(c);
  }
}

std::string GetTitle(Node* root) {
  // The document's title is an HTML title, the head's first of all: a <title> inside
  // inline SVG or MathML names a drawing, not the page.
  std::string title, head_title;
  bool found = false, in_head = false;
  Walk(root, [&](Node* n) {
    if (ElementNamed(n, "title") && n->ns.empty() && n->first_child) {
      bool head = false;
      for (const Node* a = n->parent; a && !head; a = a->parent) head = ElementNamed(a, "head");
      (head ? head_title : title) = n->first_child->data;
      found = true;
      in_head |= head;
    }
    return true;
  });
  // Among several titles of one kind the last in document order counts. A blank head title is not
  // replaced by one from outside the head; the search moves on to the meta tags.
  if (found) {
    std::string t(TrimUnicodeSpace(in_head ? head_title : title));
    if (!t.empty()) return t;
  }
  if (auto t = GetMetaContent(root, "property", "og:title"); !t.empty()) return t;
  if (auto t = GetMetaContent(root, "name", "twitter:title"); !t.empty()) return t;
  if (auto t = GetFirstH1(root); !t.empty()) return t;
  std::string d = GetMetaContent(root, "name", "description");
  // Sizes are in bytes: a longer description keeps at most 97, which with the three dots makes
  // 100.
  if (d.size() <= 100) return d;
  // Cut at a character boundary so the title stays valid UTF-8.
  std::size_t cut = 97;
  while (cut > 0 && (static_cast<unsigned char>(d[cut]) & 0xC0) == 0x80) --cut;
  return d.substr(0, cut) + "...";
}

// Trims each text node and joins them with single spaces; blank nodes add nothing, and white space
// inside a node is kept.
std::string GetTextContent(Node* root) {
  std::string out;
  Walk(root, [&](Node* n) {
    if (ElementNamed(n, "script") || ElementNamed(n, "style")) return false;
    if (n->IsText()) {
      std::string_view t = TrimUnicodeSpace(n->data);
      if (!t.empty()) out.append(t).push_back(' ');
    }
    return true;
  });
  return std::string(TrimUnicodeSpace(out));
}

// One phrase anywhere marks the whole line, whatever its length. Phrases must be written in lower
// case, as the line is lowered before the search.
bool IsNoisePattern(std::string_view line) {
  static constexpr std::string_view kPhrases[] = {
      "skip to content", "skip to main", "cookie", "we use cookies", "accept all", "reject all",
      "privacy policy", "terms of service", "subscribe to", "sign up for", "newsletter",
      "advertisement", "sponsored", "loading...", "please wait", "javascript is required",
      "enable javascript"};
  std::string lower = LowerAscii(line);
  for (std::string_view p : kPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string CleanMarkdownContent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int blank = 0;
  bool first = true;
  std::size_t i = 0;
  while (true) {
    std::size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? j : j - i);
    std::string_view t = TrimUnicodeSpace(line);
    bool keep = false;
    std::string_view emit;
    if (!t.empty()) {
      // Lines that are then dropped as noise reset the count as well, so blank lines before and
      // after one are counted apart.
      blank = 0;
      if (!IsNoisePattern(t)) {
        keep = true;
        // Emits the untrimmed line, because indentation and trailing spaces carry meaning in
        // Markdown.
        emit = line;
      }
    } else {
      ++blank;
      // Keeps up to two blank lines in a row, written empty because `emit` stays unset.
      keep = blank <= 2;
    }
    if (keep) {
      if (!first) out.push_back('\n');
      out.append(emit);
      first = false;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return std::string(TrimUnicodeSpace(out));
}

base::Result<CrawlSuccessResult> ConvertNode(Node* root, const std::vector<ConvertOptionFunc>& options) {
  // The title first: the conversion removes <head> and every <meta>.
  std::string title = GetTitle(root);
  Converter conv({WithPlugins({NewBasePlugin(), NewCommonmarkPlugin()})});
  auto md = conv.ConvertNode(root, options);
  // The title is lost with the error, which is why ConvertURL reads its own before calling.
  if (!md) return base::Fail(md.error());
  ConvertOption o = ReadOptions(options);
  CrawlSuccessResult r;
  r.title = std::move(title);
  r.content = std::move(*md);
  r.url = o.url;
  r.crawler = o.crawler;
  // Comes from the domain option and not from the URL, so it is empty when no domain is set.
  r.website = ExtractWebsite(o.domain);
  return r;
}

}  // namespace pelto::htmltomarkdown
