// SemanticSearch with an embedder that costs nothing beside the store's search alone, so
// the difference is the service's own work (the chunk rows from SQLite, the filter, the
// order); and the embedding cache: a hit beside a bare SHA-256 of the same text, a store
// into a full cache beside one into an empty cache.
#include <benchmark/benchmark.h>
#include <botan/hash.h>
#include <botan/hex.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <unistd.h>

#include "database/generated/queries.h"
#include "database/service.h"
#include "services/cache/embedding_cache.h"
#include "services/duckdb_store.h"
#include "services/vector_search.h"
#include "testkit/temp_dir.h"

namespace {

using pelto::base::Ctx;
namespace services = pelto::services;

// The insert in Seeded spells the width out as FLOAT[384], so a change here has to be made there
// too.
constexpr int kDim = 384;

// Answers every text with one fixed vector, at no cost.
class FixedEmbedder final : public pelto::orvane::providers::llama_embed::Embedder {
 public:
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  // Returns one copy of the vector per text, so the result lines up with the input by position; an
  // empty list gives an empty result.
  pelto::base::Result<std::vector<std::vector<float>>> Embed(const Ctx&, const std::vector<std::string>& texts) override {
    return std::vector<std::vector<float>>(texts.size(), v_);
  }
  // Reports the constant, not the size of v_, so the vector given to the constructor must have
  // kDim components, as both kinds used below do.
  int Dimensions() const override { return kDim; }
  pelto::base::Status Close() override { return pelto::base::Ok(); }

