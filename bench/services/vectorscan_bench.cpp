// Exact vector search against its floor, side by side in one run: the store's search
// (answered from its in-memory array) beside one bare read of an array of the same size
// on the same number of threads, and DuckDB's own exact query over the same table (what
// every search ran before the array). Rounds alternate the three; each figure is the
// median of its rounds, each ratio a median against the floor.
//
//   bench_vectorscan [rows ...]      (default: 100000 1000000)
//
// Rows are 384-wide uniform vectors in [-1, 1], top 10, euclidean, no filter. The first
// search (which builds the array from DuckDB) is timed apart.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/duckdb_store.h"
#include "testkit/temp_dir.h"

namespace {

using pelto::base::Ctx;
using pelto::services::DuckDBStore;
using pelto::services::VectorRecord;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 384;
constexpr int kTopK = 10;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int PhysicalCores() {
  std::set<std::string> cores;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    std::ifstream in(e.path() / "topology" / "thread_siblings_list");
    std::string s;
    if (in && std::getline(in, s)) cores.insert(s);
  }
  return cores.empty() ? static_cast<int>(std::thread::hardware_concurrency()) : static_cast<int>(cores.size());
}

// The floor: every float of an array as large as the store's read once, summed in
// eight-wide registers, by `threads` threads that live for the run.
class BareRead {
 public:
  BareRead(size_t floats, int threads) : data_(floats, 1.0f), threads_(threads) {
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { Loop(i); });
  }
  ~BareRead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  float Run() {
    {
      std::lock_guard lock(mu_);
      pending_ = threads_ - 1;
      ++generation_;
    }
    cv_.notify_all();
    Part(0);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    float total = 0;
    for (float s : sums_) total += s;
    return total;
  }

 private:
  using V8 = float __attribute__((vector_size(32)));
  using V8View = float __attribute__((vector_size(32), aligned(4), may_alias));

  __attribute__((target_clones("avx2", "default"))) static float Sum(const float* p, size_t n) {
    V8 a{}, b{}, c{}, d{};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      a += *reinterpret_cast<const V8View*>(p + i);
      b += *reinterpret_cast<const V8View*>(p + i + 8);
      c += *reinterpret_cast<const V8View*>(p + i + 16);
      d += *reinterpret_cast<const V8View*>(p + i + 24);
    }
    const V8 t = (a + b) + (c + d);
    float s = t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7];
    for (; i < n; ++i) s += p[i];
    return s;
  }
  void Part(int index) {
    // Blocks taken in turn, as the search takes its rows.
    constexpr size_t kBlock = 256 * 8 * kDim;
    float s = 0;
    while (true) {
      const size_t first = next_.fetch_add(kBlock);
      if (first >= data_.size()) break;
      s += Sum(data_.data() + first, std::min(kBlock, data_.size() - first));
    }
    sums_[index] = s;
  }
  void Loop(int index) {
    uint64_t seen = 0;
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      Part(index);
      std::lock_guard lock(mu_);
      if (--pending_ == 0) cv_.notify_all();
    }
  }

 public:
  void Reset() { next_ = 0; }

 private:
  std::vector<float> data_;
  int threads_;
  std::vector<float> sums_ = std::vector<float>(64);
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

void Measure(size_t rows, int threads, const pelto::testkit::TempDir& scratch) {
  auto opened = pelto::services::NewDuckDBStore("", kDim, {.extension_directory = scratch.string() + "/ext", .search_threads = threads});
  if (!opened) std::abort();
  DuckDBStore& store = **opened;
  const Ctx ctx = Ctx::Background();
  std::mt19937 rng(61);
  std::uniform_real_distribution<float> unit(-1, 1);
  // Seeded in calls of 10,000 rows, so the seed never holds more than that.
  for (size_t first = 0; first < rows; first += 10000) {
    std::vector<VectorRecord> batch;
    for (size_t i = first; i < std::min(rows, first + 10000); ++i) {
      VectorRecord r{.id = fmt::format("chunk-{}", i), .file_id = fmt::format("file-{}", i / 100), .embedding = {}};
      r.embedding.resize(kDim);
      for (float& x : r.embedding) x = unit(rng);
      batch.push_back(std::move(r));
    }
    if (!store.UpsertVectors(ctx, batch)) std::abort();
  }
  std::vector<std::vector<float>> queries(8, std::vector<float>(kDim));
  for (auto& q : queries) {
    for (float& x : q) x = unit(rng);
  }

  auto start = Clock::now();
  if (!store.SearchVectors(ctx, queries[0], kTopK)) std::abort();
  const double first_ms = Millis(Clock::now() - start);

  BareRead floor(rows * kDim, threads);
  const std::string duck_sql = fmt::format(
      "SELECT id, array_distance(embedding, ?::FLOAT[{}]) AS d FROM vectors ORDER BY d LIMIT {}", kDim, kTopK);
  const int rounds = rows >= 1000000 ? 15 : 41;
  std::vector<double> search, bare, duck, ratio;
  float sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto& q = queries[r % queries.size()];
    start = Clock::now();
    auto hits = store.SearchVectors(ctx, q, kTopK);
    const double s = Millis(Clock::now() - start);
    if (!hits || hits->size() != kTopK) std::abort();
    floor.Reset();
    start = Clock::now();
    sink += floor.Run();
    const double b = Millis(Clock::now() - start);
    search.push_back(s);
    bare.push_back(b);
    ratio.push_back(s / b);
    if (r % 3 == 0) {
      std::vector<pelto::duckdb::Value> params{pelto::duckdb::FloatArray{q}};
      start = Clock::now();
      if (!store.Database().Query(ctx, duck_sql, params)) std::abort();
      duck.push_back(Millis(Clock::now() - start));
    }
  }
  const double gb = static_cast<double>(rows) * kDim * sizeof(float) / 1e9;
  fmt::print("| {} | {} | {:.2f} | {:.2f} ({:.1f} GB/s) | {:.2f}x | {:.1f} ({:.1f}x the search) | {:.0f} |{}\n", rows, threads,
             Median(search), Median(bare), gb / (Median(bare) / 1000), Median(ratio), Median(duck), Median(duck) / Median(search),
             first_ms, sink == 0.5f ? " " : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100000, 1000000};
  const int threads = std::min(8, PhysicalCores());
  const pelto::testkit::TempDir scratch{"bench-vectorscan"};
  fmt::print("| rows | threads | search ms | bare read ms | ratio | DuckDB query ms | first search (builds the array) ms |\n");
  fmt::print("|---|---|---|---|---|---|---|\n");
  for (size_t rows : sizes) Measure(rows, threads, scratch);
  return 0;
}
