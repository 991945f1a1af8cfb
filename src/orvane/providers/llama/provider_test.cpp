/*
 * Exercises the local chat provider at three depths: the text steps of a call on their own, single
 * models over a linked runtime, and a whole agent run with a tool. The runtime tests use scripted
 * models, whose answer is a fixed list of pieces, so content, finish reason and token counts can
 * be compared exactly. The fixture gives such a test its own home folder; the model file is
 * written there, the runtime linked and the library initialised before a provider is asked for a
 * model. Provider and test share one service, which lets a test load, empty or inspect the chat
 * slot behind the provider's back.
 */
#include "orvane/providers/llama/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "orvane/agent.h"
#include "orvane/llamalib/template/template.h"
#include "orvane/llamalib/testing/models.h"
#include "orvane/tools/tool_calls.h"
#include "orvane/tools/typed_tool.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::providers::llama {
namespace {

namespace fs = std::filesystem;
namespace t = llamalib::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The runtime's home with nothing to download; the runtime itself is linked in by the
// tests that need it.
class HomeInstaller final : public llamalib::Installer {
 public:
  // These two folders must stay the same as the ones the fixture uses: Models() writes model files
  // to the second, and NewRuntime links the library into the first.
  explicit HomeInstaller(const fs::path& home) : bin_(home / ".llama-cpp" / "bin"), models_(home / ".llama-cpp" / "models") {}
  std::string GetLibraryPath() const override { return bin_.string(); }
  std::string GetModelsDirectory() const override { return models_.string(); }
  // The presence of this one file decides whether the runtime counts as installed.
  // NewRuntime(false) skips the linking, so in a fresh home this is false, and InstallLlamaCpp
  // below cannot repair it.
  bool IsLlamaCppInstalled() const override { return fs::exists(bin_ / "libllama.so"); }
  base::Status InstallLlamaCpp(const base::Ctx&) override { return base::Fail("no network in tests"); }
  base::Status AutoDownloadRecommendedEmbeddingModel(const base::Ctx&) override { return base::Fail("no network in tests"); }
  base::Status AutoDownloadRecommendedTextModel(const base::Ctx&) override { return base::Fail("no network in tests"); }
  base::Status AutoDownloadRecommendedChatModel(const base::Ctx&) override { return base::Fail("no network in tests"); }
  std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const override { return {}; }

 private:
  fs::path bin_;
  fs::path models_;
};

// Joined, the pieces read " The quick brown fox." with a leading space, 21 bytes in all. Generate
// gives the text back trimmed, which is why the expectations start with "The".
const std::vector<std::string> kPlainScript = {" The", " quick", " brown", " fox", "."};

// One model with three answers, chosen by how its own template ends the prompt: a tool
// call when tools were offered, the final answer once a tool result is in the
// conversation, and a plain answer when no tool instructions reached the system message.
const std::vector<std::string> kAgentScript = {
    "<tool_call>", R"({"name": "get_time", "arguments": {"zone": "UTC"}})", "</tool_call>",
    "<|answer|>",  " It is noon.",                                          "<|plain|>",
    " No tools here."};
// Only the roles are printed, so the words of a conversation do not reach the prompt and the
// closing marker alone tells the three situations apart. The "# Available Tools" searched for here
// is the heading that BuildSystemPrompt writes, pinned in EnhanceWithToolsTest; if that heading
// changes, this template would answer "<|plain|>" even when tools were offered.
constexpr std::string_view kAgentTemplate =
    "{%- for m in messages %}{{ m.role }}\n{% endfor %}"
    "{%- if messages[messages|length - 1].role == 'tool' %}<|answer|>"
    "{%- elif not (messages[0].role == 'system' and '# Available Tools' in messages[0].content) %}<|plain|>"
    "{%- endif %}";

// What the agent's tool receives once the arguments of a call are decoded. The field's JSON name
// has to match the "zone" in kAgentScript, or the scripted call would not fill it.
struct TimeInput {
  std::string zone;
};
PELTO_JSON(TimeInput, PELTO_FIELD(zone, "zone"))

Call UserCall(std::string text) {
  return Call{.prompt = {Message{.role = std::string(kRoleUser), .content = {TextPart{.text = std::move(text)}}}}};
}

// Describes the tool without being able to run it, which is enough for the tests that stop at the
// tool call. The agent test builds a runnable one of the same name with NewAgentTool.
FunctionTool TimeTool() {
  return FunctionTool{.name = "get_time",
                      .description = "The time of day.",
                      .input_schema = {{"type", "object"}, {"properties", {{"zone", {{"type", "string"}}}}}}};
}

// Fixture for the tests that need a runtime. The helpers use EXPECT rather than ASSERT because a
// fatal assertion can only return from a function without a result; tests must therefore check
// what ModelOf hands back before using it.
class ProviderTest : public ::testing::Test {
 protected:
  // The runtime library is loaded once before the first test of this suite, while homes and
  // services are made anew per test. The plain TEST suites above the fixture's tests do not depend
  // on it.
  static void SetUpTestSuite() { ASSERT_TRUE(t::LoadRuntimeOnce()); }

