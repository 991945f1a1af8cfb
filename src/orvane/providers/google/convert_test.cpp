/*
 * Pins the JSON that the Google conversions produce by comparing it with parsed literals. Tables
 * drive the message, schema and tool choice checks, so a new case is usually one more row. The
 * Gemma test chains the message conversion and the fold in the order the fold needs, then checks
 * the two situations in which the prompt must stay untouched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/providers/google/internal/convert.h"
#include "orvane/providers/google/records.h"

namespace pelto::orvane::providers::google::internal {
namespace {

// Builds reasoning with metadata stored under "google", the key the conversion looks up. The text
// "thinking" must not turn up in any expected content.
ReasoningPart SignedReasoning(std::string signature) {
  auto meta = std::make_shared<ReasoningMetadata>();
  meta->signature = std::move(signature);
  return ReasoningPart{.text = "thinking", .provider_options = {{"google", meta}}};
}

// Each row converts one whole prompt and compares the instruction, the contents and the number of
// warnings. The warning count matters as much as the JSON, since it tells silent drops from
// reported ones.
TEST(GooglePrompt, MessagesBecomeContents) {
  struct Case {
    const char* name;
    Prompt prompt;
    // Parsed as JSON, so the text null stands for a JSON null and not for a string.
    const char* system;    // the instruction, or "null"
    const char* contents;  // the contents list
    // Defaults to zero, so a row that leaves it out also asserts that its input was handled
    // without a warning.
    std::size_t warnings = 0;
  };
  // The rows pair similar inputs that must differ in outcome. A call with "{}" is kept and can
  // hold a signature, while "" and "[1]" remove the call. In the tool row both calls share the id
  // "c1", and the result must carry "new", the name from the later message, while the calls keep
  // their own names. That row gives three outputs but expects two responses, because the media
  // output is skipped.
  const Case cases[] = {
      {"system and user", {NewSystemMessage("rules"), NewUserMessage("hi")},
       R"({"parts":[{"text":"rules"}]})", R"([{"role":"user","parts":[{"text":"hi"}]}])"},
      {"two system texts joined, a later system message ignored",
       {NewSystemMessage("a", "", "b"), NewUserMessage("hi"), NewSystemMessage("late")},
       R"({"parts":[{"text":"a\nb"}]})", R"([{"role":"user","parts":[{"text":"hi"}]}])"},
      {"reasoning alone gives no content",
       {Message{.role = "assistant", .content = {SignedReasoning("s1")}}}, "null", "[]"},
      {"signature goes on the first text only",
       {Message{.role = "assistant",
                .content = {SignedReasoning("s1"), TextPart{.text = "answer"},
                            ToolCallPart{.tool_call_id = "c1", .tool_name = "f", .input = R"({"x":1})"}}}},
       "null",
       R"([{"role":"model","parts":[{"text":"answer","thoughtSignature":"s1"},
            {"functionCall":{"id":"c1","name":"f","args":{"x":1}}}]}])"},
      {"signature on a call with empty arguments",
       {Message{.role = "assistant",
                .content = {SignedReasoning("s2"), ToolCallPart{.tool_call_id = "c1", .tool_name = "f", .input = "{}"}}}},
       "null", R"([{"role":"model","parts":[{"functionCall":{"id":"c1","name":"f","args":{}},"thoughtSignature":"s2"}]}])"},
      {"calls whose input is no object are dropped silently",
       {Message{.role = "assistant",
                .content = {ToolCallPart{.tool_call_id = "a", .tool_name = "f", .input = ""},
                            ToolCallPart{.tool_call_id = "b", .tool_name = "f", .input = "[1]"}}}},
       "null", "[]"},
      {"tool results find their call's name; unknown ids get none; media is skipped",
       {Message{.role = "assistant", .content = {ToolCallPart{.tool_call_id = "c1", .tool_name = "old", .input = "{}"}}},
        Message{.role = "assistant", .content = {ToolCallPart{.tool_call_id = "c1", .tool_name = "new", .input = "{}"}}},
        Message{.role = "tool",
                .content = {ToolResultPart{.tool_call_id = "c1", .output = ToolResultOutputContentText{.text = "42"}},
                            ToolResultPart{.tool_call_id = "zz",
                                           .output = ToolResultOutputContentError{.error = base::Error("boom")}},
                            ToolResultPart{.tool_call_id = "c1", .output = ToolResultOutputContentMedia{.data = "AA==", .media_type = "image/png"}}}}},
       "null",
       R"([{"role":"model","parts":[{"functionCall":{"id":"c1","name":"old","args":{}}}]},
           {"role":"model","parts":[{"functionCall":{"id":"c1","name":"new","args":{}}}]},
           {"role":"user","parts":[{"functionResponse":{"id":"c1","name":"new","response":{"result":"42"}}},
                                   {"functionResponse":{"id":"zz","name":"","response":{"result":"boom"}}}]}])"},
      {"files go inline without their name",
       {Message{.role = "user",
                .content = {FilePart{.filename = "a.png", .data = base::AsBytes("abc"), .media_type = "image/png"}}}},
       "null", R"([{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"YWJj"}}]}])"},
      {"unknown role warns", {Message{.role = "critic", .content = {TextPart{.text = "x"}}}}, "null", "[]", 1},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    GooglePrompt got = ToGooglePrompt(c.prompt);
    // Comparing parsed values keeps the spacing and line breaks of the literals out of the result.
    EXPECT_EQ(got.system_instruction, Json::parse(c.system));
    EXPECT_EQ(got.contents, Json::parse(c.contents));
    EXPECT_EQ(got.warnings.size(), c.warnings);
  }
  // The table counts warnings without reading them, so the wording is checked here. The message
  // has no content, which shows that the role alone triggers the warning.
  auto warned = ToGooglePrompt({Message{.role = "critic"}});
  EXPECT_EQ(warned.warnings.at(0).message, "unsupported message role 'critic' - skipping");
}

// Covers a fold that applies, a prompt that starts with the model, and a model outside the family.
TEST(GooglePrompt, GemmaModelsFoldTheSystemTextIntoTheFirstUserTurn) {
  // The upper-case id proves that the prefix match ignores case.
  for (const char* id : {"gemma-3-27b-it", "GEMMA-3-4b"}) {
    GooglePrompt p = ToGooglePrompt({NewSystemMessage("rules"), NewUserMessage("hi")});
    ApplyGemmaFold(id, p);
    EXPECT_TRUE(p.system_instruction.is_null()) << id;
    // The system text must be a separate first part that ends in a blank line, with the user's
    // "hi" unchanged behind it.
    EXPECT_EQ(p.contents, Json::parse(R"([{"role":"user","parts":[{"text":"rules\n\n"},{"text":"hi"}]}])")) << id;
  }
  // The first content here has the role "model", so the fold finds no user turn at the front and
  // must keep the instruction.
  GooglePrompt model_first = ToGooglePrompt(
      {NewSystemMessage("rules"), Message{.role = "assistant", .content = {TextPart{.text = "hello"}}}});
  ApplyGemmaFold("gemma-3", model_first);
  EXPECT_FALSE(model_first.system_instruction.is_null());
  // "gemini-2.5-flash" shares the first letters with the family but not the prefix "gemma-".
  GooglePrompt gemini = ToGooglePrompt({NewSystemMessage("rules"), NewUserMessage("hi")});
  ApplyGemmaFold("gemini-2.5-flash", gemini);
  EXPECT_FALSE(gemini.system_instruction.is_null());
}

// Checks schema conversion alone first, then the declarations that wrap it, then the tool choice
// modes.
TEST(GoogleTools, SchemasAndChoices) {
  struct Case {
    const char* name;
    const char* schema;
    const char* want;
  };
  // The nested row has both a minimum and a required list in its input and expects neither in the
  // output, since ConvertToSchema copies neither key.
  const Case schemas[] = {
      {"not an object", "5", R"({"type":"STRING"})"},
      {"type list", R"({"type":["string","null"],"description":"d"})", R"({"type":"STRING","description":"d"})"},
      {"array without items", R"({"type":"array"})", R"({"type":"ARRAY"})"},
      {"nested, extras dropped",
       R"({"type":"object","properties":{"n":{"type":"integer","minimum":1},"l":{"type":"array","items":{"type":"boolean"}}},"required":["n"]})",
       R"({"type":"OBJECT","properties":{"n":{"type":"INTEGER"},"l":{"type":"ARRAY","items":{"type":"BOOLEAN"}}}})"},
      {"unknown type", R"({"type":"null"})", R"({"type":"STRING"})"},
  };
  for (const Case& c : schemas) EXPECT_EQ(ConvertToSchema(Json::parse(c.schema)), Json::parse(c.want)) << c.name;

  // The first tool's required is the string "q" and not a list, so the declaration must show an
  // empty list. The second tool is no function tool and must end as a warning.
  std::vector<Tool> tools = {
      FunctionTool{.name = "get", .description = "fetch",
                   .input_schema = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":"q"})")},
      ProviderDefinedTool{.id = "google.search", .name = "search"}};
  GoogleTools got = ToGoogleTools(tools, ToolChoice("get"));
  // One declaration from two tools: the unsupported one leaves no empty entry behind.
  EXPECT_EQ(got.declarations, Json::parse(R"([{"name":"get","description":"fetch",
      "parameters":{"type":"OBJECT","properties":{"q":{"type":"STRING"}},"required":[]}}])"));
  EXPECT_EQ(got.tool_config, Json::parse(R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["get"]}})"));
  // An assert and not an expect, because the next lines index the first warning.
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0].type, "unsupported-tool");
  EXPECT_EQ(got.warnings[0].message, "tool is not supported");

  // The three reserved words map to modes; "required" and a tool name share ANY and differ by the
  // allowed names.
  const std::pair<const char*, const char*> modes[] = {{"auto", "AUTO"}, {"none", "NONE"}, {"required", "ANY"}};
  for (auto [choice, mode] : modes)
    EXPECT_EQ(ToGoogleTools({}, ToolChoice(choice)).tool_config["functionCallingConfig"]["mode"], mode);
  // With no choice the config must stay null even though tools are present.
  EXPECT_TRUE(ToGoogleTools(tools, std::nullopt).tool_config.is_null());
}

}  // namespace
}  // namespace pelto::orvane::providers::google::internal
