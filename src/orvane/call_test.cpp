/*
 * Checks the content readers, usage counts and JSON forms of calls, responses and stream parts,
 * and the consumer side of PartStream. The JSON tests marshal a value, read it back and marshal it
 * again, or compare exact text, so member order, nulls and escapes are pinned as well as values.
 * Exact error messages are compared too, so rewording one in the decoders breaks a test here. The
 * CallTest cases share a fixture that registers the test provider types before each of them runs.
 */
#include <gtest/gtest.h>

#include "orvane/call.h"
#include "orvane/language_model.h"
#include "orvane/testing/test_records.h"

namespace pelto::orvane {
namespace {

using test::Meta;
using test::Opts;

class CallTest : public ::testing::Test {
 protected:
  // Runs before each CallTest case, so no test depends on another having registered the types that
  // Opts and Meta values use.
  void SetUp() override { test::RegisterTestProviderTypes(); }
};

// The list has two text and two reasoning items, interleaved with the other kinds, so a reader
// that took the wrong item, joined text or stopped early would be caught.
TEST_F(CallTest, ResponseContentReaders) {
  ResponseContent c = {ReasoningContent{"a", {}},
                       TextContent{"first", {}},
                       ToolCallContent{"c1", "n", "{}", false, {}, false, std::nullopt},
                       TextContent{"second", {}},
                       ReasoningContent{"b", {}},
                       SourceContent{"url", "s", "u", "", "", "", {}},
                       FileContent{"image/png", {}, {}},
                       ToolResultContent{"c1", "n", ToolResultOutputContentText{"r"}, "", false, {}}};
  // Only the first text item counts; "second" is ignored.
  EXPECT_EQ(Text(c), "first");
  EXPECT_EQ(ReasoningText(c), "ab");
  EXPECT_EQ(Reasoning(c).size(), 2u);
  EXPECT_EQ(ToolCalls(c).size(), 1u);
  EXPECT_EQ(ToolResults(c).size(), 1u);
  EXPECT_EQ(Sources(c).size(), 1u);
  EXPECT_EQ(Files(c).size(), 1u);
  // Content without a text item gives an empty string rather than an error.
  EXPECT_EQ(Text(ResponseContent{}), "");
}

TEST_F(CallTest, UsageTextAndSum) {
  // Six different counts, so that two swapped fields would show in the text and in the sum.
  Usage a{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(a.String(), "Usage{Input: 1, Output: 2, Total: 3, Reasoning: 4, CacheCreation: 5, CacheRead: 6}");
  EXPECT_EQ(AddUsage(a, a), (Usage{2, 4, 6, 8, 10, 12}));
}

TEST_F(CallTest, CallJsonRoundTrip) {
  Call call;
  // The <, > and & are there to make the escapes appear in the expected text below.
  call.prompt = {NewSystemMessage("be <brief> & clear"), NewUserMessage("hi")};
  call.max_output_tokens = 100;
  call.temperature = 0.5;
  call.tools = {FunctionTool{"f", "d", Json::parse(R"({"type":"object"})"), {}}};
  call.tool_choice = "required";
  call.provider_options = Opts("low");
  auto text = MarshalCall(call);
  ASSERT_TRUE(text);
  // Pins the whole text: member order, null for the settings left unset, and null provider options
  // on the messages while the call's own are written out.
  EXPECT_EQ(*text,
            R"({"prompt":[{"role":"system","content":[{"type":"text","data":{"text":"be \u003cbrief\u003e \u0026 clear"}}],)"
            R"("provider_options":null},)"
            R"({"role":"user","content":[{"type":"text","data":{"text":"hi"}}],"provider_options":null}],)"
            R"("max_output_tokens":100,"temperature":0.5,"top_p":null,"top_k":null,"presence_penalty":null,)"
            R"("frequency_penalty":null,"tools":[{"type":"function","data":{"name":"f","description":"d","input_schema":{"type":"object"}}}],)"
            R"("tool_choice":"required","provider_options":{"test":{"type":"test.options","data":{"effort":"low"}}}})");
  auto back = UnmarshalCall(*text);
  ASSERT_TRUE(back) << back.error().message();
  // Compares the text of the second encoding with the first, which covers the nested values
  // without comparing them one by one.
  EXPECT_EQ(*MarshalCall(*back), *text);
  EXPECT_FALSE(back->top_p.has_value());

  // An empty call still writes its keys, with [] for the prompt and null for the tools.
  EXPECT_EQ(*MarshalCall(Call{}),
            R"({"prompt":[],"max_output_tokens":null,"temperature":null,"top_p":null,"top_k":null,)"
            R"("presence_penalty":null,"frequency_penalty":null,"tools":null,"tool_choice":null,"provider_options":null})");

  // The first tool decodes even with empty data, so the failure falls on the second and the
  // message must say index 1.
  auto bad_tool = UnmarshalCall(R"({"tools":[{"type":"function","data":{}},{"type":"mystery","data":{}}]})");
  ASSERT_FALSE(bad_tool);
  EXPECT_EQ(bad_tool.error().message(), "failed to unmarshal tool at index 1: unknown tool type: mystery");
}

TEST_F(CallTest, ResponseJson) {
  Response r;
  r.content = {TextContent{"hello", Meta("m")}};
  r.finish_reason = "stop";
  r.usage = Usage{1, 2, 3, 0, 0, 0};
  // Filled by position: type, setting, tool, details, message. The setting and message stay empty.
  r.warnings = {CallWarning{"unsupported-tool", "", FunctionTool{"f", "", Json(), {}}, "no tools", ""}};
  auto text = MarshalResponse(r);
  ASSERT_TRUE(text);
  auto back = UnmarshalResponse(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*MarshalResponse(*back), *text);
  ASSERT_TRUE(back->warnings[0].tool.has_value());  // read back through the tool envelope
  EXPECT_EQ(GetName(*back->warnings[0].tool), "f");

  // Each case sets either an item count or an exact error; a null error means that the text must
  // read.
  struct Case {
    const char* text;
    size_t items;    // when it reads
    const char* error;  // when it does not
  } cases[] = {
      {R"({"content":{"type":"text","data":{"text":"one"}}})", 1, nullptr},
      {R"({"content":null})", 0, nullptr},
      {R"({"content":[]})", 0, nullptr},
      {R"({"finish_reason":"stop"})", 0,
       "failed to unmarshal content as array or single object: unexpected end of JSON input"},
      // Any single value is read as the one item of the list.
      {R"({"content":"text"})", 0,
       "failed to unmarshal content at index 0: json: cannot unmarshal string into value of type object"},
      {R"({"content":{"type":"bogus","data":{}}})", 0, "failed to unmarshal content at index 0: unknown content type: bogus"},
      {R"({"content":[{"type":"text","data":{}},{"type":"bogus","data":{}}]})", 0,
       "failed to unmarshal content at index 1: unknown content type: bogus"},
  };
  // SCOPED_TRACE adds the case's text to a failure report, since the checks below are shared by
  // the whole table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = UnmarshalResponse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->content.size(), c.items);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(CallTest, StreamPartJson) {
  StreamPart p;
  p.type = "finish";
  p.finish_reason = "stop";
  p.usage = Usage{0, 0, 0, 0, 0, 0};
  auto text = MarshalStreamPart(p);
  ASSERT_TRUE(text);
  // There is no "error" key here, because it is left out when unset, while the zero usage is still
  // written as a full object.
  EXPECT_EQ(*text,
            R"({"type":"finish","id":"","tool_call_name":"","tool_call_input":"","delta":"","provider_executed":false,)"
            R"("usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cache_creation_tokens":0,)"
            R"("cache_read_tokens":0},"finish_reason":"stop","warnings":null,"source_type":"","url":"","title":"","provider_metadata":null})");

  // The same part is reused, so it still holds the finish reason from above; the encoder does not
  // drop fields by type.
  p.type = "error";
  p.error = base::Error("overloaded");
  p.provider_metadata = Meta("x");
  auto back = UnmarshalStreamPart(*MarshalStreamPart(p));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->error.has_value());
  EXPECT_EQ(back->error->message(), "overloaded");
  EXPECT_EQ(ProviderEntry<test::TestMetadata>(back->provider_metadata, "test")->signature, "x");

  // An empty "error" must read as no error, and the absent members must not make the read fail.
  auto empty_error = UnmarshalStreamPart(R"({"type":"text_delta","error":""})");
  ASSERT_TRUE(empty_error);
  EXPECT_FALSE(empty_error->error.has_value());
}

TEST(PartStreamTest, OneShotAndStopsAfterFalse) {
  int produced = 0;
  // A careless producer that ignores the consumer's answer.
  PartStream<int> s([&](const PartStream<int>::Yield& yield) {
    // The producer offers 0 to 4 and does not look at what yield returns, so stopping has to be
    // enforced by the stream.
    for (int i = 0; i < 5; ++i) {
      ++produced;
      yield(i);
    }
  });
  std::vector<int> got;
  s.Run([&](const int& v) {
    got.push_back(v);
    // Returns true for 0 and false for 1. The value 1 is already stored when the answer is given,
    // so the result is {0, 1} and 2 to 4 must not arrive.
    return v < 1;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
  // After one Run the stream tests as false.
  EXPECT_FALSE(s);
  // A second Run must deliver nothing, even to a consumer that would accept everything, so the
  // size stays at 2.
  s.Run([&](const int& v) {
    got.push_back(v);
    return true;
  });
  EXPECT_EQ(got.size(), 2u);

  std::vector<int> all;
  // A consumer that keeps returning true gets the full list, in order.
  PartStreamOf<int>({7, 8}).Run([&](const int& v) {
    all.push_back(v);
    return true;
  });
  EXPECT_EQ(all, (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace pelto::orvane