  fs::path Models() const { return home_ / ".llama-cpp" / "models"; }

  // Background initialisation is off so that a test decides when the library becomes ready, by
  // calling InitializeLibrary itself. Left on, the start-up work could fill the chat slot at a
  // moment the test does not control.
  std::shared_ptr<llamalib::Service> NewRuntime(bool installed = true) {
    if (installed) {
      EXPECT_TRUE(t::LinkRuntime(home_ / ".llama-cpp" / "bin"));
    }
    return llamalib::NewService(
        {.installer = std::make_unique<HomeInstaller>(home_.path()), .initialize_in_background = false, .chat_threads = 2});
  }

  // A provider over a ready runtime whose models folder holds `file`, written from `model`.
  std::shared_ptr<Provider> ProviderWith(const std::string& file, const t::ScriptedChatModel& model,
                                         bool with_registry = true) {
    // The order matters: model file, linked runtime, initialised library, then the provider, so
    // that a later LanguageModel call finds the runtime ready and a file to load. A second call
    // within one test replaces service_ and rewrites a file of the same name, which the case loops
    // rely on.
    EXPECT_TRUE(t::WriteScriptedChatModel(Models() / file, model));
    service_ = NewRuntime();
    EXPECT_TRUE(service_->InitializeLibrary());
    std::vector<Option> options = {WithService(service_)};
    // The registry is empty on purpose: the tools offered come from the call, and the registry
    // merely has to exist for the instructions to be written.
    if (with_registry) options.push_back(WithToolRegistry(NewToolRegistry()));
    return *New(options);
  }

  // With an empty id the provider keeps the model already in the slot or loads the runtime's
  // choice; otherwise the id is the path of a file to load. A failure is recorded and comes back
  // as null.
  std::shared_ptr<orvane::LanguageModel> ModelOf(Provider& provider, const std::string& id = "") {
    auto model = provider.LanguageModel(base::Ctx::Background(), id);
    EXPECT_TRUE(model) << model.error().message();
    return model ? *model : nullptr;
  }

  // Runs the stream to its end and keeps a copy of what arrives. A failure during generation does
  // not show up in the Result of Stream but as a part of type "error", so callers inspect the
  // returned list for it. Returning true asks for the next part.
  static std::vector<StreamPart> RunStream(orvane::LanguageModel& model, const Call& call,
                                           const base::Ctx& ctx = base::Ctx::Background()) {
    auto stream = model.Stream(ctx, call);
    EXPECT_TRUE(stream) << stream.error().message();
    std::vector<StreamPart> parts;
    if (stream) {
      stream->Run([&](const StreamPart& p) {
        parts.push_back(p);
        return true;
      });
    }
    return parts;
  }

  static std::vector<std::string> Types(const std::vector<StreamPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.type);
    return out;
  }

  // Joins the deltas of one kind, so a test does not depend on how the provider cuts the text into
  // parts.
  static std::string Deltas(const std::vector<StreamPart>& parts, std::string_view type) {
    std::string out;
    for (const auto& p : parts)
      if (p.type == type) out += p.delta;
    return out;
  }

  // Declared before service_, since members are destroyed in reverse order: the fixture lets go of
  // the service before the folder holding its library and models.
  testkit::TempDir home_{"llama-provider"};
  std::shared_ptr<llamalib::Service> service_;
};

// --- the steps of a call ---

TEST(ReasoningTest, SplitsAndCleansTheGeneratedText) {
  struct Case {
    std::string generated;
    std::string reasoning;
    std::string text;  // after CleanToolCallTags
  };
  // Traced for the second case: both blocks are complete, so "a" and "b" join to "ab" without a
  // separator and "xy" remains. In the third case the closing tag comes before the opening one, so
  // no block is complete and the text passes through untouched with empty reasoning. Trimming
  // applies to the joined reasoning and to the cleaned text, as " deep " and "  Done " show.
  const Case cases[] = {
      {"<think>plan</think>Answer", "plan", "Answer"},
      {"<think>a</think>x<think>b</think>y", "ab", "xy"},
      {"</think>x<think>y", "", "</think>x<think>y"},
      {"<thought> deep </thought>  Done ", "deep", "Done"},
      {"<think>t</think>Sure. <tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call>", "t", "Sure."},
      // A reasoning block that the model never closed stays in the text.
      {"Hi <think>unfinished", "", "Hi <think>unfinished"},
  };
  for (const auto& c : cases) {
    SplitReasoning split = ExtractReasoning(c.generated);
    EXPECT_EQ(split.reasoning, c.reasoning) << c.generated;
    EXPECT_EQ(CleanToolCallTags(split.text), c.text) << c.generated;
  }
  EXPECT_EQ(StripReasoningTags("a<think>1</think>b<thought>2</thought>c<think>open"), "abc<think>open");
}

