/*
 * Tests the compat provider mostly from the outside: a model built by New talks to a scripted fake
 * server, and the tests compare the request it sent or the content and stream parts it produced.
 * ModelAt builds the model, CallWith and CompatOptions build the input, and Describe and Collect
 * turn a stream into short strings that can be compared as one list. Prompt conversion and the
 * JSON form of the options are tested by direct calls, without a server. Most checks compare whole
 * sequences or whole JSON texts, so an extra, missing or reordered item fails them.
 */
#include "orvane/providers/openaicompat/openaicompat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/errors.h"
#include "testkit/fake_server.h"

namespace pelto::orvane::providers::openaicompat {
namespace {

using base::Ctx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::FakeServer;
using testkit::Reply;
using testkit::SseReply;

// The base URL in ModelAt ends in "/v1" and the client adds the rest, so the two must change
// together or the scripted replies are not found.
constexpr char kPath[] = "/v1/chat/completions";

// The extra options go after the base URL and key, so a test can add to or replace what is set
// here. EXPECT_TRUE is used because the ASSERT macros only work in functions that return void.
std::shared_ptr<orvane::LanguageModel> ModelAt(const FakeServer& fake, std::vector<Option> extra = {}) {
  std::vector<Option> options{WithBaseURL(fake.Url("/v1")), WithAPIKey("zk-test")};
  options.insert(options.end(), extra.begin(), extra.end());
  auto provider = New(openai::ClientDefaults{}, std::move(options));
  EXPECT_TRUE(provider);
  auto model = (*provider)->LanguageModel(Ctx::Background(), "glm-4.7");
  EXPECT_TRUE(model);
  return *model;
}

// With a null record the call carries no provider options and the key is unused. The key is chosen
// apart from the record's type, which lets a test file a record under the wrong provider.
Call CallWith(std::shared_ptr<ProviderOptionsData> record, const std::string& key) {
  Call call{.prompt = {NewUserMessage("hi")}};
  if (record) call.provider_options[key] = std::move(record);
  return call;
}

// The effort comes first here, although the struct declares user first. Both parameters have the
// same type, so swapped arguments would still compile.
std::shared_ptr<ProviderOptions> CompatOptions(std::optional<std::string> effort, std::optional<std::string> user) {
  auto o = std::make_shared<ProviderOptions>();
  o->reasoning_effort = std::move(effort);
  o->user = std::move(user);
  return o;
}

// Gives forms such as "reasoning_delta:Think@0", "text_delta:Answer" and "tool_call:now". Only
// reasoning parts show their id, since that is the id StreamExtraFunc picks; other parts not named
// here shrink to their type. The error is read only for error parts.
std::string Describe(const StreamPart& p) {
  std::string s = p.type;
  if (p.type == kStreamTextDelta || p.type == kStreamReasoningDelta) s += ":" + p.delta;
  if (p.type == kStreamReasoningStart || p.type == kStreamReasoningDelta || p.type == kStreamReasoningEnd)
    s += "@" + p.id;
  if (p.type == kStreamToolCall) s += ":" + p.tool_call_name;
  if (p.type == kStreamError) s += ":" + p.error->message();
  return s;
}

// The callback always returns true, so the stream runs until it ends by itself and the list holds
// every part.
std::vector<std::string> Collect(PartStream<StreamPart>& stream) {
  std::vector<std::string> out;
  stream.Run([&](const StreamPart& p) {
    out.push_back(Describe(p));
    return true;
  });
  return out;
}

// The provider's own name stays "openai" in both cases, while the models report the configured
// one. The second case shows that a caller's WithName beats the default that New puts first in the
// list.
TEST(CompatProviderTest, NameModeAndHooks) {
  auto plain = New(openai::ClientDefaults{}, std::vector<Option>{});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Name(), "openai");
  auto named = New(openai::ClientDefaults{}, std::vector<Option>{WithName("zai")});
  ASSERT_TRUE(named);
  const std::vector<std::pair<std::shared_ptr<openai::OpenAIProvider>, std::string>> cases = {
      {*plain, "openai-compat"}, {*named, "zai"}};
  for (const auto& [provider, want] : cases) {
    auto model = provider->LanguageModel(Ctx::Background(), "glm-4.7");
    ASSERT_TRUE(model);
    EXPECT_EQ((*model)->Provider(), want);
    // The object mode is read from the config of the concrete chat model, hence the cast. No
    // option sets a mode here, so "tool" comes from the default in New.
    auto chat = std::dynamic_pointer_cast<openai::ChatLanguageModel>(*model);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->config().object_mode, "tool");
  }
}

