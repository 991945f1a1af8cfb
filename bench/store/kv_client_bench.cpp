// The key-value client against the loopback fake: value reads and writes from 1 and 16
// threads with 0 and 5 ms of latency added to every answer (kept connections show here:
// a new connection per request would add a handshake to each), and ListAllKeys over
// 10,000 keys in pages of 1,000.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "smoke.h"
#include "store/kv_client.h"
#include "store/testing/fake_kv.h"

namespace {

namespace store = pelto::store;

struct Service {
  std::unique_ptr<store::testing::FakeKV> kv;
  std::shared_ptr<store::KVClient> client;
};

// One fake and one client per latency, shared by every thread of a run, as the ledger
// shares its client.
Service& ServiceWith(int latency_ms) {
  static std::mutex mu;
  static std::map<int, Service> services;
  std::lock_guard lock(mu);
  auto& s = services[latency_ms];
  if (!s.kv) {
    s.kv = std::make_unique<store::testing::FakeKV>();
    s.kv->SetLatency(std::chrono::milliseconds(latency_ms));
    s.client = *store::KVClient::New("test-token", "test-account", {.base_url = s.kv->BaseUrl()});
    for (int i = 0; i < 64; ++i) s.kv->Put("ns", fmt::format("balance:0x{:040x}", i), R"({"usdt_balance":"1000000"})");
  }
  return s;
}

void BM_Read(benchmark::State& state) {
  Service& s = ServiceWith(static_cast<int>(state.range(0)));
  const std::string key = fmt::format("balance:0x{:040x}", state.thread_index() % 64);
  for (auto _ : state) {
    auto v = s.client->GetValue(pelto::base::Ctx::Background(), "ns", key);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Write(benchmark::State& state) {
  Service& s = ServiceWith(static_cast<int>(state.range(0)));
  const std::string key = fmt::format("write:{}", state.thread_index());
  for (auto _ : state) {
    auto st = s.client->SetValue(pelto::base::Ctx::Background(), "ns", key, R"({"usdt_balance":"1000000"})");
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ListAllKeys(benchmark::State& state) {
  // The smoke run of the test suite lists 100 keys in pages of 10.
  static const int keys_total = pelto::bench::SmokeOr(100, 10000);
  static std::unique_ptr<store::testing::FakeKV> kv;
  static std::shared_ptr<store::KVClient> client;
  if (!kv) {
    kv = std::make_unique<store::testing::FakeKV>(
        store::testing::FakeKVOptions{.page_size = static_cast<std::size_t>(keys_total / 10)});
    for (int i = 0; i < keys_total; ++i) kv->Put("ns", fmt::format("holder:0x{:040x}", i), "{}");
    client = *store::KVClient::New("test-token", "test-account", {.base_url = kv->BaseUrl()});
  }
  for (auto _ : state) {
    auto keys = client->ListAllKeys(pelto::base::Ctx::Background(), "ns", "holder:");
    if (!keys || keys->size() != static_cast<std::size_t>(keys_total)) state.SkipWithError("listing failed");
  }
  state.SetItemsProcessed(state.iterations() * keys_total);
}

BENCHMARK(BM_Read)->ArgName("latency_ms")->Arg(0)->Arg(5)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Write)->ArgName("latency_ms")->Arg(0)->Arg(5)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ListAllKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
