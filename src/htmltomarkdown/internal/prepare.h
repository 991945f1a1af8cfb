// Tree preparation: the base plugin (removal of content-less nodes, white-space
// collapse, text escaping, output trimming) and the tree helpers the CommonMark rules
// run before rendering. Every walk here is iterative, so deep trees cost no stack.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "htmltomarkdown/converter.h"

namespace pelto::htmltomarkdown {

class BasePlugin : public Plugin {
 public:
  base::Status Init(Converter& conv) override;
  std::string Name() const override { return "base"; }
};
std::shared_ptr<Plugin> NewBasePlugin();

inline constexpr std::string_view kListEndComment = "THE END";

using NodeTest = std::function<bool(Node*)>;
using NodePairTest = std::function<bool(Node* node, Node* ancestor)>;

// Browser-like white-space collapse of all text below root.
void Collapse(Node* root, const NodeTest& is_block);
void MergeAdjacentTextNodes(Node* node);
void RenameFakeSpans(const Context& ctx, Node* root);
// The steps below take their tests as templates so that the tests, called once per
// node, inline into the walk; any callable of the NodeTest or NodePairTest shape does.

// Unwraps every node that passes test(node, node) and test(node, ancestor) for one of
// its ancestors.
template <typename Test>
void RemoveRedundant(Node* root, const Test& test);
// Moves the children of the elements that follow a passing element (spans stepped
// into) into it, while they pass too.
template <typename Test>
void MergeAdjacent(Node* start, const Test& test);
void RemoveEmptyCode(const Context& ctx, Node* start);
// Swaps the names and attributes of a node passing `outer` with its only child (blank
// text aside) passing `inner`; below a swap the walk looks no further.
template <typename Outer, typename Inner>
void SwapTags(const Context& ctx, Node* root, const Outer& outer, const Inner& inner);
// A space outside an `outer` element whose first or last content passes `inner`.
template <typename Outer, typename Inner>
void AddSpace(const Context& ctx, Node* start, const Outer& outer, const Inner& inner);
void LeafBlockAlternatives(const Context& ctx, Node* root);
void MoveListItems(const Context& ctx, Node* root);
// A SwapTags rule as plain functions.
struct TagSwap {
  bool (*outer)(const Node*);
  bool (*inner)(const Node*);
};
// SwapTags with each rule in turn (at most 32), then LeafBlockAlternatives, then
// MoveListItems: the same tree, in one walk.
void SwapsLeafBlocksAndListItems(const Context& ctx, Node* root, std::span<const TagSwap> swaps);
void AddListEndComments(const Context& ctx, Node* start);

// ---------------------------------------------------------------------------
// Template steps

namespace prepare_detail {

inline bool IsElementNamed(const Node* n, std::string_view name) {
  return n != nullptr && n->IsElement() && n->data == name;
}

// Pre-order step that stays inside root's subtree.
inline Node* NextInSubtree(Node* n, Node* root, bool skip_children) {
  if (!skip_children && n->first_child) return n->first_child;
  for (Node* cur = n; cur != nullptr && cur != root; cur = cur->parent) {
    if (cur->next_sibling) return cur->next_sibling;
  }
  return nullptr;
}

bool IsBlank(std::string_view text);

template <typename Outer, typename Inner>
bool TrySwap(Node* n, const Outer& outer, const Inner& inner) {
  if (!outer(n)) return false;
  Node* only = nullptr;
  int count = 0;
  for (Node* c = n->first_child; c; c = c->next_sibling) {
    if (c->IsText() && IsBlank(c->data)) continue;
    if (++count > 1) return false;
    only = c;
  }
  if (count != 1 || !inner(only)) return false;
  std::swap(n->data, only->data);
  std::swap(n->atom, only->atom);
  std::swap(n->attr, only->attr);
  return true;
}

}  // namespace prepare_detail

template <typename Test>
void RemoveRedundant(Node* root, const Test& test) {
  Node* n = root;
  while (n) {
    // Unwrapping puts the children in the node's place, so they come next either way.
    Node* next = n->first_child ? n->first_child : prepare_detail::NextInSubtree(n, root, true);
    if (test(n, n)) {
      for (Node* a = n->parent; a; a = a->parent) {
        if (test(n, a)) {
          Unwrap(n);
          break;
        }
      }
    }
    n = next;
  }
}

template <typename Test>
void MergeAdjacent(Node* start, const Test& test) {
  for (Node* el = start; el; el = NextNeighbourElement(el)) {
    if (!el->IsElement() || !test(el)) continue;
    // Each element of the run moves as it is found: the step to the next one is taken
    // first and never passes back over what moved.
    Node* n = el->next_sibling;
    while (n) {
      if (prepare_detail::IsElementNamed(n, "span")) {
        n = NextNeighbour(n);
        continue;
      }
      if (!test(n)) break;
      Node* r = n;
      n = NextNeighbourSkipChildren(n);
      while (Node* c = r->first_child) {
        Detach(c);
        AppendChild(el, c);
      }
      Detach(r);
    }
  }
}

template <typename Outer, typename Inner>
void SwapTags(const Context&, Node* root, const Outer& outer, const Inner& inner) {
  Node* n = root;
  while (n) {
    bool swapped = prepare_detail::TrySwap(n, outer, inner);
    n = prepare_detail::NextInSubtree(n, root, swapped);
  }
}

template <typename Outer, typename Inner>
void AddSpace(const Context&, Node* start, const Outer& outer, const Inner& inner) {
  using prepare_detail::IsElementNamed;
  for (Node* el = start; el; el = NextNeighbourElement(el)) {
    if (!el->IsElement() || !outer(el)) continue;
    Node* first = el->first_child;
    while (IsElementNamed(first, "span")) first = NextNeighbour(first);
    if (first && inner(first)) {
      Node* p = PrevNeighbourSkipChildren(el);
      while (IsElementNamed(p, "span")) p = PrevNeighbour(p);
      if (p && p->IsText()) p->data = p->doc->Concat(p->data, " ");
    }
    Node* last = el->last_child;
    while (IsElementNamed(last, "span")) last = PrevNeighbour(last);
    if (last && inner(last)) {
      Node* f = NextNeighbourSkipChildren(el);
      while (IsElementNamed(f, "span")) f = NextNeighbour(f);
      if (f && f->IsText()) f->data = f->doc->Concat(" ", f->data);
    }
  }
}

}  // namespace pelto::htmltomarkdown
