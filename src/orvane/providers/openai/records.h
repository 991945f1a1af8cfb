// The OpenAI provider's own records, carried in the framework's provider options and
// metadata maps under the key "openai", and the responses-model id list.
//
// Call RegisterProviderTypes() once at start-up (and from test mains) before any JSON
// holding these records is read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "orvane/provider_data.h"
#include "orvane/providers/openai/client.h"

namespace pelto::orvane::providers::openai {

inline constexpr std::string_view kProviderKey = "openai";

using ReasoningEffort = std::string;

// Decodes the bare record into a fresh value, so that a failed read leaves the record as
// it was and a successful one replaces every field.
template <typename Self>
class Record : public ProviderRecord<Self> {
 public:
  base::Status UnmarshalJSON(std::string_view text) override {
    Self fresh;
    PELTO_TRY(UnmarshalProviderType(text, fresh));
    static_cast<Self&>(*this) = std::move(fresh);
    return base::Ok();
  }
};

// Per-call settings of the chat-completions model.
struct ProviderOptions : Record<ProviderOptions> {
  static constexpr std::string_view kProviderTypeKey = "openai.options";
  std::optional<std::map<std::string, std::int64_t>> logit_bias;
  std::optional<bool> log_probs;
  std::optional<std::int64_t> top_log_probs;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::string> user;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::int64_t> max_completion_tokens;
  std::optional<std::string> text_verbosity;
  std::optional<std::map<std::string, Json>> prediction;  // its "content" text is sent
  std::optional<bool> store;
  std::optional<std::map<std::string, Json>> metadata;  // its text values are sent
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> safety_identifier;
  std::optional<std::string> service_tier;
  std::optional<bool> structured_outputs;
};
PELTO_JSON(ProviderOptions, PELTO_FIELD(logit_bias, "logit_bias"), PELTO_FIELD(log_probs, "log_probs"),
           PELTO_FIELD(top_log_probs, "top_log_probs"), PELTO_FIELD(parallel_tool_calls, "parallel_tool_calls"),
           PELTO_FIELD(user, "user"), PELTO_FIELD(reasoning_effort, "reasoning_effort"),
           PELTO_FIELD(max_completion_tokens, "max_completion_tokens"),
           PELTO_FIELD(text_verbosity, "text_verbosity"), PELTO_FIELD(prediction, "prediction"),
           PELTO_FIELD(store, "store"), PELTO_FIELD(metadata, "metadata"),
           PELTO_FIELD(prompt_cache_key, "prompt_cache_key"), PELTO_FIELD(safety_identifier, "safety_identifier"),
           PELTO_FIELD(service_tier, "service_tier"), PELTO_FIELD(structured_outputs, "structured_outputs"))

// Options of one file part.
struct ProviderFileOptions : Record<ProviderFileOptions> {
  static constexpr std::string_view kProviderTypeKey = "openai.file_options";
  std::string image_detail;  // passed to the endpoint verbatim
};
PELTO_JSON(ProviderFileOptions, PELTO_FIELD(image_detail, "image_detail"))

// What a chat completion reports beyond the framework's fields.
struct ProviderMetadata : Record<ProviderMetadata> {
  static constexpr std::string_view kProviderTypeKey = "openai.metadata";
  std::vector<TokenLogprob> logprobs;
  std::int64_t accepted_prediction_tokens = 0;
  std::int64_t rejected_prediction_tokens = 0;
};
PELTO_JSON(ProviderMetadata, PELTO_FIELD(logprobs, "logprobs"),
           PELTO_FIELD(accepted_prediction_tokens, "accepted_prediction_tokens"),
           PELTO_FIELD(rejected_prediction_tokens, "rejected_prediction_tokens"))

// One reasoning item of a responses-API reply, replayed by id in later requests.
struct ResponsesReasoningMetadata : Record<ResponsesReasoningMetadata> {
  static constexpr std::string_view kProviderTypeKey = "openai.responses.reasoning_metadata";
  std::string item_id;
  std::optional<std::string> encrypted_content;
  std::vector<std::string> summary;
};
PELTO_JSON(ResponsesReasoningMetadata, PELTO_FIELD(item_id, "item_id"),
           PELTO_FIELD(encrypted_content, "encrypted_content"), PELTO_FIELD(summary, "summary"))

// The record under "openai", or nullptr when absent or of another type.
std::shared_ptr<ResponsesReasoningMetadata> GetReasoningMetadata(const orvane::ProviderOptions& options);

// True for the ids (exact, case-sensitive) that the responses API serves.
bool IsResponsesModel(std::string_view model_id);

// Registers the decoders of every record above; safe to call more than once.
void RegisterProviderTypes();

}  // namespace pelto::orvane::providers::openai
