/*
 * Feeds conversations and small template snippets to Apply and compares the rendered text or the
 * error message with what is expected. Tests that expect plain success mostly go through Render,
 * or through ChatML, which fixes the template to the universal one; tests that expect errors call
 * Apply themselves and inspect the result. Larger groups are tables of cases, and a failed check
 * prints the case's name or its template. Expected texts are compared byte for byte, so a change
 * of a single newline in the ChatML template shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orvane/llamalib/template/template.h"

namespace pelto::orvane::llamalib::chat_template {
namespace {

using base::Json;

// A failed rendering is recorded with its error text and gives "", so the caller's comparison
// still runs. EXPECT is needed here because gtest's ASSERT macros return without a value, which a
// function returning a string can't do.
std::string Render(std::string_view tmpl, const std::vector<TemplateMessage>& messages, bool generation_prompt = true,
                   std::span<const FunctionTool> tools = {}) {
  auto out = Apply(tmpl, messages, generation_prompt, tools);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

std::string ChatML(const std::vector<TemplateMessage>& messages, bool generation_prompt = true,
                   std::span<const FunctionTool> tools = {}) {
  return Render(kUniversalChatMLTemplate, messages, generation_prompt, tools);
}

// The input stays one string under the key "json", the shape OrvaneToTemplateMessages gives a real
// call. A template that prints the arguments as JSON therefore shows JSON text escaped inside
// JSON. The id stays empty and the type keeps its default, "function".
Tool WeatherCall(std::string input) {
  return Tool{.role = "assistant",
              .tool_calls = {ToolCall{.function = {.name = "weather", .arguments = {{"json", std::move(input)}}}}}};
}

// The system header is written whether or not the conversation brings one: only a system message
// in first place replaces the default sentence. The generation prompt is an assistant turn left
// open, without <|im_end|>, for the model to continue.
TEST(ChatMLTemplateTest, Headers) {
  struct Case {
    const char* name;
    std::vector<TemplateMessage> messages;
    bool generation_prompt;
    std::string want;
  };
  const Case cases[] = {
      {"no system message",
       {Chat{.role = "user", .content = "Hi"}},
       true,
       "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
       "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
      {"a first system message becomes the header, a later one a turn of its own",
       {Chat{.role = "system", .content = "Be brief."}, Chat{.role = "user", .content = "Hi"},
        Chat{.role = "assistant", .content = "Hello."}, Chat{.role = "system", .content = "Now in Finnish."}},
       false,
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\nHello.<|im_end|>\n<|im_start|>system\nNow in Finnish.<|im_end|>\n"},
      {"no messages at all", {}, true,
       "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>assistant\n"},
      {"an empty assistant turn is still written",
       {Chat{.role = "user", .content = "?"}, Chat{.role = "assistant", .content = ""}},
       false,
       "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n?<|im_end|>\n"
       "<|im_start|>assistant\n<|im_end|>\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChatML(c.messages, c.generation_prompt), c.want) << c.name;
  }
}

TEST(ChatMLTemplateTest, ToolsAndCalls) {
  // The second tool sets no input_schema, which must come out as "parameters": {}, and its
  // description holds quotes, which must come out escaped.
  const std::vector<FunctionTool> tools = {
      {.name = "weather", .description = "Weather now.", .input_schema = Json::parse(R"({"type":"object"})")},
      {.name = "clock", .description = "Time \"here\"."}};
  // This text follows the system sentence directly and carries the closing <|im_end|> itself, so
  // the same string fits after the default sentence and after a system message of the
  // conversation.
  const std::string tools_header =
      "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
      "You are provided with function signatures within <tools></tools> XML tags:\n<tools>"
      "\n{\"type\": \"function\", \"function\": {\"name\": \"weather\", \"description\": \"Weather now.\", "
      "\"parameters\": {\"type\": \"object\"}}}"
      "\n{\"type\": \"function\", \"function\": {\"name\": \"clock\", \"description\": \"Time \\\"here\\\".\", "
      "\"parameters\": {}}}"
      "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
      "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
      "<args-json-object>}\n</tool_call><|im_end|>\n";

  // user, assistant text and a call, two results: the results share one user turn.
  const std::vector<TemplateMessage> turn = {
      Chat{.role = "user", .content = "Weather in Oulu?"},
      Chat{.role = "assistant", .content = "Checking."},
      WeatherCall(R"({"city":"Oulu"})"),
      ToolResponse{.role = "tool", .name = "weather", .content = "-3"},
      ToolResponse{.role = "tool", .name = "weather", .content = "cloudy"},
  };
  // The text and the call are two messages, so they make two assistant turns. The input
  // {"city":"Oulu"} is a string value here, hence its escaped quotes. The two results stand in a
  // single user turn, each in its own <tool_response> block.
  const std::string turn_text =
      "<|im_start|>user\nWeather in Oulu?<|im_end|>\n"
      "<|im_start|>assistant\nChecking.<|im_end|>\n"
      "<|im_start|>assistant\n\n<tool_call>\n{\"name\": \"weather\", \"arguments\": "
      "{\"json\": \"{\\\"city\\\":\\\"Oulu\\\"}\"}}\n</tool_call><|im_end|>\n"
      "<|im_start|>user\n\n<tool_response>\n-3\n</tool_response>\n<tool_response>\ncloudy\n</tool_response>"
      "<|im_end|>\n";

  // With tools the default sentence changes too: it ends in "with access to the following
  // functions." where the plain header says only "You are a helpful assistant."
  EXPECT_EQ(ChatML(turn, false, tools),
            "<|im_start|>system\nYou are a helpful assistant with access to the following functions." + tools_header +
                turn_text);

  std::vector<TemplateMessage> with_system = turn;
  // The conversation's own system text takes the place of the whole default sentence, and the tool
  // list still follows it.
  with_system.insert(with_system.begin(), Chat{.role = "system", .content = "Be brief."});
  EXPECT_EQ(ChatML(with_system, false, tools), "<|im_start|>system\nBe brief." + tools_header + turn_text);

  // Without tools the same conversation keeps the plain header.
  EXPECT_EQ(ChatML(turn, true),
            "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n" + turn_text + "<|im_start|>assistant\n");

  // A result between two other turns opens and closes its own user turn.
  EXPECT_EQ(ChatML({ToolResponse{.role = "tool", .content = "r"}, Chat{.role = "user", .content = "u"}}, false),
            "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
            "<|im_start|>user\n\n<tool_response>\nr\n</tool_response><|im_end|>\n<|im_start|>user\nu<|im_end|>\n");
}

// Covers refused file access, a template's own raise_exception, and errors from the engine's
// lexer, parser and filter lookup. For the engine's errors only a fragment of the text is
// required.
TEST(ApplyTest, FailuresComeBackAsErrors) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string want_in_message;
  };
  // The include of a computed name stands in a branch that is never taken and must fail all the
  // same, so the refusal can't depend on rendering reaching the tag. With no literal name to
  // quote, its message says just "template include".
  const Case cases[] = {
      {"include", "{% include 'other.jinja' %}", "template include \"other.jinja\": filesystem access disabled"},
      {"import", "{% import 'macros.jinja' as m %}{{ m.x() }}", "template import \"macros.jinja\": filesystem access disabled"},
      {"from import", "{%- from 'macros.jinja' import x -%}", "template from \"macros.jinja\": filesystem access disabled"},
      {"extends", "{% extends 'base.jinja' %}{% block b %}x{% endblock %}", "template extends \"base.jinja\": filesystem access disabled"},
      {"include of a computed name", "{% if false %}{% include name %}{% endif %}", "template include: filesystem access disabled"},
      {"raise_exception", "{{ raise_exception('no system role') }}", "Jinja Exception: no system role"},
      {"parse error", "{% for m in messages %}", "Unexpected token"},
      {"unknown filter", "{{ messages | no_such_filter }}", "no_such_filter"},
      {"unclosed string", "{{ 'abc }}", "lexer"},
  };
  for (const Case& c : cases) {
    auto out = Apply(c.tmpl, {Chat{.role = "user", .content = "Hi"}}, true);
    // ASSERT rather than EXPECT, because the lines below read out.error(), which exists only when
    // there is no value.
    ASSERT_FALSE(out.has_value()) << c.name << ": rendered " << *out;
    EXPECT_NE(out.error().message().find(c.want_in_message), std::string::npos)
        << c.name << ": " << out.error().message();
    // For file access the text is not enough: the error must also wrap the sentinel, so that
    // callers can recognise it with Is instead of matching words.
    if (c.want_in_message.ends_with("filesystem access disabled")) {
      EXPECT_TRUE(out.error().Is(kErrFilesystemAccessDisabled)) << c.name;
    }
  }
}

// The engine converts doubles to int64 unchecked (the result of integer arithmetic, the
// int filter of a float, the double beside an integer near 2^63) and negates the least
// int64: each is refused before it reaches the engine, wherever the expression stands.
TEST(ApplyTest, IntegerArithmeticOutsideInt64IsRefused) {
  struct Case {
    const char* tmpl;
    const char* want;  // rendered text, or the start of the error
    bool ok;
  };
  // The large operand 4611686018427387904 is 2^62, so adding it to itself or doubling it gives
  // 2^63, one past the greatest int64, while -2^62 * 2 is exactly the least one and passes. The
  // literal 9223372036854775296 is 2^63 - 512, halfway between two doubles, and rounds up to 2^63;
  // one less rounds down and is accepted. The modulo cases put the zero inside a list, a map and a
  // loop, where it is known only while rendering. Note that -7 % 3 is -1, where Python gives 2.
  const Case cases[] = {
      {"{{ 7 % 3 }} {{ -7 % 3 }} {{ 2 + 3 }} {{ 2 - 5 }} {{ 6 * 7 }} {{ 7.5 % 2 }} {{ 1.5 * 2 }}", "1 -1 5 -3 42 1.5 3.0",
       true},
      {"{{ 4611686018427387904 + 4611686018427387904 }}", "integer + out of the 64-bit range", false},  // 2^63
      {"{{ messages | length % 0 }}", "integer modulo by zero", false},
      {"{{ [1, 2 % 0][0] }}", "integer modulo by zero", false},
      {"{{ {'a': 2 % 0}['a'] }}", "integer modulo by zero", false},
      {"{% for i in [1] %}{{ (i * 0) % (i * 0) }}{% endfor %}", "integer modulo by zero", false},
      {"{{ 4611686018427387904 * 2 }}", "integer * out of the 64-bit range", false},
      {"{{ (0 - 4611686018427387904) - 6917529027641081856 }}", "integer - out of the 64-bit range", false},
      {"{{ (0 - 4611686018427387904) * 2 }}", "-9223372036854775808", true},  // the least int64 fits
      {"{% set m = (0 - 4611686018427387904) * 2 %}{{ -m }}", "integer negation out of the 64-bit range", false},
      {"{{ -(2 - 5) }} {{ -(0.5) }}", "3 -0.5", true},
      {"{{ 9223372036854775296 }}", "integer literal 9223372036854775296 out of the engine's range", false},
      {"{{ 9223372036854775295 }}", "9223372036854775295", true},
      {"{{ (1.0 / 0.0) | int }}", "int of a float out of the 64-bit range", false},
      {"{{ (0.0 / 0.0) | int(0) }}", "int of a float out of the 64-bit range", false},  // NaN
      {"{{ 2.5 | int }} {{ '12' | int }}", "2 12", true},
      {"{{ 5 % 2.0 }} {{ 3 * 0.5 }}", "1.0 1.5", true},  // a float operand: a float result, no conversion
  };
  for (const Case& c : cases) {
    auto out = Apply(c.tmpl, {Chat{.role = "user", .content = "Hi"}}, false);
    // A rendering must equal want exactly, while an error only has to contain it, which leaves
    // room for text the engine puts around the message.
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << c.tmpl << ": " << out.error().message();
      EXPECT_EQ(*out, c.want) << c.tmpl;
    } else {
      ASSERT_FALSE(out.has_value()) << c.tmpl << ": rendered " << *out;
      EXPECT_NE(out.error().message().find(c.want), std::string::npos) << c.tmpl << ": " << out.error().message();
    }
  }
  // Each operand is evaluated once, left first.
  EXPECT_EQ(Render("{% set ns = namespace(s='') %}{% macro f(x) %}{% set ns.s = ns.s ~ x %}{{ x }}{% endmacro %}"
                   "{{ (f(1) | int) + (f(2) | int) }}|{{ ns.s }}",
                   {}, false),
            "3|12");
}

TEST(ApplyTest, CapsOnTemplateAndOutput) {
  // The limit itself is allowed: 1048577 bytes are refused and 1048576 bytes render.
  std::string big(kMaxTemplateBytes + 1, 'x');
  auto refused = Apply(big, {}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "template exceeds 1048576 bytes");
  EXPECT_TRUE(Apply(std::string(kMaxTemplateBytes, 'x'), {}, false).has_value());

  // 17 MiB from a few lines of template.
  const std::string blow_up =
      "{%- set kb = 'xxxxxxxxxxxxxxxx' * 64 -%}{%- for i in range(17 * 1024) -%}{{ kb }}{%- endfor -%}";
  // kb is 16 * 64 = 1024 characters, written 17 * 1024 times: 17825792 bytes, past the cap of
  // 16777216.
  auto out = Apply(blow_up, {}, false);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "template output exceeds 16777216 bytes");
}

TEST(ApplyTest, DeepToolSchemaFailsInsteadOfOverflowing) {
  Json schema = Json::object();
  // Each pass wraps the schema built so far in one more object, 10000 levels in the end. The
  // template below asks only for the number of tools, so the nesting must be refused even though
  // the template never looks into the schema.
  for (int i = 0; i < 10000; ++i) schema = Json{{"a", std::move(schema)}};
  const std::vector<FunctionTool> tools = {{.name = "deep", .input_schema = schema}};
  auto out = Apply("{{ tools | length }}", {}, false, tools);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("nested more than"), std::string::npos) << out.error().message();
}

TEST(ApplyTest, ContextHoldsMessagesFlagAndTools) {
  const std::string tmpl =
      "{{ messages | length }}|{{ messages[0].role }}:{{ messages[0].content }}|{{ add_generation_prompt }}|"
      "{{ tools is defined }}{% if tools %}:{{ tools[0].function.name }}{% endif %}";
  // Without tools the name "tools" is undefined rather than an empty list, so templates that test
  // "tools is defined" take their plain path. Booleans print in the Python way, as True and False.
  EXPECT_EQ(Render(tmpl, {Chat{.role = "user", .content = "Hi"}}, false), "1|user:Hi|False|False");
  const std::vector<FunctionTool> tools = {{.name = "clock"}};
  EXPECT_EQ(Render(tmpl, {Chat{.role = "user", .content = "Hi"}}, true, tools), "1|user:Hi|True|True:clock");
  // Arguments read as a map from the template.
  EXPECT_EQ(Render("{{ messages[0].tool_calls[0].function.arguments.json }}", {WeatherCall(R"({"c":1})")}),
            R"({"c":1})");
}

TEST(ApplyTest, RendersSideBySide) {
  const std::vector<TemplateMessage> messages = {Chat{.role = "user", .content = "Hi"}};
  // Rendered on one thread before the others start, as the reference for all of them.
  const std::string want = ChatML(messages);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // Each thread writes only its own element of got, which was sized beforehand and never grows,
    // so the threads share nothing but data they read. The index t is captured by value because
    // the loop goes on changing it; the references stay valid because the threads are joined
    // before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) got[t] = Apply(kUniversalChatMLTemplate, messages, true).value_or("failed");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace pelto::orvane::llamalib::chat_template
