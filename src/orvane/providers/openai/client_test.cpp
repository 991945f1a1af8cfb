/*
 * Checks the OpenAI client end to end against scripted HTTP servers that run inside the test. A
 * test scripts the replies for a path, builds a client on the server's URL, makes a call, then
 * compares both the decoded result and the requests the server recorded. Streamed calls are read
 * chunk by chunk through a shared helper, and the chunks are fed to the accumulator where the
 * merged result matters. Error statuses, broken streams, redirects and retries are provoked by the
 * scripted reply, and the choice of endpoint and credentials by the defaults and options given to
 * the client. The accumulator and the query redaction are also tested with no server at all.
 */
#include "orvane/providers/openai/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builtin/settings.h"
#include "testkit/fake_server.h"

namespace pelto::orvane::providers::openai {
namespace {

using base::Ctx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeServer;
using testkit::Reply;
using testkit::SseReply;

// A whole completion that fills nearly every decoded record. "reasoning_content" and
// "system_fingerprint" are there because the records have no field for them, so they can be read
// back through the raw JSON alone. The first test checks these values one by one; other tests just
// need a reply that decodes.
constexpr char kCompletion[] = R"({
  "id": "chatcmpl-1", "object": "chat.completion", "model": "gpt-4o",
  "choices": [{"index": 0, "finish_reason": "stop",
    "message": {"role": "assistant", "content": "Hello", "reasoning_content": "thought",
      "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "get", "arguments": "{\"a\":1}"}}],
      "annotations": [{"type": "url_citation", "url_citation": {"url": "https://a.example", "title": "A"}}]},
    "logprobs": {"content": [{"token": "Hello", "bytes": [72], "logprob": -0.5, "top_logprobs": []}]}}],
  "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12,
    "completion_tokens_details": {"reasoning_tokens": 2}, "prompt_tokens_details": {"cached_tokens": 3}},
  "system_fingerprint": "fp"
})";

// Keeps a test independent of the machine it runs on: the OPENAI_* variables of the process are
// not consulted, so the endpoint and key come from the test's own options.
ClientDefaults NoDefaults() { return {}; }

TEST(ClientTest, ChatCompletionSendsTheParamsAndKeepsTheRawRecord) {
  FakeServer fake;
  // The script names the path with single slashes while the base URL below ends in a slash, so the
  // test also fails if the client joins the two into "/v1//chat/completions".
  fake.Script("POST", "/v1/chat/completions", {Reply{.body = kCompletion}});
  Client client(NoDefaults(), {WithRequestBaseURL(fake.Url("/v1/")), WithRequestAPIKey("sk-test"),
                               WithRequestHeader("X-Title", "Pelto")});

  // "provider" stands for any member the client has no knowledge of; it must reach the server
  // unchanged.
  Json params = {{"model", "gpt-4o"}, {"provider", {{"sort", "price"}}}};
  auto completion = client.CreateChatCompletion(Ctx::Background(), params);
  ASSERT_TRUE(completion) << completion.error().message();

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].Header("X-Title"), "Pelto");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // An exact comparison of the text: a whole completion is sent as compact JSON with nothing
  // added, not even a "stream" member.
  EXPECT_EQ(requests[0].body, R"({"model":"gpt-4o","provider":{"sort":"price"}})");

  EXPECT_EQ(completion->id, "chatcmpl-1");
  ASSERT_EQ(completion->choices.size(), 1u);
  const Choice& choice = completion->choices[0];
  EXPECT_EQ(choice.message.content, "Hello");
  EXPECT_EQ(choice.finish_reason, "stop");
  ASSERT_EQ(choice.message.tool_calls.size(), 1u);
  EXPECT_EQ(choice.message.tool_calls[0].function.arguments, R"({"a":1})");
  EXPECT_EQ(choice.message.annotations[0].url_citation.url, "https://a.example");
  EXPECT_EQ(choice.logprobs.content[0].bytes, std::vector<std::int64_t>{72});
  EXPECT_EQ(completion->usage.completion_tokens_details.reasoning_tokens, 2);
  EXPECT_EQ(completion->usage.prompt_tokens_details.cached_tokens, 3);
  // Members the protocol does not name stay readable.
  EXPECT_EQ(choice.message.raw["reasoning_content"], "thought");
  EXPECT_EQ(completion->raw["system_fingerprint"], "fp");
}

