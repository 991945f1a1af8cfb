#include "htmltomarkdown/dom.h"
#include "base/utf8.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace pelto::htmltomarkdown {

Node* Document::Allocate() {
  if (nodes_left_ == 0) {
    node_chunks_.push_back(std::make_unique<Node[]>(kNodesPerChunk));
    nodes_left_ = kNodesPerChunk;
  }
  Node* n = &node_chunks_.back()[kNodesPerChunk - nodes_left_--];
  n->doc = this;
  n->attr.doc_ = this;
  return n;
}

static_assert(std::is_trivially_destructible_v<Node>, "nodes are freed with their chunk, unvisited");

void AttributeList::reserve(std::size_t n) {
  if (n <= capacity_) return;
  Attribute* grown = doc_->RoomFor<Attribute>(n);
  std::copy(data_, data_ + size_, grown);
  data_ = grown;
  capacity_ = static_cast<std::uint32_t>(n);
}

Node* Document::NewNode(NodeType type, std::string_view data) {
  Node* n = Allocate();
  n->type = type;
  n->data = Keep(data);
  return n;
}

Node* Document::NewElement(std::string_view name) {
  GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
  Node* n = Allocate();
  n->type = NodeType::kElement;
  // Known names view the parser's static table.
  n->data = tag == GUMBO_TAG_UNKNOWN ? Keep(name) : std::string_view(gumbo_normalized_tagname(tag));
  n->atom = static_cast<int>(tag);
  return n;
}

char* Document::Room(std::size_t size) {
  if (text_left_ < size) {
    std::size_t chunk = std::max(size, kTextChunk);
    text_chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk));
    text_next_ = text_chunks_.back().get();
    text_left_ = chunk;
  }
  char* p = text_next_;
  text_next_ += size;
  text_left_ -= size;
  return p;
}

void Document::GiveBack(std::size_t unused) {
  text_next_ -= unused;
  text_left_ += unused;
}

std::string_view Document::Keep(std::string_view text) {
  if (text.empty()) return {};
  char* p = Room(text.size());
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

std::string_view Document::Concat(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string_view() : Keep(b);
  // Runs of merges append to the same text: extend it in place while there is room,
  // and leave room for more when it moves, so a long run stays linear.
  if (a.data() + a.size() == text_next_ && text_left_ >= b.size()) {
    std::memcpy(text_next_, b.data(), b.size());
    text_next_ += b.size();
    text_left_ -= b.size();
    return {a.data(), a.size() + b.size()};
  }
  if (text_left_ < a.size() + b.size()) {
    std::size_t chunk = std::max(2 * (a.size() + b.size()), kTextChunk);
    text_chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk));
    text_next_ = text_chunks_.back().get();
    text_left_ = chunk;
  }
  char* p = Room(a.size() + b.size());
  std::memcpy(p, a.data(), a.size());
  if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
  return {p, a.size() + b.size()};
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

namespace {
// Membership by tag id for the names the parser knows: an element's name and its tag
// id change together (parsing, renaming and swapping keep them paired).
template <std::size_t N>
std::array<bool, GUMBO_TAG_UNKNOWN> ByTag(const std::array<std::string_view, N>& list) {
  std::array<bool, GUMBO_TAG_UNKNOWN> by_tag{};
  for (int t = 0; t < GUMBO_TAG_UNKNOWN; ++t) by_tag[t] = InList(list, gumbo_normalized_tagname(static_cast<GumboTag>(t)));
  return by_tag;
}
}  // namespace

bool IsBlockElement(const Node* n) {
  static const std::array<bool, GUMBO_TAG_UNKNOWN> by_tag = ByTag(kBlockNames);
  if (n->atom >= 0 && n->atom < GUMBO_TAG_UNKNOWN) return by_tag[static_cast<std::size_t>(n->atom)];
  return IsBlockName(n->data);
}

