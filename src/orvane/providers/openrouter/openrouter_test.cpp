/*
 * Runs the OpenRouter provider against a fake HTTP server and checks both the request body it
 * sends and the content, stream parts and usage it makes of scripted replies. Prompt conversion
 * and the JSON records are tested by direct calls, without a server. Small helpers build the
 * provider, model and call, and others flatten results into short strings so that a table row can
 * state a whole expected outcome. Each reply is scripted before the call that consumes it, and
 * SCOPED_TRACE names the table row that failed.
 */
#include "orvane/providers/openrouter/openrouter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/errors.h"
#include "testkit/fake_server.h"

namespace pelto::orvane::providers::openrouter {
namespace {

using base::Ctx;
using openai::ResponsesReasoningMetadata;
using testkit::FakeServer;
using testkit::Reply;
using testkit::SseReply;

// The base path "/api/v1" given to New plus the chat endpoint the client appends. Replies are
// scripted under this full path, so it has to change together with the URL in ProviderAt.
constexpr char kPath[] = "/api/v1/chat/completions";

// The criteria count only when a test asks for an empty model id; ModelAt's default id bypasses
// the selection.
std::shared_ptr<OpenRouterProvider> ProviderAt(const FakeServer& fake, ModelSelectionCriteria criteria = {}) {
  auto provider = New(fake.Url("/api/v1"), {WithAPIKey("or-test"), WithModelSelection(criteria)});
  EXPECT_TRUE(provider);
  return *provider;
}

// The provider is a temporary that is released on return, so the tests also rely on a model
// staying usable without the wrapper that made it.
std::shared_ptr<orvane::LanguageModel> ModelAt(const FakeServer& fake, const std::string& id = "openai/gpt-oss-20b:free") {
  auto model = ProviderAt(fake)->LanguageModel(Ctx::Background(), id);
  EXPECT_TRUE(model);
  return *model;
}

Call UserCall() { return Call{.prompt = {NewUserMessage("hi")}}; }

// The key is separate from the record's type, so a test can file a record under another provider's
// name or hand a provider a record of the wrong type.
Call WithOptions(std::string key, std::shared_ptr<ProviderOptionsData> record) {
  Call call = UserCall();
  call.provider_options[std::move(key)] = std::move(record);
  return call;
}

// Decodes from JSON instead of setting fields, so each use also checks the member names; members
// missing from the text stay unset. Inside this unnamed namespace the function hides the Options
// struct that New fills.
std::shared_ptr<ProviderOptions> Options(const char* json) {
  auto o = std::make_shared<ProviderOptions>();
  EXPECT_TRUE(o->UnmarshalJSON(json)) << json;
  return o;
}

TEST(OpenRouterProviderTest, ModelIdsAndNames) {
  FakeServer fake;
  struct Case {
    const char* name;
    ModelSelectionCriteria criteria;
    std::string id;
    std::string want;
  };
  // The last two rows depend on the compiled-in catalog: a new free model that ranks higher, or
  // one with a window of 300000 or more, would change the expected ids.
  const std::vector<Case> cases = {
      {"an id is used as given", {}, "openai/gpt-oss-20b:free", "openai/gpt-oss-20b:free"},
      {"an empty id takes the chat chain's free model",
       {.require_reasoning = true, .require_attachments = true, .min_context_window = 100000}, "",
       "nvidia/nemotron-nano-12b-v2-vl:free"},
      {"no free model qualifies: the id stays empty", {.min_context_window = 300000}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = ProviderAt(fake, c.criteria);
    EXPECT_EQ(provider->Name(), "openrouter");
    auto model = provider->LanguageModel(Ctx::Background(), c.id);
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ((*model)->Model(), c.want);
    EXPECT_EQ((*model)->Provider(), "openrouter");
    // The object mode is read from the concrete model's config. No option sets it here, so "tool"
    // is the preset from New arriving through the inner provider.
    auto chat = std::dynamic_pointer_cast<openai::ChatLanguageModel>(*model);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->config().object_mode, "tool");
  }
}

TEST(OpenRouterProviderTest, AGivenCatalogReplacesTheCompiledInOne) {
  FakeServer fake;
  // The paid model has by far the larger window, 900000 against 8192, so a choice by window alone
  // would fail this test. The catalog is declared before the provider and so destroyed after it,
  // which WithCatalog needs because it keeps only the address.
  auto catalog = DecodeCatalog(R"({"models":[{"id":"x/small:free","context_window":8192},
                                             {"id":"x/paid","context_window":900000}]})");
  auto provider = New(fake.Url("/api/v1"), {WithAPIKey("or-test"), WithCatalog(*catalog)});
  ASSERT_TRUE(provider);
  auto model = (*provider)->LanguageModel(Ctx::Background(), "");
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)->Model(), "x/small:free");
}