// Reads the stream to its end and returns the chunks that came before it. On a failure `error` is
// set and the earlier chunks are still returned; on a normal end `error` is left alone, so the
// caller must pass it in empty.
std::vector<ChatCompletionChunk> Drain(ChatCompletionStream& stream, std::optional<base::Error>& error) {
  std::vector<ChatCompletionChunk> out;
  while (true) {
    auto next = stream.Next();
    if (!next) {
      error = next.error();
      return out;
    }
    // Two layers are unwrapped here: the outer result held a value, and an empty optional inside
    // it means the stream ended normally.
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

// Eight entries are sent but five chunks come out: the comment line yields none, "[DONE]" ends the
// stream, and the chunk after it must never be delivered.
TEST(ClientTest, StreamedChunksEndAtDoneAndAccumulate) {
  FakeServer fake;
  fake.Script("POST", "/v1/chat/completions",
              {SseReply({
                  R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
                  R"({"id":"c","choices":[{"index":0,"delta":{"content":"lo","tool_calls":[{"index":0,"id":"t1","type":"function","function":{"name":"f","arguments":"{\"x\""}}]}}]})",
                  ": a comment line",
                  R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":":2}"}}]},"finish_reason":"tool_calls"}]})",
                  R"({"id":"other","choices":[{"index":0,"delta":{"content":"ignored"}}]})",
                  R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
                  "[DONE]",
                  R"({"id":"c","choices":[{"index":0,"delta":{"content":"after done"}}]})",
              })});
  Client client(NoDefaults(), {WithRequestBaseURL(fake.Url("/v1"))});
  auto stream = client.StreamChatCompletion(Ctx::Background(), Json{{"model", "m"}});
  ASSERT_TRUE(stream) << stream.error().message();
  std::optional<base::Error> error;
  auto chunks = Drain(*stream, error);
  EXPECT_FALSE(error);
  ASSERT_EQ(chunks.size(), 5u);
  // The caller passed just the model, so "stream": true was added by the client.
  EXPECT_EQ(base::ParseJson(fake.Requests()[0].body).value()["stream"], true);

  ChatCompletionAccumulator acc;
  std::vector<bool> merged;
  for (const auto& c : chunks) merged.push_back(acc.AddChunk(c));
  // The fourth chunk carries the id "other" and is refused whole, which is why "ignored" is
  // missing from the content below. The fifth has no choices but still counts as merged, because
  // it brings the usage.
  EXPECT_THAT(merged, ElementsAre(true, true, true, false, true));
  const ChatCompletion& all = acc.Completion();
  ASSERT_EQ(all.choices.size(), 1u);
  EXPECT_EQ(all.choices[0].message.content, "Hello");
  EXPECT_EQ(all.choices[0].finish_reason, "tool_calls");
  ASSERT_EQ(all.choices[0].message.tool_calls.size(), 1u);
  EXPECT_EQ(all.choices[0].message.tool_calls[0].id, "t1");
  // Joined from two deltas at index 0: {"x" from the second chunk and :2} from the third, which
  // repeats neither the id nor the name.
  EXPECT_EQ(all.choices[0].message.tool_calls[0].function.arguments, R"({"x":2})");
  EXPECT_EQ(all.usage.total_tokens, 3);
}

// All three deltas use index 0. The id "b" differs from "a" and so opens a second call; the last
// delta has no id and must extend that newest call, giving {"y" plus :1}, while the arguments of
// "a" stay {}.
TEST(ClientTest, AccumulatorStartsANewCallForANewIdAtAKnownIndex) {
  ChatCompletionAccumulator acc;
  for (const char* chunk : {
           R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
           R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"b","function":{"name":"g","arguments":"{\"y\""}}]}}]})",
           R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
       })
    ASSERT_TRUE(acc.AddChunk(DecodeChatCompletionChunk(base::ParseJson(chunk).value()).value()));
  const auto& calls = acc.Completion().choices.at(0).message.tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "a");
  EXPECT_EQ(calls[0].function.arguments, "{}");
  EXPECT_EQ(calls[1].id, "b");
  EXPECT_EQ(calls[1].function.name, "g");
  EXPECT_EQ(calls[1].function.arguments, R"({"y":1})");
}

