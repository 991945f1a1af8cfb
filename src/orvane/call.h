// What passes between the framework and a language model: the request (Call), the
// complete answer (Response), the pieces of a streamed answer (StreamPart), token
// counts, finish reasons and warnings, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "orvane/content.h"

namespace pelto::orvane {

// "auto", "none", "required", or the name of the one tool the model must call.
using ToolChoice = std::string;
// These share one string type with tool names, so a tool called "auto", "none" or "required"
// cannot be told apart from the mode of that name.
inline constexpr std::string_view kToolChoiceAuto = "auto";
inline constexpr std::string_view kToolChoiceNone = "none";
inline constexpr std::string_view kToolChoiceRequired = "required";

using FinishReason = std::string;
// A reason is a plain string, and decoding keeps whatever text it finds. A Response that was given
// no reason holds "", which is not the same as kFinishUnknown.
inline constexpr std::string_view kFinishStop = "stop";
inline constexpr std::string_view kFinishLength = "length";
inline constexpr std::string_view kFinishContentFilter = "content-filter";
inline constexpr std::string_view kFinishToolCalls = "tool-calls";
inline constexpr std::string_view kFinishError = "error";
inline constexpr std::string_view kFinishOther = "other";
inline constexpr std::string_view kFinishUnknown = "unknown";

// One request to a model. The optional settings keep "not set" apart from zero: an unset
// temperature is written as null, a temperature of 0 as a number.
struct Call {
  Prompt prompt{};
  std::optional<std::int64_t> max_output_tokens{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<std::int64_t> top_k{};
  std::optional<double> presence_penalty{};
  std::optional<double> frequency_penalty{};
  // Empty means no tools, and is written as null rather than [].
  std::vector<Tool> tools{};
  std::optional<ToolChoice> tool_choice{};
  orvane::ProviderOptions provider_options{};
};

// The six counts are independent: nothing here makes the total equal input plus output. Callers
// also fill this aggregate by position, as in Usage{1, 2, 3, 0, 0, 0}, so reordering the fields
// would change what such code means without a compile error.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;

  // "Usage{Input: %d, Output: %d, Total: %d, Reasoning: %d, CacheCreation: %d, CacheRead: %d}"
  std::string String() const;
  // Defaulted, so a field added to the struct is compared without further change.
  friend bool operator==(const Usage&, const Usage&) = default;
};
PELTO_JSON(Usage, PELTO_FIELD(input_tokens, "input_tokens"), PELTO_FIELD(output_tokens, "output_tokens"),
           PELTO_FIELD(total_tokens, "total_tokens"), PELTO_FIELD(reasoning_tokens, "reasoning_tokens"),
           PELTO_FIELD(cache_creation_tokens, "cache_creation_tokens"),
           PELTO_FIELD(cache_read_tokens, "cache_read_tokens"))

// Field by field, all six counts.
Usage AddUsage(const Usage& a, const Usage& b);

using CallWarningType = std::string;
inline constexpr std::string_view kWarningUnsupportedSetting = "unsupported-setting";
inline constexpr std::string_view kWarningUnsupportedTool = "unsupported-tool";
inline constexpr std::string_view kWarningOther = "other";

// A note about the request that comes back with an answer or a stream part. The tool is set only
// when the warning concerns one; the string fields are empty when they do not apply.
struct CallWarning {
  CallWarningType type{};
  std::string setting{};
  std::optional<Tool> tool{};
  std::string details{};
  std::string message{};
};

using ResponseContent = std::vector<Content>;

// The complete answer. The order of the content items matters, because the readers below follow it
// and Text picks the first match.
struct Response {
  ResponseContent content{};
  FinishReason finish_reason{};
  Usage usage{};
  std::vector<CallWarning> warnings{};
  ProviderMetadata provider_metadata{};
};

// Readers of response content, each in content order.
std::string Text(const ResponseContent& c);  // the first text item only
// The readers that return vectors give copies, so changing a result leaves the response as it was.
std::vector<ReasoningContent> Reasoning(const ResponseContent& c);
std::string ReasoningText(const ResponseContent& c);  // joined with no separator
std::vector<FileContent> Files(const ResponseContent& c);
std::vector<SourceContent> Sources(const ResponseContent& c);
std::vector<ToolCallContent> ToolCalls(const ResponseContent& c);
std::vector<ToolResultContent> ToolResults(const ResponseContent& c);

using StreamPartType = std::string;
// Values for StreamPart's type. They are strings, not an enum, so a decoded part may carry a name
// that is not listed here.
inline constexpr std::string_view kStreamTextStart = "text_start";
inline constexpr std::string_view kStreamTextDelta = "text_delta";
inline constexpr std::string_view kStreamTextEnd = "text_end";
inline constexpr std::string_view kStreamReasoningStart = "reasoning_start";
inline constexpr std::string_view kStreamReasoningDelta = "reasoning_delta";
inline constexpr std::string_view kStreamReasoningEnd = "reasoning_end";
inline constexpr std::string_view kStreamToolInputStart = "tool_input_start";
inline constexpr std::string_view kStreamToolInputDelta = "tool_input_delta";
inline constexpr std::string_view kStreamToolInputEnd = "tool_input_end";
inline constexpr std::string_view kStreamToolCall = "tool_call";
inline constexpr std::string_view kStreamSource = "source";
inline constexpr std::string_view kStreamFinish = "finish";
inline constexpr std::string_view kStreamError = "error";
inline constexpr std::string_view kStreamWarnings = "warnings";

// One flat struct for every kind of streamed piece: the type says how to read it, and fields that
// do not concern that kind stay at their defaults.
struct StreamPart {
  StreamPartType type{};
  std::string id{};  // the block; for tool parts the tool call id
  std::string tool_call_name{};
  std::string tool_call_input{};  // complete JSON arguments
  std::string delta{};
  bool provider_executed = false;
  Usage usage{};
  FinishReason finish_reason{};
  // Kept optional so that "no error" needs no special message. In JSON only the message is kept,
  // and an empty one reads back as no error.
  std::optional<base::Error> error{};
  std::vector<CallWarning> warnings{};
  SourceType source_type{};
  std::string url{};
  std::string title{};
  ProviderMetadata provider_metadata{};
};

// --- JSON forms ---

base::Result<Json> EncodeCallWarning(const CallWarning& w);
base::Result<CallWarning> DecodeCallWarning(const Json& j);  // reads "tool" as a tool envelope

// Encoding fails when a nested message, tool or provider value fails to encode; the error is
// passed on and there is no partial result.
base::Result<Json> EncodeCall(const Call& c);
// A null value reads as a default Call.
base::Result<Call> DecodeCall(const Json& j);
base::Result<Json> EncodeResponse(const Response& r);
// Requires an object with a "content" key. The content may be null, an array, or a single item
// that becomes a list of one.
base::Result<Response> DecodeResponse(const Json& j);
base::Result<Json> EncodeStreamPart(const StreamPart& p);
// A null value reads as a default part, and missing members keep their defaults.
base::Result<StreamPart> DecodeStreamPart(const Json& j);

base::Result<std::string> MarshalCall(const Call& c);
base::Result<Call> UnmarshalCall(std::string_view text);
base::Result<std::string> MarshalResponse(const Response& r);
base::Result<Response> UnmarshalResponse(std::string_view text);
base::Result<std::string> MarshalStreamPart(const StreamPart& p);
base::Result<StreamPart> UnmarshalStreamPart(std::string_view text);

}  // namespace pelto::orvane
