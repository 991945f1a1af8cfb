// Balance changes under the record locks: DeductBalanceAtomic and AddBalanceAtomic from
// 1, 8 and 64 threads, on one account and on distinct accounts, against the loopback
// service with 0, 5 and 20 ms of latency per answer. Prints operations per second, p50
// and p99 of one operation, and the lost updates (the final balances against the sum of
// the changes that succeeded; 0 expected, else the exit status is 1).
//
//   build/bench/bin/bench_store_balances [ops_per_thread [max_latency_ms]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "base/json.h"
#include "builtin/settings.h"
#include "store/kv_store.h"
#include "store/testing/fake_kv.h"

using namespace pelto;
using Clock = std::chrono::steady_clock;

// Runs every combination of latency, thread count and one or distinct accounts against its own
// fake service, and prints one table row for each. Workers wait at a latch, then alternate adding
// 3 and deducting 2, recording each call's time and adding to a shared net only what succeeded.
// Once they are joined, the balances read straight from the fake are compared with the opening
// amount plus that net, and the differences add up to the exit status.
int main(int argc, char** argv) {
  const int ops_per_thread = argc > 1 ? std::atoi(argv[1]) : 8;
  const int max_latency_ms = argc > 2 ? std::atoi(argv[2]) : 20;
  long long lost_in_all = 0;
  std::printf("| latency | threads | accounts | ops/s | p50 ms | p99 ms | lost updates |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int latency_ms : {0, 5, 20}) {
    // A maximum of 5 keeps the 0 and 5 ms rows and skips 20.
    if (latency_ms > max_latency_ms) continue;
    for (int threads : {1, 8, 64}) {
      for (bool distinct : {false, true}) {
        store::testing::FakeKV kv;
        kv.SetLatency(std::chrono::milliseconds(latency_ms));
        auto store = *store::KVStore::NewMultiNamespaceKVStore(
            {.settings = std::make_shared<const builtin::Settings>(
                 builtin::Settings::FromJson({{"cf_api_token", "test-token"},
                                              {"cf_account_id", "test-account"},
                                              {"cf_kv_base_url", kv.BaseUrl()},
                                              {"cf_kv_users_namespace_id", "users"}}))});
        const base::Ctx ctx = base::Ctx::Background();
        // With one account, t % accounts is 0 for every thread, so all contend for it; with
        // distinct ones it is t itself.
        const int accounts = distinct ? threads : 1;
        for (int a = 0; a < accounts; ++a) {
          // The same opening amount is written out again in the check after the join; change both
          // together.
          kv.Put("users", "balance:0xB" + std::to_string(a), R"({"usdt_balance":"1000000000"})");
        }
        // Each thread appends only to its own inner vector, so the timings need no lock.
        std::vector<std::vector<double>> lat(threads);
        std::vector<std::atomic<long long>> net(accounts);
        // The extra count is for the main thread, which releases the workers.
        std::latch start(threads + 1);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
          pool.emplace_back([&, t] {
            const std::string who = "0xB" + std::to_string(t % accounts);
            start.arrive_and_wait();
            for (int i = 0; i < ops_per_thread; ++i) {
              // Eight operations are four of each kind, a net of 4 per thread: 64 threads on one
              // account should leave 1000000256.
              const bool add = (i + t) % 2 == 0;
              auto begin = Clock::now();
              auto st = add ? store->AddBalanceAtomic(ctx, who, 3) : store->DeductBalanceAtomic(ctx, who, 2);
              lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
              // A failed call is timed above but leaves the net alone.
              if (st) net[t % accounts] += add ? 3 : -2;
            }
          });
        }
        // Read before the latch opens, so the interval covers every operation.
        auto begin = Clock::now();
        start.arrive_and_wait();
        for (auto& th : pool) th.join();
        const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
        std::vector<double> all;
        for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        long long lost = 0;
        for (int a = 0; a < accounts; ++a) {
          auto raw = kv.Value("users", "balance:0xB" + std::to_string(a));
          auto b = base::FromJsonText<types::UserBalance>(*raw);
          const long long have = std::stoll(b->USDTBalance);
          // Absolute differences keep a surplus on one account from cancelling a shortfall on
          // another.
          lost += std::llabs(have - (1000000000LL + net[a].load()));
        }
        lost_in_all += lost;
        std::printf("| %d ms | %d | %s | %.0f | %.2f | %.2f | %lld |\n", latency_ms, threads,
                    distinct ? "distinct" : "one", all.size() / secs, all[all.size() / 2],
                    all[std::min(all.size() - 1, all.size() * 99 / 100)], lost);
        std::fflush(stdout);
      }
    }
  }
  return lost_in_all == 0 ? 0 : 1;  // a lost update fails the smoke run
}