TEST(ClientTest, StreamFailures) {
  struct Case {
    const char* name;
    Reply reply;
    // Chunks that must still be delivered before the failure is reported.
    std::size_t want_chunks;
    const char* want_error;
  };
  // For an error event the message carries the JSON of the "error" member, not just its text. The
  // dropped connection sends one good event first, so one chunk arrives, and its error is expected
  // to name the request path.
  const std::vector<Case> cases = {
      {"error event", SseReply({R"({"id":"c","choices":[]})", R"({"error":{"message":"overloaded","code":529}})"}), 1,
       R"(received error while streaming: {"message":"overloaded","code":529})"},
      {"data that is no JSON", SseReply({"{not json"}), 0, "invalid JSON"},
      {"chunk of the wrong shape", SseReply({R"({"choices":"nope"})"}), 0, "cannot unmarshal"},
      {"connection dropped", Reply{.content_type = "text/event-stream",
                                   .pieces = {{.bytes = "data: {\"id\":\"c\"}\n\n"}},
                                   .end = testkit::BodyEnd::kDrop},
       1, "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.Script("POST", "/v1/chat/completions", {c.reply});
    Client client(NoDefaults(), {WithRequestBaseURL(fake.Url("/v1"))});
    auto stream = client.StreamChatCompletion(Ctx::Background(), Json::object());
    // Opening succeeds in every case, since the fault lies in the body and shows up when Next
    // reads it.
    ASSERT_TRUE(stream) << stream.error().message();
    std::optional<base::Error> error;
    auto chunks = Drain(*stream, error);
    EXPECT_EQ(chunks.size(), c.want_chunks);
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message(), HasSubstr(c.want_error));
  }
}

TEST(ClientTest, ErrorStatusGivesAnAPIErrorWithCredentialsBlanked) {
  FakeServer fake;
  fake.Script("POST", "/v1/chat/completions",
              {Reply{.status = 429,
                     .headers = {{"Retry-After", "7"}, {"Set-Cookie", "session=abc"}},
                     .body = R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit"}})"}});
  // 429 is one of the statuses the client retries by itself, so retries are turned off to get the
  // error from the first answer. X-Custom-Token is no well-known credential header; its value has
  // to be blanked because the caller added the header.
  Client client(NoDefaults(), {WithRequestBaseURL(fake.Url("/v1")), WithRequestAPIKey("sk-secret-1"),
                               WithRequestHeader("X-Custom-Token", "tok-secret-2"), WithRequestHeader("Cookie", "c=secret-3"),
                               WithRequestMaxRetries(0)});
  // Whole and streamed calls must report an error status alike. The one scripted reply has to
  // serve both passes.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    base::Error err = streamed ? client.StreamChatCompletion(Ctx::Background(), Json{{"model", "m"}}).error()
                               : client.CreateChatCompletion(Ctx::Background(), Json{{"model", "m"}}).error();
    // The pointer refers to the detail held by `err`, so `err` has to outlive it.
    const APIError* api = err.As<APIError>();
    ASSERT_NE(api, nullptr) << err.message();
    EXPECT_EQ(api->status_code, 429);
    EXPECT_EQ(api->message, "Rate limit reached");
    EXPECT_EQ(api->code, "rate_limit");
    // Found under a lower-case name although the server sent "Retry-After".
    EXPECT_EQ(api->response_headers.Value("retry-after"), "7");
    EXPECT_THAT(api->request_dump, HasSubstr("POST /v1/chat/completions HTTP/1.1\r\n"));
    // The fragment stops before the closing brace because the streamed pass has a further "stream"
    // member in its body.
    EXPECT_THAT(api->request_dump, HasSubstr(R"({"model":"m")"));
    EXPECT_THAT(api->response_dump, HasSubstr("HTTP/1.1 429 Too Many Requests\r\n"));
    EXPECT_THAT(api->response_dump, HasSubstr("Rate limit reached"));
    // The first three values were sent by the client and the last came from the server's
    // Set-Cookie header; each is searched for in both dumps and in the message.
    for (const char* secret : {"sk-secret-1", "tok-secret-2", "secret-3", "session=abc"}) {
      EXPECT_THAT(api->request_dump, Not(HasSubstr(secret)));
      EXPECT_THAT(api->response_dump, Not(HasSubstr(secret)));
      EXPECT_THAT(err.message(), Not(HasSubstr(secret)));
    }
  }
}

