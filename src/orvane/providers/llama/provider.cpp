/*
 * Runs chat models locally through llama.cpp behind the common language-model interface. The
 * provider waits for the library, makes sure a model is in the service's chat slot and hands out a
 * model object that shares that service. A call is rendered to one prompt string by a chat
 * template, then a token loop decodes it and draws tokens one at a time. Generate gathers the
 * whole text and splits it afterwards into reasoning, text and tool calls, whereas Stream feeds
 * each piece to a StreamProcessor. The model handles are shared state, so they are fetched and
 * used under the chat lock.
 */
#include "orvane/providers/llama/provider.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "base/text.h"
#include "logger/logger.h"
#include "orvane/llamalib/template/template.h"
#include "orvane/providers/llama/internal/stream_processor.h"
#include "orvane/tools/tool_calls.h"

namespace pelto::orvane::providers::llama {
namespace {

namespace lib = llamalib::llama;

// The chat context's batch size: a longer prompt goes in as several batches.
constexpr size_t kPromptBatch = 2048;
// Applies when a call sets no limit of its own; most answers end sooner, at the model's end token.
constexpr int64_t kDefaultMaxOutputTokens = 32768;
constexpr std::string_view kDefaultSystemText = "You are a helpful AI assistant.";

inline constexpr base::Sentinel kErrChatModelNotLoaded{"chat model not loaded"};
inline constexpr base::Sentinel kErrTokenizePrompt{"failed to tokenize prompt"};

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The library's answer to a decode: its own error, or a non-zero status as one.
base::Status StepStatus(const base::Result<int32_t>& result) {
  if (!result) return base::Fail(result.error());
  if (*result != 0) return base::Fail(fmt::format("decode returned status {}", *result));
  return base::Ok();
}

// Clamps before narrowing, so a limit beyond 32 bits saturates and does not wrap: 3000000000
// becomes 2147483647. A limit of zero or less passes through, and the token loop then draws
// nothing.
int32_t OutputLimit(const Call& call) {
  const int64_t limit = call.max_output_tokens.value_or(kDefaultMaxOutputTokens);
  return static_cast<int32_t>(std::clamp<int64_t>(limit, INT32_MIN, INT32_MAX));
}

// Counts of one run. The end token is not part of `generated`, but a token whose piece the
// consumer declined is.
struct LoopResult {
  size_t prompt_tokens = 0;
  int64_t generated = 0;
};

// The token loop over the chat slot; runs under the chat lock. `on_piece` answers whether
// generation goes on: a consumer that has stopped listening ends it, so an abandoned
// attempt does not hold the chat slot until the token limit.
base::Result<LoopResult> TokenLoop(const llamalib::Service& service, const base::Ctx& ctx, std::string_view prompt,
                                   int32_t limit, const std::function<bool(std::string_view)>& on_piece) {
  // These handles belong to the service and hold good only while the chat lock is held, so they
  // are fetched anew for each run and not kept.
  auto [model, context, vocab, sampler] = service.GetChatResourcesUnsafe();
  if (model == nullptr || context == nullptr) return base::Fail(kErrChatModelNotLoaded);
  auto tokenized = lib::Tokenize(vocab, prompt, true, true);
  if (!tokenized) return base::Fail(base::Errorf("{}: {}", kErrTokenizePrompt.text, tokenized.error()));
  std::vector<lib::Token> tokens = std::move(*tokenized);
  // Sampling reads the output of the last decode, so a prompt without tokens would leave nothing
  // to draw from.
  if (tokens.empty()) return base::Fail(kErrTokenizePrompt);
  LoopResult result{.prompt_tokens = tokens.size()};

  // The prompt carries the whole conversation, so each run starts from nothing. A sampler history
  // or decoded tokens left from an earlier run would colour this answer and use up context.
  lib::SamplerReset(sampler);
  lib::MemoryClear(lib::GetMemory(context), true);
  logger::Printf("🔢 Processing {} prompt tokens in batches of {}", tokens.size(), kPromptBatch);
  std::span<lib::Token> all(tokens);
  // Batches go in order and the last may be short: 5000 tokens are decoded as 0-2048, 2048-4096
  // and 4096-5000. The message of a failed batch names its half-open range.
  for (size_t begin = 0; begin < all.size(); begin += kPromptBatch) {
    const size_t end = std::min(all.size(), begin + kPromptBatch);
    if (auto st = StepStatus(lib::Decode(context, lib::BatchGetOne(all.subspan(begin, end - begin)))); !st) {
      return base::Fail(base::Errorf("failed to decode prompt batch {}-{}: {}", begin, end, st.error()));
    }
  }

  for (int32_t i = 0; i < limit; ++i) {
    // Checked once per token, so a cancelled call ends between two decodes and returns the
    // context's error.
    PELTO_TRY(ctx.Check());
    // Index -1 means the last output: the final prompt token in the first round, after that the
    // token decoded at the end of the round before.
    auto sampled = lib::SamplerSample(sampler, context, -1);
    if (!sampled) return base::Fail(base::Errorf("failed to sample token: {}", sampled.error()));
    lib::Token next = *sampled;
    // Without a sampler chain (the runtime could not make one) nothing usable is drawn.
    if (next < 0) return base::Fail("failed to sample token");
    // The end token leaves the loop before it is counted or rendered, so its text does not reach
    // the consumer.
    if (lib::VocabIsEOG(vocab, next)) break;
    ++result.generated;
    auto piece = lib::TokenPiece(vocab, next);
    if (!piece) return base::Fail(base::Errorf("failed to render token: {}", piece.error()));
    // A refusal ends the loop as a success; the caller knows that it refused and decides what that
    // means.
    if (!on_piece(*piece)) break;
    // Sampling has already told the chain about the token: accepting it again would
    // count it twice in every sampler that keeps a history.
    if (auto st = StepStatus(lib::Decode(context, lib::BatchGetOne(std::span(&next, 1)))); !st) {
      return base::Fail(base::Errorf("failed to decode token: {}", st.error()));
    }
  }
  return result;
}

// The token loop; a model whose runtime threw is unloaded on the way out.
base::Result<LoopResult> RunTokenLoop(llamalib::Service& service, const base::Ctx& ctx, std::string_view prompt,
                                      int32_t limit, const std::function<bool(std::string_view)>& on_piece) {
  auto result = TokenLoop(service, ctx, prompt, limit, on_piece);
  // Still under the chat lock, as unloading frees the very handles the loop was using. The error
  // that comes back is the one to report, since it may add that the model was unloaded.
  if (!result) return base::Fail(service.UnloadChatModelOnFaultUnsafe(result.error()));
  return result;
}

std::string ToolInstructions(std::string_view system_text, std::string_view tools_json) {
  return tools::BuildSystemPrompt(system_text, tools_json);
}

// Holds the service by shared pointer, so it stays usable after the provider is gone. The model id
// is a label for reports: a run uses whatever model the chat slot holds at that moment.
class LanguageModelImpl final : public orvane::LanguageModel {
 public:
  LanguageModelImpl(std::string provider, std::string model_id, std::shared_ptr<llamalib::Service> service,
                    std::shared_ptr<ToolRegistry> registry)
      : provider_(std::move(provider)),
        model_id_(std::move(model_id)),
        service_(std::move(service)),
        registry_(std::move(registry)) {}

