#include "htmltomarkdown/internal/prepare.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "htmltomarkdown/internal/textutils.h"

namespace pelto::htmltomarkdown {

namespace {

// `name` must be a literal: the node keeps a view of it.
void Rename(Node* n, std::string_view name) {
  n->data = name;
  n->atom = static_cast<int>(gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())));
}

bool IsBlankText(const Node* n) {
  return n->IsText() && TrimUnicodeSpace(n->data).empty();
}

}  // namespace

bool prepare_detail::IsBlank(std::string_view text) { return TrimUnicodeSpace(text).empty(); }

// ---------------------------------------------------------------------------
// Base plugin

std::shared_ptr<Plugin> NewBasePlugin() { return std::make_shared<BasePlugin>(); }

base::Status BasePlugin::Init(Converter& conv) {
  Register& r = conv.reg();
  for (const char* name : {"#comment", "head", "script", "style", "link", "meta", "iframe",
                           "noscript", "input", "textarea"}) {
    r.TagType(name, TagType::kRemove, 500);
  }
  r.PreRenderer(
      [](const Context& ctx, Node* root) {
        auto removed = [&ctx](const Node* n) {
          auto [type, found] = ctx.GetTagTypeOf(n);
          return found && type == TagType::kRemove;
        };
        if (removed(root)) {
          Detach(root);
          MergeAdjacentTextNodes(root);
          return;
        }
        // Removal and text merging in one walk: a node's children are final once its
        // removable ones are gone (nothing deeper changes them), so its adjacent texts
        // can merge right then, in the same pass over them.
        std::vector<Node*> stack{root};
        while (!stack.empty()) {
          Node* n = stack.back();
          stack.pop_back();
          Node* next = nullptr;
          for (Node* c = n->first_child; c; c = next) {
            next = c->next_sibling;
            if (removed(c)) {
              Detach(c);
            } else if (c->IsText() && c->prev_sibling && c->prev_sibling->IsText()) {
              c->prev_sibling->data = n->doc->Concat(c->prev_sibling->data, c->data);
              Detach(c);
            }
          }
          for (Node* c = n->last_child; c; c = c->prev_sibling) {
            if (c->first_child) stack.push_back(c);
          }
        }
      },
      100);
  r.PreRenderer(
      [](const Context& ctx, Node* root) {
        Collapse(root, [&ctx](Node* n) {
          auto [type, found] = ctx.GetTagTypeOf(n);
          if (found) return type == TagType::kBlock;
          return n->IsElement() ? IsBlockElement(n) : IsBlockName(NodeName(n));
        });
      },
      1000);
  r.TextTransformer(
      [](const Context& ctx, std::string text) {
        // A plain loop: find_first_of searches the set once per byte of the text.
        if (std::any_of(text.begin(), text.end(), [](char c) { return c == '<' || c == '>'; })) {
          std::string s;
          s.reserve(text.size() + 16);
          for (char c : text) {
            if (c == '<') s += "&lt;";
            else if (c == '>') s += "&gt;";
            else s.push_back(c);
          }
          text = std::move(s);
        }
        return ctx.EscapeContent(text);
      },
      500);
  r.PostRenderer(
      [](const Context&, std::string content) {
        return TrimUnnecessaryHardLineBreaks(TrimConsecutiveNewlines(TrimUnicodeSpace(content)));
      },
      500);
  r.PostRenderer([](const Context& ctx, std::string content) { return ctx.UnEscapeContent(content); },
                 520);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Collapse

void Collapse(Node* root, const NodeTest& is_block) {
  auto is_pre = [](const Node* n) { return n->IsElement() && (n->data == "pre" || n->data == "code"); };
  if (root->first_child == nullptr || is_pre(root)) return;
  Node* prev_text = nullptr;
  bool keep_leading = false;
  Node* prev = nullptr;
  auto next_node = [&](Node* p, Node* cur) -> Node* {
    if ((p && p->parent == cur) || is_pre(cur)) return cur->next_sibling ? cur->next_sibling : cur->parent;
    if (cur->first_child) return cur->first_child;
    if (cur->next_sibling) return cur->next_sibling;
    return cur->parent;
  };
  auto trim_one_trailing = [](Node* t) {
    if (!t->data.empty() && t->data.back() == ' ') t->data.remove_suffix(1);
  };
  Node* node = next_node(prev, root);
  while (node != nullptr && node != root) {
    if (node->type == NodeType::kText) {
      // Collapsed text is never longer than the original: write it into room of that
      // size and give back the rest. Up to the first byte the collapse would change
      // (a tab, CR, LF or a second space) the text is its own collapse: a text without
      // one keeps its view, and one with one copies that head at once.
      std::string_view data = node->data;
      std::size_t same = 0;
      for (bool after_space = false; same < data.size(); ++same) {
        const char c = data[same];
        if (c == '\t' || c == '\r' || c == '\n' || (c == ' ' && after_space)) break;
        after_space = c == ' ';
      }
      std::string_view text = data;
      if (same < data.size()) {
        char* out = node->doc->Room(data.size());
        std::memcpy(out, data.data(), same);
        std::size_t len = same;
        bool in_space = same > 0 && data[same - 1] == ' ';
        for (char c : data.substr(same)) {
          if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!in_space) out[len++] = ' ';
            in_space = true;
          } else {
            out[len++] = c;
            in_space = false;
          }
        }
        node->doc->GiveBack(data.size() - len);
        text = std::string_view(out, len);
      }
      bool prev_ends_space = prev_text && !prev_text->data.empty() && prev_text->data.back() == ' ';
      if ((prev_text == nullptr || prev_ends_space) && !keep_leading && !text.empty() &&
          text.front() == ' ') {
        text.remove_prefix(1);
      }
      if (text.empty()) {
        Node* next = node->next_sibling ? node->next_sibling : node->parent;
        Detach(node);
        node = next;
        continue;
      }
      node->data = text;
      prev_text = node;
    } else if (node->type == NodeType::kElement) {
      if (is_block(node) || node->data == "br") {
        if (prev_text) trim_one_trailing(prev_text);
        prev_text = nullptr;
        keep_leading = false;
      } else if (IsVoidElement(node) || is_pre(node)) {
        prev_text = nullptr;
        keep_leading = true;
      } else if (prev_text) {
        keep_leading = false;
      }
    } else if (node->type != NodeType::kComment) {
      Node* next = node->next_sibling ? node->next_sibling : node->parent;
      Detach(node);
      node = next;
      continue;
    }
    Node* next = next_node(prev, node);
    prev = node;
    node = next;
  }
  if (prev_text) {
    trim_one_trailing(prev_text);
    if (prev_text->data.empty()) Detach(prev_text);
  }
}