TEST(ChatTemplateTest, FollowsTheModelFileName) {
  testkit::LogCapture logs;
  // Must outlive the cases, because their `want` is a view into this string and not a copy.
  const std::string own = "{{ messages[0].content }}";
  struct Case {
    std::string path;
    std::string embedded;
    std::string_view want;
    std::string log;
  };
  // The whole path is compared in lower case, not just the file name: the first case matches
  // through its "Qwen" folder. Llama 3.2 is tested before the other families, so "Llama3.2-qwen"
  // gets the Llama markers. A family name wins over an embedded template; only an unmatched path
  // uses its own, and that choice is silent, while the ChatML fallback for an empty one is logged.
  const Case cases[] = {
      {R"(C:\Models\Qwen\anything.gguf)", own, llamalib::chat_template::kUniversalChatMLTemplate,
       R"(🔧 Using universal ChatML tool template for c:\models\qwen\anything.gguf)"},
      {"/m/Llama3.2-qwen.gguf", own, kLlama32ToolTemplate, "🔧 Using custom Llama 3.2 tool template"},
      {"/m/llama_3.2-1b.gguf", "", kLlama32ToolTemplate, "🔧 Using custom Llama 3.2 tool template"},
      {"/m/NEMOTRON.gguf", own, llamalib::chat_template::kUniversalChatMLTemplate,
       "🔧 Using universal ChatML tool template for /m/nemotron.gguf"},
      {"/m/phi.gguf", own, own, ""},
      {"/m/phi.gguf", "", llamalib::chat_template::kUniversalChatMLTemplate,
       "⚠️  Model has no embedded chat template, using universal ChatML fallback"},
  };
  for (const auto& c : cases) {
    // The capture keeps growing over the loop, so the messages of this case are those after the
    // earlier count. Comparing the whole remainder also catches an extra line, including in the
    // case that expects none.
    const size_t before = logs.messages().size();
    EXPECT_EQ(ChooseChatTemplate(c.path, c.embedded), c.want) << c.path;
    auto messages = logs.messages();
    std::vector<std::string> added(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end());
    EXPECT_EQ(added, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.path;
  }
}

TEST(ChatTemplateTest, Llama32TemplateUsesItsOwnMarkersForEveryTurn) {
  // Two tool results follow each other on purpose: the template has to gather them into a single
  // "ipython" turn instead of opening one per message.
  std::vector<Message> conversation = {
      Message{.role = "system", .content = {TextPart{.text = "Be brief."}}},
      Message{.role = "user", .content = {TextPart{.text = "Time?"}}},
      Message{.role = "assistant",
              .content = {ToolCallPart{.tool_call_id = "c1", .tool_name = "get_time", .input = R"({"zone":"UTC"})"}}},
      NewToolResultMessage("c1", "12:00"),
      NewToolResultMessage("c1", "noon"),
  };
  // The final `true` asks for the opening of the next assistant turn, which is the last line
  // expected below. The arguments of the earlier call arrive as text, so they are rendered as one
  // escaped string under the key "json" rather than as an object with a "zone" field.
  auto rendered = llamalib::chat_template::Apply(
      kLlama32ToolTemplate, llamalib::chat_template::OrvaneToTemplateMessages(conversation), true);
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(*rendered,
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>\n"
            "<|start_header_id|>user<|end_header_id|>\n\nTime?<|eot_id|>\n"
            "<|start_header_id|>assistant<|end_header_id|>\n"
            "\n<tool_call>\n{\"name\": \"get_time\", \"arguments\": {\"json\": \"{\\\"zone\\\":\\\"UTC\\\"}\"}}\n</tool_call>"
            "<|eot_id|>\n"
            "<|start_header_id|>ipython<|end_header_id|>\n"
            "\n<tool_response>\n12:00\n</tool_response>\n<tool_response>\nnoon\n</tool_response><|eot_id|>\n"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
}

TEST(EnhanceWithToolsTest, PutsToolsAndInstructionsIntoTheSystemMessage) {
  // The second tool is not a function tool and must leave no trace: the expected list below holds
  // get_time alone.
  const std::vector<Tool> tools = {TimeTool(), ProviderDefinedTool{}};
  const std::string tools_json =
      tools::FormatToolsJSON({{{"type", "function"},
                               {"function",
                                {{"name", "get_time"},
                                 {"description", "The time of day."},
                                 {"parameters", TimeTool().input_schema}}}}});

  // A system message keeps only its first text part, followed by the instructions.
  std::vector<Message> with_system = {
      Message{.role = "system", .content = {TextPart{.text = "Be brief."}, TextPart{.text = "Dropped."}}},
      Message{.role = "user", .content = {TextPart{.text = "Time?"}}}};
  auto out = EnhanceWithTools(with_system, tools);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].content.size(), 1u);
  const std::string instructions = std::get<TextPart>(out[0].content[0]).text;
  // Comparing with BuildSystemPrompt checks what is handed to it, namely the first text part and
  // the tool list. The two checks after this one pin the fixed wording at the start and the end,
  // which that comparison alone would let drift.
  EXPECT_EQ(instructions, tools::BuildSystemPrompt("Be brief.", tools_json));
  EXPECT_THAT(instructions, ::testing::StartsWith("Be brief.\n\n# Available Tools\n\nYou have access to the following tools:\n\n"));
  EXPECT_THAT(instructions, ::testing::EndsWith("5. After receiving results, synthesize them into a helpful response"));
  EXPECT_EQ(with_system[0].content.size(), 2u) << "the caller's messages stay as they were";

  // Without one, a new first message with the default text.
  auto added = EnhanceWithTools({with_system[1]}, tools);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].role, "system");
  EXPECT_EQ(std::get<TextPart>(added[0].content[0]).text,
            tools::BuildSystemPrompt("You are a helpful AI assistant.", tools_json));

  // Tools of other kinds only: nothing changes.
  auto unchanged = EnhanceWithTools({with_system[1]}, {ProviderDefinedTool{}});
  ASSERT_EQ(unchanged.size(), 1u);
  EXPECT_EQ(unchanged[0].role, "user");
}

