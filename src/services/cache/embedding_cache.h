// An Embedder in front of another that keeps the vectors it has computed, keyed by the
// SHA-256 of the text, for the whole run (nothing is written to disk).
//
// Entries live in creation order beside the map, so eviction of the oldest costs nothing
// per store; a replaced entry moves to the newest end. A hit hands out a copy of the
// stored vector.
//
// Thread safety: every member may be called from any thread. Lookups share a read lock;
// stores, eviction, Clear and Close take the write lock; the inner embedder is called with
// no lock held, so two calls that miss one text both embed it and the later store wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "orvane/providers/llama-embed/embedder.h"

namespace pelto::services::cache {

using Embedder = orvane::providers::llama_embed::Embedder;

struct EmbeddingCacheConfig {
  int max_size = 10000;
  std::chrono::nanoseconds ttl = std::chrono::hours(24);  // zero: entries never go stale
  int64_t avg_embed_ms = 100;                               // what one embedding is taken to cost
};

struct EmbeddingCacheEntry {
  std::vector<float> embedding{};
  base::WallTime created_at{};
};

struct EmbeddingCacheStats {
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t size = 0;
  std::chrono::nanoseconds total_saved{0};
};

class EmbeddingCache final : public Embedder {
 public:
  // `config` absent: the defaults. `clock` must outlive the cache.
  EmbeddingCache(std::shared_ptr<Embedder> inner, const EmbeddingCacheConfig* config = nullptr,
                 const base::TimeSource& clock = base::SystemTime());
  ~EmbeddingCache() override;

  // One vector per text, in order: fresh entries answer, the misses go to the inner
  // embedder in one call. The inner embedder's error is returned unchanged.
  base::Result<std::vector<std::vector<float>>> Embed(const base::Ctx& ctx, const std::vector<std::string>& texts) override;
  int Dimensions() const override;
  // Drops every entry, then closes the inner embedder.
  base::Status Close() override;

  EmbeddingCacheStats GetStats() const;
  double HitRate() const;
  void Clear();
  base::Status Warmup(const base::Ctx& ctx, const std::vector<std::string>& texts);

 private:
  // The entries, their order and the counters, with their locks (embedding_cache.cpp).
  struct State;
  bool Fresh(const EmbeddingCacheEntry& e, base::WallTime now) const;

  std::shared_ptr<Embedder> inner_;
  EmbeddingCacheConfig config_;
  const base::TimeSource& clock_;
  std::unique_ptr<State> state_;
};

// The 64 lowercase hexadecimal digits of the SHA-256 of `text`.
std::string CacheKey(std::string_view text);

std::shared_ptr<EmbeddingCache> NewEmbeddingCache(std::shared_ptr<Embedder> inner, const EmbeddingCacheConfig* config = nullptr,
                                                  const base::TimeSource& clock = base::SystemTime());

}  // namespace pelto::services::cache
