// Exact search in the vector store beside a plain in-process scan (the floor) and an HNSW
// index (hnswlib, the reference for any later accelerator), and the cost of an upsert.
//
// Vectors are 384 wide, seeded; "uniform" draws every component from [-1, 1], "clustered"
// puts them around 64 centres. Memory counters: DuckDB's own accounting after seeding
// (MB), the scan's vectors, the HNSW index's size.
//
// The searches run dataset by dataset, and only the objects of the benchmark at hand stay
// alive: at a million rows each of the vectors, a store and an index takes 1.5 to 1.7 GB,
// and all of them at once would not fit beside other work on a shared machine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

#include "services/duckdb_store.h"
#include "testkit/temp_dir.h"

namespace {

using pelto::base::Ctx;
using pelto::services::DuckDBStore;
using pelto::services::VectorForm;

constexpr int kDim = 384;
constexpr int kTopK = 10;
constexpr int kQueries = 64;
// Threads that build the HNSW reference and prepare the data; the store is seeded over
// its pool's four connections.
constexpr int kBuildThreads = 8;
constexpr int kSeedThreads = 4;

struct Dataset {
  std::vector<float> data;  // n * kDim, already rounded as the store keeps them
  std::vector<std::vector<float>> queries;
  size_t n = 0;
};

// Calls fn(first, last) for consecutive ranges of [0, n) of at most `step` items, the
// ranges handed out to `threads` threads.
template <typename Fn>
void ForEachRange(size_t n, size_t step, int threads, Fn fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t first; (first = next.fetch_add(step)) < n;) fn(first, std::min(n, first + step));
    });
  }
  for (auto& w : workers) w.join();
}

// What the current dataset's benchmarks hold; a benchmark of another dataset drops it all.
struct Live {
  std::pair<size_t, bool> key{0, false};
  std::unique_ptr<Dataset> data;
  std::unique_ptr<DuckDBStore> store;
  VectorForm store_form = VectorForm::kBound;
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};
Live& Held() {
  static Live live;
  return live;
}

const Dataset& Data(size_t n, bool clustered) {
  Live& live = Held();
  if (live.data && live.key == std::pair{n, clustered}) return *live.data;
  // The index points into its space, so it goes first.
  live.index.reset();
  live = Live{};
  live.key = {n, clustered};
  live.data = std::make_unique<Dataset>();
  Dataset& d = *live.data;
  d.n = n;
  std::mt19937 rng(static_cast<uint32_t>(n * 2 + clustered));
  std::uniform_real_distribution<float> uni(-1, 1);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<std::vector<float>> centres(64, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = uni(rng);
  auto draw = [&](float* v) {
    const auto& c = centres[rng() % centres.size()];
    for (int k = 0; k < kDim; ++k) v[k] = clustered ? c[k] + noise(rng) : uni(rng);
  };
  // Drawn in one sequence, then rounded as the store keeps them on several threads:
  // formatting and reading back every component is most of the cost of a million rows.
  d.data.resize(n * kDim);
  for (size_t i = 0; i < n; ++i) draw(&d.data[i * kDim]);
  ForEachRange(n, 1000, kBuildThreads, [&](size_t first, size_t last) {
    for (size_t i = first * kDim; i < last * kDim; ++i) d.data[i] = *pelto::services::RoundAsLiteral(d.data[i]);
  });
  for (int q = 0; q < kQueries; ++q) {
    std::vector<float> v(kDim);
    draw(v.data());
    for (float& x : v) x = *pelto::services::RoundAsLiteral(x);
    d.queries.push_back(std::move(v));
  }
  return d;
}

// The run's scratch folder, removed when the program ends.
std::string TempFolder() {
  static const pelto::testkit::TempDir dir{"bench-vectors"};
  return dir.string();
}

DuckDBStore& Store(size_t n, bool clustered, VectorForm form) {
  const Dataset& d = Data(n, clustered);
  Live& live = Held();
  live.index.reset();
  if (live.store && live.store_form == form) return *live.store;
  live.store.reset();
  auto store = pelto::services::NewDuckDBStore("", kDim, {.form = form, .extension_directory = TempFolder() + "/ext"});
  if (!store) std::abort();
  live.store = std::move(*store);
  live.store_form = form;
  auto& slot = live.store;
  // Seeded over the pool's connections at once (distinct ids never conflict); binding a
  // million arrays from one thread takes minutes.
  std::atomic<bool> failed{false};
  ForEachRange(n, 1000, kSeedThreads, [&](size_t first, size_t last) {
    std::string sql = "INSERT INTO vectors VALUES ";
    std::vector<pelto::duckdb::Value> params;
    for (size_t i = first; i < last; ++i) {
      if (i > first) sql += ", ";
      sql += "(?, 'file', ?::FLOAT[384])";
      params.emplace_back(fmt::format("id-{}", i));
      params.emplace_back(pelto::duckdb::FloatArray{std::vector<float>(d.data.begin() + i * kDim, d.data.begin() + (i + 1) * kDim)});
    }
    if (!slot->Database().Exec(Ctx::Background(), sql, params)) failed = true;
  });
  if (failed) std::abort();
  return *slot;
}

double DuckDBMegabytes(DuckDBStore& s) {
  auto rows = s.Database().Query(Ctx::Background(), "SELECT sum(memory_usage_bytes)::BIGINT FROM duckdb_memory()");
  if (!rows || rows->rows.empty()) return 0;
  const auto* b = std::get_if<int64_t>(&rows->rows[0][0]);
  return b ? *b / 1e6 : 0;
}

std::vector<size_t> ExactTopK(const Dataset& d, const std::vector<float>& q) {
  std::vector<std::pair<float, size_t>> dist(d.n);
  for (size_t i = 0; i < d.n; ++i) {
    const float* row = &d.data[i * kDim];
    float s = 0;
    for (int k = 0; k < kDim; ++k) {
      float diff = row[k] - q[k];
      s += diff * diff;
    }
    dist[i] = {s, i};
  }
  std::partial_sort(dist.begin(), dist.begin() + kTopK, dist.end());
  std::vector<size_t> out;
  for (int i = 0; i < kTopK; ++i) out.push_back(dist[i].second);
  return out;
}

void StoreSearch(benchmark::State& state, VectorForm form) {
  const size_t n = state.range(0);
  const bool clustered = state.range(1) != 0;
  DuckDBStore& store = Store(n, clustered, form);
  const Dataset& d = Data(n, clustered);
  size_t q = 0;
  for (auto _ : state) {
    auto hits = store.SearchVectorsWithMetric(Ctx::Background(), d.queries[q++ % kQueries], kTopK, "euclidean");
    if (!hits || hits->size() != kTopK) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(hits);
  }
  state.counters["MB"] = DuckDBMegabytes(store);
  state.SetLabel(clustered ? "clustered" : "uniform");
}

void BM_StoreSearchBound(benchmark::State& state) { StoreSearch(state, VectorForm::kBound); }
void BM_StoreSearchLiteral(benchmark::State& state) { StoreSearch(state, VectorForm::kLiteral); }

void BM_PlainScan(benchmark::State& state) {
  const Dataset& d = Data(state.range(0), state.range(1) != 0);
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ExactTopK(d, d.queries[q++ % kQueries]));
  state.counters["MB"] = d.data.size() * sizeof(float) / 1e6;
  state.SetLabel(state.range(1) ? "clustered" : "uniform");
}

