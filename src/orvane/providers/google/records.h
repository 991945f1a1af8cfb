// The Google provider's own records, carried in the framework's provider options and
// metadata maps under the key "google".
//
// Call RegisterProviderTypes() once at start-up (and from test mains) before any JSON
// holding these records is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "orvane/provider_data.h"

namespace pelto::orvane::providers::google {

inline constexpr std::string_view kProviderKey = "google";

// Decodes the bare record into a fresh value, so that a failed read leaves the record as
// it was and a successful one replaces every field.
template <typename Self>
class Record : public ProviderRecord<Self> {
 public:
  base::Status UnmarshalJSON(std::string_view text) override {
    Self fresh{};
    PELTO_TRY(UnmarshalProviderType(text, fresh));
    static_cast<Self&>(*this) = std::move(fresh);
    return base::Ok();
  }
};

struct ThinkingConfig {
  std::optional<std::int64_t> thinking_budget{};
  std::optional<bool> include_thoughts{};
};
PELTO_JSON(ThinkingConfig, PELTO_FIELD(thinking_budget, "thinking_budget"),
           PELTO_FIELD(include_thoughts, "include_thoughts"))

// Category and threshold go to the service verbatim.
struct SafetySetting {
  std::string category{};
  std::string threshold{};
};
PELTO_JSON(SafetySetting, PELTO_FIELD(category, "category"), PELTO_FIELD(threshold, "threshold"))

// Per-call settings of a Gemini model.
struct ProviderOptions : Record<ProviderOptions> {
  static constexpr std::string_view kProviderTypeKey = "google.options";
  std::optional<ThinkingConfig> thinking_config{};
  std::string cached_content{};
  std::vector<SafetySetting> safety_settings{};
};
PELTO_JSON(ProviderOptions, PELTO_FIELD(thinking_config, "thinking_config"),
           PELTO_FIELD(cached_content, "cached_content"), PELTO_FIELD(safety_settings, "safety_settings"))

// A thought signature as the service sent it (base64 text, kept verbatim so it goes back
// byte for byte), and the function call it came with (empty when it came with text).
// Shared read-only once made: a new signature means a new record.
struct ReasoningMetadata : Record<ReasoningMetadata> {
  static constexpr std::string_view kProviderTypeKey = "google.reasoning_metadata";
  std::string signature{};
  std::string tool_id{};
};
PELTO_JSON(ReasoningMetadata, PELTO_FIELD(signature, "signature"), PELTO_FIELD(tool_id, "tool_id"))

// Registers the decoders of both records; safe to call more than once.
void RegisterProviderTypes();

}  // namespace pelto::orvane::providers::google
