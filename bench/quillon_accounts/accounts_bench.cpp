// Keystore accounts at the standard scrypt parameters: a store (two derivations: the
// encryption and the read-back) and an unlock, time and peak memory; and whether two
// unlocks running on other threads hold up GetAccounts or an address-book lookup (goal:
// within 10 % of their idle latency). docs/benchmarks.md has the figures.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "quillon/accounts/accounts.h"
#include "quillon/db/address_book.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::accounts {
namespace {

constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

void PeakRss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

Accounts In(const testkit::TempDir& dir) {
  return Accounts({.folder = dir.string(), .keystores = (dir / "keystores").string(),
                   .sink = std::make_shared<testkit::CaptureSink>()});
}

void BM_StoreStandard(benchmark::State& state) {
  testkit::TempDir dir("bench-accounts");
  Accounts accounts = In(dir);
  for (auto _ : state) benchmark::DoNotOptimize(accounts.StorePrivateKeyWithKeystore(kKey, "password"));
  PeakRss(state);
}
BENCHMARK(BM_StoreStandard)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnlockStandard(benchmark::State& state) {
  testkit::TempDir dir("bench-accounts");
  Accounts accounts = In(dir);
  const std::string path = *accounts.StorePrivateKeyWithKeystore(kKey, "password");
  for (auto _ : state) benchmark::DoNotOptimize(accounts.UnlockKeystoreAccountWithPassword("password", {.keypath = path}));
  PeakRss(state);
}
BENCHMARK(BM_UnlockStandard)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arg 0: idle; arg 1: while two standard unlocks run on other threads the whole time.
// 200 calls each of GetAccounts (20 records) and of a merged address-book lookup.
void BM_LatencyBesideUnlocks(benchmark::State& state) {
  testkit::TempDir dir("bench-accounts");
  Accounts accounts = In(dir);
  const std::string path = *accounts.StorePrivateKeyWithKeystore(kKey, "password");
  for (int i = 0; i < 20; ++i) {
    (void)accounts.StoreAccountRecord({.address = fmt::format("0x{:040x}", i + 1), .kind = "keystore", .keypath = path});
  }
  db::AddressBook book({.folder = dir.string(), .sink = std::make_shared<testkit::CaptureSink>()});
  (void)book.RelevantAddresses("warm up");

  std::atomic<bool> stop{false};
  std::vector<std::thread> unlockers;
  if (state.range(0) == 1) {
    for (int t = 0; t < 2; ++t) {
      unlockers.emplace_back([&] {
        while (!stop) (void)accounts.UnlockKeystoreAccountWithPassword("password", {.keypath = path});
      });
    }
  }
  std::vector<double> list_us, lookup_us;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(accounts.GetAccounts());
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(book.RelevantAddresses("WBTC"));
      auto t2 = std::chrono::steady_clock::now();
      list_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      lookup_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  stop = true;
  for (auto& t : unlockers) t.join();
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["accounts_p50_us"] = median(list_us);
  state.counters["lookup_p50_us"] = median(lookup_us);
}
BENCHMARK(BM_LatencyBesideUnlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace pelto::quillon::accounts

BENCHMARK_MAIN();