TEST(CompatRequestTest, ProviderOptionsBecomeRequestMembers) {
  // One record serves two cases: filed under "openai" it has no effect on the request, and filed
  // under "openai-compat" it fails the type check in PrepareCallFunc.
  auto openai_options = std::make_shared<openai::ProviderOptions>();
  openai_options->user = "u-openai";
  openai_options->log_probs = true;
  openai_options->reasoning_effort = "high";
  struct Case {
    const char* name;
    Call call;
    const char* want_members;  // null: the call fails before sending
    const char* want_error;
  };
  const std::vector<Case> cases = {
      {"no options", CallWith(nullptr, ""), "{}", nullptr},
      {"minimal effort and a user", CallWith(CompatOptions("minimal", "u1"), "openai-compat"),
       R"({"reasoning_effort":"minimal","user":"u1"})", nullptr},
      {"each accepted effort", CallWith(CompatOptions("medium", std::nullopt), "openai-compat"),
       R"({"reasoning_effort":"medium"})", nullptr},
      {"options under openai are not read", CallWith(openai_options, "openai"), "{}", nullptr},
      {"unknown effort", CallWith(CompatOptions("extreme", "u1"), "openai-compat"), nullptr,
       "reasoning model `extreme` not supported"},
      {"empty effort", CallWith(CompatOptions("", std::nullopt), "openai-compat"), nullptr,
       "reasoning model `` not supported"},
      {"a record of another provider", CallWith(openai_options, "openai-compat"), nullptr,
       "invalid argument: openai-compat provider options should be *openaicompat.ProviderOptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps the request count and the recorded body free of earlier
    // cases.
    FakeServer fake;
    fake.Script("POST", kPath, {Reply{.body = R"({"id":"c","choices":[{"index":0,"message":{"content":"ok"}}]})"}});
    auto response = ModelAt(fake)->Generate(Ctx::Background(), c.call);
    if (c.want_error) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(), c.want_error);
      EXPECT_TRUE(fake.Requests().empty()) << "nothing is sent";
      // A failed call has no value to look at, so the checks on the sent request are skipped.
      continue;
    }
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ(fake.Requests().size(), 1u);
    Json sent = Json::parse(fake.Requests()[0].body);
    // These two members are in every request; with them gone, the rest must match exactly, so an
    // unexpected member such as log-probability settings would show up. The texts are compared, so
    // the order in which members are added counts as well.
    for (const char* common : {"messages", "model"}) sent.erase(common);
    EXPECT_EQ(base::Dump(sent), c.want_members);
  }
}

