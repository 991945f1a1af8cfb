/*
 * Looks up and registers the provider's records and answers whether the responses API serves a
 * model id. The lookup and the id check keep no state, while registration feeds the framework's
 * decoders and has to run before stored records are read back.
 */
#include "orvane/providers/openai/records.h"

#include <algorithm>
#include <array>

namespace pelto::orvane::providers::openai {

namespace {

// The chat models the responses API serves, then its reasoning models.
constexpr std::array<std::string_view, 49> kResponsesModelIDs = {
    "gpt-4.1", "gpt-4.1-2025-04-14", "gpt-4.1-mini", "gpt-4.1-mini-2025-04-14", "gpt-4.1-nano",
    "gpt-4.1-nano-2025-04-14", "gpt-4o", "gpt-4o-2024-05-13", "gpt-4o-2024-08-06", "gpt-4o-2024-11-20",
    "gpt-4o-mini", "gpt-4o-mini-2024-07-18", "gpt-4-turbo", "gpt-4-turbo-2024-04-09", "gpt-4-turbo-preview",
    "gpt-4-0125-preview", "gpt-4-1106-preview", "gpt-4", "gpt-4-0613", "gpt-4.5-preview",
    "gpt-4.5-preview-2025-02-27", "gpt-3.5-turbo-0125", "gpt-3.5-turbo", "gpt-3.5-turbo-1106",
    "chatgpt-4o-latest", "gpt-5-chat-latest",
    // reasoning models
    "o1", "o1-2024-12-17", "o3-mini", "o3-mini-2025-01-31", "o3", "o3-2025-04-16", "o4-mini",
    "o4-mini-2025-04-16", "codex-mini-latest", "gpt-5", "gpt-5-2025-08-07", "gpt-5-mini",
    "gpt-5-mini-2025-08-07", "gpt-5-nano", "gpt-5-nano-2025-08-07", "gpt-5-codex", "gpt-5-chat", "gpt-5-pro",
    "gpt-5.1", "gpt-5.1-codex", "gpt-5.1-codex-mini", "gpt-5.1-chat", "gpt-oss-120b"};

}  // namespace

// The qualified name matters: plain ProviderOptions in this namespace is the call-settings record,
// not the framework's map.
std::shared_ptr<ResponsesReasoningMetadata> GetReasoningMetadata(const orvane::ProviderOptions& options) {
  return ProviderEntry<ResponsesReasoningMetadata>(options, std::string(kProviderKey));
}

bool IsResponsesModel(std::string_view model_id) {
  // The array's size equals its entry count. A larger size would leave empty entries at the end,
  // and "" would then pass as a served id.
  return std::find(kResponsesModelIDs.begin(), kResponsesModelIDs.end(), model_id) != kResponsesModelIDs.end();
}

// A record type missing here could be written but not decoded from its envelope.
void RegisterProviderTypes() {
  RegisterProviderRecord<ProviderOptions>();
  RegisterProviderRecord<ProviderFileOptions>();
  RegisterProviderRecord<ProviderMetadata>();
  RegisterProviderRecord<ResponsesReasoningMetadata>();
}

}  // namespace pelto::orvane::providers::openai