TEST(ProviderOptionsTest, WritesTheTaggedFormAndReadsItBack) {
  // Has to come before UnmarshalProviderData below, which finds the decoder through the
  // "llama.options" tag in the text.
  RegisterProviderTypes();
  ProviderOptions options;
  options.TopK = 40;
  options.Temperature = 0.5;
  options.UseReasoningMode = true;
  auto text = options.MarshalJSON();
  ASSERT_TRUE(text);
  // Fields follow the order of their declaration, not the order in which they were set, and
  // whatever is unset or false is left out. The empty record therefore still has its tag, but a
  // "data" object without members.
  EXPECT_EQ(*text, R"({"type":"llama.options","data":{"temperature":0.5,"top_k":40,"use_reasoning_mode":true}})");
  EXPECT_EQ(*ProviderOptions{}.MarshalJSON(), R"({"type":"llama.options","data":{}})");

  auto back = UnmarshalProviderData(*text);
  ASSERT_TRUE(back) << back.error().message();
  auto typed = std::dynamic_pointer_cast<ProviderOptions>(*back);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->TopK, 40);
  EXPECT_EQ(typed->Temperature, 0.5);
  // An omitted field comes back as unset, not as zero, so a seed of 0 remains distinguishable from
  // no seed.
  EXPECT_FALSE(typed->Seed.has_value());
  EXPECT_TRUE(typed->UseReasoningMode);
}

// --- models over the runtime ---

TEST_F(ProviderTest, ObtainingAModelWaitsForTheRuntimeAndKeepsALoadedModel) {
  // A runtime that is not installed never becomes ready: the caller's limit decides.
  auto absent = NewRuntime(false);
  auto provider = *New({WithService(absent)});
  EXPECT_EQ(provider->Name(), "llama");
  EXPECT_EQ(provider->GetService(), absent);
  // Nothing here starts or completes the library's initialisation, so only the deadline can end
  // the wait. The caller gets the context's error behind a prefix that names the step.
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), 50ms);
  auto waited = provider->LanguageModel(ctx, "");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "library initialization failed: context deadline exceeded");
  cancel();

  ASSERT_TRUE(t::WriteScriptedChatModel(Models() / "plain-chat.gguf", {.script = kPlainScript}));
  ASSERT_TRUE(t::WriteScriptedChatModel(Models() / "qwen3-chat-q8.gguf", {.script = kPlainScript}));
  auto runtime = NewRuntime();
  ASSERT_TRUE(runtime->InitializeLibrary());
  // The slot already holds a model (the runtime's start-up task was first): it stays,
  // although the runtime would choose the other file.
  ASSERT_TRUE(runtime->LoadChatModel((Models() / "plain-chat.gguf").string()));
  auto local = *New({WithService(runtime)});
  auto kept = ModelOf(*local);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Model(), "plain-chat.gguf");
  EXPECT_EQ(kept->Provider(), "llama");

  // A model id is a file to load, replacing the slot's model.
  auto chosen = ModelOf(*local, (Models() / "qwen3-chat-q8.gguf").string());
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->Model(), "qwen3-chat-q8.gguf");
  EXPECT_EQ(runtime->GetLoadedChatModel(), (Models() / "qwen3-chat-q8.gguf").string());
  EXPECT_EQ(kept->Model(), "plain-chat.gguf") << "a model keeps the id it was made with";

  // A path that does not exist is reported with the loader's own message behind the provider's
  // prefix; the provider does not fall back to the model already loaded.
  auto missing = local->LanguageModel(base::Ctx::Background(), (Models() / "none.gguf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to load chat model: model file not found: " + (Models() / "none.gguf").string());
}