// Fixes the order of blocks in a full reply: text, then reasoning, then tool calls. Empty text or
// empty reasoning gives no block, and reasoning of the wrong JSON type is left out without failing
// the call.
TEST(CompatGenerateTest, ReasoningContentFollowsTheText) {
  struct Case {
    const char* message;
    std::vector<std::string> want;  // "kind:text"
  };
  const std::vector<Case> cases = {
      {R"({"content":"Hi","reasoning_content":"Greeting."})", {"text:Hi", "reasoning:Greeting."}},
      {R"({"content":"Hi","reasoning_content":""})", {"text:Hi"}},
      {R"({"content":"Hi"})", {"text:Hi"}},
      {R"({"content":"Hi","reasoning_content":{"not":"text"}})", {"text:Hi"}},
      {R"({"content":"","reasoning_content":"Call it.","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"now","arguments":"{}"}}]})",
       {"reasoning:Call it.", "tool-call:now"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeServer fake;
    fake.Script("POST", kPath,
                {Reply{.body = std::string(R"({"id":"c","choices":[{"index":0,"finish_reason":"stop","message":)") +
                               c.message + "}]}"}});
    auto response = ModelAt(fake)->Generate(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
    ASSERT_TRUE(response) << response.error().message();
    // Blocks are flattened in reply order, so the comparison checks their order as well as their
    // text.
    std::vector<std::string> got;
    for (const Content& content : response->content) {
      if (const auto* t = AsContentType<TextContent>(content)) got.push_back("text:" + t->text);
      if (const auto* r = AsContentType<ReasoningContent>(content)) {
        got.push_back("reasoning:" + r->text);
        EXPECT_TRUE(r->provider_metadata.empty());
      }
      if (const auto* tc = AsContentType<ToolCallContent>(content)) got.push_back("tool-call:" + tc->tool_name);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The single choice sits at position 0 of the array, which is why reasoning parts built from these
// events end in "@0".
std::string Delta(const std::string& delta) {
  return R"({"id":"s","choices":[{"index":0,"delta":)" + delta + "}]}";
}

// The model's own text and tool parts for a chunk come before those of StreamExtraFunc. So
// "Answer" appears ahead of the reasoning_end it causes, and in the second case "A" appears ahead
// of "Hm". There the first delta returns right after sending "Hm", and only "B" in the next delta
// closes the reasoning.
TEST(CompatStreamTest, ReasoningBlocksAroundTheAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> want;
  };
  // An empty delta has no reasoning, text or tool call, so the hook sends nothing for it.
  const std::string finish = R"({"id":"s","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  const std::vector<Case> cases = {
      {"reasoning, reasoning, then text",
       {Delta(R"({"role":"assistant","reasoning_content":"Think"})"), Delta(R"({"reasoning_content":"ing."})"),
        Delta(R"({"content":"Answer"})"), finish, "[DONE]"},
       {"reasoning_start@0", "reasoning_delta:Think@0", "reasoning_delta:ing.@0", "text_start", "text_delta:Answer",
        "reasoning_end@0", "text_end", "finish"}},
      {"reasoning and text in one delta leave reasoning open",
       {Delta(R"({"reasoning_content":"Hm","content":"A"})"), Delta(R"({"content":"B"})"), finish, "[DONE]"},
       {"text_start", "text_delta:A", "reasoning_start@0", "reasoning_delta:Hm@0", "text_delta:B", "reasoning_end@0",
        "text_end", "finish"}},
      {"a tool call closes reasoning",
       {Delta(R"({"reasoning_content":"Use a tool."})"),
        Delta(R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"now","arguments":"{}"}}]})"),
        "[DONE]"},
       {"reasoning_start@0", "reasoning_delta:Use a tool.@0", "tool_input_start", "tool_input_delta",
        "tool_input_end", "tool_call:now", "reasoning_end@0", "finish"}},
      {"the second choice's reasoning has id 1",
       {R"({"id":"s","choices":[{"index":0,"delta":{"content":"x"}},{"index":1,"delta":{"reasoning_content":"r"}}]})",
        "[DONE]"},
       {"text_start", "text_delta:x", "reasoning_start@1", "reasoning_delta:r@1", "text_end", "finish"}},
      {"a stream that ends while reasoning gets no reasoning_end",
       {Delta(R"({"reasoning_content":"Still thinking"})"), "[DONE]"},
       {"reasoning_start@0", "reasoning_delta:Still thinking@0", "finish"}},
      {"a delta that does not decode ends the stream",
       {Delta(R"({"reasoning_content":"a"})"), Delta(R"({"reasoning_content":7})"), Delta(R"({"content":"never"})"),
        "[DONE]"},
       {"reasoning_start@0", "reasoning_delta:a@0",
        "error:stream error: error unmarshalling delta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.Script("POST", kPath, {SseReply(c.events)});
    auto stream = ModelAt(fake)->Stream(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
    ASSERT_TRUE(stream);
    EXPECT_EQ(Collect(*stream), c.want);
  }
}

// Each piece is 40 bytes and the cap is 60. The first passes; the second would bring the total to
// 80, so an error takes the place of its delta and the text after it is not reached.
TEST(CompatStreamTest, ReasoningCountsTowardsTheReplyCap) {
  FakeServer fake;
  const std::string piece(40, 'r');
  fake.Script("POST", kPath,
              {SseReply({Delta(R"({"reasoning_content":")" + piece + R"("})"),
                         Delta(R"({"reasoning_content":")" + piece + R"("})"), Delta(R"({"content":"never"})"),
                         "[DONE]"})});
  // Any callable that takes Options& is an Option, so the test fills sdk_options directly; New
  // later wraps that list for the client.
  auto stream = ModelAt(fake, {[](Options& o) { o.sdk_options.push_back(openai::WithRequestMaxReplyBytes(60)); }})
                    ->Stream(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
  ASSERT_TRUE(stream);
  EXPECT_THAT(Collect(*stream),
              ElementsAre("reasoning_start@0", "reasoning_delta:" + piece + "@0",
                          "error:model reply too large: more than 60 bytes of text, reasoning and tool arguments"));
}

// The consumer refuses the very first part. StreamExtraFunc must then return before sending the
// delta, otherwise "reasoning_delta:a@0" would be recorded as well.
TEST(CompatStreamTest, DecliningTheReasoningStartEndsTheStream) {
  FakeServer fake;
  fake.Script("POST", kPath, {SseReply({Delta(R"({"reasoning_content":"a"})"), "[DONE]"})});
  auto stream = ModelAt(fake)->Stream(Ctx::Background(), Call{.prompt = {NewUserMessage("hi")}});
  ASSERT_TRUE(stream);
  std::vector<std::string> got;
  stream->Run([&](const StreamPart& p) {
    got.push_back(Describe(p));
    return false;
  });
  EXPECT_THAT(got, ElementsAre("reasoning_start@0"));
}

// Covers the three ways an assistant message goes back: with the last of several reasoning parts,
// without the member because the last part is empty, and as a lone text that skips the search.
TEST(CompatPromptTest, AssistantReasoningGoesBackAsReasoningContent) {
  Message multi{.role = std::string(kRoleAssistant),
                .content = {ReasoningPart{.text = "first thought"}, ReasoningPart{.text = "second thought"},
                            TextPart{.text = "Let me look."},
                            ToolCallPart{.tool_call_id = "c1", .tool_name = "search", .input = R"({"q":"x"})"}}};
  // The empty part at the end overwrites "kept?" in the loop, so the converted message has no
  // reasoning_content at all.
  Message emptied{.role = std::string(kRoleAssistant),
                  .content = {ReasoningPart{.text = "kept?"}, TextPart{.text = "A"}, ReasoningPart{.text = ""}}};
  Message single{.role = std::string(kRoleAssistant), .content = {TextPart{.text = "Plain."}}};
  auto [messages, warnings] = ToPromptFunc({NewSystemMessage("Be brief."), NewUserMessage("hi"), multi, emptied, single},
                                           "zai", "glm-4.7");
  EXPECT_TRUE(warnings.empty());
  // The expected text also fixes member order: reasoning_content stands last because it is added
  // after the message has been converted.
  EXPECT_EQ(base::Dump(messages),
            R"([{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":"Let me look.","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"search","arguments":"{\"q\":\"x\"}"}}],"reasoning_content":"second thought"},)"
            R"({"role":"assistant","content":"A"},{"role":"assistant","content":"Plain."}])");
}

