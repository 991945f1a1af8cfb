#include "services/cache/manager.h"

#include "logger/logger.h"

namespace pelto::services::cache {

LLMCache::LLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config)
    : inner_(std::move(inner)), config_(config != nullptr ? *config : LLMCacheConfig{}) {
  logger::Info("LLMCache initialized",
               {{"maxSize", config_.MaxSize}, {"ttl", config_.TTL}, {"similarityThreshold", config_.SimilarityThreshold}});
}

std::shared_ptr<LLMCache> NewLLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config) {
  return std::make_shared<LLMCache>(std::move(inner), config);
}

std::shared_ptr<CacheManager> NewCacheManager(std::shared_ptr<Embedder> inner, const CacheConfig* config,
                                              const base::TimeSource& clock) {
  const CacheConfig settings = config != nullptr ? *config : CacheConfig{};
  auto manager = std::make_shared<CacheManager>();
  if (!settings.Enabled) {
    logger::Info("Cache disabled");
    return manager;
  }
  if (inner) {
    manager->embedding_ = NewEmbeddingCache(inner, &settings.Embedding, clock);
    manager->llm_ = NewLLMCache(inner, &settings.LLM);
  }
  return manager;
}

}  // namespace pelto::services::cache
