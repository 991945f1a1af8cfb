// The cache layer start-up puts in front of the local embedder: an embedding cache and an
// LLM response cache, of which only the construction exists.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "services/cache/embedding_cache.h"

namespace pelto::services::cache {

struct LLMCacheConfig {
  int MaxSize = 1000;
  std::chrono::nanoseconds TTL = std::chrono::hours(1);
  float SimilarityThreshold = 0.95f;
  double AvgQueryCost = 0.001;
  int64_t AvgQueryTimeMs = 2000;
};

struct CacheConfig {
  EmbeddingCacheConfig Embedding{};
  LLMCacheConfig LLM{};
  bool Enabled = true;
};

struct LLMCacheEntry {
  std::string ID{};
  std::string Query{};
  std::string Response{};
  std::string ContextHash{};
  std::string Model{};
  std::vector<float> Embedding{};
  base::WallTime CreatedAt{};
  int64_t HitCount = 0;
  std::map<std::string, std::string> Metadata{};
};

struct LLMCacheStats {
  int64_t Hits = 0;
  int64_t Misses = 0;
  int64_t Size = 0;
  double TotalSavedCost = 0;
  std::chrono::nanoseconds TotalSavedTime{0};
};

class LLMCache {
 public:
  LLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config = nullptr);
  const LLMCacheConfig& Config() const { return config_; }

 private:
  std::shared_ptr<Embedder> inner_;
  std::map<std::string, LLMCacheEntry> entries_;
  std::map<std::string, std::string> embed_idx_;
  LLMCacheConfig config_;
  base::Mutex stats_mu_;
  LLMCacheStats stats_ PELTO_GUARDED_BY(stats_mu_);
  base::SharedMutex embeddings_mu_;
  std::vector<std::pair<std::string, std::vector<float>>> all_embeddings_ PELTO_GUARDED_BY(embeddings_mu_);
};

std::shared_ptr<LLMCache> NewLLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config = nullptr);

class CacheManager {
 public:
  // Either may be null.
  const std::shared_ptr<EmbeddingCache>& EmbeddingCacheOf() const { return embedding_; }
  const std::shared_ptr<LLMCache>& LLMCacheOf() const { return llm_; }

 private:
  friend std::shared_ptr<CacheManager> NewCacheManager(std::shared_ptr<Embedder>, const CacheConfig*, const base::TimeSource&);
  std::shared_ptr<EmbeddingCache> embedding_;
  std::shared_ptr<LLMCache> llm_;
};

// `config` absent: the defaults, enabled. Without an inner embedder, or disabled, the
// manager holds no caches.
std::shared_ptr<CacheManager> NewCacheManager(std::shared_ptr<Embedder> inner, const CacheConfig* config = nullptr,
                                              const base::TimeSource& clock = base::SystemTime());

}  // namespace pelto::services::cache
