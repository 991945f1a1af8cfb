// The catalog of OpenRouter models compiled into the program, and the choice of a free
// model that meets a model chain's needs.
//
// Only the free models (ids ending in ":free") and their capabilities take part in a
// choice; nothing reads the prices, names or default models. The shared catalog is decoded
// once, on first use, and never changes afterwards, so every function here is safe to call
// from any number of threads; entries handed out belong to the catalog.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelto::orvane::providers::openrouter {

struct ModelInfo {
  std::string id{};  // vendor/name, with an optional variant after a colon
  std::string name{};
  double cost_per_million_in = 0;
  double cost_per_million_out = 0;
  std::int64_t context_window = 0;  // tokens
  std::int64_t default_max_tokens = 0;
  bool can_reason = false;
  std::vector<std::string> reasoning_levels{};
  std::string default_reasoning_effort{};
  bool supports_attachments = false;
};
PELTO_JSON(ModelInfo, PELTO_FIELD(id, "id"), PELTO_FIELD(name, "name"),
           PELTO_FIELD(cost_per_million_in, "cost_per_1m_in"), PELTO_FIELD(cost_per_million_out, "cost_per_1m_out"),
           PELTO_FIELD(context_window, "context_window"), PELTO_FIELD(default_max_tokens, "default_max_tokens"),
           PELTO_FIELD(can_reason, "can_reason"), PELTO_FIELD(reasoning_levels, "reasoning_levels", base::kOmitEmpty),
           PELTO_FIELD(default_reasoning_effort, "default_reasoning_effort", base::kOmitEmpty),
           PELTO_FIELD(supports_attachments, "supports_attachments"))

struct CatalogConfig {
  std::string name{};
  std::string id{};
  std::string api_endpoint{};
  std::string default_large_model{};
  std::string default_small_model{};
  std::vector<ModelInfo> models{};
};
PELTO_JSON(CatalogConfig, PELTO_FIELD(name, "name"), PELTO_FIELD(id, "id"), PELTO_FIELD(api_endpoint, "api_endpoint"),
           PELTO_FIELD(default_large_model, "default_large_model_id"),
           PELTO_FIELD(default_small_model, "default_small_model_id"), PELTO_FIELD(models, "models"))

// What one model chain needs. Zero values require nothing.
struct ModelSelectionCriteria {
  bool require_reasoning = false;
  bool require_attachments = false;
  std::int64_t min_context_window = 0;  // tokens; zero or less: no minimum
};

class Catalog {
 public:
  // Enters every free model of `config` in the free-model map; of two entries with the
  // same id the later one wins.
  explicit Catalog(CatalogConfig config);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The best free model meeting `criteria`, or nullptr: the largest context window, then
  // attachment support, then the larger default max tokens. Some ids are never chosen.
  const ModelInfo* SelectFreeModel(const ModelSelectionCriteria& criteria) const;

  const CatalogConfig& config() const { return config_; }
  // Free models by id; the entries live in config().models.
  const std::map<std::string, const ModelInfo*>& free_models() const { return free_models_; }

 private:
  CatalogConfig config_;
  std::map<std::string, const ModelInfo*> free_models_;
};

// The shared catalog, decoded from the compiled-in document on the first call. Never fails.
const Catalog& GetCatalog();

// A catalog decoded from `document`. A decoding error is ignored: what decoded stays, so a
// broken document gives fewer models or none.
std::unique_ptr<Catalog> DecodeCatalog(std::string_view document);

// Positive when `candidate` is the better choice, zero on a tie, negative when `best` is.
int CompareModels(const ModelInfo& candidate, const ModelInfo& best);

}  // namespace pelto::orvane::providers::openrouter