TEST_F(ProviderTest, AnEmptySlotIsFilledWithTheRuntimesChoice) {
  auto provider = ProviderWith("qwen3-chat-q8.gguf", {.script = kPlainScript});
  // With a second file the outcome is a real choice. "other.gguf" comes first by name, so simply
  // taking the first file would give the wrong model.
  ASSERT_TRUE(t::WriteScriptedChatModel(Models() / "other.gguf", {.script = kPlainScript}));
  auto model = ModelOf(*provider);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->Model(), "qwen3-chat-q8.gguf");
  EXPECT_TRUE(service_->IsChatModelLoaded());
}

TEST_F(ProviderTest, GenerateReadsReasoningTextAndToolCalls) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::vector<std::string> content;  // kind: text
    std::string finish;
  };
  // The two tool cases write the same call in different notations, JSON inside "<tool_call>" and
  // the runtime model's native form with "<escape>" around strings. Both must end as the same
  // input: keys sorted, and the number 5 turned into the string "5". Having a call is what changes
  // the finish reason to "tool-calls".
  const Case cases[] = {
      {"plain", kPlainScript, {"text: The quick brown fox."}, "stop"},
      {"reasoning", {"<think>", "plan", "</think>", "Answer"}, {"reasoning: plan", "text: Answer"}, "stop"},
      {"tool call",
       {"<tool_call>", R"({"name": "get_time", "arguments": {"zone": "UTC", "n": 5}})", "</tool_call>"},
       {R"(get_time: {"n":"5","zone":"UTC"})"},
       "tool-calls"},
      {"native tool call",
       {" Checking.", "<start_function_call>", "call:get_time{zone:<escape>UTC<escape>,n:5}", "<end_function_call>"},
       {"text: Checking.", R"(get_time: {"n":"5","zone":"UTC"})"},
       "tool-calls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = ProviderWith("case.gguf", {.script = c.script});
    auto model = ModelOf(*provider, (Models() / "case.gguf").string());
    ASSERT_NE(model, nullptr);
    auto response = model->Generate(base::Ctx::Background(), UserCall("Hello"));
    ASSERT_TRUE(response) << response.error().message();
    std::vector<std::string> content;
    std::string raw;
    for (const auto& item : response->content) {
      if (const auto* text = std::get_if<TextContent>(&item)) content.push_back("text: " + text->text);
      if (const auto* r = std::get_if<ReasoningContent>(&item)) content.push_back("reasoning: " + r->text);
      if (const auto* call = std::get_if<ToolCallContent>(&item)) {
        content.push_back(call->tool_name + ": " + call->input);
        // The script carries no id, so this one is made while the answer is read; only its length
        // is checked.
        EXPECT_EQ(call->tool_call_id.size(), 36u);
      }
    }
    for (const auto& piece : c.script) raw += piece;
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(response->finish_reason, c.finish);
    EXPECT_GT(response->usage.input_tokens, 0);
    // Generate derives its count from the length of the raw answer, four bytes to a token, rounded
    // down, with the tags included. The plain script has 21 bytes, giving 5; the reasoning script
    // has 7 + 4 + 8 + 6 = 25, giving 6, although only "plan" and "Answer" appear in the content.
    EXPECT_EQ(response->usage.output_tokens, static_cast<int64_t>(raw.size() / 4));
    EXPECT_EQ(response->usage.total_tokens, response->usage.input_tokens + response->usage.output_tokens);
  }
}

