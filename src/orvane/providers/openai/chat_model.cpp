// The model's configuration, the request built from a call, and the provider.
#include "orvane/providers/openai/chat_model.h"
#include "orvane/providers/openai/internal/strict_schema.h"
#include "orvane/providers/openai/internal/responses_model.h"

#include "orvane/errors.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::providers::openai {

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// "o3" at the start or "-o3" anywhere: the family marks of OpenAI's reasoning ids.
bool HasFamily(std::string_view id, std::string_view family) {
  // The mark may be followed by anything: "o3-mini" matches "o3" at its start, and "gpt-oss-20b"
  // matches "oss" through "-oss".
  return id.starts_with(family) || Contains(id, std::string("-") + std::string(family));
}

ObjectMode NormalizeObjectMode(ObjectMode mode) {
  // JSON mode is folded into auto, so a chat model configured through these options never holds
  // it. Other modes pass unchanged.
  return mode == kObjectModeJson ? std::string(kObjectModeAuto) : mode;
}

CallWarning UnsupportedSetting(std::string setting, std::string details) {
  return CallWarning{.type = std::string(kWarningUnsupportedSetting), .setting = std::move(setting),
                     .details = std::move(details)};
}

struct ToolsResult {
  Json tools{};
  // BuildRequest tests for null to decide whether the request gets a "tool_choice" key at all.
  Json tool_choice{};  // null: left out
  std::vector<CallWarning> warnings{};
};

// Translates the tools into the chat API's function format. A tool of another type is skipped with
// a warning instead of failing the call, so the request can hold fewer tools than the caller gave.
ToolsResult ToOpenAiTools(const std::vector<Tool>& tools, const std::optional<ToolChoice>& choice) {
  // Starts as an array so that a list without function tools gives [] and not null.
  ToolsResult out{.tools = Json::array()};
  for (const Tool& tool : tools) {
    if (GetType(tool) != kToolFunction) {
      out.warnings.push_back(CallWarning{.type = std::string(kWarningUnsupportedTool), .tool = tool,
                                         .message = "tool is not supported"});
      continue;
    }
    const auto* fn = std::get_if<FunctionTool>(&tool);
    if (fn == nullptr) continue;
    Json function = Json::object();
    function["name"] = fn->name;
    function["description"] = fn->description;
    // A tool without a schema is sent without "parameters" rather than with a null value.
    if (!fn->input_schema.is_null()) function["parameters"] = fn->input_schema;
    function["strict"] = false;
    out.tools.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
  }
  if (choice) {
    // The three known words are sent as plain strings. Any other value is taken as a function
    // name: "calculator" becomes {"type": "function", "function": {"name": "calculator"}}. The
    // name is not checked against the tools.
    if (*choice == kToolChoiceAuto || *choice == kToolChoiceNone || *choice == kToolChoiceRequired)
      out.tool_choice = *choice;
    else
      out.tool_choice = Json{{"type", "function"}, {"function", Json{{"name", *choice}}}};
  }
  return out;
}

}  // namespace

// JSON-schema output in strict mode wants every object closed.
void internal::CloseObjects(Json& schema) {
  // Edits the schema in place and recurses, so that nested objects are closed as well. Values that
  // are not JSON objects are left alone, which also ends the recursion.
  if (!schema.is_object()) return;
  if (auto t = schema.find("type"); t != schema.end() && t->is_string() && *t == "object") {
    // A value already present is kept, whatever it is; only a missing one is filled with false.
    if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
      for (auto& [_, value] : props->items()) CloseObjects(value);
  }
  // Stands outside the object branch because arrays carry "items": in {"type": "array", "items":
  // {"type": "object"}} the array stays as it is and the inner object is closed.
  if (auto items = schema.find("items"); items != schema.end() && items->is_object()) CloseObjects(*items);
}

// --- rules on the id ---

bool IsReasoningModel(std::string_view id) {
  // The answer decides which settings BuildRequest and DefaultPrepareCallFunc remove and whether
  // the token limit is renamed. The chat variants contain "gpt-5" too and need the exclusion:
  // "gpt-5-mini" is a reasoning model here, "gpt-5-chat-latest" is not.
  return HasFamily(id, "o1") || HasFamily(id, "o3") || HasFamily(id, "o4") || HasFamily(id, "oss") ||
         (Contains(id, "gpt-5") && !Contains(id, "gpt-5-chat"));
}

