#include "orvane/llamalib/template/template.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <jinja/lexer.h>
#include <jinja/parser.h>
#include <jinja/runtime.h>
#include <jinja/value.h>

namespace pelto::orvane::llamalib::chat_template {

namespace {

// Deeper values (a hostile tool schema) would overflow the stack of the engine's
// recursive walks; the engine's own inputs stop at the same depth.
constexpr int kMaxValueDepth = JINJA_RECURSIVE_LIMIT;

void SetUpEngineOnce() {
  static std::once_flag once;
  std::call_once(once, [] { jinja::enable_debug(false); });
}

// The engine has no template loader of its own to replace, so a template that would
// reach for another one is refused before parsing: whatever it names, no file is read.
base::Status RefuseFileAccess(const jinja::lexer_result& lexed) {
  static constexpr std::array<std::string_view, 4> kLoading = {"include", "import", "extends", "from"};
  const auto& tokens = lexed.tokens;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].t != jinja::token::open_statement || tokens[i + 1].t != jinja::token::identifier) continue;
    const std::string& keyword = tokens[i + 1].value;
    if (std::find(kLoading.begin(), kLoading.end(), keyword) == kLoading.end()) continue;
    std::string name;
    if (i + 2 < tokens.size() && tokens[i + 2].t == jinja::token::string_literal) name = " \"" + tokens[i + 2].value + "\"";
    return base::Fail(base::Errorf("template {}{}: {}", keyword, name, base::Error(kErrFilesystemAccessDisabled)));
  }
  return {};
}

jinja::value ToValue(const base::Json& j, int depth = 0) {
  switch (j.type()) {
    case base::Json::value_t::boolean:
      return jinja::mk_val<jinja::value_bool>(j.get<bool>());
    case base::Json::value_t::number_integer:
      return jinja::mk_val<jinja::value_int>(j.get<int64_t>());
    case base::Json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return jinja::mk_val<jinja::value_int>(static_cast<int64_t>(u));
      }
      return jinja::mk_val<jinja::value_float>(static_cast<double>(u));
    }
    case base::Json::value_t::number_float:
      return jinja::mk_val<jinja::value_float>(j.get<double>());
    case base::Json::value_t::string:
      return jinja::mk_val<jinja::value_string>(j.get_ref<const std::string&>());
    case base::Json::value_t::array:
    case base::Json::value_t::object:
      break;
    default:
      return jinja::mk_val<jinja::value_none>();
  }
  if (depth >= kMaxValueDepth) {
    throw std::invalid_argument(fmt::format("value is nested more than {} levels deep", kMaxValueDepth));
  }
  if (j.is_array()) {
    std::vector<jinja::value> items;
    items.reserve(j.size());
    for (const auto& item : j) items.push_back(ToValue(item, depth + 1));
    return jinja::mk_val<jinja::value_array>(std::move(items));
  }
  auto object = jinja::mk_val<jinja::value_object>();
  for (auto it = j.begin(); it != j.end(); ++it) object->insert(it.key(), ToValue(it.value(), depth + 1));
  return object;
}

base::Json ToolEntry(const FunctionTool& tool) {
  base::Json function = {{"name", tool.name}, {"description", tool.description}};
  function["parameters"] = tool.input_schema.is_null() ? base::Json::object() : tool.input_schema;
  return {{"type", "function"}, {"function", std::move(function)}};
}

base::Result<std::string> Render(const std::string& source, const std::vector<TemplateMessage>& messages,
                                 bool add_generation_prompt, std::span<const FunctionTool> tools) {
  jinja::lexer_result lexed = jinja::lexer().tokenize(source);
  if (auto refused = RefuseFileAccess(lexed); !refused) return base::Fail(refused.error());
  jinja::program program = jinja::parse_from_tokens(lexed);

  base::Json message_list = base::Json::array();
  for (const TemplateMessage& m : messages) {
    base::Json map = {{"role", GetRole(m)}};
    base::Json content = GetContent(m);
    for (auto& [key, value] : content.items()) map[key] = std::move(value);
    message_list.push_back(std::move(map));
  }

  jinja::context ctx(source);
  ctx.set_val("messages", ToValue(message_list));
  ctx.set_val("add_generation_prompt", jinja::mk_val<jinja::value_bool>(add_generation_prompt));
  if (!tools.empty()) {
    base::Json list = base::Json::array();
    for (const FunctionTool& t : tools) list.push_back(ToolEntry(t));
    ctx.set_val("tools", ToValue(list));
  }

  jinja::runtime runtime(ctx);
  jinja::value_array results = runtime.execute(program);
  std::string text = jinja::runtime::gather_string_parts(results)->as_string().str();
  if (text.size() > kMaxOutputBytes) {
    return base::Fail(fmt::format("template output exceeds {} bytes", kMaxOutputBytes));
  }
  return text;
}

}  // namespace

base::Result<std::string> Apply(std::string_view template_text, const std::vector<TemplateMessage>& messages,
                                bool add_generation_prompt, std::span<const FunctionTool> tools) {
  SetUpEngineOnce();
  if (template_text.size() > kMaxTemplateBytes) {
    return base::Fail(fmt::format("template exceeds {} bytes", kMaxTemplateBytes));
  }
  // The engine reports every failure, a template's own raise_exception included, by
  // throwing; none of it may leave this module.
  try {
    return Render(std::string(template_text), messages, add_generation_prompt, tools);
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  } catch (...) {
    return base::Fail("template engine failed");
  }
}

}  // namespace pelto::orvane::llamalib::chat_template