TEST(OpenRouterProviderTest, WithoutAnEndpointNothingIsSent) {
  // An empty URL is accepted here and for the model below; the failure appears only once a call is
  // made.
  auto provider = New("", {WithAPIKey("or-test")});
  ASSERT_TRUE(provider);
  auto model = (*provider)->LanguageModel(Ctx::Background(), "x/y:free");
  ASSERT_TRUE(model);
  auto response = (*model)->Generate(Ctx::Background(), UserCall());
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), ::testing::HasSubstr("no endpoint configured"));
}

TEST(OpenRouterRequestTest, ProviderOptionsBecomeRequestMembers) {
  // Used in two rows: under "openai", where its effort and user must leave no trace in the
  // request, and under "openrouter", where its type makes the call fail.
  auto openai_options = std::make_shared<openai::ProviderOptions>();
  openai_options->reasoning_effort = "high";
  openai_options->user = "u-openai";
  struct Case {
    const char* name;
    Call call;
    const char* want;  // the request without "messages" and "model"; null: fails unsent
    const char* want_error;
  };
  // Bodies are compared as text, so member order counts. In the reasoning row the options give
  // "effort" first, yet "exclude" is expected first, because the record is written in its own
  // field order. In the extra body row "usage" keeps its place but takes the caller's value, since
  // those entries are applied last.
  const std::vector<Case> cases = {
      {"no options ask for usage", UserCall(), R"({"usage":{"include":true}})", nullptr},
      {"usage turned off", WithOptions("openrouter", Options(R"({"include_usage":false})")),
       R"({"usage":{"include":false}})", nullptr},
      {"routing sends only the members set",
       WithOptions("openrouter", Options(R"({"provider":{"order":["a","b"],"allow_fallbacks":false}})")),
       R"({"provider":{"order":["a","b"],"allow_fallbacks":false},"usage":{"include":true}})", nullptr},
      {"reasoning", WithOptions("openrouter", Options(R"({"reasoning":{"effort":"high","exclude":true}})")),
       R"({"reasoning":{"exclude":true,"effort":"high"},"usage":{"include":true}})", nullptr},
      {"extra body replaces usage and adds members",
       WithOptions("openrouter", Options(R"({"extra_body":{"usage":{"include":"yes"},"transforms":["x"]}})")),
       R"({"usage":{"include":"yes"},"transforms":["x"]})", nullptr},
      {"plain settings", WithOptions("openrouter", Options(R"({"user":"u1","log_probs":true,
          "parallel_tool_calls":false,"logit_bias":{"42":-1}})")),
       R"({"logit_bias":{"42":-1},"logprobs":true,"user":"u1","parallel_tool_calls":false,"usage":{"include":true}})",
       nullptr},
      {"options under openai are not read", WithOptions("openai", openai_options), R"({"usage":{"include":true}})",
       nullptr},
      {"a record of another provider", WithOptions("openrouter", openai_options), nullptr,
       "invalid argument: openrouter provider options should be *openrouter.ProviderOptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the request count and Requests()[0] free of earlier rows.
    FakeServer fake;
    fake.Script("POST", kPath, {Reply{.body = R"({"id":"c","choices":[{"index":0,"message":{"content":"ok"}}]})"}});
    auto response = ModelAt(fake)->Generate(Ctx::Background(), c.call);
    if (c.want_error) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(), c.want_error);
      // The wrong record type has to be caught while the request is being prepared, so nothing may
      // have reached the server.
      EXPECT_TRUE(fake.Requests().empty());
      continue;
    }
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ(fake.Requests().size(), 1u);
    Json sent = Json::parse(fake.Requests()[0].body);
    EXPECT_EQ(sent["model"], "openai/gpt-oss-20b:free");
    // These two members are the same in every row; without them the table shows just what the
    // options changed.
    for (const char* common : {"messages", "model"}) sent.erase(common);
    EXPECT_EQ(base::Dump(sent), c.want);
  }
}