bool IsVoidElement(const Node* n) {
  static const std::array<bool, GUMBO_TAG_UNKNOWN> by_tag = ByTag(kVoidNames);
  if (n->atom >= 0 && n->atom < GUMBO_TAG_UNKNOWN) return by_tag[static_cast<std::size_t>(n->atom)];
  return IsVoidName(n->data);
}

const std::string_view* GetAttr(const Node* n, std::string_view key) {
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

// The parser allocates every token, buffer, node and attribute on its own and frees
// most of them soon after; with the C library's allocator that is a fifth of the parse.
// One arena per parse serves small blocks from free lists by size class and hands the
// rest to malloc, and it drops the whole output at once instead of node by node.
class ParseArena {
 public:
  ParseArena() = default;
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() {
    for (char* c : chunks_) std::free(c);
    while (large_ != nullptr) {
      Large* next = large_->next;
      std::free(large_);
      large_ = next;
    }
  }

  static void* Allocate(void* self, std::size_t size) {
    return static_cast<ParseArena*>(self)->Get(size);
  }
  static void Deallocate(void* self, void* p) { static_cast<ParseArena*>(self)->Put(p); }

 private:
  // Every block is preceded by its size class; class 0 marks a malloc'd block.
  // The parser's structures hold pointers and integers: 8-byte alignment serves them.
  static constexpr std::size_t kHeader = 8;
  static constexpr std::size_t kGrain = 8;
  static constexpr std::size_t kClasses = 64;  // blocks up to 512 bytes with the header
  static constexpr std::size_t kChunk = 256 * 1024;
  struct Large {
    Large* prev;
    Large* next;
    std::uint64_t pad;
    std::uint64_t cls;
  };
  static_assert(sizeof(Large) % 16 == 0);

  void* Get(std::size_t size) {
    // At least one grain past the header: a free block keeps its list link there.
    std::size_t cls = std::max<std::size_t>((size + kHeader + kGrain - 1) / kGrain, 2);
    if (cls >= kClasses) {
      auto* l = static_cast<Large*>(std::malloc(sizeof(Large) + size));
      if (l == nullptr) std::abort();
      l->prev = nullptr;
      l->next = large_;
      l->cls = 0;
      if (large_) large_->prev = l;
      large_ = l;
      return l + 1;
    }
    char* block;
    if (void* f = free_[cls]) {
      free_[cls] = *static_cast<void**>(f);
      block = static_cast<char*>(f) - kHeader;
    } else {
      std::size_t bytes = cls * kGrain;
      if (left_ < bytes) {
        char* c = static_cast<char*>(std::malloc(kChunk));
        if (c == nullptr) std::abort();
        chunks_.push_back(c);
        next_ = c;
        left_ = kChunk;
      }
      block = next_;
      next_ += bytes;
      left_ -= bytes;
    }
    *reinterpret_cast<std::uint64_t*>(block + kHeader - sizeof(std::uint64_t)) = cls;
    return block + kHeader;
  }

  void Put(void* p) {
    if (p == nullptr) return;
    std::uint64_t cls = *reinterpret_cast<std::uint64_t*>(static_cast<char*>(p) - sizeof(std::uint64_t));
    if (cls == 0) {
      Large* l = static_cast<Large*>(p) - 1;
      if (l->prev) l->prev->next = l->next;
      else large_ = l->next;
      if (l->next) l->next->prev = l->prev;
      std::free(l);
      return;
    }
    *static_cast<void**>(p) = free_[cls];
    free_[cls] = p;
  }

  std::array<void*, kClasses> free_{};
  std::vector<char*> chunks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  Large* large_ = nullptr;
};

// Defined once ParseArena is complete: clang needs the type where the members' cleanup is
// written.
Document::Document() { root_ = NewNode(NodeType::kDocument, ""); }

Document::~Document() = default;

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

// What the estimate needs to know of a name, found with one lookup per tag instead of
// a search through each list.
enum Kind : unsigned {
  kKindVoid = 1u << 0,
  kKindNotCounted = 1u << 1,
  kKindRawText = 1u << 2,
  kKindFormatting = 1u << 3,
  kKindScope = 1u << 4,
  kKindClosesP = 1u << 5,
  kKindTablePart = 1u << 6,
};
constexpr std::array<std::string_view, 9> kTableParts = {
    "td", "th", "tr", "tbody", "thead", "tfoot", "caption", "colgroup", "col"};

unsigned KindOf(std::string_view name) {
  static const std::unordered_map<std::string_view, unsigned> kinds = [] {
    std::unordered_map<std::string_view, unsigned> m;
    auto add = [&m](const auto& list, unsigned kind) {
      for (std::string_view n : list) m[n] |= kind;
    };
    add(kVoid, kKindVoid);
    add(kNotCounted, kKindNotCounted);
    add(kRawText, kKindRawText);
    add(kFormatting, kKindFormatting);
    add(kScope, kKindScope);
    add(kClosesP, kKindClosesP);
    add(kTableParts, kKindTablePart);
    return m;
  }();
  auto it = kinds.find(name);
  return it == kinds.end() ? 0 : it->second;
}

// Kinds by the parser's tag id, so each tag costs one perfect-hash lookup in the parser's
// own tag table; names the parser does not know ("dialog", "command") fall back to the
// name table.
unsigned KindOfTag(GumboTag tag, std::string_view name) {
  static const std::array<unsigned, GUMBO_TAG_LAST + 1> kinds = [] {
    std::array<unsigned, GUMBO_TAG_LAST + 1> k{};
    for (int t = 0; t < GUMBO_TAG_UNKNOWN; ++t) k[t] = KindOf(gumbo_normalized_tagname(static_cast<GumboTag>(t)));
    return k;
  }();
  if (tag != GUMBO_TAG_UNKNOWN) return kinds[tag];
  std::array<char, 16> lower{};
  if (name.size() > lower.size()) return 0;  // every listed name is shorter
  for (std::size_t k = 0; k < name.size(); ++k) lower[k] = Lower(name[k]);
  return KindOf({lower.data(), name.size()});
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (Lower(a[k]) != Lower(b[k])) return false;
  }
  return true;
}

