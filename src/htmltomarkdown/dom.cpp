#include "htmltomarkdown/dom.h"
#include "base/utf8.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace pelto::htmltomarkdown {

Document::Document() { root_ = NewNode(NodeType::kDocument, ""); }

Node* Document::NewNode(NodeType type, std::string data) {
  Node& n = nodes_.emplace_back();
  n.type = type;
  n.data = std::move(data);
  n.doc = this;
  return &n;
}

Node* Document::NewElement(std::string_view name) {
  Node* n = NewNode(NodeType::kElement, std::string(name));
  n->atom = static_cast<int>(gumbo_tag_enum(n->data.c_str()));
  return n;
}

// ---------------------------------------------------------------------------
// Tree edits

void InsertBefore(Node* parent, Node* child, Node* ref) {
  if (ref == nullptr) {
    AppendChild(parent, child);
    return;
  }
  child->parent = parent;
  child->next_sibling = ref;
  child->prev_sibling = ref->prev_sibling;
  if (ref->prev_sibling) ref->prev_sibling->next_sibling = child;
  else parent->first_child = child;
  ref->prev_sibling = child;
}

void AppendChild(Node* parent, Node* child) {
  child->parent = parent;
  child->prev_sibling = parent->last_child;
  child->next_sibling = nullptr;
  if (parent->last_child) parent->last_child->next_sibling = child;
  else parent->first_child = child;
  parent->last_child = child;
}

void InsertAfter(Node* node, Node* new_sibling) {
  InsertBefore(node->parent, new_sibling, node->next_sibling);
}

void Detach(Node* n) {
  Node* p = n->parent;
  if (p == nullptr) return;
  if (n->prev_sibling) n->prev_sibling->next_sibling = n->next_sibling;
  else p->first_child = n->next_sibling;
  if (n->next_sibling) n->next_sibling->prev_sibling = n->prev_sibling;
  else p->last_child = n->prev_sibling;
  n->parent = n->prev_sibling = n->next_sibling = nullptr;
}

void Wrap(Node* node, Node* wrapper) {
  if (node->parent) {
    InsertBefore(node->parent, wrapper, node);
    Detach(node);
  }
  AppendChild(wrapper, node);
}

void Unwrap(Node* node) {
  Node* p = node->parent;
  if (p == nullptr) return;
  while (Node* c = node->first_child) {
    Detach(c);
    InsertBefore(p, c, node);
  }
  Detach(node);
}

// ---------------------------------------------------------------------------
// Reading

std::string_view NodeName(const Node* n) {
  if (n == nullptr) return "";
  switch (n->type) {
    case NodeType::kText: return "#text";
    case NodeType::kComment: return "#comment";
    case NodeType::kDocument: return "#document";
    case NodeType::kError: return "#error";
    case NodeType::kElement:
    case NodeType::kDoctype: return n->data;
  }
  return "";
}

namespace {
template <std::size_t N>
bool InList(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}
constexpr std::array<std::string_view, 33> kBlockNames = {
    "address", "article", "aside", "blockquote", "details", "dialog", "dd", "div", "dl",
    "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4",
    "h5", "h6", "header", "hgroup", "hr", "li", "main", "nav", "ol", "p", "pre",
    "section", "table", "ul"};
constexpr std::array<std::string_view, 15> kVoidNames = {
    "area", "base", "br", "col", "command", "embed", "hr", "img",
    "input", "keygen", "link", "meta", "param", "track", "wbr"};
}  // namespace

bool IsBlockName(std::string_view name) { return InList(kBlockNames, name); }
bool IsVoidName(std::string_view name) { return InList(kVoidNames, name); }

const std::string* GetAttr(const Node* n, std::string_view key) {
  for (const Attribute& a : n->attr) {
    if (a.key == key) return &a.val;
  }
  return nullptr;
}