// "text|item id|summaries joined by ,|encrypted" per reasoning content.
std::vector<std::string> DescribeReasoning(const std::vector<Content>& content) {
  std::vector<std::string> out;
  for (const Content& c : content) {
    const auto* r = AsContentType<ReasoningContent>(c);
    if (r == nullptr) continue;
    std::string s = r->text;
    // Plain reasoning has no metadata and is described by its text alone, which sets it apart from
    // a record whose fields are all empty.
    if (auto m = openai::GetReasoningMetadata(r->provider_metadata)) {
      s += "|" + m->item_id + "|";
      // The comma follows every summary, so {"s1", "s2"} gives "s1,s2," and a single empty summary
      // gives ",", while no summaries give nothing.
      for (const auto& summary : m->summary) s += summary + ",";
      // The dash stands for absent encrypted content, as opposed to an empty string.
      s += "|" + m->encrypted_content.value_or("-");
    }
    out.push_back(s);
  }
  return out;
}

TEST(OpenRouterGenerateTest, ReasoningDetailsBecomeReasoningContent) {
  struct Case {
    const char* name;
    const char* message;
    std::vector<std::string> want;
  };
  // In the fourth row the encrypted detail at index 0 has an entry of its own with one empty
  // summary, hence "||,|e". The summaries at indexes 7 and 1 end up together in a second entry,
  // whose text joins them with a newline. The plain texts "p1" and "" come last, although "p1" was
  // first in the reply.
  const std::vector<Case> cases = {
      {"summary then encrypted at one index",
       R"({"content":"A","reasoning_details":[
           {"type":"reasoning.summary","summary":"Plan.","format":"openai-responses-v1","index":0},
           {"type":"reasoning.encrypted","data":"enc==","id":"rs_1","format":"openai-responses-v1","index":0}]})",
       {"Plan.|rs_1|Plan.,|enc=="}},
      {"one plain text detail", R"({"content":"A","reasoning_details":[{"type":"reasoning.text","text":"Hm.","index":0}]})",
       {"Hm."}},
      {"reasoning without details gives nothing", R"({"content":"A","reasoning":"ignored"})", {}},
      {"entries first, then plain texts; an entry without summaries has empty text",
       R"({"reasoning_details":[{"type":"reasoning.text","text":"p1"},
           {"type":"reasoning.encrypted","data":"e","format":"xai-responses-v1","index":0},
           {"type":"reasoning.summary","summary":"s1","format":"openai-responses-v1","index":7},
           {"type":"reasoning.summary","summary":"s2","format":"openai-responses-v1","index":1},
           {"type":"reasoning.text","text":"","format":"unknown"}]})",
       {"||,|e", "s1\ns2||s1,s2,|-", "p1", ""}},
      {"a message that does not decode", R"({"content":"A","reasoning_details":"bad"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    // Each row's message is spliced in as the last member of the only choice, which the trailing
    // text then closes.
    fake.Script("POST", kPath,
                {Reply{.body = std::string(R"({"id":"c","choices":[{"index":0,"finish_reason":"stop","message":)") +
                               c.message + "}]}"}});
    auto response = ModelAt(fake)->Generate(Ctx::Background(), UserCall());
    // Holds for the undecodable row too: bad reasoning details cost the reasoning, not the whole
    // call.
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(DescribeReasoning(response->content), c.want);
  }
}

TEST(OpenRouterGenerateTest, UsageAccountingIsFiled) {
  FakeServer fake;
  fake.Script("POST", kPath, {Reply{.body = R"({"id":"c","provider":"Lab","choices":[{"index":0,"message":{"content":"A"}}],
      "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cost":0.25,
               "prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":2}}})"}});
  auto response = ModelAt(fake)->Generate(Ctx::Background(), UserCall());
  ASSERT_TRUE(response) << response.error().message();
  // The detail counts are reported beside the totals and not subtracted: input stays 10 with 3
  // tokens cached, and output stays 5 with 2 spent on reasoning.
  EXPECT_EQ(response->usage, (Usage{.input_tokens = 10, .output_tokens = 5, .total_tokens = 15, .reasoning_tokens = 2,
                                    .cache_read_tokens = 3}));
  // For a whole reply the record is looked up under "openai"; the stream usage test finds its
  // record under "openrouter".
  auto metadata = ProviderEntry<ProviderMetadata>(response->provider_metadata, "openai");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->provider, R"("Lab")");
  EXPECT_EQ(metadata->usage.cost, 0.25);
}

// Wraps a delta, given as JSON text, in a chunk with a single choice.
std::string Delta(const std::string& delta) { return R"({"id":"s","choices":[{"index":0,"delta":)" + delta + "}]}"; }