bool IsHeading(GumboTag t) {
  return t == GUMBO_TAG_H1 || t == GUMBO_TAG_H2 || t == GUMBO_TAG_H3 || t == GUMBO_TAG_H4 || t == GUMBO_TAG_H5 ||
         t == GUMBO_TAG_H6;
}

// A tag as the scan met it: the parser's id, and for tags the parser does not know the
// name as written (compared without case). Views point into the scanned input.
struct Tag {
  GumboTag id = GUMBO_TAG_UNKNOWN;
  std::string_view name{};

  bool Is(const Tag& o) const { return id == o.id && (id != GUMBO_TAG_UNKNOWN || EqualFold(name, o.name)); }
  bool Is(GumboTag t) const { return id == t; }
};

struct Open {
  Tag tag{};
  std::string_view attrs{};  // raw attribute text, for telling formatting elements apart
  unsigned kind = 0;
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

  bool Start(Tag tag, std::string_view attrs, bool self_closing) {
    const unsigned kind = KindOfTag(tag.id, tag.name);
    if (kind & (kKindVoid | kKindNotCounted)) return true;
    if (self_closing && foreign_ > 0) return true;
    // Table parts outside a table are dropped by the tree builder.
    if ((kind & kKindTablePart) && Find(Tag{GUMBO_TAG_TABLE}, {}) == npos) return true;
    if (kind & kKindClosesP) ClosePInScope();
    const GumboTag id = tag.id;
    if (id == GUMBO_TAG_LI) CloseIn(GUMBO_TAG_LI, {GUMBO_TAG_UL, GUMBO_TAG_OL}, true);
    if (id == GUMBO_TAG_DD || id == GUMBO_TAG_DT) {
      CloseIn(GUMBO_TAG_DD, {GUMBO_TAG_DL}, true);
      CloseIn(GUMBO_TAG_DT, {GUMBO_TAG_DL}, true);
    }
    if (id == GUMBO_TAG_TD || id == GUMBO_TAG_TH) {
      CloseIn(GUMBO_TAG_TD, {GUMBO_TAG_TR, GUMBO_TAG_TABLE}, false);
      CloseIn(GUMBO_TAG_TH, {GUMBO_TAG_TR, GUMBO_TAG_TABLE}, false);
    }
    if (id == GUMBO_TAG_TR) CloseIn(GUMBO_TAG_TR, {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT}, false);
    if (id == GUMBO_TAG_TBODY || id == GUMBO_TAG_THEAD || id == GUMBO_TAG_TFOOT) {
      for (GumboTag t : {GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT}) CloseIn(t, {GUMBO_TAG_TABLE}, false);
    }
    if (id == GUMBO_TAG_OPTION || id == GUMBO_TAG_OPTGROUP) CloseIn(GUMBO_TAG_OPTION, {GUMBO_TAG_SELECT}, false);
    if (id == GUMBO_TAG_BUTTON || id == GUMBO_TAG_SELECT) CloseIn(id, {}, false);
    if (id == GUMBO_TAG_FORM && Find(Tag{GUMBO_TAG_FORM}, {}) != npos) return true;  // ignored while one is open
    if (id == GUMBO_TAG_A || id == GUMBO_TAG_NOBR) {
      std::size_t k = Find(tag, {});
      bool formatting_only = k != npos;
      for (std::size_t j = k + 1; formatting_only && j < stack_.size(); ++j) {
        formatting_only = (stack_[j].kind & kKindFormatting) != 0;
      }
      if (formatting_only) PopTo(k, false);
    }
    if (IsHeading(id) && !stack_.empty() && IsHeading(stack_.back().tag.id)) stack_.pop_back();
    bool block = (kind & (kKindClosesP | kKindTablePart)) || id == GUMBO_TAG_DD || id == GUMBO_TAG_DT;
    if (!block && !Reconstruct()) return false;
    if (id == GUMBO_TAG_SVG || id == GUMBO_TAG_MATH) ++foreign_;
    stack_.push_back({.tag = tag, .attrs = (kind & kKindFormatting) ? attrs : std::string_view(), .kind = kind});
    return static_cast<int>(stack_.size()) <= cap_;
  }

