// A LanguageModel over Google's generative-AI service (Gemini), and the Google provider
// that makes it.
//
// Providers and models are immutable and safe to call from several threads; each call
// makes its own chat on the model's client. A stream does all its work on the thread
// that runs it and starts no thread of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/language_model.h"
#include "orvane/providers/google/client.h"
#include "orvane/providers/google/records.h"

namespace pelto::orvane::providers::google {

// What the option functions fill.
struct Options {
  std::string api_key{};
  std::string name{};  // empty: "google"
  std::string base_url{};
  std::map<std::string, std::string> headers{};
  Backend backend = Backend::kUnspecified;
  std::string project{};
  std::string location{};
  bool skip_auth = false;  // present the placeholder token and look nothing up
  std::function<std::string()> tool_call_id_func;  // ids of function calls that came without one
  ObjectMode object_mode{};  // empty reads as "auto"
  std::optional<Credentials> credentials{};  // Vertex AI credentials of the caller's own
  // The Gemini endpoint and the stream limits when nothing above names them; null: none.
  std::shared_ptr<const builtin::Settings> settings{};
};

using Option = std::function<void(Options&)>;

// The Gemini API with `key`; clears any Vertex AI project and location.
Option WithGeminiAPIKey(std::string key);
Option WithVertexAI(std::string project, std::string location);
Option WithName(std::string name);
Option WithBaseURL(std::string url);
Option WithHeaders(std::map<std::string, std::string> headers);
Option WithSkipAuth(bool skip);
Option WithToolCallIDFunc(std::function<std::string()> fn);
Option WithObjectMode(ObjectMode mode);
Option WithCredentials(Credentials credentials);
Option WithSettings(std::shared_ptr<const builtin::Settings> settings);

// The token source of skip-auth: always "blank-grant".
class PlaceholderTokenSource final : public TokenSource {
 public:
  base::Result<Token> GetToken(const base::Ctx&) override { return Token{.access_token = "blank-grant"}; }
};

// `name` in canonical MIME form: "x-goog-user" becomes "X-Goog-User".
std::string CanonicalHeaderName(std::string_view name);

// What prepareParams makes of a call: the request's configuration, the contents and the
// warnings, in the order the caller reports them.
struct PreparedCall {
  GenerateContentConfig config{};
  Json contents = Json::array();
  std::vector<CallWarning> warnings{};
};

class GoogleLanguageModel final : public orvane::LanguageModel {
 public:
  GoogleLanguageModel(std::string provider, std::string model_id, std::shared_ptr<const Client> client,
                      Options options, ObjectMode object_mode)
      : provider_(std::move(provider)),
        model_id_(std::move(model_id)),
        client_(std::move(client)),
        options_(std::move(options)),
        object_mode_(std::move(object_mode)) {}

  base::Result<Response> Generate(const base::Ctx& ctx, const Call& call) override;
  base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call& call) override;
  base::Result<ObjectResponse> GenerateObject(const base::Ctx& ctx, const ObjectCall& call) override;
  base::Result<PartStream<ObjectStreamPart>> StreamObject(const base::Ctx& ctx, const ObjectCall& call) override;
  std::string Model() const override { return model_id_; }
  std::string Provider() const override { return provider_; }

  const ObjectMode& object_mode() const { return object_mode_; }
  const std::shared_ptr<const Client>& client() const { return client_; }

  base::Result<PreparedCall> PrepareParams(const Call& call) const;
  // The answer of one generateContent response.
  base::Result<Response> MapResponse(const Json& response, std::vector<CallWarning> warnings) const;

 private:
  base::Result<ObjectResponse> GenerateObjectWithJSONMode(const base::Ctx& ctx, const ObjectCall& call);
  base::Result<PartStream<ObjectStreamPart>> StreamObjectWithJSONMode(const base::Ctx& ctx, const ObjectCall& call);
  base::Result<PreparedCall> PrepareObjectParams(const ObjectCall& call) const;
  std::string NewToolCallID() const;

  std::string provider_;
  std::string model_id_;
  std::shared_ptr<const Client> client_;
  Options options_;
  ObjectMode object_mode_;
};

class GoogleProvider final : public orvane::Provider {
 public:
  explicit GoogleProvider(Options options) : options_(std::move(options)) {}

  // A new client and model for every call.
  base::Result<std::shared_ptr<orvane::LanguageModel>> LanguageModel(const base::Ctx& ctx,
                                                                     const std::string& model_id) override;
  // Always "google"; the models report the name set by WithName.
  std::string Name() const override { return std::string(kProviderKey); }

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// Never fails.
base::Result<std::shared_ptr<GoogleProvider>> New(const std::vector<Option>& options = {});

// A client error carrying an APIError as a ProviderError; any other error unchanged.
base::Error ToProviderErr(const base::Error& err);

// The service's finish reason as the framework's.
FinishReason MapFinishReason(std::string_view reason);
// "usageMetadata" as Usage; zero counts for null.
Usage MapUsage(const Json& usage_metadata);

}  // namespace pelto::orvane::providers::google
