// A LanguageModel over the OpenAI chat-completions protocol, and the OpenAI provider that
// makes it.
//
// Every step in which OpenAI-style endpoints differ is a hook held in the model's
// configuration (preparing the request from a call's provider options, converting the
// prompt, usage, extra response content, extra stream parts); the OpenAI-compatible and
// OpenRouter providers replace some of them. Everything else (request building, the
// reasoning-model rules, tools, answer and stream mapping, object output) is shared.
//
// Models are immutable and safe to call from several threads. A stream does all its work,
// hooks included, on the thread that runs it; it starts no thread of its own.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/language_model.h"
#include "orvane/providers/openai/client.h"
#include "orvane/providers/openai/records.h"

namespace pelto::orvane::providers::openai {

// State that the stream-extra hook keeps between chunks.
using ExtraContext = std::map<std::string, std::any>;
// The consumer of a stream: answers whether to go on.
using PartSink = std::function<bool(const StreamPart&)>;

// Fills provider-specific members of `request` (a JSON object, before "messages", "model"
// and tools are set). An error fails the call before anything is sent.
using PrepareCallFunc =
    std::function<base::Result<std::vector<CallWarning>>(const orvane::LanguageModel& model, Json& request,
                                                         const Call& call)>;
using MapFinishReasonFunc = std::function<FinishReason(std::string_view endpoint_reason)>;
// More response content from the first choice, after its text.
using ExtraContentFunc = std::function<std::vector<Content>(const Choice& choice)>;
using UsageFunc = std::function<std::pair<Usage, std::shared_ptr<ProviderOptionsData>>(const ChatCompletion&)>;
// Called after every chunk; both results replace the stream's current values.
using StreamUsageFunc = std::function<std::pair<Usage, orvane::ProviderMetadata>(
    const ChatCompletionChunk& chunk, const ExtraContext& extra, const orvane::ProviderMetadata& metadata)>;
// Called once per chunk, after the text and tool parts of all its choices and before its
// sources; may hand parts to `sink`. Returns the new extra context and whether the stream
// goes on.
using StreamExtraFunc = std::function<std::pair<ExtraContext, bool>(const ChatCompletionChunk& chunk,
                                                                    const PartSink& sink, ExtraContext extra)>;
using StreamProviderMetadataFunc =
    std::function<orvane::ProviderMetadata(const Choice& accumulated, orvane::ProviderMetadata metadata)>;
// The prompt as the request's "messages" (a JSON array), with warnings for what was left out.
using ToPromptFunc = std::function<std::pair<Json, std::vector<CallWarning>>(
    const Prompt& prompt, std::string_view provider, std::string_view model_id)>;

struct ChatModelConfig {
  std::string provider{};
  std::string model_id{};
  std::shared_ptr<const Client> client{};
  ObjectMode object_mode{};  // "text", "tool", or anything else for the JSON-schema format
  PrepareCallFunc prepare_call{};
  MapFinishReasonFunc map_finish_reason{};
  ExtraContentFunc extra_content{};  // may be empty
  UsageFunc usage{};
  StreamUsageFunc stream_usage{};
  StreamExtraFunc stream_extra{};  // may be empty
  StreamProviderMetadataFunc stream_provider_metadata{};
  ToPromptFunc to_prompt{};
};

using LanguageModelOption = std::function<void(ChatModelConfig&)>;

LanguageModelOption WithLanguageModelPrepareCallFunc(PrepareCallFunc fn);
LanguageModelOption WithLanguageModelExtraContentFunc(ExtraContentFunc fn);
LanguageModelOption WithLanguageModelUsageFunc(UsageFunc fn);
LanguageModelOption WithLanguageModelStreamUsageFunc(StreamUsageFunc fn);
LanguageModelOption WithLanguageModelStreamExtraFunc(StreamExtraFunc fn);
LanguageModelOption WithLanguageModelToPromptFunc(ToPromptFunc fn);
// "json" is stored as "auto".
LanguageModelOption WithLanguageModelObjectMode(ObjectMode mode);

// --- default hooks ---

base::Result<std::vector<CallWarning>> DefaultPrepareCallFunc(const orvane::LanguageModel& model, Json& request,
                                                              const Call& call);
FinishReason DefaultMapFinishReasonFunc(std::string_view endpoint_reason);
std::pair<Usage, std::shared_ptr<ProviderOptionsData>> DefaultUsageFunc(const ChatCompletion& completion);
std::pair<Usage, orvane::ProviderMetadata> DefaultStreamUsageFunc(const ChatCompletionChunk& chunk,
                                                                  const ExtraContext& extra,
                                                                  const orvane::ProviderMetadata& metadata);
orvane::ProviderMetadata DefaultStreamProviderMetadataFunc(const Choice& accumulated, orvane::ProviderMetadata metadata);
std::pair<Json, std::vector<CallWarning>> DefaultToPrompt(const Prompt& prompt, std::string_view provider,
                                                          std::string_view model_id);

// --- model rules on the id ---

bool IsReasoningModel(std::string_view model_id);
bool IsSearchPreviewModel(std::string_view model_id);
bool SupportsFlexProcessing(std::string_view model_id);
bool SupportsPriorityProcessing(std::string_view model_id);

// --- the model ---

class ChatLanguageModel final : public orvane::LanguageModel {
 public:
  explicit ChatLanguageModel(ChatModelConfig config) : config_(std::move(config)) {}