TEST_F(ProviderTest, StreamSplitsTextReasoningAndToolCalls) {
  auto provider = ProviderWith("stream.gguf", {.script = {"<think>", "plan", "</think>", " Sure.", "<tool_call>",
                                                          R"({"name": "get_time", "arguments": {"zone": "UTC"}})",
                                                          "</tool_call>"}});
  auto model = ModelOf(*provider);
  ASSERT_NE(model, nullptr);
  auto parts = RunStream(*model, UserCall("Hello"));
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(Deltas(parts, kStreamReasoningDelta), "plan");
  // Streamed text keeps its leading space, since deltas go out before the whole answer is known;
  // Generate would return "Sure.".
  EXPECT_EQ(Deltas(parts, kStreamTextDelta), " Sure.");
  std::vector<StreamPart> calls;
  for (const auto& p : parts)
    if (p.type == kStreamToolCall) calls.push_back(p);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool_call_name, "get_time");
  EXPECT_EQ(calls[0].tool_call_input, R"({"zone":"UTC"})");
  const StreamPart& finish = parts.back();
  EXPECT_EQ(finish.type, "finish");
  // The text block is closed before the end, so that consumers keep it as content.
  EXPECT_EQ(parts[parts.size() - 2].type, "text_end");
  EXPECT_EQ(finish.finish_reason, "tool-calls");
  // A stream counts the generated pieces, and the script has seven of them. This differs from
  // Generate, which estimates from the number of bytes.
  EXPECT_EQ(finish.usage.output_tokens, 7);
  EXPECT_GT(finish.usage.input_tokens, 0);
  EXPECT_EQ(finish.usage.total_tokens, finish.usage.input_tokens + 7);

  // A plain answer that reaches its limit still ends with "stop".
  Call limited = UserCall("Hello");
  // Four pieces reach as far as " Sure.", so the reasoning is complete while the tool call has not
  // begun. That is why the finish reason is not "tool-calls" this time.
  limited.max_output_tokens = 4;
  parts = RunStream(*model, limited);
  EXPECT_EQ(Deltas(parts, kStreamReasoningDelta), "plan");
  EXPECT_EQ(parts.back().finish_reason, "stop");
  EXPECT_EQ(parts.back().usage.output_tokens, 4);
}

TEST_F(ProviderTest, ZeroTokensGiveAnEmptyAnswer) {
  auto provider = ProviderWith("zero.gguf", {.script = kPlainScript});
  auto model = ModelOf(*provider);
  ASSERT_NE(model, nullptr);
  Call call = UserCall("Hello");
  // Zero is a limit like any other and does not mean "unlimited". In the stream no text block is
  // opened for an empty answer, so the finish part stands alone.
  call.max_output_tokens = 0;
  auto response = model->Generate(base::Ctx::Background(), call);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_TRUE(response->content.empty());
  EXPECT_EQ(response->finish_reason, "stop");
  auto parts = RunStream(*model, call);
  EXPECT_THAT(Types(parts), ElementsAre("finish"));
  EXPECT_EQ(parts[0].usage.output_tokens, 0);
}

TEST_F(ProviderTest, FailuresOfAStreamArriveAsOneErrorPart) {
  std::vector<std::string> long_script;
  // Long enough that stopping after the first delta is clearly distinct from running through the
  // whole script.
  for (int i = 0; i < 400; ++i) long_script.push_back(fmt::format(" w{}", i));
  auto provider = ProviderWith("long.gguf", {.script = long_script});
  auto model = ModelOf(*provider);
  ASSERT_NE(model, nullptr);

  // Cancelled during the answer: what came stays delivered, then the context's error.
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  auto stream = model->Stream(ctx, UserCall("Hello"));
  ASSERT_TRUE(stream);
  std::vector<StreamPart> parts;
  // The consumer keeps returning true, so what ends the stream is the cancelled context and not a
  // declined part. `cancel` comes from a structured binding and is copied into the capture under
  // its own name.
  stream->Run([&, cancel = cancel](const StreamPart& p) {
    parts.push_back(p);
    if (p.type == kStreamTextDelta) cancel();
    return true;
  });
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts.front().type, "text_start");
  EXPECT_EQ(parts.back().type, "error");
  ASSERT_TRUE(parts.back().error);
  EXPECT_EQ(parts.back().error->message(), "context canceled");
  EXPECT_EQ(std::ranges::count(Types(parts), "finish"), 0);

  // A consumer that declines a part gets nothing more, and generation ends there instead
  // of running on to the token limit: the context holds only what came before.
  Call one = UserCall("Hello");
  one.max_output_tokens = 1;
  ASSERT_TRUE(model->Generate(base::Ctx::Background(), one));
  // The baseline: the same prompt with a single token generated, so the position lies about where
  // the prompt ends. The comparison below works because the next call sends the identical prompt
  // and positions start over with it.
  const int32_t after_prompt = t::LastDecodedPosition(service_->GetChatContext());
  std::vector<std::string> seen;
  auto declined = model->Stream(base::Ctx::Background(), UserCall("Hello"));
  ASSERT_TRUE(declined);
  declined->Run([&](const StreamPart& p) {
    seen.push_back(p.type);
    // The part is recorded before it is declined, hence the "text_delta" in the list. Neither
    // "text_end" nor "finish" may follow.
    return p.type != kStreamTextDelta;
  });
  EXPECT_THAT(seen, ElementsAre("text_start", "text_delta"));
  const int32_t decoded = t::LastDecodedPosition(service_->GetChatContext()) - after_prompt;
  EXPECT_GT(decoded, 0);
  EXPECT_LT(decoded, 20) << "of " << long_script.size() << " pieces";
  Call short_call = UserCall("Hello");
  short_call.max_output_tokens = 2;
  auto next = model->Generate(base::Ctx::Background(), short_call);
  ASSERT_TRUE(next) << next.error().message();
  // Starting again at "w0" shows that the declined answer left nothing behind in the context that
  // the next one would continue.
  EXPECT_EQ(Text(next->content), "w0 w1");

  // An emptied slot: the prompt finds no vocabulary to count with, the stream no model.
  service_->Cleanup();
  auto generated = model->Generate(base::Ctx::Background(), UserCall("Hello"));
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "generation failed: failed to tokenize prompt");
  parts = RunStream(*model, UserCall("Hello"));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, "error");
  EXPECT_EQ(parts[0].error->message(), "chat model not loaded");

  // Both calls still give their own message although the slot was emptied above, so they fail
  // before looking for a model.
  EXPECT_EQ(model->GenerateObject(base::Ctx::Background(), {}).error().message(),
            "GenerateObject not yet implemented for llama provider");
  EXPECT_EQ(model->StreamObject(base::Ctx::Background(), {}).error().message(),
            "StreamObject not yet implemented for llama provider");
}