// Parameter names, their order, the harmless alt=sse and the fragment survive; a URL without a
// query comes back unchanged.
TEST(ClientTest, RedactQueryBlanksKeyLikeValuesOnly) {
  EXPECT_EQ(RedactQuery("https://h/v1?key=abc&alt=sse&api_key=x&access_token=t&sig=s#f"),
            "https://h/v1?key=REDACTED&alt=sse&api_key=REDACTED&access_token=REDACTED&sig=REDACTED#f");
  EXPECT_EQ(RedactQuery("https://h/v1"), "https://h/v1");
}

// With 0 retries the 503 is final after one request; with 1 the second request gets the
// completion. The request count is therefore retries + 1.
TEST(ClientTest, ClientRetriesOnlyWhenAllowed) {
  for (int retries : {0, 1}) {
    SCOPED_TRACE(retries);
    FakeServer fake;
    fake.Script("POST", "/v1/chat/completions", {Reply{.status = 503, .body = "busy"}, Reply{.body = kCompletion}});
    Client client(NoDefaults(), {WithRequestBaseURL(fake.Url("/v1")), WithRequestMaxRetries(retries)});
    auto completion = client.CreateChatCompletion(Ctx::Background(), Json::object());
    EXPECT_EQ(completion.has_value(), retries == 1);
    EXPECT_EQ(fake.Requests().size(), static_cast<std::size_t>(retries + 1));
  }
}

TEST(ClientTest, EnvironmentCredentialsGoOnlyToTheDefaultEndpoint) {
  FakeServer home;
  // A second loopback address gives a server whose host really differs from the default
  // endpoint's, not just its port.
  FakeServer elsewhere(FakeServer::Options{.host = "127.0.0.2"});
  for (auto* s : {&home, &elsewhere}) s->Script("POST", "/v1/chat/completions", {Reply{.body = kCompletion}});
  // The variables are passed in as a map, so the process environment is neither read nor changed.
  const ClientDefaults defaults = DefaultsFromEnvironment({{"OPENAI_BASE_URL", home.Url("/v1")},
                                                           {"OPENAI_API_KEY", "sk-env"},
                                                           {"OPENAI_ORG_ID", "org-1"},
                                                           {"OPENAI_PROJECT_ID", "proj-1"}},
                                                          builtin::Settings());
  struct Case {
    const char* name;
    std::vector<RequestOption> options;
    FakeServer* server;
    const char* want_auth;
    const char* want_org;
  };
  // A trailing slash does not turn the default endpoint into another one. An own key replaces the
  // environment's key but keeps the organization on the default endpoint; on another host the own
  // key is sent and the organization is not.
  const std::vector<Case> cases = {
      {"default endpoint", {}, &home, "Bearer sk-env", "org-1"},
      {"default endpoint named again with a slash", {WithRequestBaseURL(home.Url("/v1/"))}, &home, "Bearer sk-env", "org-1"},
      {"own key wins", {WithRequestAPIKey("sk-own")}, &home, "Bearer sk-own", "org-1"},
      {"another host", {WithRequestBaseURL(elsewhere.Url("/v1"))}, &elsewhere, "", ""},
      {"another host with its own key", {WithRequestBaseURL(elsewhere.Url("/v1")), WithRequestAPIKey("sk-other")},
       &elsewhere, "Bearer sk-other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers are shared by the cases and keep their recorded requests, so each case checks
    // that the count grew by one and looks at the newest.
    std::size_t before = c.server->Requests().size();
    Client client(defaults, c.options);
    ASSERT_TRUE(client.CreateChatCompletion(Ctx::Background(), Json::object()));
    auto requests = c.server->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Header("Authorization"), c.want_auth);
    EXPECT_EQ(requests.back().Header("OpenAI-Organization"), c.want_org);
  }
}