  base::Result<Response> Generate(const base::Ctx& ctx, const Call& call) override;
  base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call& call) override;
  base::Result<ObjectResponse> GenerateObject(const base::Ctx&, const ObjectCall&) override {
    return base::Fail("GenerateObject not yet implemented for llama provider");
  }
  base::Result<PartStream<ObjectStreamPart>> StreamObject(const base::Ctx&, const ObjectCall&) override {
    return base::Fail("StreamObject not yet implemented for llama provider");
  }
  std::string Model() const override { return model_id_; }
  std::string Provider() const override { return provider_; }

 private:
  base::Result<std::string> PreparePrompt(const Call& call) const;

  const std::string provider_;
  const std::string model_id_;
  const std::shared_ptr<llamalib::Service> service_;
  const std::shared_ptr<ToolRegistry> registry_;
};

base::Result<std::string> LanguageModelImpl::PreparePrompt(const Call& call) const {
  // Tools are described in the prompt under three conditions: the choice is not "none", a registry
  // was configured and the call lists at least one tool. The registry acts here as a switch; the
  // descriptions come from the call.
  const bool tools_allowed = (!call.tool_choice || *call.tool_choice != kToolChoiceNone) && registry_ != nullptr &&
                             !call.tools.empty();
  const std::vector<Message> messages = tools_allowed ? EnhanceWithTools(call.prompt, call.tools) : call.prompt;
  const auto template_messages = llamalib::chat_template::OrvaneToTemplateMessages(messages);

  // The model's own template is read through its handle, so under the chat lock: a load
  // running at the same time would free the model.
  const std::string path = service_->GetLoadedChatModel();
  // Declared outside the lambda so that the template text outlives the lock; the handle it was
  // read through is not touched after that.
  base::Result<std::string> embedded = std::string();
  service_->WithChatLock([&] {
    auto [model, context, vocab, sampler] = service_->GetChatResourcesUnsafe();
    embedded = lib::ModelChatTemplate(model, "");
    if (!embedded) embedded = base::Fail(service_->UnloadChatModelOnFaultUnsafe(embedded.error()));
  });
  if (!embedded) return base::Fail(embedded.error());
  // The chosen view may point into `embedded`, which therefore has to live until rendering is
  // done.
  const std::string_view chosen = ChooseChatTemplate(path, *embedded);

  auto rendered = llamalib::chat_template::Apply(chosen, template_messages, true);
  if (rendered) return std::move(*rendered);
  logger::Printf("⚠️  Failed to apply model template: {}. Falling back to universal ChatML template.",
                 rendered.error());
  // Embedded templates can use features the renderer rejects, so a failure is logged and the
  // universal template gets a try with the same messages. If that fails too, the returned error
  // carries the second cause and the log holds the first.
  auto fallback = llamalib::chat_template::Apply(llamalib::chat_template::kUniversalChatMLTemplate, template_messages,
                                                 true);
  if (fallback) return std::move(*fallback);
  return base::Fail(base::Errorf("failed to apply both model and fallback templates: {}", fallback.error()));
}

base::Result<Response> LanguageModelImpl::Generate(const base::Ctx& ctx, const Call& call) {
  auto prompt = PreparePrompt(call);
  if (!prompt) return base::Fail(base::Errorf("failed to prepare prompt: {}", prompt.error()));
  const int32_t limit = OutputLimit(call);

  // The rendered conversation goes to the model as it is: wrapping it in a user turn of
  // the model's template again would show the model a conversation inside a message.
  std::string generated;
  // Starts as a failure, so the result reads as an error until the locked section has assigned
  // one.
  base::Result<LoopResult> loop = base::Fail("generation did not run");
  service_->WithChatLock([&] {
    // Without a model there is no vocabulary, and a prompt gives no token.
    if (std::get<2>(service_->GetChatResourcesUnsafe()) == nullptr) {
      loop = base::Fail(kErrTokenizePrompt);
      return;
    }
    // The callback never declines, so generation ends at the end token, at the limit or with an
    // error. On an error the text gathered so far is dropped.
    loop = RunTokenLoop(*service_, ctx, *prompt, limit, [&generated](std::string_view piece) {
      generated.append(piece);
      return true;
    });
  });
  if (!loop) return base::Fail(base::Errorf("generation failed: {}", loop.error()));

  // Tool calls are parsed from the raw output, before reasoning and tags are cut out of it, so the
  // parser sees the complete text including any reasoning.
  std::vector<ToolCall> calls = tools::ParseToolCalls(generated);
  SplitReasoning split = ExtractReasoning(generated);
  std::string text = CleanToolCallTags(split.text);

  Response response;
  // Content goes in a fixed order, reasoning, text, then tool calls, whatever order the model
  // wrote them in. Empty reasoning or text adds no entry.
  if (!split.reasoning.empty()) response.content.emplace_back(ReasoningContent{.text = std::move(split.reasoning)});
  if (!text.empty()) response.content.emplace_back(TextContent{.text = std::move(text)});
  for (auto& c : calls) {
    response.content.emplace_back(
        ToolCallContent{.tool_call_id = std::move(c.id), .tool_name = std::move(c.name), .input = std::move(c.input)});
  }
  // The loop above moved the strings out of the calls but left the vector's size alone, so
  // `empty()` still tells whether there were any.
  response.finish_reason = FinishReason(calls.empty() ? kFinishStop : kFinishToolCalls);
  // The output count is an estimate from the text's length.
  response.usage.input_tokens = static_cast<int64_t>(loop->prompt_tokens);
  // Four bytes count as one token, rounded down: 403 bytes give 100. The input count beside it is
  // exact, taken from the tokenizer.
  response.usage.output_tokens = static_cast<int64_t>(generated.size() / 4);
  response.usage.total_tokens = response.usage.input_tokens + response.usage.output_tokens;
  return response;
}

// The prompt is rendered here, so a template failure is returned by Stream itself; a failure
// during generation arrives later as an error part. The returned function owns copies of the
// prompt, the context and the service pointer, so it does not depend on this object. Parts are
// yielded from inside the token loop, hence under the chat lock, and a slow consumer keeps the
// chat slot busy for that long.
base::Result<PartStream<StreamPart>> LanguageModelImpl::Stream(const base::Ctx& ctx, const Call& call) {
  auto prompt = PreparePrompt(call);
  if (!prompt) return base::Fail(base::Errorf("failed to prepare prompt: {}", prompt.error()));
  const int32_t limit = OutputLimit(call);
  return PartStream<StreamPart>([service = service_, ctx, prompt = std::move(*prompt),
                                 limit](const PartStream<StreamPart>::Yield& yield) {
    // Latches the consumer's first refusal: after it, `yield` is not called again. The processor's
    // callback returns nothing, so the refusal travels to the token loop through this flag.
    bool declined = false;
    std::optional<std::string> open_text;  // the id of the text block, once begun
    StreamProcessor processor([&](const StreamPart& part) {
      if (part.type == kStreamTextStart) open_text = part.id;
      if (!declined && !yield(part)) declined = true;
    });
    base::Result<LoopResult> loop = base::Fail("generation did not run");
    service->WithChatLock([&] {
      loop = RunTokenLoop(*service, ctx, prompt, limit, [&](std::string_view piece) {
        processor.Process(piece);
        return !declined;
      });
    });
    // Comes before the error check, because a consumer that has refused a part must not be handed
    // an error either.
    if (declined) return;
    if (!loop) {
      yield(StreamPart{.type = StreamPartType(kStreamError), .error = loop.error()});
      return;
    }
    // Releases the bytes held back as a possible tag. It has to run before the text block is
    // ended, since those bytes may still be text of that block or even begin it.
    processor.Flush();
    // The agent keeps a streamed text as content of its step only once the block ends;
    // without the end a tool-using run would drop the text from the conversation.
    if (open_text && !declined && !yield(StreamPart{.type = StreamPartType(kStreamTextEnd), .id = *open_text})) {
      return;
    }
    // The flush may itself have met a refusal, in which case no finish part follows.
    if (declined) return;
    // The reverse of Generate: the output count is exact and the input is estimated from bytes, so
    // a prompt of 1000 bytes is reported as 250 tokens.
    Usage usage{.input_tokens = static_cast<int64_t>(prompt.size() / 4), .output_tokens = loop->generated};
    usage.total_tokens = usage.input_tokens + usage.output_tokens;
    // The finish reason is read after the flush, which closes a tool-call block the model left
    // open.
    yield(StreamPart{.type = StreamPartType(kStreamFinish),
                     .usage = usage,
                     .finish_reason = FinishReason(processor.HasToolCalls() ? kFinishToolCalls : kFinishStop)});
  });
}

class ProviderImpl final : public Provider {
 public:
  explicit ProviderImpl(Options options) : options_(std::move(options)) {}