TEST(CompatRecordsTest, OptionsRoundTripThroughTheirEnvelope) {
  // Must come before UnmarshalProviderData, which picks the decoder by the "type" member of the
  // envelope.
  RegisterProviderTypes();
  auto options = CompatOptions("low", std::nullopt);
  auto text = options->MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"openai-compat.options","data":{"user":null,"reasoning_effort":"low"}})");
  auto back = UnmarshalProviderData(*text);
  ASSERT_TRUE(back) << back.error().message();
  // The decoded record comes back as the general type; the cast proves that the registered decoder
  // built a ProviderOptions.
  auto typed = std::dynamic_pointer_cast<ProviderOptions>(*back);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->reasoning_effort, "low");
  EXPECT_FALSE(typed->user);

  // UnmarshalJSON takes the bare members, without the type and data envelope. The number 5 is no
  // valid user, so the read fails.
  EXPECT_FALSE(typed->UnmarshalJSON(R"({"user":5})"));
  EXPECT_EQ(typed->reasoning_effort, "low") << "a failed read keeps the record";
  // The text has no reasoning_effort, so the earlier "low" must be cleared, not merged into the
  // result.
  ASSERT_TRUE(typed->UnmarshalJSON(R"({"user":"u2"})"));
  EXPECT_EQ(typed->user, "u2");
  EXPECT_FALSE(typed->reasoning_effort) << "a successful read replaces every field";
}

}  // namespace
}  // namespace pelto::orvane::providers::openaicompat