// ---------------------------------------------------------------------------
// Tree helpers

void MergeAdjacentTextNodes(Node* node) {
  // A node's children are merged before the walk goes below it, and only text children
  // (which have none of their own) leave the tree.
  for (Node* n = node; n; n = prepare_detail::NextInSubtree(n, node, false)) {
    Node* c = n->first_child;
    while (c) {
      Node* next = c->next_sibling;
      if (c->IsText() && c->prev_sibling && c->prev_sibling->IsText()) {
        c->prev_sibling->data = n->doc->Concat(c->prev_sibling->data, c->data);
        Detach(c);
      }
      c = next;
    }
  }
}

void RenameFakeSpans(const Context&, Node* root) {
  // Post-order: each node learns from its children whether a block lies below it. A
  // span renamed here has a block below it, so its parent learns the same either way.
  struct Frame {
    Node* n;
    bool block_below;
  };
  std::vector<Frame> stack{{.n = root, .block_below = false}};
  Node* cur = root->first_child;
  while (true) {
    if (cur) {
      stack.push_back({.n = cur, .block_below = false});
      cur = cur->first_child;
      continue;
    }
    Frame f = stack.back();
    stack.pop_back();
    if (f.block_below && prepare_detail::IsElementNamed(f.n, "span")) Rename(f.n, "div");
    if (stack.empty()) break;
    if ((f.n->IsElement() && IsBlockElement(f.n)) || f.block_below) stack.back().block_below = true;
    cur = f.n->next_sibling;
  }
}