  base::Result<std::shared_ptr<orvane::LanguageModel>> LanguageModel(const base::Ctx& ctx,
                                                                     const std::string& model_id) override {
    // Loading needs the library, whose initialization may still be running elsewhere, so this
    // waits for it or for the context to end.
    if (auto st = options_.service->WaitForInitialization(ctx); !st) {
      return base::Fail(base::Errorf("library initialization failed: {}", st.error()));
    }
    // A model id is used as a file path here; an empty one falls back to the configured path,
    // which may be empty as well.
    const std::string path = model_id.empty() ? options_.model_path : model_id;
    // The runtime's own start-up task may be loading its choice at this moment: an empty
    // path keeps whatever model the slot holds once that load is through, and a named one
    // already in the slot is kept too.
    base::Status loaded = options_.service->LoadChatModelUnlessLoaded(path);
    if (!loaded) return base::Fail(base::Errorf("failed to load chat model: {}", loaded.error()));
    // The label comes from the slot and not from the request, because an empty path keeps a model
    // the caller did not name. A slot holding "/models/a.gguf" gives "a.gguf".
    return std::shared_ptr<orvane::LanguageModel>(std::make_shared<LanguageModelImpl>(
        options_.name, std::filesystem::path(options_.service->GetLoadedChatModel()).filename().string(),
        options_.service, options_.tool_registry));
  }
  std::string Name() const override { return options_.name; }
  void Cleanup() override {
    // Acts on the shared service, so models handed out earlier and other holders of the same
    // service are affected too.
    if (options_.service) options_.service->Cleanup();
  }
  std::shared_ptr<llamalib::Service> GetService() const override { return options_.service; }

