// Requests and results of structured object output: one JSON value that matches a
// Schema, whole (ObjectResponse) or as a stream of ever more complete objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "orvane/call.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane {

// "auto", "json", "tool" or "text"; each provider picks its default.
using ObjectMode = std::string;
inline constexpr std::string_view kObjectModeAuto = "auto";
inline constexpr std::string_view kObjectModeJson = "json";
inline constexpr std::string_view kObjectModeTool = "tool";
inline constexpr std::string_view kObjectModeText = "text";

inline constexpr std::string_view kDefaultObjectSchemaName = "generate_object";
inline constexpr std::string_view kDefaultObjectSchemaDescription = "Generate a structured object matching the schema";

struct ObjectCall {
  Prompt prompt{};
  schema::Schema schema{};
  std::string schema_name{};         // empty: "generate_object"
  std::string schema_description{};  // empty: the default description
  std::optional<std::int64_t> max_output_tokens{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<std::int64_t> top_k{};
  std::optional<double> presence_penalty{};
  std::optional<double> frequency_penalty{};
  orvane::ProviderOptions provider_options{};
  schema::ObjectRepairFunc repair_text{};  // may be empty
};

struct ObjectResponse {
  Json object{};
  std::string raw_text{};
  Usage usage{};
  FinishReason finish_reason{};
  std::vector<CallWarning> warnings{};
  ProviderMetadata provider_metadata{};
};

using ObjectStreamPartType = std::string;
inline constexpr std::string_view kObjectStreamObject = "object";
inline constexpr std::string_view kObjectStreamError = "error";
inline constexpr std::string_view kObjectStreamFinish = "finish";

struct ObjectStreamPart {
  ObjectStreamPartType type{};
  Json object{};
  std::string delta{};
  std::optional<base::Error> error{};
  Usage usage{};
  FinishReason finish_reason{};
  std::vector<CallWarning> warnings{};
  ProviderMetadata provider_metadata{};
};

}  // namespace pelto::orvane