namespace {
bool HasTextBelow(Node* n) {
  for (Node* c = prepare_detail::NextInSubtree(n, n, false); c; c = prepare_detail::NextInSubtree(c, n, false)) {
    if (c->IsText() && !c->data.empty()) return true;
  }
  return false;
}
}  // namespace

void RemoveEmptyCode(const Context&, Node* start) {
  Node* n = start;
  while (n) {
    if (prepare_detail::IsElementNamed(n, "code") && !HasTextBelow(n)) {
      Node* next = NextNeighbourSkipChildren(n);
      Detach(n);
      n = next;
      continue;
    }
    n = NextNeighbour(n);
  }
}

namespace {
enum class Category { kNone, kContainer, kLeaf, kInline };
Category CategoryOfName(std::string_view name) {
  static const std::unordered_set<std::string_view> container = {
      "#document", "html", "head", "body", "blockquote", "ul", "ol", "li"};
  static const std::unordered_set<std::string_view> leaf = {"h1", "h2", "h3", "h4",
                                                            "h5", "h6", "hr", "pre"};
  static const std::unordered_set<std::string_view> inl = {
      "#text", "a", "b", "i", "em", "strong", "code", "span", "img", "br"};
  if (container.count(name)) return Category::kContainer;
  if (leaf.count(name)) return Category::kLeaf;
  if (inl.count(name)) return Category::kInline;
  return Category::kNone;
}
// Elements are looked up by their tag id (every listed name is one the parser knows);
// the names stay the definition.
Category CategoryOf(const Node* n) {
  static const std::array<Category, GUMBO_TAG_UNKNOWN> by_atom = [] {
    std::array<Category, GUMBO_TAG_UNKNOWN> a{};
    for (int t = 0; t < GUMBO_TAG_UNKNOWN; ++t) a[t] = CategoryOfName(gumbo_normalized_tagname(static_cast<GumboTag>(t)));
    return a;
  }();
  switch (n->type) {
    case NodeType::kElement:
      return n->atom >= 0 && n->atom < GUMBO_TAG_UNKNOWN ? by_atom[static_cast<std::size_t>(n->atom)] : Category::kNone;
    case NodeType::kText: return Category::kInline;
    case NodeType::kDocument: return Category::kContainer;
    default: return Category::kNone;
  }
}
}  // namespace

namespace {
// A block that CommonMark cannot hold where it stands (inside a leaf block or inline
// content) becomes an inline alternative.
void ReplaceMisplacedBlock(Node* n) {
  std::string_view name = n->data;
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    Rename(n, "strong");
    if (n->parent) InsertAfter(n, n->doc->NewElement("br"));
  } else if (name == "blockquote") {
    if (n->parent) {
      InsertBefore(n->parent, n->doc->NewText(" \""), n);
      InsertAfter(n, n->doc->NewText("\" "));
    }
    Rename(n, "span");
  } else if (name == "pre") {
    Rename(n, "code");
  } else if (name == "hr") {
    Detach(n);
  } else {
    Rename(n, "span");
  }
}

// Every child of a list becomes or joins a list item.
void MoveItemsOf(Node* list) {
  Node* current = nullptr;
  Node* next = nullptr;
  for (Node* c = list->first_child; c; c = next) {
    next = c->next_sibling;
    if (prepare_detail::IsElementNamed(c, "li")) {
      current = c;
    } else if (IsBlankText(c)) {
      continue;
    } else if (current) {
      Detach(c);
      AppendChild(current, c);
    } else {
      Node* li = list->doc->NewElement("li");
      Wrap(c, li);
      current = li;
    }
  }
}