// A damaged vocabulary makes the runtime throw from inside llama_tokenize: the call fails,
// the chat slot is emptied, and the next call says there is no model.
TEST_F(ProviderTest, AModelTheRuntimeThrowsOnIsUnloaded) {
  auto provider = ProviderWith("damaged.gguf", {.script = kPlainScript});
  // The file is altered after ProviderWith has written it and before ModelOf loads it. Loading
  // still succeeds; the fault appears only when a prompt contains a "z", as "zebras" does.
  ASSERT_TRUE(t::DropByteToken(Models() / "damaged.gguf", 'z'));
  auto model = ModelOf(*provider);
  ASSERT_NE(model, nullptr);
  auto generated = model->Generate(base::Ctx::Background(), UserCall("Tell me about zebras"));
  ASSERT_FALSE(generated);
  EXPECT_TRUE(generated.error().Is(llamalib::llama::kErrRuntimeFault));
  EXPECT_THAT(generated.error().message(),
              ::testing::StartsWith("generation failed: chat model unloaded after a runtime fault: failed to tokenize prompt: "
                         "llama.cpp runtime fault in llama_tokenize: "));
  EXPECT_FALSE(service_->IsChatModelLoaded());

  // Loaded through the service, yet used through the model object made earlier: it looks at the
  // chat slot anew in a call, so it works with whatever the slot holds by then.
  ASSERT_TRUE(service_->LoadChatModel((Models() / "damaged.gguf").string()));
  auto parts = RunStream(*model, UserCall("Tell me about zebras"));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, "error");
  EXPECT_TRUE(parts[0].error->Is(llamalib::llama::kErrRuntimeFault));
  EXPECT_FALSE(service_->IsChatModelLoaded());
  // "Hello" has no "z", so this failure cannot come from the vocabulary; it shows that the fault
  // in the call before emptied the slot.
  parts = RunStream(*model, UserCall("Hello"));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].error->message(), "chat model not loaded");
}

