/*
 * Checks the embedding cache and the manager that creates it, mainly by watching what reaches the
 * embedder behind them. Typically a test puts a cache over a scripted FakeEmbedder, calls Embed,
 * then compares the returned vectors with the recorded calls, the counters and the captured log
 * lines. Where age matters, a clock moved by hand replaces the system clock, so expiry does not
 * depend on how fast the test runs. Vectors have a single component, mostly distinct per text, so
 * a swapped or stale answer shows up in a plain comparison.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/cache/embedding_cache.h"
#include "services/cache/manager.h"
#include "services/testing/fake_embedder.h"
#include "testkit/capture_sink.h"

namespace pelto::services::cache {
namespace {

using base::Ctx;
using testing::FakeEmbedder;
using Texts = std::vector<std::string>;
using Vectors = std::vector<std::vector<float>>;

// Time stands still until a test moves it. The members are mutable because the TimeSource methods
// are const, and the mutex keeps a read on one thread apart from a move on another.
class FakeClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves the clock by d and returns at once instead of blocking; the context is ignored.
  base::Status Sleep(const Ctx&, base::Duration d) const override {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<base::WallTime::duration>(d);
    return base::Ok();
  }
  // A negative d moves the clock back, which the eviction test relies on.
  void Advance(base::Duration d) { (void)Sleep(Ctx::Background(), d); }

 private:
  mutable std::mutex mu_;
  mutable base::WallTime now_ = base::WallTime(std::chrono::hours(24 * 365 * 50));
};

// Compares whole lines, so the fields after the message, such as count=2, must match too.
bool Has(const testkit::LogCapture& log, std::string_view line) {
  for (const auto& l : log.lines()) {
    if (l == line) return true;
  }
  return false;
}

// "a" and "A" map to different vectors, so folding letter case anywhere would change an answer.
std::shared_ptr<FakeEmbedder> Letters() {
  return std::make_shared<FakeEmbedder>(1, FakeEmbedder::Table{{"a", {1}}, {"b", {2}}, {"c", {3}}, {"A", {4}}});
}

// The pinned digest fixes the output format as well: lowercase digits with no prefix.
TEST(EmbeddingCache, KeysAreTheSHA256OfTheExactBytes) {
  EXPECT_EQ(CacheKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(CacheKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(CacheKey("a"), CacheKey("A"));
}

TEST(EmbeddingCache, AnswersHitsAndSendsOnlyTheMissesInOneCall) {
  auto inner = Letters();
  FakeClock clock;
  auto cache = NewEmbeddingCache(inner, nullptr, clock);
  EXPECT_EQ(cache->HitRate(), 0.0);

  auto none = cache->Embed(Ctx::Background(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty request returns before the inner embedder is reached.
  EXPECT_EQ(inner->CallCount(), 0u);

  ASSERT_TRUE(cache->Embed(Ctx::Background(), {"b"}));
  auto three = cache->Embed(Ctx::Background(), {"a", "b", "c"});
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (Vectors{{1}, {2}, {3}}));
  // "b" is already stored, so the second call sends just "a" and "c", and their vectors must land
  // back at positions 0 and 2 around the hit.
  EXPECT_EQ(inner->Calls(), (std::vector<Texts>{{"b"}, {"a", "c"}}));

  // A text twice in one call misses twice; letter case makes another text.
  auto twice = cache->Embed(Ctx::Background(), {"A", "A", "a"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (Vectors{{4}, {4}, {1}}));
  EXPECT_EQ(inner->Calls().back(), (Texts{"A", "A"}));

  // Misses are 1 for "b", 2 for "a" and "c", and 2 for the doubled "A", 5 in all; hits are "b" and
  // then "a". Two hits at the default 100 ms each give 200 ms saved. The doubled "A" takes one
  // entry, so the size is 4.
  auto stats = cache->GetStats();
  EXPECT_EQ(stats.hits, 2);
  EXPECT_EQ(stats.misses, 5);
  EXPECT_EQ(stats.size, 4);
  EXPECT_EQ(stats.total_saved, std::chrono::milliseconds(200));
  EXPECT_DOUBLE_EQ(cache->HitRate(), 2.0 / 7.0);
}

// An entry is stale from the moment its age equals the TTL, so 24h at a TTL of 24h embeds again
// while 23h does not.
TEST(EmbeddingCache, StaleEntriesAreEmbeddedAgainUnlessTheTTLIsZero) {
  struct Case {
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds age;
    bool embeds_again;
  };
  const Case cases[] = {
      {std::chrono::hours(24), std::chrono::hours(25), true},
      {std::chrono::hours(24), std::chrono::hours(24), true},
      {std::chrono::hours(24), std::chrono::hours(23), false},
      {std::chrono::nanoseconds::zero(), std::chrono::hours(24 * 365), false},
  };
  for (const auto& c : cases) {
    auto inner = Letters();
    FakeClock clock;
    EmbeddingCacheConfig config{.ttl = c.ttl};
    auto cache = NewEmbeddingCache(inner, &config, clock);
    ASSERT_TRUE(cache->Embed(Ctx::Background(), {"a"}));
    clock.Advance(c.age);
    // The inner answer changes after the first store, so 9 proves a new embedding and 1 proves a
    // cached one.
    inner->Set("a", {9});
    auto again = cache->Embed(Ctx::Background(), {"a"});
    ASSERT_TRUE(again);
    EXPECT_EQ(inner->CallCount(), c.embeds_again ? 2u : 1u) << c.age.count();
    EXPECT_EQ((*again)[0], (std::vector<float>{c.embeds_again ? 9.f : 1.f}));
    // A stale entry is replaced under its own key, so the size stays 1 in both outcomes.
    EXPECT_EQ(cache->GetStats().size, 1);
  }
}

// Eviction follows the time of the last store, not the first store and not the last hit.
TEST(EmbeddingCache, AFullCacheEvictsTheOldestAndAReplacedEntryCountsAsNewest) {
  auto inner = std::make_shared<FakeEmbedder>(1);
  FakeClock clock;
  EmbeddingCacheConfig config{.max_size = 10000, .ttl = std::chrono::hours(1)};
  auto cache = NewEmbeddingCache(inner, &config, clock);
  Texts first;
  for (int i = 0; i < 10000; ++i) {
    std::string t = "t" + std::to_string(i);
    inner->Set(t, {float(i)});
    first.push_back(t);
  }
  // Stored in batches at distinct times: t0..t999 oldest.
  for (int b = 0; b < 10; ++b) {
    ASSERT_TRUE(cache->Embed(Ctx::Background(), Texts(first.begin() + b * 1000, first.begin() + (b + 1) * 1000)));
    clock.Advance(std::chrono::seconds(1));
  }
  // t0 goes stale, is embedded again and so becomes the newest entry.
  clock.Advance(std::chrono::hours(2));
  ASSERT_TRUE(cache->Embed(Ctx::Background(), {"t0"}));
  EXPECT_EQ(cache->GetStats().size, 10000);

  for (const char* t : {"n1", "n2", "n3"}) inner->Set(t, {-1});
  // Three stores take the size to 10003, so the three oldest entries go: t1, t2 and t3, because t0
  // has moved to the newest end.
  ASSERT_TRUE(cache->Embed(Ctx::Background(), {"n1", "n2", "n3"}));
  EXPECT_EQ(cache->GetStats().size, 10000);

  // t1..t3 were evicted (embedded again now); t0 and t4 were not (fresh hits now that
  // the clock stands still and the TTL is long enough again).
  clock.Advance(-std::chrono::hours(2));
  // With the clock back, t4 is about ten seconds old and t0 has a creation time in the future;
  // both count as fresh under the one hour TTL.
  size_t before = inner->CallCount();
  ASSERT_TRUE(cache->Embed(Ctx::Background(), {"t0", "t4", "t1", "t2", "t3"}));
  ASSERT_EQ(inner->CallCount(), before + 1);
  EXPECT_EQ(inner->Calls().back(), (Texts{"t1", "t2", "t3"}));
}

// One failing text fails the whole call, including the hit on "a" and the text "b" that could have
// been embedded.
TEST(EmbeddingCache, AnInnerFailureIsReturnedUnchangedAndStoresNothing) {
  auto inner = Letters();
  inner->FailOn("boom", "model crashed");
  auto cache = NewEmbeddingCache(inner);
  ASSERT_TRUE(cache->Embed(Ctx::Background(), {"a"}));
  auto failed = cache->Embed(Ctx::Background(), {"a", "b", "boom"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "model crashed");
  // Counters are updated before the inner call, so the failed call still adds one hit and two
  // misses to the first miss.
  auto stats = cache->GetStats();
  EXPECT_EQ(stats.size, 1);
  EXPECT_EQ(stats.hits, 1);
  EXPECT_EQ(stats.misses, 3);
  // "b" was not stored: it misses again.
  ASSERT_TRUE(cache->Embed(Ctx::Background(), {"b"}));
  EXPECT_EQ(inner->Calls().back(), Texts{"b"});
}

TEST(EmbeddingCache, ClearWarmupAndCloseKeepTheirPromises) {
  auto inner = Letters();
  // The capture must exist before the cache is made, since the constructor logs the first line
  // checked.
  testkit::LogCapture log;
  auto cache = NewEmbeddingCache(inner);
  EXPECT_TRUE(Has(log, "EmbeddingCache initialized maxSize=10000 ttl=24h0m0s"));
  ASSERT_TRUE(cache->Warmup(Ctx::Background(), {}));
  EXPECT_EQ(inner->CallCount(), 0u);
  ASSERT_TRUE(cache->Warmup(Ctx::Background(), {"a", "b"}));
  EXPECT_TRUE(Has(log, "EmbeddingCache warmup started count=2"));
  EXPECT_TRUE(Has(log, "EmbeddingCache warmup completed"));
  EXPECT_TRUE(Has(log, "EmbeddingCache: generated new embeddings count=2"));
  ASSERT_TRUE(cache->Embed(Ctx::Background(), {"a"}));
  EXPECT_EQ(cache->GetStats().hits, 1);
  // The table has no such text, so the inner embedder fails and Warmup passes that on.
  EXPECT_FALSE(cache->Warmup(Ctx::Background(), {"unknown"}));

  cache->Clear();
  auto cleared = cache->GetStats();
  // The counts cannot be negative, so a zero sum means each of them is zero.
  EXPECT_EQ(cleared.hits + cleared.misses + cleared.size, 0);
  EXPECT_EQ(cleared.total_saved.count(), 0);
  EXPECT_TRUE(Has(log, "EmbeddingCache cleared"));

  EXPECT_EQ(cache->Dimensions(), 1);
  ASSERT_TRUE(cache->Close());
  EXPECT_EQ(inner->Closes(), 1);
  EXPECT_EQ(cache->GetStats().size, 0);
}

TEST(EmbeddingCache, HitsAreCopiesThatCallersCannotChange) {
  auto inner = Letters();
  auto cache = NewEmbeddingCache(inner);
  auto first = cache->Embed(Ctx::Background(), {"a"});
  ASSERT_TRUE(first);
  (*first)[0][0] = 42;
  auto second = cache->Embed(Ctx::Background(), {"a"});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], std::vector<float>{1});
}

// Eight threads share 64 texts over a cache of 40, so hits, stores and evictions overlap.
TEST(EmbeddingCache, ManyThreadsEmbedAtOnce) {
  auto inner = std::make_shared<FakeEmbedder>(1);
  for (int i = 0; i < 64; ++i) inner->Set("t" + std::to_string(i), {float(i)});
  EmbeddingCacheConfig config{.max_size = 40};  // evictions under contention too
  auto cache = NewEmbeddingCache(inner, &config);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        Texts texts;
        // The offsets 0, 11, 22 and 33 keep the four texts of a call distinct. For t=1, round=2,
        // k=3 the index is 7 + 6 + 33 = 46, giving "t46", whose vector must be 46.
        for (int k = 0; k < 4; ++k) texts.push_back("t" + std::to_string((t * 7 + round * 3 + k * 11) % 64));
        auto got = cache->Embed(Ctx::Background(), texts);
        if (!got) {
          wrong++;
          continue;
        }
        for (size_t k = 0; k < texts.size(); ++k) {
          if ((*got)[k] != std::vector<float>{float(std::stoi(texts[k].substr(1)))}) wrong++;
        }
        // Reads the statistics while other threads store, so both locks are exercised together.
        if (round % 50 == 0) (void)cache->GetStats();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache->GetStats().size, 40);
  auto stats = cache->GetStats();
  // Each requested text counts once, as a hit or a miss, whatever the interleaving: 8 threads, 200
  // rounds and 4 texts make 6400.
  EXPECT_EQ(stats.hits + stats.misses, 8 * 200 * 4);
}

// Either a missing embedder or a disabled configuration leaves both caches null, so callers must
// check before using them.
TEST(CacheManager, MakesCachesOnlyWhenEnabledAndGivenAnEmbedder) {
  testkit::LogCapture log;
  auto inner = Letters();
  auto full = NewCacheManager(inner);
  ASSERT_NE(full->EmbeddingCacheOf(), nullptr);
  ASSERT_NE(full->LLMCacheOf(), nullptr);
  EXPECT_EQ(full->LLMCacheOf()->Config().max_size, 1000);
  // The threshold is 0.95 held as a float, and the log shows the digits of that nearest float.
  EXPECT_TRUE(Has(log, "LLMCache initialized maxSize=1000 ttl=1h0m0s similarityThreshold=0.949999988079071"));

  auto empty = NewCacheManager(nullptr);
  EXPECT_EQ(empty->EmbeddingCacheOf(), nullptr);
  EXPECT_EQ(empty->LLMCacheOf(), nullptr);

  CacheConfig off{.enabled = false};
  auto disabled = NewCacheManager(inner, &off);
  EXPECT_EQ(disabled->EmbeddingCacheOf(), nullptr);
  EXPECT_EQ(disabled->LLMCacheOf(), nullptr);
  EXPECT_TRUE(Has(log, "Cache disabled"));

  CacheConfig small{.embedding = {.max_size = 2}};
  auto custom = NewCacheManager(inner, &small);
  // The batch is larger than the cache: three vectors are stored, then one is evicted to leave
  // two.
  ASSERT_TRUE(custom->EmbeddingCacheOf()->Embed(Ctx::Background(), {"a", "b", "c"}));
  EXPECT_EQ(custom->EmbeddingCacheOf()->GetStats().size, 2);
}

}  // namespace
}  // namespace pelto::services::cache
