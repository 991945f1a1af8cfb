// Local generation with the chat slot's model, and the runtime's reading of tool calls.
#include <algorithm>
#include <array>
#include <span>

#include "base/encoding.h"
#include "base/text.h"
#include "orvane/envelope.h"
#include "orvane/llamalib/internal/service_impl.h"
#include "orvane/llamalib/service.h"
#include "orvane/llamalib/template/template.h"
#include "orvane/tools/tool_calls.h"

namespace pelto::orvane::llamalib {
namespace {

// Size in bytes of FormatPrompt's first attempt. It is no limit on the prompt, since a longer
// result is rendered again into a buffer of the size it needs.
constexpr size_t kPromptBufferSize = 65536;

// Returned by the generating methods before they touch the runtime, so this error does not pass
// through the fault handling that later failures go through.
inline constexpr base::Sentinel kErrChatModelNotLoaded{"chat model not loaded"};

// The library's answer to a step: its own error, or a non-zero status as one.
base::Status StepStatus(const base::Result<int32_t>& result) {
  if (!result) return base::Fail(result.error());
  // The status number becomes the inner text of the caller's message: a decode that answers 1 is
  // reported with "status 1" as its cause.
  if (*result != 0) return base::Fail(fmt::format("status {}", *result));
  return base::Ok();
}

// Numbers as a generic JSON value holds them: 64-bit floats, printed in their shortest form.
base::Json FloatNumbers(const base::Json& v) {
  // Integers above 2^53 lose exactness here: 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) return v.get<double>();
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(FloatNumbers(e));
    return out;
  }
  if (v.is_object()) {
    base::Json out = base::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = FloatNumbers(it.value());
    return out;
  }
  return v;
}

// Gives the arguments as text whatever shape the model chose. A missing, null or empty value
// becomes "{}", so there is text in each of these cases. A filled object is written with sorted
// keys, so the order the model used does not show in the result.
std::string ArgumentsText(const base::Json* arguments) {
  if (arguments == nullptr || arguments->is_null()) return "{}";
  if (arguments->is_object()) return arguments->empty() ? "{}" : base::Dump(base::SortKeys(FloatNumbers(*arguments)));
  // Models often send the arguments object as a string holding its JSON.
  if (arguments->is_string()) {
    const auto& text = arguments->get_ref<const std::string&>();
    // The string is passed on as it stands, without a check that it holds JSON.
    return text.empty() ? "{}" : text;
  }
  // Arrays, numbers and booleans land here and are dumped directly, without the float conversion
  // or the key sorting.
  return base::Dump(*arguments);
}

// Ids are made here for both call forms, and an id inside the model's own output is not read. Two
// identical calls in one answer therefore still get an id each.
std::string NewCallID() { return "call_" + base::NewUuid().substr(0, 8); }

// The default chat model writes its calls in its own tagged form, not as "<tool_call>"
// blocks; the framework's parser reads that form, so the service reads it the same way.
// Only an answer holding the form's opening tag is handed over, so a plain answer never
// turns into a call through the parser's looser forms. A block the token limit cut open
// gives no call and claims none.
ParsedToolCalls ParseNativeToolCalls(std::string_view output, ParsedToolCalls parsed) {
  constexpr std::string_view kNativeOpen = "<start_function_call>";
  const size_t open = output.find(kNativeOpen);
  // The text worked out by ParseToolCalls is kept, with has_tools still unset.
  if (open == std::string_view::npos) return parsed;
  std::vector<ToolCall> calls = tools::ParseToolCalls(output);
  if (calls.empty()) return parsed;
  // Replaces the text found for the block form, which knows nothing of this tag. "Checking.
  // <start_function_call>..." leaves "Checking." as the text.
  parsed.text = std::string(base::TrimSpace(output.substr(0, open)));
  parsed.has_tools = true;
  for (auto& call : calls) {
    parsed.calls.push_back(ToolCallResult{.ID = NewCallID(), .Name = std::move(call.name), .Arguments = std::move(call.input)});
  }
  return parsed;
}

}  // namespace

