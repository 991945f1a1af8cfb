/*
 * Checks the conversion from conversation messages to template messages through the JSON a
 * template would receive. Small builders make the input parts, Converted runs the conversion and
 * flattens each result with Seen, and one table-driven test compares the whole list with the
 * expected one. Comparing complete lists catches a missing, extra or reordered message as well as
 * a wrong field. No template is parsed or rendered here.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "orvane/llamalib/template/template.h"

namespace pelto::orvane::llamalib::chat_template {
namespace {

using base::Json;

// One template message as the template sees it, so cases compare whole messages.
Json Seen(const TemplateMessage& m) {
  Json map = {{"role", GetRole(m)}};
  Json content = GetContent(m);
  // Merges the content keys beside the role, as Render does before it calls the engine. The named
  // variable matters: items() only refers to the JSON, so calling it on a temporary in the loop
  // header could leave it dangling.
  for (auto& [k, v] : content.items()) map[k] = v;
  return map;
}

std::vector<Json> Converted(const std::vector<Message>& messages) {
  std::vector<Json> out;
  for (const TemplateMessage& m : OrvaneToTemplateMessages(messages)) out.push_back(Seen(m));
  return out;
}

Message Msg(std::string role, std::vector<MessagePart> parts) {
  return Message{.role = std::move(role), .content = std::move(parts)};
}
MessagePart Text(std::string t) { return TextPart{.text = std::move(t)}; }
MessagePart Call(std::string id, std::string name, std::string input) {
  return ToolCallPart{.tool_call_id = std::move(id), .tool_name = std::move(name), .input = std::move(input)};
}
// Takes any output kind, so the error cases can share it with TextResult.
MessagePart Result(std::string id, ToolResultOutputContent output) {
  return ToolResultPart{.tool_call_id = std::move(id), .output = std::move(output)};
}
MessagePart TextResult(std::string id, std::string text) {
  return Result(std::move(id), ToolResultOutputContentText{.text = std::move(text)});
}

// All three fields are strings, so a swapped order in a braced list compiles; keep id, name,
// input.
struct SeenCall {
  std::string id, name, input;
};

// An assistant tool-call message as the template sees it: "content" is there, empty.
Json Calls(std::vector<SeenCall> id_name_input) {
  Json calls = Json::array();
  for (auto& [id, name, input] : id_name_input) {
    // The converter sets no type on a call, so "function" here pins the default of ToolCall. The
    // input is expected as a string under "json", not as a parsed object.
    calls.push_back(
        {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", {{"json", input}}}}}});
  }
  return {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}

TEST(TemplateMessagesTest, Conversion) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    // One input message may give two entries, so this list can be longer than the input.
    std::vector<Json> want;
  };
  // In the case with three results in one message, "b" first sets the name "second" and the text
  // "one". The unknown id then changes the text to "two" but finds no name to set. Last, "a" sets
  // the name "first" and the id, while its error output leaves the text alone, which gives
  // "first", "two" and "a".
  const Case cases[] = {
      {"text parts join without a separator, other parts are passed over",
       {Msg("user", {Text("Hel"), ReasoningPart{.text = "hmm"}, FilePart{.filename = "a.png"}, Text("lo")})},
       {{{"role", "user"}, {"content", "Hello"}}}},
      {"text and a call give two messages, the call last",
       {Msg("user", {Text("Weather?")}),
        Msg("assistant", {Text("Checking."), Call("c1", "weather", R"({"city":"Oulu"})")}),
        Msg("tool", {TextResult("c1", "-3")}), Msg("tool", {TextResult("c1", "cloudy")})},
       {{{"role", "user"}, {"content", "Weather?"}},
        {{"role", "assistant"}, {"content", "Checking."}},
        Calls({{"c1", "weather", R"({"city":"Oulu"})"}}),
        {{"role", "tool"}, {"name", "weather"}, {"content", "-3"}, {"tool_call_id", "c1"}},
        {{"role", "tool"}, {"name", "weather"}, {"content", "cloudy"}, {"tool_call_id", "c1"}}}},
      {"calls without text give one message; every call is kept",
       {Msg("assistant", {Call("a", "f", "{}"), Call("b", "g", R"({"x":1})")})},
       {Calls({{"a", "f", "{}"}, {"b", "g", R"({"x":1})"}})}},
      {"a result whose call is unknown has no name, but keeps the id",
       {Msg("tool", {TextResult("nowhere", "42")})},
       {{{"role", "tool"}, {"name", ""}, {"content", "42"}, {"tool_call_id", "nowhere"}}}},
      {"a result of the error kind has no content",
       {Msg("assistant", {Call("c", "f", "{}")}),
        Msg("tool", {Result("c", ToolResultOutputContentError{.error = base::Error("boom")})})},
       {Calls({{"c", "f", "{}"}}), {{"role", "tool"}, {"name", "f"}, {"content", ""}, {"tool_call_id", "c"}}}},
      {"the last text result and the last known call win; the id is the last result's",
       {Msg("assistant", {Call("a", "first", "{}"), Call("b", "second", "{}")}),
        Msg("tool", {TextResult("b", "one"), TextResult("unknown", "two"),
                     Result("a", ToolResultOutputContentError{})})},
       {Calls({{"a", "first", "{}"}, {"b", "second", "{}"}}),
        {{"role", "tool"}, {"name", "first"}, {"content", "two"}, {"tool_call_id", "a"}}}},
      {"an empty assistant message stays, with empty content",
       {Msg("assistant", {})},
       {{{"role", "assistant"}, {"content", ""}}}},
      {"a tool message with text and no result is a tool response without text",
       {Msg("tool", {Text("stray")})},
       {{{"role", "tool"}, {"name", ""}, {"content", ""}, {"tool_call_id", ""}}}},
      {"tool results in a user message do not make it a tool response",
       {Msg("assistant", {Call("a", "f", "{}")}), Msg("user", {TextResult("a", "r"), Text("next")})},
       {Calls({{"a", "f", "{}"}}), {{"role", "user"}, {"content", "next"}}}},
  };
  for (const Case& c : cases) {
    // A failed expectation does not stop the loop, so one run reports every failing case, each by
    // its name.
    EXPECT_EQ(Converted(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelto::orvane::llamalib::chat_template
