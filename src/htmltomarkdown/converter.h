// The converter core: plugins register handlers (pre-render, render, post-render, text
// transform, un-escape) with priorities, escapable characters and tag types; a
// conversion runs them over a parsed tree and returns Markdown.
//
// Thread-safety: registration and conversions may happen from several threads; every
// conversion works on a sorted snapshot of the registrations taken when it starts. The
// tree given to a conversion is changed in place and belongs to it meanwhile.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "htmltomarkdown/dom.h"
#include "htmltomarkdown/escape.h"
#include "htmltomarkdown/url.h"

namespace pelto::htmltomarkdown {

enum class RenderStatus { kDeclined = 0, kHandled = 1 };
enum class TagType { kNone, kBlock, kInline, kRemove };
std::string_view TagTypeName(TagType t);  // "block", "inline", "remove", ""

// The deepest render recursion; deeper trees fail the conversion with kErrTooDeep.
inline constexpr int kMaxRenderDepth = 1024;

using Writer = std::string;
class Context;
class Converter;

using HandlePreRenderFunc = std::function<void(const Context& ctx, Node* doc)>;
using HandleRenderFunc = std::function<RenderStatus(const Context& ctx, Writer& w, Node* n)>;
using HandlePostRenderFunc = std::function<std::string(const Context& ctx, std::string content)>;
using HandleTextTransformFunc = std::function<std::string(const Context& ctx, std::string text)>;
using AssembleAbsoluteURLFunc =
    std::function<std::string(std::string_view tag, std::string_view raw, std::string_view domain)>;

template <typename T>
struct PrioritizedValue {
  T value;
  std::int64_t priority = 0;
};
// Stable sort by ascending priority: equal priorities keep registration order.
template <typename T>
void SortPrioritized(std::vector<PrioritizedValue<T>>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.priority < b.priority; });
}

struct ConvertOption {
  std::string domain;
  std::string url;
  std::string crawler;
  bool main_content_only = false;
  std::optional<base::Ctx> context;
};
using ConvertOptionFunc = std::function<void(ConvertOption&)>;
ConvertOptionFunc WithDomain(std::string domain);
ConvertOptionFunc WithURL(std::string url);
ConvertOptionFunc WithCrawler(std::string name);
ConvertOptionFunc WithMainContentOnly();
ConvertOptionFunc WithContext(base::Ctx ctx);
ConvertOption ReadOptions(const std::vector<ConvertOptionFunc>& opts);

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual base::Status Init(Converter& conv) = 0;
  virtual std::string Name() const = 0;
};

// Everything a conversion reads, sorted once when it starts.
struct ConversionSnapshot;
struct ConversionState;

// What renderers receive: the cancellation context, the converter's registrations and
// values set for the subtree being rendered. Cheap to copy.
class Context {
 public:
  std::string AssembleAbsoluteURL(std::string_view tag, std::string_view raw) const;
  const base::Ctx& ctx() const;
  bool Done() const { return ctx().done(); }
  std::string EscapeContent(std::string_view content) const;
  std::string UnEscapeContent(std::string_view content) const;
  std::pair<TagType, bool> GetTagType(std::string_view name) const;
  // GetTagType of the node's name, by table for the names the parser knows.
  std::pair<TagType, bool> GetTagTypeOf(const Node* n) const;
  void RenderChildNodes(const Context& ctx, Writer& w, Node* n) const;
  void RenderNodes(const Context& ctx, Writer& w, std::span<Node* const> nodes) const;
  // The value of `key` in this context or its ancestors; null when absent.
  const std::any* Value(std::string_view key) const;
  Context WithValue(std::string key, std::any value) const;
  bool BoolValue(std::string_view key) const;

 private:
  friend class Converter;
  struct Values {
    std::string key;
    std::any value;
    std::shared_ptr<const Values> parent;
  };
  std::shared_ptr<const ConversionSnapshot> snap_;
  std::shared_ptr<ConversionState> state_;
  std::shared_ptr<const Values> values_;
  void RenderNode(const Context& ctx, Writer& w, Node* n) const;
};

using GetStateFunc = std::function<std::any(const std::string& key)>;
using SetStateFunc = std::function<void(const std::string& key, std::any value)>;
using UpdateStateFunc =
    std::function<void(const std::string& key, const std::function<std::any(std::any)>& fn)>;

class Converter;
// The registration facade of a converter.
class Register {
 public:
  explicit Register(Converter* c) : c_(c) {}
  void Plugin(htmltomarkdown::Plugin& plugin);
  void PreRenderer(HandlePreRenderFunc fn, std::int64_t priority);
  void Renderer(HandleRenderFunc fn, std::int64_t priority);
  void PostRenderer(HandlePostRenderFunc fn, std::int64_t priority);
  void TextTransformer(HandleTextTransformFunc fn, std::int64_t priority);
  // `triggers` (optional): the bytes the detector can answer for, a lookup hint; empty
  // means any byte.
  void UnEscaper(HandleUnEscapeFunc fn, std::int64_t priority, std::string triggers = {});
  void EscapedChar(std::initializer_list<char32_t> chars);
  void TagType(std::string name, htmltomarkdown::TagType type, std::int64_t priority);
  void RendererFor(std::string name, htmltomarkdown::TagType type,
                   std::function<RenderStatus(const Context&, Writer&, Node*)> fn,
                   std::int64_t priority);

 private:
  Converter* c_;
};

using ConverterOption = std::function<base::Status(Converter&)>;
// Registers the plugins in order (the plugins must outlive the converter).
ConverterOption WithPlugins(std::vector<std::shared_ptr<Plugin>> plugins);

class Converter {
 public:
  explicit Converter(std::vector<ConverterOption> options = {});
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  base::Result<std::string> ConvertNode(Node* node, const std::vector<ConvertOptionFunc>& opts = {});
  base::Result<std::string> ConvertString(std::string_view html,
                                          const std::vector<ConvertOptionFunc>& opts = {});

  Register& reg() { return register_; }
  // "disabled" switches escaping off; anything else leaves it on.
  void SetEscapeMode(std::string mode);
  std::optional<base::Error> StoredError() const;

 private:
  friend class Register;
  void StoreError(base::Error e);
  std::shared_ptr<const ConversionSnapshot> Snapshot() const;

  struct Registrations;  // every handler, option and plugin registered, and their lock
  const std::unique_ptr<Registrations> registrations_;
  Register register_{this};
  friend ConverterOption WithPlugins(std::vector<std::shared_ptr<Plugin>>);
};

// --- address assembly ---
std::string DefaultAssembleAbsoluteURL(std::string_view tag, std::string_view raw,
                                       std::string_view domain);
// DefaultAssembleAbsoluteURL with the base of `domain` parsed once, for one conversion;
// another domain is resolved as DefaultAssembleAbsoluteURL does it.
AssembleAbsoluteURLFunc BaseResolver(std::string domain);
std::string GetDomain(const Context& ctx);
// The base that relative addresses resolve against; a bare host H becomes http://H.
std::optional<Url> ParseBaseDomain(std::string_view domain);
std::string ParseAndEncodeQuery(std::string_view raw_query);

}  // namespace pelto::htmltomarkdown
