/*
 * Assembles one chain by trying four cloud links in turn and appending the local model. A builder
 * returns null when its link is to be left out, so BuildModelChain has no error path and yields at
 * least the local link. Gemini and OpenRouter have builders of their own, which log why a link was
 * dropped; Pollinations and Z.ai share CompatibleLink and are logged by the caller once added.
 * Settings and catalogue are resolved at the top of BuildModelChain and passed down.
 */
#include "app/internal/model_chains.h"

#include <string>

#include "builtin/settings.h"
#include "logger/logger.h"
#include "orvane/providers/google/provider.h"
#include "orvane/providers/openaicompat/openaicompat.h"
#include "orvane/providers/openrouter/openrouter.h"

namespace pelto::app {
namespace {

namespace google = orvane::providers::google;
namespace openaicompat = orvane::providers::openaicompat;
namespace openrouter = orvane::providers::openrouter;
using ModelPtr = std::shared_ptr<orvane::LanguageModel>;

// Takes the settings as a shared pointer, unlike the other builders, because WithSettings is
// handed that pointer. A null return means no link, with the reason already logged.
ModelPtr GeminiLink(const base::Ctx& ctx, std::string_view chain,
                    const std::shared_ptr<const builtin::Settings>& settings) {
  std::string key = builtin::GetRandomGeminiApiKey(*settings);
  if (key.empty()) {
    logger::Printf("ℹ️  {}: Skipping Google Gemini (no API key)", chain);
    return nullptr;
  }
  logger::Printf("🔍 {}: Initializing Google Gemini 2.5 Flash-Lite...", chain);
  // The key is moved away here, so it had to be tested for emptiness before. The endpoint is not
  // tested, as it travels inside the settings.
  auto provider = google::New({google::WithGeminiAPIKey(std::move(key)), google::WithSettings(settings)});
  if (!provider) {
    logger::Printf("❌ {}: Failed to initialize Google Gemini provider: {}", chain, provider.error().message());
    return nullptr;
  }
  // An unset endpoint setting fails here, like any client that cannot be made.
  auto model = (*provider)->LanguageModel(ctx, std::string(kGeminiModelId));
  if (!model) {
    logger::Printf("❌ {}: Google Gemini provider initialized but failed to get model: {}", chain,
                   model.error().message());
    return nullptr;
  }
  logger::Printf("✅ {}: Added Google Gemini ({}) to chain [15 RPM, 1000 RPD]", chain, kGeminiModelId);
  return *model;
}

ModelPtr OpenRouterLink(const base::Ctx& ctx, const ChainSpec& spec, const openrouter::Catalog& catalog,
                        const builtin::Settings& settings) {
  std::string key = builtin::GetRandomOpenRouterApiKey(settings);
  if (key.empty()) {
    logger::Printf("ℹ️  {}: Skipping OpenRouter (no API key)", spec.name);
    return nullptr;
  }
  logger::Printf("🔍 {}: Initializing OpenRouter...", spec.name);
  // The provider itself accepts an unset endpoint and fails every call later; a link that
  // can never answer is better left out now.
  const std::string base_url = builtin::GetOpenRouterBaseUrl(settings);
  // Both arms need one type, so the unset endpoint is wrapped as a failed Result. It then takes
  // the same log-and-skip path as a provider that New refuses.
  auto provider =
      base_url.empty()
          ? base::Result<std::shared_ptr<openrouter::OpenRouterProvider>>(
                base::Fail("openrouter: no endpoint configured (setting \"openrouter_base_url\")"))
          : openrouter::New(base_url, {openrouter::WithAPIKey(std::move(key)),
                                       openrouter::WithModelSelection(spec.criteria), openrouter::WithCatalog(catalog),
                                       openrouter::WithStreamLimits(builtin::GetModelStreamIdleTimeout(settings),
                                                                    builtin::GetModelReplyMaxBytes(settings))});
  if (!provider) {
    logger::Printf("❌ {}: Failed to initialize OpenRouter provider: {}", spec.name, provider.error().message());
    return nullptr;
  }
  // The empty id leaves the choice to the criteria given above. Without a match the look-up still
  // succeeds, and the link carries an empty model id.
  auto model = (*provider)->LanguageModel(ctx, "");
  if (!model) {
    logger::Printf("❌ {}: OpenRouter provider initialized but failed to get model: {}", spec.name,
                   model.error().message());
    return nullptr;
  }
  // Repeats the selection just to name the model in the log; the link is returned either way. For
  // the chat criteria a free reasoning model with attachments passes at a window of 128000, but
  // not at 64000, since the minimum is 100000.
  if (const openrouter::ModelInfo* chosen = catalog.SelectFreeModel(spec.criteria)) {
    logger::Printf("✅ {}: Added OpenRouter ({}) to chain", spec.name, chosen->id);
  } else {
    logger::Printf("⚠️  {}: OpenRouter initialized but no free model matched criteria", spec.name);
  }
  return *model;
}

// An OpenAI-compatible link; none without an endpoint. These links log nothing when they
// cannot be made.
ModelPtr CompatibleLink(const base::Ctx& ctx, std::string name, std::string base_url, std::string key,
                        std::string_view model_id, const builtin::Settings& settings) {
  if (base_url.empty()) return nullptr;
  // No process defaults: the OPENAI_* credentials belong to another endpoint.
  auto provider = openaicompat::New(orvane::providers::openai::LimitsFromSettings(settings),
                                    {openaicompat::WithName(std::move(name)),
                                     openaicompat::WithBaseURL(std::move(base_url)),
                                     openaicompat::WithAPIKey(std::move(key))});
  if (!provider) return nullptr;
  auto model = (*provider)->LanguageModel(ctx, std::string(model_id));
  // Every failure in this function ends in the same null as an unset endpoint, so the caller
  // cannot tell them apart.
  return model ? *model : nullptr;
}

}  // namespace

// `local` must not be null, as it is dereferenced for the closing log line. The order of the
// push_back calls is the order of fallback, and positions shift when a link is left out: without a
// Gemini key, OpenRouter becomes link 0.
std::vector<ModelPtr> BuildModelChain(const base::Ctx& ctx, const ModelPtr& local, const ChainSpec& spec,
                                      const ChainSources& sources) {
  const openrouter::Catalog& catalog = sources.catalog != nullptr ? *sources.catalog : openrouter::GetCatalog();
  // `held` keeps the settings alive for the whole function, because `settings` below is a
  // reference into it. Null becomes a default object, so the builders need no null check.
  const auto held = sources.settings != nullptr ? sources.settings : std::make_shared<const builtin::Settings>();
  const builtin::Settings& settings = *held;
  std::vector<ModelPtr> links;
  if (ModelPtr m = GeminiLink(ctx, spec.name, held)) links.push_back(std::move(m));
  if (ModelPtr m = OpenRouterLink(ctx, spec, catalog, settings)) links.push_back(std::move(m));
  if (ModelPtr m = CompatibleLink(ctx, "pollinations", builtin::GetPollinationsBaseUrl(settings),
                                  builtin::GetPollinationsApiKey(settings), kPollinationsModelId, settings)) {
    links.push_back(std::move(m));
    logger::Printf("{}: Pollinations AI ({})", spec.name, kPollinationsModelId);
  }
  // The Z.ai key goes along even when empty: only the endpoint setting decides whether the
  // link exists.
  if (ModelPtr m = CompatibleLink(ctx, "zai", builtin::GetZaiBaseUrl(settings), builtin::GetRandomZaiApiKey(settings), kZaiModelId,
                                  settings)) {
    links.push_back(std::move(m));
    logger::Printf("{}: ZAI ({})", spec.name, kZaiModelId);
  }
  links.push_back(local);
  // The count includes `local`, so a chain without cloud links reports 1.
  logger::Printf("{}: Chain created with {} models (fallback: {}/{})", spec.name, links.size(), local->Provider(),
                 local->Model());
  return links;
}

}  // namespace pelto::app