bool IsSearchPreviewModel(std::string_view id) { return Contains(id, "search-preview"); }

bool SupportsFlexProcessing(std::string_view id) {
  return HasFamily(id, "o3") || Contains(id, "o4-mini") || Contains(id, "gpt-5");
}

bool SupportsPriorityProcessing(std::string_view id) {
  // "gpt-4" matches anywhere, so "gpt-4o" and "gpt-4.1" pass. "gpt-5-nano" contains "gpt-5" but is
  // ruled out by the exclusion, while the flex rule above accepts it.
  return Contains(id, "gpt-4") || Contains(id, "gpt-5-mini") || (Contains(id, "gpt-5") && !Contains(id, "gpt-5-nano")) ||
         HasFamily(id, "o3") || Contains(id, "o4-mini");
}

// --- options ---

LanguageModelOption WithLanguageModelPrepareCallFunc(PrepareCallFunc fn) {
  // The hook is copied into the config, not moved, here and in the options below: the provider
  // keeps its list of options and applies it again for each chat model it creates.
  return [fn = std::move(fn)](ChatModelConfig& c) { c.prepare_call = fn; };
}
LanguageModelOption WithLanguageModelExtraContentFunc(ExtraContentFunc fn) {
  return [fn = std::move(fn)](ChatModelConfig& c) { c.extra_content = fn; };
}
LanguageModelOption WithLanguageModelUsageFunc(UsageFunc fn) {
  return [fn = std::move(fn)](ChatModelConfig& c) { c.usage = fn; };
}
LanguageModelOption WithLanguageModelStreamUsageFunc(StreamUsageFunc fn) {
  return [fn = std::move(fn)](ChatModelConfig& c) { c.stream_usage = fn; };
}
LanguageModelOption WithLanguageModelStreamExtraFunc(StreamExtraFunc fn) {
  return [fn = std::move(fn)](ChatModelConfig& c) { c.stream_extra = fn; };
}
LanguageModelOption WithLanguageModelToPromptFunc(ToPromptFunc fn) {
  return [fn = std::move(fn)](ChatModelConfig& c) { c.to_prompt = fn; };
}
LanguageModelOption WithLanguageModelObjectMode(ObjectMode mode) {
  // The mode is normalized once, when the option is made, and not each time it is applied.
  return [mode = NormalizeObjectMode(std::move(mode))](ChatModelConfig& c) { c.object_mode = mode; };
}

std::shared_ptr<ChatLanguageModel> NewChatLanguageModel(std::string provider, std::string model_id,
                                                        std::shared_ptr<const Client> client,
                                                        const std::vector<LanguageModelOption>& options) {
  // The default hooks go in first, so an option replaces just the one it names. The extra_content
  // and stream_extra hooks get no default here.
  ChatModelConfig config{.provider = std::move(provider),
                         .model_id = std::move(model_id),
                         .client = std::move(client),
                         .object_mode = std::string(kObjectModeAuto),
                         .prepare_call = DefaultPrepareCallFunc,
                         .map_finish_reason = DefaultMapFinishReasonFunc,
                         .usage = DefaultUsageFunc,
                         .stream_usage = DefaultStreamUsageFunc,
                         .stream_provider_metadata = DefaultStreamProviderMetadataFunc,
                         .to_prompt = DefaultToPrompt};
  // Options run in the order given, so the later of two that set the same field wins.
  for (const auto& option : options) option(config);
  return std::make_shared<ChatLanguageModel>(std::move(config));
}

// --- the default prepare-call hook ---

