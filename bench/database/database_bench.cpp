// Page calls into the query set and reads against a concurrent writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "database/service.h"
#include "database/binding/binding.h"

namespace {

using namespace pelto;
namespace g = database::generated;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<database::Service> svc;
  binder::Binder binder;

  Fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("pelto-db-bench-" + std::to_string(rd()));
    database::ServiceOptions o;
    o.print = [](std::string_view) {};
    auto s = database::Service::Open((dir / "selvarin.db").string(), o);
    if (!s) throw std::runtime_error(s.error().message());
    svc = std::move(*s);
    g::RegisterQueries(binder, &svc->Queries());
    auto ctx = base::Ctx::Background();
    for (int i = 0; i < 50; ++i) {
      g::CreateAgentParams a;
      a.ID = "agent-" + std::to_string(i);
      a.Title = database::Text("Agent " + std::to_string(i));
      a.CreatedAt = a.UpdatedAt = i;
      (void)svc->Queries().CreateAgent(ctx, a);
    }
  }
  ~Fixture() {
    svc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_BinderCallOneRow(benchmark::State& state) {
  auto& f = Shared();
  auto id = binder::MethodId("pelto/database/generated.Queries.GetSession");
  auto args = base::Json::array({"inbox"});
  auto ctx = base::Ctx::Background();
  for (auto _ : state) {
    auto r = f.binder.Call(ctx, id, args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BinderCallOneRow)->Threads(1)->Threads(4)->UseRealTime();

void BM_BinderCallList(benchmark::State& state) {
  auto& f = Shared();
  auto id = binder::MethodId("pelto/database/generated.Queries.ListAgents");
  auto args = base::Json::array({base::Json{{"limit", 50}, {"offset", 0}}});
  auto ctx = base::Ctx::Background();
  for (auto _ : state) {
    auto r = f.binder.Call(ctx, id, args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows"] = 51;
}
BENCHMARK(BM_BinderCallList)->Threads(1)->Threads(4)->UseRealTime();

// Reads while one writer thread inserts and updates without pause.
void BM_ReadsUnderConcurrentWriter(benchmark::State& state) {
  auto& f = Shared();
  auto ctx = base::Ctx::Background();
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread writer;
  if (state.thread_index() == 0) {
    writer = std::thread([&] {
      long i = 0;
      while (!stop) {
        g::CreateSessionParams s;
        static std::atomic<long> next{0};
        s.ID = "bench-" + std::to_string(next++);
        ++i;
        s.CreatedAt = s.UpdatedAt = i;
        if (f.svc->Queries().CreateSession(ctx, s)) writes++;
      }
    });
  }
  for (auto _ : state) {
    auto r = f.svc->Queries().GetAgent(ctx, "agent-7");
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) {
    stop = true;
    writer.join();
    state.counters["writes"] = static_cast<double>(writes.load());
  }
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadsUnderConcurrentWriter)->Threads(1)->Threads(4)->UseRealTime();

// One-row writes (CreateSession, which returns the stored row) from 1 and from 8 writer
// threads: writers queue on the pool's write lock, so 8 writers should keep the single
// writer's rate and a bounded tail rather than sleeping in SQLite's busy handler.
void BM_Writes(benchmark::State& state) {
  auto& f = Shared();
  auto ctx = base::Ctx::Background();
  static std::atomic<long> next{0};
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    g::CreateSessionParams s{.ID = "write-" + std::to_string(next++), .CreatedAt = 1, .UpdatedAt = 1};
    auto start = std::chrono::steady_clock::now();
    auto r = f.svc->Queries().CreateSession(ctx, s);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) { return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<size_t>(q * (latencies_ms.size() - 1))]; };
  state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Each writer's own percentiles, averaged over the writers.
  state.counters["p50_ms"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Writes)->Threads(1)->Threads(8)->UseRealTime();

// Page writes through the binder (what the bridge runs for each call) from `writers`
// threads while `readers` threads read without pause, against one writer alone on the
// same build. Each iteration is a batch of kWritesPerWriter writes per writer; the
// percentiles are over every write of the run, so a tail that only some writers see
// still shows.
void BM_PageWritesWithReaders(benchmark::State& state) {
  constexpr int kWritesPerWriter = 200;
  auto& f = Shared();
  const int writers = static_cast<int>(state.range(0));
  const int readers = static_cast<int>(state.range(1));
  const auto create = binder::MethodId("pelto/database/generated.Queries.CreateSession");
  const auto get = binder::MethodId("pelto/database/generated.Queries.GetAgent");
  const auto ctx = base::Ctx::Background();
  static std::atomic<long> next{0};
  std::vector<double> latencies_ms;
  long reads = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> batch_reads{0};
    std::atomic<bool> failed{false};
    std::vector<std::vector<double>> per_writer(static_cast<size_t>(writers));
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&] {
        const auto args = base::Json::array({"agent-7"});
        while (!stop) {
          if (!f.binder.Call(ctx, get, args)) failed = true;
          ++batch_reads;
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writing;
    for (int w = 0; w < writers; ++w) {
      writing.emplace_back([&, w] {
        auto& mine = per_writer[static_cast<size_t>(w)];
        mine.reserve(kWritesPerWriter);
        for (int i = 0; i < kWritesPerWriter; ++i) {
          auto args = base::Json::array(
              {base::Json{{"id", "page-write-" + std::to_string(next++)}, {"pinned", 0}, {"createdAt", 1}, {"updatedAt", 1}}});
          const auto t0 = std::chrono::steady_clock::now();
          if (!f.binder.Call(ctx, create, args)) failed = true;
          mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& t : writing) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("a page call failed");
    reads += batch_reads;
    for (const auto& mine : per_writer) latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) {
    return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<size_t>(q * static_cast<double>(latencies_ms.size() - 1))];
  };
  state.counters["writes/s"] = seconds > 0 ? static_cast<double>(latencies_ms.size()) / seconds : 0;
  state.counters["reads/s"] = seconds > 0 ? static_cast<double>(reads) / seconds : 0;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_PageWritesWithReaders)
    ->ArgNames({"writers", "readers"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 8})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