  void End(Tag tag) {
    std::size_t k = Find(tag, {});
    if (k == npos) {
      // An end tag without its element: a stray formatting end tag just drops its entry.
      auto it = std::find_if(reopen_.begin(), reopen_.end(), [&](const Open& o) { return o.tag.Is(tag); });
      if (it != reopen_.end()) reopen_.erase(it);
      return;
    }
    if (stack_[k].kind & kKindFormatting) {
      for (std::size_t j = k + 1; j < stack_.size(); ++j) {
        if (!(stack_[j].kind & kKindFormatting)) return;  // left to the adoption agency
      }
    }
    PopTo(k, !(tag.Is(GUMBO_TAG_TD) || tag.Is(GUMBO_TAG_TH) || tag.Is(GUMBO_TAG_CAPTION) || tag.Is(GUMBO_TAG_TABLE)));
  }

  // Text: formatting elements closed earlier open again.
  bool Text() { return Reconstruct(); }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The nearest open `tag`, unless one of `stops` comes first.
  std::size_t Find(const Tag& tag, std::initializer_list<GumboTag> stops) const {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].tag.Is(tag)) return k;
      for (GumboTag s : stops) {
        if (stack_[k].tag.Is(s)) return npos;
      }
    }
    return npos;
  }
  // An open p up to the nearest scope boundary is closed.
  void ClosePInScope() {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].tag.Is(GUMBO_TAG_P)) {
        PopTo(k, true);
        return;
      }
      if (stack_[k].kind & kKindScope) return;
    }
  }
  void CloseIn(GumboTag tag, std::initializer_list<GumboTag> stops, bool reopen) {
    std::size_t k = Find(Tag{tag}, stops);
    if (k != npos) PopTo(k, reopen);
  }

  void PopTo(std::size_t k, bool reopen) {
    for (std::size_t j = k; j < stack_.size(); ++j) {
      const Open& o = stack_[j];
      if (o.tag.Is(GUMBO_TAG_SVG) || o.tag.Is(GUMBO_TAG_MATH)) --foreign_;
      if ((o.kind & kKindScope) && j > k) reopen = false;
      if (reopen && j > k && (o.kind & kKindFormatting)) AddReopen(o);
    }
    stack_.resize(k);
  }

  void AddReopen(const Open& o) {
    int alike = 0;
    for (const Open& r : reopen_) alike += (r.tag.Is(o.tag) && r.attrs == o.attrs) ? 1 : 0;
    if (alike < 3) reopen_.push_back(o);
  }

  bool Reconstruct() {
    if (reopen_.empty()) return true;
    for (const Open& r : reopen_) stack_.push_back(r);
    reopen_.clear();
    return static_cast<int>(stack_.size()) <= cap_;
  }

  int cap_;
  int foreign_ = 0;
  std::vector<Open> stack_;
  std::vector<Open> reopen_;
};