// The text goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string Summary(const char* text, int index) {
  return Delta(std::string(R"({"reasoning_details":[{"type":"reasoning.summary","format":"openai-responses-v1","summary":")") +
               text + R"(","index":)" + std::to_string(index) + "}]}");
}

// Gives "type:delta|summaries|item id|encrypted", leaving out the delta when empty and the rest
// when the part has no reasoning metadata. The item id comes after the summaries here, unlike in
// DescribeReasoning. An error part ends with its message.
std::string Describe(const StreamPart& p) {
  std::string s = p.type;
  if (!p.delta.empty()) s += ":" + p.delta;
  if (auto m = openai::GetReasoningMetadata(p.provider_metadata)) {
    s += "|";
    for (const auto& summary : m->summary) s += summary + ",";
    s += "|" + m->item_id + "|" + m->encrypted_content.value_or("-");
  }
  if (p.type == kStreamError) s += ":" + p.error->message();
  return s;
}

// Returning true keeps the stream running to its end. The parts are copied, so a test can examine
// them after Run has finished.
std::vector<StreamPart> Collect(PartStream<StreamPart>& stream) {
  std::vector<StreamPart> parts;
  stream.Run([&](const StreamPart& p) {
    parts.push_back(p);
    return true;
  });
  return parts;
}

TEST(OpenRouterStreamTest, ReasoningBlocks) {
  // Closes a response-style block: it brings the item id and the encrypted data for index 0, and
  // two rows below share it.
  const std::string encrypted =
      Delta(R"({"reasoning_details":[{"type":"reasoning.encrypted","format":"openai-responses-v1","data":"E","id":"rs_9","index":0}]})");
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> want;
  };
  // In the second row "Fi" and "rst" share index 0 and grow one summary to "First"; "Second" at
  // index 1 opens another, so its delta starts with a newline. The encrypted detail then ends the
  // block before any text starts. The plain block of the first row has no such closing detail: the
  // content delta ends it, and its reasoning_end comes after that delta's text parts. A block that
  // nothing closes gets no end part, as the row with two choices shows.
  const std::vector<Case> cases = {
      {"plain details, then text",
       {Delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"One"}]})"),
        Delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"Two"}]})"), Delta(R"({"content":"A"})"),
        "[DONE]"},
       {"reasoning_start:One", "reasoning_delta:Two", "text_start", "text_delta:A", "reasoning_end", "text_end",
        "finish"}},
      {"summary pieces closed by the encrypted detail",
       {Summary("Fi", 0), Summary("rst", 0), Summary("Second", 1), encrypted, Delta(R"({"content":"A"})"), "[DONE]"},
       {"reasoning_start:Fi|Fi,||-", "reasoning_delta:rst|First,||-", "reasoning_delta:\nSecond|First,Second,||-",
        "reasoning_end|First,Second,|rs_9|E", "text_start", "text_delta:A", "text_end", "finish"}},
      {"the whole reasoning in one detail",
       {Delta(R"({"reasoning_details":[{"type":"reasoning.summary","format":"openai-responses-v1","summary":"All","data":"E","id":"rs_2","index":0}]})"),
        Delta(R"({"content":"A"})"), "[DONE]"},
       {"reasoning_start:All|All,||-", "reasoning_end|All,|rs_2|E", "text_start", "text_delta:A", "text_end",
        "finish"}},
      {"a response-style detail inside a plain block starts its record",
       {Delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"Plain"}]})"), Summary("Sum", 0), encrypted,
        "[DONE]"},
       {"reasoning_start:Plain", "reasoning_delta:\nSum|Sum,||-", "reasoning_end|Sum,|rs_9|E", "finish"}},
      {"only the first detail of the first choice counts",
       {R"({"id":"s","choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","text":"a"},{"type":"reasoning.text","text":"b"}]}},)"
        R"({"index":1,"delta":{"reasoning_details":[{"type":"reasoning.text","text":"c"}]}}]})",
        "[DONE]"},
       {"reasoning_start:a", "finish"}},
      {"a delta that does not decode ends the stream",
       {Delta(R"({"reasoning_details":{"type":"x"}})"), Delta(R"({"content":"never"})"), "[DONE]"},
       {"error:stream error: error unmarshalling delta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.Script("POST", kPath, {SseReply(c.events)});
    auto stream = ModelAt(fake)->Stream(Ctx::Background(), UserCall());
    ASSERT_TRUE(stream);
    std::vector<std::string> got;
    for (const StreamPart& p : Collect(*stream)) got.push_back(Describe(p));
    // Compares the full list, so the undecodable row also proves that neither the later content
    // nor a finish part follows the error.
    EXPECT_EQ(got, c.want);
  }
}

