// One write to the chain-tool cache rewrites the whole file (through a temporary file and
// a rename), so its cost grows with the number of entries.
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "quillon/util/cache/cache.h"
#include "testkit/temp_dir.h"

namespace {

namespace cache = pelto::quillon::util::cache;

void BM_SetCache(benchmark::State& state) {
  const pelto::testkit::TempDir dir{"bench-cache"};
  std::filesystem::create_directories(dir / "quillon");
  {
    // Entries shaped like the real ones: an address with a suffix, and a short value. The
    // file is written once here; the cache loads it on its first operation.
    std::ofstream seed(dir / "quillon" / "cache.json");
    seed << "{\"Data\": {";
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      seed << (i == 0 ? "" : ",") << "\"0x" << std::string(34, 'a') << (100000 + i) << "_decimal\": \"18\"";
    }
    seed << "}}";
  }
  {
    cache::Cache c(pelto::base::RealFileSystem(), dir / "quillon", dir / "quillon" / "cache.json");
    std::int64_t n = 0;
    for (auto _ : state) {
      auto written = c.Set("0xbench_isERC20", (n++ % 2) != 0 ? "true" : "false");
      if (!written) state.SkipWithError(written.error().message().c_str());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir / "quillon" / "cache.json", ec);
    state.counters["file_bytes"] = ec ? 0 : static_cast<double>(size);
  }
}
BENCHMARK(BM_SetCache)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
