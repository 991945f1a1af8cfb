/*
 * Pins down the chat request built from a call and what the provider adds when it sends one. The
 * first group mostly calls BuildRequest or BuildObjectRequest directly and compares settings and
 * warnings as text. The second builds providers from defaults and options, then inspects their
 * models or the requests a scripted local server recorded. Each server is created inside its test
 * or loop pass, so recorded requests never mix between cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/errors.h"
#include "orvane/providers/openai/chat_model.h"
#include "orvane/schema/schema.h"
#include "testkit/fake_server.h"

namespace pelto::orvane::providers::openai {
namespace {

using base::Ctx;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testkit::FakeServer;
using testkit::Reply;

// The client has no defaults or options, which is enough for tests that build a request without
// sending it.
std::shared_ptr<ChatLanguageModel> Model(std::string id, std::vector<LanguageModelOption> options = {}) {
  return NewChatLanguageModel("openai", std::move(id), std::make_shared<Client>(ClientDefaults{}, std::vector<RequestOption>{}),
                              options);
}

// "type|setting|details|message", one text per warning.
std::vector<std::string> Describe(const std::vector<CallWarning>& warnings) {
  // Keeps empty fields visible, so a row also fixes which field holds the text: the temperature
  // warning explains itself in details, the LogitBias one in message.
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.type + "|" + w.setting + "|" + w.details + "|" + w.message);
  return out;
}

// The request without "messages" and "model", whose forms other tests pin down.
std::string Settings(Json request) {
  // Works on its own copy, so the caller can still read "model" from the request afterwards.
  request.erase("messages");
  request.erase("model");
  return base::Dump(request);
}

Call UserCall() { return Call{.prompt = {NewUserMessage("hi")}}; }

// Reads bare record data, without the envelope, so no decoder has to be registered. A bad literal
// fails the test but still returns a record with no options set.
std::shared_ptr<ProviderOptions> Options(const char* json) {
  auto o = std::make_shared<ProviderOptions>();
  EXPECT_TRUE(o->UnmarshalJSON(json));
  return o;
}

// Each row gives a model id and a call and expects the remaining request members, in order, plus
// the warnings. The same setting appears under different models because the id decides whether it
// is sent, moved or dropped.
TEST(RequestTest, CallSettingsGiveRequestMembersAndWarnings) {
  struct Case {
    const char* name;
    const char* model;
    Call call;
    const char* want_settings;
    std::vector<std::string> want_warnings;
  };
  // Starts from a valid one-message call, so a row states only the settings it is about.
  auto with = [](auto fill) {
    Call c = UserCall();
    fill(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"plain model keeps every setting", "gpt-4o",
       with([](Call& c) {
         // These five settings have no conflict on this model, so they pass unchanged and no
         // warning is expected.
         c.max_output_tokens = 100;
         c.temperature = 0.2;
         c.top_p = 0.9;
         c.frequency_penalty = 0.5;
         c.presence_penalty = -0.5;
       }),
       R"({"max_tokens":100,"temperature":0.2,"top_p":0.9,"frequency_penalty":0.5,"presence_penalty":-0.5})", {}},
      {"reasoning model drops sampling and moves the token limit", "o3-mini",
       with([](Call& c) {
         // The limit of 1000 must appear as "max_completion_tokens" and not as "max_tokens",
         // without a warning, since it is moved rather than lost.
         c.temperature = 0.2;
         c.top_p = 0.9;
         c.max_output_tokens = 1000;
       }),
       R"({"max_completion_tokens":1000})",
       {"unsupported-setting|temperature|temperature is not supported for reasoning models|",
        "unsupported-setting|TopP|TopP is not supported for reasoning models|"}},
      {"reasoning model drops penalties", "gpt-5-mini",
       with([](Call& c) {
         // With both penalties dropped nothing else is set, so the settings come down to an empty
         // object and two warnings.
         c.frequency_penalty = 1;
         c.presence_penalty = 1;
       }),
       "{}",
       {"unsupported-setting|FrequencyPenalty|FrequencyPenalty is not supported for reasoning models|",
        "unsupported-setting|PresencePenalty|PresencePenalty is not supported for reasoning models|"}},
      {"search preview drops temperature", "gpt-4o-search-preview", with([](Call& c) { c.temperature = 1; }), "{}",
       {"unsupported-setting|temperature|temperature is not supported for the search preview models and has been "
        "removed.|"}},
      {"top-k is never sent", "gpt-4o", with([](Call& c) { c.top_k = 40; }), "{}", {"unsupported-setting|top_k||"}},
      {"log probabilities give way to top log probabilities", "gpt-4o",
       with([](Call& c) { c.provider_options = {{"openai", Options(R"({"log_probs":true,"top_log_probs":2})")}}; }),
       R"({"top_logprobs":2})", {}},
      {"every provider option in its place", "gpt-4o",
       with([](Call& c) {
         // Several options change on the way: text_verbosity is sent as "verbosity", the
         // prediction keeps its content and gains a type while "other" is dropped, and metadata
         // keeps "a":"x" but loses the number under "b". structured_outputs adds no member to this
         // request, and no warning is expected for any of this.
         c.provider_options = {{"openai", Options(R"({"logit_bias":{"50256":-100},"user":"u","parallel_tool_calls":false,
              "max_completion_tokens":9,"text_verbosity":"low","prediction":{"content":"draft","other":1},"store":true,
              "metadata":{"a":"x","b":2},"prompt_cache_key":"k","safety_identifier":"s","service_tier":"auto",
              "reasoning_effort":"minimal","structured_outputs":true})")}};
       }),
       R"({"logit_bias":{"50256":-100},"user":"u","parallel_tool_calls":false,"max_completion_tokens":9,)"
       R"("verbosity":"low","prediction":{"type":"content","content":"draft"},"store":true,"metadata":{"a":"x"},)"
       R"("prompt_cache_key":"k","safety_identifier":"s","service_tier":"auto","reasoning_effort":"minimal"})",
       {}},
      {"reasoning model drops bias and log probabilities with a message", "o1",
       with([](Call& c) { c.provider_options = {{"openai", Options(R"({"logit_bias":{"1":1},"log_probs":true})")}}; }),
       "{}",
       {"unsupported-setting|LogitBias||LogitBias is not supported for reasoning models",
        "unsupported-setting|Logprobs||Logprobs is not supported for reasoning models"}},
      {"priority on gpt-5-nano is dropped", "gpt-5-nano",
       with([](Call& c) { c.provider_options = {{"openai", Options(R"({"service_tier":"priority"})")}}; }), "{}",
       {"unsupported-setting|ServiceTier|priority processing is only available for supported models (gpt-4, gpt-5, "
        "gpt-5-mini, o3, o4-mini) and requires Enterprise access. gpt-5-nano is not supported|"}},
      {"priority on gpt-5 is kept", "gpt-5",
       with([](Call& c) { c.provider_options = {{"openai", Options(R"({"service_tier":"priority"})")}}; }),
       R"({"service_tier":"priority"})", {}},
      {"flex on gpt-4o is dropped", "gpt-4o",
       with([](Call& c) { c.provider_options = {{"openai", Options(R"({"service_tier":"flex"})")}}; }), "{}",
       {"unsupported-setting|ServiceTier|flex processing is only available for o3, o4-mini, and gpt-5 models|"}},
      {"records of other providers are not read", "gpt-4o",
       with([](Call& c) { c.provider_options = {{"google", Options(R"({"user":"u"})")}}; }), "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Model(c.model)->BuildRequest(c.call);
    ASSERT_TRUE(built) << built.error().message();
    // Text comparison makes member order part of the expectation, and a setting that should be
    // absent fails the row if it slips in.
    EXPECT_EQ(Settings(built->request), c.want_settings);
    EXPECT_THAT(Describe(built->warnings), ElementsAreArray(c.want_warnings));
    EXPECT_EQ(built->request["model"], c.model);
  }
}

// Both entry points must return the same error, and neither may reach the server.
TEST(RequestTest, BadProviderOptionsFailBeforeSending) {
  // A genuine record of the wrong type under "openai" is an error, whereas one under another
  // provider's key is ignored, as the settings table shows.
  Call wrong_type = UserCall();
  wrong_type.provider_options = {{"openai", std::make_shared<ProviderFileOptions>()}};
  Call bad_effort = UserCall();
  // The effort is a plain string, so "extreme" decodes without trouble and is refused only when
  // the request is built.
  bad_effort.provider_options = {{"openai", Options(R"({"reasoning_effort":"extreme"})")}};
  struct Case {
    Call call;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {wrong_type, "invalid argument: openai provider options should be *openai.ProviderOptions"},
           {bad_effort, "reasoning model `extreme` not supported"}}) {
    FakeServer fake;
    // A reply is scripted although none should be used, so a request sent by mistake would be
    // answered and show up in the record.
    fake.Script("POST", "/v1/chat/completions", {Reply{.body = "{}"}});
    auto model = NewChatLanguageModel(
        "openai", "o3", std::make_shared<Client>(ClientDefaults{}, std::vector<RequestOption>{WithRequestBaseURL(fake.Url("/v1"))}));
    auto generated = model->Generate(Ctx::Background(), c.call);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().message(), c.want);
    auto streamed = model->Stream(Ctx::Background(), c.call);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), c.want);
    // Checked after both calls, so a request from either one fails the case.
    EXPECT_TRUE(fake.Requests().empty());
  }
}

TEST(RequestTest, ReasoningModelRule) {
  // The id need not start with the family name: "azure-o3-mini" and "openai/gpt-oss-20b:free"
  // count as well.
  for (const char* id : {"o1", "o1-mini", "azure-o3-mini", "o4-mini", "openai/gpt-oss-20b:free", "oss-1", "gpt-5",
                         "gpt-5-mini", "gpt-5.1"})
    EXPECT_TRUE(IsReasoningModel(id)) << id;
  // The boundaries of the rule: "gpt-5-chat-latest" is excluded although "gpt-5" is not, "bo3"
  // merely contains a family name, and "openai/o3-mini" fails although "azure-o3-mini" passes.
  for (const char* id : {"gpt-5-chat-latest", "gpt-4o", "gpt-4.1", "openai/o3-mini", "bo3", "llama-3"})
    EXPECT_FALSE(IsReasoningModel(id)) << id;
}

// Covers how tools and the choice among them are written, including when either is left out of the
// request.
TEST(RequestTest, ToolsAndToolChoice) {
  Tool weather = FunctionTool{.name = "weather", .description = "", .input_schema = Json{{"type", "object"}}};
  // Has no input schema, so "parameters" must be missing rather than null; the empty description
  // of the tool above is still sent.
  Tool bare = FunctionTool{.name = "now", .description = "The time"};
  Tool search = ProviderDefinedTool{.id = "openai.web_search", .name = "web_search"};
  struct Case {
    const char* name;
    std::vector<Tool> tools;
    std::optional<ToolChoice> choice;
    const char* want_tools;
    const char* want_choice;  // "" when left out
    std::vector<std::string> want_warnings;
  };
  // A choice of "required" is sent as that word, while "now" is taken as a tool name and becomes
  // an object naming the function. The provider-defined tool is left out and reported, and without
  // tools the choice is dropped too, with no warning.
  const std::vector<Case> cases = {
      {"required", {weather}, "required",
       R"([{"type":"function","function":{"name":"weather","description":"","parameters":{"type":"object"},"strict":false}}])",
       R"("required")", {}},
      {"named tool, schema left out when absent", {bare}, "now",
       R"([{"type":"function","function":{"name":"now","description":"The time","strict":false}}])",
       R"({"type":"function","function":{"name":"now"}})", {}},
      {"provider-defined tool is reported", {bare, search}, std::nullopt,
       R"([{"type":"function","function":{"name":"now","description":"The time","strict":false}}])", "",
       {"unsupported-tool|||tool is not supported"}},
      {"no tools, no choice", {}, "required", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call = UserCall();
    call.tools = c.tools;
    call.tool_choice = c.choice;
    auto built = Model("gpt-4o")->BuildRequest(call);
    ASSERT_TRUE(built);
    // A missing member is shown as "", so it cannot be confused with one sent as null or as an
    // empty list.
    EXPECT_EQ(built->request.contains("tools") ? base::Dump(built->request["tools"]) : "", c.want_tools);
    EXPECT_EQ(built->request.contains("tool_choice") ? base::Dump(built->request["tool_choice"]) : "", c.want_choice);
    EXPECT_THAT(Describe(built->warnings), ElementsAreArray(c.want_warnings));
    for (const auto& w : built->warnings) EXPECT_TRUE(w.tool) << "the warning names the tool";
  }
}

// Strict output needs closed objects at every level, so the schema nests an object inside an array
// inside an object.
TEST(RequestTest, ObjectRequestClosesEveryObjectSchema) {
  // The array's member is itself called "items", which checks that a property name is not mistaken
  // for the schema keyword.
  auto s = schema::SchemaFromJson(Json::parse(R"({"type":"object","properties":{
      "items":{"type":"array","items":{"type":"object","properties":{"n":{"type":"integer"}}}},
      "name":{"type":"string"}}})"));
  ASSERT_TRUE(s) << s.error().message();
  // The top-k of 5 is there to show that it leaves no trace: an ordinary call would report it as
  // unsupported.
  ObjectCall call{.prompt = {NewUserMessage("list")}, .schema = *s, .top_k = 5};
  auto built = Model("gpt-4o")->BuildObjectRequest(call);
  ASSERT_TRUE(built) << built.error().message();
  // Both object schemas end with "additionalProperties":false, while the array and the plain types
  // stay as they were. The closing member comes last because it is added after the schema's own
  // members.
  EXPECT_EQ(base::Dump(built->request["response_format"]),
            R"({"type":"json_schema","json_schema":{"name":"response","description":"","schema":)"
            R"({"properties":{"items":{"items":{"properties":{"n":{"type":"integer"}},"type":"object",)"
            R"("additionalProperties":false},"type":"array"},"name":{"type":"string"}},"type":"object",)"
            R"("additionalProperties":false},"strict":true}})");
  EXPECT_TRUE(built->warnings.empty()) << "top-k is not carried into object calls";

}

// --- the provider ---

TEST(ProviderTest, NewFillsNameAndEndpointAndModelsReportTheGivenName) {
  // Nothing is sent in this test, so no server has to listen at this address.
  ClientDefaults defaults{.base_url = "http://127.0.0.1:9/v1"};
  auto plain = New(defaults, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->settings().base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ((*plain)->Name(), "openai");
  auto model = (*plain)->LanguageModel(Ctx::Background(), "gpt-4o");
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)->Provider(), "openai");
  EXPECT_EQ((*model)->Model(), "gpt-4o");

  // A given name reaches the models only: the provider still calls itself "openai", while its
  // models report "zai". The "json" mode arrives in the model's configuration as "auto".
  auto zai = New(defaults, {WithName("zai"), WithObjectMode("json")});
  ASSERT_TRUE(zai);
  EXPECT_EQ((*zai)->Name(), "openai");
  auto zai_model = (*zai)->LanguageModel(Ctx::Background(), "glm-4.6");
  EXPECT_EQ((*zai_model)->Provider(), "zai");
  // The cast gets at the configuration, which the general model interface does not offer.
  EXPECT_EQ(std::dynamic_pointer_cast<ChatLanguageModel>(*zai_model)->config().object_mode, "auto");
}

TEST(ProviderTest, ObjectModeOfTheProviderWinsOverTheModelOptions) {
  struct Case {
    std::vector<ProviderOption> options;
    const char* want;
  };
  // With no option the mode stays empty. In the last row both places set one, and the provider's
  // "tool" replaces the "text" given through the model options.
  const std::vector<Case> cases = {
      {{}, ""},
      {{WithObjectMode("tool")}, "tool"},
      {{WithObjectMode("json")}, "auto"},
      {{WithLanguageModelOptions({WithLanguageModelObjectMode("text")}), WithObjectMode("tool")}, "tool"},
  };
  for (const auto& c : cases) {
    auto provider = New(ClientDefaults{}, c.options);
    auto model = std::dynamic_pointer_cast<ChatLanguageModel>(*(*provider)->LanguageModel(Ctx::Background(), "m"));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->config().object_mode, c.want);
  }
}

// Sends one real request per mode and checks both the parsed object and the means used to ask for
// it.
TEST(ProviderTest, ObjectModeChoosesHowObjectsAreAskedFor) {
  // Holds the same object twice, as message content and as tool arguments, so one reply serves
  // whichever place the mode reads.
  const char* answer = R"({"id":"c","choices":[{"index":0,"finish_reason":"stop","message":{"content":"{\"n\":1}",
      "tool_calls":[{"id":"t","type":"function","function":{"name":"generate_object","arguments":"{\"n\":1}"}}]}}]})";
  struct Case {
    const char* mode;
    const char* want_member;  // present in the request
    const char* absent_member;
  };
  // The text row looks for "messages", which the other modes send as well, so what sets it apart
  // from the JSON mode is the missing "response_format".
  for (const auto& c : std::vector<Case>{{"json", "response_format", "tools"},
                                         {"tool", "tools", "response_format"},
                                         {"text", "messages", "response_format"}}) {
    SCOPED_TRACE(c.mode);
    FakeServer fake;
    fake.Script("POST", "/v1/chat/completions", {Reply{.body = answer}});
    auto provider = New(ClientDefaults{}, {WithBaseURL(fake.Url("/v1")), WithObjectMode(c.mode)});
    auto model = *(*provider)->LanguageModel(Ctx::Background(), "gpt-4o");
    auto s = schema::SchemaFromJson(Json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})"));
    auto result = model->GenerateObject(Ctx::Background(), ObjectCall{.prompt = {NewUserMessage("n?")}, .schema = *s});
    ASSERT_TRUE(result) << result.error().message();
    // The same object must result from all three modes, whatever the request looked like.
    EXPECT_EQ(base::Dump(result->object), R"({"n":1})");
    // Uses at(), so a missing request ends the test with an exception instead of reading past the
    // end.
    Json sent = base::ParseJson(fake.Requests().at(0).body).value();
    EXPECT_TRUE(sent.contains(c.want_member));
    EXPECT_FALSE(sent.contains(c.absent_member));
  }
}

// Sets the organisation in three places, the defaults, an explicit header and the provider's
// settings, and expects the settings to win.
TEST(ProviderTest, OrganisationAndProjectReplaceHeadersOfTheirName) {
  FakeServer fake;
  fake.Script("POST", "/v1/chat/completions", {Reply{.body = R"({"id":"c","choices":[]})"}});
  // An option is simply a callable on the settings, so a lambda can fill several fields at once.
  auto provider = New(ClientDefaults{.base_url = fake.Url("/v1"), .organization = "org-env", .project = "proj-env"},
                      {[](ProviderSettings& s) {
                         // The header name differs from the standard one in case, so the match by
                         // name has to ignore case. "X-Extra" shows that unrelated headers survive
                         // the replacement.
                         s.headers = {{"OpenAi-Organization", "org-header"}, {"X-Extra", "x"}};
                         s.organization = "org-own";
                         s.project = "proj-own";
                       }});
  ASSERT_TRUE(provider);
  auto model = *(*provider)->LanguageModel(Ctx::Background(), "gpt-4o");
  (void)model->Generate(Ctx::Background(), UserCall());
  // The result of the call was ignored, because the scripted reply has no choices and only the
  // sent headers matter.
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("OpenAI-Organization"), "org-own");
  EXPECT_EQ(requests[0].Header("OpenAI-Project"), "proj-own");
  EXPECT_EQ(requests[0].Header("X-Extra"), "x");
}

// Follows one call from the provider's options to the wire: path, headers, the prepare hook and
// the exact body.
TEST(ProviderTest, ModelsSendTheProviderEndpointKeyAndHooks) {
  FakeServer fake;
  fake.Script("POST", "/api/v1/chat/completions",
              {Reply{.body = R"({"id":"c","choices":[{"index":0,"message":{"content":"ok"},"finish_reason":"stop"}]})"}});
  // The hook captures this list by reference, so it is declared before the provider and outlives
  // it.
  std::vector<std::string> seen;
  auto provider = New(ClientDefaults{.api_key = "sk-env-never-sent"},
                      {WithBaseURL(fake.Url("/api/v1")), WithName("router"),
                       WithSDKOptions({WithRequestHeader("X-Title", "Pelto")}),
                       WithLanguageModelOptions({WithLanguageModelPrepareCallFunc(
                           [&](const orvane::LanguageModel& m, Json& request, const Call&) -> base::Result<std::vector<CallWarning>> {
                             seen.push_back(m.Provider() + "/" + m.Model());
                             // The hook edits the request in place, which lets a caller add
                             // members the library has no option for.
                             request["provider"] = Json{{"sort", "price"}};
                             return std::vector<CallWarning>{};
                           })})});
  auto model = (*provider)->LanguageModel(Ctx::Background(), "vendor/model");
  auto response = (*model)->Generate(Ctx::Background(), UserCall());
  ASSERT_TRUE(response) << response.error().message();
  // Exactly one entry: the hook ran once, and the model it received reports the given provider
  // name and the full id, slash included.
  EXPECT_THAT(seen, ElementsAre("router/vendor/model"));
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "") << "no key of the provider, and the environment's is for its own host";
  EXPECT_EQ(requests[0].Header("X-Title"), "Pelto");
  // An exact body, so order counts: "provider" stands before "messages" and "model", and a hook
  // run after those were added would fail here.
  EXPECT_EQ(requests[0].body,
            R"({"provider":{"sort":"price"},"messages":[{"role":"user","content":"hi"}],"model":"vendor/model"})");
}

}  // namespace
}  // namespace pelto::orvane::providers::openai
