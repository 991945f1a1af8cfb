/*
 * Builds the cache layer from optional settings. NewCacheManager returns a manager that holds both
 * caches or neither: it checks the enabled flag first, then whether there is an embedder, and
 * hands the same embedder to both caches. The LLM cache keeps its own copy of its settings and
 * sets up empty state.
 */
#include "services/cache/manager.h"

#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "logger/logger.h"

namespace pelto::services::cache {

struct LLMCache::State {
  std::map<std::string, LLMCacheEntry> entries;
  std::map<std::string, std::string> embed_idx;
  base::Mutex stats_mu;
  LLMCacheStats stats PELTO_GUARDED_BY(stats_mu);
  base::SharedMutex embeddings_mu;
  std::vector<std::pair<std::string, std::vector<float>>> all_embeddings PELTO_GUARDED_BY(embeddings_mu);
};

LLMCache::LLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config)
    : inner_(std::move(inner)), config_(config != nullptr ? *config : LLMCacheConfig{}), state_(std::make_unique<State>()) {
  logger::Info("LLMCache initialized",
               {{"maxSize", config_.max_size}, {"ttl", config_.ttl}, {"similarityThreshold", config_.similarity_threshold}});
}

// Defaulted here and not in the header, because the unique_ptr can destroy State only where State
// is complete.
LLMCache::~LLMCache() = default;

std::shared_ptr<LLMCache> NewLLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config) {
  return std::make_shared<LLMCache>(std::move(inner), config);
}

std::shared_ptr<CacheManager> NewCacheManager(std::shared_ptr<Embedder> inner, const CacheConfig* config,
                                              const base::TimeSource& clock) {
  // A local copy, so a null config and a given one take the same path.
  const CacheConfig settings = config != nullptr ? *config : CacheConfig{};
  auto manager = std::make_shared<CacheManager>();
  if (!settings.enabled) {
    logger::Info("Cache disabled");
    return manager;
  }
  if (inner) {
    // `inner` is passed on without a move because the next line needs it too.
    manager->embedding_ = NewEmbeddingCache(inner, &settings.embedding, clock);
    manager->llm_ = NewLLMCache(inner, &settings.llm);
  }
  return manager;
}

}  // namespace pelto::services::cache
