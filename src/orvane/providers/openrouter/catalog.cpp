/*
 * Turns a JSON model document into a catalog, indexes its free entries by id, and picks one of
 * them by filter and rank. DecodeCatalog hands the parsed config to the constructor, which builds
 * the index that SelectFreeModel walks; CompareModels supplies the ranking, and GetCatalog keeps
 * one decoded instance for the whole process. The index holds pointers into the config's own
 * vector, so that vector must not change once the constructor has run.
 */
#include "orvane/providers/openrouter/catalog.h"

#include <array>
#include <algorithm>

namespace pelto::orvane::providers::openrouter {

namespace internal {
extern const std::string_view kCatalogDocument;
}  // namespace internal

namespace {

// Free models that are never chosen, though they would otherwise win.
constexpr std::array<std::string_view, 2> kExcludedModels = {"google/gemini-2.0-flash-exp:free",
                                                             "google/gemini-flash-1.5-8b:free"};

bool IsFree(std::string_view id) { return id.size() >= 5 && id.ends_with(":free"); }

bool Excluded(std::string_view id) {
  return std::find(kExcludedModels.begin(), kExcludedModels.end(), id) != kExcludedModels.end();
}

}  // namespace

Catalog::Catalog(CatalogConfig config) : config_(std::move(config)) {
  // Walks the member, not the parameter: `config` has already been moved from, and the stored
  // addresses must outlive the constructor.
  for (const ModelInfo& model : config_.models)
    if (IsFree(model.id)) free_models_[model.id] = &model;
}

int CompareModels(const ModelInfo& candidate, const ModelInfo& best) {
  if (candidate.context_window != best.context_window) return candidate.context_window > best.context_window ? 1 : -1;
  if (candidate.supports_attachments != best.supports_attachments) return candidate.supports_attachments ? 1 : -1;
  if (candidate.default_max_tokens != best.default_max_tokens)
    return candidate.default_max_tokens > best.default_max_tokens ? 1 : -1;
  return 0;
}

const ModelInfo* Catalog::SelectFreeModel(const ModelSelectionCriteria& criteria) const {
  const ModelInfo* best = nullptr;
  // The map iterates in id order, so a tie goes to the id that sorts first, whatever order the
  // document lists them in.
  for (const auto& [id, model] : free_models_) {
    if (Excluded(id)) continue;
    if (criteria.require_reasoning && !model->can_reason) continue;
    if (criteria.require_attachments && !model->supports_attachments) continue;
    if (criteria.min_context_window > 0 && model->context_window < criteria.min_context_window) continue;
    // Only a strictly better candidate replaces the best, so of tied models the first stays.
    if (best == nullptr || CompareModels(*model, *best) > 0) best = model;
  }
  return best;
}

std::unique_ptr<Catalog> DecodeCatalog(std::string_view document) {
  CatalogConfig config;
  if (auto parsed = base::ParseJson(document)) (void)base::FromJson(*parsed, config);
  return std::make_unique<Catalog>(std::move(config));
}

const Catalog& GetCatalog() {
  // A function-local static is the run-once gate: concurrent first callers wait for it.
  static const std::unique_ptr<Catalog> catalog = DecodeCatalog(internal::kCatalogDocument);
  return *catalog;
}

}  // namespace pelto::orvane::providers::openrouter
