/*
 * Exercises the converter from its public entry points down to the HTML parser's depth guard.
 * Small plugins built from lambdas register handlers on a converter, and the tests read back what
 * those handlers saw, the text produced or the exact error message. Other tests compare a
 * domain-bound URL resolver with the full assembly, and feed the parser repeated markup on either
 * side of its nesting cap. The last one builds a tree by hand, which bypasses the parser's cap and
 * so reaches the renderer's own.
 */
#include "htmltomarkdown/converter.h"

#include <gtest/gtest.h>

#include "htmltomarkdown/internal/commonmark.h"
#include "htmltomarkdown/internal/prepare.h"
#include "htmltomarkdown/testing/test_util.h"

namespace pelto::htmltomarkdown {
namespace {

// A plugin built from a function, for probing the core.
class FnPlugin : public Plugin {
 public:
  FnPlugin(std::string name, std::function<base::Status(Converter&)> init)
      : name_(std::move(name)), init_(std::move(init)) {}
  base::Status Init(Converter& c) override { return init_(c); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  // Handlers registered by this function may keep references to a test's locals, so those locals
  // have to outlive the converter.
  std::function<base::Status(Converter&)> init_;
};

std::shared_ptr<Plugin> Fn(std::string name, std::function<base::Status(Converter&)> init) {
  return std::make_shared<FnPlugin>(std::move(name), std::move(init));
}

// Satisfies the check that some render handler exists while handling no node itself, so the
// outcome depends on whatever else the test sets up.
std::shared_ptr<Plugin> DecliningRenderer() {
  return Fn("plain", [](Converter& c) {
    c.reg().Renderer([](const Context&, Writer&, Node*) { return RenderStatus::kDeclined; }, 500);
    return base::Ok();
  });
}

// Folds success and failure into one string, so a single comparison checks either. The prefix
// keeps an error from passing as converted text.
std::string Convert(Converter& conv, std::string_view html) {
  auto r = conv.ConvertString(html);
  return r ? *r : "ERROR: " + r.error().message();
}

TEST(ConverterCore, RegistrationErrors) {
  Converter none;
  EXPECT_EQ(Convert(none, "<p>a</p>"),
            "ERROR: no render handlers are registered. did you forget to register the "
            "\"commonmark\" and \"base\" plugins?");
  Converter only_cm({WithPlugins({NewCommonmarkPlugin()})});
  EXPECT_EQ(Convert(only_cm, "<p>a</p>"),
            "ERROR: you registered the \"commonmark\" plugin but the \"base\" plugin is also required");
  // The declining renderer is there so that the empty name is the fault reported, not a lack of
  // render handlers.
  Converter unnamed({WithPlugins({Fn("", [](Converter&) { return base::Ok(); }), DecliningRenderer()})});
  EXPECT_EQ(Convert(unnamed, "<p>a</p>"), "ERROR: the plugin has no name");
  EXPECT_EQ(Convert(unnamed, "<p>a</p>"), "ERROR: the plugin has no name") << "the error is permanent";
  Converter failing({WithPlugins({Fn("x", [](Converter&) { return base::Status(base::Fail("boom")); })})});
  // Calls the converter directly because Convert would flatten the error and lose its cause.
  auto r = failing.ConvertString("<p>a</p>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error while initializing \"x\" plugin: boom");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "boom");
}

// Both made-up tags resolve to inline for different reasons: for x-a priority 100 beats 500
// although it was registered later, and for x-b the priorities tie at 300, so the first
// registration wins.
TEST(ConverterCore, TagTypePriorityAndFallback) {
  std::vector<std::string> seen;
  auto probe = Fn("probe", [&seen](Converter& c) {
    c.reg().TagType("x-a", TagType::kBlock, 500);
    c.reg().TagType("x-a", TagType::kInline, 100);
    c.reg().TagType("x-b", TagType::kInline, 300);
    c.reg().TagType("x-b", TagType::kRemove, 300);
    c.reg().Renderer(
        [&seen](const Context& ctx, Writer&, Node* n) {
          // The document node is the root, so the lookups are recorded once per conversion rather
          // than once for each node rendered.
          if (n->type == NodeType::kDocument) {
            for (const char* name : {"x-a", "x-b", "div", "span", "body", "x-c"}) {
              auto [t, found] = ctx.GetTagType(name);
              // A trailing "?" marks a name with no known type; body therefore gives "body=?",
              // with an empty type name.
              seen.push_back(std::string(name) + "=" + std::string(TagTypeName(t)) + (found ? "" : "?"));
            }
          }
          return RenderStatus::kDeclined;
        },
        500);
    return base::Ok();
  });
  Converter conv({WithPlugins({probe})});
  // html and body add nothing; div adds blank lines around its children.
  EXPECT_EQ(Convert(conv, "<html><body>a<div>b</div>c<x-c>d</x-c></body></html>"), "a\n\nb\n\ncd");
  // div and span are found although the probe never registered them, which shows the built-in
  // fallback behind the registry.
  EXPECT_EQ(seen, (std::vector<std::string>{"x-a=inline", "x-b=inline", "div=block", "span=inline",
                                            "body=?", "x-c=?"}));
}

TEST(ConverterCore, HandlerOrderAndOptions) {
  std::string order;
  auto p = Fn("order", [&order](Converter& c) {
    // Registered out of priority order on purpose: 10 runs before 20, and the two handlers at 20
    // keep their registration order.
    c.reg().PreRenderer([&order](const Context&, Node*) { order += "pre2 "; }, 20);
    c.reg().PreRenderer([&order](const Context&, Node*) { order += "pre1 "; }, 10);
    c.reg().PreRenderer([&order](const Context&, Node*) { order += "pre3 "; }, 20);
    c.reg().Renderer([](const Context&, Writer&, Node*) { return RenderStatus::kDeclined; }, 1);
    // Also registered in reverse: priority 1 turns "a" into "a0", then priority 2 makes it "a01".
    // The post-renderer sees the finished text and appends the domain.
    c.reg().TextTransformer([](const Context&, std::string t) { return t + "1"; }, 2);
    c.reg().TextTransformer([](const Context&, std::string t) { return t + "0"; }, 1);
    c.reg().PostRenderer([](const Context& ctx, std::string s) { return s + "|" + GetDomain(ctx); }, 1);
    return base::Ok();
  });
  Converter conv({WithPlugins({p})});
  // The document owns the nodes handed to ConvertNode, so it has to stay alive through the call.
  auto doc = ParseHTML("a");
  ASSERT_TRUE(doc);
  auto r = conv.ConvertNode((*doc)->root(), {WithDomain("one"), WithDomain("two")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a01|two") << "later option wins";
  EXPECT_EQ(order, "pre1 pre2 pre3 ");
}

// testdata/cases/address.cases: the reference, the domain, the address.
TEST(ConverterCore, AddressAssembly) {
  const auto rows = testkit::ReadCaseFile(std::string(PELTO_TESTDATA_DIR) + "/cases/address.cases");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 15u) << "a row of address.cases went missing or was added without counting";
  for (const auto& row : *rows) {
    // Stops the test on a malformed row, since the next line indexes all three columns.
    ASSERT_EQ(row.size(), 3u) << row.where;
    EXPECT_EQ(DefaultAssembleAbsoluteURL("a", row[0], row[1]), row[2]) << row.where << ": " << row[0] << " on " << row[1];
  }
  // An empty value keeps its "=", a bare key gains none, and a space becomes "+".
  EXPECT_EQ(ParseAndEncodeQuery("a=&b&c=d e"), "a=&b&c=d+e");
  EXPECT_FALSE(ParseBaseDomain(""));
  ASSERT_TRUE(ParseBaseDomain("example.com"));
  EXPECT_EQ(ParseBaseDomain("example.com")->String(), "http://example.com");
}

// A conversion's resolver joins plain references to its base without parsing them; it
// must give exactly what the full parse, resolve and print gives, for plain references
// and for everything that only nearly is one.
TEST(ConverterCore, ResolverAgreesWithFullAssembly) {
  const std::vector<std::string> domains = {
      "docs.python.org", "https://site.org/docs/page", "https://site.org/a/b/", "http://h:8080",
      "https://[::1]/x", "https://u@site.org/p", "https://site.org/p?q=1", "https://site.org/p#f",
      "https://site.org/caf%C3%A9/x", "mailto:a@b.org", "", "not a host"};
  std::vector<std::string> refs = {
      "", "#", "#top", "##", "#a#b", "page.html", "page.html#", "../up/x.html#sec-1",
      "./a/./b/../c", "..", ".", "/", "//cdn.org/i.png", "///x", "/abs/path", "a:b", "a/b:c",
      "?q", "page?q=a+b", "a b", " a.html ", "a\n.html", "%41", "~user/x_y-z.html",
      "a(b)", "*", "data:text/plain,x", "caf\xC3\xA9.html", "a.html#x/y", "a.html#x:y"};
  // Random strings over plain bytes and the bytes that end the plain case.
  const std::string alphabet = "ab./-_~#?:%@ ()[]\t";
  // A fixed seed gives the same strings on each run, so a reported mismatch can be reproduced.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The low 8 bits are dropped because in
    // such a generator they repeat with short periods.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // Lengths run from 0 to 11. About two in three bytes come from the first seven of the alphabet,
  // so reordering that string changes the mix.
  for (int i = 0; i < 3000; ++i) {
    std::string r;
    for (std::uint32_t n = next() % 12; n > 0; --n) {
      // Mostly plain bytes, so that many strings take the short way.
      r.push_back(next() % 3 ? alphabet[next() % 7] : alphabet[next() % alphabet.size()]);
    }
    refs.push_back(r);
  }
  for (const auto& d : domains) {
    // One resolver serves all references for a domain, so state leaking from one call into the
    // next would show up as a mismatch.
    AssembleAbsoluteURLFunc resolve = BaseResolver(d);
    for (const auto& r : refs) {
      EXPECT_EQ(resolve("a", r, d), DefaultAssembleAbsoluteURL("a", r, d)) << "'" << r << "' on '" << d << "'";
    }
  }
}

// The nesting estimate counts only what the parser keeps open: 600 repetitions of a unit
// pass the cap of 512 exactly when each unit leaves something open.
TEST(ConverterCore, NestingEstimateCountsWhatStaysOpen) {
  // With "<div>" the estimate's stack reaches 513 at the 513th repetition and the document is
  // refused. With "<p>t" each p closes the one before, so the stack stays at one entry however
  // long the input.
  struct Case {
    const char* name;
    std::string head;  // once, before the repetitions
    std::string unit;  // repeated 600 times
    bool refused;
  };
  const Case cases[] = {
      {"nested divs", "", "<div>", true},
      {"nested unknown elements", "", "<x-y>", true},
      {"unknown element closed in another case", "", "<x-Y>t</X-y>", false},
      {"void elements", "", "<br><img src=a>", false},
      {"paragraphs close paragraphs", "", "<p>t", false},
      {"list items close list items", "<ul>", "<li>t", false},
      {"formatting elements stay open", "", "<b>", true},
      {"self-closing foreign elements", "<svg>", "<g/>", false},
      {"self-closing with blanks before the end", "<svg>", "<g / \n>", false},
      {"a slash inside a quoted value", "<svg>", "<g a=\"/\">", true},
      {"a slash followed by an attribute", "<svg>", "<g / a>", true},
      {"self-closing outside foreign content", "", "<span/>", true},
      {"raw text hides tags", "<script>", "<div>", false},
  };
  for (const Case& c : cases) {
    std::string html = c.head;
    // 600 leaves a margin over 512, so one open element per unit is enough to cross the cap.
    for (int i = 0; i < 600; ++i) html += c.unit;
    auto doc = ParseHTML(html + "x");
    EXPECT_EQ(!doc.has_value(), c.refused) << c.name;
    if (!doc) {
      EXPECT_TRUE(doc.error().Is(kErrTooDeep)) << c.name;
    }
  }
}

TEST(ConverterCore, DeepNestingIsRefused) {
  // Beyond the parser's cap the document is refused before it is parsed.
  std::string deep;
  // The scan gives up at the 513th div, so the remaining input costs nothing beyond building the
  // string.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  auto doc = ParseHTML(deep + "x");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().Is(kErrTooDeep));
  EXPECT_EQ(doc.error().message(), "html nesting too deep: more than 512 levels");
  // A tree built by hand deeper than the render cap fails the conversion instead of
  // exhausting the stack.
  Document d;
  Node* n = d.root();
  // Goes ten levels past the render cap, alternating two block elements so that the depth builds
  // up through different tags. Each new node becomes the parent of the next, giving a single
  // chain.
  for (int i = 0; i < kMaxRenderDepth + 10; ++i) {
    Node* c = d.NewElement(i % 2 ? "blockquote" : "section");
    AppendChild(n, c);
    n = c;
  }
  AppendChild(n, d.NewText("x"));
  // Uses the real plugins, so the depth check is tested with their handlers in place rather than
  // with a stub renderer.
  Converter conv({WithPlugins({NewBasePlugin(), NewCommonmarkPlugin()})});
  auto r = conv.ConvertNode(d.root());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTooDeep));
  EXPECT_EQ(r.error().message(), "html nesting too deep: more than 1024 levels");
}

}  // namespace
}  // namespace pelto::htmltomarkdown
