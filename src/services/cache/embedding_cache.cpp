/*
 * Answers embedding requests from memory and passes the rest to an inner embedder. Embed hashes
 * each text to a key, copies fresh entries out under a read lock, sends the misses on with no lock
 * held, then stores the new vectors under the write lock and trims the cache to its limit. A map
 * finds entries by key and a list keeps the keys in store order; the two must change together.
 * Counters sit behind their own lock, so reading the hit rate does not wait for a store.
 */
#include "services/cache/embedding_cache.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include <algorithm>
#include <list>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "logger/logger.h"

namespace pelto::services::cache {

std::string CacheKey(std::string_view text) {
  // One hasher per thread: creating one costs more than hashing a short text.
  thread_local std::unique_ptr<Botan::HashFunction> sha = Botan::HashFunction::create_or_throw("SHA-256");
  // final() resets the hasher, so the next text on this thread starts clean. The 32 digest bytes
  // become 64 digits.
  sha->update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return Botan::hex_encode(sha->final(), false);
}

// Each key is in the map once and in the list once, and its slot points at its list node. List
// iterators survive splices and the removal of other nodes, so a stored position stays valid until
// its own entry is erased.
struct EmbeddingCache::State {
  struct Slot {
    EmbeddingCacheEntry entry{};
    std::list<std::string>::iterator position{};  // in order
  };

  void EvictOldest(int64_t n) PELTO_REQUIRES(mu) {
    // The caller passes size minus limit, which is negative while there is room: 4 entries under a
    // limit of 10000 give -9996, and nothing happens.
    if (n < 1) return;
    for (int64_t i = 0; i < n && !order.empty(); ++i) {
      // The map entry goes first because front() refers to the key inside the node that pop_front
      // destroys.
      entries.erase(order.front());
      order.pop_front();
    }
    logger::Debug("EmbeddingCache: evicted entries", {{"count", n}});
  }

  mutable base::SharedMutex mu;  // before stats_mu where both are held
  std::unordered_map<std::string, Slot> entries PELTO_GUARDED_BY(mu);
  std::list<std::string> order PELTO_GUARDED_BY(mu);  // keys, oldest first