bool IsList(const Node* n) { return prepare_detail::IsElementNamed(n, "ul") || prepare_detail::IsElementNamed(n, "ol"); }

struct LeafWalkItem {
  Node* n;
  bool in_leaf;
  bool in_inline;
};
}  // namespace

void LeafBlockAlternatives(const Context&, Node* root) {
  std::vector<LeafWalkItem> stack{{.n = root, .in_leaf = false, .in_inline = false}};
  while (!stack.empty()) {
    LeafWalkItem it = stack.back();
    stack.pop_back();
    Node* n = it.n;
    Category cat = CategoryOf(n);
    if ((cat == Category::kContainer || cat == Category::kLeaf) && (it.in_leaf || it.in_inline) &&
        n->IsElement()) {
      ReplaceMisplacedBlock(n);
    }
    bool leaf = it.in_leaf || cat == Category::kLeaf;
    bool inl = it.in_inline || cat == Category::kInline;
    for (Node* c = n->last_child; c; c = c->prev_sibling) stack.push_back({.n = c, .in_leaf = leaf, .in_inline = inl});
  }
}

void MoveListItems(const Context&, Node* root) {
  for (Node* n = root; n; n = prepare_detail::NextInSubtree(n, root, false)) {
    if (IsList(n)) MoveItemsOf(n);
  }
}

void SwapsLeafBlocksAndListItems(const Context&, Node* root, std::span<const TagSwap> swaps) {
  // One walk for all the steps. Each swap touches only the node being visited and its
  // child, and it leaves the node's subtree alone for that rule from then on, as the
  // step's own walk does. A list that keeps its name stands outside leaf and inline
  // content, and so does everything its items are made of: regrouping its children
  // before they are visited changes nothing that the leaf-block step reads of them.
  // What the leaf-block step inserts beside a node, the walk has passed already.
  struct Item {
    Node* n;
    bool in_leaf;
    bool in_inline;
    std::uint32_t swaps_done;  // bit i: rule i swapped above, so it skips this subtree
  };
  std::vector<Item> stack{{.n = root, .in_leaf = false, .in_inline = false, .swaps_done = 0}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    Node* n = it.n;
    std::uint32_t done = it.swaps_done;
    for (std::size_t i = 0; i < swaps.size() && i < 32; ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if (!(done & bit) && prepare_detail::TrySwap(n, swaps[i].outer, swaps[i].inner)) done |= bit;
    }
    Category cat = CategoryOf(n);
    if ((cat == Category::kContainer || cat == Category::kLeaf) && (it.in_leaf || it.in_inline) &&
        n->IsElement()) {
      ReplaceMisplacedBlock(n);
    } else if (IsList(n)) {
      MoveItemsOf(n);
    }
    bool leaf = it.in_leaf || cat == Category::kLeaf;
    bool inl = it.in_inline || cat == Category::kInline;
    for (Node* c = n->last_child; c; c = c->prev_sibling)
      stack.push_back({.n = c, .in_leaf = leaf, .in_inline = inl, .swaps_done = done});
  }
}

void AddListEndComments(const Context&, Node* start) {
  auto is_list = [](const Node* n) { return prepare_detail::IsElementNamed(n, "ul") || prepare_detail::IsElementNamed(n, "ol"); };
  for (Node* el = start; el; el = NextNeighbourElement(el)) {
    if (!is_list(el)) continue;
    bool follows = false;
    for (Node* n = NextNeighbourSkipChildren(el); n; n = NextNeighbour(n)) {
      if (is_list(n)) {
        follows = true;
        break;
      }
      if (prepare_detail::IsElementNamed(n, "li") || n->IsText() || prepare_detail::IsElementNamed(n, "hr") ||
          (n->type == NodeType::kComment && n->data == kListEndComment)) {
        break;
      }
    }
    if (follows && el->parent) InsertAfter(el, el->doc->NewComment(kListEndComment));
  }
}

}  // namespace pelto::htmltomarkdown