// Splits a finished answer into the text before the first call and the calls themselves. The
// "<tool_call>" block form has priority, and the native form is tried only when there is no such
// block.
ParsedToolCalls ParseToolCalls(std::string_view output) {
  const auto blocks = tools::ExtractToolCallBlocks(output);
  ParsedToolCalls parsed{.text = tools::ExtractTextBeforeToolCalls(output, blocks)};
  if (blocks.empty()) return ParseNativeToolCalls(output, std::move(parsed));
  // Set for the presence of blocks, before any is read. If each block is then skipped as
  // malformed, the result has has_tools true and no calls, so a reader must not take the flag as
  // proof of a call.
  parsed.has_tools = true;
  for (const auto& block : blocks) {
    auto object = base::ParseJson(block.json_content);
    // A bad block drops only itself, and the blocks after it are still read.
    if (!object || !object->is_object()) continue;
    const base::Json* name = base::FindMember(*object, "name");
    // A name of another type, such as a number, drops the block. A missing or null name keeps the
    // call with an empty name, which leaves the decision to whoever runs it.
    if (name != nullptr && !name->is_string() && !name->is_null()) continue;
    parsed.calls.push_back(ToolCallResult{
        .ID = NewCallID(),
        .Name = name != nullptr && name->is_string() ? name->get<std::string>() : std::string(),
        .Arguments = ArgumentsText(base::FindMember(*object, "arguments")),
    });
  }
  return parsed;
}

// Converts one message to one message in the same order, even when the result has no content
// parts.
std::vector<orvane::Message> MessagesToOrvane(const std::vector<Message>& messages) {
  std::vector<orvane::Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // Starts as the user role and is changed only for a known role, so an unknown role is sent as
    // the user's words.
    orvane::Message message{.role = std::string(kRoleUser)};
    for (std::string_view role : {kRoleSystem, kRoleUser, kRoleAssistant, kRoleTool}) {
      if (m.role == role) message.role = m.role;
    }
    if (!m.content.empty()) message.content.emplace_back(TextPart{.text = m.content});
    for (const auto& call : m.tool_calls) {
      message.content.emplace_back(ToolCallPart{.tool_call_id = call.ID, .tool_name = call.Name, .input = call.Arguments});
    }
    // A tool message with an id and text ends up with two parts holding the same text: the plain
    // one added above and this result, which ties it to its call. Without an id only the plain
    // part remains.
    if (m.role == kRoleTool && !m.tool_call_id.empty()) {
      message.content.emplace_back(ToolResultPart{.tool_call_id = m.tool_call_id,
                                                  .output = ToolResultOutputContentText{.text = m.content}});
    }
    out.push_back(std::move(message));
  }
  return out;
}

// Wraps a single user prompt in the model's own chat template through the runtime's formatter.
// FormatConversation uses the separate template renderer instead, because it must also carry
// history and tools.
base::Result<std::string> Service::Impl::FormatPrompt(std::string_view prompt) {
  PELTO_ASSIGN_OR_RETURN(std::string tmpl, llama::ModelChatTemplate(chat_model_, ""));
  // The formatter's own ChatML for models that carry no template.
  if (tmpl.empty()) tmpl = "chatml";
  const llama::ChatMessage message = llama::NewChatMessage("user", prompt);
  // The formatter takes C strings, which would end at a NUL byte, so such a prompt is refused
  // rather than cut short.
  if (!message.valid()) return base::Fail("failed to apply chat template: prompt contains a NUL byte");
  std::string text(kPromptBufferSize, '\0');
  PELTO_ASSIGN_OR_RETURN(int32_t n, llama::ChatApplyTemplate(tmpl, std::span(&message, 1), true, text));
  // The formatter returns the length it needs even when the buffer is too small. A result of 70000
  // against 65536 bytes means the text was not fully written, so the buffer grows to 70000 and the
  // template is applied again.
  if (n > static_cast<int32_t>(text.size())) {
    text.resize(static_cast<size_t>(n));
    PELTO_ASSIGN_OR_RETURN(n, llama::ChatApplyTemplate(tmpl, std::span(&message, 1), true, text));
  }
  // A negative count means the template could not be applied. It must be caught before the resize
  // below, where the cast to size_t would turn it into a huge length.
  if (n < 0) return base::Fail(fmt::format("failed to apply chat template: formatter returned {}", n));
  text.resize(static_cast<size_t>(n));
  return text;
}