  base::Result<Response> Generate(const base::Ctx& ctx, const Call& call) override;
  base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call& call) override;
  base::Result<ObjectResponse> GenerateObject(const base::Ctx& ctx, const ObjectCall& call) override;
  base::Result<PartStream<ObjectStreamPart>> StreamObject(const base::Ctx& ctx, const ObjectCall& call) override;
  std::string Model() const override { return config_.model_id; }
  std::string Provider() const override { return config_.provider; }

  const ChatModelConfig& config() const { return config_; }

  struct BuiltRequest {
    Json request;
    std::vector<CallWarning> warnings;
  };
  // The chat-completions request for `call`, as Generate would send it (without "stream").
  base::Result<BuiltRequest> BuildRequest(const Call& call) const;
  // The request of JSON-schema object output.
  base::Result<BuiltRequest> BuildObjectRequest(const ObjectCall& call) const;

 private:
  ChatModelConfig config_;
};

// A model with the defaults (object mode "auto", the six default hooks), then `options`.
std::shared_ptr<ChatLanguageModel> NewChatLanguageModel(std::string provider, std::string model_id,
                                                        std::shared_ptr<const Client> client,
                                                        const std::vector<LanguageModelOption>& options = {});

// An endpoint's error status as a ProviderError (titled by the status, the endpoint's
// message or else the body, the request and response dumps, the response headers also
// under lower-cased names); any other error unchanged.
base::Error ToProviderErr(const base::Error& err);

// --- the provider ---

// What the provider options fill. No option of ours sets `organization`, `project` or
// `headers`; a ProviderOption of the caller's own may.
struct ProviderSettings {
  std::string base_url;
  std::string api_key;
  std::string organization;  // sent as "OpenAi-Organization"
  std::string project;       // sent as "OpenAi-Project"
  std::string name;
  std::map<std::string, std::string> headers;  // extra request headers
  std::vector<RequestOption> sdk_options;
  ObjectMode object_mode;
  std::vector<LanguageModelOption> language_model_options;
  bool use_responses_api = false;  // serve the ids of IsResponsesModel through the responses API
};

using ProviderOption = std::function<void(ProviderSettings&)>;

ProviderOption WithBaseURL(std::string url);
ProviderOption WithAPIKey(std::string key);
ProviderOption WithName(std::string name);
ProviderOption WithSDKOptions(std::vector<RequestOption> options);
ProviderOption WithLanguageModelOptions(std::vector<LanguageModelOption> options);
// "json" is stored as "auto".
ProviderOption WithObjectMode(ObjectMode mode);
// Serves the ids of IsResponsesModel with the responses-API model.
ProviderOption WithUseResponsesAPI();

class OpenAIProvider final : public orvane::Provider {
 public:
  explicit OpenAIProvider(ProviderSettings settings, ClientDefaults defaults)
      : settings_(std::move(settings)), defaults_(std::move(defaults)) {}

  // A new client and a new model for every call (the responses-API model for the ids of
  // IsResponsesModel when the switch is on, else the chat-completions model); never fails.
  base::Result<std::shared_ptr<orvane::LanguageModel>> LanguageModel(const base::Ctx& ctx,
                                                                     const std::string& model_id) override;
  // Always "openai"; the models report the name set by WithName.
  std::string Name() const override { return std::string(kProviderKey); }

  const ProviderSettings& settings() const { return settings_; }

 private:
  ProviderSettings settings_;
  ClientDefaults defaults_;
};

// Never fails. An empty base URL becomes the defaults' endpoint (ProcessDefaults: the
// OPENAI_BASE_URL variable, else the "openai_base_url" setting), an empty name "openai".
base::Result<std::shared_ptr<OpenAIProvider>> New(const ClientDefaults& defaults, std::vector<ProviderOption> options);

}  // namespace pelto::orvane::providers::openai
