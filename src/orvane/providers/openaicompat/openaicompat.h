// The provider for endpoints that speak the OpenAI chat-completions protocol and carry the
// model's reasoning in a "reasoning_content" member: in the reply message, in each stream
// delta, and in earlier assistant messages sent back to them.
//
// It is an OpenAI provider with four hooks of its own (prepare-call, extra content, stream
// extra, to-prompt); structured objects always come by a forced tool call. Per-call
// settings travel under the key "openai-compat"; options filed under "openai" are not read.
//
// The hooks keep no state; a stream's reasoning flag lives in that stream's extra context.
// Call RegisterProviderTypes() once at start-up, before JSON holding ProviderOptions is read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/providers/openai/chat_model.h"

namespace pelto::orvane::providers::openaicompat {

inline constexpr std::string_view kProviderKey = "openai-compat";
// The extra-context key of a stream's reasoning flag (a bool).
inline constexpr std::string_view kReasoningStartedKey = "reasoning_started";

// Per-call settings. Both keys are always written; an absent value as null.
struct ProviderOptions : openai::Record<ProviderOptions> {
  static constexpr std::string_view kProviderTypeKey = "openai-compat.options";
  std::optional<std::string> user{};
  std::optional<openai::ReasoningEffort> reasoning_effort{};  // "low", "medium", "high" or "minimal"
};
PELTO_JSON(ProviderOptions, PELTO_FIELD(user, "user"), PELTO_FIELD(reasoning_effort, "reasoning_effort"))

// The extension read from a reply message or a stream delta.
struct ReasoningData {
  std::string reasoning_content{};
};
PELTO_JSON(ReasoningData, PELTO_FIELD(reasoning_content, "reasoning_content"))

struct Options {
  std::vector<openai::ProviderOption> openai_options{};
  std::vector<openai::LanguageModelOption> language_model_options{};
  std::vector<openai::RequestOption> sdk_options{};
  ObjectMode object_mode{};
};
using Option = std::function<void(Options&)>;

// The name the models report from Provider(); "openai-compat" by default.
Option WithName(std::string name);
Option WithBaseURL(std::string url);
Option WithAPIKey(std::string key);

// An OpenAI provider with this package's hooks and object mode "tool", over a client that
// starts from `defaults`. Its Name() is "openai"; its models report the name given with
// WithName.
base::Result<std::shared_ptr<openai::OpenAIProvider>> New(const openai::ClientDefaults& defaults,
                                                          std::vector<Option> options);

// --- hooks ---

base::Result<std::vector<CallWarning>> PrepareCallFunc(const orvane::LanguageModel& model, Json& request,
                                                       const Call& call);
std::vector<Content> ExtraContentFunc(const openai::Choice& choice);
std::pair<openai::ExtraContext, bool> StreamExtraFunc(const openai::ChatCompletionChunk& chunk,
                                                      const openai::PartSink& sink, openai::ExtraContext extra);
std::pair<Json, std::vector<CallWarning>> ToPromptFunc(const Prompt& prompt, std::string_view provider,
                                                       std::string_view model_id);

// Registers the decoder of "openai-compat.options"; safe to call more than once.
void RegisterProviderTypes();

}  // namespace pelto::orvane::providers::openaicompat
