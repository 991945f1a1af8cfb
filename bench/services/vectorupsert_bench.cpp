// Ingestion into a file-backed vector store: rows per second for a batch upsert (one
// transaction, one prepared statement per call) beside the single-row upsert it replaces.
//
// Rows are 384-wide random vectors, 100 chunks to a file as a document would give them;
// each run starts from an empty store file, so the figure includes the checkpoint at the
// end of every transaction that DuckDB writes to disk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "services/duckdb_store.h"
#include "testkit/temp_dir.h"

namespace {

using pelto::base::Ctx;
using pelto::services::DuckDBStore;
using pelto::services::VectorRecord;

constexpr int kDim = 384;
constexpr size_t kChunksPerFile = 100;

std::string Scratch() {
  static const pelto::testkit::TempDir dir{"bench-upsert"};
  return dir.string();
}

std::vector<VectorRecord> Rows(size_t n) {
  std::mt19937 rng(38);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::vector<VectorRecord> rows(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i].id = fmt::format("chunk-{}", i);
    rows[i].file_id = fmt::format("file-{}", i / kChunksPerFile);
    rows[i].embedding.resize(kDim);
    for (float& x : rows[i].embedding) x = unit(rng);
  }
  return rows;
}

std::unique_ptr<DuckDBStore> FreshStore(bool in_memory = false) {
  static int round = 0;
  const std::string file = in_memory ? "" : fmt::format("{}/store-{}.duckdb", Scratch(), round++);
  auto store = pelto::services::NewDuckDBStore(file, kDim, {.extension_directory = Scratch() + "/ext"});
  if (!store) std::abort();
  return std::move(*store);
}

// range(0): rows; range(1): rows per call (0 for all of them in one call); range(2): 1
// for an in-memory store, which shows what the file's commits and checkpoints cost.
void BM_UpsertVectors(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const size_t batch = state.range(1) == 0 ? n : static_cast<size_t>(state.range(1));
  const auto rows = Rows(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = FreshStore(state.range(2) == 1);
    state.ResumeTiming();
    for (size_t first = 0; first < n; first += batch) {
      const std::span<const VectorRecord> part(rows.data() + first, std::min(batch, n - first));
      if (!store->UpsertVectors(Ctx::Background(), part)) state.SkipWithError("upsert failed");
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The single-row upsert, a transaction per row, for the comparison.
void BM_UpsertVectorEach(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto rows = Rows(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = FreshStore();
    state.ResumeTiming();
    for (const auto& r : rows) {
      if (!store->UpsertVector(Ctx::Background(), r.id, r.file_id, r.embedding)) state.SkipWithError("upsert failed");
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_UpsertVectors)
    ->ArgsProduct({{1000, 10000, 100000}, {static_cast<int64_t>(kChunksPerFile), 0}, {0}})
    ->Args({10000, static_cast<int64_t>(kChunksPerFile), 1})
    ->Args({100000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UpsertVectorEach)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
