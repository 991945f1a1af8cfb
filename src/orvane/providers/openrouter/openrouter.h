// The OpenRouter provider: an OpenAI provider preset to the OpenRouter endpoint, with
// OpenRouter's request extensions ("provider" routing, "reasoning", "usage" accounting),
// its "reasoning_details" in replies, streams and replayed assistant messages, and the
// choice of a free catalog model when a caller asks for an empty model id.
//
// Six hooks replace the OpenAI defaults (prepare-call, usage, stream usage, stream extra,
// extra content, to-prompt); structured objects always come by a forced tool call.
// Per-call settings travel under the key "openrouter"; options under "openai" are not read.
//
// A provider never changes after New and is safe to use from several threads. The hooks
// keep no state; a stream's open reasoning block lives in that stream's extra context, and
// every part carries its own snapshot of the block's metadata.
// Call RegisterProviderTypes() once at start-up, before JSON holding these records is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/providers/openai/chat_model.h"
#include "orvane/providers/openrouter/catalog.h"

namespace pelto::orvane::providers::openrouter {

inline constexpr std::string_view kProviderKey = "openrouter";
// The extra-context key of a stream's open reasoning block (a CurrentReasoningState).
inline constexpr std::string_view kReasoningStartedKey = "reasoning_started";

using ReasoningEffort = std::string;

struct ReasoningOptions {
  std::optional<bool> enabled{};
  std::optional<bool> exclude{};
  std::optional<std::int64_t> max_tokens{};
  std::optional<ReasoningEffort> effort{};
};
PELTO_JSON(ReasoningOptions, PELTO_FIELD(enabled, "enabled", base::kOmitEmpty),
           PELTO_FIELD(exclude, "exclude", base::kOmitEmpty), PELTO_FIELD(max_tokens, "max_tokens", base::kOmitEmpty),
           PELTO_FIELD(effort, "effort", base::kOmitEmpty))

// Routing preferences, sent as the request member "provider".
struct Provider {
  std::vector<std::string> order{};
  std::optional<bool> allow_fallbacks{};
  std::optional<bool> require_parameters{};
  std::optional<std::string> data_collection{};
  std::vector<std::string> only{};
  std::vector<std::string> ignore{};
  std::vector<std::string> quantizations{};
  std::optional<std::string> sort{};
};
PELTO_JSON(Provider, PELTO_FIELD(order, "order", base::kOmitEmpty),
           PELTO_FIELD(allow_fallbacks, "allow_fallbacks", base::kOmitEmpty),
           PELTO_FIELD(require_parameters, "require_parameters", base::kOmitEmpty),
           PELTO_FIELD(data_collection, "data_collection", base::kOmitEmpty),
           PELTO_FIELD(only, "only", base::kOmitEmpty), PELTO_FIELD(ignore, "ignore", base::kOmitEmpty),
           PELTO_FIELD(quantizations, "quantizations", base::kOmitEmpty), PELTO_FIELD(sort, "sort", base::kOmitEmpty))

// Per-call settings.
struct ProviderOptions : openai::Record<ProviderOptions> {
  static constexpr std::string_view kProviderTypeKey = "openrouter.options";
  std::optional<ReasoningOptions> reasoning{};
  std::map<std::string, Json> extra_body{};  // each entry a top-level request member, last word
  std::optional<bool> include_usage{};  // "usage": {"include": ...}; true when absent
  std::map<std::string, std::int64_t> logit_bias{};
  std::optional<bool> log_probs{};
  std::optional<bool> parallel_tool_calls{};
  std::optional<std::string> user{};
  std::optional<openrouter::Provider> provider{};
};
PELTO_JSON(ProviderOptions, PELTO_FIELD(reasoning, "reasoning", base::kOmitEmpty),
           PELTO_FIELD(extra_body, "extra_body", base::kOmitEmpty),
           PELTO_FIELD(include_usage, "include_usage", base::kOmitEmpty),
           PELTO_FIELD(logit_bias, "logit_bias", base::kOmitEmpty), PELTO_FIELD(log_probs, "log_probs", base::kOmitEmpty),
           PELTO_FIELD(parallel_tool_calls, "parallel_tool_calls", base::kOmitEmpty),
           PELTO_FIELD(user, "user", base::kOmitEmpty), PELTO_FIELD(provider, "provider", base::kOmitEmpty))

struct PromptTokensDetails {
  std::int64_t cached_tokens = 0;
};
PELTO_JSON(PromptTokensDetails, PELTO_FIELD(cached_tokens, "cached_tokens"))

struct CompletionTokensDetails {
  std::int64_t reasoning_tokens = 0;
};
PELTO_JSON(CompletionTokensDetails, PELTO_FIELD(reasoning_tokens, "reasoning_tokens"))

struct CostDetails {
  double upstream_inference_cost = 0;
  double upstream_inference_prompt_cost = 0;
  double upstream_inference_completions_cost = 0;
};
PELTO_JSON(CostDetails, PELTO_FIELD(upstream_inference_cost, "upstream_inference_cost"),
           PELTO_FIELD(upstream_inference_prompt_cost, "upstream_inference_prompt_cost"),
           PELTO_FIELD(upstream_inference_completions_cost, "upstream_inference_completions_cost"))

struct UsageAccounting {
  std::int64_t prompt_tokens = 0;
  PromptTokensDetails prompt_tokens_details{};
  std::int64_t completion_tokens = 0;
  CompletionTokensDetails completion_tokens_details{};
  std::int64_t total_tokens = 0;
  double cost = 0;
  CostDetails cost_details{};
};
PELTO_JSON(UsageAccounting, PELTO_FIELD(prompt_tokens, "prompt_tokens"),
           PELTO_FIELD(prompt_tokens_details, "prompt_tokens_details"),
           PELTO_FIELD(completion_tokens, "completion_tokens"),
           PELTO_FIELD(completion_tokens_details, "completion_tokens_details"),
           PELTO_FIELD(total_tokens, "total_tokens"), PELTO_FIELD(cost, "cost"),
           PELTO_FIELD(cost_details, "cost_details"))

// The usage accounting of a response, filed under "openrouter".
struct ProviderMetadata : openai::Record<ProviderMetadata> {
  static constexpr std::string_view kProviderTypeKey = "openrouter.metadata";
  std::string provider{};  // the raw JSON text of the reply's "provider" member
  UsageAccounting usage{};
};
PELTO_JSON(ProviderMetadata, PELTO_FIELD(provider, "provider"), PELTO_FIELD(usage, "usage"))

struct ReasoningDetail {
  std::string id{};
  std::string type{};  // "reasoning.text", "reasoning.summary" or "reasoning.encrypted"
  std::string text{};
  std::string data{};
  std::string format{};  // "openai-responses-..." or "xai-responses-...": response-style
  std::string summary{};
  std::string signature{};
  std::int64_t index = 0;
};
PELTO_JSON(ReasoningDetail, PELTO_FIELD(id, "id", base::kOmitEmpty), PELTO_FIELD(type, "type", base::kOmitEmpty),
           PELTO_FIELD(text, "text", base::kOmitEmpty), PELTO_FIELD(data, "data", base::kOmitEmpty),
           PELTO_FIELD(format, "format", base::kOmitEmpty), PELTO_FIELD(summary, "summary", base::kOmitEmpty),
           PELTO_FIELD(signature, "signature", base::kOmitEmpty), PELTO_FIELD(index, "index"))

// The extension read from a reply message or a stream delta.
struct ReasoningData {
  std::string reasoning{};
  std::vector<ReasoningDetail> reasoning_details{};
};
PELTO_JSON(ReasoningData, PELTO_FIELD(reasoning, "reasoning"), PELTO_FIELD(reasoning_details, "reasoning_details"))

// A stream's open reasoning block; without metadata for plain reasoning text.
struct CurrentReasoningState {
  std::optional<openai::ResponsesReasoningMetadata> metadata{};
};

bool IsResponseStyle(const ReasoningDetail& detail);

// --- the provider ---

struct Options {
  std::vector<openai::ProviderOption> openai_options{};
  std::vector<openai::LanguageModelOption> language_model_options{};
  ObjectMode object_mode{};
  ModelSelectionCriteria selection_criteria{};
  const Catalog* catalog = nullptr;  // null: the compiled-in catalog
  // The client's stream limits; zero: the settings' defaults (openai::ClientDefaults).
  base::Duration stream_idle_timeout{0};
  std::int64_t max_reply_bytes = 0;
};
using Option = std::function<void(Options&)>;

Option WithAPIKey(std::string key);
// The criteria that choose a free model for an empty model id.
Option WithModelSelection(ModelSelectionCriteria criteria);
// The catalog the free model is chosen from, which must outlive the provider (tests).
Option WithCatalog(const Catalog& catalog);
// How long a stream may go without a byte, and the most one reply may add up to.
Option WithStreamLimits(base::Duration idle_timeout, std::int64_t max_reply_bytes);

class OpenRouterProvider final : public orvane::Provider {
 public:
  OpenRouterProvider(std::shared_ptr<openai::OpenAIProvider> inner, ModelSelectionCriteria criteria,
                     const Catalog& catalog = GetCatalog())
      : inner_(std::move(inner)), criteria_(criteria), catalog_(catalog) {}

