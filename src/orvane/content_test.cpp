/*
 * Checks the builders and accessors of content.cpp, then the JSON form that envelope.cpp gives to
 * parts, content, tools and messages. The round-trip tests walk a table of values with their exact
 * JSON: a row is written, compared, read back and written again. The last test feeds texts to the
 * readers and pins the errors they give. Tests on JSON use a fixture that registers the test
 * provider types first, since some rows carry provider data.
 */
#include <gtest/gtest.h>

#include "orvane/agent_tool.h"
#include "orvane/content.h"
#include "orvane/envelope.h"
#include "orvane/testing/test_records.h"

namespace pelto::orvane {
namespace {

using test::Meta;
using test::Opts;

TEST(MessagesTest, Constructors) {
  Message user = NewUserMessage("");
  ASSERT_EQ(user.content.size(), 1u);
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(AsMessagePart<TextPart>(user.content[0])->text, "");

  Message with_files = NewUserMessage("look", {FilePart{"a.png", base::AsBytes("png"), "image/png", {}}});
  ASSERT_EQ(with_files.content.size(), 2u);
  EXPECT_EQ(GetType(with_files.content[1]), "file");

  // Two arguments select the variadic template, which turns them into strings and forwards a
  // vector to the plain overload; each argument becomes a text part of its own.
  Message sys = NewSystemMessage("one", "two");
  ASSERT_EQ(sys.content.size(), 2u);
  EXPECT_EQ(sys.role, "system");
  EXPECT_EQ(AsMessagePart<TextPart>(sys.content[1])->text, "two");

  Message calls = NewToolCallMessage({ToolCall{"c1", "search", R"({"q":1})"}, ToolCall{"c2", "calc", "{}"}});
  EXPECT_EQ(calls.role, "assistant");
  ASSERT_EQ(calls.content.size(), 2u);
  const auto* first = AsMessagePart<ToolCallPart>(calls.content[0]);
  EXPECT_EQ(first->tool_call_id, "c1");
  EXPECT_EQ(first->tool_name, "search");
  EXPECT_EQ(first->input, R"({"q":1})");
  EXPECT_FALSE(first->provider_executed);

  // Sets provider_executed, metadata, `invalid` and a validation error, so the checks below can
  // show that provider state does not reach the new part.
  ToolCallContent invalid{"c3", "x", "{}", true, Meta("s"), true, base::Error("bad")};
  Message from_content = NewToolCallMessageFromContent({invalid});
  const auto* part = AsMessagePart<ToolCallPart>(from_content.content[0]);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->tool_call_id, "c3");
  EXPECT_FALSE(part->provider_executed);  // not carried over
  EXPECT_TRUE(part->provider_options.empty());

  Message result = NewToolResultMessage("c1", "42");
  EXPECT_EQ(result.role, "tool");
  const auto* r = AsMessagePart<ToolResultPart>(result.content[0]);
  EXPECT_EQ(r->tool_call_id, "c1");
  EXPECT_EQ(AsToolResultOutputType<ToolResultOutputContentText>(*r->output)->text, "42");
}

TEST(MessagesTest, ReadersAndTypedAccess) {
  // The file part between the two texts adds nothing, so the joined text is "a" + "b" = "ab".
  Message m{"user", {TextPart{"a", {}}, FilePart{}, TextPart{"b", {}}}, {}};
  EXPECT_EQ(GetMessageText(m), "ab");
  EXPECT_EQ(GetMessageText(Message{}), "");

  Content reasoning = ReasoningContent{"thinking", {}};
  EXPECT_EQ(AsContentType<TextContent>(reasoning), nullptr);  // same fields, other kind
  EXPECT_NE(AsContentType<ReasoningContent>(reasoning), nullptr);

  // GetName returns a reference into the temporary Tool, which lives until the end of the full
  // expression, long enough for the comparison.
  EXPECT_EQ(GetName(Tool(FunctionTool{"f", "", {}, {}})), "f");
  EXPECT_EQ(GetType(Tool(ProviderDefinedTool{"id", "p", {}})), "provider-defined");
  EXPECT_EQ(Options(MessagePart(TextPart{"x", Opts("low")})).size(), 1u);
}

class EnvelopeTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F of this fixture. Provider data can be read back only if its type is
  // known; an unknown one fails, as the nope.options row further down shows.
  void SetUp() override { test::RegisterTestProviderTypes(); }
};

