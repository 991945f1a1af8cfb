#include "orvane/llamalib/template/template.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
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

// The engine computes integer +, -, * and % in double and converts the result back to
// int64 with no range check: `n % 0` (NaN) or a sum or product past 64 bits is undefined
// behaviour inside the engine, and a template comes from a model file. Such an operation
// is refused before it reaches that conversion: each of these nodes gets operands that
// evaluate as before (each once, left first) and fail on a pair of integers whose
// result would not fit. The engine's source is pinned and not ours to change.
struct OperandPair {
  jinja::statement_ptr left;
  jinja::statement_ptr right;
  std::string op;
  jinja::value right_value;  // handed from the left node to the right one
};

bool FitsInt64(double v) { return v >= -0x1p63 && v < 0x1p63; }

struct CheckedLeft final : jinja::expression {
  explicit CheckedLeft(std::shared_ptr<OperandPair> p) : pair(std::move(p)) {}
  std::string type() const override { return "BinaryExpression"; }
  jinja::value execute_impl(jinja::context& ctx) const override {
    jinja::value left = pair->left->execute(ctx);
    jinja::value right = pair->right->execute(ctx);
    if (jinja::is_val<jinja::value_int>(left) && jinja::is_val<jinja::value_int>(right)) {
      const double a = left->as_float();
      const double b = right->as_float();
      const double result = pair->op == "%" ? std::fmod(a, b) : pair->op == "+" ? a + b : pair->op == "-" ? a - b : a * b;
      if (!FitsInt64(result)) {
        throw std::runtime_error(pair->op == "%" && b == 0 ? std::string("integer modulo by zero")
                                                           : "integer " + pair->op + " out of the 64-bit range");
      }
    }
    pair->right_value = std::move(right);
    return left;
  }
  std::shared_ptr<OperandPair> pair;
};

struct CheckedRight final : jinja::expression {
  explicit CheckedRight(std::shared_ptr<OperandPair> p) : pair(std::move(p)) {}
  std::string type() const override { return "BinaryExpression"; }
  jinja::value execute_impl(jinja::context&) const override { return std::move(pair->right_value); }
  std::shared_ptr<OperandPair> pair;
};

// The engine negates an integer as it stands: the negation of the least int64 overflows.
struct CheckedNegand final : jinja::expression {
  explicit CheckedNegand(jinja::statement_ptr a) : argument(std::move(a)) { pos = argument->pos; }
  std::string type() const override { return "UnaryExpression"; }
  jinja::value execute_impl(jinja::context& ctx) const override {
    jinja::value v = argument->execute(ctx);
    if (jinja::is_val<jinja::value_int>(v) && v->as_int() == std::numeric_limits<int64_t>::min())
      throw std::runtime_error("integer negation out of the 64-bit range");
    return v;
  }
  jinja::statement_ptr argument;
};

// The engine's `int` filter converts a float unchecked: NaN, an infinity or a value past
// 64 bits is undefined behaviour there.
struct CheckedIntFilterOperand final : jinja::expression {
  explicit CheckedIntFilterOperand(jinja::statement_ptr o) : operand(std::move(o)) { pos = operand->pos; }
  std::string type() const override { return "FilterExpression"; }
  jinja::value execute_impl(jinja::context& ctx) const override {
    jinja::value v = operand->execute(ctx);
    if (jinja::is_val<jinja::value_float>(v) && !FitsInt64(v->as_float()))
      throw std::runtime_error("int of a float out of the 64-bit range");
    return v;
  }
  jinja::statement_ptr operand;
};

bool IsIntFilter(const jinja::statement_ptr& filter) {
  const jinja::statement* name = filter.get();
  if (const auto* call = dynamic_cast<const jinja::call_expression*>(name)) name = call->callee.get();
  const auto* id = dynamic_cast<const jinja::identifier*>(name);
  return id != nullptr && id->val == "int";
}

void GuardArithmetic(jinja::statement_ptr& node);

void GuardAll(jinja::statements& nodes) {
  for (auto& n : nodes) GuardArithmetic(n);
}