base::Result<std::vector<CallWarning>> DefaultPrepareCallFunc(const orvane::LanguageModel& model, Json& request,
                                                              const Call& call) {
  // Copies the typed OpenAI options into the request under their API names, then takes out what
  // the model does not support. BuildRequest calls it after the general settings are written, so
  // an option can overwrite one of them. Removed settings come back as warnings; only options of a
  // wrong type or an unknown effort fail the call.
  std::vector<CallWarning> warnings;
  if (call.provider_options.empty()) return warnings;
  ProviderOptions opts;
  // Options for other providers only are no error: opts then stays at its defaults.
  if (auto it = call.provider_options.find(std::string(kProviderKey)); it != call.provider_options.end()) {
    auto typed = std::dynamic_pointer_cast<ProviderOptions>(it->second);
    // The cast gives null when the entry holds another type, and also when the stored pointer
    // itself is null; both end the call with an error.
    if (!typed)
      return base::Fail(NewError("openai provider options should be *openai.ProviderOptions", "invalid argument"));
    opts = *typed;
  }
  if (opts.log_probs && opts.top_log_probs) opts.log_probs.reset();

  // Unset options leave no key behind, so the service applies its own default. A set one is
  // written even when its value is false or zero.
  if (opts.logit_bias) request["logit_bias"] = base::ToJson(*opts.logit_bias);
  if (opts.log_probs) request["logprobs"] = *opts.log_probs;
  if (opts.top_log_probs) request["top_logprobs"] = *opts.top_log_probs;
  if (opts.user) request["user"] = *opts.user;
  if (opts.parallel_tool_calls) request["parallel_tool_calls"] = *opts.parallel_tool_calls;
  // BuildRequest has already renamed the general limit for reasoning models, so this option wins:
  // with a limit of 100 and 200 here, the request carries 200.
  if (opts.max_completion_tokens) request["max_completion_tokens"] = *opts.max_completion_tokens;
  if (opts.text_verbosity) request["verbosity"] = *opts.text_verbosity;
  // Only a string under "content" is used. A prediction without one is left out with no warning.
  if (opts.prediction) {
    if (auto c = opts.prediction->find("content"); c != opts.prediction->end() && c->second.is_string())
      request["prediction"] = Json{{"type", "content"}, {"content", c->second}};
  }
  if (opts.store) request["store"] = *opts.store;
  if (opts.metadata) {
    Json metadata = Json::object();
    // Values that are not strings are dropped silently: {"team": "a", "n": 3} is sent as {"team":
    // "a"}. If no value is a string, an empty object is sent.
    for (const auto& [k, v] : *opts.metadata)
      if (v.is_string()) metadata[k] = v;
    request["metadata"] = std::move(metadata);
  }
  if (opts.prompt_cache_key) request["prompt_cache_key"] = *opts.prompt_cache_key;
  if (opts.safety_identifier) request["safety_identifier"] = *opts.safety_identifier;
  if (opts.service_tier) request["service_tier"] = *opts.service_tier;
  if (opts.reasoning_effort) {
    const std::string& effort = *opts.reasoning_effort;
    // An unknown effort is an error and not a warning, and BuildRequest passes it on, so no
    // request results. The check does not depend on the model.
    if (effort != "low" && effort != "medium" && effort != "high" && effort != "minimal")
      return base::Fail(base::Errorf("reasoning model `{}` not supported", effort));
    request["reasoning_effort"] = effort;
  }

  const std::string id = model.Model();
  if (IsReasoningModel(id)) {
    // Works on the finished request, so it must come after the options are written. It warns only
    // about keys that were really set.
    auto drop = [&](const char* key, const char* setting) {
      if (!request.contains(key)) return;
      request.erase(key);
      warnings.push_back(CallWarning{.type = std::string(kWarningUnsupportedSetting), .setting = setting,
                                     .message = std::string(setting) + " is not supported for reasoning models"});
    };
    drop("logit_bias", "LogitBias");
    drop("logprobs", "Logprobs");
    drop("top_logprobs", "TopLogprobs");
  }
  // An unset tier equals neither string, so both branches are skipped. The test reads opts, not
  // the request, and the erase leaves opts unchanged.
  if (opts.service_tier == "flex" && !SupportsFlexProcessing(id)) {
    request.erase("service_tier");
    warnings.push_back(
        UnsupportedSetting("ServiceTier", "flex processing is only available for o3, o4-mini, and gpt-5 models"));
  } else if (opts.service_tier == "priority" && !SupportsPriorityProcessing(id)) {
    request.erase("service_tier");
    warnings.push_back(UnsupportedSetting(
        "ServiceTier",
        "priority processing is only available for supported models (gpt-4, gpt-5, gpt-5-mini, o3, o4-mini) and "
        "requires Enterprise access. gpt-5-nano is not supported"));
  }
  return warnings;
}

// --- requests ---

