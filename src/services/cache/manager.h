// The cache layer start-up puts in front of the local embedder: an embedding cache and an
// LLM response cache, of which only the construction exists.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/cache/embedding_cache.h"

namespace pelto::services::cache {

struct LLMCacheConfig {
  int max_size = 1000;
  std::chrono::nanoseconds ttl = std::chrono::hours(1);
  float similarity_threshold = 0.95f;
  double avg_query_cost = 0.001;
  int64_t avg_query_time_ms = 2000;
};

struct CacheConfig {
  EmbeddingCacheConfig embedding{};
  LLMCacheConfig llm{};
  bool enabled = true;
};

struct LLMCacheEntry {
  std::string id{};
  std::string query{};
  std::string response{};
  std::string context_hash{};
  std::string model{};
  std::vector<float> embedding{};
  base::WallTime created_at{};
  int64_t hit_count = 0;
  std::map<std::string, std::string> metadata{};
};

struct LLMCacheStats {
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t size = 0;
  double total_saved_cost = 0;
  std::chrono::nanoseconds total_saved_time{0};
};

class LLMCache {
 public:
  LLMCache(std::shared_ptr<Embedder> inner, const LLMCacheConfig* config = nullptr);
  ~LLMCache();
  const LLMCacheConfig& Config() const { return config_; }

 private:
  // The entries, their index and the counters, with their locks (manager.cpp).
  struct State;
  std::shared_ptr<Embedder> inner_;
  LLMCacheConfig config_;
  std::unique_ptr<State> state_;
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
