// The analyzer on a call that nests 50 (address, uint256, bytes) calls, one in the next,
// each to a contract of its own, with the ABIs from a fake explorer: with a cold cache
// every contract's ABI is fetched (and each fetch rewrites the cache file), with a warm one
// none is.
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "eth/address.h"
#include "quillon/txanalyzer/txanalyzer.h"
#include "quillon/util/tokens.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelto;
using namespace pelto::quillon;

constexpr std::string_view kExecuteAbi =
    R"([{"type":"function","name":"execute","stateMutability":"payable","outputs":[],)"
    R"("inputs":[{"name":"target","type":"address"},{"name":"value","type":"uint256"},)"
    R"({"name":"data","type":"bytes"}]}])";
constexpr int kDepth = 50;

eth::Address AddressOf(int i) {
  eth::Address a{};
  a.bytes[0] = 0x11;
  a.bytes[19] = static_cast<std::uint8_t>(i + 1);
  return a;
}

struct Fixture {
  // First, so that it goes last: the address book and the explorer are gone before their
  // folder is removed.
  testkit::TempDir dir{"bench-txanalyzer"};
  std::unique_ptr<testkit::FakeServer> explorer;
  std::atomic<int> requests{0};
  std::shared_ptr<networks::Network> network;
  std::unique_ptr<db::AddressBook> book;
  common::TxInfo info;

  Fixture() {
    explorer = std::make_unique<testkit::FakeServer>([this](httplib::Server& s) {
      s.Get("/api", [this](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(base::Json{{"status", "1"}, {"message", "OK"}, {"result", kExecuteAbi}}.dump(),
                        "application/json");
      });
    });
    network = networks::NewGenericEtherscanNetwork(
        networks::NetworkConfig{.name = "bench", .chain_id = 31337, .native_token_decimal = 18,
                                .block_explorer_api_url = explorer->Url()},
        networks::BuildOptions{.env = {{"ETHERSCAN_API_KEY", "k"}}});
    book = std::make_unique<db::AddressBook>(db::Options{
        .folder = (dir / "quillon").string(),
        .sink = std::make_shared<testkit::CaptureSink>(),
        .known_tokens = std::map<std::string, std::string>{},
        .project_tokens = std::map<std::string, std::string>{},
    });
    auto abi = *eth::Abi::Parse(kExecuteAbi);
    eth::Bytes data;  // the innermost call carries no data
    for (int i = kDepth; i >= 1; --i) {
      std::vector<eth::AbiValue> args = {eth::AbiValue(AddressOf(i)), eth::AbiValue(eth::BigInt(i)),
                                         eth::AbiValue(data)};
      data = *abi.Pack("execute", args);
    }
    info = common::TxInfo{
        .status = std::string(common::kTxStatusDone),
        .tx = common::Transaction{.tx = eth::Transaction{.gas = 1000000, .to = AddressOf(0), .data = data}},
        .receipt = eth::Receipt{.status = 1, .gas_used = 500000},
    };
  }
};

void Run(benchmark::State& state, bool warm) {
  Fixture f;
  std::unique_ptr<util::cache::Cache> cache;
  auto fresh = [&] {
    std::filesystem::remove_all(f.dir / "quillon" / "cache.json");
    cache = std::make_unique<util::cache::Cache>(base::RealFileSystem(), (f.dir / "quillon").string(),
                                                 (f.dir / "quillon" / "cache.json").string());
  };
  fresh();
  util::LookupOptions options{
      .cache = cache.get(),
      .address_book = f.book.get(),
      .nodes = {.host = paths::Host{.executable = std::nullopt, .home = f.dir.string(), .env = {}}}};
  auto analyzer = *txanalyzer::EthAnalyzer(f.network, options);
  auto getter = [&](std::string_view address, const std::shared_ptr<networks::Network>& n) {
    return util::GetABI(address, n, options);
  };
  // One analysis first: the address book's index is made, and a warm run's cache is filled.
  (void)analyzer.AnalyzeOffline(f.info, getter, nullptr, true, f.network);
  std::int64_t runs = 0;
  f.requests = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      fresh();
      options.cache = cache.get();
      analyzer = *txanalyzer::EthAnalyzer(f.network, options);
      state.ResumeTiming();
    }
    auto r = analyzer.AnalyzeOffline(f.info, getter, nullptr, true, f.network);
    int depth = 0;
    for (const auto* c = &r.function_call; !c->decoded_function_calls.empty(); c = &c->decoded_function_calls[0])
      ++depth;
    if (depth != kDepth) state.SkipWithError("nested calls not decoded");
    ++runs;
  }
  state.counters["explorer_requests_per_run"] = runs ? static_cast<double>(f.requests.load()) / runs : 0;
}

void BM_AnalyzeNested50ColdCache(benchmark::State& state) { Run(state, false); }
void BM_AnalyzeNested50WarmCache(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_AnalyzeNested50ColdCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeNested50WarmCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
