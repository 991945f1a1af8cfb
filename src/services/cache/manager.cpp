#include "services/cache/manager.h"

#include "logger/logger.h"

namespace pelto::services::cache {

LLMCache::LLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config)
    : inner_(std::move(inner)), config_(config != nullptr ? *config : LLMCacheConfig{}) {
  logger::Info("LLMCache initialized",
               {{"maxSize", config_.max_size}, {"ttl", config_.ttl}, {"similarityThreshold", config_.similarity_threshold}});
}

std::shared_ptr<LLMCache> NewLLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config) {
  return std::make_shared<LLMCache>(std::move(inner), config);
}

std::shared_ptr<CacheManager> NewCacheManager(std::shared_ptr<Embedder> inner, const CacheConfig* config,
                                              const base::TimeSource& clock) {
  const CacheConfig settings = config != nullptr ? *config : CacheConfig{};
  auto manager = std::make_shared<CacheManager>();
  if (!settings.enabled) {
    logger::Info("Cache disabled");
    return manager;
  }
  if (inner) {
    manager->embedding_ = NewEmbeddingCache(inner, &settings.embedding, clock);
    manager->llm_ = NewLLMCache(inner, &settings.llm);
  }
  return manager;
}

}  // namespace pelto::services::cache