enum class Scan { kOk, kTooDeep };

// One pass over the input before parsing: the nesting estimate.
Scan ScanInput(std::string_view s, int cap) {
  NestingEstimate est(cap);
  auto finish = [] { return Scan::kOk; };
  std::size_t i = 0;
  std::size_t text_from = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    for (std::size_t k = text_from; k < i; ++k) {
      char c = s[k];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
        if (!est.Text()) return Scan::kTooDeep;
        break;
      }
    }
    if (s.size() - i >= 4 && s[i + 1] == '!' && s[i + 2] == '-' && s[i + 3] == '-') {  // "<!--"
      std::size_t e = s.find("-->", i + 2);
      if (e == std::string_view::npos) return finish();
      i = text_from = e + 3;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      std::size_t e = s.find('>', i);
      if (e == std::string_view::npos) return finish();
      i = text_from = e + 1;
      continue;
    }
    bool end = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t p = i + (end ? 2 : 1);
    if (p >= s.size() || !IsAsciiAlpha(s[p])) {
      i = p;
      continue;
    }
    const std::size_t name_from = p;
    while (p < s.size() && s[p] != '>' && s[p] != '/' && s[p] != ' ' && s[p] != '\t' &&
           s[p] != '\n' && s[p] != '\r' && s[p] != '\f') {
      ++p;
    }
    const std::string_view name = s.substr(name_from, p - name_from);
    const Tag tag{.id = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())), .name = name};
    // Attributes: quoted values may hold '>'.
    std::size_t attrs_from = p;
    while (p < s.size() && s[p] != '>') {
      char c = s[p];
      if (c == '"' || c == '\'') {
        std::size_t q = s.find(c, p + 1);
        if (q == std::string_view::npos) return finish();
        p = q + 1;
        continue;
      }
      ++p;
    }
    if (p >= s.size()) return finish();
    std::string_view attrs = s.substr(attrs_from, p - attrs_from);
    // Self-closing: the last character before '>' that is not white space is a '/' (a
    // quoted value cannot end there, its closing quote would be that character).
    bool self_closing = false;
    for (std::size_t k = attrs.size(); k-- > 0;) {
      char c = attrs[k];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
      self_closing = c == '/';
      break;
    }
    i = text_from = p + 1;
    if (end) {
      est.End(tag);
      continue;
    }
    if (tag.Is(GUMBO_TAG_PLAINTEXT)) return finish();
    if (!est.Start(tag, attrs, self_closing)) return Scan::kTooDeep;
    if (tag.id != GUMBO_TAG_UNKNOWN && (KindOfTag(tag.id, name) & kKindRawText)) {
      std::size_t e = FindEndTag(s, i, gumbo_normalized_tagname(tag.id));
      if (e == std::string_view::npos) return finish();
      est.End(tag);
      i = text_from = e;
      // Skip the end tag itself so it is not counted twice.
      std::size_t gt = s.find('>', e);
      if (gt == std::string_view::npos) return finish();
      i = text_from = gt + 1;
    }
  }
  return finish();
}