Attribute* FindAttr(Node* n, std::string_view key) {
  for (Attribute& a : n->attr) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

Node* NextNeighbourSkipChildren(Node* n) {
  for (Node* cur = n; cur != nullptr; cur = cur->parent) {
    if (cur->next_sibling) return cur->next_sibling;
  }
  return nullptr;
}

Node* NextNeighbour(Node* n) {
  if (n == nullptr) return nullptr;
  if (n->first_child) return n->first_child;
  return NextNeighbourSkipChildren(n);
}

Node* PrevNeighbourSkipChildren(Node* n) {
  for (Node* cur = n; cur != nullptr; cur = cur->parent) {
    if (cur->prev_sibling) return cur->prev_sibling;
  }
  return nullptr;
}

Node* PrevNeighbour(Node* n) {
  if (n == nullptr) return nullptr;
  if (n->first_child) return n->first_child;
  return PrevNeighbourSkipChildren(n);
}

Node* NextNeighbourElement(Node* n) {
  if (n == nullptr) return nullptr;
  for (Node* c = n->first_child; c; c = c->next_sibling) {
    if (c->IsElement()) return c;
  }
  for (Node* cur = n; cur != nullptr; cur = cur->parent) {
    for (Node* s = cur->next_sibling; s; s = s->next_sibling) {
      if (s->IsElement()) return s;
    }
  }
  return nullptr;
}

std::vector<Node*> AllNodes(Node* root) {
  std::vector<Node*> out;
  if (root == nullptr) return out;
  Node* n = root;
  while (n) {
    out.push_back(n);
    if (n->first_child) {
      n = n->first_child;
      continue;
    }
    while (n && n != root && n->next_sibling == nullptr) n = n->parent;
    if (n == nullptr || n == root) break;
    n = n->next_sibling;
  }
  return out;
}

std::vector<Node*> Children(Node* n) {
  std::vector<Node*> out;
  for (Node* c = n->first_child; c; c = c->next_sibling) out.push_back(c);
  return out;
}

// ---------------------------------------------------------------------------
// UTF-8

// ---------------------------------------------------------------------------
// Parsing

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool StartsWithFold(std::string_view s, std::size_t i, std::string_view prefix) {
  if (s.size() - i < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (Lower(s[i + k]) != prefix[k]) return false;
  }
  return true;
}

// Finds "</name" (any case) from i; npos when absent.
std::size_t FindEndTag(std::string_view s, std::size_t i, std::string_view name) {
  while ((i = s.find("</", i)) != std::string_view::npos) {
    if (StartsWithFold(s, i + 2, name)) return i;
    i += 2;
  }
  return std::string_view::npos;
}

constexpr std::array<std::string_view, 20> kVoid = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link",
    "meta", "param", "source", "track", "wbr", "basefont", "bgsound", "frame", "command",
    "image"};
constexpr std::array<std::string_view, 3> kNotCounted = {"html", "head", "body"};
constexpr std::array<std::string_view, 9> kRawText = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
    "noscript"};
// Formatting elements: closed by something else, the tree builder opens them again
// before the next text (at most three alike), and their own end tag closes only what
// holds nothing but formatting (the rest is the adoption agency's business).
constexpr std::array<std::string_view, 14> kFormatting = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
    "tt", "u"};
// Elements that end the search for an open p, li or cell, and stop re-opening.
constexpr std::array<std::string_view, 13> kScope = {
    "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
    "button", "svg", "math", "select"};
// Start tags that close an open p.
constexpr std::array<std::string_view, 35> kClosesP = {
    "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
    "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu",
    "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
    "listing", "form", "table", "li"};

struct Open {
  std::string name;
  std::string attrs;  // raw attribute text, for telling formatting elements apart
};

// Estimates how deep the parser's stack of open elements will grow, without building
// anything. The HTML parser spends time proportional to that depth on every tag, so
// refusing documents whose estimate passes the cap keeps parsing linear. The estimate
// follows the tree builder's main rules (void elements, implied end tags of p, li, dd,
// dt, cells and rows, raw text, self-closing foreign elements, end tags closing up to
// their match, formatting elements re-opened before text) and errs upwards.
class NestingEstimate {
 public:
  explicit NestingEstimate(int cap) : cap_(cap) {}

