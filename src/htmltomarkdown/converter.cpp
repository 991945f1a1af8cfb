/*
 * Collects handlers, escapable characters and tag types under one lock, then uses them to turn an
 * HTML tree into Markdown. A conversion refuses to start on a stored error or missing plugins;
 * otherwise it takes a sorted snapshot, runs the pre-render handlers on the tree, renders it
 * recursively into one string and passes that through the post-render handlers. Renderers receive
 * a Context, whose copies share the snapshot and the per-conversion state but carry their own
 * chain of values. Link addresses go through a resolver held in that chain, with a short path for
 * plain references and a full parse for the others.
 */
#include "htmltomarkdown/converter.h"

#include <array>
#include <cstdio>

#include <gumbo.h>

#include "base/mutex.h"
#include "htmltomarkdown/internal/textutils.h"

namespace pelto::htmltomarkdown {

// Behind the converter's face: written by registration, read by every conversion as it
// starts.
struct Converter::Registrations {
  mutable base::SharedMutex mu;
  // Holds one error: a later failure replaces an earlier one, and while it is set ConvertNode
  // refuses to run.
  std::optional<base::Error> err PELTO_GUARDED_BY(mu);
  std::vector<std::string> registered_plugins PELTO_GUARDED_BY(mu);
  // The lists stay in registration order; sorting happens on copies, so equal priorities can still
  // be told apart by who came first.
  std::vector<PrioritizedValue<HandlePreRenderFunc>> pre_render PELTO_GUARDED_BY(mu);
  std::vector<PrioritizedValue<HandleRenderFunc>> render PELTO_GUARDED_BY(mu);
  std::vector<PrioritizedValue<HandlePostRenderFunc>> post_render PELTO_GUARDED_BY(mu);
  std::vector<PrioritizedValue<HandleTextTransformFunc>> text_transform PELTO_GUARDED_BY(mu);
  EscapeCharSet markdown_chars PELTO_GUARDED_BY(mu);
  struct UnEscapeEntry {
    HandleUnEscapeFunc fn;
    std::string triggers;
  };
  std::vector<PrioritizedValue<UnEscapeEntry>> unescape PELTO_GUARDED_BY(mu);
  // A name may be registered several times; Snapshot picks the entry with the lowest priority
  // number, and the first registered one on a tie.
  std::map<std::string, std::vector<PrioritizedValue<htmltomarkdown::TagType>>, std::less<>> tag_types
      PELTO_GUARDED_BY(mu);
  std::string escape_mode PELTO_GUARDED_BY(mu);
  // Shares ownership of the plugins, so handlers that refer back to their plugin stay valid as
  // long as the registrations do.
  std::vector<std::shared_ptr<Plugin>> owned_plugins PELTO_GUARDED_BY(mu);
};

std::string_view TagTypeName(TagType t) {
  switch (t) {
    case TagType::kBlock: return "block";
    case TagType::kInline: return "inline";
    case TagType::kRemove: return "remove";
    default: return "";
  }
}

// Filled by Snapshot and handed out as const, so rendering reads it without taking the lock.
// Handlers registered after it was built do not reach the conversion that holds it.
struct ConversionSnapshot {
  // The answer of GetTagType for every name the parser knows, indexed by its tag id.
  std::vector<std::pair<TagType, bool>> by_atom;
  // The same for the nodes that are not elements ("#text", "#comment", ...), by node type.
  std::array<std::pair<TagType, bool>, 6> by_node_type{};
  std::vector<HandleRenderFunc> render;
  std::vector<HandleTextTransformFunc> text_transform;
  DetectorTable unescape;
  std::map<std::string, TagType, std::less<>> tag_types;  // winners of the registered lists
  EscapeCharSet chars;
  bool escape_disabled = false;
};

// The changing part of a conversion, shared through a pointer by all copies of its Context. It has
// no lock, so the render calls of one conversion must not run in parallel.
struct ConversionState {
  int depth = 0;
  // Once set it stays set: RenderNode then returns at once everywhere, and ConvertNode drops the
  // partial output and reports the error.
  bool too_deep = false;
  std::shared_ptr<std::map<std::string, std::any>> global_state;
  base::Ctx ctx = base::Ctx::Background();
};

// ---------------------------------------------------------------------------
// Options

ConvertOptionFunc WithDomain(std::string domain) {
  // The value is copied out, not moved, because the same option may be applied to more than one
  // conversion.
  return [d = std::move(domain)](ConvertOption& o) { o.domain = d; };
}
ConvertOptionFunc WithURL(std::string url) {
  return [u = std::move(url)](ConvertOption& o) { o.url = u; };
}
ConvertOptionFunc WithCrawler(std::string name) {
  return [n = std::move(name)](ConvertOption& o) { o.crawler = n; };
}
ConvertOptionFunc WithMainContentOnly() {
  return [](ConvertOption& o) { o.main_content_only = true; };
}
ConvertOptionFunc WithContext(base::Ctx ctx) {
  return [c = std::move(ctx)](ConvertOption& o) { o.context = c; };
}
// Applies the options in order, so a later one overrides an earlier one for the same field; empty
// functions are skipped.
ConvertOption ReadOptions(const std::vector<ConvertOptionFunc>& opts) {
  ConvertOption o;
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return o;
}

// ---------------------------------------------------------------------------
// Registration

void Register::Plugin(htmltomarkdown::Plugin& plugin) {
  std::string name = plugin.Name();
  if (name.empty()) {
    c_->StoreError(base::Error("the plugin has no name"));
    return;
  }
  {
    base::WriterLock lock(c_->registrations_->mu);
    c_->registrations_->registered_plugins.push_back(name);
  }
  // The lock must be released by now: Init is given the converter, and the Register methods it can
  // call take the same lock themselves.
  base::Status st = plugin.Init(*c_);
  if (!st) {
    std::string quoted = "\"" + name + "\"";
    c_->StoreError(base::Errorf("error while initializing {} plugin: {}", quoted, st.error()));
  }
}

void Register::PreRenderer(HandlePreRenderFunc fn, std::int64_t priority) {
  base::WriterLock lock(c_->registrations_->mu);
  c_->registrations_->pre_render.push_back({.value = std::move(fn), .priority = priority});
}
void Register::Renderer(HandleRenderFunc fn, std::int64_t priority) {
  base::WriterLock lock(c_->registrations_->mu);
  c_->registrations_->render.push_back({.value = std::move(fn), .priority = priority});
}
void Register::PostRenderer(HandlePostRenderFunc fn, std::int64_t priority) {
  base::WriterLock lock(c_->registrations_->mu);
  c_->registrations_->post_render.push_back({.value = std::move(fn), .priority = priority});
}
void Register::TextTransformer(HandleTextTransformFunc fn, std::int64_t priority) {
  base::WriterLock lock(c_->registrations_->mu);
  c_->registrations_->text_transform.push_back({.value = std::move(fn), .priority = priority});
}
void Register::UnEscaper(HandleUnEscapeFunc fn, std::int64_t priority, std::string triggers) {
  base::WriterLock lock(c_->registrations_->mu);
  c_->registrations_->unescape.push_back({.value = {.fn = std::move(fn), .triggers = std::move(triggers)}, .priority = priority});
}
void Register::EscapedChar(std::initializer_list<char32_t> chars) {
  base::WriterLock lock(c_->registrations_->mu);
  for (char32_t c : chars) c_->registrations_->markdown_chars.Add(c);
}
void Register::TagType(std::string name, htmltomarkdown::TagType type, std::int64_t priority) {
  base::WriterLock lock(c_->registrations_->mu);
  c_->registrations_->tag_types[std::move(name)].push_back({.value = type, .priority = priority});
}
// Registers the tag type and a renderer at the same priority. The wrapper is tried for any
// non-text node that reaches its turn, and declines those with another name so that the next
// handler gets them.
void Register::RendererFor(std::string name, htmltomarkdown::TagType type,
                           std::function<RenderStatus(const Context&, Writer&, Node*)> fn,
                           std::int64_t priority) {
  TagType(name, type, priority);
  Renderer(
      [name, fn = std::move(fn)](const Context& ctx, Writer& w, Node* n) {
        if (NodeName(n) != name) return RenderStatus::kDeclined;
        return fn(ctx, w, n);
      },
      priority);
}

ConverterOption WithPlugins(std::vector<std::shared_ptr<Plugin>> plugins) {
  return [plugins = std::move(plugins)](Converter& c) -> base::Status {
    for (const auto& p : plugins) {
      {
        base::WriterLock lock(c.registrations_->mu);
        // Ownership is taken before Init runs, so the plugin is already held when it registers its
        // first handler.
        c.registrations_->owned_plugins.push_back(p);
      }
      c.reg().Plugin(*p);
    }
    return base::Ok();
  };
}

Converter::~Converter() = default;

// Runs the options in order and stops at the first that fails, keeping its error for later instead
// of throwing. Options may register through reg() because registrations_ and register_ are both
// set up before this body runs.
Converter::Converter(std::vector<ConverterOption> options) : registrations_(std::make_unique<Registrations>()) {
  for (auto& opt : options) {
    base::Status st = opt(*this);
    if (!st) {
      StoreError(st.error());
      break;
    }
  }
}

void Converter::StoreError(base::Error e) {
  base::WriterLock lock(registrations_->mu);
  registrations_->err = std::move(e);
}

std::optional<base::Error> Converter::StoredError() const {
  base::ReaderLock lock(registrations_->mu);
  return registrations_->err;
}

void Converter::SetEscapeMode(std::string mode) {
  base::WriterLock lock(registrations_->mu);
  registrations_->escape_mode = std::move(mode);
}

// Copies the registrations into lookup form under a reader lock. The order inside matters: the tag
// type winners must be in place before the two tables are filled, because the probe context
// answers from them.
std::shared_ptr<const ConversionSnapshot> Converter::Snapshot() const {
  base::ReaderLock lock(registrations_->mu);
  auto s = std::make_shared<ConversionSnapshot>();
  // Takes the list by value: the registrations are shared with other readers at this point and
  // must not be reordered.
  auto sorted = [](auto list) {
    SortPrioritized(list);
    return list;
  };
  for (auto& v : sorted(registrations_->render)) s->render.push_back(v.value);
  for (auto& v : sorted(registrations_->text_transform)) s->text_transform.push_back(v.value);
  for (auto& v : sorted(registrations_->unescape)) s->unescape.Add(v.value.fn, v.value.triggers);
  for (const auto& [name, list] : registrations_->tag_types) {
    if (list.empty()) continue;
    // With entries of priority 100 and 50 for one name, the sorted list starts with 50 and that
    // type wins.
    s->tag_types[name] = sorted(list).front().value;
  }
  s->chars = registrations_->markdown_chars;
  s->escape_disabled = registrations_->escape_mode == "disabled";
  Context probe;
  probe.snap_ = s;
  s->by_atom.reserve(GUMBO_TAG_UNKNOWN);
  // Position in the vector must equal the tag id, so no id may be skipped. GUMBO_TAG_UNKNOWN
  // itself is left out, which sends unknown elements to the lookup by name.
  for (int atom = 0; atom < GUMBO_TAG_UNKNOWN; ++atom) {
    s->by_atom.push_back(probe.GetTagType(gumbo_normalized_tagname(static_cast<GumboTag>(atom))));
  }
  // Elements and doctypes are absent because GetTagTypeOf does not read this table for them.
  for (NodeType t : {NodeType::kError, NodeType::kText, NodeType::kDocument, NodeType::kComment}) {
    Node n;
    n.type = t;
    s->by_node_type[static_cast<std::size_t>(t)] = probe.GetTagType(NodeName(&n));
  }
  return s;
}

// The parsed document stays in scope until ConvertNode returns, which keeps the node pointers used
// during rendering valid.
base::Result<std::string> Converter::ConvertString(std::string_view html,
                                                   const std::vector<ConvertOptionFunc>& opts) {
  auto doc = ParseHTML(html);
  if (!doc) return base::Fail(doc.error());
  return ConvertNode((*doc)->root(), opts);
}

// Runs one conversion on a tree that it changes in place. The checks come first, so a refused
// conversion leaves the tree untouched; post-render handlers are skipped when rendering went too
// deep.
base::Result<std::string> Converter::ConvertNode(Node* node,
                                                 const std::vector<ConvertOptionFunc>& opts) {
  if (auto e = StoredError()) return base::Fail(*e);
  ConvertOption option;
  std::vector<HandlePreRenderFunc> pre;
  std::vector<HandlePostRenderFunc> post;
  bool has_render = false, has_commonmark = false, has_base = false;
  {
    base::WriterLock lock(registrations_->mu);
    // The option functions run while the lock is held, so they must not call back into this
    // converter.
    option = ReadOptions(opts);
    auto p = registrations_->pre_render;
    SortPrioritized(p);
    for (auto& v : p) pre.push_back(v.value);
    auto q = registrations_->post_render;
    SortPrioritized(q);
    for (auto& v : q) post.push_back(v.value);
    has_render = !registrations_->render.empty();
    for (const auto& n : registrations_->registered_plugins) {
      has_commonmark |= n == "commonmark";
      has_base |= n == "base";
    }
  }
  if (!has_render) {
    return base::Fail(
        "no render handlers are registered. did you forget to register the \"commonmark\" and "
        "\"base\" plugins?");
  }
  // The reverse is accepted: "base" without "commonmark" passes as long as some render handler is
  // registered.
  if (has_commonmark && !has_base) {
    return base::Fail(
        "you registered the \"commonmark\" plugin but the \"base\" plugin is also required");
  }

  Context ctx;
  ctx.snap_ = Snapshot();
  ctx.state_ = std::make_shared<ConversionState>();
  ctx.state_->ctx = option.context ? *option.context : base::Ctx::Background();
  // A fresh map per conversion, so state set by handlers does not carry over to the next one. The
  // closures below hold the map itself, not the context.
  ctx.state_->global_state = std::make_shared<std::map<std::string, std::any>>();
  auto gs = ctx.state_->global_state;
  // std::any_cast needs the exact stored type, so the domain goes in as std::string and the
  // lambdas are wrapped in their named function types; a bare lambda would not be found by a
  // reader casting to SetStateFunc.
  ctx = ctx.WithValue("Domain", std::any(option.domain))
            .WithValue("AssembleAbsoluteURL", std::any(BaseResolver(option.domain)))
            .WithValue("SetState", std::any(SetStateFunc([gs](const std::string& k, std::any v) {
                         (*gs)[k] = std::move(v);
                       })))
            .WithValue("UpdateState",
                       std::any(UpdateStateFunc(
                           [gs](const std::string& k, const std::function<std::any(std::any)>& fn) {
                             (*gs)[k] = fn((*gs)[k]);
                           })))
            .WithValue("GetState", std::any(GetStateFunc([gs](const std::string& k) {
                         // An absent key gives an empty std::any and is not added to the map.
                         // UpdateState differs: it creates the key and passes its function an
                         // empty std::any the first time.
                         auto it = gs->find(k);
                         return it == gs->end() ? std::any() : it->second;
                       })));

  for (const auto& fn : pre) fn(ctx, node);

  std::string out;
  ctx.RenderNode(ctx, out, node);
  if (ctx.state_->too_deep) {
    return base::Fail(base::Error::Wrap(fmt::format("{}: more than {} levels", kErrTooDeep.text, kMaxRenderDepth),
                                        kErrTooDeep));
  }
  // A chain: each handler receives the text returned by the one before it, in ascending priority.
  for (const auto& fn : post) out = fn(ctx, std::move(out));
  return out;
}

// ---------------------------------------------------------------------------
// Context

const base::Ctx& Context::ctx() const { return state_->ctx; }

std::string Context::EscapeContent(std::string_view content) const {
  if (snap_->escape_disabled) return std::string(content);
  return EscapeContentWith(content, snap_->chars);
}

std::string Context::UnEscapeContent(std::string_view content) const {
  if (snap_->escape_disabled) return std::string(content);
  return UnEscapeContentWith(content, snap_->unescape);
}

namespace {
// The size is written out, so lower it when removing a name; otherwise the array is filled up with
// an empty name, which would then count as inline.
constexpr std::array<std::string_view, 56> kInlineNames = {
    "#text", "a", "abbr", "acronym", "audio", "b", "bdi", "bdo", "big", "br", "button",
    "canvas", "cite", "code", "data", "datalist", "del", "dfn", "em", "embed", "i",
    "iframe", "img", "input", "ins", "kbd", "label", "map", "mark", "meter", "noscript",
    "object", "output", "picture", "progress", "q", "ruby", "s", "samp", "script",
    "select", "slot", "small", "span", "strong", "sub", "sup", "svg", "template",
    "textarea", "time", "tt", "u", "var", "video", "wbr"};
}  // namespace

// Registered types win over the built-in ones. The flag tells a known name from an unknown one, so
// a name registered as kNone still returns true while an unlisted name gives kNone and false.
std::pair<TagType, bool> Context::GetTagType(std::string_view name) const {
  if (!snap_->tag_types.empty()) {
    auto it = snap_->tag_types.find(name);
    if (it != snap_->tag_types.end()) return {it->second, true};
  }
  // Built once on first use and shared by all threads; the keys may be views because they point at
  // string literals.
  static const std::unordered_map<std::string_view, TagType> builtin = [] {
    std::unordered_map<std::string_view, TagType> m;
    for (std::string_view n : kInlineNames) m.emplace(n, TagType::kInline);
    for (std::string_view n : {"address", "article", "aside", "blockquote", "details", "dialog", "dd",
                               "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
                               "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "li",
                               "main", "nav", "ol", "p", "pre", "section", "table", "ul"}) {
      m[n] = TagType::kBlock;
    }
    return m;
  }();
  auto it = builtin.find(name);
  if (it != builtin.end()) return {it->second, true};
  return {TagType::kNone, false};
}

std::pair<TagType, bool> Context::GetTagTypeOf(const Node* n) const {
  // Elements of known names carry the parser's tag id, which matches their name.
  if (n->IsElement() && n->atom >= 0 && static_cast<std::size_t>(n->atom) < snap_->by_atom.size()) {
    return snap_->by_atom[static_cast<std::size_t>(n->atom)];
  }
  // Other node kinds have fixed names; an element's or doctype's name is its data.
  if (!n->IsElement() && n->type != NodeType::kDoctype) return snap_->by_node_type[static_cast<std::size_t>(n->type)];
  return GetTagType(NodeName(n));
}

// Walks from the newest value outwards, so an inner value hides an outer one with the same key.
// The pointer refers into the chain and is valid while some context still holds that part of it.
const std::any* Context::Value(std::string_view key) const {
  for (const Values* v = values_.get(); v; v = v->parent.get()) {
    if (v->key == key) return &v->value;
  }
  return nullptr;
}

// A value of another type counts as false, so storing the int 1 does not switch a flag on.
bool Context::BoolValue(std::string_view key) const {
  const std::any* v = Value(key);
  if (v == nullptr) return false;
  const bool* b = std::any_cast<bool>(v);
  return b != nullptr && *b;
}

// Puts a new link in front of the existing chain and leaves this context as it was. That is how a
// value reaches a subtree without showing up in its siblings.
Context Context::WithValue(std::string key, std::any value) const {
  Context c = *this;
  c.values_ =
      std::make_shared<const Values>(Values{.key = std::move(key), .value = std::move(value), .parent = values_});
  return c;
}

std::string GetDomain(const Context& ctx) {
  const std::any* v = ctx.Value("Domain");
  const std::string* s = v ? std::any_cast<std::string>(v) : nullptr;
  if (s == nullptr) {
    std::fputs("[warning] value ctxKeyDomain is different\n", stdout);
    return "";
  }
  return *s;
}

// Reads both the domain and the resolver from the context, so a value set further in replaces them
// for that subtree. Without a usable resolver the result is empty, not the raw address.
std::string Context::AssembleAbsoluteURL(std::string_view tag, std::string_view raw) const {
  // The domain as a view of the context's own value: this runs for every link.
  const std::any* d = Value("Domain");
  const std::string* held = d ? std::any_cast<std::string>(d) : nullptr;
  if (held == nullptr) std::fputs("[warning] value ctxKeyDomain is different\n", stdout);
  const std::string_view domain = held ? std::string_view(*held) : std::string_view();
  const std::any* v = Value("AssembleAbsoluteURL");
  const AssembleAbsoluteURLFunc* fn = v ? std::any_cast<AssembleAbsoluteURLFunc>(v) : nullptr;
  if (fn == nullptr || !*fn) {
    std::fputs("[warning] func ctxKeyAssembleAbsoluteURL is different\n", stdout);
    return "";
  }
  return (*fn)(tag, raw, domain);
}

// Handlers receive the passed ctx, while the snapshot and state come from this object. A child
// that a handler unlinks after the listing is still rendered, so its memory must stay valid until
// then.
void Context::RenderChildNodes(const Context& ctx, Writer& w, Node* n) const {
  // The children are listed first so a handler may change the tree while rendering.
  std::array<Node*, 16> small;
  std::size_t count = 0;
  for (Node* c = n->first_child; c && count < small.size(); c = c->next_sibling) small[count++] = c;
  // Fewer than 16 entries means the list ended; with exactly 16, the last one must have no
  // sibling. The count is tested first because unused slots are uninitialized. A 17th child leads
  // to the vector below.
  if (count < small.size() || small.back()->next_sibling == nullptr) {
    RenderNodes(ctx, w, std::span<Node* const>(small.data(), count));
    return;
  }
  std::vector<Node*> children = Children(n);
  RenderNodes(ctx, w, children);
}

void Context::RenderNodes(const Context& ctx, Writer& w, std::span<Node* const> nodes) const {
  for (Node* n : nodes) RenderNode(ctx, w, n);
}

// Text nodes go through the text transforms and straight to the output, without render handlers or
// a depth count. Other nodes are offered to the render handlers by ascending priority until one
// accepts.
void Context::RenderNode(const Context& ctx, Writer& w, Node* n) const {
  ConversionState& st = *state_;
  if (st.too_deep) return;
  if (n->type == NodeType::kText) {
    std::string text(n->data);
    for (const auto& fn : snap_->text_transform) text = fn(ctx, std::move(text));
    w.append(text);
    return;
  }
  // Level 1024 is still rendered and level 1025 sets the flag. The count is undone on this early
  // exit too, so it stays balanced with the calls in progress.
  if (++st.depth > kMaxRenderDepth) {
    st.too_deep = true;
    --st.depth;
    return;
  }
  bool handled = false;
  for (const auto& fn : snap_->render) {
    // Output is not rolled back, so a handler must write nothing before it declines.
    if (fn(ctx, w, n) == RenderStatus::kHandled) {
      handled = true;
      break;
    }
  }
  if (!handled) {
    // Fallback when all handlers decline: a block puts blank lines around its children, so a div
    // holding "a" gives "\n\na\n\n"; any other type adds just the children.
    auto [type, found] = GetTagTypeOf(n);
    if (found && type == TagType::kBlock) {
      w.append("\n\n");
      RenderChildNodes(ctx, w, n);
      w.append("\n\n");
    } else {
      RenderChildNodes(ctx, w, n);
    }
  }
  --st.depth;
}

// ---------------------------------------------------------------------------
// Address assembly

std::string ParseAndEncodeQuery(std::string_view raw) {
  if (raw.empty()) return "";
  auto de = [](std::string_view s) -> std::string {
    // Decoding first keeps an already encoded text from being encoded twice. Text that cannot be
    // decoded is passed on as written.
    auto d = QueryUnescape(s);
    if (!d) return std::string(s);
    return QueryEscape(*d);
  };
  std::string out;
  std::size_t i = 0;
  bool first = true;
  while (true) {
    std::size_t j = raw.find('&', i);
    // After a trailing "&", i equals the length of raw; substr allows that and yields a last empty
    // part, so the "&" is kept.
    std::string_view part = raw.substr(i, j == std::string_view::npos ? j : j - i);
    if (!first) out.push_back('&');
    first = false;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out += de(part);
    } else {
      out += de(part.substr(0, eq));
      out.push_back('=');
      std::string_view val = part.substr(eq + 1);
      if (!val.empty()) out += de(val);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

namespace {
// Encodes the characters that could break a Markdown link target: "a (b)" becomes "a%20%28b%29".
// "%" is not among them, so existing escapes survive.
std::string FinalReplacements(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  // The default case below stands for ">", so a character added to this set needs a case of its
  // own, and both copies of the set must stay equal.
  for (std::size_t i = s.find_first_of(" []()<>"); i != std::string_view::npos; i = s.find_first_of(" []()<>", from)) {
    out.append(s.substr(from, i - from));
    switch (s[i]) {
      case ' ': out += "%20"; break;
      case '[': out += "%5B"; break;
      case ']': out += "%5D"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '<': out += "%3C"; break;
      default: out += "%3E"; break;
    }
    from = i + 1;
  }
  out.append(s.substr(from));
  return out;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<Url> ParseBaseDomain(std::string_view domain) {
  if (domain.empty()) return std::nullopt;
  // A parse without a host is not enough to resolve against, so the second attempt puts a scheme
  // in front; if that finds no host either, there is no base.
  if (auto u = ParseUrl(domain); u && !u->host.empty()) return u;
  if (auto u = ParseUrl("http://" + std::string(domain)); u && !u->host.empty()) return u;
  return std::nullopt;
}

namespace {
// `base` null: nothing to resolve against.
std::string AssembleAgainst(std::string_view raw, const Url* base) {
  std::string_view t = TrimAsciiSpace(raw);
  if (t == "#") return "#";
  std::string s;
  s.reserve(t.size());
  for (char c : t) {
    if (c == '\n') s += "%0A";
    else if (c == '\t') s += "%09";
    else s.push_back(c);
  }
  auto u = ParseUrl(s);
  // An address that does not parse, or a data address, keeps its content apart from the final
  // replacements and is not resolved.
  if (!u || u->scheme == "data") return FinalReplacements(s);
  // Any "+" in the re-encoded query is written as "%20".
  u->raw_query = ReplaceAll(ParseAndEncodeQuery(u->raw_query), "+", "%20");
  if (base) *u = base->ResolveReference(*u);
  return FinalReplacements(u->String());
}

// Letters, digits, "-", ".", "_", "~" and "/": a path or fragment made of these parses
// to itself, prints as written and meets none of the final replacements.
bool IsPlainUrlByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// True for an empty string, which AssemblePlain relies on: in "#top" the path before the "#" is
// empty.
bool IsPlain(std::string_view s) {
  for (char c : s) {
    if (!IsPlainUrlByte(c)) return false;
  }
  return true;
}

// The base of one conversion, parsed once. Most links of a page are plain relative
// references ("../library/os.html#os.walk"); for those the parse, resolve and print
// cycle reduces to joining paths, which gives the same text at a fraction of the cost.
struct PreparedBase {
  std::optional<Url> url;
  // Set when the base is only a scheme, a host and a plain path.
  bool plain = false;
  std::string prefix;  // "scheme://host" as printed, final replacements applied
  std::string path;    // the base's escaped path

  explicit PreparedBase(std::string_view domain) : url(ParseBaseDomain(domain)) {
    if (!url) return;
    const Url& u = *url;
    path = u.EscapedPath();
    // Whatever the short path would not reproduce, such as a user, query or fragment in the base,
    // must switch it off here. An absent base also leaves plain false, and AssemblePlain tells the
    // two cases apart by url.
    plain = !u.scheme.empty() && !u.host.empty() && !u.has_user && u.opaque.empty() &&
            u.raw_query.empty() && !u.force_query && u.fragment.empty() && u.raw_fragment.empty() &&
            IsPlain(path);
    if (!plain) return;
    Url head;
    head.scheme = u.scheme;
    head.host = u.host;
    // Printed through the same steps as a full address, so both routes give the same beginning.
    prefix = FinalReplacements(head.String());
  }
};

// The plain case of AssembleAgainst: a reference of plain bytes with at most one '#',
// no scheme (no ':') and no authority (no leading "//"). Nullopt for anything else.
std::optional<std::string> AssemblePlain(std::string_view raw, const PreparedBase& base) {
  std::string_view t = TrimAsciiSpace(raw);
  if (t.empty() || t == "#" || (base.url && !base.plain)) return std::nullopt;
  std::size_t hash = t.find('#');
  std::string_view path = t.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : t.substr(hash + 1);
  // Characters such as "?", "%" and ":" fail the plain test, as does a second "#" inside the
  // fragment, so those addresses take the full route.
  if (path.starts_with("//") || !IsPlain(path) || !IsPlain(fragment)) return std::nullopt;
  std::string out;
  if (base.url) {
    std::string resolved = ResolvePath(base.path, path);
    out.reserve(base.prefix.size() + resolved.size() + fragment.size() + 2);
    out.append(base.prefix);
    if (!resolved.empty() && resolved[0] != '/') out.push_back('/');
    out.append(resolved);
  } else {
    out.reserve(t.size());
    out.append(path);
  }
  // An empty fragment loses its "#": "a#" without a base gives "a".
  if (!fragment.empty()) out.append(1, '#').append(fragment);
  return out;
}
}  // namespace

std::string DefaultAssembleAbsoluteURL(std::string_view, std::string_view raw,
                                       std::string_view domain) {
  std::optional<Url> base = ParseBaseDomain(domain);
  return AssembleAgainst(raw, base ? &*base : nullptr);
}

AssembleAbsoluteURLFunc BaseResolver(std::string domain) {
  // A page has hundreds of links and one domain: its base is parsed once, here.
  auto base = std::make_shared<const PreparedBase>(domain);
  return [domain = std::move(domain), base](std::string_view tag, std::string_view raw,
                                            std::string_view asked) {
    // The prepared base fits its own domain only; a context that carries another domain value gets
    // a fresh parse on each call.
    if (asked != domain) return DefaultAssembleAbsoluteURL(tag, raw, asked);
    if (auto plain = AssemblePlain(raw, *base)) return std::move(*plain);
    return AssembleAgainst(raw, base->url ? &*base->url : nullptr);
  };
}

}  // namespace pelto::htmltomarkdown