// Feeds the prompt to the model, then draws up to max_tokens tokens and hands each one's text to
// on_piece. The caller must hold chat_mu_ and have checked that model and context are loaded. An
// end token, the token limit or a false from on_piece ends it with success; cancellation and
// runtime errors end it with a failure, after which pieces already handed out stay handed out.
base::Status Service::Impl::RunGeneration(const base::Ctx& ctx, std::string_view prompt, int32_t max_tokens,
                                          const std::function<bool(std::string_view)>& on_piece) {
  // The context is reused between calls, so tokens of the last generation would otherwise remain
  // in front of this prompt and influence the answer.
  llama::MemoryClear(llama::GetMemory(chat_context_), true);
  // The two flags add the model's special tokens and let markers in the text be read as such.
  // Without the second, the template's role markers would be split up as ordinary text.
  auto tokenized = llama::Tokenize(chat_vocab_, prompt, true, true);
  if (!tokenized) return base::Fail(base::Errorf("failed to tokenize prompt: {}", tokenized.error()));
  std::vector<llama::Token> tokens = std::move(*tokenized);
  if (tokens.empty()) return base::Fail("failed to tokenize prompt");
  // The runtime aborts the process on a batch larger than the context's batch size, so
  // a long prompt goes in as several batches of at most that size, one after another.
  std::span<llama::Token> prompt_tokens(tokens);
  // At least 1, because a step of zero would keep the prompt loop below from ever advancing.
  const size_t batch_size = std::max<size_t>(1, llama::NBatch(chat_context_));

  // Lives outside the loop because batches point at it through a span and do not own a token. On
  // the encoder path the prompt span itself refers to it, so it must stay unchanged until the
  // first decode is done.
  llama::Token next = 0;
  if (llama::ModelHasEncoder(chat_model_)) {
    // The encoder sees the whole prompt at once and cannot take it in parts.
    const uint32_t limit = llama::NUbatch(chat_context_);
    base::Status st = tokens.size() > limit
                          ? base::Fail(fmt::format("prompt of {} tokens exceeds the encoder's batch of {}",
                                                   tokens.size(), limit))
                          : StepStatus(llama::Encode(chat_context_, llama::BatchGetOne(prompt_tokens)));
    if (!st) return base::Fail(base::Errorf("failed to encode prompt batch 0-{}: {}", tokens.size(), st.error()));
    // After encoding, the decoder starts from a single token and not from the prompt. A model that
    // names no start token reports -1, and the vocabulary's beginning-of-text token takes its
    // place.
    next = llama::ModelDecoderStartToken(chat_model_);
    if (next == -1) next = llama::VocabBOS(chat_vocab_);
    prompt_tokens = std::span(&next, 1);
  }

  // The prompt is decoded inside the first pass, so a max_tokens of zero or less succeeds without
  // decoding or producing anything. With 3, the first pass decodes the prompt and the next two
  // decode one token each, giving at most three drawn tokens.
  for (int32_t count = 0; count < max_tokens; ++count) {
    // Cancellation is noticed here, once per token. It does not interrupt a long prompt between
    // its batches.
    PELTO_TRY(ctx.Check());
    if (count == 0) {
      // With 5000 tokens and a batch size of 2048 the ranges are 0-2048, 2048-4096 and 4096-5000.
      // They must go in order, since each batch continues from the position the last one reached.
      for (size_t begin = 0; begin < prompt_tokens.size(); begin += batch_size) {
        const size_t end = std::min(prompt_tokens.size(), begin + batch_size);
        auto batch = llama::BatchGetOne(prompt_tokens.subspan(begin, end - begin));
        if (auto st = StepStatus(llama::Decode(chat_context_, batch)); !st) {
          return base::Fail(base::Errorf("failed to decode prompt batch {}-{}: {}", begin, end, st.error()));
        }
      }
    } else if (auto st = StepStatus(llama::Decode(chat_context_, llama::BatchGetOne(std::span(&next, 1)))); !st) {
      return base::Fail(base::Errorf("failed to decode token: {}", st.error()));
    }
    // Index -1 picks the output of the last decoded token, the one that predicts what follows.
    auto sampled = llama::SamplerSample(chat_sampler_, chat_context_, -1);
    if (!sampled) return base::Fail(base::Errorf("failed to sample token: {}", sampled.error()));
    next = *sampled;
    // Without a sampler chain (the runtime could not make one) nothing usable is drawn.
    if (next < 0) return base::Fail("failed to sample token");
    // Tested before rendering, so an end marker never reaches on_piece.
    if (llama::VocabIsEOG(chat_vocab_, next)) break;

    // A token can hold part of a multi-byte character, so a single piece need not be valid UTF-8;
    // only the joined pieces are.
    auto piece = llama::TokenPiece(chat_vocab_, next);
    if (!piece) return base::Fail(base::Errorf("failed to render token: {}", piece.error()));
    // A stop asked for by the receiver counts as a normal end, not as an error.
    if (!on_piece(*piece)) break;
  }
  return base::Ok();
}

// Collects the whole answer and returns it untrimmed. It runs under a background context, so a
// caller cannot cancel it, and on failure the text gathered so far is dropped.
base::Result<std::string> Service::Impl::Generate(std::string_view prompt, int32_t max_tokens) {
  base::MutexLock lock(chat_mu_);
  // Checked under the lock, which is then held to the end, so the pointers tested here are the
  // ones used for the generation.
  if (chat_model_ == nullptr || chat_context_ == nullptr) return base::Fail(kErrChatModelNotLoaded);
  std::string text;
  // The lambda is called at once. It catches the early returns of the macros inside it, so
  // formatting and generation failures both reach the one fault check below.
  auto st = [&]() PELTO_REQUIRES(chat_mu_) -> base::Status {
    PELTO_ASSIGN_OR_RETURN(std::string formatted, FormatPrompt(prompt));
    return RunGeneration(base::Ctx::Background(), formatted, max_tokens, [&text](std::string_view piece) {
      text.append(piece);
      return true;
    });
  }();
  if (!st) return base::Fail(UnloadChatModelOnFaultUnsafe(st.error()));
  return text;
}

