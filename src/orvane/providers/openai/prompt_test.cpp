/*
 * Runs a table of prompts through DefaultToPrompt and compares the resulting JSON text and warning
 * messages with literals. Small builders assemble messages and file parts, so each row shows just
 * the input that matters. The conversion needs no server, client or registered record types,
 * because the records are handed over as live objects and never read from JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/providers/openai/chat_model.h"

namespace pelto::orvane::providers::openai {
namespace {

using ::testing::ElementsAreArray;

// Takes the role as free text, which lets a row use one the converter does not know, such as
// "critic".
Message Msg(std::string role, std::vector<MessagePart> parts) {
  return Message{.role = std::move(role), .content = std::move(parts)};
}

// Takes the bytes as a string to keep expected base64 checkable by hand: "PNG" is 50 4E 47 in hex,
// which encodes to UE5H, and the single byte "W" gives Vw==.
FilePart File(std::string media_type, std::string data, std::string filename = "") {
  return FilePart{.filename = std::move(filename), .data = base::AsBytes(data), .media_type = std::move(media_type)};
}

// Works on its own copy of the file and replaces the whole options map, so a detail can be added
// inline without touching another row's file.
FilePart Detailed(FilePart f, std::string detail) {
  auto o = std::make_shared<ProviderFileOptions>();
  o->image_detail = std::move(detail);
  f.provider_options = {{"openai", o}};
  return f;
}

// Covers both what is sent and what is dropped. A drop that should stay silent, such as reasoning
// in an assistant message, has an empty warning list, so a new warning there fails the row.
TEST(PromptTest, MessagesConvertRoleByRole) {
  struct Case {
    const char* name;
    Prompt prompt;
    const char* want;  // the messages as JSON
    // Messages in the order they are raised; the system message holding just a file expects two,
    // first for the part and then for the missing text.
    std::vector<std::string> want_warnings;
  };
  // In the PDF row the text takes position 0, so the unnamed files become part-1.pdf and
  // part-2.pdf while the third keeps doc.pdf. The bytes "file-abc123" must come out as base64 like
  // any others. In the tool row five parts give three messages: the media result vanishes
  // silently, the stray text is reported, and the error without a value has empty content.
  const std::vector<Case> cases = {
      {"system texts joined, blank ones dropped",
       {Msg("system", {TextPart{.text = "Be brief."}, TextPart{.text = "  \n"}, TextPart{.text = " Be kind."}})},
       R"([{"role":"system","content":"Be brief.\n Be kind."}])", {}},
      {"two system messages stay two",
       {NewSystemMessage("a"), NewSystemMessage("b")},
       R"([{"role":"system","content":"a"},{"role":"system","content":"b"}])", {}},
      {"system message without text",
       {Msg("system", {File("image/png", "x")})},
       "[]", {"system prompt can only have text content", "system prompt has no text parts"}},
      {"one user text is plain content", {NewUserMessage("hi")}, R"([{"role":"user","content":"hi"}])", {}},
      {"text and images as parts, detail only when given",
       {Msg("user", {TextPart{.text = "look"}, File("image/png", "PNG"), Detailed(File("image/jpeg", "JPG"), "low")})},
       R"([{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,UE5H"}},)"
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,SlBH","detail":"low"}}]}])",
       {}},
      {"audio formats",
       {Msg("user", {File("audio/wav", "W"), File("audio/mpeg", "M"), File("audio/mp3", "3")})},
       R"([{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"Vw==","format":"wav"}},)"
       R"({"type":"input_audio","input_audio":{"data":"TQ==","format":"mp3"}},)"
       R"({"type":"input_audio","input_audio":{"data":"Mw==","format":"mp3"}}]}])",
       {}},
      {"PDFs are always sent as data, named by position when unnamed",
       {Msg("user", {TextPart{.text = "read"}, File("application/pdf", "%PDF"), File("application/pdf", "file-abc123"),
                     File("application/pdf", "%PDF", "doc.pdf")})},
       R"([{"role":"user","content":[{"type":"text","text":"read"},)"
       R"({"type":"file","file":{"file_data":"data:application/pdf;base64,JVBERg==","filename":"part-1.pdf"}},)"
       R"({"type":"file","file":{"file_data":"data:application/pdf;base64,ZmlsZS1hYmMxMjM=","filename":"part-2.pdf"}},)"
       R"({"type":"file","file":{"file_data":"data:application/pdf;base64,JVBERg==","filename":"doc.pdf"}}]}])",
       {}},
      {"unsupported media leaves an empty list",
       {Msg("user", {File("video/mp4", "v")})},
       R"([{"role":"user","content":[]}])", {"file part media type video/mp4 not supported"}},
      {"assistant text and tool calls, reasoning left out",
       {Msg("assistant", {ReasoningPart{.text = "hmm"}, TextPart{.text = "Checking."},
                          ToolCallPart{.tool_call_id = "c1", .tool_name = "a", .input = R"({"x":1})"},
                          ToolCallPart{.tool_call_id = "c2", .tool_name = "b", .input = "{}"}})},
       R"([{"role":"assistant","content":"Checking.","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"b","arguments":"{}"}}]}])",
       {}},
      {"assistant text parts are all kept, in order",
       {Msg("assistant", {TextPart{.text = "First, "}, ToolCallPart{.tool_call_id = "c", .tool_name = "t", .input = "{}"},
                          TextPart{.text = "then."}})},
       R"([{"role":"assistant","content":"First, then.","tool_calls":[)"
       R"({"id":"c","type":"function","function":{"name":"t","arguments":"{}"}}]}])",
       {}},
      {"assistant with nothing to send", {Msg("assistant", {ReasoningPart{.text = "r"}, File("image/png", "p")})},
       R"([{"role":"assistant"}])", {}},
      {"tool results one message each; media results have no form",
       {Msg("tool", {ToolResultPart{.tool_call_id = "c1", .output = ToolResultOutputContentText{.text = "42"}},
                     ToolResultPart{.tool_call_id = "c2",
                                    .output = ToolResultOutputContentError{.error = base::Error("no such city")}},
                     ToolResultPart{.tool_call_id = "c3", .output = ToolResultOutputContentError{}},
                     ToolResultPart{.tool_call_id = "c4",
                                    .output = ToolResultOutputContentMedia{.data = "AA==", .media_type = "image/png"}},
                     TextPart{.text = "stray"}})},
       R"([{"role":"tool","tool_call_id":"c1","content":"42"},)"
       R"({"role":"tool","tool_call_id":"c2","content":"no such city"},)"
       R"({"role":"tool","tool_call_id":"c3","content":""}])",
       {"tool message can only have tool result content"}},
      {"unknown roles are left out", {Msg("critic", {TextPart{.text = "x"}})}, "[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider and model names only fill the signature; the conversion ignores them.
    auto [messages, warnings] = DefaultToPrompt(c.prompt, "openai", "gpt-4o");
    // Compares dumped text, not parsed values, so the order in which members are added is checked
    // as well.
    EXPECT_EQ(base::Dump(messages), c.want);
    std::vector<std::string> texts;
    for (const auto& w : warnings) {
      EXPECT_EQ(w.type, "other");
      // Keeps the warning to its type and message; text that moved into another field would fail
      // here.
      EXPECT_TRUE(w.setting.empty() && w.details.empty() && !w.tool);
      texts.push_back(w.message);
    }
    // An exact match in order, so an extra warning fails as surely as a missing one.
    EXPECT_THAT(texts, ElementsAreArray(c.want_warnings));
  }
}

}  // namespace
}  // namespace pelto::orvane::providers::openai