base::Result<ChatLanguageModel::BuiltRequest> ChatLanguageModel::BuildRequest(const Call& call) const {
  // Not a structured binding: clang 14 (the fuzz build) lets no lambda capture one.
  auto prompt = config_.to_prompt(call.prompt, config_.provider, config_.model_id);
  // Both names refer into prompt, which must therefore live until they are moved from at the end.
  // The list already holds the warnings of the prompt conversion; those for settings, the hook and
  // the tools follow in that order.
  auto& messages = prompt.first;
  auto& warnings = prompt.second;
  Json request = Json::object();
  // top_k is never written to the request; the caller learns of it through the warning alone.
  if (call.top_k) warnings.push_back(UnsupportedSetting("top_k", ""));
  if (call.max_output_tokens) request["max_tokens"] = *call.max_output_tokens;
  if (call.temperature) request["temperature"] = *call.temperature;
  if (call.top_p) request["top_p"] = *call.top_p;
  if (call.frequency_penalty) request["frequency_penalty"] = *call.frequency_penalty;
  if (call.presence_penalty) request["presence_penalty"] = *call.presence_penalty;

  const std::string& id = config_.model_id;
  if (IsReasoningModel(id)) {
    // clang 14 cannot capture a structured binding by itself; the init-capture names it.
    auto drop = [&, &warnings = warnings](const char* key, const char* setting) {
      // erase returns the number of keys removed, so a setting the caller never gave causes no
      // warning.
      if (request.erase(key) == 0) return;
      warnings.push_back(UnsupportedSetting(setting, std::string(setting) + " is not supported for reasoning models"));
    };
    drop("temperature", "temperature");
    drop("top_p", "TopP");
    drop("frequency_penalty", "FrequencyPenalty");
    drop("presence_penalty", "PresencePenalty");
    // Reasoning models take the limit under another key: a limit of 500 for "o3-mini" is sent as
    // "max_completion_tokens": 500. The value is moved to a local first because erasing
    // invalidates the iterator. Nothing is lost, so there is no warning.
    if (auto max = request.find("max_tokens"); max != request.end()) {
      Json value = *max;
      request.erase(max);
      request["max_completion_tokens"] = std::move(value);
    }
  }
  // A temperature already removed by the reasoning rule makes erase return 0, so it is not
  // reported twice.
  if (IsSearchPreviewModel(id) && request.erase("temperature") > 0)
    warnings.push_back(UnsupportedSetting(
        "temperature", "temperature is not supported for the search preview models and has been removed."));

  // The hook sees the general settings after the model rules have been applied, but no messages,
  // model or tools yet. Its error ends the build.
  PELTO_ASSIGN_OR_RETURN(auto hook_warnings, config_.prepare_call(*this, request, call));
  warnings.insert(warnings.end(), hook_warnings.begin(), hook_warnings.end());

  // Written after the hook, so a hook that sets "messages" or "model" is overwritten.
  request["messages"] = std::move(messages);
  request["model"] = id;
  // Without tools neither key is sent, and a tool choice given alone is ignored.
  if (!call.tools.empty()) {
    ToolsResult tools = ToOpenAiTools(call.tools, call.tool_choice);
    request["tools"] = std::move(tools.tools);
    if (!tools.tool_choice.is_null()) request["tool_choice"] = std::move(tools.tool_choice);
    warnings.insert(warnings.end(), tools.warnings.begin(), tools.warnings.end());
  }
  return BuiltRequest{.request = std::move(request), .warnings = std::move(warnings)};
}

base::Result<ChatLanguageModel::BuiltRequest> ChatLanguageModel::BuildObjectRequest(const ObjectCall& call) const {
  // The schema is closed before it goes into the request because the output format below asks for
  // strict mode.
  Json schema = schema::ToMap(call.schema);
  internal::CloseObjects(schema);
  // Goes through BuildRequest so that the model rules and the hook apply to object calls too. The
  // tools stay empty, so the request carries none.
  Call plain{.prompt = call.prompt,
             .max_output_tokens = call.max_output_tokens,
             .temperature = call.temperature,
             .top_p = call.top_p,
             .presence_penalty = call.presence_penalty,
             .frequency_penalty = call.frequency_penalty,
             .provider_options = call.provider_options};
  PELTO_ASSIGN_OR_RETURN(BuiltRequest built, BuildRequest(plain));
  Json json_schema = Json::object();
  // An empty schema name is replaced by "response", so the name sent is never empty.
  json_schema["name"] = call.schema_name.empty() ? std::string("response") : call.schema_name;
  json_schema["description"] = call.schema_description;
  json_schema["schema"] = std::move(schema);
  json_schema["strict"] = true;
  // Set after BuildRequest, so it replaces a "response_format" that a hook may have written.
  built.request["response_format"] = Json{{"type", "json_schema"}, {"json_schema", std::move(json_schema)}};
  return built;
}