TEST(OpenRouterStreamTest, PartsKeepTheMetadataTheyWereHandedWith) {
  FakeServer fake;
  // All three pieces extend one open block, whose summaries go from "a" to "ab" to "ab" and "c".
  // If the parts shared one record, the first would also read "ab,c," by the time it is checked.
  fake.Script("POST", kPath, {SseReply({Summary("a", 0), Summary("b", 0), Summary("c", 1), "[DONE]"})});
  auto stream = ModelAt(fake)->Stream(Ctx::Background(), UserCall());
  ASSERT_TRUE(stream);
  std::vector<StreamPart> parts = Collect(*stream);
  // Guards the three indexes used below; parts after them do not matter here.
  ASSERT_GE(parts.size(), 3u);
  // Read after the whole stream ran: every record is as it was when its part went out.
  EXPECT_EQ(Describe(parts[0]), "reasoning_start:a|a,||-");
  EXPECT_EQ(Describe(parts[1]), "reasoning_delta:b|ab,||-");
  EXPECT_EQ(Describe(parts[2]), "reasoning_delta:\nc|ab,c,||-");
}

TEST(OpenRouterStreamTest, UsageOfTheLastChunkWithUsage) {
  // The choices are empty, so usage has to be read even from a chunk that carries no delta.
  const std::string usage =
      R"({"id":"s","provider":"Lab","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cost":0.5}})";
  const std::string zero = R"({"id":"s","choices":[],"usage":{"total_tokens":0}})";
  struct Case {
    const char* name;
    std::vector<std::string> events;
    Usage want;
    bool want_accounting;
  };
  // In the second row the zero chunk comes after real usage: both the token counts and the
  // accounting record must be gone at the end, not left over from the earlier chunk.
  const std::vector<Case> cases = {
      {"usage in the last chunk", {Delta(R"({"content":"A"})"), usage, "[DONE]"},
       Usage{.input_tokens = 10, .output_tokens = 5, .total_tokens = 15}, true},
      {"a chunk with zero tokens resets it", {usage, zero, "[DONE]"}, Usage{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.Script("POST", kPath, {SseReply(c.events)});
    auto stream = ModelAt(fake)->Stream(Ctx::Background(), UserCall());
    ASSERT_TRUE(stream);
    std::vector<StreamPart> parts = Collect(*stream);
    ASSERT_FALSE(parts.empty());
    const StreamPart& finish = parts.back();
    ASSERT_EQ(finish.type, kStreamFinish);
    EXPECT_EQ(finish.usage, c.want);
    auto accounting = ProviderEntry<ProviderMetadata>(finish.provider_metadata, "openrouter");
    // The reset row expects no record at all, so its fields are checked only when one is present.
    EXPECT_EQ(accounting != nullptr, c.want_accounting);
    if (accounting) {
      EXPECT_EQ(accounting->provider, R"("Lab")");
      EXPECT_EQ(accounting->usage.cost, 0.5);
    }
  }
}

TEST(OpenRouterPromptTest, MessagesWithReasoningDetails) {
  auto metadata = std::make_shared<ResponsesReasoningMetadata>();
  metadata->item_id = "rs_1";
  // The empty middle entry is skipped when sent, but "S2" keeps its position: the expected details
  // carry index 0 and then 2, not 1.
  metadata->summary = {"S0", "", "S2"};
  metadata->encrypted_content = "E";
  // Has neither summaries nor encrypted content, so it produces no details and the member is sent
  // as null.
  auto empty_metadata = std::make_shared<ResponsesReasoningMetadata>();
  // The record type is OpenAI's, though the row below files it under "openrouter", the provider
  // name passed to the conversion.
  auto image_options = std::make_shared<openai::ProviderFileOptions>();
  image_options->image_detail = "low";
  auto assistant = [](std::vector<MessagePart> parts) {
    return Message{.role = std::string(kRoleAssistant), .content = std::move(parts)};
  };
  struct Case {
    const char* name;
    Message message;
    const char* want;  // the converted messages
    std::vector<std::string> want_warnings;
  };
  // In the second row the later reasoning part replaces the earlier one completely: "old" is not
  // sent, and neither is the text "new", since the details are built from the metadata. The first
  // row has no text part and therefore no "content" member. A system text of blanks counts as no
  // text, which leaves an empty message list and no warning.
  const std::vector<Case> cases = {
      {"plain reasoning", assistant({ToolCallPart{.tool_call_id = "c1", .tool_name = "f", .input = "{}"},
                                     ReasoningPart{.text = "Why."}}),
       R"([{"role":"assistant",)" R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}],)"
       R"("reasoning_details":[{"type":"reasoning.text","text":"Why.","format":"unknown","index":0}]}])",
       {}},
      {"responses reasoning, the later part wins",
       assistant({ReasoningPart{.text = "old"}, TextPart{.text = "A"},
                  ReasoningPart{.text = "new", .provider_options = {{"openai", metadata}}}}),
       R"([{"role":"assistant","content":"A","reasoning_details":[)"
       R"({"type":"reasoning.summary","format":"openai-responses-v1","summary":"S0","index":0},)"
       R"({"type":"reasoning.summary","format":"openai-responses-v1","summary":"S2","index":2},)"
       R"({"id":"rs_1","type":"reasoning.encrypted","data":"E","format":"openai-responses-v1","index":0}]}])",
       {}},
      {"an empty list goes out as null",
       assistant({TextPart{.text = "A"}, ReasoningPart{.text = "x", .provider_options = {{"openai", empty_metadata}}}}),
       R"([{"role":"assistant","content":"A","reasoning_details":null}])", {}},
      {"a system message's file part is warned about",
       Message{.role = std::string(kRoleSystem), .content = {TextPart{.text = "Be brief."}, FilePart{.media_type = "image/png"}}},
       R"([{"role":"system","content":"Be brief."}])", {"system prompt can only have text content"}},
      {"a system message without text is left out silently",
       Message{.role = std::string(kRoleSystem), .content = {TextPart{.text = "  "}}}, "[]", {}},
      {"unsupported files are left out silently; image detail under openrouter",
       Message{.role = std::string(kRoleUser),
               .content = {FilePart{.data = base::Bytes{'x'}, .media_type = "image/png",
                                    .provider_options = {{"openrouter", image_options}}},
                           FilePart{.media_type = "video/mp4"}}},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,eA==","detail":"low"}}]}])",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each prompt holds a single message, so the expected array shows what that message alone
    // turns into.
    auto [messages, warnings] = LanguageModelToPrompt({c.message}, "openrouter", "m");
    EXPECT_EQ(base::Dump(messages), c.want);
    std::vector<std::string> got;
    for (const auto& w : warnings) got.push_back(w.message);
    EXPECT_EQ(got, c.want_warnings);
  }
}

