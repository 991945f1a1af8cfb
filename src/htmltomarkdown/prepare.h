// Tree preparation: the base plugin (removal of content-less nodes, white-space
// collapse, text escaping, output trimming) and the tree helpers the CommonMark rules
// run before rendering. Every walk here is iterative, so deep trees cost no stack.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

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
void RemoveRedundant(Node* root, const NodePairTest& test);
void MergeAdjacent(Node* start, const NodeTest& test);
void RemoveEmptyCode(const Context& ctx, Node* start);
void SwapTags(const Context& ctx, Node* root, const NodeTest& outer, const NodeTest& inner);
void AddSpace(const Context& ctx, Node* start, const NodeTest& outer, const NodeTest& inner);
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

}  // namespace pelto::htmltomarkdown
