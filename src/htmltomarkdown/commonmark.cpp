/*
 * Renders an HTML node tree as CommonMark. NewCommonmarkPlugin builds the configuration, and Init
 * checks it and registers the handlers: tree rewrites before rendering, escape checks,
 * HandleRender for the elements, and text steps afterwards. Block renderers first render their
 * children into a string, then trim, measure or prefix it before writing. Two placeholders travel
 * through that text: a 0x07 byte before a character that may still need a backslash, and
 * kCodeNewlineMarker for line breaks in code blocks, which the last step turns back into newlines.
 */
#include "htmltomarkdown/internal/commonmark.h"

#include <algorithm>
#include <charconv>

#include <gumbo.h>

#include "htmltomarkdown/internal/prepare.h"
#include "htmltomarkdown/internal/textutils.h"

namespace pelto::htmltomarkdown {

namespace {

// Context key that RenderLink sets for its children and the text transformer in Init reads.
constexpr std::string_view kInsideLink = "is_inside_link";

// Accepts null and answers false for it, which lets the predicates built on it be called on a
// missing node.
bool El(const Node* n, std::string_view name) { return n && n->IsElement() && n->data == name; }
bool IsBold(const Node* n) { return El(n, "strong") || El(n, "b"); }
bool IsItalic(const Node* n) { return El(n, "em") || El(n, "i"); }
bool IsEmphasis(const Node* n) { return IsBold(n) || IsItalic(n); }
// Shares its name with the escape detector in the enclosing namespace and hides it here, which is
// why the table in Init writes that one with its namespace.
bool IsInlineCode(const Node* n) {
  return El(n, "code") || El(n, "var") || El(n, "samp") || El(n, "kbd") || El(n, "tt");
}
bool IsLink(const Node* n) { return El(n, "a"); }
// The digit test matters because "hr" also has two letters and starts with 'h'. RenderHeading
// computes the level from that digit.
bool IsHeading(const Node* n) {
  return n && n->IsElement() && n->data.size() == 2 && n->data[0] == 'h' && n->data[1] >= '1' &&
         n->data[1] <= '6';
}
bool IsPre(const Node* n) { return El(n, "pre"); }

// Escapes quotes and backslashes so that the value's limits stay clear in the error message.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::size_t CountChar(std::string_view s, char c) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

// Reports the first setting that fails, in the order below, or nullopt. It expects FillDefaults to
// have run, since an empty field would be refused. The render methods rely on it when they take
// the first character of the fence and of the bullet.
std::optional<ValidateConfigError> Validate(const CommonmarkConfig& c) {
  if (CountChar(c.em_delimiter, '*') != 1 && CountChar(c.em_delimiter, '_') != 1) {
    return ValidateConfigError{
        .key = "EmDelimiter", .value = c.em_delimiter, .pattern_description = "exactly 1 character of \"*\" or \"_\""};
  }
  if (CountChar(c.strong_delimiter, '*') != 2 && CountChar(c.strong_delimiter, '_') != 2) {
    return ValidateConfigError{.key = "StrongDelimiter",
                               .value = c.strong_delimiter,
                               .pattern_description = "exactly 2 characters of \"**\" or \"__\""};
  }
  // Counting a character rather than comparing whole strings lets spaced rules through: "* * *"
  // has three stars and passes.
  if (CountChar(c.horizontal_rule, '*') < 3 && CountChar(c.horizontal_rule, '_') < 3 &&
      CountChar(c.horizontal_rule, '-') < 3) {
    return ValidateConfigError{.key = "HorizontalRule",
                               .value = c.horizontal_rule,
                               .pattern_description = "at least 3 characters of \"*\", \"_\" or \"-\""};
  }
  if (c.bullet_list_marker != "-" && c.bullet_list_marker != "+" && c.bullet_list_marker != "*") {
    return ValidateConfigError{.key = "BulletListMarker",
                               .value = c.bullet_list_marker,
                               .pattern_description = "one of \"-\", \"+\" or \"*\""};
  }
  if (c.code_block_fence != "```" && c.code_block_fence != "~~~") {
    return ValidateConfigError{
        .key = "CodeBlockFence", .value = c.code_block_fence, .pattern_description = "one of \"```\" or \"~~~\""};
  }
  if (c.heading_style != "atx" && c.heading_style != "setext") {
    return ValidateConfigError{
        .key = "HeadingStyle", .value = c.heading_style, .pattern_description = "one of \"atx\" or \"setext\""};
  }
  if (c.link_style != "inlined" && c.link_style != "referenced_index" &&
      c.link_style != "referenced_short") {
    return ValidateConfigError{
        .key = "LinkStyle",
        .value = c.link_style,
        .pattern_description = "one of \"inlined\", \"referenced_index\" or \"referenced_short\""};
  }
  return std::nullopt;
}

// An empty string means "not set", so a setter that stores an empty string gets the default.
void FillDefaults(CommonmarkConfig& c) {
  auto def = [](std::string& f, const char* v) {
    if (f.empty()) f = v;
  };
  def(c.em_delimiter, "*");
  def(c.strong_delimiter, "**");
  def(c.horizontal_rule, "* * *");
  def(c.bullet_list_marker, "-");
  def(c.code_block_fence, "```");
  def(c.heading_style, "atx");
  def(c.link_style, "inlined");
  // These two settings are compared with "skip" alone in RenderLink; other values act like
  // "render".
  def(c.link_empty_href_behavior, "render");
  def(c.link_empty_content_behavior, "render");
}

// Renders the children into a separate string, so that the caller can inspect or reshape the
// result before anything reaches the real output.
std::string Render(const Context& ctx, Node* n) {
  std::string buf;
  ctx.RenderChildNodes(ctx, buf, n);
  return buf;
}

// Code text straight from the tree, and the language named by a class attribute.
void CodeWithoutTags(Node* root, std::string& code, std::string& lang) {
  // The first code or pre element in document order that names a language wins; later ones are not
  // asked. In a pre without a class, the code element inside it can therefore supply the language.
  bool have_lang = false;
  auto language_of = [](const Node* n, std::string& out) {
    const std::string_view* cls = GetAttr(n, "class");
    if (cls == nullptr) return false;
    std::string_view s = *cls;
    std::size_t i = 0;
    while (true) {
      std::size_t j = s.find(' ', i);
      std::string_view w = s.substr(i, j == std::string_view::npos ? j : j - i);
      if (w.find("language-") != std::string_view::npos || w.find("lang-") != std::string_view::npos) {
        std::string word(w);
        // Both prefixes are removed in turn, so "language-go" gives "go" and "lang-js" gives "js".
        // The other words of the class attribute are ignored.
        if (auto p = word.find("language-"); p != std::string::npos) word.erase(p, 9);
        if (auto p = word.find("lang-"); p != std::string::npos) word.erase(p, 5);
        out = word;
        return true;
      }
      if (j == std::string_view::npos) return false;
      i = j + 1;
    }
  };
  // An explicit stack replaces recursion, so deeply nested markup cannot exhaust the call stack.
  std::vector<Node*> stack{root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->IsText()) {
      code += n->data;
      continue;
    }
    if (n->IsElement()) {
      // Skipping here also skips the children, so the text inside these elements does not become
      // code.
      if (n->data == "style" || n->data == "script" || n->data == "textarea") continue;
      if (!have_lang && (n->data == "code" || n->data == "pre")) have_lang = language_of(n, lang);
      // Highlighters often wrap lines in div elements; without these newlines the lines would run
      // together. The newline goes before the element's own text.
      if (n->data == "br" || n->data == "div") code.push_back('\n');
    }
    // Children are pushed from last to first so that they come off the stack in document order.
    for (Node* c = n->last_child; c; c = c->prev_sibling) stack.push_back(c);
  }
}

// Gives the length of the longest unbroken run of ch, 0 if there is none: for "a``b`" and a
// backtick it is 2. RenderInlineCode sizes its fence from this.
std::size_t LongestRun(std::string_view s, char ch) {
  std::size_t best = 0, run = 0;
  for (char c : s) {
    run = c == ch ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Counts code points by leaving out UTF-8 continuation bytes, so "é" counts as one although it
// takes two bytes.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// True when a bullet followed by this item's first line would read as a thematic
// break ("- --"): the item text alone has too few of the character to be escaped.
bool ExtendsToBreak(std::string_view item, char bullet) {
  // A plus sign cannot form a thematic break, so such lists need no check.
  if (bullet != '-' && bullet != '*') return false;
  std::size_t count = 0;
  for (char c : item.substr(0, item.find('\n'))) {
    if (c == bullet) ++count;
    else if (c != ' ' && c != '\t') return false;
  }
  // Two in the text are enough because the bullet itself is the third.
  return count >= 2;
}

using Wide = __int128;

// Decimal digits of a non-negative number.
std::string Decimal(Wide v) {
  // A 128-bit number has at most 39 decimal digits, so the buffer cannot overflow. Digits are
  // filled in from the back, and the do loop lets zero give "0".
  char buf[48];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v > 0);
  return std::string(p, buf + sizeof(buf));
}

// Holds nothing but its configuration, and the render methods are const, so rendering one node
// leaves no state behind for the next. What children must know about their parents goes through
// the Context.
class Commonmark : public Plugin {
 public:
  explicit Commonmark(CommonmarkConfig c) : cfg_(std::move(c)) {}
  std::string Name() const override { return "commonmark"; }
  base::Status Init(Converter& conv) override;

 private:
  RenderStatus HandleRender(const Context& ctx, Writer& w, Node* n) const;
  void RenderHeading(const Context& ctx, Writer& w, Node* n) const;
  void RenderInlineCode(Writer& w, Node* n) const;
  void RenderBlockCode(Writer& w, Node* n) const;
  RenderStatus RenderLink(const Context& ctx, Writer& w, Node* n) const;
  RenderStatus RenderImage(const Context& ctx, Writer& w, Node* n) const;
  void RenderList(const Context& ctx, Writer& w, Node* n) const;
  void RenderBlockquote(const Context& ctx, Writer& w, Node* n) const;

  CommonmarkConfig cfg_;
};

// Checks the configuration before registering anything, so a refused configuration leaves the
// converter's register untouched.
base::Status Commonmark::Init(Converter& conv) {
  if (auto err = Validate(cfg_)) {
    return base::Fail(base::Error(err->Message()).WithDetail(*err));
  }
  Register& r = conv.reg();
  r.PreRenderer(
      [](const Context& ctx, Node* doc) {
        RenameFakeSpans(ctx, doc);
        // Bold inside bold, or italic inside italic, would write its delimiters twice, as in
        // ****x****, which does not read as plain bold.
        RemoveRedundant(doc, [](Node* n, Node* a) {
          return (IsBold(n) && IsBold(a)) || (IsItalic(n) && IsItalic(a));
        });
        MergeAdjacent(doc, [](Node* n) { return IsEmphasis(n); });
        RemoveEmptyCode(ctx, doc);
        SwapTags(ctx, doc, [](Node* n) { return IsInlineCode(n); }, [](Node* n) { return IsPre(n); });
        MergeAdjacent(doc, [](Node* n) { return IsInlineCode(n); });
        AddSpace(ctx, doc, [](Node* n) { return IsEmphasis(n); }, [](Node* n) { return IsInlineCode(n); });
        RemoveRedundant(doc, [](Node* n, Node* a) { return IsLink(n) && IsLink(a); });
        // A heading writes blank lines around itself, which would tear apart the [text](url) form,
        // so for that pair the link has to end up inside the heading.
        static constexpr TagSwap kSwaps[] = {{.outer = IsEmphasis, .inner = IsLink},
                                             {.outer = IsLink, .inner = IsHeading}};
        SwapsLeafBlocksAndListItems(ctx, doc, kSwaps);
      },
      500);
  // Markdown readers can join two neighbouring lists into one; a comment between them keeps them
  // apart.
  if (!cfg_.disable_list_end_comment) {
    r.PreRenderer([](const Context& ctx, Node* doc) { AddListEndComments(ctx, doc); }, 1100);
  }
  // The trigger characters in the detector table below all occur in this list. A new detector
  // needs its characters here as well.
  r.EscapedChar({'\\', '*', '_', '-', '+', '.', '>', '|', '$', '#', '=', '[', ']', '(', ')', '!',
                 '~', '`', '"', '\''});
  const std::pair<int (*)(const EscapedText&, std::size_t), const char*> detectors[] = {
      {IsItalicOrBold, "*_"}, {IsBlockQuote, ">"},          {IsAtxHeader, "#"},
      {IsSetextHeader, "=-"}, {IsDivider, "*-_"},           {IsOrderedList, ".)"},
      {IsUnorderedList, "*+-"}, {IsImageOrLink, "!["},      {IsFencedCode, "`~"},
      {htmltomarkdown::IsInlineCode, "`"}, {IsBackslash, "\\"}};
  for (const auto& [fn, triggers] : detectors) r.UnEscaper(fn, 500, triggers);
  // The callback keeps a plain pointer to this plugin, so the plugin must live as long as the
  // converter may call it.
  r.Renderer([this](const Context& ctx, Writer& w, Node* n) { return HandleRender(ctx, w, n); }, 500);
  r.TextTransformer(
      [](const Context& ctx, std::string text) {
        // A closing bracket in link text would end the text too early, so its placeholder becomes
        // a backslash at once: a]b inside a link is written a\]b. Outside a link the placeholder
        // stays for the later checks.
        if (text.find("\x07]") == std::string::npos || !ctx.BoolValue(kInsideLink)) return text;
        return ReplaceAll(text, "\x07]", "\\]");
      },
      1000);
  // Code line breaks come back here, after lists have been indented and text trimmed, so those
  // steps cannot alter code as if it were prose.
  r.PostRenderer(
      [](const Context&, std::string content) {
        if (content.find(kCodeNewlineMarker) == std::string::npos) return content;
        return ReplaceAll(content, kCodeNewlineMarker, "\n");
      },
      1000);
  return base::Ok();
}

// Returns kHandled once it has written the node, and kDeclined, with nothing written, to leave it
// to other handlers.
RenderStatus Commonmark::HandleRender(const Context& ctx, Writer& w, Node* n) const {
  // Elements of names the parser knows go by tag id (the id always matches the name):
  // one switch instead of a string comparison per handled name.
  if (n->IsElement() && n->atom >= 0 && n->atom < GUMBO_TAG_UNKNOWN) {
    switch (static_cast<GumboTag>(n->atom)) {
      case GUMBO_TAG_A: return RenderLink(ctx, w, n);
      case GUMBO_TAG_B:
      case GUMBO_TAG_STRONG:
        w.append(DelimiterForEveryLine(Render(ctx, n), cfg_.strong_delimiter));
        return RenderStatus::kHandled;
      case GUMBO_TAG_I:
      case GUMBO_TAG_EM:
        w.append(DelimiterForEveryLine(Render(ctx, n), cfg_.em_delimiter));
        return RenderStatus::kHandled;
      case GUMBO_TAG_OL:
      case GUMBO_TAG_UL: RenderList(ctx, w, n); return RenderStatus::kHandled;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_VAR:
      case GUMBO_TAG_TT: RenderInlineCode(w, n); return RenderStatus::kHandled;
      // Two spaces before the newline make a hard line break; a bare newline would read as a
      // space.
      case GUMBO_TAG_BR: w.append("  \n"); return RenderStatus::kHandled;
      case GUMBO_TAG_HR:
        w.append("\n\n").append(cfg_.horizontal_rule).append("\n\n");
        return RenderStatus::kHandled;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: RenderHeading(ctx, w, n); return RenderStatus::kHandled;
      case GUMBO_TAG_PRE: RenderBlockCode(w, n); return RenderStatus::kHandled;
      case GUMBO_TAG_IMG: return RenderImage(ctx, w, n);
      case GUMBO_TAG_BLOCKQUOTE: RenderBlockquote(ctx, w, n); return RenderStatus::kHandled;
      default: return RenderStatus::kDeclined;
    }
  }
  // Nodes without a known tag id, comments among them, are matched by name. Apart from comments
  // this path handles the same elements as the switch, so a change to one belongs in the other
  // too.
  std::string_view name = NodeName(n);
  if (name == "a") return RenderLink(ctx, w, n);
  if (name == "b" || name == "i" || name == "em" || name == "strong") {
    const std::string& delim = (name == "b" || name == "strong") ? cfg_.strong_delimiter : cfg_.em_delimiter;
    w.append(DelimiterForEveryLine(Render(ctx, n), delim));
    return RenderStatus::kHandled;
  }
  if (name == "ol" || name == "ul") {
    RenderList(ctx, w, n);
    return RenderStatus::kHandled;
  }
  if (name == "code" || name == "samp" || name == "kbd" || name == "var" || name == "tt") {
    RenderInlineCode(w, n);
    return RenderStatus::kHandled;
  }
  if (name == "br") {
    w.append("  \n");
    return RenderStatus::kHandled;
  }
  if (name == "hr") {
    w.append("\n\n").append(cfg_.horizontal_rule).append("\n\n");
    return RenderStatus::kHandled;
  }
  if (IsHeading(n)) {
    RenderHeading(ctx, w, n);
    return RenderStatus::kHandled;
  }
  if (name == "pre") {
    RenderBlockCode(w, n);
    return RenderStatus::kHandled;
  }
  if (name == "img") return RenderImage(ctx, w, n);
  if (name == "#comment") {
    // Ordinary comments from the page are declined; just the list separator is written out.
    if (n->data != kListEndComment) return RenderStatus::kDeclined;
    w.append("\n\n<!--").append(n->data).append("-->\n\n");
    return RenderStatus::kHandled;
  }
  if (name == "blockquote") {
    RenderBlockquote(ctx, w, n);
    return RenderStatus::kHandled;
  }
  return RenderStatus::kDeclined;
}

// Chooses between the two heading forms. A heading whose content is blank writes nothing at all,
// so no bare marker is left behind.
void Commonmark::RenderHeading(const Context& ctx, Writer& w, Node* n) const {
  int level = n->data[1] - '0';
  std::string content = Render(ctx, n);
  if (TrimUnicodeSpace(content).empty()) return;
  // Setext underlines exist for levels 1 and 2; deeper headings take the ATX form below whatever
  // the style says.
  if (cfg_.heading_style == "setext" && level <= 2) {
    std::string text = EscapeMultiLine(TrimConsecutiveNewlines(content));
    std::size_t width = 0, i = 0;
    while (true) {
      std::size_t j = text.find('\n', i);
      std::string_view line = std::string_view(text).substr(i, j == std::string::npos ? j : j - i);
      // The underline follows the longest line in code points. Placeholder bytes are subtracted
      // because they do not show as characters in the final text.
      width = std::max(width, RuneCount(line) - CountChar(line, '\x07'));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    // Short headings still get three characters: "Hi" has width 2 and is underlined with ===.
    width = std::max<std::size_t>(width, 3);
    w.append("\n\n").append(text).append("\n").append(width, level == 1 ? '=' : '-').append("\n\n");
    return;
  }
  // An ATX heading ends at the first newline, so line breaks become spaces and runs of spaces
  // shrink to one: "a \n b" gives "a b".
  std::string one;
  one.reserve(content.size());
  for (char c : content) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == ' ' && !one.empty() && one.back() == ' ') continue;
    one.push_back(c);
  }
  std::string text(TrimUnicodeSpace(one));
  if (text.size() >= 2 && text.back() == '#' && text[text.size() - 2] == '\x07' &&
      !(text.size() >= 3 && text[text.size() - 3] == '\\')) {
    // A final # could be read as the closing sequence of the heading and vanish. Its placeholder
    // is overwritten with a backslash in place, so the length stays the same.
    text[text.size() - 2] = '\\';
  }
  w.append("\n\n").append(static_cast<std::size_t>(level), '#').append(" ").append(text).append("\n\n");
}

void Commonmark::RenderInlineCode(Writer& w, Node* n) const {
  std::string code, lang;
  CodeWithoutTags(n, code, lang);
  // Blank code is written unchanged. It holds no backtick, so a single one is enough as the fence.
  if (TrimUnicodeSpace(code).empty()) {
    w.append("`").append(code).append("`");
    return;
  }
  std::string text = CollapseInlineCodeContent(code);
  // The fence is one longer than any run inside, so the content cannot close it: a``b gets a fence
  // of three. A lone backtick gets two and, with the padding below, is written as `` ` ``.
  std::string fence(LongestRun(text, '`') + 1, '`');
  // CommonMark strips one space from a code span only when both ends have one, so a
  // backtick at either end pads both.
  if (!text.empty() && (text.front() == '`' || text.back() == '`')) text = " " + text + " ";
  w.append(fence).append(text).append(fence);
}

void Commonmark::RenderBlockCode(Writer& w, Node* n) const {
  std::string code, lang;
  CodeWithoutTags(n, code, lang);
  // The closing fence is written on a line of its own, so a final newline in the code would show
  // up as an extra empty line. One is removed; further ones are content.
  if (!code.empty() && code.back() == '\n') code.pop_back();
  std::string fence = CalculateCodeFence(cfg_.code_block_fence[0], code);
  // Must follow the fence calculation, which needs the real line breaks. From here on the code is
  // one long line for the steps that split or trim text, and RenderList looks for the marker to
  // indent it.
  code = ReplaceAll(code, "\n", kCodeNewlineMarker);
  w.append("\n\n").append(fence).append(lang).append("\n").append(code).append("\n").append(fence).append("\n\n");
}

RenderStatus Commonmark::RenderLink(const Context& ctx, Writer& w, Node* n) const {
  // Children are rendered with a context of their own, so the flag ends with this link and its
  // siblings do not see it.
  Context inner = ctx.WithValue(std::string(kInsideLink), true);
  const std::string_view* href_attr = GetAttr(n, "href");
  std::string href = ctx.AssembleAbsoluteURL("a", href_attr ? TrimUnicodeSpace(*href_attr) : std::string_view());
  if (href.empty() && cfg_.link_empty_href_behavior == "skip") return RenderStatus::kDeclined;
  const std::string_view* title_attr = GetAttr(n, "title");
  std::string title = title_attr ? ReplaceAll(*title_attr, "\n", " ") : "";
  std::string content;
  inner.RenderChildNodes(inner, content, n);
  // Tested on the rendered text rather than the tree, so children that render to nothing count as
  // empty. Nothing has been written to w yet, which makes declining possible.
  if (TrimUnicodeSpace(content).empty() && cfg_.link_empty_content_behavior == "skip") {
    return RenderStatus::kDeclined;
  }
  // With an empty destination the quoted title would itself be read as the destination.
  if (href.empty()) title.clear();
  // Outer spaces move outside the brackets, so " a " becomes " [a](url) " and the words around the
  // link stay apart.
  Surrounding s = SurroundingSpaces(content);
  std::string middle = EscapeMultiLine(TrimConsecutiveNewlines(s.middle));
  if (cfg_.link_style != "inlined") return RenderStatus::kDeclined;
  w.append(s.leading).append("[").append(middle).append("](").append(href);
  if (!title.empty()) w.append(" ").append(SurroundByQuotes(title));
  w.append(")").append(s.trailing);
  return RenderStatus::kHandled;
}

RenderStatus Commonmark::RenderImage(const Context& ctx, Writer& w, Node* n) const {
  const std::string_view* src_attr = GetAttr(n, "src");
  std::string_view src = src_attr ? TrimUnicodeSpace(*src_attr) : std::string_view();
  // An image without a source is declined before anything is written.
  if (src.empty()) return RenderStatus::kDeclined;
  std::string url = ctx.AssembleAbsoluteURL("img", src);
  const std::string_view* title_attr = GetAttr(n, "title");
  std::string title = title_attr ? ReplaceAll(*title_attr, "\n", " ") : "";
  const std::string_view* alt_attr = GetAttr(n, "alt");
  std::string alt_raw = alt_attr ? ReplaceAll(*alt_attr, "\n", " ") : "";
  std::string alt;
  for (std::size_t i = 0; i < alt_raw.size(); ++i) {
    char c = alt_raw[i];
    // Brackets in the alt text would upset the ![...] form, so they are escaped unless a backslash
    // already stands before them: a[1] becomes a\[1\].
    if ((c == '[' || c == ']') && (i == 0 || alt_raw[i - 1] != '\\')) alt.push_back('\\');
    alt.push_back(c);
  }
  w.append("![").append(alt).append("](").append(url);
  if (!title.empty()) w.append(" ").append(SurroundByQuotes(title));
  w.append(")");
  return RenderStatus::kHandled;
}

// Renders the children one by one, works out the marker width, then writes the items with their
// later lines indented to match. A list with no visible item writes nothing.
void Commonmark::RenderList(const Context& ctx, Writer& w, Node* n) const {
  std::vector<std::string> items;
  for (Node* c : Children(n)) {
    std::string buf;
    Node* one[] = {c};
    ctx.RenderNodes(ctx, buf, one);
    std::string_view t = TrimUnicodeSpace(buf);
    // Blank results, such as white space between items, are dropped here so that they take up no
    // number.
    if (!t.empty()) items.emplace_back(t);
  }
  if (items.empty()) return;
  long long start = 1;
  // Accepts an optional sign followed by digits. Text such as "5a", an empty value or a number
  // outside 64 bits leaves the count starting at 1.
  if (const std::string_view* s = GetAttr(n, "start")) {
    std::string_view v = *s;
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    long long parsed = 0;
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (ok) {
      // std::from_chars does not accept a plus sign, so it is taken off first; a minus sign stays.
      // Reading v[0] is fine because ok implies at least one digit.
      std::string_view num = v[0] == '+' ? v.substr(1) : v;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), parsed);
      ok = ec == std::errc() && p == num.data() + num.size();
    }
    if (ok) start = parsed;
  }
  bool ordered = n->data == "ol";
  // A start near either 64-bit limit is legal input: count in 128 bits so the numbers
  // run on past the limit instead of wrapping.
  const Wide first = start;
  const Wide last = first + static_cast<Wide>(items.size()) - 1;
  // Width of the last number, sign included. Shorter numbers get leading zeros so that markers
  // line up: a start of 9 with two items gives "09. " and "10. ".
  std::size_t width = Decimal(last < 0 ? -last : last).size() + (last < 0 ? 1 : 0);
  auto prefix = [&](std::size_t i) {
    if (!ordered) return cfg_.bullet_list_marker + " ";
    Wide num = first + static_cast<Wide>(i);
    std::string digits = Decimal(num < 0 ? -num : num);
    std::size_t sign = num < 0 ? 1 : 0;
    // The test also keeps the unsigned subtraction from wrapping. Eleven items from -10 end at 0
    // with width 1, so "-10" is already longer than the width.
    if (digits.size() + sign < width) digits.insert(0, width - digits.size() - sign, '0');
    return (num < 0 ? "-" : "") + digits + ". ";
  };
  // Later lines must be indented by the marker's width to belong to the item: 2 for "- ", 4 for
  // "10. ". The first marker sets it for the whole list.
  std::size_t indent = RuneCount(prefix(0));
  std::string pad(indent, ' ');
  std::string code_nl = std::string(kCodeNewlineMarker) + pad;
  w.append("\n\n");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) w.push_back('\n');
    w.append(prefix(i));
    // Placeholders are settled before ExtendsToBreak looks at the item, since a 0x07 byte left in
    // the line would make that check answer false.
    std::string item = ctx.UnEscapeContent(TrimUnnecessaryHardLineBreaks(TrimConsecutiveNewlines(items[i])));
    // An item of "--" would give "- --", a thematic break; with the backslash it is written as "-
    // \--".
    if (!ordered && ExtendsToBreak(item, cfg_.bullet_list_marker[0])) item.insert(0, "\\");
    std::size_t p = 0;
    bool first = true;
    while (true) {
      std::size_t j = item.find('\n', p);
      std::string_view line = std::string_view(item).substr(p, j == std::string::npos ? j : j - p);
      if (!first) w.append("\n").append(pad);
      first = false;
      // Line breaks hidden inside code get the same indentation, placed after the marker, so that
      // code lines stay within the item once the newlines return.
      if (line.find(kCodeNewlineMarker) != std::string_view::npos) {
        w.append(ReplaceAll(line, kCodeNewlineMarker, code_nl));
      } else {
        w.append(line);
      }
      if (j == std::string::npos) break;
      p = j + 1;
    }
  }
  w.append("\n\n");
}

