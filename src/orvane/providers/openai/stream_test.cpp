/*
 * Runs the chat model against a scripted HTTP server and checks what its streaming, whole-reply
 * and object calls hand back. A test queues replies under one path, points a model, chain or agent
 * at that server, makes the call and compares the resulting parts, and in some tests the request
 * the server received. Streams are run through a callback whose return value says whether to go
 * on, and many comparisons use a short string per part. Replies must be scripted before the call
 * that consumes them. An error status on a streaming call shows up as a part inside the stream,
 * not as a failure to open it. The JSON completeness scan and the finish reason mapping are
 * checked directly, with no server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "orvane/agent.h"
#include "orvane/chain.h"
#include "orvane/errors.h"
#include "orvane/providers/openai/chat_model.h"
#include "orvane/providers/openai/internal/json_scan.h"
#include "orvane/internal/reply_cap.h"
#include "orvane/internal/retry.h"
#include "orvane/schema/schema.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"

namespace pelto::orvane::providers::openai {
namespace {

using namespace std::chrono_literals;
using base::Ctx;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testkit::FakeServer;
using testkit::Reply;

// The models get only a base URL ending in "/v1", so a scripted reply is reached only if the
// client adds the rest of this path itself.
constexpr char kPath[] = "/v1/chat/completions";

// Binary mode keeps the line endings as stored, which matters because Play splits on the exact
// bytes "\n\n". A missing file reads as empty text and is reported here, but the check is not
// fatal, so the caller carries on with an empty string.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(PELTO_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// A recorded stream played back one event per piece, each after `gap`.
Reply Play(const std::string& fixture, std::chrono::milliseconds gap = 0ms,
           testkit::BodyEnd end = testkit::BodyEnd::kComplete) {
  std::string text = ReadFixture(fixture);
  Reply reply{.content_type = "text/event-stream", .end = end};
  std::size_t start = 0;
  while (start < text.size()) {
    // Each piece keeps its closing blank line, so the joined pieces equal the fixture byte for
    // byte. For example "a\n\nb" becomes "a\n\n" and "b": a tail with no blank line is sent as it
    // stands, and empty text gives no pieces.
    std::size_t blank = text.find("\n\n", start);
    std::size_t stop = blank == std::string::npos ? text.size() : blank + 2;
    reply.pieces.push_back(testkit::BodyPiece{.bytes = text.substr(start, stop - start), .delay = gap});
    start = stop;
  }
  return reply;
}

// Builds a model whose client talks to the fake server. `options` go to the model and `more` to
// the client, added after the defaults set here.
std::shared_ptr<ChatLanguageModel> ModelAt(const FakeServer& fake, std::string id = "gpt-4o",
                                           std::vector<LanguageModelOption> options = {},
                                           std::vector<RequestOption> more = {}) {
  // With retries off, one scripted reply per call is enough, and a failed request reaches the test
  // at once instead of being sent again.
  std::vector<RequestOption> request_options{WithRequestBaseURL(fake.Url("/v1")), WithRequestAPIKey("sk-test"),
                                             WithRequestMaxRetries(0)};
  request_options.insert(request_options.end(), more.begin(), more.end());
  return NewChatLanguageModel("openai", std::move(id),
                              std::make_shared<Client>(ClientDefaults{}, std::move(request_options)), options);
}

// Flattens a part to its type followed by the fields that matter for that type, joined by colons,
// so a whole stream can be compared as a list of strings. Types with no branch here, such as the
// text start and end or the reasoning parts, give the bare type; a test that cares about their
// other fields must read them itself.
std::string Describe(const StreamPart& p) {
  std::string s = p.type;
  if (p.type == kStreamTextDelta) s += ":" + p.delta;
  if (p.type == kStreamToolInputStart) s += ":" + p.id + ":" + p.tool_call_name;
  if (p.type == kStreamToolInputDelta) s += ":" + p.id + ":" + p.delta;
  if (p.type == kStreamToolInputEnd) s += ":" + p.id;
  if (p.type == kStreamToolCall) s += ":" + p.id + ":" + p.tool_call_name + ":" + p.tool_call_input;
  if (p.type == kStreamSource) s += ":" + p.source_type + ":" + p.url + ":" + p.title;
  // Token counts are written as input/output/total, so 9 in and 4 out with a total of 13 after a
  // "stop" reads "finish:stop:9/4/13".
  if (p.type == kStreamFinish)
    s += ":" + p.finish_reason + ":" + std::to_string(p.usage.input_tokens) + "/" + std::to_string(p.usage.output_tokens) +
         "/" + std::to_string(p.usage.total_tokens);
  // An error part must carry its error, as it is dereferenced here without a check.
  if (p.type == kStreamError) s += ":" + p.error->message();
  if (p.type == kStreamWarnings) s += ":" + std::to_string(p.warnings.size());
  return s;
}

// Returns true for every part, so the stream runs until it ends by itself. A reply that stalls
// therefore needs an idle limit, a deadline or a size cap on the stream, or this would wait on it.
std::vector<StreamPart> Collect(PartStream<StreamPart>& stream) {
  std::vector<StreamPart> parts;
  stream.Run([&](const StreamPart& p) {
    parts.push_back(p);
    return true;
  });
  return parts;
}

// Keeps the order and the count of the parts, so a list comparison also catches a missing, extra
// or misplaced part.
std::vector<std::string> Describe(const std::vector<StreamPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(Describe(p));
  return out;
}

// The smallest call the tests use: one user message and no tools or settings, which produces no
// warnings part at the head of the stream.
Call UserCall() { return Call{.prompt = {NewUserMessage("hi")}}; }

// Pins the full sequence of parts for each recorded stream. Text is closed before a tool call
// opens, and a call's input end and final tool_call come as soon as its arguments form complete
// JSON, or at the latest when another call takes its index or the stream ends.
TEST(StreamTest, FixturesGiveTheirParts) {
  struct Case {
    const char* fixture;
    std::vector<std::string> want;
  };
  // In the parallel case call_a is finished by the piece "1}", which makes {"a":1}, so its end and
  // tool_call come before call_b receives "[2]}". The braces inside "Oulu, {FI}" do not end a call
  // early, since they sit in a string. Streams that fail end with the error and have no finish
  // part; an error event in the middle of text also leaves out text_end.
  const std::vector<Case> cases = {
      {"text_usage.sse",
       {"text_start", "text_delta:Hello", "text_delta:, world", "text_end", "finish:stop:9/4/13"}},
      {"text_then_tool.sse",
       {"text_start", "text_delta:Let me check.", "text_end", "tool_input_start:call_w:weather",
        R"(tool_input_delta:call_w:{"city":)", R"(tool_input_delta:call_w:"Oulu, {FI}")", "tool_input_delta:call_w:}",
        "tool_input_end:call_w", R"(tool_call:call_w:weather:{"city":"Oulu, {FI}"})", "finish:tool-calls:20/11/31"}},
      {"parallel_tools.sse",
       {"tool_input_start:call_a:add", R"(tool_input_delta:call_a:{"a":)", "tool_input_start:call_b:mul",
        R"(tool_input_delta:call_b:{"b":)", "tool_input_delta:call_a:1}", "tool_input_end:call_a",
        R"(tool_call:call_a:add:{"a":1})", "tool_input_delta:call_b:[2]}", "tool_input_end:call_b",
        R"(tool_call:call_b:mul:{"b":[2]})", "finish:tool-calls:0/0/0"}},
      // Arguments that never parse are handed over as they came at the end, for the
      // caller's validation to answer.
      {"invalid_arguments.sse",
       {"tool_input_start:call_x:f", R"(tool_input_delta:call_x:{"a": 1,)", "tool_input_delta:call_x:}",
        "tool_input_end:call_x", R"(tool_call:call_x:f:{"a": 1,})", "finish:tool-calls:0/0/0"}},
      {"unparsed_arguments.sse",
       {"tool_input_start:call_c:calculator", R"(tool_input_delta:call_c:{"expression": )",
        "tool_input_delta:call_c:6 * 7}", "tool_input_end:call_c", R"(tool_call:call_c:calculator:{"expression": 6 * 7})",
        "finish:tool-calls:0/0/0"}},
      // Cut by the token limit: the call still reaches validation and the finish stays "length".
      {"cut_by_length.sse",
       {"tool_input_start:call_c:calculator", R"(tool_input_delta:call_c:{"expression": "6 *)",
        "tool_input_end:call_c", R"(tool_call:call_c:calculator:{"expression": "6 *)", "finish:length:0/0/0"}},
      // No "type": a function call. A new id at a known index: another call.
      {"untyped_and_reused_index.sse",
       {"tool_input_start:call_a:add", R"(tool_input_delta:call_a:{"a":)", "tool_input_end:call_a",
        R"(tool_call:call_a:add:{"a":)", "tool_input_start:call_b:mul", R"(tool_input_delta:call_b:{"b":2})",
        "tool_input_end:call_b", R"(tool_call:call_b:mul:{"b":2})", "tool_input_start:call_c:now",
        "tool_input_delta:call_c:{}", "tool_input_end:call_c", "tool_call:call_c:now:{}", "finish:tool-calls:0/0/0"}},
      {"other_tool_type.sse",
       {R"(error:malformed tool call delta at index 0: type is "code_interpreter", not "function")"}},
      {"usage_then_more.sse", {"text_start", "text_delta:x", "text_end", "finish:length:0/0/0"}},
      {"citations.sse",
       {"text_start", "text_delta:See the source.", "source:url:https://example.org/a:A", "source:url::", "text_end",
        "finish:tool-calls:0/0/0"}},
      {"text_and_tool_in_one_delta.sse",
       {"text_start", "text_delta:Calling.", "text_end", "tool_input_start:call_1:now", "tool_input_delta:call_1:{}",
        "tool_input_end:call_1", "tool_call:call_1:now:{}", "text_start", "text_delta: Done.", "text_end",
        "finish:tool-calls:0/0/0"}},
      {"malformed_tool_call.sse",
       {"text_start", "text_delta:hi", "text_end", "error:malformed tool call delta at index 0: the id is empty"}},
      {"error_event.sse",
       {"text_start", "text_delta:Par",
        R"(error:received error while streaming: {"message":"upstream overloaded","code":502})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new server per case keeps a reply left over from one fixture from answering the next.
    FakeServer fake;
    fake.Script("POST", kPath, {Play(c.fixture)});
    // The pointer to the model made here is gone once this statement ends, while the stream is run
    // later, so the stream has to hold on to what it needs by itself.
    auto stream = ModelAt(fake)->Stream(Ctx::Background(), UserCall());
    ASSERT_TRUE(stream) << stream.error().message();
    auto parts = Collect(*stream);
    EXPECT_THAT(Describe(parts), ElementsAreArray(c.want));
    for (const auto& p : parts) {
      if (p.type == kStreamSource) {
        // Describe leaves the id of a source out because it differs from run to run. Only its
        // length is checked: 32 hex digits and 4 hyphens make 36.
        EXPECT_EQ(p.id.size(), 36u) << "a fresh UUID";
      }
    }
    if (!parts.empty() && parts.back().type == kStreamError) {
      // An error met inside a stream must not be a ProviderError, the type that carries
      // IsRetryable; the error status test below expects the opposite for a failed request.
      EXPECT_EQ(parts.back().error->As<ProviderError>(), nullptr) << "stream errors are not retried";
    }
  }
}

// Goes through the provider and its LanguageModel lookup instead of ModelAt, so the base URL, key
// and model id are checked on their whole way to the request.
TEST(StreamTest, ProviderModelStreamsTextToolCallAndUsageEndToEnd) {
  FakeServer fake;
  fake.Script("POST", kPath, {Play("text_then_tool.sse", 1ms)});
  auto provider = New(ClientDefaults{}, {WithBaseURL(fake.Url("/v1")), WithAPIKey("sk-live"), WithName("zai")});
  ASSERT_TRUE(provider);
  auto model = (*provider)->LanguageModel(Ctx::Background(), "glm-4.6");
  ASSERT_TRUE(model);
  Call call{.prompt = {NewSystemMessage("Be brief."), NewUserMessage("Weather in Oulu?")},
            .tools = {FunctionTool{.name = "weather", .description = "Current weather",
                                   .input_schema = Json{{"type", "object"}}}},
            .tool_choice = "auto"};
  auto stream = (*model)->Stream(Ctx::Background(), call);
  ASSERT_TRUE(stream);
  auto parts = Collect(*stream);
  // Fatal, because the next checks index parts 8 and 9. The ten are three for the text, a tool
  // input start, three deltas, its end, the tool_call and the finish.
  ASSERT_EQ(parts.size(), 10u);
  EXPECT_EQ(Describe(parts[8]), R"(tool_call:call_w:weather:{"city":"Oulu, {FI}"})");
  EXPECT_EQ(Describe(parts[9]), "finish:tool-calls:20/11/31");

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-live");
  // Compares the raw body, so field order counts as well as content. It also pins values that the
  // call does not set: "strict":false on the tool and the stream_options that ask for usage.
  EXPECT_EQ(requests[0].body,
            R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Weather in Oulu?"}],)"
            R"("model":"glm-4.6","tools":[{"type":"function","function":{"name":"weather","description":"Current weather",)"
            R"("parameters":{"type":"object"},"strict":false}}],"tool_choice":"auto","stream_options":{"include_usage":true},)"
            R"("stream":true})");
}

// A tool that must never run: every call the tests give it is invalid.
class CalculatorTool : public AgentTool {
 public:
  ToolInfo Info() const override {
    return {.name = "calculator", .description = "Evaluates", .parameters = {{"expression", Json{{"type", "string"}}}},
            .required = std::nullopt};
  }
  orvane::ProviderOptions ProviderOptions() const override { return {}; }
  void SetProviderOptions(orvane::ProviderOptions) override {}
  // Returns a valid answer and counts the run, so a call that slipped past validation would show
  // up in the counter instead of as a failure inside the tool.
  base::Result<ToolResponse> Run(const base::Ctx&, const orvane::ToolCall&) override {
    ++runs;
    return NewTextResponse("42");
  }
  // Read by the test through its own shared pointer once the agent has finished.
  int runs = 0;
};

TEST(StreamTest, ToolCallsThatNeverParseReachTheAgentsValidation) {
  struct Case {
    const char* fixture;
    // Also the number of requests expected, since each step sends one.
    std::size_t want_steps;
    const char* want_finish;  // of the first step
  };
  // Unparsed arguments are answered and the model tries again; a reply cut by the token
  // limit ends the run with "length" and the call answered, never as a silent success.
  for (const Case& c : {Case{"unparsed_arguments.sse", 2, "tool-calls"}, Case{"cut_by_length.sse", 1, "length"}}) {
    SCOPED_TRACE(c.fixture);
    FakeServer fake;
    // Both cases get a second reply, but only the unparsed one should fetch it. In the case cut by
    // length it stays unused, which the request count at the end confirms: one request there, two
    // in the other.
    fake.Script("POST", kPath, {Play(c.fixture), testkit::SseReply({R"({"id":"z","choices":[{"index":0,"delta":{"content":"Sorry."},"finish_reason":"stop"}]})", "[DONE]"})});
    auto tool = std::make_shared<CalculatorTool>();
    Agent agent = NewAgent(ModelAt(fake), WithTools(tool));
    auto result = agent.Stream(Ctx::Background(), {.prompt = "6 times 7?"});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->steps.size(), c.want_steps);
    EXPECT_EQ(result->steps[0].finish_reason, c.want_finish);
    // The bad call must still have exactly one result in the step that made it, an error the model
    // can read, so that no tool call is left without an answer.
    auto results = ToolResults(result->steps[0].content);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].result);
    const auto* error = AsToolResultOutputType<ToolResultOutputContentError>(*results[0].result);
    ASSERT_NE(error, nullptr);
    ASSERT_TRUE(error->error);
    EXPECT_THAT(error->error->message(), HasSubstr("invalid JSON input"));
    EXPECT_EQ(tool->runs, 0);
    EXPECT_EQ(fake.Requests().size(), c.want_steps);
  }
}

// The chain tries its models in order: one whose connection is refused, one that answers 500, then
// one that works. The caller sees a normal stream from the third, and the first two must be logged
// as failed setups, not as successes that broke later.
TEST(StreamTest, AChainLogsAnErrorStatusOrARefusedConnectionAsAFailedSetUp) {
  FakeServer failing;
  failing.Script("POST", kPath, {Reply{.status = 500, .body = R"({"error":{"message":"boom"}})"}});
  FakeServer good;
  good.Script("POST", kPath, {Play("text_usage.sse")});
  // A port nothing listens on: the server is gone before the request.
  std::string refused_url;
  {
    // The inner scope destroys the server and leaves only its address, which is copied out as a
    // string first.
    FakeServer gone;
    refused_url = gone.Url("/v1");
  }
  auto refused = NewChatLanguageModel(
      "refused", "m",
      std::make_shared<Client>(ClientDefaults{}, std::vector<RequestOption>{WithRequestBaseURL(refused_url),
                                                                            WithRequestMaxRetries(0)}));
  // Set up ahead of the chain so that messages logged while the models are tried fall within its
  // lifetime.
  testkit::LogCapture log;
  auto chain = NewChain({refused, ModelAt(failing, "broken"), ModelAt(good, "fine")});
  ASSERT_TRUE(chain);
  auto stream = (*chain)->Stream(Ctx::Background(), UserCall());
  ASSERT_TRUE(stream);
  auto parts = Collect(*stream);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.back().type, kStreamFinish);
  // Gathers the failure lines into one string, so the checks below do not depend on their order or
  // on what else was logged.
  std::string setup_failures;
  for (const std::string& line : log.messages()) {
    EXPECT_FALSE(line.starts_with("✅") && line.find("setup successful for refused/m") != std::string::npos) << line;
    EXPECT_FALSE(line.find("setup successful for openai/broken") != std::string::npos) << line;
    EXPECT_FALSE(line.find("First token from refused/m") != std::string::npos) << line;
    EXPECT_FALSE(line.find("First token from openai/broken") != std::string::npos) << line;
    if (line.find("Setup failed for") != std::string::npos) setup_failures += line + "\n";
  }
  // Only the start of the refused model's line is pinned, not the wording of the connection error.
  // The line for the 500 reply is pinned up to its "(falling back)" ending.
  EXPECT_THAT(setup_failures, HasSubstr("Setup failed for refused/m: "));
  EXPECT_THAT(setup_failures, HasSubstr("Setup failed for openai/broken: internal server error: boom (falling back)"));
}

// Feed takes the next piece and says whether all the text so far is one complete JSON value. The
// streaming code relies on this kind of answer to know when a tool call's arguments are done.
TEST(StreamTest, ArgumentCompletenessFollowsStringsAndNesting) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<bool> want;  // after each piece
  };
  // Counting brackets alone would fail several rows. After `{"a":"}"` the last brace belongs to
  // the string, so the object is still open. `{"a": 1,}` is balanced yet invalid because of the
  // comma. A complete value can also become incomplete again: "{}" is true, and "{}x" is false.
  const std::vector<Case> cases = {
      {{"{\"a\":", "\"}\"", "}"}, {false, false, true}},
      {{"{\"a\":\"\\\"", "}\"}"}, {false, true}},  // an escaped quote does not end the string
      {{"[1,", "{\"b\":[", "]}", "]"}, {false, false, false, true}},
      {{"", "  ", "42"}, {false, false, true}},
      {{"{}", "x"}, {true, false}},
      {{"}", "{"}, {false, false}},
      {{"{\"a\": 1,", "}"}, {false, false}},
  };
  for (const auto& c : cases) {
    // One scanner serves all pieces of a case, as its state has to carry over the piece
    // boundaries; a new case needs a new one.
    JsonCompletion scan;
    std::string text;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      text += c.pieces[i];
      SCOPED_TRACE(text);
      EXPECT_EQ(scan.Feed(c.pieces[i]), c.want[i]);
      // Checks the table itself: each expected answer must match a full parse of the joined text,
      // so a wrong row cannot hide behind an equally wrong scanner.
      EXPECT_EQ(c.want[i], !text.empty() && Json::accept(text)) << "the table agrees with a full check";
    }
  }
}

TEST(StreamTest, RequestAsksForUsageAndTheFinishCarriesMetadata) {
  FakeServer fake;
  fake.Script("POST", kPath, {Play("logprobs.sse")});
  auto stream = ModelAt(fake)->Stream(Ctx::Background(), UserCall());
  ASSERT_TRUE(stream);
  auto parts = Collect(*stream);
  ASSERT_FALSE(parts.empty());
  const StreamPart& finish = parts.back();
  ASSERT_EQ(finish.type, kStreamFinish);
  // The whole struct is compared, so usage fields not named here must still have their default
  // values.
  EXPECT_EQ(finish.usage, (Usage{.input_tokens = 3, .output_tokens = 1, .total_tokens = 4}));
  // Provider details sit in a map under the provider's name, here the "openai" that ModelAt passes
  // in.
  auto metadata = ProviderEntry<ProviderMetadata>(finish.provider_metadata, "openai");
  ASSERT_TRUE(metadata);
  ASSERT_EQ(metadata->logprobs.size(), 1u);
  EXPECT_EQ(metadata->logprobs[0].token, "Yes");
  EXPECT_EQ(metadata->logprobs[0].top_logprobs[0].token, "No");
  EXPECT_EQ(metadata->rejected_prediction_tokens, 2);

  // Parsed rather than compared as text, since this test cares about two fields and not about the
  // layout of the body.
  Json sent = base::ParseJson(fake.Requests()[0].body).value();
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(base::Dump(sent["stream_options"]), R"({"include_usage":true})");
  EXPECT_EQ(fake.Requests()[0].Header("Accept"), "text/event-stream");
}

TEST(StreamTest, WarningsComeFirst) {
  FakeServer fake;
  fake.Script("POST", kPath, {Play("usage_then_more.sse")});
  Call call = UserCall();
  // Setting top_k is what brings the single warning: the same fixture without it starts with
  // text_start in the table above.
  call.top_k = 3;
  auto stream = ModelAt(fake)->Stream(Ctx::Background(), call);
  ASSERT_TRUE(stream);
  auto described = Describe(Collect(*stream));
  ASSERT_FALSE(described.empty());
  EXPECT_EQ(described.front(), "warnings:1");
}

// A 429 is reported through the stream, after the warnings, as one error part that keeps the
// request, the response and the headers for the caller to inspect.
TEST(StreamTest, ErrorStatusBecomesOneProviderErrorPart) {
  FakeServer fake;
  fake.Script("POST", kPath,
              {Reply{.status = 429,
                     .headers = {{"Retry-After", "2"}, {"X-Request-Id", "req_1"}},
                     .body = R"({"error":{"message":"Rate limit reached for requests","type":"requests"}})"}});
  Call call = UserCall();
  call.top_k = 1;
  auto stream = ModelAt(fake)->Stream(Ctx::Background(), call);
  ASSERT_TRUE(stream) << "the status is reported in the stream";
  auto parts = Collect(*stream);
  ASSERT_THAT(Describe(parts), ElementsAre("warnings:1", "error:too many requests: Rate limit reached for requests"));
  // Index 1 is the error, behind the warnings part that top_k causes. The pointer refers to the
  // error held in `parts`, which must outlive it.
  const ProviderError* pe = parts[1].error->As<ProviderError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->status_code, 429);
  EXPECT_TRUE(pe->IsRetryable());
  EXPECT_EQ(pe->title, "too many requests");
  EXPECT_EQ(pe->url, fake.Url(kPath));
  // The header is found under both spellings, and "x-request-id" matches the "X-Request-Id" that
  // was sent, so lookup must ignore case as HTTP header names do.
  EXPECT_EQ(pe->response_headers.at("Retry-After"), "2");
  EXPECT_EQ(pe->response_headers.at("retry-after"), "2");
  EXPECT_EQ(pe->response_headers.at("x-request-id"), "req_1");
  std::string request(base::AsText(pe->request_body));
  EXPECT_THAT(request, HasSubstr("POST /v1/chat/completions HTTP/1.1"));
  // The stored request is there for diagnosis and may end up in logs, so the key passed by ModelAt
  // must not appear in it.
  EXPECT_THAT(request, ::testing::Not(HasSubstr("sk-test")));
  EXPECT_THAT(std::string(base::AsText(pe->response_body)), HasSubstr("Rate limit reached"));
  // The server's Retry-After of 2 seconds wins over the 10 seconds passed in as the delay.
  EXPECT_EQ(GetRetryDelay(parts[1].error.value(), 10s, std::chrono::system_clock::now()), 2s);
}

// The body is plain text, so there is no JSON message to take out and the body itself becomes the
// message. Status 599 has no standard name, which leaves the general title.
TEST(StreamTest, ErrorBodyWithoutMessageBecomesTheMessage) {
  FakeServer fake;
  fake.Script("POST", kPath, {Reply{.status = 599, .content_type = "text/plain", .body = "gateway melted"}});
  auto generated = ModelAt(fake)->Generate(Ctx::Background(), UserCall());
  ASSERT_FALSE(generated);
  const ProviderError* pe = generated.error().As<ProviderError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->title, "provider request failed");
  EXPECT_EQ(pe->message, "gateway melted");
}

// Covers three ways a connection fails under a stream: dropped partway, cancelled during a stall,
// and too slow to answer. Each must end in an error part.
TEST(StreamTest, BrokenConnectionsEndWithTheirErrorUnchanged) {
  {
    SCOPED_TRACE("dropped");
    FakeServer fake;
    Reply cut = Play("text_then_tool.sse");
    // Keeps the first two events, so the drop comes after the reply has begun and before its
    // finish.
    cut.pieces.resize(2);
    cut.end = testkit::BodyEnd::kDrop;
    fake.Script("POST", kPath, {cut});
    auto stream = ModelAt(fake)->Stream(Ctx::Background(), UserCall());
    ASSERT_TRUE(stream);
    auto parts = Collect(*stream);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.back().type, kStreamError);
    EXPECT_EQ(parts.back().error->As<ProviderError>(), nullptr);
    // A dropped reply must not look complete, so no finish part may come before the error either.
    EXPECT_EQ(std::count_if(parts.begin(), parts.end(), [](auto& p) { return p.type == kStreamFinish; }), 0);
  }
  {
    SCOPED_TRACE("stalled, then cancelled");
    FakeServer fake;
    Reply stalled = Play("text_usage.sse");
    stalled.pieces.resize(1);
    // After its one event the server sends nothing more and keeps the connection open, so only the
    // cancellation can end this stream.
    stalled.end = testkit::BodyEnd::kStall;
    fake.Script("POST", kPath, {stalled});
    auto [ctx, cancel] = base::WithCancel(Ctx::Background());
    auto stream = ModelAt(fake)->Stream(ctx, UserCall());
    ASSERT_TRUE(stream);
    std::vector<std::string> got;
    // The init-capture gives the lambda its own copy of `cancel`, a structured binding, which some
    // compilers refuse to capture directly.
    stream->Run([&, cancel = cancel](const StreamPart& p) {
      got.push_back(Describe(p));
      // Cancels from inside the callback and still returns true, so the end has to come from the
      // context and not from the consumer stopping. That gives three parts: text_start, the delta
      // and the error.
      if (p.type == kStreamTextDelta) cancel();
      return true;
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "text_delta:Hello");
    EXPECT_THAT(got[2], HasSubstr("context canceled"));
  }
  {
    SCOPED_TRACE("slow head past the deadline");
    FakeServer fake;
    Reply slow = Play("text_usage.sse");
    // The delay is far longer than the 100ms deadline, so time runs out before any reply arrives
    // and the error is the only part.
    slow.delay = 5s;
    fake.Script("POST", kPath, {slow});
    auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 100ms);
    auto stream = ModelAt(fake)->Stream(ctx, UserCall());
    ASSERT_TRUE(stream);
    auto parts = Collect(*stream);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].error->Is(base::kErrDeadlineExceeded)) << parts[0].error->message();
  }
}

// Builds the JSON of one streamed chunk with a single text delta; the caller adds the "data: "
// prefix and the blank line.
std::string TextChunk(std::string_view text) {
  return base::Dump(Json{{"id", "f"}, {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}});
}

// Each reply stalls once its pieces are sent, so the stream can end only through one of its own
// limits: the idle time, the reply size or the size of a single event.
TEST(StreamTest, SilentFloodingAndEndlessStreamsEndAtTheirLimits) {
  const std::string piece(100, 'x');
  Reply flood{.content_type = "text/event-stream", .end = testkit::BodyEnd::kStall};
  // Fifty chunks of 100 bytes make 5000 bytes of text, five times the cap set below, so ten chunks
  // fit exactly and the eleventh goes over.
  for (int i = 0; i < 50; ++i) flood.pieces.push_back({.bytes = "data: " + TextChunk(piece) + "\n\n"});
  struct Case {
    const char* name;
    Reply reply;
    std::size_t want_text;  // bytes of text handed over
    const char* want_error;
  };
  // The endless line never has a newline, so it never becomes an event. Its first piece is 13 +
  // 1500 = 1513 bytes, still under the 2000 allowed for one event; the next 1000 bring it to 2513.
  // No text has been handed over by then, hence the 0.
  const std::vector<Case> cases = {
      {"one chunk, then silence",
       Reply{.content_type = "text/event-stream",
             .pieces = {{.bytes = "data: " + TextChunk(piece) + "\n\n"}},
             .end = testkit::BodyEnd::kStall},
       100, "timeout: idle timeout: no data for 1s"},
      // Text past the cap is never handed over, and the stream ends at once (the flood
      // would otherwise stall until the idle limit).
      {"a flood of text", flood, 1000, "model reply too large: more than 1000 bytes of text, reasoning and tool arguments"},
      {"one endless line",
       Reply{.content_type = "text/event-stream",
             .pieces = {{.bytes = "data: {\"id\":\"" + std::string(1500, 'x')}, {.bytes = std::string(1000, 'x')}},
             .end = testkit::BodyEnd::kStall},
       0, "sse: event too large: more than 2000 bytes in one event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.Script("POST", kPath, {c.reply});
    // The short idle time keeps the silent case quick, and the cap of 1000 bytes is the one named
    // in the flood's error.
    auto model = ModelAt(fake, "gpt-4o", {}, {WithRequestStreamIdleTimeout(1s), WithRequestMaxReplyBytes(1000)});
    auto stream = model->Stream(Ctx::Background(), UserCall());
    ASSERT_TRUE(stream);
    auto parts = Collect(*stream);
    ASSERT_FALSE(parts.empty());
    std::size_t text = 0;
    // Parts that are not deltas add nothing here, so the sum is the number of text bytes the
    // consumer received.
    for (const auto& p : parts) text += p.delta.size();
    EXPECT_EQ(text, c.want_text);
    ASSERT_EQ(parts.back().type, kStreamError);
    EXPECT_THAT(parts.back().error->message(), HasSubstr(c.want_error));
  }
}

// Once the callback returns false it must not be called again, even though the fixture still holds
// the tool's input, its tool_call and the finish.
TEST(StreamTest, ConsumerThatStopsEndsTheStream) {
  FakeServer fake;
  fake.Script("POST", kPath, {Play("text_then_tool.sse", 2ms)});
  auto stream = ModelAt(fake)->Stream(Ctx::Background(), UserCall());
  ASSERT_TRUE(stream);
  std::vector<std::string> got;
  stream->Run([&](const StreamPart& p) {
    got.push_back(Describe(p));
    // The part that stops the stream is recorded first, so it counts as the fourth, after
    // text_start, one delta and text_end.
    return p.type != kStreamToolInputStart;
  });
  EXPECT_EQ(got.back(), "tool_input_start:call_w:weather");
  EXPECT_EQ(got.size(), 4u);
}

// The hook gets each chunk along with a context it hands back, and its bool says whether to go on.
// Stopping from the hook ends the stream at once, without text_end or finish.
TEST(StreamTest, StreamExtraHookAddsPartsAndMayStop) {
  FakeServer fake;
  fake.Script("POST", kPath, {Play("text_usage.sse")});
  int calls = 0;
  auto model = ModelAt(fake, "gpt-4o",
                       {WithLanguageModelStreamExtraFunc(
                           [&](const ChatCompletionChunk& chunk, const PartSink& sink, ExtraContext extra) {
                             ++calls;
                             // The count travels in the context from one call to the next. The
                             // first chunk finds no "n", stores 1 and returns 1 < 2, true; the
                             // second finds 1 and returns 2 < 2, false, which stops the stream.
                             int seen = extra.contains("n") ? std::any_cast<int>(extra["n"]) : 0;
                             extra["n"] = seen + 1;
                             // Parts sent to the sink follow the ones made from the same chunk, so
                             // reasoning_start lands between the two text deltas. The raw JSON is
                             // used to look for a key the hook wants to see for itself.
                             if (!chunk.choices.empty() && chunk.choices[0].delta.raw.contains("role"))
                               sink(StreamPart{.type = std::string(kStreamReasoningStart), .id = "r"});
                             return std::pair{std::move(extra), seen + 1 < 2};
                           })});
  auto stream = model->Stream(Ctx::Background(), UserCall());
  ASSERT_TRUE(stream);
  EXPECT_THAT(Describe(Collect(*stream)),
              ElementsAre("text_start", "text_delta:Hello", "reasoning_start", "text_delta:, world"));
  EXPECT_EQ(calls, 2);
}

// The first chunk holds two choices, and the hook must wait for both: "extra:2" follows a and b
// instead of appearing between them. The closing [DONE] is no chunk and brings no call, so the
// count stays at 2.
TEST(StreamTest, StreamExtraHookRunsOncePerChunkAfterEveryChoice) {
  FakeServer fake;
  fake.Script("POST", kPath,
              {testkit::SseReply({R"({"id":"m","choices":[{"index":0,"delta":{"content":"a"}},)"
                                  R"({"index":1,"delta":{"content":"b"}}]})",
                                  R"({"id":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
                                  "[DONE]"})});
  int calls = 0;
  auto model = ModelAt(fake, "gpt-4o",
                       {WithLanguageModelStreamExtraFunc(
                           [&](const ChatCompletionChunk& chunk, const PartSink& sink, ExtraContext extra) {
                             ++calls;
                             // Passing on the sink's answer lets a consumer that stops also stop
                             // the hook's stream.
                             bool go_on = sink(StreamPart{.type = std::string(kStreamReasoningDelta),
                                                          .id = "extra", .delta = std::to_string(chunk.choices.size())});
                             return std::pair{std::move(extra), go_on};
                           })});
  auto stream = model->Stream(Ctx::Background(), UserCall());
  ASSERT_TRUE(stream);
  std::vector<std::string> got;
  // Describe would give only the type of a reasoning delta, so its text is written out here to
  // show how many choices each call saw.
  for (const StreamPart& p : Collect(*stream))
    got.push_back(p.type == kStreamReasoningDelta ? "extra:" + p.delta : Describe(p));
  EXPECT_THAT(got, ElementsAre("text_start", "text_delta:a", "text_delta:b", "extra:2", "extra:1", "text_end",
                               "finish:stop:0/0/0"));
  EXPECT_EQ(calls, 2);
}

// A whole reply becomes content in a fixed order: the text, whatever the extra content hook
// returns, the tool calls, then the sources.
TEST(GenerateTest, CompletionBecomesResponse) {
  FakeServer fake;
  fake.Script("POST", kPath, {Reply{.body = R"({"id":"c","choices":[{"index":0,"finish_reason":"stop","message":{
      "role":"assistant","content":"It is sunny.","refusal":"no",
      "tool_calls":[{"id":"call_1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oulu\"}"}}],
      "annotations":[{"type":"url_citation","url_citation":{"url":"https://w.example","title":"W"}},{"type":"other"}]}}],
      "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
        "completion_tokens_details":{"reasoning_tokens":1,"accepted_prediction_tokens":3},
        "prompt_tokens_details":{"cached_tokens":4}}})"}});
  auto model = ModelAt(fake, "gpt-4o", {WithLanguageModelExtraContentFunc([](const Choice& c) {
                                          // The message has no "reasoning" key, so the default
                                          // "none" is used, which shows that the hook ran and
                                          // could read the raw message.
                                          return std::vector<Content>{
                                              ReasoningContent{.text = c.message.raw.value("reasoning", "none")}};
                                        })});
  auto response = model->Generate(Ctx::Background(), UserCall());
  ASSERT_TRUE(response) << response.error().message();
  // Four, not five: the annotation of type "other" is left out, and only the url_citation becomes
  // a source.
  ASSERT_EQ(response->content.size(), 4u);
  EXPECT_EQ(std::get<TextContent>(response->content[0]).text, "It is sunny.");
  EXPECT_EQ(std::get<ReasoningContent>(response->content[1]).text, "none");
  const auto& call = std::get<ToolCallContent>(response->content[2]);
  EXPECT_EQ(call.tool_call_id, "call_1");
  EXPECT_EQ(call.input, R"({"city":"Oulu"})");
  const auto& source = std::get<SourceContent>(response->content[3]);
  EXPECT_EQ(source.url, "https://w.example");
  EXPECT_EQ(source.id.size(), 36u);
  EXPECT_EQ(response->finish_reason, "tool-calls") << "tool calls win over the endpoint's reason";
  // The 4 cached tokens are reported on their own and are not taken off the 10 input tokens.
  EXPECT_EQ(response->usage, (Usage{.input_tokens = 10, .output_tokens = 5, .total_tokens = 15, .reasoning_tokens = 1,
                                    .cache_read_tokens = 4}));
  auto metadata = ProviderEntry<ProviderMetadata>(response->provider_metadata, "openai");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->accepted_prediction_tokens, 3);
}

TEST(GenerateTest, FinishReasonsAndEmptyAnswers) {
  // Both tool_calls and the older function_call map to "tool-calls", while a reason that is not
  // recognised, or an empty one, becomes "unknown" instead of being passed through.
  for (auto [endpoint, want] : std::vector<std::pair<const char*, const char*>>{
           {"stop", "stop"}, {"length", "length"}, {"tool_calls", "tool-calls"}, {"function_call", "tool-calls"},
           {"content_filter", "content-filter"}, {"eos", "unknown"}, {"", "unknown"}})
    EXPECT_EQ(DefaultMapFinishReasonFunc(endpoint), want) << endpoint;

  FakeServer fake;
  fake.Script("POST", kPath, {Reply{.body = R"({"id":"c","choices":[]})"}});
  auto response = ModelAt(fake)->Generate(Ctx::Background(), UserCall());
  ASSERT_FALSE(response);
  // A reply with an empty list of choices is an error, not an empty response.
  EXPECT_EQ(response.error().message(), "no response: no response generated");

  // A whole reply cut by the token limit says so, as a streamed one does.
  fake.Script("POST", kPath, {Reply{.body = R"({"id":"c","choices":[{"index":0,"finish_reason":"length","message":{
      "role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":"}}]}}]})"}});
  // Here the tool call does not replace the endpoint's reason as it does for "stop" above. Its
  // arguments break off at `{"a":`, and keeping "length" tells the caller why.
  auto cut = ModelAt(fake)->Generate(Ctx::Background(), UserCall());
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->finish_reason, "length");
}

// --- object output ---

schema::Schema PersonSchema() {
  return schema::SchemaFromJson(Json::parse(
                                    R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"}},
                                       "required":["name","age"]})"))
      .value();
}

// Wraps a fragment of the object's text as a streamed chunk; the dump escapes its quotes, so
// fragments may be cut anywhere. Without `finish` the finish_reason key is left out altogether.
std::string Chunk(const std::string& content, const char* finish = nullptr) {
  Json delta = Json::object();
  delta["content"] = content;
  Json choice{{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return base::Dump(Json{{"id", "o"}, {"choices", Json::array({choice})}});
}

TEST(ObjectTest, JsonSchemaGenerationParsesAndValidates) {
  struct Case {
    const char* content;
    const char* want_object;  // empty: an error
    const char* want_error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"Aino","age":7})", R"({"name":"Aino","age":7})", ""},
      {R"({"name":"Aino","age":"seven"})", "", "object validation failed"},
      {"not json", "", "failed to parse object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    FakeServer fake;
    Json body{{"id", "c"},
              {"choices", Json::array({Json{{"index", 0}, {"finish_reason", "stop"},
                                            {"message", Json{{"content", c.content}}}}})},
              {"usage", Json{{"prompt_tokens", 2}, {"completion_tokens", 3}, {"total_tokens", 5}}}};
    fake.Script("POST", kPath, {Reply{.body = base::Dump(body)}});
    auto result = ModelAt(fake)->GenerateObject(Ctx::Background(),
                                                ObjectCall{.prompt = {NewUserMessage("who")}, .schema = PersonSchema()});
    Json sent = base::ParseJson(fake.Requests()[0].body).value();
    EXPECT_EQ(sent["response_format"]["type"], "json_schema");
    // Tests the first character, so an empty string selects the error branch.
    if (*c.want_object) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(base::Dump(result->object), c.want_object);
      EXPECT_EQ(result->finish_reason, "stop");
      EXPECT_EQ(result->usage.total_tokens, 5);
    } else {
      ASSERT_FALSE(result);
      // The error keeps the raw text, usage and finish reason, so a caller can still see what the
      // model said and what it cost when no object comes out.
      const auto* ng = result.error().As<NoObjectGeneratedError>();
      ASSERT_NE(ng, nullptr) << result.error().message();
      EXPECT_THAT(result.error().message(), HasSubstr(c.want_error));
      EXPECT_EQ(ng->raw_text, c.content);
      EXPECT_EQ(ng->usage.total_tokens, 5);
      EXPECT_EQ(ng->finish_reason, "stop");
    }
  }
}

// Checks that an object is reported once it satisfies the schema and again only if it changes,
// that a stream with no valid object ends in an error, and that the reply cap applies. The first
// two calls take the two scripted replies in order.
TEST(ObjectTest, JsonSchemaStreamYieldsChangedValidObjectsThenFinish) {
  FakeServer fake;
  fake.Script("POST", kPath,
              {testkit::SseReply({Chunk(R"({"name":"Ai)"), Chunk(R"(no",)"), Chunk(R"( "age":)"), Chunk("7"),
                                  Chunk("}", "stop"), "[DONE]"}),
               testkit::SseReply({Chunk(R"({"name":)"), Chunk(R"("x"})", "stop"), "[DONE]"})});
  ObjectCall call{.prompt = {NewUserMessage("who")}, .schema = PersonSchema()};
  auto model = ModelAt(fake);

  auto stream = model->StreamObject(Ctx::Background(), call);
  ASSERT_TRUE(stream);
  std::vector<std::string> got;
  stream->Run([&](const ObjectStreamPart& p) {
    got.push_back(p.type + (p.type == "object" ? ":" + base::Dump(p.object) : ":" + p.finish_reason));
    return true;
  });
  // The five pieces join to one object. Nothing is reported while "age" is still missing, and an
  // equal object is not repeated, which would add an entry here.
  EXPECT_THAT(got, ElementsAre(R"(object:{"name":"Aino","age":7})", "finish:stop"));

  auto invalid = model->StreamObject(Ctx::Background(), call);
  ASSERT_TRUE(invalid);
  std::vector<ObjectStreamPart> parts;
  invalid->Run([&](const ObjectStreamPart& p) {
    parts.push_back(p);
    return true;
  });
  // The reply is valid JSON but has no "age", so no object qualifies and the error takes the place
  // of the finish part.
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].type, "error");
  const auto* ng = parts[0].error->As<NoObjectGeneratedError>();
  ASSERT_NE(ng, nullptr);
  EXPECT_EQ(ng->raw_text, R"({"name":"x"})");
  EXPECT_EQ(ng->parse_error->message(), "no valid object generated in stream");

  // The object's text counts towards the reply cap as a text answer does.
  FakeServer flood;
  // The first chunk carries 9 + 60 = 69 bytes of object text and the second 62, so the total of
  // 131 passes the cap of 100 in the second chunk.
  flood.Script("POST", kPath,
               {testkit::SseReply({Chunk(R"({"name":")" + std::string(60, 'x')), Chunk(std::string(60, 'x') + R"("})"),
                                   "[DONE]"})});
  auto capped = ModelAt(flood, "gpt-4o", {}, {WithRequestMaxReplyBytes(100)})->StreamObject(Ctx::Background(), call);
  ASSERT_TRUE(capped);
  // The vector still holds the part from the previous stream, which would upset the count below.
  parts.clear();
  capped->Run([&](const ObjectStreamPart& p) {
    parts.push_back(p);
    return true;
  });
  // The name's string is still open when the cap is hit, so no object was reported before the
  // error.
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_TRUE(parts[0].error);
  EXPECT_TRUE(parts[0].error->Is(kErrReplyTooLarge)) << parts[0].error->message();
}

}  // namespace
}  // namespace pelto::orvane::providers::openai