 private:
  const Options options_;
};

}  // namespace

void RegisterProviderTypes() { RegisterProviderRecord<ProviderOptions>(); }

Option WithService(std::shared_ptr<llamalib::Service> service) {
  // The closure keeps its own reference and copies it on use, so one option can be applied to
  // several providers.
  return [service = std::move(service)](Options& o) { o.service = service; };
}

Option WithToolRegistry(std::shared_ptr<ToolRegistry> registry) {
  return [registry = std::move(registry)](Options& o) { o.tool_registry = registry; };
}

// Options apply in the order given, so the later of two that set the same field wins. A service is
// created just when none was supplied, which lets several providers share one.
base::Result<std::shared_ptr<Provider>> New(std::vector<Option> options) {
  Options o;
  for (const auto& option : options) option(o);
  if (!o.service) o.service = llamalib::NewService();
  return std::shared_ptr<Provider>(std::make_shared<ProviderImpl>(std::move(o)));
}

// Returns a new list and leaves the caller's untouched. The tool descriptions go into the system
// message, since the chat templates used here render messages and are given no separate tool list.
std::vector<Message> EnhanceWithTools(const std::vector<Message>& messages, const std::vector<Tool>& tools) {
  std::vector<std::map<std::string, base::Json>> described;
  for (const Tool& tool : tools) {
    const auto* f = std::get_if<FunctionTool>(&tool);
    // Tools of other kinds have no schema to describe and are skipped; if none are left, the
    // messages come back unchanged.
    if (f == nullptr) continue;
    described.push_back({{"type", "function"},
                         {"function", {{"name", f->name}, {"description", f->description}, {"parameters", f->input_schema}}}});
  }
  if (described.empty()) return messages;
  const std::string tools_json = tools::FormatToolsJSON(described);

  std::vector<Message> out = messages;
  // An existing system message keeps its place and is rebuilt as a single text part from its first
  // text part plus the tool instructions. Without a text part the instructions follow an empty
  // text.
  if (!out.empty() && out.front().role == kRoleSystem) {
    std::string text;
    for (const MessagePart& part : out.front().content) {
      if (const auto* t = AsMessagePart<TextPart>(part)) {
        text = t->text;
        break;
      }
    }
    if (!tools_json.empty()) text = ToolInstructions(text, tools_json);
    out.front().content = {TextPart{.text = std::move(text)}};
    return out;
  }
  std::string text(kDefaultSystemText);
  if (!tools_json.empty()) text = ToolInstructions(text, tools_json);
  // Without a leading system message one is put in front, so a list of one user message becomes
  // system, user.
  out.insert(out.begin(), Message{.role = std::string(kRoleSystem), .content = {TextPart{.text = std::move(text)}}});
  return out;
}

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kReasoningTags = {
    {{"<think>", "</think>"}, {"<thought>", "</thought>"}}};

}  // namespace