void Commonmark::RenderBlockquote(const Context& ctx, Writer& w, Node* n) const {
  std::string content = Render(ctx, n);
  std::string_view t = TrimUnicodeSpace(content);
  if (t.empty()) return;
  std::string text = TrimUnnecessaryHardLineBreaks(TrimConsecutiveNewlines(t));
  // Blank lines get the prefix as well, since an unmarked one would end the quote: "a", an empty
  // line and "b" stay one quote. Nested quotes gain one more "> " at each level.
  w.append("\n\n> ").append(ReplaceAll(text, "\n", "\n> ")).append("\n\n");
}

}  // namespace

// Puts the value in quotes, which keeps an empty or blank setting visible in the message.
std::string ValidateConfigError::Message() const {
  return "invalid value for " + key + ":" + Quote(value) + " must be " + pattern_description;
}

// Setters run in the given order, so a later one overrides an earlier one, and defaults fill what
// is still empty afterwards. A bad value is not reported here but when Init runs.
std::shared_ptr<Plugin> NewCommonmarkPlugin(std::vector<CommonmarkSetter> setters) {
  CommonmarkConfig c;
  for (auto& s : setters) s(c);
  FillDefaults(c);
  return std::make_shared<Commonmark>(std::move(c));
}

}  // namespace pelto::htmltomarkdown
