// A LanguageModel over the OpenAI responses API, served by the OpenAI provider for the
// ids of IsResponsesModel when its responses switch is on.
//
// The model is immutable and safe to call from several threads; a stream does its work on
// the thread that runs it. Reasoning items come back as ResponsesReasoningMetadata and are
// replayed by id from the provider options of reasoning parts.
#pragma once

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

// What the model id allows.
struct ResponsesModelConfig {
  bool reasoning_model = false;
  std::string system_message_mode{};  // "system", "developer" or "remove"
  bool supports_flex = false;
  bool supports_priority = false;
};
ResponsesModelConfig GetResponsesModelConfig(std::string_view model_id);

struct ResponsesPrompt {
  Json input = Json::array();
  std::vector<CallWarning> warnings{};
};
ResponsesPrompt ToResponsesPrompt(const Prompt& prompt, std::string_view system_message_mode);

struct ResponsesTools {
  Json tools = Json::array();
  Json tool_choice{};  // null when none is sent
  std::vector<CallWarning> warnings{};
};
ResponsesTools ToResponsesTools(const std::vector<Tool>& tools, const std::optional<ToolChoice>& choice,
                                const ResponsesProviderOptions* options);

class ResponsesLanguageModel final : public orvane::LanguageModel {
 public:
  ResponsesLanguageModel(std::string provider, std::string model_id, std::shared_ptr<const Client> client,
                         ObjectMode object_mode)
      : provider_(std::move(provider)),
        model_id_(std::move(model_id)),
        client_(std::move(client)),
        object_mode_(std::move(object_mode)) {}

  base::Result<Response> Generate(const base::Ctx& ctx, const Call& call) override;
  base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call& call) override;
  base::Result<ObjectResponse> GenerateObject(const base::Ctx& ctx, const ObjectCall& call) override;
  base::Result<PartStream<ObjectStreamPart>> StreamObject(const base::Ctx& ctx, const ObjectCall& call) override;
  std::string Model() const override { return model_id_; }
  std::string Provider() const override { return provider_; }

  const ObjectMode& object_mode() const { return object_mode_; }

  struct BuiltRequest {
    Json request{};
    std::vector<CallWarning> warnings{};
  };
  // The request for `call`, as Generate would send it (without "stream"); never fails.
  BuiltRequest PrepareParams(const Call& call) const;
  // The JSON-schema object request.
  BuiltRequest PrepareObjectParams(const ObjectCall& call) const;

 private:
  std::string provider_;
  std::string model_id_;
  std::shared_ptr<const Client> client_;
  ObjectMode object_mode_;
};

// "json" is taken as "auto".
std::shared_ptr<ResponsesLanguageModel> NewResponsesLanguageModel(std::string model_id, std::string provider,
                                                                  std::shared_ptr<const Client> client,
                                                                  ObjectMode object_mode);

}  // namespace pelto::orvane::providers::openai