 private:
  std::vector<float> v_;
};

// The run's scratch folder, removed when the program ends.
std::string TempFolder() {
  static const pelto::testkit::TempDir dir{"bench-search"};
  return dir.string();
}

// What the two search benchmarks share for one size. Members are destroyed from the bottom up, so
// search goes before the store and the database it was built from.
struct World {
  std::unique_ptr<pelto::database::Service> db;
  std::shared_ptr<services::DuckDBStore> store;
  std::unique_ptr<services::VectorSearchService> search;
  std::vector<float> query;
};

// Builds the data for n rows on the first call and hands back the same World afterwards. The
// benchmark library may call a benchmark function several times while it settles on an iteration
// count, and without the map each call would seed again.
World& Seeded(size_t n) {
  static std::map<size_t, std::unique_ptr<World>> worlds;
  // A reference into the map: a new key starts as a null pointer, and filling slot below is what
  // stores the World.
  auto& slot = worlds[n];
  if (slot) return *slot;
  slot = std::make_unique<World>();
  World& w = *slot;
  auto db = pelto::database::Service::Open(TempFolder() + "/db-" + std::to_string(n) + "/selvarin.db");
  if (!db) std::abort();
  w.db = std::move(*db);
  auto store = services::NewDuckDBStore("", kDim, {.extension_directory = TempFolder() + "/ext"});
  if (!store) std::abort();
  w.store = std::move(*store);
  // The fixed seed makes runs comparable. Rows are drawn in order, so the first 10,000 vectors of
  // the 100,000-row World equal those of the smaller one; the query is drawn after the rows and
  // differs.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-1, 1);
  auto& q = w.db->Queries();
  // Filled field by field: g++ 12 misreads the unnamed members of a designated temporary
  // as used uninitialised.
  pelto::database::generated::CreateFileParams file_params{};
  file_params.FileType = "text/plain";
  file_params.Name = "bench.txt";
  file_params.Size = 1;
  file_params.Url = "u";
  auto file = q.CreateFile(Ctx::Background(), file_params);
  auto doc = q.CreateDocument(Ctx::Background(), {.FileType = "txt", .SourceType = "file", .Source = "s",
                                                  .FileID = pelto::database::Text(file->ID)});
  if (!file || !doc) std::abort();
  // Rows per statement and per script. Each full batch binds 3000 parameters, three per row, and
  // 10,000 rows take ten rounds; std::min cuts the last one short when n is no multiple.
  constexpr size_t kPerInsert = 1000;
  for (size_t first = 0; first < n; first += kPerInsert) {
    std::string sql = "INSERT INTO vectors VALUES ";
    std::vector<pelto::duckdb::Value> params;
    // The chunk rows of a batch run as one script inside a single transaction, which spares SQLite
    // a commit for each row.
    std::string chunks = "BEGIN;";
    for (size_t i = first; i < std::min(n, first + kPerInsert); ++i) {
      std::string id = "chunk-" + std::to_string(i);
      std::vector<float> v(kDim);
      // This insert goes around the store's upsert, so the components are rounded here to the form
      // the store keeps.
      for (float& x : v) x = *services::RoundAsLiteral(uni(rng));
      if (i > first) sql += ", ";
      sql += "(?, ?, ?::FLOAT[384])";
      // The vector's id is also the id of its chunk row below; that shared key lets a hit in
      // DuckDB be matched to its text in SQLite.
      params.emplace_back(id);
      params.emplace_back(file->ID);
      params.emplace_back(pelto::duckdb::FloatArray{std::move(v)});
      chunks += "INSERT INTO chunks (id, document_id, text, chunk_index, type) VALUES ('" + id + "', '" + doc->ID +
                "', 'text of " + id + "', " + std::to_string(i) + ", 'paragraph');";
    }
    chunks += "COMMIT;";
    if (!w.store->Database().Exec(Ctx::Background(), sql, params)) std::abort();
    if (!w.db->DB()->ExecScript(Ctx::Background(), chunks)) std::abort();
  }
  w.query.resize(kDim);
  for (float& x : w.query) x = uni(rng);
  // The embedder answers with w.query itself, so SemanticSearch and the bare store search look for
  // the same vector, whatever text is passed.
  auto svc = services::NewVectorSearchService(w.db->DB(), w.store, std::make_shared<FixedEmbedder>(w.query));
  if (!svc) std::abort();
  w.search = std::move(*svc);
  return w;
}

void BM_SemanticSearch(benchmark::State& state) {
  World& w = Seeded(state.range(0));
  for (auto _ : state) {
    auto r = w.search->SemanticSearch(Ctx::Background(), "query", {}, 10);
    // Both sizes hold far more than ten chunks, so a shorter result means the search or the
    // seeding went wrong, not that data ran out.
    if (!r || r->size() != 10) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_StoreSearchAlone(benchmark::State& state) {
  World& w = Seeded(state.range(0));
  for (auto _ : state) {
    // The difference from BM_SemanticSearch counts as the service's own work only while this call
    // resembles the search the service makes; keep the metric, limit and filter in step with it.
    auto r = w.store->SearchVectorsWithMetric(Ctx::Background(), w.query, 20, "euclidean",
                                              {.of = services::VectorFilter::Kind::kChunks});
    if (!r) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
}

// Seeding happens before the timed loop, so it is not in the figures. Both benchmarks use the same
// two sizes and so reuse each other's Worlds.
BENCHMARK(BM_SemanticSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSearchAlone)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One shared text, so the cache hit and the bare hash work on the same 1000 bytes.
const std::string& Text1000() {
  static const std::string text(1000, 'x');
  return text;
}

void BM_CacheHit(benchmark::State& state) {
  auto cache = services::cache::NewEmbeddingCache(std::make_shared<FixedEmbedder>(std::vector<float>(kDim, 0.5f)));
  // The untimed call that follows stores this text, so the loop meets only hits.
  std::vector<std::string> texts = {Text1000()};
  (void)cache->Embed(Ctx::Background(), texts);
  for (auto _ : state) benchmark::DoNotOptimize(cache->Embed(Ctx::Background(), texts));
}

void BM_BareSHA256(benchmark::State& state) {
  auto sha = Botan::HashFunction::create_or_throw("SHA-256");
  const std::string& text = Text1000();
  for (auto _ : state) {
    // final() also resets the hash object, so one object serves every iteration without being
    // created anew. The digest is written out as 64 lowercase hex digits.
    sha->update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    benchmark::DoNotOptimize(Botan::hex_encode(sha->final(), false));
  }
}

// Each iteration stores one new text; range(0) entries are there before timing starts.
void BM_CacheStore(benchmark::State& state) {
  // max_size equals the larger argument below: with 10000 entries stored beforehand, the first
  // timed text already finds the cache full.
  services::cache::EmbeddingCacheConfig config{.max_size = 10000};
  auto cache = services::cache::NewEmbeddingCache(std::make_shared<FixedEmbedder>(std::vector<float>(kDim, 0.5f)), &config);
  // The counter runs on from the filling into the timed loop, so no text repeats: after 10000
  // entries the first timed one is new-10000, a miss like those after it.
  int64_t i = 0;
  for (; i < state.range(0); ++i) (void)cache->Embed(Ctx::Background(), {"pre-" + std::to_string(i)});
  for (auto _ : state) {
    // Building the string is kept out of the timing, which then covers the Embed call.
    state.PauseTiming();
    std::vector<std::string> texts = {"new-" + std::to_string(i++)};
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache->Embed(Ctx::Background(), texts));
  }
  state.SetLabel(state.range(0) == 0 ? "empty" : "full");
}

BENCHMARK(BM_CacheHit);
BENCHMARK(BM_BareSHA256);
BENCHMARK(BM_CacheStore)->Arg(0)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
