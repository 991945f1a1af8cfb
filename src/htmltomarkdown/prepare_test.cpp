/*
 * Checks tree preparation at three levels: whole conversions against a case file, single helpers
 * on parsed or hand-built trees, and probe plugins that look at the tree between two pre-render
 * steps. Trees are compared as strings, with Texts showing only the text nodes and Dump the
 * nesting as well. The last test uses the separate steps as the reference for the combined walk,
 * so both must start from equal trees and apply the same rules in the same order.
 */
#include "htmltomarkdown/internal/prepare.h"

#include <gtest/gtest.h>

#include "htmltomarkdown/internal/commonmark.h"
#include "htmltomarkdown/testing/test_util.h"

namespace pelto::htmltomarkdown {
namespace {

using testing::Case;
using testing::Md;
using testing::ReadCases;

// testdata/cases/prepare.cases
TEST(TreePreparation, EdgeCases) {
  const std::vector<Case> cases = ReadCases("prepare.cases");
  // A loop over too few rows would still pass, so the count is pinned. The check doesn't stop the
  // test, and the rows that were read still run.
  EXPECT_EQ(cases.size(), 22u) << "a row of prepare.cases went missing or was added without counting";
  for (const auto& c : cases) EXPECT_EQ(Md(c.html), c.want) << c.where << ": " << c.name;
}

// Brackets around each text node make its boundaries and edge spaces visible: two nodes give
// "[a][b]" where one merged node gives "[ab]".
std::string Texts(Node* root) {
  std::string out;
  for (Node* n : AllNodes(root)) {
    if (n->IsText()) out += "[" + std::string(n->data) + "]";
  }
  return out;
}

TEST(TreePreparation, CollapseLeavesCodeAlone) {
  auto doc = ParseHTML("<p> a \n b </p><pre> a  b </pre><p>x<code> a  b </code> y <span> z </span></p>");
  ASSERT_TRUE(doc);
  Collapse((*doc)->root(), [](Node* n) { return IsBlockName(NodeName(n)); });
  // In the first paragraph the inner run " \n " becomes one space and the spaces at the block's
  // edges go. Text in pre and code keeps its double spaces. " y " keeps both of its spaces,
  // although the code before it ends in one; the span then loses its leading space to the one
  // after y, and its trailing space to the end of the paragraph.
  EXPECT_EQ(Texts((*doc)->root()), "[a b][ a  b ][x][ a  b ][ y ][z]");
}

TEST(TreePreparation, RemovalMergesTextAroundComments) {
  // A probe after the removal step sees one text node where a comment stood.
  std::size_t texts = 0;
  class Probe : public Plugin {
   public:
    explicit Probe(std::size_t* t) : t_(t) {}
    base::Status Init(Converter& c) override {
      // The lambda copies the pointer, not the plugin, so only the counter has to outlive the
      // conversion. The count is added to, not set, so a second conversion would raise it further.
      c.reg().PreRenderer(
          [t = t_](const Context&, Node* root) {
            for (Node* n : AllNodes(root)) *t += n->IsText() ? 1 : 0;
          },
          150);
      return base::Ok();
    }
    std::string Name() const override { return "probe"; }

   private:
    std::size_t* t_;
  };
  Converter conv({WithPlugins({NewBasePlugin(), std::make_shared<Probe>(&texts), NewCommonmarkPlugin()})});
  auto r = conv.ConvertString("<p>a<!--c-->b</p>");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ab");
  // Parsing gives three children: "a", the comment and "b". Dropping the comment alone would leave
  // a count of 2; 1 shows that the texts were joined too.
  EXPECT_EQ(texts, 1u);
}

TEST(TreePreparation, LinkInsideLinkUnwrapped) {
  // The HTML parser never nests links; build the tree by hand.
  Document d;
  Node* outer = d.NewElement("a");
  outer->attr.push_back({"", "href", "/o"});
  Node* inner = d.NewElement("a");
  inner->attr.push_back({"", "href", "/i"});
  AppendChild(d.root(), outer);
  AppendChild(outer, d.NewText("x"));
  AppendChild(outer, inner);
  AppendChild(inner, d.NewText("y"));
  auto r = ConvertNode(d.root());
  ASSERT_TRUE(r);
  // The inner link gives up its address but keeps its text "y", which follows "x" in the outer
  // link's label.
  EXPECT_EQ(r->content, "[xy](/o)");
}

TEST(TreePreparation, DomNeighbours) {
  auto doc = ParseHTML("<body><div id=a><p id=b>t</p></div><p id=c></p></body>");
  ASSERT_TRUE(doc);
  // The parser supplies html and head, so the root's first child is html and html's last child is
  // body.
  Node* body = (*doc)->root()->first_child->last_child;
  Node* a = body->first_child;
  Node* b = a->first_child;
  Node* c = a->next_sibling;
  EXPECT_EQ(NextNeighbour(a), b);
  EXPECT_EQ(NextNeighbourSkipChildren(a), c);
  // The text has no sibling and neither does b, so the search climbs to a and takes its sibling c.
  EXPECT_EQ(NextNeighbourSkipChildren(b->first_child), c);
  EXPECT_EQ(PrevNeighbour(a), b) << "first child, not last";
  EXPECT_EQ(PrevNeighbourSkipChildren(c), a);
  // The next node after b in document order is its text, which the element variant passes over.
  EXPECT_EQ(NextNeighbourElement(b), c);
  // The new element has no place in the tree until Wrap puts it between a and b. Unwrap must
  // restore the links in both directions, hence the checks of a's first child and b's parent.
  Node* w = (*doc)->NewElement("section");
  Wrap(b, w);
  EXPECT_EQ(a->first_child, w);
  EXPECT_EQ(w->first_child, b);
  Unwrap(w);
  EXPECT_EQ(a->first_child, b);
  EXPECT_EQ(b->parent, a);
}

// The tree as text: element names around their children, texts in brackets.
void Dump(const Node* n, std::string& out) {
  if (n->IsText()) {
    out += "[" + std::string(n->data) + "]";
    return;
  }
  // Every node that isn't text is written this way, the document root as "<#document>". The
  // closing mark needs no name because the nesting already pairs it. The recursion goes as deep as
  // the tree, so keep inputs small.
  out += "<" + std::string(NodeName(n)) + ">";
  for (const Node* c = n->first_child; c; c = c->next_sibling) Dump(c, out);
  out += "</>";
}

// A plugin that records the tree right after the base plugin's removal step.
class TreeProbe : public Plugin {
 public:
  explicit TreeProbe(std::string* out) : out_(out) {}
  std::string Name() const override { return "probe"; }
  base::Status Init(Converter& conv) override {
    // The handler reads out_ through this, so both the plugin and the string must be alive
    // whenever a conversion runs. Dump appends, so a reused string would hold several trees.
    conv.reg().PreRenderer([this](const Context&, Node* root) { Dump(root, *out_); }, 150);
    conv.reg().Renderer([](const Context&, Writer&, Node*) { return RenderStatus::kDeclined; }, 900);
    return base::Ok();
  }

