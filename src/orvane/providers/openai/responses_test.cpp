/*
 * Runs the Responses model of the OpenAI provider through its public calls and checks what goes
 * out and what comes back. The request tests build parameters or prompts with no server, while the
 * others script a fake HTTP server and compare the content, stream parts or objects the model
 * makes of its replies. Small helpers flatten warnings and stream parts into strings, so that a
 * whole sequence, order included, can be compared with one list. Scripted replies are consumed in
 * the order given, so the calls inside a test must keep that order too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/errors.h"
#include "orvane/providers/openai/chat_model.h"
#include "orvane/providers/openai/internal/responses_model.h"
#include "orvane/schema/schema.h"
#include "testkit/fake_server.h"

namespace pelto::orvane::providers::openai {
namespace {

using base::Ctx;
using ::testing::ElementsAre;
using testkit::FakeServer;
using testkit::Reply;

constexpr char kPath[] = "/v1/responses";

// Builds a model that talks to the fake server. Retries are set to zero so that one call makes one
// request: a retry would use up the reply meant for the next call and upset the request counts
// that some tests check.
std::shared_ptr<ResponsesLanguageModel> ModelAt(const FakeServer& fake, std::string id = "gpt-4.1",
                                                ObjectMode mode = "auto") {
  auto client = std::make_shared<const Client>(
      ClientDefaults{}, std::vector<RequestOption>{WithRequestBaseURL(fake.Url("/v1")), WithRequestAPIKey("sk-test"),
                                                   WithRequestMaxRetries(0)});
  return NewResponsesLanguageModel(std::move(id), "openai", std::move(client), std::move(mode));
}

// For tests that only look at the request the model builds. No address, key or fake server is
// given, so nothing that sends should be called on it.
std::shared_ptr<ResponsesLanguageModel> Offline(std::string id) {
  auto client = std::make_shared<const Client>(ClientDefaults{}, std::vector<RequestOption>{});
  return NewResponsesLanguageModel(std::move(id), "openai", std::move(client), "auto");
}

// A warning about a setting becomes "setting:details", any other its bare message. Details may be
// empty, which is why the dropped top_k shows as "topK:" with nothing after the colon.
std::vector<std::string> Settings(const std::vector<CallWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.setting.empty() ? w.message : w.setting + ":" + w.details);
  return out;
}

// Pins how a model id alone selects the flags. The rows sit near the borders between families:
// gpt-5-chat-latest shares a prefix with gpt-5-nano but is no reasoning model, o1 takes developer
// messages while o1-mini and o1-preview have them removed, and gpt-5-nano has flex but not
// priority.
TEST(ResponsesModelConfig, TheIdDecidesReasoningMessagesAndTiers) {
  struct Case {
    const char* id;
    bool reasoning;
    const char* mode;
    bool flex;
    bool priority;
  };
  const Case cases[] = {
      {"gpt-5-chat-latest", false, "system", false, false}, {"gpt-4o", false, "system", false, true},
      {"o3-mini", true, "developer", true, true},          {"o4-mini", true, "developer", true, true},
      {"gpt-5-nano", true, "developer", true, false},      {"o1", true, "developer", false, false},
      {"o1-mini", true, "remove", false, false},           {"o1-preview", true, "remove", false, false},
      {"codex-mini-latest", true, "developer", false, false}, {"gpt-oss-120b", true, "developer", false, false},
  };
  for (const Case& c : cases) {
    ResponsesModelConfig got = GetResponsesModelConfig(c.id);
    // The id is streamed into each failure because the table runs without a trace scope; without
    // it a mismatch would not tell which row failed.
    EXPECT_EQ(got.reasoning_model, c.reasoning) << c.id;
    EXPECT_EQ(got.system_message_mode, c.mode) << c.id;
    EXPECT_EQ(got.supports_flex, c.flex) << c.id;
    EXPECT_EQ(got.supports_priority, c.priority) << c.id;
  }
}

TEST(ResponsesRequest, SettingsOptionsAndWarnings) {
  RegisterProviderTypes();
  // Options are read from JSON rather than set field by field, so a case also covers how loosely
  // typed values such as logprobs are taken in. The check inside is an EXPECT because an ASSERT
  // cannot be used in a lambda that returns a value.
  auto options = [](const char* json) {
    auto o = std::make_shared<ResponsesProviderOptions>();
    EXPECT_TRUE(o->UnmarshalJSON(json).has_value()) << json;
    return orvane::ProviderOptions{{"openai", o}};
  };
  struct Case {
    const char* name;
    const char* model;
    Call call;
    const char* want_members;  // members of the request compared one by one; null for "absent"
    std::vector<std::string> warnings;
  };
  Prompt hi = {NewUserMessage("hi")};
  // The logprobs rows cover three readings of one option: true asks for 20, 3.9 is cut to 3, and
  // text is ignored, which also leaves out the include entry. When logprobs are on, their include
  // entry comes before those the caller listed. In the metadata row the number under "n" is
  // dropped and only the string value under "a" is sent. A provider-defined tool that is refused
  // takes the tool choice with it, since no tools are left to choose from.
  const Case cases[] = {
      {"reasoning model drops temperature", "o3", Call{.prompt = hi, .temperature = 0.2, .top_k = 3},
       R"({"temperature":null,"store":false})", {"topK:", "temperature:temperature is not supported for reasoning models"}},
      {"other model keeps it", "gpt-4.1", Call{.prompt = hi, .temperature = 0.2}, R"({"temperature":0.2})", {}},
      {"logprobs true", "gpt-4.1", Call{.prompt = hi, .provider_options = options(R"({"logprobs":true,"include":["reasoning.encrypted_content"]})")},
       R"({"top_logprobs":20,"include":["message.output_text.logprobs","reasoning.encrypted_content"]})", {}},
      {"logprobs 3.9", "gpt-4.1", Call{.prompt = hi, .provider_options = options(R"({"logprobs":3.9})")},
       R"({"top_logprobs":3,"include":["message.output_text.logprobs"]})", {}},
      {"logprobs as text", "gpt-4.1", Call{.prompt = hi, .provider_options = options(R"({"logprobs":"x"})")},
       R"({"top_logprobs":null,"include":null})", {}},
      {"flex on gpt-4o", "gpt-4o", Call{.prompt = hi, .provider_options = options(R"({"service_tier":"flex"})")},
       R"({"service_tier":null})", {"serviceTier:flex processing is only available for o3, o4-mini, and gpt-5 models"}},
      {"priority on gpt-4o", "gpt-4o", Call{.prompt = hi, .provider_options = options(R"({"service_tier":"priority"})")},
       R"({"service_tier":"priority"})", {}},
      {"effort on a reasoning model", "o4-mini",
       Call{.prompt = hi, .provider_options = options(R"({"reasoning_effort":"low","reasoning_summary":"auto","metadata":{"a":"b","n":1}})")},
       R"({"reasoning":{"effort":"low","summary":"auto"},"metadata":{"a":"b"}})", {}},
      {"effort elsewhere warns", "gpt-4.1", Call{.prompt = hi, .provider_options = options(R"({"reasoning_effort":"low"})")},
       R"({"reasoning":null})", {"reasoningEffort:reasoningEffort is not supported for non-reasoning models"}},
      {"only a provider tool: no tools, no choice", "gpt-4.1",
       Call{.prompt = hi, .tools = {ProviderDefinedTool{.id = "openai.web", .name = "web"}}, .tool_choice = "required"},
       R"({"tools":null,"tool_choice":null})", {"tool is not supported"}},
      {"named tool choice", "gpt-4.1",
       Call{.prompt = hi, .tools = {FunctionTool{.name = "f", .input_schema = Json::parse(R"({"type":"object"})")}},
            .tool_choice = "f"},
       R"({"tools":[{"type":"function","name":"f","description":"","parameters":{"type":"object"},"strict":false}],
           "tool_choice":{"type":"function","name":"f"}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PrepareParams gives back both the request and the warnings, so a setting that is dropped can
    // be checked on both sides: gone from the request and reported to the caller.
    auto built = Offline(c.model)->PrepareParams(c.call);
    Json want_members = Json::parse(c.want_members);
    // Only the members a case names are compared; the rest of the request may change without
    // failing it. A null in the table asks for the key to be absent, which is stricter than a key
    // present with a null value.
    for (const auto& [key, want] : want_members.items()) {
      if (want.is_null())
        EXPECT_FALSE(built.request.contains(key)) << key;
      else
        EXPECT_EQ(built.request.value(key, Json()), want) << key;
    }
    // The whole list is compared in order, so an empty list in a case also asserts that no warning
    // was given. The o3 row relies on topK being reported before temperature.
    EXPECT_EQ(Settings(built.warnings), c.warnings);
  }
}

// Covers the parts that are sent, those dropped with a warning and those dropped silently, in one
// prompt, so that the order of the resulting items is checked as well.
TEST(ResponsesPrompt, MessagesBecomeInputItems) {
  // The visible text is set to a phrase that must not turn up in the output: what goes back to the
  // endpoint comes from the summary and encrypted content in the metadata, not from the text.
  auto reasoning = [](std::vector<std::string> summary, std::optional<std::string> enc) {
    auto m = std::make_shared<ResponsesReasoningMetadata>();
    m->item_id = "rs_1";
    m->summary = std::move(summary);
    m->encrypted_content = std::move(enc);
    return ReasoningPart{.text = "never sent", .provider_options = {{"openai", m}}};
  };
  // Of the three reasoning parts only the one with encrypted content is sent; the other two yield
  // one warning between them. The blank part of the first system message vanishes without a
  // warning, whereas a system message that is blank throughout is dropped with one. The tool call
  // marked provider_executed is left out of the input, and the ordinary one becomes a
  // function_call item.
  Prompt prompt = {
      NewSystemMessage("a", " "),
      NewSystemMessage(" "),
      Message{.role = "user",
              .content = {FilePart{.data = base::AsBytes("GIF"), .media_type = "image/gif"},
                          FilePart{.data = base::AsBytes("PDF"), .media_type = "application/pdf"},
                          FilePart{.data = base::AsBytes("ZIP"), .media_type = "application/zip"}}},
      Message{.role = "assistant",
              .content = {reasoning({}, "enc"), reasoning({}, std::nullopt), ReasoningPart{.text = "bare"},
                          ToolCallPart{.tool_call_id = "p1", .tool_name = "web", .input = "{}", .provider_executed = true},
                          ToolCallPart{.tool_call_id = "c1", .tool_name = "f", .input = "{\"x\":1}"},
                          TextPart{.text = "done"}}},
      Message{.role = "tool",
              .content = {ToolResultPart{.tool_call_id = "p1", .output = ToolResultOutputContentText{.text = "ok"}},
                          ToolResultPart{.tool_call_id = "c1",
                                         .output = ToolResultOutputContentMedia{.data = "AA==", .media_type = "image/png"}}}},
  };
  // The file name carries the zero-based position of the part in its message: the PDF is second,
  // hence part-1.pdf. Bytes travel as base64 data URLs, so the three bytes "GIF" become R0lG. A
  // media result goes out as JSON packed into the output string, unlike a text result, which is
  // sent as it is.
  ResponsesPrompt got = ToResponsesPrompt(prompt, "developer");
  EXPECT_EQ(got.input, Json::parse(R"([
    {"role":"developer","content":"a"},
    {"role":"user","content":[{"type":"input_image","image_url":"data:image/gif;base64,R0lG"},
                              {"type":"input_file","filename":"part-1.pdf","file_data":"data:application/pdf;base64,UERG"}]},
    {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"},
    {"type":"function_call","call_id":"c1","name":"f","arguments":"{\"x\":1}"},
    {"role":"assistant","content":"done"},
    {"type":"function_call_output","call_id":"p1","output":"ok"},
    {"type":"function_call_output","call_id":"c1","output":"{\"data\":\"AA==\",\"media_type\":\"image/png\"}"}])"));
  // Warnings keep the order of the prompt: the blank system message, then the zip file, then the
  // empty reasoning part.
  EXPECT_EQ(Settings(got.warnings),
            (std::vector<std::string>{"system prompt has no text parts", "file part media type application/zip not supported",
                                      "assistant message reasoning part does is empty"}));
  // In "remove" mode even a system message with text is dropped, and the caller is told so.
  EXPECT_EQ(Settings(ToResponsesPrompt({NewSystemMessage("x")}, "remove").warnings),
            std::vector<std::string>{"system messages are removed for this model"});
}

// Three calls take the three scripted replies in turn: a mixed answer, an answer that is one
// function call, and an error object.
TEST(ResponsesGenerate, OutputItemsBecomeContent) {
  FakeServer fake;
  fake.Script("POST", kPath, {Reply{.body = R"({"id":"resp_1","output":[
      {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"one"},{"type":"summary_text","text":"two"}]},
      {"type":"reasoning","id":"rs_2","summary":[],"encrypted_content":"ENC"},
      {"type":"reasoning","id":"rs_3","summary":[]},
      {"type":"message","id":"m1","content":[{"type":"output_text","text":"See","annotations":[
          {"type":"url_citation","url":"https://a.example","title":"A"},
          {"type":"file_citation","file_id":"file_9","filename":""}]}]}],
    "incomplete_details":{"reason":"max_output_tokens"},
    "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":20,"output_tokens_details":{"reasoning_tokens":2}}})"},
                              Reply{.body = R"({"output":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}],
    "incomplete_details":{"reason":"max_output_tokens"}})"},
                              Reply{.body = R"({"error":{"code":"server_error","message":"broke"}})"}});
  auto model = ModelAt(fake);
  auto r = model->Generate(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Four output items give five contents. The first two reasoning items give one each, rs_3 has
  // neither summary nor encrypted content and gives none, and the message gives its text plus one
  // source for each of its two annotations.
  ASSERT_EQ(r->content.size(), 5u);
  auto r1 = std::get<ReasoningContent>(r->content[0]);
  // The summary pieces are joined with a newline into a single reasoning content rather than one
  // content per piece.
  EXPECT_EQ(r1.text, "one\ntwo");
  auto r2 = std::get<ReasoningContent>(r->content[1]);
  EXPECT_EQ(r2.text, "");
  // Encrypted reasoning without a summary still has to be kept, so that it can be sent back later.
  // Its summary then holds one empty string, not zero entries.
  EXPECT_EQ(GetReasoningMetadata(r2.provider_metadata)->summary, std::vector<std::string>{""});
  EXPECT_EQ(std::get<TextContent>(r->content[2]).text, "See");
  auto doc = std::get<SourceContent>(r->content[4]);
  // The citation came with an empty filename, so the title falls back to "Document" and the
  // filename to the file id.
  EXPECT_EQ(doc.title, "Document");
  EXPECT_EQ(doc.filename, "file_9");
  EXPECT_EQ(r->finish_reason, "length");
  // The total is summed from input and output, 10 + 5 = 15; the 20 that the reply reports is not
  // used.
  EXPECT_EQ(r->usage.total_tokens, 15);
  EXPECT_EQ(r->usage.reasoning_tokens, 2);
  // The default passed to value is true, so the check fails if the request leaves the member out
  // as well as if it sends true.
  EXPECT_EQ(base::ParseJson(fake.Requests()[0].body)->value("store", true), false);

  auto call = model->Generate(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
  ASSERT_TRUE(call.has_value());
  // The reply gives the same max_output_tokens reason as the first one, yet it holds a finished
  // function call and that decides the result. A streamed call that is cut off midway finishes as
  // "length" instead, as the stream table shows.
  EXPECT_EQ(call->finish_reason, "tool-calls");

  auto failed = model->Generate(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
  ASSERT_FALSE(failed.has_value());
  // An error object in the body fails the call, with its message and its code both worked into the
  // text.
  EXPECT_EQ(failed.error().message(), "provider error: broke (code: server_error)");
}

// Builds one server-sent event. The type appears both on the event line and inside the data, and
// the body is bare JSON members without braces; the comma is added only when there are some.
// Ev("x", "\"a\":1") gives the data {"type":"x","a":1}.
std::string Ev(const std::string& type, const std::string& body) {
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"" + (body.empty() ? "" : "," + body) + "}";
}

// Flattens each part into one string such as "text_delta(m,Hi)". Empty members are left out so
// that the expected lists stay short, and the consumer accepts every part so that the stream runs
// to its own end.
std::vector<std::string> RunStream(ResponsesLanguageModel& model) {
  auto stream = model.Stream(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
  EXPECT_TRUE(stream.has_value());
  std::vector<std::string> parts;
  stream->Run([&](const StreamPart& p) {
    std::string s = p.type + "(" + p.id;
    if (!p.delta.empty()) s += "," + p.delta;
    if (!p.tool_call_name.empty()) s += "," + p.tool_call_name;
    // Unlike the other members the input is shown even when empty, so a tool call that lost its
    // arguments stands out.
    if (p.type == kStreamToolCall) s += ",input=" + p.tool_call_input;
    // The summary count is read as each part arrives, which shows how far the metadata had grown
    // at that moment rather than its final state.
    if (auto m = GetReasoningMetadata(p.provider_metadata)) s += ",summary=" + std::to_string(m->summary.size());
    // A finish part shows its reason where other parts show their id, hence "finish(stop,7)".
    if (p.type == kStreamFinish) s += p.finish_reason + "," + std::to_string(p.usage.total_tokens);
    if (p.error) s += p.error->message();
    parts.push_back(s + ")");
    return true;
  });
  return parts;
}

TEST(ResponsesStream, EventsBecomeParts) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> want;
  };
  // Each new summary part adds an entry to the metadata and a newline delta, so the count goes
  // from 0 to 1 to 2 while 3 + 4 tokens give the final 7. A stream that stops without a completed
  // event still ends with a finish part, with zero tokens. An input count of 2.5e50 is taken as
  // absent, which leaves 0 + 4 = 4. After an error event nothing follows: neither the end of the
  // open text nor a finish.
  const Case cases[] = {
      {"reasoning summaries start with a newline",
       {Ev("response.output_item.added", R"("output_index":0,"item":{"type":"reasoning","id":"rs"})"),
        Ev("response.reasoning_summary_part.added", R"("item_id":"rs","summary_index":0)"),
        Ev("response.reasoning_summary_text.delta", R"("item_id":"rs","summary_index":0,"delta":"a")"),
        Ev("response.reasoning_summary_part.added", R"("item_id":"rs","summary_index":1)"),
        Ev("response.reasoning_summary_text.delta", R"("item_id":"rs","summary_index":1,"delta":"b")"),
        Ev("response.output_item.done", R"("output_index":0,"item":{"type":"reasoning","id":"rs"})"),
        Ev("response.completed", R"("response":{"usage":{"input_tokens":3,"output_tokens":4}})")},
       {"reasoning_start(rs,summary=0)", "reasoning_delta(rs,\n,summary=1)", "reasoning_delta(rs,a,summary=1)",
        "reasoning_delta(rs,\n,summary=2)", "reasoning_delta(rs,b,summary=2)", "reasoning_end(rs,summary=2)",
        "finish(stop,7)"}},
      {"a function call",
       {Ev("response.output_item.added", R"("output_index":1,"item":{"type":"function_call","call_id":"c1","name":"f"})"),
        Ev("response.function_call_arguments.delta", R"("output_index":1,"delta":"{}")"),
        Ev("response.output_item.done", R"("output_index":1,"item":{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"})")},
       {"tool_input_start(c1,f)", "tool_input_delta(c1,{})", "tool_input_end(c1)", "tool_call(c1,f,input={})", "finish(tool-calls,0)"}},
      // Cut off before the item completed: handed over as received, for the caller's
      // validation to answer; the finish tells why.
      {"a call cut off by the token limit",
       {Ev("response.output_item.added", R"("output_index":0,"item":{"type":"function_call","call_id":"c2","name":"g"})"),
        Ev("response.function_call_arguments.delta", R"("output_index":0,"delta":"{\"q\":")"),
        Ev("response.incomplete", R"("response":{"incomplete_details":{"reason":"max_output_tokens"}})")},
       {"tool_input_start(c2,g)", R"(tool_input_delta(c2,{"q":))", "tool_input_end(c2)", R"(tool_call(c2,g,input={"q":))",
        "finish(length,0)"}},
      {"a call that never started yields nothing",
       {Ev("response.function_call_arguments.delta", R"("output_index":4,"delta":"{}")"),
        Ev("response.output_item.done", R"("output_index":4,"item":{"type":"function_call","call_id":"c","name":"f"})")},
       {"finish(unknown,0)"}},
      // A count no int64 holds (or a fraction) is no count: converting it was undefined.
      {"token counts that are not 64-bit integers",
       {Ev("response.completed", R"("response":{"usage":{"input_tokens":2.5e50,"output_tokens":4,)"
                                 R"("output_tokens_details":{"reasoning_tokens":-1e300}}})")},
       {"finish(stop,4)"}},
      {"text, then an error event",
       {Ev("response.output_item.added", R"("item":{"type":"message","id":"m"})"),
        Ev("response.output_text.delta", R"("item_id":"m","delta":"Hi")"),
        Ev("error", R"("message":"overloaded","code":"server_busy")")},
       {"text_start(m)", "text_delta(m,Hi)", "error(response error: overloaded (code: server_busy))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, so that no reply or request is left over from the case
    // before.
    FakeServer fake;
    fake.Script("POST", kPath, {testkit::SseReply(c.events)});
    EXPECT_EQ(RunStream(*ModelAt(fake)), c.want);
  }
}

// Neither stream is run here: the request counts grow although no part has been pulled, which
// proves that opening the stream is what sends the request. The same must hold for StreamObject.
TEST(ResponsesStream, TheRequestIsSentBeforeStreamReturns) {
  FakeServer fake;
  fake.Script("POST", kPath, {testkit::SseReply({Ev("response.completed", R"("response":{})")})});
  auto model = ModelAt(fake);
  auto stream = model->Stream(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(fake.Requests().size(), 1u);
  auto schema = *schema::SchemaFromJson(Json::parse(R"({"type":"object"})"));
  auto objects = model->StreamObject(Ctx::Background(), ObjectCall{.prompt = {NewUserMessage("n?")}, .schema = schema});
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(fake.Requests().size(), 2u);
}

// The first reply answers the whole-object call and the second the streamed one, so the two calls
// below cannot be swapped.
TEST(ResponsesObject, JsonSchemaFormatAndStreamedObjects) {
  auto schema = *schema::SchemaFromJson(Json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})"));
  FakeServer fake;
  fake.Script("POST", kPath,
              {Reply{.body = R"({"output":[{"type":"message","content":[{"type":"output_text","text":"{\"n\":1}"}]}]})"},
               testkit::SseReply({Ev("response.output_text.delta", R"("delta":"{\"n\":1")"),
                                  Ev("response.output_text.delta", R"("delta":" ")"),
                                  Ev("response.output_text.delta", R"("delta":"}")"),
                                  Ev("response.completed", R"("response":{})")})});
  auto model = ModelAt(fake, "gpt-4.1");
  auto whole = model->GenerateObject(Ctx::Background(), ObjectCall{.prompt = {NewUserMessage("n?")}, .schema = schema});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->object, Json::parse(R"({"n":1})"));
  Json format = base::ParseJson(fake.Requests()[0].body)->at("text").at("format");
  EXPECT_EQ(format["name"], "response");
  // The schema passed in says nothing of additional properties; the model adds the ban before it
  // sends the format.
  EXPECT_EQ(format["schema"]["additionalProperties"], false);

  auto stream = model->StreamObject(Ctx::Background(), ObjectCall{.prompt = {NewUserMessage("n?")}, .schema = schema});
  ASSERT_TRUE(stream.has_value());
  std::vector<std::string> parts;
  stream->Run([&](const ObjectStreamPart& p) {
    // Written as type, object, finish reason, with a colon between them. An object part has no
    // finish reason, so it ends in a bare colon.
    parts.push_back(p.type + (p.object.is_null() ? "" : ":" + base::Dump(p.object)) + ":" + p.finish_reason);
    return true;
  });
  // Three text deltas arrive but only one object part comes out. The unfinished text {"n":1
  // already reads as an object, and the space and closing brace that follow do not change its
  // value, so it is not passed on again.
  EXPECT_THAT(parts, ElementsAre(R"(object:{"n":1}:)", "finish:stop"));
}

// The match on the id is exact, upper and lower case included: "GPT-4.1" gets a model, but not a
// Responses one. Models are only created here, so the address is never contacted.
TEST(ResponsesProvider, TheSwitchServesListedIdsOnly) {
  auto provider = *New(ClientDefaults{}, {WithBaseURL("http://127.0.0.1:9/v1"), WithUseResponsesAPI()});
  for (const auto& [id, responses] : std::vector<std::pair<std::string, bool>>{
           {"gpt-4.1", true}, {"GPT-4.1", false}, {"my-model", false}}) {
    auto model = provider->LanguageModel(Ctx::Background(), id);
    ASSERT_TRUE(model.has_value());
    // An id that is not listed is no error; the type of the model returned is the only sign of
    // which endpoint it will use.
    EXPECT_EQ(std::dynamic_pointer_cast<ResponsesLanguageModel>(*model) != nullptr, responses) << id;
  }
  // Without the switch even a listed id gets the other kind of model.
  auto off = *New(ClientDefaults{}, {WithBaseURL("http://127.0.0.1:9/v1")});
  EXPECT_EQ(std::dynamic_pointer_cast<ResponsesLanguageModel>(*off->LanguageModel(Ctx::Background(), "gpt-4.1")), nullptr);
}

}  // namespace
}  // namespace pelto::orvane::providers::openai
