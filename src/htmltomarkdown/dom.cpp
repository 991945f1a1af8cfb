#include "htmltomarkdown/dom.h"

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

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
std::size_t ValidSeqLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 1 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 1 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}
}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t k = ValidSeqLen(s, i);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t k = ValidSeqLen(s, i);
    if (k == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, k);
      i += k;
    }
  }
  return out;
}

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

constexpr std::array<std::string_view, 20> kNoPushVoid = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link",
    "meta", "param", "source", "track", "wbr", "basefont", "bgsound", "frame", "command",
    "image"};
// Elements whose end tag may be left out: they never stack on their own kind.
constexpr std::array<std::string_view, 22> kNoPushOptional = {
    "html", "head", "body", "p", "li", "dd", "dt", "option", "optgroup", "tr", "td",
    "th", "tbody", "thead", "tfoot", "colgroup", "caption", "rb", "rt", "rtc", "rp",
    "menuitem"};
constexpr std::array<std::string_view, 9> kRawText = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
    "noscript"};
// Elements that close an open element of their own kind when they start.
constexpr std::array<std::string_view, 3> kSelfClosing = {"button", "select", "form"};
// Formatting elements: the tree builder's adoption agency may keep blocks open across
// their end tags, so they close only what holds nothing but formatting.
constexpr std::array<std::string_view, 14> kFormatting = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
    "tt", "u"};

// Estimates how deep the parser's stack of open elements will grow, without building
// anything. The HTML parser spends time proportional to that depth on every tag, so
// refusing documents whose estimate passes the cap keeps parsing linear. The estimate
// follows the tree builder's main rules (void elements, optional end tags, raw text,
// self-closing foreign elements, end tags closing up to their match) and errs upwards.
bool NestingWithinCap(std::string_view s, int cap) {
  std::vector<std::string> stack;
  int foreign = 0;  // open svg/math elements
  std::size_t i = 0;
  std::string name;
  // Formatting elements closed by something else: the tree builder opens them again
  // before the next text (its "reconstruction"), so they count again there.
  std::vector<std::string> reopen;
  auto pop_to = [&](std::string_view n) {
    bool formatting_only = InList(kFormatting, n);
    for (std::size_t k = stack.size(); k-- > 0;) {
      if (stack[k] != n && formatting_only && !InList(kFormatting, stack[k])) return false;
      if (stack[k] == n) {
        for (std::size_t j = k; j < stack.size(); ++j) {
          if (stack[j] == "svg" || stack[j] == "math") --foreign;
          if (j > k && InList(kFormatting, stack[j]) && reopen.size() < 64) reopen.push_back(stack[j]);
        }
        stack.resize(k);
        return true;
      }
    }
    return false;
  };
  auto reconstruct = [&]() {
    for (auto& r : reopen) stack.push_back(std::move(r));
    reopen.clear();
    return static_cast<int>(stack.size()) <= cap;
  };
  std::size_t text_from = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (!reopen.empty()) {
      for (std::size_t k = text_from; k < i; ++k) {
        char c = s[k];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
          if (!reconstruct()) return false;
          break;
        }
      }
    }
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", i + 2);
      if (e == std::string_view::npos) return true;
      i = e + 3;
      text_from = i;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      std::size_t e = s.find('>', i);
      if (e == std::string_view::npos) return true;
      i = e + 1;
      text_from = i;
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
    bool self_closing = false;
    while (p < s.size() && s[p] != '>') {
      char c = s[p];
      if (c == '"' || c == '\'') {
        std::size_t q = s.find(c, p + 1);
        if (q == std::string_view::npos) return true;
        p = q + 1;
        continue;
      }
      self_closing = (c == '/');
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '/') {
        self_closing = false;
      }
      ++p;
    }
    if (p >= s.size()) return true;
    i = p + 1;
    text_from = i;
    if (end) {
      if (!pop_to(name)) {
        auto it = std::find(reopen.begin(), reopen.end(), name);
        if (it != reopen.end()) reopen.erase(it);
      }
      continue;
    }
    if (!reopen.empty() && !IsBlockName(name) && !reconstruct()) return false;
    if (InList(kRawText, name)) {
      std::size_t e = FindEndTag(s, i, name);
      if (e == std::string_view::npos) return true;
      i = e;
      text_from = i;
      continue;
    }
    if (name == "plaintext") return true;
    if (InList(kNoPushVoid, name) || InList(kNoPushOptional, name)) continue;
    if (self_closing && foreign > 0) continue;
    if (InList(kSelfClosing, name) || name == "a" || name == "nobr") pop_to(name);
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' &&
        !stack.empty() && stack.back().size() == 2 && stack.back()[0] == 'h' &&
        stack.back()[1] >= '1' && stack.back()[1] <= '6') {
      stack.pop_back();
    }
    if (name == "svg" || name == "math") ++foreign;
    stack.push_back(name);
    if (static_cast<int>(stack.size()) > cap) return false;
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
  if (!IsValidUtf8(html)) {
    repaired = ToValidUtf8(html);
    text = repaired;
  }
  if (!NestingWithinCap(text, kMaxParseDepth)) {
    return base::Fail(base::Errorf("{}: more than {} levels", kErrTooDeep.text, kMaxParseDepth)
                          .WithDetail(kErrTooDeep));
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