 private:
  std::string* out_;
};

// Removed nodes leave their neighbouring texts as one text, at every depth.
TEST(TreePreparation, RemovalMergesTheTextsAroundIt) {
  std::string tree;
  Converter conv({WithPlugins({NewBasePlugin(), std::make_shared<TreeProbe>(&tree)})});
  auto doc = ParseHTML(
      "<head><title>t</title></head><p>a<!--c-->b<script>x</script>c<span>d<!--e--><style>s</style>f"
      "<b>g</b><!--h-->i</span></p>");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(conv.ConvertNode((*doc)->root()));
  // The comment and the script leave a, b and c as one text, and the comment and style between d
  // and f leave "df". The i stays apart from it because the b element, which is kept, stands
  // between them. The head is gone with its title.
  EXPECT_EQ(tree, "<#document><html><body><p>[abc]<span>[df]<b>[g]</>[i]</></></></></>");
}

// The data field holds the tag name of an element but the characters of a text node, so without
// the IsElement test a text "b" would match as well.
bool IsEmphasisForTest(const Node* n) {
  return n->IsElement() && (n->data == "b" || n->data == "strong" || n->data == "em" || n->data == "i");
}
bool IsLinkForTest(const Node* n) { return n->IsElement() && n->data == "a"; }
bool IsHeadingForTest(const Node* n) { return n->IsElement() && (n->data == "h2" || n->data == "h3"); }

// The tag swaps, the leaf-block step and the list-item step in one walk give the tree the
// steps give one after the other: swaps inside swapped subtrees, lists inside inline and
// leaf content, stray children of lists, blocks inside items and random mixtures.
TEST(TreePreparation, OneWalkMatchesTheStepsInTurn) {
  std::vector<std::string> inputs = {
      "<ul>text<li>a</li> <b>x</b><li>b<ul>t<li>c</li></ul></li></ul>",
      "<b><ul><li>a</li>t</ul></b>",
      "<h1><ol>x<li>y</li></ol></h1>",
      "<ul><li><a href=x><h2>T</h2><blockquote>q</blockquote><hr></a></li><p>p</p></ul>",
      "<ol><pre>code</pre><li>i</li><h3>h</h3></ol>",
      "<ul> <li>a</li> <span><h4>s</h4></span> </ul>",
      "<ul><ul><li>a</li></ul>b<ol>c</ol></ul>",
      "<b><a href=x><h2>T</h2></a></b>",
      "<em> <a href=x><em><a href=y>t</a></em></a> </em>",
      "<a href=x><b><h3>T</h3></b></a><a href=y><h2><b>u</b></h2></a>",
  };
  const char* tokens[] = {"<ul>", "</ul>", "<ol>", "</ol>", "<li>", "</li>", "<b>", "</b>", "<em>",
                          "</em>", "<h2>", "</h2>", "<h3>", "</h3>", "<blockquote>", "</blockquote>",
                          "<pre>", "</pre>", "<hr>", "<a href=x>", "</a>", "<span>", "</span>",
                          "<p>", "t", " "};
  std::uint32_t seed = 7;
  for (int i = 0; i < 600; ++i) {
    std::string html;
    for (int k = 0; k < 24; ++k) {
      // Unsigned arithmetic wraps at 32 bits by definition, and the seed is fixed, so each run
      // builds the same 600 inputs.
      seed = seed * 1664525u + 1013904223u;
      // Multiplier and increment are both odd, so the seed's lowest bit flips at each step. With
      // 26 tokens an unshifted remainder would alternate between even and odd entries; the shift
      // drops those weak low bits.
      html += tokens[(seed >> 8) % std::size(tokens)];
    }
    inputs.push_back(html);
  }
  // The order counts: both paths take the emphasis rule first and the link rule second, from this
  // one array.
  const TagSwap swaps[] = {{IsEmphasisForTest, IsLinkForTest}, {IsLinkForTest, IsHeadingForTest}};
  Context ctx;
  for (const auto& html : inputs) {
    // Both paths edit the tree in place, so each needs its own parse of the same input.
    auto one = ParseHTML(html);
    auto two = ParseHTML(html);
    ASSERT_TRUE(one && two);
    for (const TagSwap& s : swaps) {
      SwapTags(ctx, (*one)->root(), [&s](Node* n) { return s.outer(n); }, [&s](Node* n) { return s.inner(n); });
    }
    LeafBlockAlternatives(ctx, (*one)->root());
    MoveListItems(ctx, (*one)->root());
    SwapsLeafBlocksAndListItems(ctx, (*two)->root(), swaps);
    std::string want, got;
    Dump((*one)->root(), want);
    Dump((*two)->root(), got);
    EXPECT_EQ(got, want) << html;
  }
  // Rules meeting again inside a swapped subtree take trees the parser never builds
  // (links inside links): chains of elements made by hand.
  const std::vector<std::vector<std::string_view>> chains = {
      {"em", "a", "em", "a"}, {"a", "h2", "a", "h2"}, {"b", "a", "h3", "a", "h2"}, {"a", "b", "a", "h2"}};
  for (const auto& chain : chains) {
    Document one, two;
    for (Document* d : {&one, &two}) {
      Node* parent = d->root();
      for (std::string_view name : chain) {
        Node* el = d->NewElement(name);
        AppendChild(parent, el);
        // Moving parent down makes each name the only child of the one before it, with the text
        // innermost.
        parent = el;
      }
      AppendChild(parent, d->NewText("t"));
    }
    for (const TagSwap& s : swaps) {
      SwapTags(ctx, one.root(), [&s](Node* n) { return s.outer(n); }, [&s](Node* n) { return s.inner(n); });
    }
    LeafBlockAlternatives(ctx, one.root());
    MoveListItems(ctx, one.root());
    SwapsLeafBlocksAndListItems(ctx, two.root(), swaps);
    std::string want, got;
    Dump(one.root(), want);
    Dump(two.root(), got);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace pelto::htmltomarkdown
