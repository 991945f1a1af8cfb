// The local chat provider: language models that answer with the model in the chat slot of
// the local runtime (llamalib::Service).
//
// Each call renders the whole conversation into one prompt with a chat template chosen
// for the loaded model, after putting the offered function tools and the instructions for
// writing "<tool_call>" blocks into the system message; the answer is read back into
// reasoning, text and tool calls. Sampling always follows the chat slot's own sampler, so
// the sampling settings of a call are not used.
//
//   auto provider = llama::New({llama::WithService(service), llama::WithToolRegistry(registry)});
//   auto model = (*provider)->LanguageModel(ctx, "");   // waits for the runtime, loads a model
//   auto stream = (*model)->Stream(ctx, call);
//
// Providers and models keep no state of their own and are safe to call from several
// threads; generations on one service run one at a time under its chat lock. A stream's
// consumer runs on the thread that runs the stream, while the chat lock is held, and must
// not use the chat slot itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "orvane/language_model.h"
#include "orvane/llamalib/service.h"
#include "orvane/provider_data.h"
#include "orvane/tool_registry.h"

namespace pelto::orvane::providers::llama {

inline constexpr std::string_view kProviderName = "llama";

// Per-call settings of the local provider. The runtime's sampler is fixed when a model
// loads, so generation reads none of them; they travel only so that records carrying them
// read back intact.
struct ProviderOptions : ProviderRecord<ProviderOptions> {
  static constexpr std::string_view kProviderTypeKey = "llama.options";
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<int64_t> TopK{};
  std::optional<double> RepetitionPenalty{};
  std::optional<int64_t> Seed{};
  bool UseReasoningMode = false;
};
PELTO_JSON(ProviderOptions, PELTO_FIELD(Temperature, "temperature", base::kOmitEmpty),
           PELTO_FIELD(TopP, "top_p", base::kOmitEmpty), PELTO_FIELD(TopK, "top_k", base::kOmitEmpty),
           PELTO_FIELD(RepetitionPenalty, "repetition_penalty", base::kOmitEmpty),
           PELTO_FIELD(Seed, "seed", base::kOmitEmpty),
           PELTO_FIELD(UseReasoningMode, "use_reasoning_mode", base::kOmitEmpty))

// Registers the decoder of "llama.options"; safe to call more than once.
void RegisterProviderTypes();

struct Options {
  std::string name = std::string(kProviderName);
  // Shared with whoever else uses the runtime; New makes one when none is given.
  std::shared_ptr<llamalib::Service> service{};
  // Only its presence matters: without a registry no tool instructions are given.
  std::shared_ptr<ToolRegistry> tool_registry{};
  // Loaded when a model is asked for with an empty id; empty: the runtime's choice.
  std::string model_path{};
};
using Option = std::function<void(Options&)>;

Option WithService(std::shared_ptr<llamalib::Service> service);
Option WithToolRegistry(std::shared_ptr<ToolRegistry> registry);

// The local provider's own face beside the framework's.
class Provider : public orvane::Provider {
 public:
  // Releases the runtime (its Cleanup); the service is unusable afterwards.
  virtual void Cleanup() = 0;
  virtual std::shared_ptr<llamalib::Service> GetService() const = 0;
};

// Never fails. Without WithService, a runtime service of its own is made (and starts its
// background initialisation).
base::Result<std::shared_ptr<Provider>> New(std::vector<Option> options = {});

// --- the steps of a call, exposed for their tests ---

// The conversation with the tool list and the tool-use instructions in its system
// message (a new first message when it has none). Only function tools count; without any
// the messages come back unchanged.
std::vector<Message> EnhanceWithTools(const std::vector<Message>& messages, const std::vector<Tool>& tools);

// The reasoning between "<think>"/"</think>" (then "<thought>"/"</thought>") blocks,
// joined and trimmed, and the text with those blocks cut out.
struct SplitReasoning {
  std::string reasoning;
  std::string text;
};
SplitReasoning ExtractReasoning(std::string_view text);
// The text without complete reasoning blocks; an unclosed opening tag stays.
std::string StripReasoningTags(std::string_view text);
// Tool-call blocks and reasoning blocks removed, trimmed.
std::string CleanToolCallTags(std::string_view text);

// The template a model file at `model_path` is rendered with: by its name for the
// families whose own templates do not take tool results well, else `embedded` (the
// model's own), else the universal ChatML one. Logs which it chose.
std::string_view ChooseChatTemplate(std::string_view model_path, const std::string& embedded);

// Llama 3.2 markers around the universal ChatML template's rules.
extern const std::string_view kLlama32ToolTemplate;

}  // namespace pelto::orvane::providers::llama
