/*
 * Tests a Gemini language model against a fake HTTP server, from the JSON it sends to the content,
 * stream parts, usage and errors it hands back. A Fixture owns the server and builds models that
 * point at it; a test scripts replies for a path, makes the call, then compares the result and
 * often the recorded request. Streams and content are flattened into short strings so that a table
 * of cases can state the exact order of parts. Scripted replies are used up in order, so in tests
 * that make several calls the order of those calls matters. Table tests build a new Fixture per
 * case, which keeps generated ids and recorded requests apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "builtin/settings.h"
#include "orvane/errors.h"
#include "orvane/providers/google/provider.h"
#include "orvane/schema/schema.h"
#include "testkit/fake_server.h"

namespace pelto::orvane::providers::google {
namespace {

using base::Ctx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::FakeServer;
using testkit::Reply;

// Both paths contain the model name that Fixture::Model asks for, so a change to one needs the
// same change in the other. Whole answers and streams have separate paths, and a test must script
// the one its call will reach.
constexpr char kGenerate[] = "/v1beta/models/gemini-2.5-flash-lite:generateContent";
constexpr char kStream[] = "/v1beta/models/gemini-2.5-flash-lite:streamGenerateContent";

// Must outlive the calls made through its models, since the server they talk to is a member here.
struct Fixture {
  FakeServer fake;
  // Counts how many tool call ids the model has asked for. It is shared with the id function
  // handed to the model, so a test can read the count after the call.
  std::shared_ptr<std::atomic<int>> ids = std::make_shared<std::atomic<int>>(0);

  // Builds a new provider and model on each call, while the server and the id counter stay shared
  // between them. Extra options are appended after the defaults.
  std::shared_ptr<GoogleLanguageModel> Model(std::vector<Option> extra = {}) {
    // The init-capture copies the shared_ptr, not the number, so the function and the fixture see
    // one counter. The post-increment makes the first id gen-0, which the expected strings below
    // rely on.
    std::vector<Option> options = {WithGeminiAPIKey("g-key"), WithBaseURL(fake.Url()),
                                   WithToolCallIDFunc([ids = ids] { return "gen-" + std::to_string((*ids)++); })};
    for (auto& o : extra) options.push_back(std::move(o));
    auto model = (*New(options))->LanguageModel(Ctx::Background(), "gemini-2.5-flash-lite");
    EXPECT_TRUE(model.has_value()) << model.error().message();
    // Callers need the concrete class, for instance to call PrepareParams. The cast would give a
    // null pointer if the provider returned some other model type.
    return std::dynamic_pointer_cast<GoogleLanguageModel>(*model);
  }
  // Needs at least one recorded request with a JSON body, so call it after a request has gone out.
  // It parses the newest request, which matters when one fixture serves several calls.
  Json LastBody() const { return *base::ParseJson(fake.Requests().back().body); }
};

// A record of some other provider.
struct OtherRecord : ProviderOptionsData {
  // Both overrides succeed with stub results, so a refusal of this record comes from its type and
  // not from a failed conversion.
  base::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  base::Status UnmarshalJSON(std::string_view) override { return base::Ok(); }
};

Call Hello() { return Call{.prompt = {NewUserMessage("hi")}}; }

// Renders a part as type(id,...) and leaves out empty fields, so a tool start reads
// tool_input_start(gen-0,find). The id's place is kept even when it is empty, which is why a
// signature block without an id shows as reasoning_end(,sig=c2ln,tool=). Changing the format means
// changing the expected strings of the stream tests.
std::string Describe(const StreamPart& p) {
  std::string s = p.type + "(" + p.id;
  if (!p.delta.empty()) s += "," + p.delta;
  if (!p.tool_call_name.empty()) s += "," + p.tool_call_name;
  if (!p.tool_call_input.empty()) s += "," + p.tool_call_input;
  // An entry under google is taken to be ReasoningMetadata and used without a null check, so a
  // part with another record type there must not reach this function. Empty signatures still
  // print, as in sig=,tool=, which tells an entry with no signature from no entry.
  if (auto it = p.provider_metadata.find("google"); it != p.provider_metadata.end()) {
    auto m = std::dynamic_pointer_cast<ReasoningMetadata>(it->second);
    s += ",sig=" + m->signature + ",tool=" + m->tool_id;
  }
  // Finish parts add the reason and the token counts as input/output/total, so
  // finish(length,0/0/0) is a cut-off answer without a usage report.
  if (p.type == kStreamFinish)
    s += p.finish_reason + "," + std::to_string(p.usage.input_tokens) + "/" + std::to_string(p.usage.output_tokens) +
         "/" + std::to_string(p.usage.total_tokens);
  if (p.type == kStreamError) s += p.error->message();
  if (p.type == kStreamWarnings) s += std::to_string(p.warnings.size());
  return s + ")";
}

// Runs the stream to its end and returns the rendered parts in order of arrival. The callback
// returns true throughout, because false would stop the stream early.
std::vector<std::string> RunStream(GoogleLanguageModel& model, const Call& call) {
  auto stream = model.Stream(Ctx::Background(), call);
  EXPECT_TRUE(stream.has_value()) << stream.error().message();
  std::vector<std::string> parts;
  stream->Run([&](const StreamPart& p) {
    parts.push_back(Describe(p));
    return true;
  });
  return parts;
}

// --- requests ---

TEST(GeminiRequest, CallSettingsOptionsAndToolsLandInTheServiceLayout) {
  Fixture f;
  f.fake.Script("POST", kGenerate, {Reply{.body = R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"}});
  auto options = std::make_shared<ProviderOptions>();
  // A budget of 0 is below the minimum, so the request carries 128 and a warning is added. An
  // explicit 0 is thus treated as a set value, not as a missing one.
  options->thinking_config = ThinkingConfig{.thinking_budget = 0, .include_thoughts = true};
  options->safety_settings = {SafetySetting{.category = "HARM_CATEGORY_HARASSMENT", .threshold = "BLOCK_NONE"}};
  options->cached_content = "cachedContents/abc";
  // Covers several translations at once: the system message moves out of contents into
  // systemInstruction, the tool choice "required" becomes mode ANY, and the bare object schema
  // gains an upper-case type plus empty properties and required. The provider-defined tool does
  // not appear in the request and yields a warning instead.
  Call call{.prompt = {NewSystemMessage("rules"), NewUserMessage("first"),
                       Message{.role = "assistant", .content = {TextPart{.text = "reply"}}}},
            .max_output_tokens = 256,
            .temperature = 0.7,
            .top_p = 0.9,
            .top_k = 40,
            .tools = {FunctionTool{.name = "lookup", .description = "d", .input_schema = Json::parse(R"({"type":"object"})")},
                      ProviderDefinedTool{.id = "x.y", .name = "y"}},
            .tool_choice = "required",
            .provider_options = {{"google", options}}};
  auto r = f.Model()->Generate(Ctx::Background(), call);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // The last message goes as the new user turn, whatever its role.
  EXPECT_EQ(f.LastBody(), Json::parse(R"({
    "contents":[{"role":"user","parts":[{"text":"first"}]},{"role":"user","parts":[{"text":"reply"}]}],
    "systemInstruction":{"parts":[{"text":"rules"}]},
    "tools":[{"functionDeclarations":[{"name":"lookup","description":"d",
              "parameters":{"type":"OBJECT","properties":{},"required":[]}}]}],
    "toolConfig":{"functionCallingConfig":{"mode":"ANY"}},
    "safetySettings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}],
    "cachedContent":"cachedContents/abc",
    "generationConfig":{"thinkingConfig":{"includeThoughts":true,"thinkingBudget":128},
                        "maxOutputTokens":256,"temperature":0.7,"topP":0.9,"topK":40}})"));
  std::vector<std::string> warnings;
  for (const auto& w : r->warnings) warnings.push_back(w.message);
  // ElementsAre fixes both the number and the order of the warnings, so a new warning for this
  // call breaks the test even if the request stays the same.
  EXPECT_THAT(warnings,
              ElementsAre(HasSubstr("only supported with the Google Vertex AI backend and might not be supported or could "
                                    "behave unexpectedly with the current backend (backend: BackendGeminiAPI)"),
                          "The 'thinking_budget' option can not be under 128 and will be set to 128 by default",
                          "tool is not supported"));
}

// No reply is scripted, because these calls must fail before they reach the network.
TEST(GeminiRequest, RefusalsBeforeAnythingIsSent) {
  Fixture f;
  auto model = f.Model();
  Call wrong = Hello();
  wrong.provider_options["google"] = std::make_shared<OtherRecord>();
  auto r = model->Generate(Ctx::Background(), wrong);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid argument: google provider options should be *google.ProviderOptions");
  // Bad options make Stream itself fail, so the caller gets no stream to run. A refusal by the
  // service arrives differently, as an error part while the stream runs.
  EXPECT_FALSE(model->Stream(Ctx::Background(), wrong).has_value());

  // A system message does not count as something to send, since it goes into systemInstruction and
  // leaves contents empty.
  auto empty = model->Generate(Ctx::Background(), Call{.prompt = {NewSystemMessage("only rules")}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no messages to send");
  EXPECT_TRUE(f.fake.Requests().empty());

  auto budget = std::make_shared<ProviderOptions>();
  // 128 is the lowest budget accepted as given, so no warning is expected. include_thoughts is
  // left unset, and the JSON must then omit includeThoughts rather than send false.
  budget->thinking_config = ThinkingConfig{.thinking_budget = 128};
  auto prepared = model->PrepareParams(Call{.prompt = {NewUserMessage("x")}, .provider_options = {{"google", budget}}});
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->warnings.empty());
  EXPECT_EQ(prepared->config.generation_config["thinkingConfig"], Json::parse(R"({"thinkingBudget":128})"));
}

// --- whole answers ---

TEST(GeminiGenerate, ResponsesMapToContent) {
  // Each case feeds one response body through Generate and checks the content order, the finish
  // reason and the number of ids drawn.
  struct Case {
    const char* name;
    const char* response;
    std::vector<std::string> want;  // kind:text[:signature/tool]
    const char* finish;
    // Ids drawn from the fixture's counter, not ids that end up in the content: a call that brings
    // its own id still draws one.
    int ids_used;
  };
  // A function call makes the finish reason tool-calls, whether the service said STOP or nothing.
  // A signature on a text part joins the reasoning already collected; with none before it, an
  // empty reasoning item is put in front to carry it. A signature on a call does the same and also
  // records the call's id, giving reasoning::c2ln/c before call:c:f:{}.
  const Case cases[] = {
      {"call without id", R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}}]},"finishReason":"STOP"}]})",
       {"call:gen-0:f:{\"a\":1}"}, "tool-calls", 1},
      {"call with its own id still asks for one", R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"own","name":"f","args":{}}}]}}]})",
       {"call:own:f:{}"}, "tool-calls", 1},
      {"thoughts then signed text", R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true},{"text":"yes","thoughtSignature":"c2lnMQ=="}]},"finishReason":"STOP"}]})",
       {"reasoning:hmm:c2lnMQ==/", "text:yes"}, "stop", 0},
      {"signed text alone", R"({"candidates":[{"content":{"parts":[{"text":"yes","thoughtSignature":"c2ln"}]},"finishReason":"MAX_TOKENS"}]})",
       {"reasoning::c2ln/", "text:yes"}, "length", 0},
      {"signed call", R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c","name":"f","args":{}},"thoughtSignature":"c2ln"}]}}]})",
       {"reasoning::c2ln/c", "call:c:f:{}"}, "tool-calls", 1},
      {"no finish reason", R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", {"text:x"}, "unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fake.Script("POST", kGenerate, {Reply{.body = c.response}});
    auto r = f.Model()->Generate(Ctx::Background(), Hello());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::string> got;
    // AsContentType gives null for other kinds, so one of these branches fires per item and got
    // keeps the order of the content.
    for (const Content& item : r->content) {
      if (const auto* t = AsContentType<TextContent>(item)) got.push_back("text:" + t->text);
      if (const auto* call = AsContentType<ToolCallContent>(item))
        got.push_back("call:" + call->tool_call_id + ":" + call->tool_name + ":" + call->input);
      if (const auto* rc = AsContentType<ReasoningContent>(item)) {
        // Reasoning without google metadata prints no signature suffix, so a missing record and an
        // empty signature give different strings.
        auto m = ProviderEntry<ReasoningMetadata>(rc->provider_metadata, "google");
        got.push_back("reasoning:" + rc->text + (m ? ":" + m->signature + "/" + m->tool_id : ""));
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r->finish_reason, c.finish);
    EXPECT_EQ(f.ids->load(), c.ids_used);
  }

  // Checks the mapping directly, without a request. An empty reason and the service's unspecified
  // value both become unknown, while OTHER keeps a result of its own.
  const std::pair<const char*, const char*> reasons[] = {
      {"STOP", "stop"},           {"MAX_TOKENS", "length"},   {"SPII", "content-filter"},
      {"SAFETY", "content-filter"}, {"MALFORMED_FUNCTION_CALL", "error"}, {"OTHER", "other"},
      {"FINISH_REASON_UNSPECIFIED", "unknown"}, {"", "unknown"}};
  for (auto [wire, want] : reasons) EXPECT_EQ(MapFinishReason(wire), want) << wire;
}

TEST(GeminiGenerate, UsageBlockedPromptsAndServiceErrors) {
  Fixture f;
  // Three replies for three calls in the same order: a normal answer, a blocked prompt, a rate
  // limit.
  f.fake.Script("POST", kGenerate,
                {Reply{.body = R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}],
                       "usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3,"totalTokenCount":14,"thoughtsTokenCount":4,"cachedContentTokenCount":2}})"},
                 Reply{.body = R"({"promptFeedback":{"blockReason":"SAFETY"}})"},
                 Reply{.status = 429, .body = R"({"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED"}})"}});
  auto model = f.Model();
  auto ok = model->Generate(Ctx::Background(), Hello());
  ASSERT_TRUE(ok.has_value());
  // Thought tokens are reported apart from output tokens and not added to them: 7 + 3 + 4 gives
  // the total of 14. The 2 cached tokens are not taken off the 7 input tokens.
  EXPECT_EQ(ok->usage, (Usage{.input_tokens = 7, .output_tokens = 3, .total_tokens = 14, .reasoning_tokens = 4,
                              .cache_read_tokens = 2}));

  // Unlike the stream, the whole answer's failure does not name the block reason.
  auto blocked = model->Generate(Ctx::Background(), Hello());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "no response from model");

  auto limited = model->Generate(Ctx::Background(), Hello());
  ASSERT_FALSE(limited.has_value());
  // The service's error body must survive as a typed error: the message comes from the JSON, the
  // title from the status code. The null check has to come first because the lines after it
  // dereference the pointer.
  const ProviderError* pe = limited.error().As<ProviderError>();
  ASSERT_NE(pe, nullptr) << limited.error().message();
  EXPECT_EQ(pe->status_code, 429);
  EXPECT_EQ(pe->title, ErrorTitleForStatusCode(429));
  EXPECT_EQ(pe->message, "slow down");
  EXPECT_TRUE(pe->IsRetryable());
}

// --- streams ---

// One streamed response: the first candidate's parts, more candidate members, more
// response members.
std::string Chunk(const std::string& parts, const std::string& extra = "", const std::string& top = "") {
  // extra lands inside the candidate, after its content, and top inside the response, after the
  // candidates array. Both are pasted in as raw text, so a non-empty value must start with a
  // comma, as in ,"finishReason":"STOP".
  return R"({"candidates":[{"content":{"role":"model","parts":)" + parts + "}" + extra + "}]" + top + "}";
}

TEST(GeminiStream, PartsBlocksAndFinish) {
  struct Case {
    const char* name;
    // One JSON payload per server-sent event; an empty list is a stream that ends without any
    // response.
    std::vector<std::string> events;
    std::vector<std::string> want;
  };
  // Block ids count up from 0 across text and reasoning, so text after thoughts gets id 1, and its
  // start comes before the end of the reasoning block. An open text block is closed before a tool
  // call begins, but not when an error ends the stream. Content without a finish reason ends as
  // stop here, whereas Generate reports unknown for the same content. A tool call turns a STOP
  // into tool-calls, as it does in Generate.
  const Case cases[] = {
      {"thoughts then text",
       {Chunk(R"([{"text":"think","thought":true}])"), Chunk(R"([{"text":"answer"}])", R"(,"finishReason":"STOP")")},
       {"reasoning_start(0)", "reasoning_delta(0,think)", "text_start(1)", "reasoning_end(0,sig=,tool=)",
        "text_delta(1,answer)", "text_end(1)", "finish(stop,0/0/0)"}},
      // A count no int64 holds is no count: converting it was undefined.
      {"token counts that are not 64-bit integers",
       {Chunk(R"([{"text":"hi"}])", "", R"(,"usageMetadata":{"promptTokenCount":1e300,"candidatesTokenCount":3,"totalTokenCount":4})")},
       {"text_start(0)", "text_delta(0,hi)", "text_end(0)", "finish(stop,0/3/4)"}},
      {"signed text first",
       {Chunk(R"([{"text":"answer","thoughtSignature":"c2ln"}])")},
       {"text_start(0)", "reasoning_start()", "reasoning_end(,sig=c2ln,tool=)", "text_delta(0,answer)", "text_end(0)",
        "finish(stop,0/0/0)"}},
      {"text then a call",
       {Chunk(R"([{"text":"let me look"},{"functionCall":{"name":"find","args":{"q":"x"}}}])", R"(,"finishReason":"STOP")")},
       {"text_start(0)", "text_delta(0,let me look)", "text_end(0)", "tool_input_start(gen-0,find)",
        "tool_input_delta(gen-0,{\"q\":\"x\"})", "tool_input_end(gen-0)", "tool_call(gen-0,find,{\"q\":\"x\"})",
        "finish(tool-calls,0/0/0)"}},
      {"a candidate ended for safety keeps its reason",
       {R"({"candidates":[{"finishReason":"SAFETY"}]})"}, {"finish(content-filter,0/0/0)"}},
      {"no candidate content at all is an error naming the block reason",
       {R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})"},
       {"error(no response from model (prompt blocked: PROHIBITED_CONTENT))"}},
      // Any other finish of a candidate that never carried content still leaves the turn
      // without an answer, so the chain must hear an error.
      {"a content-less candidate ending STOP is an error",
       {R"({"candidates":[{"finishReason":"STOP"}]})"}, {"error(no response from model)"}},
      {"a content-less candidate ending MAX_TOKENS is an error",
       {R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":5,"totalTokenCount":5}})"},
       {"error(no response from model)"}},
      {"the block reason of a later response is named",
       {R"({"candidates":[]})", R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[{"finishReason":"OTHER"}]})"},
       {"error(no response from model (prompt blocked: OTHER))"}},
      {"a blocked prompt whose candidate ends for safety keeps content-filter",
       {R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"finishReason":"SAFETY"}]})"},
       {"finish(content-filter,0/0/0)"}},
      {"a stream with no responses at all is an error", {}, {"error(no response from model)"}},
      {"content in one response, a bare finish in the next: a normal end",
       {Chunk(R"([{"text":"ok"}])"), R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"},
       {"text_start(0)", "text_delta(0,ok)", "text_end(0)", "finish(length,0/0/0)"}},
      {"an error event ends the stream without finish",
       {Chunk(R"([{"text":"a"}])"), R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})"},
       {"text_start(0)", "text_delta(0,a)", "error(service unavailable: overloaded)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fake.Script("POST", kStream, {testkit::SseReply(c.events)});
    EXPECT_EQ(RunStream(*f.Model(), Hello()), c.want);
    // The query asks the service for server-sent events, the framing that the scripted replies
    // use.
    EXPECT_EQ(f.fake.Requests().at(0).query, "alt=sse");
  }
}

TEST(GeminiStream, EachUsageReportReplacesTheLast) {
  // The service reports running totals; adding them up would bill twice.
  Fixture f;
  // The two reports are 5/10/15 and 5/15/20. Adding them would give 10/25/35, so the expected
  // finish is the second report alone.
  f.fake.Script("POST", kStream,
                {testkit::SseReply(
                    {Chunk(R"([{"text":"a"}])", "",
                           R"(,"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":10,"totalTokenCount":15})"),
                     Chunk(R"([{"text":"b"}])", R"(,"finishReason":"STOP")",
                           R"(,"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":15,"totalTokenCount":20})")})});
  auto parts = RunStream(*f.Model(), Hello());
  // back() on an empty vector is undefined, so the test must stop here if no part arrived.
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.back(), "finish(stop,5/15/20)");
}

// Checks that a stream the server never closes still ends with an error, through the idle timeout
// or through a size limit.
TEST(GeminiStream, SilentAndFloodingStreamsEndAtTheLimitsOfTheSettings) {
  // The limits are kept small so that the test runs fast: one second of silence and 1000 bytes of
  // reply.
  const auto limits = std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(
      base::Json{{std::string(builtin::keys::kModelStreamIdleSeconds), "1"},
                 {std::string(builtin::keys::kModelReplyMaxBytes), "1000"}}));
  // Each chunk carries exactly 100 bytes of text, so the amount that got through tells how many
  // chunks were accepted.
  const std::string text(100, 'x');
  const std::string chunk = "data: " + Chunk(R"([{"text":")" + text + R"("}])") + "\n\n";
  // The stalled end keeps the body open after the last piece, so a limit has to end the stream and
  // not the end of the data.
  testkit::Reply flood{.content_type = "text/event-stream", .end = testkit::BodyEnd::kStall};
  // 30 chunks hold 3000 bytes of text, three times the limit. Ten chunks reach 1000 bytes, which
  // is still allowed; the eleventh would make 1100 and brings the error, hence want_text of 1000.
  // The JSON around the text is not counted, or fewer chunks would get through.
  for (int i = 0; i < 30; ++i) flood.pieces.push_back({.bytes = chunk});
  struct Case {
    const char* name;
    testkit::Reply reply;
    std::size_t want_text;
    const char* want_error;
  };
  // The endless line has no newline, so no event is ever complete and no text comes out. Its first
  // piece is 1506 bytes and passes; the second brings it to 2506, over the 2000 allowed for one
  // event.
  const std::vector<Case> cases = {
      {"one chunk, then silence",
       testkit::Reply{.content_type = "text/event-stream", .pieces = {{.bytes = chunk}}, .end = testkit::BodyEnd::kStall},
       100, "idle timeout: no data for 1s"},
      {"a flood of text", flood, 1000, "model reply too large: more than 1000 bytes"},
      {"one endless line",
       testkit::Reply{.content_type = "text/event-stream",
                      .pieces = {{.bytes = "data: " + std::string(1500, 'x')}, {.bytes = std::string(1000, 'x')}},
                      .end = testkit::BodyEnd::kStall},
       0, "sse: event too large: more than 2000 bytes in one event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fake.Script("POST", kStream, {c.reply});
    // The test's own pointer to the model is gone after this statement, so Run works on a stream
    // whose model the caller no longer holds.
    auto stream = f.Model({WithSettings(limits)})->Stream(Ctx::Background(), Hello());
    ASSERT_TRUE(stream.has_value());
    std::size_t got_text = 0;
    std::optional<base::Error> error;
    stream->Run([&](const StreamPart& p) {
      got_text += p.delta.size();
      // The callback goes on returning true after an error, so the stream ends by itself and not
      // because the consumer stopped it.
      if (p.error) error = p.error;
      return true;
    });
    EXPECT_EQ(got_text, c.want_text);
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message(), ::testing::HasSubstr(c.want_error));
  }
}

TEST(GeminiStream, ADeclinedWarningSendsNothingAndFailedStartsAreParts) {
  Fixture f;
  f.fake.Script("POST", kStream,
                {Reply{.status = 429, .body = R"({"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED"}})"}});
  auto model = f.Model();
  // The unknown role critic produces a warning, and warnings are delivered as the first part of
  // the stream.
  Call warned{.prompt = {Message{.role = "critic"}, NewUserMessage("hi")}};
  auto stream = model->Stream(Ctx::Background(), warned);
  ASSERT_TRUE(stream.has_value());
  int seen = 0;
  // Returning false on the warnings part stops the run before the request is made. The request
  // therefore belongs to Run, not to Stream, and the consumer can still decline once it has seen
  // the warnings.
  stream->Run([&](const StreamPart&) { return ++seen, false; });
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(f.fake.Requests().empty());

  // The declined stream used no reply, so the scripted 429 is still there for this call. Stream
  // succeeds because nothing has been sent yet; the refusal then arrives as the single part of the
  // run.
  auto failed = model->Stream(Ctx::Background(), Hello());
  ASSERT_TRUE(failed.has_value());
  std::vector<StreamPart> parts;
  failed->Run([&](const StreamPart& p) { return parts.push_back(p), true; });
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].type, kStreamError);
  ASSERT_NE(parts[0].error->As<ProviderError>(), nullptr);
  EXPECT_EQ(parts[0].error->As<ProviderError>()->status_code, 429);
}

// --- objects ---

schema::Schema NameSchema() {
  // The name must be present and must be a string, so an object with a null name or an array fails
  // validation. The object tests build on both.
  return *schema::SchemaFromJson(Json::parse(R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})"));
}

TEST(GeminiObject, JsonModeAsksTheServiceForTheSchemaAndReadsTheFirstText) {
  Fixture f;
  f.fake.Script("POST", kGenerate,
                {Reply{.body = R"({"candidates":[{"content":{"parts":[{"text":"{\"name\":"},{"text":"\"x\"}"}]},"finishReason":"STOP"}]})"},
                 Reply{.body = R"({"candidates":[{"content":{"parts":[{"text":"{\"name\":\"Ada\"}"}]},"finishReason":"STOP"}]})"}});
  auto model = f.Model();
  ObjectCall call{.prompt = {NewUserMessage("who")}, .schema = NameSchema()};

  // Only the first text part counts: it repairs to {"name": null}, which fails the schema.
  auto split = model->GenerateObject(Ctx::Background(), call);
  ASSERT_FALSE(split.has_value());
  const auto* none = split.error().As<NoObjectGeneratedError>();
  ASSERT_NE(none, nullptr) << split.error().message();
  // The error keeps the text as the model wrote it, not the repaired form, so a caller can see
  // what was actually produced.
  EXPECT_EQ(none->raw_text, "{\"name\":");
  // No object mode is set on this model, so these checks also fix JSON mode as the default.
  Json body = f.LastBody();
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(body["generationConfig"]["responseJsonSchema"], schema::ToMap(call.schema));

  auto whole = model->GenerateObject(Ctx::Background(), call);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->object, Json::parse(R"({"name":"Ada"})"));
  EXPECT_EQ(whole->finish_reason, "stop");
}

TEST(GeminiObject, ToolModeNeverSendsAResponseSchema) {
  Fixture f;
  f.fake.Script("POST", kGenerate,
                {Reply{.body = R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"generate_object","args":{"name":"Ada"}}}]}}]})"}});
  auto r = f.Model({WithObjectMode("tool")})->GenerateObject(Ctx::Background(),
                                                              ObjectCall{.prompt = {NewUserMessage("who")}, .schema = NameSchema()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(f.LastBody()["generationConfig"].contains("responseJsonSchema"));
}

// Runs an object stream and renders its parts as type:object:warnings:error:reason, leaving out
// what is absent. stop_after is the number of parts to accept before stopping.
std::vector<std::string> RunObjectStream(GoogleLanguageModel& model, const ObjectCall& call, int stop_after = -1) {
  auto stream = model.StreamObject(Ctx::Background(), call);
  EXPECT_TRUE(stream.has_value()) << stream.error().message();
  std::vector<std::string> parts;
  stream->Run([&](const ObjectStreamPart& p) {
    std::string s = p.type;
    if (!p.object.is_null()) s += ":" + base::Dump(p.object);
    if (!p.warnings.empty()) s += ":warnings";
    if (p.error) {
      // Shows the raw text for a missing object and the plain message for other errors, so a case
      // can tell the two apart.
      const auto* none = p.error->As<NoObjectGeneratedError>();
      s += ":" + (none ? "raw=" + none->raw_text : p.error->message());
    }
    if (p.type == kObjectStreamFinish) s += ":" + p.finish_reason;
    parts.push_back(s);
    // Returns false once the count reaches stop_after. The default of -1 never matches, because
    // the count is at least 1 here.
    return static_cast<int>(parts.size()) != stop_after;
  });
  return parts;
}

TEST(GeminiObject, StreamsSendEachNewValidObjectOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    Prompt prompt;
    int stop_after;
    std::vector<std::string> want;
  };
  // The unfinished text {"name":"A is repaired to a valid object and sent at once; the next chunk
  // makes it Ada, and the trailing space changes nothing, so no third object follows. [1,2] parses
  // but does not fit the schema, so the stream ends in an error with the raw text. Warnings travel
  // in an object part whose object is null. A consumer that stops after one part sees neither
  // finish nor error.
  const Case cases[] = {
      {"growing object, repeated",
       {Chunk(R"([{"text":"{\"name\":\"A"}])"), Chunk(R"([{"text":"da\"}"}])"), Chunk(R"([{"text":" "}])", R"(,"finishReason":"STOP")")},
       {NewUserMessage("who")}, -1,
       {R"(object:{"name":"A"})", R"(object:{"name":"Ada"})", "finish:stop"}},
      {"never valid", {Chunk(R"([{"text":"[1,2]"}])")}, {NewUserMessage("who")}, -1, {"error:raw=[1,2]"}},
      {"warnings come first without an object",
       {Chunk(R"([{"text":"{\"name\":\"B\"}"}])")}, {Message{.role = "critic"}, NewUserMessage("who")}, -1,
       {"object:warnings", R"(object:{"name":"B"})", "finish:stop"}},
      {"a consumer that stops gets no finish",
       {Chunk(R"([{"text":"{\"name\":\"C\"}"}])")}, {NewUserMessage("who")}, 1, {R"(object:{"name":"C"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fake.Script("POST", kStream, {testkit::SseReply(c.events)});
    EXPECT_EQ(RunObjectStream(*f.Model(), ObjectCall{.prompt = c.prompt, .schema = NameSchema()}, c.stop_after), c.want);
  }
}

}  // namespace
}  // namespace pelto::orvane::providers::google