void BM_Hnswlib(benchmark::State& state) {
  const size_t n = state.range(0);
  const bool clustered = state.range(1) != 0;
  const Dataset& d = Data(n, clustered);
  Live& live = Held();
  live.store.reset();
  if (!live.index) {
    live.space = std::make_unique<hnswlib::L2Space>(kDim);
    live.index = std::make_unique<hnswlib::HierarchicalNSW<float>>(live.space.get(), n, 16, 128, 100);
    // hnswlib takes points from several threads at once; a million single-threaded
    // insertions would take most of an hour. The graph differs a little from a serial
    // build's, as it would in any real use of the library.
    ForEachRange(n, 1, kBuildThreads, [&](size_t i, size_t) { live.index->addPoint(&d.data[i * kDim], i); });
    live.index->setEf(64);
  }
  auto& index = *live.index;
  // Recall against the exact answer, over all queries, outside the timing.
  double found = 0;
  for (const auto& query : d.queries) {
    auto exact = ExactTopK(d, query);
    auto approx = index.searchKnn(query.data(), kTopK);
    while (!approx.empty()) {
      found += std::find(exact.begin(), exact.end(), approx.top().second) != exact.end();
      approx.pop();
    }
  }
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(index.searchKnn(d.queries[q++ % kQueries].data(), kTopK));
  state.counters["recall"] = found / (kQueries * kTopK);
  state.counters["MB"] = (index.max_elements_ * index.size_data_per_element_ +
                          index.max_elements_ * sizeof(void*) + index.cur_element_count * index.size_links_per_element_ / 2) /
                         1e6;
  state.SetLabel(clustered ? "clustered" : "uniform");
}

// The store's upsert (its statement, autocommit) beside a plain insert of the same rows.
void Upserts(benchmark::State& state, bool upsert) {
  static int round = 0;
  auto store = pelto::services::NewDuckDBStore("", kDim, {.extension_directory = TempFolder() + "/ext"});
  if (!store) std::abort();
  const Dataset& d = Data(10000, false);
  size_t i = 0;
  ++round;
  for (auto _ : state) {
    std::vector<float> v(d.data.begin() + (i % d.n) * kDim, d.data.begin() + (i % d.n + 1) * kDim);
    std::string id = fmt::format("r{}-{}", round, i++);
    if (upsert) {
      if (!(*store)->UpsertVector(Ctx::Background(), id, "file", v)) state.SkipWithError("upsert failed");
    } else {
      std::vector<pelto::duckdb::Value> params = {id, std::string("file"), pelto::duckdb::FloatArray{std::move(v)}};
      if (!(*store)->Database().Exec(Ctx::Background(), "INSERT INTO vectors VALUES (?, ?, ?::FLOAT[384])", params)) {
        state.SkipWithError("insert failed");
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_UpsertAutocommit(benchmark::State& state) { Upserts(state, true); }
void BM_PlainInsert(benchmark::State& state) { Upserts(state, false); }

}  // namespace

int main(int argc, char** argv) {
  // Registered dataset by dataset, so each dataset is built once and dropped before the next.
  for (int64_t n : {10000, 100000, 1000000}) {
    for (int64_t clustered : {0, 1}) {
      for (auto [name, fn] : {std::pair{"BM_StoreSearchBound", &BM_StoreSearchBound},
                              {"BM_StoreSearchLiteral", &BM_StoreSearchLiteral},
                              {"BM_PlainScan", &BM_PlainScan},
                              {"BM_Hnswlib", &BM_Hnswlib}}) {
        benchmark::RegisterBenchmark(name, fn)->Args({n, clustered})->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RegisterBenchmark("BM_UpsertAutocommit", &BM_UpsertAutocommit)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PlainInsert", &BM_PlainInsert)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
