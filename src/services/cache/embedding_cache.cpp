#include "services/cache/embedding_cache.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include <algorithm>

#include "logger/logger.h"

namespace pelto::services::cache {

std::string CacheKey(std::string_view text) {
  // One hasher per thread: creating one costs more than hashing a short text.
  thread_local std::unique_ptr<Botan::HashFunction> sha = Botan::HashFunction::create_or_throw("SHA-256");
  sha->update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return Botan::hex_encode(sha->final(), false);
}

EmbeddingCache::EmbeddingCache(std::shared_ptr<Embedder> inner, const EmbeddingCacheConfig* config, const base::TimeSource& clock)
    : inner_(std::move(inner)), config_(config != nullptr ? *config : EmbeddingCacheConfig{}), clock_(clock) {
  logger::Info("EmbeddingCache initialized", {{"maxSize", config_.max_size}, {"ttl", config_.ttl}});
}

std::shared_ptr<EmbeddingCache> NewEmbeddingCache(std::shared_ptr<Embedder> inner, const EmbeddingCacheConfig* config,
                                                  const base::TimeSource& clock) {
  return std::make_shared<EmbeddingCache>(std::move(inner), config, clock);
}

bool EmbeddingCache::Fresh(const EmbeddingCacheEntry& e, base::WallTime now) const {
  return config_.ttl == std::chrono::nanoseconds::zero() || now - e.created_at < config_.ttl;
}

base::Result<std::vector<std::vector<float>>> EmbeddingCache::Embed(const base::Ctx& ctx, const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> result(texts.size());
  if (texts.empty()) return result;

  std::vector<std::string> keys;
  keys.reserve(texts.size());
  for (const auto& t : texts) keys.push_back(CacheKey(t));

  std::vector<size_t> missed;
  int64_t hits = 0;
  {
    base::ReaderLock lock(mu_);
    const base::WallTime now = clock_.Now();
    for (size_t i = 0; i < texts.size(); ++i) {
      auto it = entries_.find(keys[i]);
      if (it != entries_.end() && Fresh(it->second.entry, now)) {
        result[i] = it->second.entry.embedding;
        ++hits;
      } else {
        missed.push_back(i);
      }
    }
    base::MutexLock stats(stats_mu_);
    stats_.hits += hits;
    stats_.total_saved += std::chrono::milliseconds(config_.avg_embed_ms) * hits;
    stats_.misses += static_cast<int64_t>(missed.size());
  }
  if (missed.empty()) return result;

  std::vector<std::string> miss_texts;
  miss_texts.reserve(missed.size());
  for (size_t i : missed) miss_texts.push_back(texts[i]);
  auto embedded = inner_->Embed(ctx, miss_texts);
  if (!embedded) return base::Fail(embedded.error());

  {
    base::WriterLock lock(mu_);
    const base::WallTime now = clock_.Now();
    for (size_t m = 0; m < missed.size() && m < embedded->size(); ++m) {
      const std::string& key = keys[missed[m]];
      result[missed[m]] = (*embedded)[m];
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        // A replaced entry counts as the newest.
        order_.splice(order_.end(), order_, it->second.position);
        it->second.entry = {.embedding = std::move((*embedded)[m]), .created_at = now};
      } else {
        order_.push_back(key);
        entries_.emplace(key, Slot{.entry = {.embedding = std::move((*embedded)[m]), .created_at = now},
                                   .position = std::prev(order_.end())});
      }
    }
    EvictOldest(static_cast<int64_t>(entries_.size()) - config_.max_size);
  }
  logger::Debug("EmbeddingCache: generated new embeddings", {{"count", missed.size()}});
  return result;
}

void EmbeddingCache::EvictOldest(int64_t n) {
  if (n < 1) return;
  for (int64_t i = 0; i < n && !order_.empty(); ++i) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  logger::Debug("EmbeddingCache: evicted entries", {{"count", n}});
}

int EmbeddingCache::Dimensions() const { return inner_->Dimensions(); }

base::Status EmbeddingCache::Close() {
  {
    base::WriterLock lock(mu_);
    entries_.clear();
    order_.clear();
  }
  return inner_->Close();
}

EmbeddingCacheStats EmbeddingCache::GetStats() const {
  int64_t size = 0;
  {
    base::ReaderLock lock(mu_);
    size = static_cast<int64_t>(entries_.size());
  }
  base::MutexLock lock(stats_mu_);
  EmbeddingCacheStats out = stats_;
  out.size = size;
  return out;
}

double EmbeddingCache::HitRate() const {
  base::MutexLock lock(stats_mu_);
  const int64_t total = stats_.hits + stats_.misses;
  return total == 0 ? 0.0 : static_cast<double>(stats_.hits) / static_cast<double>(total);
}

void EmbeddingCache::Clear() {
  {
    base::WriterLock lock(mu_);
    entries_.clear();
    order_.clear();
    base::MutexLock stats(stats_mu_);
    stats_ = {};
  }
  logger::Info("EmbeddingCache cleared");
}

base::Status EmbeddingCache::Warmup(const base::Ctx& ctx, const std::vector<std::string>& texts) {
  if (texts.empty()) return base::Ok();
  logger::Info("EmbeddingCache warmup started", {{"count", texts.size()}});
  auto r = Embed(ctx, texts);
  if (!r) return base::Fail(r.error());
  logger::Info("EmbeddingCache warmup completed");
  return base::Ok();
}

}  // namespace pelto::services::cache
