// The memory search over a store of 100k chunk vectors and 1k memory vectors (width
// 384): the store asked for memory vectors only beside the store asked for the whole
// table's nearest, each for twice the limit; the memory service's whole search beside
// the same road over the unfiltered store search; and a turn's memory block with an
// embedder that costs nothing beside the store's search alone, so the difference is the
// rows, the ordering and the formatting.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <unistd.h>
#include <unordered_map>

#include "database/generated/queries.h"
#include "database/service.h"
#include "services/duckdb_store.h"
#include "services/memory_integration.h"
#include "testkit/temp_dir.h"

namespace {

using pelto::base::Ctx;
namespace services = pelto::services;

constexpr int kDim = 384;
constexpr int kChunks = 100000;
constexpr int kMemories = 1000;
constexpr int kLimit = 5;  // the turn's block; the store is asked for twice as many

// Answers every text with one fixed vector, at no cost.
class FixedEmbedder final : public pelto::orvane::providers::llama_embed::Embedder {
 public:
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  pelto::base::Result<std::vector<std::vector<float>>> Embed(const Ctx&, const std::vector<std::string>& texts) override {
    return std::vector<std::vector<float>>(texts.size(), v_);
  }
  int Dimensions() const override { return kDim; }
  pelto::base::Status Close() override { return pelto::base::Ok(); }

 private:
  std::vector<float> v_;
};

std::string TempFolder() {
  static const pelto::testkit::TempDir dir{"bench-memory"};
  return dir.string();
}

struct World {
  std::shared_ptr<pelto::database::Service> db;
  std::shared_ptr<services::DuckDBStore> store;
  std::shared_ptr<services::MemoryService> memories;
  std::shared_ptr<services::MemoryIntegration> integration;
  std::vector<float> query;
};

World& Seeded() {
  static std::unique_ptr<World> world;
  if (world) return *world;
  world = std::make_unique<World>();
  World& w = *world;
  auto db = pelto::database::Service::Open(TempFolder() + "/selvarin.db");
  if (!db) std::abort();
  w.db = std::move(*db);
  auto store = services::NewDuckDBStore("", kDim, {.extension_directory = TempFolder() + "/ext"});
  if (!store) std::abort();
  w.store = std::move(*store);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(-1, 1);
  auto vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = uni(rng);
    return v;
  };
  std::vector<services::VectorRecord> rows;
  for (int i = 0; i < kChunks; ++i) rows.push_back({.id = "chunk-" + std::to_string(i), .file_id = "file-1", .embedding = vector()});
  std::string script = "BEGIN;";
  for (int i = 0; i < kMemories; ++i) {
    const std::string id = "memory-" + std::to_string(i);
    rows.push_back({.id = id, .file_id = "", .embedding = vector()});
    // The rows carry their two vectors' text, as stored memories do.
    const std::string json = services::VectorJson(rows.back().embedding);
    script += "INSERT INTO user_memories (id, memory_category, memory_layer, title, summary, summary_vector_1024,"
              " details, details_vector_1024, status, accessed_count, last_accessed_at, created_at, updated_at)"
              " VALUES ('" + id + "', 'fact', 'archived', 'Title " + id + "', 'The summary of " + id +
              "', CAST('" + json + "' AS BLOB), 'details', CAST('" + json + "' AS BLOB), 'active', 0, 1, 1, 1);";
  }
  script += "COMMIT;";
  if (!w.store->UpsertVectors(Ctx::Background(), rows)) std::abort();
  if (!w.db->DB()->ExecScript(Ctx::Background(), script)) std::abort();
  w.query = vector();
  auto memories = services::NewMemoryService(w.db, {.store = w.store, .embedder = std::make_shared<FixedEmbedder>(w.query)});
  if (!memories) std::abort();
  w.memories = *memories;
  w.integration = services::NewMemoryIntegration(w.memories, nullptr, {});
  // The store builds its in-memory copy of the vectors on the first search.
  if (!w.store->SearchVectorsWithMetric(Ctx::Background(), w.query, 1, "euclidean")) std::abort();
  return w;
}

void BM_StoreMemoryVectorsOnly(benchmark::State& state) {
  World& w = Seeded();
  for (auto _ : state) {
    auto r = w.store->SearchVectorsWithMetric(Ctx::Background(), w.query, 2 * kLimit, "euclidean",
                                              {.of = services::VectorFilter::Kind::kMemories});
    if (!r || r->size() != 2 * kLimit) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_StoreWholeTable(benchmark::State& state) {
  World& w = Seeded();
  for (auto _ : state) {
    auto r = w.store->SearchVectorsWithMetric(Ctx::Background(), w.query, 2 * kLimit, "euclidean");
    if (!r || r->size() != 2 * kLimit) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_MemorySearch(benchmark::State& state) {
  World& w = Seeded();
  for (auto _ : state) {
    auto r = w.memories->SemanticSearch(Ctx::Background(), "query", kLimit);
    if (!r || r->size() != kLimit) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
}

// The same road over the whole table's nearest: embed, search, read the rows by id and
// keep those found (among 100k chunks, almost always none).
void BM_MemorySearchOverWholeTable(benchmark::State& state) {
  World& w = Seeded();
  FixedEmbedder embedder(w.query);
  for (auto _ : state) {
    auto v = embedder.Embed(Ctx::Background(), {"query"});
    auto hits = w.store->SearchVectorsWithMetric(Ctx::Background(), v->front(), 2 * kLimit, "euclidean");
    if (!hits) state.SkipWithError("search failed");
    std::vector<std::string> ids;
    for (const auto& h : *hits) ids.push_back(h.id);
    auto found = w.db->Queries().GetUserMemoriesByIds(Ctx::Background(), ids);
    if (!found) state.SkipWithError("rows failed");
    benchmark::DoNotOptimize(found);
  }
}

// The rows of ten hits by id, alone.
void BM_RowsByIds(benchmark::State& state) {
  World& w = Seeded();
  std::vector<std::string> ids;
  for (int i = 0; i < 2 * kLimit; ++i) ids.push_back("memory-" + std::to_string(i * 97));
  for (auto _ : state) {
    auto found = w.db->Queries().GetUserMemoriesByIds(Ctx::Background(), ids);
    if (!found || found->size() != ids.size()) state.SkipWithError("rows failed");
    benchmark::DoNotOptimize(found);
  }
}

void BM_BuildHybridContext(benchmark::State& state) {
  World& w = Seeded();
  for (auto _ : state) {
    auto block = w.integration->BuildHybridContext(Ctx::Background(), "query", {});
    if (!block || block->empty()) state.SkipWithError("no block");
    benchmark::DoNotOptimize(block);
  }
}

// Interleaved in one run, so the pairs see the same load.
BENCHMARK(BM_StoreMemoryVectorsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWholeTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySearchOverWholeTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildHybridContext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsByIds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