  mutable base::Mutex stats_mu;
  EmbeddingCacheStats stats PELTO_GUARDED_BY(stats_mu);  // size unused
};

EmbeddingCache::EmbeddingCache(std::shared_ptr<Embedder> inner, const EmbeddingCacheConfig* config, const base::TimeSource& clock)
    : inner_(std::move(inner)), config_(config != nullptr ? *config : EmbeddingCacheConfig{}), clock_(clock), state_(std::make_unique<State>()) {
  logger::Info("EmbeddingCache initialized", {{"maxSize", config_.max_size}, {"ttl", config_.ttl}});
}

EmbeddingCache::~EmbeddingCache() = default;

std::shared_ptr<EmbeddingCache> NewEmbeddingCache(std::shared_ptr<Embedder> inner, const EmbeddingCacheConfig* config,
                                                  const base::TimeSource& clock) {
  return std::make_shared<EmbeddingCache>(std::move(inner), config, clock);
}

// The comparison is strict, so an entry exactly as old as the TTL is stale. Stale entries are not
// removed here; they keep their place and count towards the size until replaced or evicted.
bool EmbeddingCache::Fresh(const EmbeddingCacheEntry& e, base::WallTime now) const {
  return config_.ttl == std::chrono::nanoseconds::zero() || now - e.created_at < config_.ttl;
}

base::Result<std::vector<std::vector<float>>> EmbeddingCache::Embed(const base::Ctx& ctx, const std::vector<std::string>& texts) {
  // Sized up front so that hits and misses can each be written at the index of their text, in
  // whatever order they arrive.
  std::vector<std::vector<float>> result(texts.size());
  if (texts.empty()) return result;

  std::vector<std::string> keys;
  keys.reserve(texts.size());
  for (const auto& t : texts) keys.push_back(CacheKey(t));

  // Holds indexes into texts, not keys, so a text given twice is missed twice and both places are
  // filled.
  std::vector<size_t> missed;
  int64_t hits = 0;
  {
    base::ReaderLock lock(state_->mu);
    const base::WallTime now = clock_.Now();
    for (size_t i = 0; i < texts.size(); ++i) {
      auto it = state_->entries.find(keys[i]);
      if (it != state_->entries.end() && Fresh(it->second.entry, now)) {
        // Copied while the read lock is held, since a writer could erase the entry as soon as it
        // is released.
        result[i] = it->second.entry.embedding;
        ++hits;
      } else {
        missed.push_back(i);
      }
    }
    // Taken inside the read lock, in the order mu then stats_mu. Counting happens before the inner
    // call, so misses count even if that call fails.
    base::MutexLock stats(state_->stats_mu);
    state_->stats.hits += hits;
    state_->stats.total_saved += std::chrono::milliseconds(config_.avg_embed_ms) * hits;
    state_->stats.misses += static_cast<int64_t>(missed.size());
  }
  if (missed.empty()) return result;

  std::vector<std::string> miss_texts;
  miss_texts.reserve(missed.size());
  for (size_t i : missed) miss_texts.push_back(texts[i]);
  auto embedded = inner_->Embed(ctx, miss_texts);
  if (!embedded) return base::Fail(embedded.error());

  {
    base::WriterLock lock(state_->mu);
    // Read again after the inner call, so an entry's age starts when it is stored and not when it
    // was requested.
    const base::WallTime now = clock_.Now();
    for (size_t m = 0; m < missed.size() && m < embedded->size(); ++m) {
      const std::string& key = keys[missed[m]];
      // The caller's copy must be made before the vector is moved into the entry below.
      result[missed[m]] = (*embedded)[m];
      auto it = state_->entries.find(key);
      if (it != state_->entries.end()) {
        // A replaced entry counts as the newest.
        state_->order.splice(state_->order.end(), state_->order, it->second.position);
        it->second.entry = {.embedding = std::move((*embedded)[m]), .created_at = now};
      } else {
        // The key is appended first so that the last node is the one the new slot points at.
        state_->order.push_back(key);
        state_->entries.emplace(key, State::Slot{.entry = {.embedding = std::move((*embedded)[m]), .created_at = now},
                                   .position = std::prev(state_->order.end())});
      }
    }
    // Trims once per batch: 10003 entries under a limit of 10000 lose 3. The result is already
    // filled, so evicting a vector just stored does not affect the answer.
    state_->EvictOldest(static_cast<int64_t>(state_->entries.size()) - config_.max_size);
  }
  logger::Debug("EmbeddingCache: generated new embeddings", {{"count", missed.size()}});
  return result;
}

int EmbeddingCache::Dimensions() const { return inner_->Dimensions(); }

// Drops the entries but keeps the counters, unlike Clear. The lock is released before the inner
// embedder is closed.
base::Status EmbeddingCache::Close() {
  {
    base::WriterLock lock(state_->mu);
    state_->entries.clear();
    state_->order.clear();
  }
  return inner_->Close();
}

// The locks are taken one after the other, so under concurrent use the size may be from slightly
// before the counters.
EmbeddingCacheStats EmbeddingCache::GetStats() const {
  int64_t size = 0;
  {
    base::ReaderLock lock(state_->mu);
    size = static_cast<int64_t>(state_->entries.size());
  }
  base::MutexLock lock(state_->stats_mu);
  EmbeddingCacheStats out = state_->stats;
  out.size = size;
  return out;
}

double EmbeddingCache::HitRate() const {
  base::MutexLock lock(state_->stats_mu);
  const int64_t total = state_->stats.hits + state_->stats.misses;
  return total == 0 ? 0.0 : static_cast<double>(state_->stats.hits) / static_cast<double>(total);
}

// Both locks are held together, so no lookup can count between emptying the entries and zeroing
// the counters.
void EmbeddingCache::Clear() {
  {
    base::WriterLock lock(state_->mu);
    state_->entries.clear();
    state_->order.clear();
    base::MutexLock stats(state_->stats_mu);
    state_->stats = {};
  }
  logger::Info("EmbeddingCache cleared");
}

// Runs the texts through Embed and discards the vectors, so texts not yet cached count as misses.
// On failure the completed line is not logged.
base::Status EmbeddingCache::Warmup(const base::Ctx& ctx, const std::vector<std::string>& texts) {
  if (texts.empty()) return base::Ok();
  logger::Info("EmbeddingCache warmup started", {{"count", texts.size()}});
  auto r = Embed(ctx, texts);
  if (!r) return base::Fail(r.error());
  logger::Info("EmbeddingCache warmup completed");
  return base::Ok();
}

}  // namespace pelto::services::cache
