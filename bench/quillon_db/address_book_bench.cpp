// The address book: a full rebuild of the index table, and merged lookups (index and
// fuzzy) at the median and the 99th percentile. docs/benchmarks.md has the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "quillon/db/address_book.h"
#include "quillon/db/index/index.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::db {
namespace {

namespace fs = std::filesystem;

// Rows() picks a word with i % 8, so this list must keep at least eight entries or that index runs
// past its end.
constexpr const char* kWords[] = {"wrapped", "staked", "bridged", "liquid", "governance", "stable", "yield", "pool"};

// About the size of the real list: 1,100 token-like rows.
std::map<std::string, std::string> Rows() {
  std::map<std::string, std::string> rows;
  for (int i = 0; i < 1100; ++i) {
    // The factor 7919 spreads the addresses while keeping them distinct, so no row overwrites
    // another: i = 1 gives 4096 + 7919 = 12015, which ends in 2eef after zero padding. Its
    // description is "staked TK1 token".
    rows[fmt::format("0x{:040x}", 0x1000 + i * 7919)] = fmt::format("{} TK{} token", kWords[i % 8], i);
  }
  return rows;
}

void BM_IndexRebuild(benchmark::State& state) {
  const auto rows = Rows();
  // Gives each iteration its own stamp, "1" to "5", which together with a new folder leaves no
  // earlier index to reuse.
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir("bench-index");
    state.ResumeTiming();
    auto [index, st] = index::Index::Open({.folder = dir.string(),
                                           .db_path = (dir / "addressbook.duckdb").string(),
                                           .stamp_path = (dir / "addressbook.hash").string(),
                                           .sink = std::make_shared<testkit::CaptureSink>()},
                                          {.entries = rows, .stamp = std::to_string(++run)});
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(index);
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_IndexRebuild)->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,000 merged lookups over a book whose user file holds the 1,100 rows.
void BM_MergedLookups(benchmark::State& state) {
  testkit::TempDir dir("bench-book");
  std::string json = "{";
  for (const auto& [address, desc] : Rows()) {
    // The size is 1 only while the opening brace stands alone, so the first entry gets no comma.
    // Descriptions go in unescaped, which holds while Rows() makes only letters, digits and
    // spaces.
    json += fmt::format("{}\"{}\": \"{}\"", json.size() > 1 ? ", " : "", address, desc);
  }
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // book is built.
  std::ofstream(dir / "addresses.json") << json << "}";
  AddressBook book({.folder = dir.string(), .sink = std::make_shared<testkit::CaptureSink>()});
  (void)book.RelevantAddresses("warm up");
  // "yeild" is misspelled on purpose: no row contains it, so only a fuzzy match can find "yield".
  const std::string queries[] = {"TK17 token", "wrapped", "staked TK400", "liquid pool", "0x0000000000000000", "yeild"};
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < 1000; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(book.RelevantAddresses(queries[i % std::size(queries)]));
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // Multiplying before dividing keeps the integer index exact: 1,000 samples give 990.
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_MergedLookups)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pelto::quillon::db

BENCHMARK_MAIN();