// Moves closed reasoning blocks out of the text, all "<think>" blocks first and then all
// "<thought>" blocks, joined with nothing between them. In "a<think>b</think>c" the tags start at
// 1 and 9, so one byte from 8 is the reasoning and 16 bytes from 1 are erased, leaving "ac".
SplitReasoning ExtractReasoning(std::string_view input) {
  std::string text(input);
  std::string reasoning;
  for (const auto& [open, close] : kReasoningTags) {
    for (;;) {
      const size_t start = text.find(open);
      const size_t end = text.find(close);
      // Both searches begin at the front, so a closing tag standing before the first opening one
      // ends the work on that pair and leaves the rest in place.
      if (start == std::string::npos || end == std::string::npos || start >= end) break;
      reasoning += text.substr(start + open.size(), end - start - open.size());
      text.erase(start, end + close.size() - start);
    }
  }
  return {.reasoning = std::string(base::TrimSpace(reasoning)), .text = std::move(text)};
}

// Drops reasoning blocks without keeping them. It looks for the closing tag after the opening one,
// so a stray closing tag earlier on does not stop it: "x</think><think>y</think>z" becomes
// "x</think>z". An opening tag that is never closed stays, with the text behind it.
std::string StripReasoningTags(std::string_view input) {
  std::string text(input);
  for (const auto& [open, close] : kReasoningTags) {
    size_t from = 0;
    for (;;) {
      const size_t start = text.find(open, from);
      if (start == std::string::npos) break;
      const size_t end = text.find(close, start + open.size());
      if (end == std::string::npos) break;
      text.erase(start, end + close.size() - start);
      // The search goes on at the cut, where the text behind the block now begins; what lies
      // before it has already been searched.
      from = start;
    }
  }
  return text;
}