// The parser's names by tag id, measured once rather than once per element.
std::string_view KnownTagName(GumboTag tag) {
  static const std::array<std::string_view, GUMBO_TAG_UNKNOWN> names = [] {
    std::array<std::string_view, GUMBO_TAG_UNKNOWN> a;
    for (int t = 0; t < GUMBO_TAG_UNKNOWN; ++t) a[t] = gumbo_normalized_tagname(static_cast<GumboTag>(t));
    return a;
  }();
  return names[tag];
}

std::string_view TagName(const GumboElement& el, Document& doc) {
  if (el.tag < GUMBO_TAG_UNKNOWN) return KnownTagName(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  char* p = doc.Room(piece.length);
  for (std::size_t k = 0; k < piece.length; ++k) p[k] = Lower(piece.data[k]);
  return {p, piece.length};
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
  // The whole input is checked in one call, a word at a time over ASCII: checking the
  // spans between tags as the nesting scan passed them cost a call per span.
  std::string repaired;
  std::string_view text = html;
  if (!base::IsValidUtf8(html)) {
    repaired = base::ToValidUtf8(html);
    text = repaired;
  }
  Scan scan = ScanInput(text, kMaxParseDepth);
  if (scan == Scan::kTooDeep) {
    return base::Fail(base::Error::Wrap(fmt::format("{}: more than {} levels", kErrTooDeep.text, kMaxParseDepth),
                                        kErrTooDeep));
  }
  auto arena = std::make_unique<ParseArena>();
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.allocator = &ParseArena::Allocate;
  options.deallocator = &ParseArena::Deallocate;
  options.userdata = arena.get();
  GumboOutput* out = gumbo_parse_with_options(&options, text.data(), text.size());
  if (out == nullptr) return base::Fail("html parser failed");
  auto doc = std::make_unique<Document>();
  Node* root = doc->root();
  const GumboDocument& gd = out->document->v.document;
  if (gd.has_doctype) {
    Node* n = doc->Allocate();
    n->type = NodeType::kDoctype;
    n->data = gd.name;
    AppendChild(root, n);
  }

  // Iterative copy of the structure: (gumbo node, parent in our tree). Texts, names
  // and attributes stay where the parser put them.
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
      case GUMBO_NODE_COMMENT:
        n = doc->Allocate();
        n->type = g->type == GUMBO_NODE_COMMENT ? NodeType::kComment : NodeType::kText;
        n->data = g->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = g->v.element;
        n = doc->Allocate();
        n->type = NodeType::kElement;
        n->data = TagName(el, *doc);
        n->atom = static_cast<int>(el.tag);
        n->ns = NamespaceName(el.tag_namespace);
        if (el.attributes.length > 0) {
          n->attr.reserve(el.attributes.length);
          for (unsigned a = 0; a < el.attributes.length; ++a) {
            const auto* at = static_cast<const GumboAttribute*>(el.attributes.data[a]);
            std::string_view ans;
            if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK) ans = "xlink";
            else if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XML) ans = "xml";
            else if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XMLNS) ans = "xmlns";
            n->attr.push_back({.ns = ans, .key = at->name, .val = at->value});
          }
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
  doc->arena_ = std::move(arena);
  // The parser's output lives in the arena, which the document now owns and releases
  // as a whole.
  return doc;
}

}  // namespace pelto::htmltomarkdown
