/*
 * Tests the Google client and the provider built on it against FakeServer, which answers from
 * scripted replies and records the requests it receives. The client tests check both directions:
 * the path, headers and body that leave, and the JSON, stream events or APIError that come back.
 * Others check which configurations are refused and where the Gemini endpoint comes from. The
 * provider tests cover option order, names, Vertex AI without authentication, and the JSON form of
 * the provider's records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builtin/settings.h"
#include "orvane/errors.h"
#include "orvane/providers/google/client.h"
#include "orvane/providers/google/provider.h"
#include "testkit/fake_server.h"

namespace pelto::orvane::providers::google {
namespace {

using base::Ctx;
using ::testing::HasSubstr;
using testkit::FakeServer;
using testkit::Reply;

constexpr char kGenerate[] = "/v1beta/models/gemini-2.5-flash-lite:generateContent";
constexpr char kStream[] = "/v1beta/models/gemini-2.5-flash-lite:streamGenerateContent";

// Settings naming `url` as the Gemini endpoint ("gemini_base_url").
std::shared_ptr<const builtin::Settings> GeminiEndpoint(const std::string& url) {
  return std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(Json{{"gemini_base_url", url}}));
}

// Replaces whatever HTTP options `config` holds with the fake server's address. The trailing "/"
// is deliberate input: the scripted paths match only if the client trims it. The check is EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<const Client> ClientAt(const FakeServer& fake, ClientConfig config = {.api_key = "g-key"}) {
  config.http_options = HTTPOptions{.base_url = fake.Url("/")};
  auto client = Client::New(Ctx::Background(), std::move(config));
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return *client;
}

TEST(GoogleClient, KeyTravelsInItsHeaderOnlyAndTheRequestKeepsTheServiceLayout) {
  FakeServer fake;
  fake.Script("POST", kGenerate, {Reply{.body = R"({"candidates":[]})"}});
  // Sets every optional member, so that BuildRequest takes each of its branches.
  GenerateContentConfig config{.system_instruction = Json{{"parts", {{{"text", "be brief"}}}}},
                               .generation_config = Json{{"temperature", 0.5}},
                               .tools = Json::array({Json{{"functionDeclarations", Json::array()}}}),
                               .tool_config = Json{{"functionCallingConfig", {{"mode", "AUTO"}}}},
                               .safety_settings = Json::array({Json{{"category", "C"}, {"threshold", "T"}}}),
                               .cached_content = "cachedContents/1"};
  // The client returned by ClientAt is a temporary; the chat's shared pointer keeps it alive for
  // the call below.
  auto chat = ClientAt(fake)->CreateChat("gemini-2.5-flash-lite", config,
                                         Json::array({Json{{"role", "model"}, {"parts", {{{"text", "earlier"}}}}}}));
  ASSERT_TRUE(chat->SendMessage(Ctx::Background(), Json::array({Json{{"text", "hi"}}})).has_value());

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("x-goog-api-key"), "g-key");
  // With no credentials configured, the key header is the only authentication sent. The empty
  // query shows that the key is not in the URL and that "alt=sse" is kept for streams.
  EXPECT_EQ(requests[0].Header("Authorization"), "");
  EXPECT_EQ(requests[0].query, "");
  auto body = base::ParseJson(requests[0].body);
  ASSERT_TRUE(body.has_value());
  // The history's turn comes before the new user turn, and the members stand in the order in which
  // BuildRequest adds them.
  EXPECT_EQ(*body, Json::parse(R"({
    "contents":[{"role":"model","parts":[{"text":"earlier"}]},{"role":"user","parts":[{"text":"hi"}]}],
    "systemInstruction":{"parts":[{"text":"be brief"}]},
    "tools":[{"functionDeclarations":[]}],
    "toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},
    "safetySettings":[{"category":"C","threshold":"T"}],
    "cachedContent":"cachedContents/1",
    "generationConfig":{"temperature":0.5}})"));
}

TEST(GoogleClient, ErrorAnswersCarryCodeMessageAndStatus) {
  FakeServer fake;
  // The replies are used in order, one per call. The first takes the path of a JSON error object;
  // the second is plain text, which becomes the message and leaves the status empty.
  fake.Script("POST", kGenerate,
              {Reply{.status = 429,
                     .body = R"({"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}})"},
               Reply{.status = 502, .content_type = "text/plain", .body = "bad gateway"}});
  auto client = ClientAt(fake);
  struct Case {
    int code;
    std::string message;
    std::string status;
  };
  for (const Case& want : {Case{429, "Quota exceeded", "RESOURCE_EXHAUSTED"}, Case{502, "bad gateway", ""}}) {
    auto got = client->GenerateContent(Ctx::Background(), "gemini-2.5-flash-lite", Json::object());
    ASSERT_FALSE(got.has_value());
    const APIError* api = got.error().As<APIError>();
    ASSERT_NE(api, nullptr) << got.error().message();
    EXPECT_EQ(api->code, want.code);
    EXPECT_EQ(api->message, want.message);
    EXPECT_EQ(api->status, want.status);
    // Error texts tend to end up in logs, so the key must not appear in them.
    EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("g-key")));
  }
}

TEST(GoogleClient, StreamsServerSentResponsesAndFailsOnAnErrorEvent) {
  FakeServer fake;
  fake.Script("POST", kStream,
              {testkit::SseReply({R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})",
                                  R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})"})});
  auto client = ClientAt(fake);
  auto stream = client->StreamGenerateContent(Ctx::Background(), "gemini-2.5-flash-lite", Json::object());
  // Opening succeeds although an error follows, because the failure is inside the body and shows
  // only when Next reaches it.
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto first = stream->Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((**first)["candidates"][0]["content"]["parts"][0]["text"], "a");
  auto second = stream->Next();
  ASSERT_FALSE(second.has_value());
  ASSERT_NE(second.error().As<APIError>(), nullptr);
  // The code comes from the event itself: Next passes 0 as the HTTP status, so MakeAPIError takes
  // the 500 from the body.
  EXPECT_EQ(second.error().As<APIError>()->code, 500);
  EXPECT_EQ(fake.Requests()[0].query, "alt=sse");
}

TEST(GoogleClient, ModelIdCannotLeaveItsPathSegment) {
  FakeServer fake;
  // Unescaped, "a/../b" would be collapsed to "/v1beta/models/b" before it left the client;
  // the server decodes the escaped segment back into the id.
  fake.Script("POST", "/v1beta/models/a/../b:generateContent", {Reply{.body = "{}"}});
  auto client = ClientAt(fake);
  EXPECT_TRUE(client->GenerateContent(Ctx::Background(), "a/../b", Json::object()).has_value());
  // ".." has no character that would be escaped, so it is refused outright and no request is made.
  EXPECT_FALSE(client->GenerateContent(Ctx::Background(), "..", Json::object()).has_value());
}

TEST(GoogleClient, ConfigurationsThatCannotAuthenticateAreRefused) {
  struct Case {
    const char* name;
    ClientConfig config;
  };
  // Each Vertex AI row supplies what the row before it lacked, so it gets past the earlier check
  // and fails at the one it names.
  const Case cases[] = {
      {"gemini without key", ClientConfig{}},
      {"vertex without location", ClientConfig{.backend = Backend::kVertexAI, .project = "p"}},
      {"vertex without credentials", ClientConfig{.backend = Backend::kVertexAI, .project = "p", .location = "l"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Client::New(Ctx::Background(), c.config).has_value()) << c.name;
  EXPECT_FALSE(FindDefaultCredentials(Ctx::Background(), ClientConfig{}).has_value());
}

// The Gemini endpoint is configuration, not code: the caller's base URL, else the setting,
// else no client at all (the key must never go to a host nobody chose).
TEST(GoogleClient, GeminiEndpointComesFromTheCallerOrTheSetting) {
  // Two servers, so that a request sent to the wrong endpoint shows up in the other one's count.
  FakeServer by_setting;
  FakeServer by_caller;
  by_setting.Script("POST", kGenerate, {Reply{.body = R"({"candidates":[]})"}});
  by_caller.Script("POST", kGenerate, {Reply{.body = R"({"candidates":[]})"}});
  struct Case {
    const char* name;
    std::string setting;
    std::string caller_base;
    const FakeServer* reached;  // null: creation fails
  };
  const Case cases[] = {
      {"setting only", by_setting.Url("/"), "", &by_setting},
      {"caller wins over setting", by_setting.Url("/"), by_caller.Url(""), &by_caller},
      {"caller without setting", "", by_caller.Url(""), &by_caller},
      {"neither", "", "", nullptr},
  };
  for (const auto& c : cases) {
    ClientConfig config{.api_key = "g-key", .settings = GeminiEndpoint(c.setting)};
    // Without a caller's URL the options stay unset, which also makes Client::New create them
    // before it fills in the setting.
    if (!c.caller_base.empty()) config.http_options = HTTPOptions{.base_url = c.caller_base};
    auto client = Client::New(Ctx::Background(), std::move(config));
    if (c.reached == nullptr) {
      ASSERT_FALSE(client.has_value()) << c.name;
      // The message has to name the setting, so that the user learns what to configure.
      EXPECT_THAT(client.error().message(), HasSubstr("gemini_base_url")) << c.name;
      continue;
    }
    ASSERT_TRUE(client.has_value()) << c.name << ": " << client.error().message();
    // `by_caller` serves two of the cases, so the growth is checked and not the total.
    size_t before = c.reached->Requests().size();
    EXPECT_TRUE((*client)->GenerateContent(Ctx::Background(), "gemini-2.5-flash-lite", Json::object()).has_value())
        << c.name;
    EXPECT_EQ(c.reached->Requests().size(), before + 1) << c.name;
  }
  // One request by the setting and two by the caller make 3; a request that also reached the other
  // server would raise the sum.
  EXPECT_EQ(by_setting.Requests().size() + by_caller.Requests().size(), 3u);
}

// --- the provider ---

TEST(GoogleProvider, DefaultsNamesAndOptionOrder) {
  // This test only builds models and reads their properties; it makes no Generate call, so nothing
  // has to answer at this address.
  const auto endpoint = GeminiEndpoint("http://127.0.0.1:9/");
  auto plain = New({WithGeminiAPIKey("k"), WithSettings(endpoint)});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->Name(), "google");
  auto model = (*plain)->LanguageModel(Ctx::Background(), "gemini-2.5-flash-lite");
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_EQ((*model)->Provider(), "google");
  EXPECT_EQ((*model)->Model(), "gemini-2.5-flash-lite");
  EXPECT_EQ(std::dynamic_pointer_cast<GoogleLanguageModel>(*model)->object_mode(), "auto");

  auto empty = New();
  // The provider keeps the backend as unspecified; it is Client::New that reads this as the Gemini
  // API.
  EXPECT_EQ((*empty)->options().backend, Backend::kUnspecified);

  // WithName changes what the models report as their provider, while the provider's own name stays
  // "google".
  auto named = New({WithName("gemini-link"), WithGeminiAPIKey("k"), WithSettings(endpoint)});
  EXPECT_EQ((*named)->Name(), "google");
  EXPECT_EQ((*(*named)->LanguageModel(Ctx::Background(), "m"))->Provider(), "gemini-link");

  // Options apply in order and the last backend wins. Choosing the Gemini API also clears the
  // project and location that WithVertexAI had set.
  auto switched = New({WithVertexAI("proj", "loc"), WithGeminiAPIKey("k")});
  EXPECT_EQ((*switched)->options().backend, Backend::kGeminiAPI);
  EXPECT_EQ((*switched)->options().project, "");
  EXPECT_EQ((*switched)->options().location, "");
}

TEST(GoogleProvider, VertexNeedsProjectAndLocationBeforeAnyLookup) {
  auto p = New({WithVertexAI("proj", "")});
  auto model = (*p)->LanguageModel(Ctx::Background(), "m");
  ASSERT_FALSE(model.has_value());
  // The text differs from the one Client::New gives for the same gap, which shows that the
  // provider checks first.
  EXPECT_EQ(model.error().message(), "project and location must be provided for Vertex AI backend");

  // Without skip-auth the machine's credentials would be needed; this client never reads them.
  auto lookup = (*New({WithVertexAI("proj", "loc")}))->LanguageModel(Ctx::Background(), "m");
  ASSERT_FALSE(lookup.has_value());
  // This wording comes from FindDefaultCredentials, so the call got past the project and location
  // check and failed at the lookup.
  EXPECT_THAT(lookup.error().message(), HasSubstr("application-default credentials"));
}

TEST(GoogleProvider, SkipAuthOnVertexSendsThePlaceholderTokenAndCanonicalHeaders) {
  FakeServer fake;
  const std::string path = "/v1beta1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.5-pro:generateContent";
  fake.Script("POST", path, {Reply{.body = R"({"candidates":[{"content":{"parts":[{"text":"ok"}]},"finishReason":"STOP"}]})"}});
  // The base URL replaces only the host; the project, location and publisher parts of the path are
  // still built by the client.
  auto p = New({WithVertexAI("proj", "us-central1"), WithSkipAuth(true), WithBaseURL(fake.Url()),
                WithHeaders({{"x-custom-trace", "t1"}})});
  auto model = (*p)->LanguageModel(Ctx::Background(), "gemini-2.5-pro");
  ASSERT_TRUE(model.has_value()) << model.error().message();
  auto r = (*model)->Generate(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto req = fake.Requests().at(0);
  // Skipping authentication still sends a bearer token, because Client::New refuses Vertex AI
  // without a token source.
  EXPECT_EQ(req.Header("Authorization"), "Bearer blank-grant");
  EXPECT_EQ(req.Header("X-Custom-Trace"), "t1");
  // Each part between dashes gets a capital first letter and small letters after it, whatever the
  // case of the input.
  EXPECT_EQ(CanonicalHeaderName("x-goog-USER-project"), "X-Goog-User-Project");
}

TEST(GoogleProvider, RecordsWriteEnvelopesAndReadBack) {
  // Needed for the decoding below; writing an envelope uses only the record's own key and does not
  // consult the registry.
  RegisterProviderTypes();
  ReasoningMetadata meta;
  meta.signature = "c2ln";
  // Unset fields are written too, here as an empty "tool_id", so the envelope has the same members
  // for each record of this type.
  EXPECT_EQ(*meta.MarshalJSON(), R"({"type":"google.reasoning_metadata","data":{"signature":"c2ln","tool_id":""}})");

  // Inside this namespace the name means Google's own record, which hides the map type of the same
  // name in pelto::orvane.
  ProviderOptions options;
  EXPECT_EQ(*options.MarshalJSON(),
            R"({"type":"google.options","data":{"thinking_config":null,"cached_content":"","safety_settings":[]}})");

  // "cached_content" is left out on purpose: a missing member is accepted. The budget of 0 must
  // come back as a value inside a present thinking_config.
  auto decoded = UnmarshalProviderData(
      R"({"type":"google.options","data":{"thinking_config":{"thinking_budget":0,"include_thoughts":true},"safety_settings":[{"category":"c","threshold":"t"}]}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  auto typed = std::dynamic_pointer_cast<ProviderOptions>(*decoded);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->thinking_config->thinking_budget, 0);
  EXPECT_EQ(typed->safety_settings.at(0).threshold, "t");
  // A known type with a field of the wrong kind, a number where a string belongs, fails as a whole
  // instead of giving a partly filled record.
  EXPECT_FALSE(UnmarshalProviderData(R"({"type":"google.reasoning_metadata","data":{"signature":5}})").has_value());
}

}  // namespace
}  // namespace pelto::orvane::providers::google