// --- the provider ---

ProviderOption WithBaseURL(std::string url) {
  return [url = std::move(url)](ProviderSettings& s) { s.base_url = url; };
}
ProviderOption WithAPIKey(std::string key) {
  return [key = std::move(key)](ProviderSettings& s) { s.api_key = key; };
}
ProviderOption WithName(std::string name) {
  return [name = std::move(name)](ProviderSettings& s) { s.name = name; };
}
ProviderOption WithSDKOptions(std::vector<RequestOption> options) {
  return [options = std::move(options)](ProviderSettings& s) {
    // Appends, so repeated uses add up; the options for URL, key and name replace the earlier
    // value instead.
    s.sdk_options.insert(s.sdk_options.end(), options.begin(), options.end());
  };
}
ProviderOption WithLanguageModelOptions(std::vector<LanguageModelOption> options) {
  return [options = std::move(options)](ProviderSettings& s) {
    s.language_model_options.insert(s.language_model_options.end(), options.begin(), options.end());
  };
}
ProviderOption WithObjectMode(ObjectMode mode) {
  return [mode = NormalizeObjectMode(std::move(mode))](ProviderSettings& s) { s.object_mode = mode; };
}

ProviderOption WithUseResponsesAPI() {
  return [](ProviderSettings& s) { s.use_responses_api = true; };
}

base::Result<std::shared_ptr<OpenAIProvider>> New(const ClientDefaults& defaults, std::vector<ProviderOption> options) {
  ProviderSettings settings;
  // The caller's options run before the defaults are filled in, so the fallbacks below see the
  // final settings. An empty URL or name counts as not given.
  for (const auto& option : options) option(settings);
  if (settings.base_url.empty()) settings.base_url = defaults.base_url;
  if (settings.name.empty()) settings.name = std::string(kProviderKey);
  // Set after the options have run, so these replace a header of the same name already in the
  // settings.
  if (!settings.organization.empty()) settings.headers["OpenAi-Organization"] = settings.organization;
  if (!settings.project.empty()) settings.headers["OpenAi-Project"] = settings.project;
  return std::make_shared<OpenAIProvider>(std::move(settings), defaults);
}

base::Result<std::shared_ptr<orvane::LanguageModel>> OpenAIProvider::LanguageModel(const base::Ctx&,
                                                                                   const std::string& model_id) {
  // The framework retries; a client that retried as well would multiply the attempts.
  std::vector<RequestOption> request_options{WithRequestMaxRetries(0)};
  // An empty key is not passed on as an option; the client is still given defaults_ to work from.
  if (!settings_.api_key.empty()) request_options.push_back(WithRequestAPIKey(settings_.api_key));
  if (!settings_.base_url.empty()) request_options.push_back(WithRequestBaseURL(settings_.base_url));
  for (const auto& [name, value] : settings_.headers) request_options.push_back(WithRequestHeader(name, value));
  // The caller's own request options go behind those built from the settings. Keep this order,
  // since they are passed to the client as one list.
  request_options.insert(request_options.end(), settings_.sdk_options.begin(), settings_.sdk_options.end());
  auto client = std::make_shared<const Client>(defaults_, std::move(request_options));

  // Both conditions must hold: with the flag set, a model that IsResponsesModel rejects still gets
  // the chat model. The responses model is given only the object mode, not the language model
  // options.
  if (settings_.use_responses_api && IsResponsesModel(model_id))
    return std::shared_ptr<orvane::LanguageModel>(
        NewResponsesLanguageModel(model_id, settings_.name, std::move(client), settings_.object_mode));
  // A copy, so that the mode appended below does not pile up in the provider's settings with each
  // model created.
  std::vector<LanguageModelOption> model_options = settings_.language_model_options;
  // Appended last, so the provider's object mode wins over one set through
  // WithLanguageModelOptions.
  model_options.push_back(WithLanguageModelObjectMode(settings_.object_mode));
  return std::shared_ptr<orvane::LanguageModel>(
      NewChatLanguageModel(settings_.name, model_id, std::move(client), model_options));
}

}  // namespace pelto::orvane::providers::openai