std::string CleanToolCallTags(std::string_view text) {
  // Tool-call tags go first and reasoning next; trimming comes last, so that white space left
  // around a removed block goes as well.
  return std::string(base::TrimSpace(StripReasoningTags(tools::StripToolCallTags(text))));
}

// Picks by model name first, and a match overrides the template inside the file. The whole
// lowercased path is searched, so a folder called "Qwen" counts as much as a file name. The result
// is a view that may point into `embedded`, so the caller must keep that string alive while using
// it.
std::string_view ChooseChatTemplate(std::string_view model_path, const std::string& embedded) {
  const std::string lower = base::ToLower(model_path);
  if (Contains(lower, "llama-3.2") || Contains(lower, "llama_3.2") || Contains(lower, "llama3.2")) {
    logger::Printf("🔧 Using custom Llama 3.2 tool template");
    return kLlama32ToolTemplate;
  }
  if (Contains(lower, "nemotron") || Contains(lower, "openthinker") || Contains(lower, "qwen")) {
    logger::Printf("🔧 Using universal ChatML tool template for {}", lower);
    return llamalib::chat_template::kUniversalChatMLTemplate;
  }
  if (!embedded.empty()) return embedded;
  logger::Printf("⚠️  Model has no embedded chat template, using universal ChatML fallback");
  return llamalib::chat_template::kUniversalChatMLTemplate;
}

// The universal ChatML template's rules with Llama 3 headers; a run of tool results is
// one "ipython" turn.
const std::string_view kLlama32ToolTemplate = R"TMPL({%- if messages and messages[0].role == 'system' %}
    {{- '<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n' + messages[0].content + '<|eot_id|>\n' }}
{%- else %}
    {{- '<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nYou are a helpful assistant.<|eot_id|>\n' }}
{%- endif %}
{%- for message in messages %}
    {%- if message.role == 'user' or (message.role == 'system' and not loop.first) or (message.role == 'assistant' and not message.tool_calls) %}
        {{- '<|start_header_id|>' + message.role + '<|end_header_id|>\n\n' + message.content + '<|eot_id|>\n' }}
    {%- elif message.role == 'assistant' %}
        {{- '<|start_header_id|>' + message.role + '<|end_header_id|>\n' }}
        {%- if message.content %}
            {{- message.content }}
        {%- endif %}
        {%- for tool_call in message.tool_calls %}
            {%- set call = tool_call.function if tool_call.function is defined else tool_call %}
            {{- '\n<tool_call>\n{"name": "' + call.name + '", "arguments": ' + (call.arguments | tojson) + '}\n</tool_call>' }}
        {%- endfor %}
        {{- '<|eot_id|>\n' }}
    {%- elif message.role == 'tool' %}
        {%- if loop.first or messages[loop.index0 - 1].role != 'tool' %}
            {{- '<|start_header_id|>ipython<|end_header_id|>\n' }}
        {%- endif %}
        {{- '\n<tool_response>\n' + message.content + '\n</tool_response>' }}
        {%- if loop.last or messages[loop.index0 + 1].role != 'tool' %}
            {{- '<|eot_id|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %})TMPL";

}  // namespace pelto::orvane::providers::llama