// Every node kind of the engine, each with all its children: a kind left out here would
// leave its subtree unguarded.
void GuardArithmetic(jinja::statement_ptr& node) {
  if (!node) return;
  jinja::statement* s = node.get();
  if (auto* n = dynamic_cast<jinja::if_statement*>(s)) {
    GuardArithmetic(n->test), GuardAll(n->body), GuardAll(n->alternate);
  } else if (auto* n = dynamic_cast<jinja::for_statement*>(s)) {
    GuardArithmetic(n->loopvar), GuardArithmetic(n->iterable), GuardAll(n->body), GuardAll(n->default_block);
  } else if (auto* n = dynamic_cast<jinja::set_statement*>(s)) {
    GuardArithmetic(n->assignee), GuardArithmetic(n->val), GuardAll(n->body);
  } else if (auto* n = dynamic_cast<jinja::macro_statement*>(s)) {
    GuardArithmetic(n->name), GuardAll(n->args), GuardAll(n->body);
  } else if (auto* n = dynamic_cast<jinja::member_expression*>(s)) {
    GuardArithmetic(n->object), GuardArithmetic(n->property);
  } else if (auto* n = dynamic_cast<jinja::call_expression*>(s)) {
    GuardArithmetic(n->callee), GuardAll(n->args);
  } else if (auto* n = dynamic_cast<jinja::array_literal*>(s)) {
    GuardAll(n->val);
  } else if (auto* n = dynamic_cast<jinja::tuple_literal*>(s)) {
    GuardAll(n->val);
  } else if (auto* n = dynamic_cast<jinja::object_literal*>(s)) {
    for (auto& [key, value] : n->val) GuardArithmetic(key), GuardArithmetic(value);
  } else if (auto* n = dynamic_cast<jinja::filter_expression*>(s)) {
    GuardArithmetic(n->operand), GuardArithmetic(n->filter);
    if (IsIntFilter(n->filter) && n->operand) n->operand = std::make_unique<CheckedIntFilterOperand>(std::move(n->operand));
  } else if (auto* n = dynamic_cast<jinja::filter_statement*>(s)) {
    GuardArithmetic(n->filter), GuardAll(n->body);
  } else if (auto* n = dynamic_cast<jinja::select_expression*>(s)) {
    GuardArithmetic(n->lhs), GuardArithmetic(n->test);
  } else if (auto* n = dynamic_cast<jinja::test_expression*>(s)) {
    GuardArithmetic(n->operand), GuardArithmetic(n->test);
  } else if (auto* n = dynamic_cast<jinja::unary_expression*>(s)) {
    GuardArithmetic(n->argument);
    if (n->op.value == "-" && n->argument) n->argument = std::make_unique<CheckedNegand>(std::move(n->argument));
  } else if (auto* n = dynamic_cast<jinja::slice_expression*>(s)) {
    GuardArithmetic(n->start_expr), GuardArithmetic(n->stop_expr), GuardArithmetic(n->step_expr);
  } else if (auto* n = dynamic_cast<jinja::keyword_argument_expression*>(s)) {
    GuardArithmetic(n->key), GuardArithmetic(n->val);
  } else if (auto* n = dynamic_cast<jinja::spread_expression*>(s)) {
    GuardArithmetic(n->argument);
  } else if (auto* n = dynamic_cast<jinja::call_statement*>(s)) {
    GuardArithmetic(n->call), GuardAll(n->caller_args), GuardAll(n->body);
  } else if (auto* n = dynamic_cast<jinja::ternary_expression*>(s)) {
    GuardArithmetic(n->condition), GuardArithmetic(n->true_expr), GuardArithmetic(n->false_expr);
  } else if (auto* n = dynamic_cast<jinja::binary_expression*>(s)) {
    GuardArithmetic(n->left), GuardArithmetic(n->right);
    const std::string& op = n->op.value;
    if (op == "+" || op == "-" || op == "*" || op == "%") {
      auto pair = std::make_shared<OperandPair>(
          OperandPair{.left = std::move(n->left), .right = std::move(n->right), .op = op, .right_value = nullptr});
      n->left = std::make_unique<CheckedLeft>(pair);
      n->right = std::make_unique<CheckedRight>(pair);
      n->left->pos = pair->left->pos;
      n->right->pos = pair->right->pos;
    }
  }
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

// The engine's integer value keeps a double beside it and checks that one against the
// other with an unchecked conversion, undefined behaviour for an integer within 512 of
// 2^63 (its double rounds to 2^63). A literal that large is refused before parsing.
base::Status RefuseHugeIntegers(const jinja::lexer_result& lexed) {
  for (const jinja::token& t : lexed.tokens) {
    if (t.t != jinja::token::numeric_literal || t.value.find('.') != std::string::npos) continue;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.value.data(), t.value.data() + t.value.size(), v);
    if (ec == std::errc() && static_cast<double>(v) >= 0x1p63)
      return base::Fail(fmt::format("integer literal {} out of the engine's range", t.value));
  }
  return base::Ok();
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
  if (auto refused = RefuseHugeIntegers(lexed); !refused) return base::Fail(refused.error());
  jinja::program program = jinja::parse_from_tokens(lexed);
  GuardAll(program.body);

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
