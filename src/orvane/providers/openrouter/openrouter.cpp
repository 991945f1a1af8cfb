/*
 * Builds an OpenAI provider with OpenRouter hooks and wraps it so that an empty model id becomes a
 * free catalog model. New gathers all settings in one Options value, lets the caller's options
 * edit it, then folds the language-model list into the OpenAI list for openai::New. The wrapper
 * picks the id and leaves the rest to the inner provider.
 */
#include "orvane/providers/openrouter/openrouter.h"

namespace pelto::orvane::providers::openrouter {

Option WithAPIKey(std::string key) {
  // Copies the key on each call, so one Option can serve several New calls.
  return [key = std::move(key)](Options& o) { o.openai_options.push_back(openai::WithAPIKey(key)); };
}

Option WithModelSelection(ModelSelectionCriteria criteria) {
  return [criteria](Options& o) { o.selection_criteria = criteria; };
}

Option WithCatalog(const Catalog& catalog) {
  return [&catalog](Options& o) { o.catalog = &catalog; };
}

Option WithStreamLimits(base::Duration idle_timeout, std::int64_t max_reply_bytes) {
  return [idle_timeout, max_reply_bytes](Options& o) {
    o.stream_idle_timeout = idle_timeout;
    o.max_reply_bytes = max_reply_bytes;
  };
}

base::Result<std::shared_ptr<OpenRouterProvider>> New(std::string base_url, std::vector<Option> options) {
  Options o{.openai_options = {openai::WithName(std::string(kProviderKey)), openai::WithBaseURL(std::move(base_url))},
            .language_model_options = {openai::WithLanguageModelPrepareCallFunc(LanguagePrepareModelCall),
                                       openai::WithLanguageModelUsageFunc(LanguageModelUsage),
                                       openai::WithLanguageModelStreamUsageFunc(LanguageModelStreamUsage),
                                       openai::WithLanguageModelStreamExtraFunc(LanguageModelStreamExtra),
                                       openai::WithLanguageModelExtraContentFunc(LanguageModelExtraContent),
                                       openai::WithLanguageModelToPromptFunc(LanguageModelToPrompt)},
            .object_mode = std::string(kObjectModeTool)};
  // Runs in list order: a later option overwrites plain fields such as the catalog, while
  // WithAPIKey appends to what is there.
  for (const auto& option : options) option(o);
  // Must follow the loop, since an option may have set the mode. Values other than auto and JSON
  // pass through.
  if (o.object_mode == kObjectModeAuto || o.object_mode == kObjectModeJson) o.object_mode = kObjectModeTool;
  // Also after the loop: entries added to language_model_options once they are moved would be
  // lost.
  o.openai_options.push_back(openai::WithLanguageModelOptions(std::move(o.language_model_options)));
  o.openai_options.push_back(openai::WithObjectMode(o.object_mode));
  // No process defaults: they would send an OpenRouter key to the OpenAI endpoint when
  // the base URL is unset. Without one, every call fails with "no endpoint configured".
  PELTO_ASSIGN_OR_RETURN(auto inner, openai::New(openai::ClientDefaults{.stream_idle_timeout = o.stream_idle_timeout,
                                                                       .max_reply_bytes = o.max_reply_bytes},
                                                 std::move(o.openai_options)));
  // Only the two option lists were moved from, so the criteria and the catalog pointer are still
  // valid here.
  return std::make_shared<OpenRouterProvider>(std::move(inner), o.selection_criteria,
                                              o.catalog != nullptr ? *o.catalog : GetCatalog());
}

base::Result<std::shared_ptr<orvane::LanguageModel>> OpenRouterProvider::LanguageModel(const base::Ctx& ctx,
                                                                                       const std::string& model_id) {
  std::string id = model_id;
  if (id.empty())
    if (const ModelInfo* chosen = catalog_.SelectFreeModel(criteria_)) id = chosen->id;
  return inner_->LanguageModel(ctx, id);
}

void RegisterProviderTypes() {
  RegisterProviderRecord<ProviderOptions>();
  RegisterProviderRecord<ProviderMetadata>();
}

}  // namespace pelto::orvane::providers::openrouter