  // An empty id takes the best free catalog model for the criteria, or stays empty (and
  // does not fail) when none qualifies.
  base::Result<std::shared_ptr<orvane::LanguageModel>> LanguageModel(const base::Ctx& ctx,
                                                                     const std::string& model_id) override;
  std::string Name() const override { return std::string(kProviderKey); }

 private:
  std::shared_ptr<openai::OpenAIProvider> inner_;
  ModelSelectionCriteria criteria_;
  const Catalog& catalog_;
};

// At `base_url` (the "openrouter_base_url" setting). The OPENAI_* environment defaults are
// never used: an OpenRouter key goes to no other host.
base::Result<std::shared_ptr<OpenRouterProvider>> New(std::string base_url, std::vector<Option> options);

// `value` as JSON, read back as a generic object.
template <typename T>
base::Result<Json> StructToMapJSON(const T& value) {
  PELTO_ASSIGN_OR_RETURN(Json j, base::ParseJson(base::Dump(base::ToJson(value))));
  if (!j.is_object()) return base::Fail(base::Error("json: cannot unmarshal into a map"));
  return j;
}

// --- hooks ---

base::Result<std::vector<CallWarning>> LanguagePrepareModelCall(const orvane::LanguageModel& model, Json& request,
                                                                const Call& call);
std::pair<Usage, std::shared_ptr<ProviderOptionsData>> LanguageModelUsage(const openai::ChatCompletion& completion);
std::pair<Usage, orvane::ProviderMetadata> LanguageModelStreamUsage(const openai::ChatCompletionChunk& chunk,
                                                                    const openai::ExtraContext& extra,
                                                                    const orvane::ProviderMetadata& metadata);
std::pair<openai::ExtraContext, bool> LanguageModelStreamExtra(const openai::ChatCompletionChunk& chunk,
                                                               const openai::PartSink& sink,
                                                               openai::ExtraContext extra);
std::vector<Content> LanguageModelExtraContent(const openai::Choice& choice);
std::pair<Json, std::vector<CallWarning>> LanguageModelToPrompt(const Prompt& prompt, std::string_view provider,
                                                                std::string_view model_id);

// Registers the decoders of "openrouter.options" and "openrouter.metadata"; safe to call
// more than once.
void RegisterProviderTypes();

}  // namespace pelto::orvane::providers::openrouter