// Every kind of every family: its exact JSON, and a read that writes the same again.
TEST_F(EnvelopeTest, MessagePartsRoundTrip) {
  // Row order matters: cases[3], the binary file, is used again after the loop. Its bytes 00 ff 80
  // 61 become "AP+AYQ==": the first three give the 6-bit groups 0, 15, 62, 0 (A, P, +, A), and the
  // last byte gives 24 and 16 (Y, Q) plus padding.
  struct Case {
    MessagePart part;
    const char* json;
  } cases[] = {
      // Safe to embed in a page: "<", ">" and "&" are escaped.
      {TextPart{"hi <b> & co", {}}, R"({"type":"text","data":{"text":"hi \u003cb\u003e \u0026 co"}})"},
      {TextPart{"hi", Opts("low")},
       R"({"type":"text","data":{"text":"hi","provider_options":{"test":{"type":"test.options","data":{"effort":"low"}}}}})"},
      {ReasoningPart{"hmm", {}}, R"({"type":"reasoning","data":{"text":"hmm"}})"},
      {FilePart{"f.bin", base::Bytes{0, 0xff, 0x80, 'a'}, "application/octet-stream", {}},
       R"({"type":"file","data":{"filename":"f.bin","data":"AP+AYQ==","media_type":"application/octet-stream"}})"},
      {FilePart{"", {}, "", {}}, R"({"type":"file","data":{"filename":"","data":"","media_type":""}})"},
      {ToolCallPart{"c1", "search", R"({"q":"x"})", true, {}},
       R"({"type":"tool-call","data":{"tool_call_id":"c1","tool_name":"search","input":"{\"q\":\"x\"}","provider_executed":true}})"},
      {ToolResultPart{"c1", ToolResultOutputContentText{"ok"}, {}},
       R"({"type":"tool-result","data":{"tool_call_id":"c1","output":{"type":"text","data":{"text":"ok"}}}})"},
      {ToolResultPart{"c2", ToolResultOutputContentError{base::Error("boom")}, {}},
       R"({"type":"tool-result","data":{"tool_call_id":"c2","output":{"type":"error","data":{"error":"boom"}}}})"},
      {ToolResultPart{"c3", ToolResultOutputContentMedia{"AAAA", "image/png"}, Opts("x", 2)},
       R"({"type":"tool-result","data":{"tool_call_id":"c3","output":{"type":"media","data":{"data":"AAAA","media_type":"image/png"}},"provider_options":{"test":{"type":"test.options","data":{"effort":"x","budget":2}}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = MarshalMessagePart(c.part);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
    auto back = UnmarshalMessagePart(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(GetType(*back), GetType(c.part));
    // Compares by writing again: this covers the fields that reach the JSON without needing
    // equality on the records, and a field lost in reading shows up as a different text.
    EXPECT_EQ(*MarshalMessagePart(*back), *text);
  }
  auto file = UnmarshalMessagePart(*MarshalMessagePart(cases[3].part));
  // Checks the decoded bytes themselves: a zero byte and values above 0x7f must survive base64 in
  // both directions.
  EXPECT_EQ(AsMessagePart<FilePart>(*file)->data, (base::Bytes{0, 0xff, 0x80, 'a'}));
}

// The rows also show what is left out: empty source fields, an empty client_metadata and a false
// `invalid` are not written, while provider_executed is written even when false.
TEST_F(EnvelopeTest, ContentRoundTrips) {
  // Row order matters here too: cases[8], a tool result whose error output holds no error, is read
  // again after the loop. In the file row the bytes 1, 2, 3 become "AQID", without padding,
  // because three bytes fill four 6-bit groups exactly.
  struct Case {
    Content content;
    const char* json;
  } cases[] = {
      {TextContent{"t", {}}, R"({"type":"text","data":{"text":"t"}})"},
      {ReasoningContent{"r", Meta("sig")},
       R"({"type":"reasoning","data":{"text":"r","provider_metadata":{"test":{"type":"test.metadata","data":{"signature":"sig"}}}}})"},
      {FileContent{"image/png", base::Bytes{1, 2, 3}, {}},
       R"({"type":"file","data":{"media_type":"image/png","data":"AQID"}})"},
      {SourceContent{"url", "s1", "https://x", "", "", "", {}},
       R"({"type":"source","data":{"source_type":"url","id":"s1","url":"https://x"}})"},
      {SourceContent{"document", "s2", "", "T", "text/plain", "a.txt", {}},
       R"({"type":"source","data":{"source_type":"document","id":"s2","title":"T","media_type":"text/plain","filename":"a.txt"}})"},
      {ToolCallContent{"c1", "n", "{}", false, {}, false, std::nullopt},
       R"({"type":"tool-call","data":{"tool_call_id":"c1","tool_name":"n","input":"{}","provider_executed":false}})"},
      {ToolCallContent{"c1", "n", "{", false, {}, true, base::Error("invalid JSON input")},
       R"({"type":"tool-call","data":{"tool_call_id":"c1","tool_name":"n","input":"{","provider_executed":false,"invalid":true,"validation_error":"invalid JSON input"}})"},
      {ToolResultContent{"c1", "n", ToolResultOutputContentText{"r"}, "meta", true, {}},
       R"({"type":"tool-result","data":{"tool_call_id":"c1","tool_name":"n","result":{"type":"text","data":{"text":"r"}},"client_metadata":"meta","provider_executed":true}})"},
      {ToolResultContent{"c1", "n", ToolResultOutputContentError{}, "", false, {}},
       R"({"type":"tool-result","data":{"tool_call_id":"c1","tool_name":"n","result":{"type":"error","data":{"error":""}},"provider_executed":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = MarshalContent(c.content);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
    auto back = UnmarshalContent(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*MarshalContent(*back), *text);
  }
  // An error output without an error reads back without one.
  auto no_error = UnmarshalContent(cases[8].json);
  const auto* out = AsToolResultOutputType<ToolResultOutputContentError>(*AsContentType<ToolResultContent>(*no_error)->result);
  EXPECT_FALSE(out->error.has_value());
  // A present but empty validation error is still an error.
  auto empty_validation = UnmarshalContent(
      R"({"type":"tool-call","data":{"tool_call_id":"c","tool_name":"n","input":"","validation_error":""}})");
  ASSERT_TRUE(empty_validation);
  EXPECT_TRUE(AsContentType<ToolCallContent>(*empty_validation)->validation_error.has_value());
  // `invalid` is read from its own member and is false when that is missing; a validation error
  // does not set it.
  EXPECT_FALSE(AsContentType<ToolCallContent>(*empty_validation)->invalid);
}

TEST_F(EnvelopeTest, ToolsAndMessagesRoundTrip) {
  // Here "type" comes before "properties", while the expected text has "properties" first, as "p"
  // sorts before "t". An unsorted schema would fail the comparison.
  Json schema = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  // A null schema or null args is written as null and not left out, unlike the empty provider
  // options of a function tool.
  struct Case {
    Tool tool;
    const char* json;
  } cases[] = {
      {FunctionTool{"search", "Search.", schema, {}},
       // schema keys written sorted, as from a map
       R"({"type":"function","data":{"name":"search","description":"Search.","input_schema":{"properties":{"q":{"type":"string"}},"type":"object"}}})"},
      {FunctionTool{"bare", "", Json(), Opts("y")},
       R"({"type":"function","data":{"name":"bare","description":"","input_schema":null,"provider_options":{"test":{"type":"test.options","data":{"effort":"y"}}}}})"},
      {ProviderDefinedTool{"web.search", "web", Json::parse(R"({"k":1})")},
       R"({"type":"provider-defined","data":{"id":"web.search","name":"web","args":{"k":1}}})"},
      {ProviderDefinedTool{"p", "q", Json()}, R"({"type":"provider-defined","data":{"id":"p","name":"q","args":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = MarshalTool(c.tool);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
    auto back = UnmarshalTool(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*MarshalTool(*back), *text);
  }

  // Mixes a text part with a tool call and puts the options on the message, so they must appear
  // after the content array and not inside a part.
  Message m{"assistant", {TextPart{"a", {}}, ToolCallPart{"c", "n", "{}", false, {}}}, Opts("m")};
  auto text = MarshalMessage(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"role":"assistant","content":[{"type":"text","data":{"text":"a"}},)"
            R"({"type":"tool-call","data":{"tool_call_id":"c","tool_name":"n","input":"{}","provider_executed":false}}],)"
            R"("provider_options":{"test":{"type":"test.options","data":{"effort":"m"}}}})");
  auto back = UnmarshalMessage(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*MarshalMessage(*back), *text);
  // With no options a message still writes "provider_options":null, whereas a part leaves the
  // member out.
  EXPECT_EQ(*MarshalMessage(Message{"user", {}, {}}), R"({"role":"user","content":[],"provider_options":null})");

  // Lists of messages as page arguments and record fields take the same form.
  auto list = base::FromJson<std::vector<Message>>(Json::array({Json::parse(*text), nullptr}));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*MarshalMessage((*list)[0]), *text);
  // The HTML option is not passed to base::Dump here. This message holds none of "<", ">" and "&",
  // so the text matches either way. The null element comes out as an empty message.
  EXPECT_EQ(base::Dump(base::ToJson(*list)), "[" + *text + R"(,{"role":"","content":[],"provider_options":null}])");
  auto bad = base::FromJson<std::vector<Message>>(Json::parse(R"([{"role":"user","content":[{"type":"nope","data":{}}]}])"));
  ASSERT_FALSE(bad);
  // The prefix "[0]" is the message's place in the list, handed to PeltoFromJson as its path;
  // "index 0" is the part's place within that message. StartsWith leaves the inner cause
  // unchecked.
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("[0]: failed to unmarshal message part at index 0"));
}

TEST_F(EnvelopeTest, ReadingEdgeCasesAndFailures) {
  // data null: an empty record; data missing: the reader's own error.
  auto null_data = UnmarshalContent(R"({"type":"text","data":null})");
  ASSERT_TRUE(null_data);
  EXPECT_EQ(AsContentType<TextContent>(*null_data)->text, "");
  auto no_data = UnmarshalContent(R"({"type":"text"})");
  ASSERT_FALSE(no_data);
  // The wording is that of a text cut short, though this JSON is complete: what is missing is the
  // "data" member.
  EXPECT_EQ(no_data.error().message(), "unexpected end of JSON input");

  // Reader failures: which reader, the text, the error it gives.
  enum Reader { kPart, kContent, kOutput, kTool, kMessage };
  // The Unmarshal functions return different Result types, so this reduces them to one string, the
  // error text or "ok", and one table can cover five readers.
  auto read = [](Reader r, std::string_view text) -> std::string {
    auto err = [](const auto& res) { return res ? std::string("ok") : res.error().message(); };
    switch (r) {
      case kPart: return err(UnmarshalMessagePart(text));
      case kContent: return err(UnmarshalContent(text));
      case kOutput: return err(UnmarshalToolResultOutputContent(text));
      case kTool: return err(UnmarshalTool(text));
      case kMessage: return err(UnmarshalMessage(text));
    }
    return "";
  };
  // Kinds are compared exactly, so "Text" is unknown, and "source" is valid for content but
  // unknown for a message part. A null output reads as an envelope with an empty type, so its
  // error ends after the colon. Missing or null `content` gives a message without parts. "%" is
  // outside the base64 alphabet, so decoding stops at byte 0.
  struct Case {
    Reader reader;
    const char* text;
    const char* want;
  } cases[] = {
      {kPart, R"({"type":"source","data":{}})", "unknown message part type: source"},
      {kContent, R"({"type":"source","data":{"id":"s"}})", "ok"},
      {kContent, R"({"type":"Text","data":{}})", "unknown content type: Text"},
      {kOutput, R"({"type":"json","data":{}})", "unknown tool result output content type: json"},
      {kTool, R"({"type":"builtin","data":{}})", "unknown tool type: builtin"},
      {kPart, R"({"type":"tool-result","data":{"tool_call_id":"c","output":null}})",
       "failed to unmarshal tool result output: unknown tool result output content type: "},
      {kContent, R"({"type":"tool-result","data":{"result":{"type":"nope"}}})",
       "failed to unmarshal tool result output: unknown tool result output content type: nope"},
      {kMessage, R"({"role":"user","content":[{"type":"text","data":{}},{"type":"video","data":{}}]})",
       "failed to unmarshal message part at index 1: unknown message part type: video"},
      {kMessage, R"({"role":"user","content":null})", "ok"},
      {kMessage, R"({"role":"user"})", "ok"},
      {kPart, R"({"type":"text","data":{"text":5}})", "json: cannot unmarshal number into field text of type string"},
      {kPart, R"({"type":"file","data":{"data":"%%%"}})", "illegal base64 data at input byte 0"},
      {kPart, R"({"type":"text","data":{"text":"x","provider_options":{"p":{"type":"nope.options","data":{}}}}})",
       "failed to unmarshal provider data for p: unknown provider data type: nope.options"},
      {kPart, R"({"type":"text","data":{"text":"x","provider_options":{}}})", "ok"},
      {kPart, "[1]", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.reader, c.text), c.want);
  }
  auto garbage = UnmarshalMessagePart("{");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("invalid JSON"));

  // A tool-result part without output writes null and cannot be read back.
  auto written = MarshalMessagePart(ToolResultPart{"c", std::nullopt, {}});
  EXPECT_EQ(*written, R"({"type":"tool-result","data":{"tool_call_id":"c","output":null}})");
  // The null output decodes to an empty type, which matches no output kind.
  EXPECT_FALSE(UnmarshalMessagePart(*written));
}

}  // namespace
}  // namespace pelto::orvane