TEST(OpenRouterRecordsTest, EnvelopesRoundTrip) {
  // Has to come before UnmarshalProviderData below, which finds the decoder by the "type" name in
  // the envelope.
  RegisterProviderTypes();
  auto options = Options(R"({"include_usage":false,"provider":{"sort":"price"}})");
  auto metadata = std::make_shared<ProviderMetadata>();
  // The value is itself JSON text, quotes included, so the envelope holds it escaped as "\"Lab\"".
  metadata->provider = R"("Lab")";
  metadata->usage.total_tokens = 3;
  struct Case {
    std::shared_ptr<ProviderOptionsData> record;
    const char* want;
  };
  // The options leave out unset members but do write include_usage, because false is a set value.
  // The metadata writes every member, zeros included.
  const std::vector<Case> cases = {
      {options, R"({"type":"openrouter.options","data":{"include_usage":false,"provider":{"sort":"price"}}})"},
      {metadata,
       R"({"type":"openrouter.metadata","data":{"provider":"\"Lab\"","usage":{"prompt_tokens":0,)"
       R"("prompt_tokens_details":{"cached_tokens":0},"completion_tokens":0,"completion_tokens_details":)"
       R"({"reasoning_tokens":0},"total_tokens":3,"cost":0,"cost_details":{"upstream_inference_cost":0,)"
       R"("upstream_inference_prompt_cost":0,"upstream_inference_completions_cost":0}}}})"},
  };
  for (const auto& c : cases) {
    auto text = c.record->MarshalJSON();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = UnmarshalProviderData(*text);
    ASSERT_TRUE(back) << back.error().message();
    // Encoding the decoded record again and comparing the text covers all its fields without
    // needing the concrete type.
    EXPECT_EQ(*(*back)->MarshalJSON(), c.want);
  }
  EXPECT_FALSE(options->UnmarshalJSON(R"({"include_usage":"no"})"));
  // Compares an optional with false, so it would also fail if the bad read had cleared the value.
  EXPECT_EQ(options->include_usage, false) << "a failed read keeps the record";
}

}  // namespace
}  // namespace pelto::orvane::providers::openrouter
