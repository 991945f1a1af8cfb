// The parsed HTML tree that every conversion step edits in place, and the DOM
// operations over it.
//
// A Document owns all of its nodes (detached ones included) until it is destroyed;
// Node pointers stay valid for the document's lifetime. Not thread-safe: one tree
// belongs to one conversion at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::htmltomarkdown {

enum class NodeType : std::uint8_t { kError, kText, kDocument, kElement, kComment, kDoctype };

// Texts are views: into the parser's output, into static names, or into the document's
// own store for text that a conversion step makes. All of it lives as long as the
// document.
struct Attribute {
  std::string_view ns;
  std::string_view key;
  std::string_view val;
};

class Document;

// An element's attributes, kept in its document's store like its texts: no allocation of
// their own and nothing to free, so a node is destroyed with its chunk in one step (the
// per-element vectors were a tenth of the converter's own time, taking and freeing).
class AttributeList {
 public:
  Attribute* begin() { return data_; }
  Attribute* end() { return data_ + size_; }
  const Attribute* begin() const { return data_; }
  const Attribute* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Attribute& operator[](std::size_t i) { return data_[i]; }
  const Attribute& operator[](std::size_t i) const { return data_[i]; }

  void reserve(std::size_t n);
  void push_back(const Attribute& a) {
    if (size_ == capacity_) reserve(capacity_ == 0 ? 2 : 2 * capacity_);
    data_[size_++] = a;
  }

 private:
  friend class Document;
  Attribute* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  Document* doc_ = nullptr;  // whose store holds them
};

struct Node {
  NodeType type = NodeType::kError;
  // The parser's numeric tag id for known names (travels with the name on a swap).
  int atom = 0;
  // Tag name (lower case) of an element or doctype, text of a text or comment node.
  std::string_view data;
  std::string_view ns;
  AttributeList attr;

  Node* parent = nullptr;
  Node* first_child = nullptr;
  Node* last_child = nullptr;
  Node* prev_sibling = nullptr;
  Node* next_sibling = nullptr;

  Document* doc = nullptr;

  bool IsElement() const { return type == NodeType::kElement; }
  bool IsText() const { return type == NodeType::kText; }
};

class ParseArena;

// Owns the nodes of one tree, the texts they view and the parser output behind them.
class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Node* root() { return root_; }
  // `data` is copied into the document.
  Node* NewNode(NodeType type, std::string_view data);
  Node* NewElement(std::string_view name);
  Node* NewText(std::string_view text) { return NewNode(NodeType::kText, text); }
  Node* NewComment(std::string_view text) { return NewNode(NodeType::kComment, text); }

  // Copies text into the document's store; the view lives as long as the document.
  std::string_view Keep(std::string_view text);
  std::string_view Concat(std::string_view a, std::string_view b);
  // Room for `size` bytes in the store; GiveBack returns the unused tail of the last
  // room taken, so a text can be written before its final length is known.
  char* Room(std::size_t size);
  void GiveBack(std::size_t unused);
  // Room for `n` values of T in the store, aligned for T; never freed before the document.
  template <typename T>
  T* RoomFor(std::size_t n) {
    char* p = Room(n * sizeof(T) + alignof(T) - 1);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<T*>((at + alignof(T) - 1) & ~(std::uintptr_t{alignof(T)} - 1));
  }

 private:
  friend base::Result<std::unique_ptr<Document>> ParseHTML(std::string_view html);
  Node* Allocate();

  static constexpr std::size_t kNodesPerChunk = 512;
  static constexpr std::size_t kTextChunk = 64 * 1024;
  std::vector<std::unique_ptr<Node[]>> node_chunks_;
  std::size_t nodes_left_ = 0;
  std::vector<std::unique_ptr<char[]>> text_chunks_;
  char* text_next_ = nullptr;
  std::size_t text_left_ = 0;
  std::unique_ptr<ParseArena> arena_;
  Node* root_ = nullptr;
};

// Refused nesting (the parser and the render walk both stop here rather than spend
// quadratic time or exhaust the stack).
inline constexpr base::Sentinel kErrTooDeep{"html nesting too deep"};
inline constexpr int kMaxParseDepth = 512;

// Parses UTF-8 HTML (invalid sequences become U+FFFD) into a new document. Fails with
// kErrTooDeep when elements nest more than kMaxParseDepth levels.
base::Result<std::unique_ptr<Document>> ParseHTML(std::string_view html);

// --- tree edits ---
void AppendChild(Node* parent, Node* child);
void InsertBefore(Node* parent, Node* child, Node* ref);  // ref null: append
void InsertAfter(Node* node, Node* new_sibling);          // node must have a parent
void Detach(Node* node);                                  // no-op without a parent
// Puts `wrapper` in node's place with node as its only child.
void Wrap(Node* node, Node* wrapper);
// Moves node's children to its place and detaches it (no-op without a parent).
void Unwrap(Node* node);

// --- reading ---
// "#text", "#comment", "#document", "#error", or the data of an element or doctype.
std::string_view NodeName(const Node* n);
bool IsBlockName(std::string_view name);
bool IsVoidName(std::string_view name);
// The same tests for an element, by the parser's tag id where its name has one.
bool IsBlockElement(const Node* n);
bool IsVoidElement(const Node* n);
// The first attribute with this key, or null.
const std::string_view* GetAttr(const Node* n, std::string_view key);
Attribute* FindAttr(Node* n, std::string_view key);

// Neighbour steps in document order.
Node* NextNeighbour(Node* n);
Node* NextNeighbourSkipChildren(Node* n);
Node* PrevNeighbour(Node* n);
Node* PrevNeighbourSkipChildren(Node* n);
Node* NextNeighbourElement(Node* n);
// The node and all its descendants, in document order, taken at once.
std::vector<Node*> AllNodes(Node* n);
std::vector<Node*> Children(Node* n);


}  // namespace pelto::htmltomarkdown