// The settings hold the limits as strings: "7" must become seven seconds and "5000" a byte count.
// The environment's base URL wins over the one in the settings.
TEST(ClientTest, DefaultsTakeTheEndpointAndLimitsFromTheSettingsGiven) {
  const auto settings = builtin::Settings::FromJson(Json{{"openai_base_url", "http://127.0.0.1:9"},
                                                         {"model_stream_idle_seconds", "7"},
                                                         {"model_reply_max_bytes", "5000"}});
  const ClientDefaults from_settings = DefaultsFromEnvironment({}, settings);
  EXPECT_EQ(from_settings.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(DefaultsFromEnvironment({{"OPENAI_BASE_URL", "http://127.0.0.2:9"}}, settings).base_url,
            "http://127.0.0.2:9");
  const ClientDefaults limits_only = LimitsFromSettings(settings);
  EXPECT_EQ(limits_only.base_url, "");
  // Both ways of building defaults must carry the same limits through to the client's
  // configuration.
  for (const ClientDefaults& d : {from_settings, limits_only}) {
    Client client(d, {});
    EXPECT_EQ(client.config().stream_idle_timeout, std::chrono::seconds(7));
    EXPECT_EQ(client.config().max_reply_bytes, 5000);
  }
  // Limits left at zero are replaced by the settings' defaults, so zero never reaches the
  // configuration as a limit.
  Client unset(NoDefaults(), {});
  EXPECT_EQ(unset.config().stream_idle_timeout, builtin::kDefaultModelStreamIdle);
  EXPECT_EQ(unset.config().max_reply_bytes, builtin::kDefaultModelReplyMaxBytes);
}

// A 307 asks for the same POST to be repeated at the new address. The other server would answer it
// with a good completion, so a client that followed would succeed and fail this test; instead the
// redirect is reported as an error status.
TEST(ClientTest, ARedirectIsNotFollowedSoTheKeyStaysOnItsHost) {
  FakeServer elsewhere(FakeServer::Options{.host = "127.0.0.2"});
  elsewhere.Script("POST", "/v1/chat/completions", {Reply{.body = kCompletion}});
  FakeServer endpoint;
  endpoint.Script("POST", "/v1/chat/completions", {testkit::Redirect(elsewhere.Url("/v1/chat/completions"), 307)});
  Client client(NoDefaults(), {WithRequestBaseURL(endpoint.Url("/v1")), WithRequestAPIKey("sk-stay")});
  for (bool streamed : {false, true}) {
    base::Error err = streamed ? client.StreamChatCompletion(Ctx::Background(), Json::object()).error()
                               : client.CreateChatCompletion(Ctx::Background(), Json::object()).error();
    ASSERT_NE(err.As<APIError>(), nullptr) << err.message();
    EXPECT_EQ(err.As<APIError>()->status_code, 307);
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// Neither defaults nor options name a base URL, and the client reports that instead of falling
// back to a built-in address.
TEST(ClientTest, NoEndpointConfiguredFailsWithoutSending) {
  Client client(NoDefaults(), {});
  auto completion = client.CreateChatCompletion(Ctx::Background(), Json::object());
  ASSERT_FALSE(completion);
  EXPECT_EQ(completion.error().message(), "openai: no endpoint configured");
}

TEST(ClientTest, ResponsesWholeAndStreamedWithEventNames) {
  FakeServer fake;
  // The replies are used in order: the first answers the whole call, the second the streamed one.
  // The middle event has no name, so its type must be taken from the data.
  fake.Script("POST", "/v1/responses",
              {Reply{.body = R"({"id":"resp_1","output":[]})"},
               SseReply({"event: response.created\ndata: {\"type\":\"response.created\"}",
                         R"({"type":"response.output_text.delta","delta":"Hi"})",
                         "event: error\ndata: {\"type\":\"error\",\"message\":\"boom\"}"})});
  Client client(NoDefaults(), {WithRequestBaseURL(fake.Url("/v1"))});
  auto whole = client.CreateResponse(Ctx::Background(), Json{{"model", "gpt-5"}});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ((*whole)["id"], "resp_1");

  auto stream = client.StreamResponse(Ctx::Background(), Json{{"model", "gpt-5"}});
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> types;
  // Declared outside the loop because the result that ends it, here the failure, is examined
  // afterwards.
  base::Result<std::optional<ResponseEvent>> next;
  while ((next = stream->Next()) && *next) types.push_back((*next)->type);
  EXPECT_THAT(types, ElementsAre("response.created", "response.output_text.delta"));
  ASSERT_FALSE(next);
  // Here the message quotes the event's entire data, unlike a chat stream, where it quotes the
  // "error" member.
  EXPECT_EQ(next.error().message(), R"(received error while streaming: {"type":"error","message":"boom"})");
}

}  // namespace
}  // namespace pelto::orvane::providers::openai