  bool Start(const std::string& name, std::string_view attrs, bool self_closing) {
    if (InList(kVoid, name) || InList(kNotCounted, name)) return true;
    if (self_closing && foreign_ > 0) return true;
    // Table parts outside a table are dropped by the tree builder.
    static constexpr std::array<std::string_view, 9> kTableParts = {
        "td", "th", "tr", "tbody", "thead", "tfoot", "caption", "colgroup", "col"};
    if (InList(kTableParts, name) && Find("table", {}) == npos) return true;
    if (InList(kClosesP, name)) CloseIn("p", kScope, true);
    if (name == "li") CloseIn("li", {"ul", "ol"}, true);
    if (name == "dd" || name == "dt") {
      CloseIn("dd", {"dl"}, true);
      CloseIn("dt", {"dl"}, true);
    }
    if (name == "td" || name == "th") {
      CloseIn("td", {"tr", "table"}, false);
      CloseIn("th", {"tr", "table"}, false);
    }
    if (name == "tr") CloseIn("tr", {"table", "tbody", "thead", "tfoot"}, false);
    if (name == "tbody" || name == "thead" || name == "tfoot") {
      for (const char* t : {"tbody", "thead", "tfoot"}) CloseIn(t, {"table"}, false);
    }
    if (name == "option" || name == "optgroup") CloseIn("option", {"select"}, false);
    if (name == "button" || name == "select") CloseIn(name, {}, false);
    if (name == "form" && Find("form", {}) != npos) return true;  // ignored while one is open
    if (name == "a" || name == "nobr") {
      std::size_t k = Find(name, {});
      bool formatting_only = k != npos;
      for (std::size_t j = k + 1; formatting_only && j < stack_.size(); ++j) {
        formatting_only = InList(kFormatting, stack_[j].name);
      }
      if (formatting_only) PopTo(k, false);
    }
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && !stack_.empty()) {
      const std::string& top = stack_.back().name;
      if (top.size() == 2 && top[0] == 'h' && top[1] >= '1' && top[1] <= '6') stack_.pop_back();
    }
    bool block = InList(kClosesP, name) || name == "dd" || name == "dt" || InList(kTableParts, name);
    if (!block && !Reconstruct()) return false;
    if (name == "svg" || name == "math") ++foreign_;
    stack_.push_back({name, InList(kFormatting, name) ? std::string(attrs) : std::string()});
    return static_cast<int>(stack_.size()) <= cap_;
  }

  void End(const std::string& name) {
    std::size_t k = Find(name, {});
    if (k == npos) {
      // An end tag without its element: a stray formatting end tag just drops its entry.
      auto it = std::find_if(reopen_.begin(), reopen_.end(), [&](const Open& o) { return o.name == name; });
      if (it != reopen_.end()) reopen_.erase(it);
      return;
    }
    if (InList(kFormatting, name)) {
      for (std::size_t j = k + 1; j < stack_.size(); ++j) {
        if (!InList(kFormatting, stack_[j].name)) return;  // left to the adoption agency
      }
    }
    PopTo(k, !(name == "td" || name == "th" || name == "caption" || name == "table"));
  }

  // Text: formatting elements closed earlier open again.
  bool Text() { return Reconstruct(); }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  template <typename Stops>
  std::size_t FindIn(std::string_view name, const Stops& stops) const {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].name == name) return k;
      for (std::string_view s : stops) {
        if (stack_[k].name == s) return npos;
      }
    }
    return npos;
  }
  std::size_t Find(std::string_view name, std::initializer_list<std::string_view> stops) const {
    return FindIn(name, stops);
  }
  template <typename Stops>
  void CloseIn(std::string_view name, const Stops& stops, bool reopen) {
    std::size_t k = FindIn(name, stops);
    if (k != npos) PopTo(k, reopen);
  }
  void CloseIn(std::string_view name, std::initializer_list<std::string_view> stops, bool reopen) {
    std::size_t k = FindIn(name, stops);
    if (k != npos) PopTo(k, reopen);
  }

  void PopTo(std::size_t k, bool reopen) {
    for (std::size_t j = k; j < stack_.size(); ++j) {
      const Open& o = stack_[j];
      if (o.name == "svg" || o.name == "math") --foreign_;
      if (InList(kScope, o.name) && j > k) reopen = false;
      if (reopen && j > k && InList(kFormatting, o.name)) AddReopen(o);
    }
    stack_.resize(k);
  }

  void AddReopen(const Open& o) {
    int alike = 0;
    for (const Open& r : reopen_) alike += (r.name == o.name && r.attrs == o.attrs) ? 1 : 0;
    if (alike < 3) reopen_.push_back(o);
  }

  bool Reconstruct() {
    if (reopen_.empty()) return true;
    for (Open& r : reopen_) stack_.push_back(std::move(r));
    reopen_.clear();
    return static_cast<int>(stack_.size()) <= cap_;
  }

  int cap_;
  int foreign_ = 0;
  std::vector<Open> stack_;
  std::vector<Open> reopen_;
};