TEST_F(ProviderTest, AModelTemplateThatFailsFallsBackToChatML) {
  testkit::LogCapture logs;
  // The file name must match none of the families in ChooseChatTemplate, or the embedded template
  // would be passed over and never raise its exception. The template is chosen first and fails
  // only when it is rendered, so the fallback happens within the call and the answer still
  // arrives.
  auto provider = ProviderWith("broken.gguf", {.script = kPlainScript, .chat_template = "{{ raise_exception('no') }}"});
  auto model = ModelOf(*provider);
  ASSERT_NE(model, nullptr);
  auto response = model->Generate(base::Ctx::Background(), UserCall("Hello"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(Text(response->content), "The quick brown fox.");
  EXPECT_THAT(logs.messages(), ::testing::Contains(::testing::AllOf(
                                   ::testing::StartsWith("⚠️  Failed to apply model template: "),
                                   ::testing::EndsWith("Jinja Exception: no. Falling back to universal ChatML template."))));
}

TEST_F(ProviderTest, ToolInstructionsNeedToolsARegistryAndAChoiceOtherThanNone) {
  // The numbers are positions in kAgentScript, counted from zero. Pieces 3 and 5 are the markers
  // "<|answer|>" and "<|plain|>" that the template puts into the prompt; the answer after them is
  // piece 4 or 6. Without a marker the script runs from the start and ends after piece 2, the
  // closing "</tool_call>". Inserting a piece means shifting these numbers.
  const t::ScriptedChatModel agent_model{.script = kAgentScript,
                                         .chat_template = std::string(kAgentTemplate),
                                         .ends_after = {2, 4},
                                         .named_in_prompts = {3, 5}};
  struct Case {
    std::string name;
    bool registry;
    std::vector<Tool> tools;
    std::optional<std::string> choice;
    std::string want;  // the text, or the name of the tool called
  };
  // The first two cases meet the three conditions, with an absent choice counting like "auto"; the
  // others break exactly one of them. "No tools here." proves that the instructions were missing
  // from the prompt, not merely that no call was read from the answer.
  const Case cases[] = {
      {"offered", true, {TimeTool()}, std::nullopt, "call get_time"},
      {"auto", true, {TimeTool()}, "auto", "call get_time"},
      {"none", true, {TimeTool()}, "none", "No tools here."},
      {"no tools", true, {}, std::nullopt, "No tools here."},
      {"other kinds only", true, {ProviderDefinedTool{.id = "x.y", .name = "y"}}, std::nullopt, "No tools here."},
      {"no registry", false, {TimeTool()}, std::nullopt, "No tools here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = ProviderWith("agent.gguf", agent_model, c.registry);
    auto model = ModelOf(*provider);
    ASSERT_NE(model, nullptr);
    Call call = UserCall("What time is it?");
    call.tools = c.tools;
    call.tool_choice = c.choice;
    auto response = model->Generate(base::Ctx::Background(), call);
    ASSERT_TRUE(response) << response.error().message();
    auto calls = ToolCalls(response->content);
    EXPECT_EQ(calls.empty() ? Text(response->content) : "call " + calls[0].tool_name, c.want);
  }
}

TEST_F(ProviderTest, AnAgentRunCallsAToolAndAnswersWithItsResult) {
  auto provider = ProviderWith("agent.gguf", {.script = kAgentScript,
                                              .chat_template = std::string(kAgentTemplate),
                                              .ends_after = {2, 4},
                                              .named_in_prompts = {3, 5}});
  auto model = ModelOf(*provider);
  ASSERT_NE(model, nullptr);
  std::atomic<int> runs = 0;
  // The typed tool decodes the call's JSON into TimeInput before the function runs. The response
  // text does not influence the scripted answer, since the template prints roles only; what
  // matters is that a message with the role "tool" now ends the conversation.
  auto tool = tools::NewAgentTool<TimeInput>(
      "get_time", "The time of day.",
      [&runs](const base::Ctx&, const TimeInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        ++runs;
        return NewTextResponse("12:00 in " + in.zone);
      });
  // Two steps are expected, so the limit of five is not what ends the run; it keeps a model that
  // goes on calling the tool from looping for ever.
  Agent agent = NewAgent(model, WithSystemPrompt("Answer briefly."), WithTools(tool), WithStopConditions(StepCountIs(5)));

  // Streamed, as the chat service runs it.
  std::string streamed;
  std::vector<std::string> results;
  // In the first step the user's message comes last and the system message holds the tools, so the
  // script begins with the call. The agent runs the tool and appends its result, the template then
  // ends with "<|answer|>", and the second step yields " It is noon." without a further call,
  // which finishes the run.
  auto run = agent.Stream(base::Ctx::Background(),
                          {.prompt = "What time is it?",
                           .on_text_delta = [&](const std::string&, const std::string& d) {
                             streamed += d;
                             return base::Ok();
                           },
                           .on_tool_result = [&](const ToolResultContent& r) {
                             results.push_back(r.tool_name);
                             return base::Ok();
                           }});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->steps.size(), 2u);
  ASSERT_EQ(ToolCalls(run->steps[0].content).size(), 1u);
  EXPECT_EQ(ToolCalls(run->steps[0].content)[0].input, R"({"zone":"UTC"})");
  EXPECT_EQ(run->steps[0].finish_reason, "tool-calls");
  EXPECT_EQ(Text(run->response.content), " It is noon.");
  EXPECT_EQ(run->response.finish_reason, "stop");
  EXPECT_EQ(streamed, " It is noon.");
  EXPECT_THAT(results, ElementsAre("get_time"));
  EXPECT_EQ(runs, 1);

  // The same turn over whole answers.
  auto whole = agent.Generate(base::Ctx::Background(), {.prompt = "What time is it?"});
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->steps.size(), 2u);
  // Trimmed here, while the streamed run above kept the leading space. The counter goes on from
  // that run, so 2 means one more execution of the tool.
  EXPECT_EQ(Text(whole->response.content), "It is noon.");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace pelto::orvane::providers::llama