// The callback runs while chat_mu_ is held, so a slow one holds back other generations. Pieces it
// received before a failure are not taken back.
base::Status Service::Impl::GenerateStream(const base::Ctx& ctx, std::string_view prompt, int32_t max_tokens,
                                           const TokenCallback& callback) {
  base::MutexLock lock(chat_mu_);
  if (chat_model_ == nullptr || chat_context_ == nullptr) return base::Fail(kErrChatModelNotLoaded);
  auto st = [&]() PELTO_REQUIRES(chat_mu_) -> base::Status {
    PELTO_ASSIGN_OR_RETURN(std::string formatted, FormatPrompt(prompt));
    return RunGeneration(ctx, formatted, max_tokens, callback);
  }();
  if (!st) return base::Fail(UnloadChatModelOnFaultUnsafe(st.error()));
  return base::Ok();
}

// Renders the full history and the tool definitions into one prompt, with a built-in ChatML
// template when the model carries none.
base::Result<std::string> Service::Impl::FormatConversation(const std::vector<Message>& messages,
                                                            const std::vector<Tool>& tools) {
  PELTO_ASSIGN_OR_RETURN(const std::string own, llama::ModelChatTemplate(chat_model_, ""));
  // A view into own or the built-in constant, so own must stay alive until the template has been
  // applied.
  const std::string_view text = own.empty() ? chat_template::kUniversalChatMLTemplate : std::string_view(own);
  std::vector<FunctionTool> function_tools;
  function_tools.reserve(tools.size());
  for (const auto& tool : tools) {
    // Starts as an object so that a tool without parameters gets the schema {} and not null.
    base::Json schema = base::Json::object();
    for (const auto& [key, value] : tool.parameters) schema[key] = value;
    function_tools.push_back(FunctionTool{.name = tool.name, .description = tool.description, .input_schema = schema});
  }
  auto rendered = chat_template::Apply(text, chat_template::OrvaneToTemplateMessages(MessagesToOrvane(messages)),
                                       true, function_tools);
  if (!rendered) return base::Fail(base::Errorf("failed to apply template: {}", rendered.error()));
  return std::move(*rendered);
}

// Common body of the two tool-aware methods. A null callback means that nobody listens and the
// answer is only collected.
base::Result<GenerateResult> Service::Impl::GenerateToolsResult(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                                const std::vector<Tool>& tools, int32_t max_tokens,
                                                                const TokenCallback* callback) {
  base::MutexLock lock(chat_mu_);
  if (chat_model_ == nullptr || chat_context_ == nullptr) return base::Fail(kErrChatModelNotLoaded);
  std::string text;
  auto st = [&]() PELTO_REQUIRES(chat_mu_) -> base::Status {
    PELTO_ASSIGN_OR_RETURN(std::string prompt, FormatConversation(messages, tools));
    return RunGeneration(ctx, prompt, max_tokens, [&](std::string_view piece) {
      text.append(piece);
      // The piece is stored before the callback is asked, so the result includes the piece on
      // which the callback stopped.
      return callback == nullptr || (*callback)(piece);
    });
  }();
  if (!st) return base::Fail(UnloadChatModelOnFaultUnsafe(st.error()));
  // With no tools offered the answer is not searched for calls, so a "<tool_call>" in it stays
  // plain text and has_tools stays false.
  if (tools.empty()) return GenerateResult{.text = std::string(base::TrimSpace(text))};
  ParsedToolCalls parsed = ParseToolCalls(text);
  return GenerateResult{.text = std::move(parsed.text), .tool_calls = std::move(parsed.calls), .has_tools = parsed.has_tools};
}

base::Result<GenerateResult> Service::Impl::GenerateWithTools(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                              const std::vector<Tool>& tools, int32_t max_tokens) {
  return GenerateToolsResult(ctx, messages, tools, max_tokens, nullptr);
}

base::Result<GenerateResult> Service::Impl::GenerateStreamWithTools(const base::Ctx& ctx, const std::vector<Message>& messages,
                                                                    const std::vector<Tool>& tools, int32_t max_tokens,
                                                                    const TokenCallback& callback) {
  // Passing the address is enough because the callback is used only during this call.
  return GenerateToolsResult(ctx, messages, tools, max_tokens, &callback);
}

}  // namespace pelto::orvane::llamalib