bool NestingWithinCap(std::string_view s, int cap) {
  NestingEstimate est(cap);
  std::size_t i = 0;
  std::size_t text_from = 0;
  std::string name;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    for (std::size_t k = text_from; k < i; ++k) {
      char c = s[k];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
        if (!est.Text()) return false;
        break;
      }
    }
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", i + 2);
      if (e == std::string_view::npos) return true;
      i = text_from = e + 3;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      std::size_t e = s.find('>', i);
      if (e == std::string_view::npos) return true;
      i = text_from = e + 1;
      continue;
    }
    bool end = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t p = i + (end ? 2 : 1);
    if (p >= s.size() || !IsAsciiAlpha(s[p])) {
      i = p;
      continue;
    }
    name.clear();
    while (p < s.size() && s[p] != '>' && s[p] != '/' && s[p] != ' ' && s[p] != '\t' &&
           s[p] != '\n' && s[p] != '\r' && s[p] != '\f') {
      name.push_back(Lower(s[p]));
      ++p;
    }
    // Attributes: quoted values may hold '>'.
    std::size_t attrs_from = p;
    bool self_closing = false;
    while (p < s.size() && s[p] != '>') {
      char c = s[p];
      if (c == '"' || c == '\'') {
        std::size_t q = s.find(c, p + 1);
        if (q == std::string_view::npos) return true;
        p = q + 1;
        self_closing = false;
        continue;
      }
      self_closing = (c == '/') || (self_closing && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'));
      ++p;
    }
    if (p >= s.size()) return true;
    std::string_view attrs = s.substr(attrs_from, p - attrs_from);
    i = text_from = p + 1;
    if (end) {
      est.End(name);
      continue;
    }
    if (name == "plaintext") return true;
    if (!est.Start(name, attrs, self_closing)) return false;
    if (InList(kRawText, name)) {
      std::size_t e = FindEndTag(s, i, name);
      if (e == std::string_view::npos) return true;
      est.End(name);
      i = text_from = e;
      // Skip the end tag itself so it is not counted twice.
      std::size_t gt = s.find('>', e);
      if (gt == std::string_view::npos) return true;
      i = text_from = gt + 1;
    }
  }
  return true;
}

std::string TagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) c = Lower(c);
  return name;
}

const char* NamespaceName(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return "svg";
    case GUMBO_NAMESPACE_MATHML: return "math";
    default: return "";
  }
}

}  // namespace

base::Result<std::unique_ptr<Document>> ParseHTML(std::string_view html) {
  std::string repaired;
  std::string_view text = html;
  if (!base::IsValidUtf8(html)) {
    repaired = base::ToValidUtf8(html);
    text = repaired;
  }
  if (!NestingWithinCap(text, kMaxParseDepth)) {
    return base::Fail(base::Error::Wrap(fmt::format("{}: more than {} levels", kErrTooDeep.text, kMaxParseDepth),
                                        kErrTooDeep));
  }
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, text.data(), text.size());
  if (out == nullptr) return base::Fail("html parser failed");
  auto doc = std::make_unique<Document>();
  Node* root = doc->root();
  const GumboDocument& gd = out->document->v.document;
  if (gd.has_doctype) AppendChild(root, doc->NewNode(NodeType::kDoctype, gd.name));

  // Iterative copy: (gumbo node, parent in our tree).
  std::vector<std::pair<const GumboNode*, Node*>> stack;
  for (unsigned k = gd.children.length; k-- > 0;) {
    stack.emplace_back(static_cast<const GumboNode*>(gd.children.data[k]), root);
  }
  while (!stack.empty()) {
    auto [g, parent] = stack.back();
    stack.pop_back();
    Node* n = nullptr;
    switch (g->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        n = doc->NewText(g->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
        n = doc->NewComment(g->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = g->v.element;
        n = doc->NewNode(NodeType::kElement, TagName(el));
        n->atom = static_cast<int>(el.tag);
        n->ns = NamespaceName(el.tag_namespace);
        n->attr.reserve(el.attributes.length);
        for (unsigned a = 0; a < el.attributes.length; ++a) {
          const auto* at = static_cast<const GumboAttribute*>(el.attributes.data[a]);
          const char* ans = "";
          if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK) ans = "xlink";
          else if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XML) ans = "xml";
          else if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XMLNS) ans = "xmlns";
          n->attr.push_back({ans, at->name, at->value});
        }
        for (unsigned k = el.children.length; k-- > 0;) {
          stack.emplace_back(static_cast<const GumboNode*>(el.children.data[k]), n);
        }
        break;
      }
      default:
        break;
    }
    if (n) AppendChild(parent, n);
  }
  gumbo_destroy_output(&options, out);
  return doc;
}

}  // namespace pelto::htmltomarkdown
