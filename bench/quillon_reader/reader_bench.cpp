// The fan-out of the multi-node reader against one direct request: 1,000 block-number reads
// with a fixed number in flight, over 3 or 5 scripted nodes that answer after 5, 50 or
// 500 ms, the fastest of them failing or not. The floor is the same reads sent straight to
// the fastest node that answers without error.
//
// The nodes run in a child process, so the threads and memory reported are the reader's
// alone: "extra_threads" is the most threads seen during the run beyond those the process
// had before it and the benchmark's own callers. "beside_p50_ms" is the direct read with the
// other nodes' requests sent beside it and dropped: the fan-out's traffic without the
// reader's own work.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillon/util/reader/reader.h"
#include "quillon/util/reader/testing/fake_node.h"

namespace {

namespace reader = pelto::quillon::util::reader;
using namespace std::chrono_literals;

constexpr int kReads = 1000;
constexpr int kDelays[] = {5, 50, 500};

// Node kinds the child serves: each delay, answering or failing, twice over.
struct Kind {
  int delay_ms;
  bool fails;
  int copy;
};
std::vector<Kind> Kinds() {
  std::vector<Kind> out;
  for (int d : kDelays)
    for (bool f : {false, true})
      for (int c = 0; c < 2; ++c) out.push_back({d, f, c});
  return out;
}

std::vector<int> g_ports;  // by Kinds() index

pelto::base::Json Header() {
  return pelto::base::Json{{"number", "0x9"},          {"hash", "0x" + std::string(64, '1')},
                           {"parentHash", "0x" + std::string(64, '2')}, {"timestamp", "0x5"},
                           {"gasLimit", "0x1c9c380"},  {"gasUsed", "0x0"},
                           {"extraData", "0x"}};
}

// Runs in the child: serves every kind until the parent goes away.
[[noreturn]] void ServeNodes(int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::unique_ptr<reader::testing::FakeNode>> nodes;
  for (const Kind& k : Kinds()) {
    // Every pending request holds a server thread: room for all the reads of a run.
    const int threads = k.delay_ms >= 500 ? kReads + 64 : k.delay_ms >= 50 ? 256 : 64;
    auto node = std::make_unique<reader::testing::FakeNode>(
        reader::testing::FakeNode::Options{.threads = threads, .keep_alive = true});
    reader::testing::NodeReply reply{.delay = std::chrono::milliseconds(k.delay_ms)};
    if (k.fails) {
      reply.error = "node failed";
    } else {
      reply.result = Header();
    }
    node->On("eth_getBlockByNumber", reply);
    const int port = node->port();
    (void)!::write(report_fd, &port, sizeof port);
    nodes.push_back(std::move(node));
  }
  ::close(report_fd);
  while (true) ::pause();
}

std::string UrlOf(std::size_t kind) { return "http://127.0.0.1:" + std::to_string(g_ports[kind]) + "/"; }

std::size_t KindIndex(int delay_ms, bool fails, int copy) {
  const auto kinds = Kinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].delay_ms == delay_ms && kinds[i].fails == fails && kinds[i].copy == copy) return i;
  }
  return 0;
}

int ProcStatus(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoi(line.substr(key.size()));
  }
  return -1;
}

struct RunResult {
  double p50_ms = 0, p99_ms = 0;
  int max_threads = 0;
  int max_rss_kb = 0;
  int failures = 0;
};

// `read` once per request, `in_flight` callers at a time.
template <typename Read>
RunResult Run(int in_flight, Read read) {
  std::vector<double> latencies(kReads);
  std::atomic<int> next{0}, failures{0};
  std::atomic<bool> running{true};
  RunResult out;
  std::thread sampler([&] {
    while (running) {
      out.max_threads = std::max(out.max_threads, ProcStatus("Threads"));
      out.max_rss_kb = std::max(out.max_rss_kb, ProcStatus("VmRSS"));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> callers;
  for (int c = 0; c < in_flight; ++c) {
    callers.emplace_back([&] {
      for (int i = next++; i < kReads; i = next++) {
        const auto start = std::chrono::steady_clock::now();
        if (!read()) ++failures;
        latencies[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
    });
  }
  for (auto& t : callers) t.join();
  running = false;
  sampler.join();
  std::sort(latencies.begin(), latencies.end());
  out.p50_ms = latencies[kReads / 2];
  out.p99_ms = latencies[kReads * 99 / 100];
  out.failures = failures;
  return out;
}

// args: nodes (3 or 5), failing (0..2), in flight.
void BM_FanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int failing = static_cast<int>(state.range(1));
  const int in_flight = static_cast<int>(state.range(2));
  // Delays of the nodes, fastest first; the fastest `failing` of them fail.
  const std::vector<int> delays = n == 3 ? std::vector<int>{5, 50, 500} : std::vector<int>{5, 5, 50, 50, 500};
  reader::NodeMap map;
  std::map<int, int> copies;
  std::size_t winner = 0;
  std::vector<std::shared_ptr<reader::OneNodeReader>> others;  // every node but the winner
  for (int i = 0; i < n; ++i) {
    const bool fails = i < failing;
    const std::size_t kind = KindIndex(delays[static_cast<std::size_t>(i)], fails, copies[delays[static_cast<std::size_t>(i)] * 2 + fails]++);
    if (i == failing) winner = kind;
    const std::string name = "node" + std::to_string(i);
    map[name] = std::make_shared<reader::OneNodeReader>(name, UrlOf(kind));
    if (i != failing) others.push_back(std::make_shared<reader::OneNodeReader>(name, UrlOf(kind)));
  }
  reader::EthReader fan(map, nullptr);
  reader::OneNodeReader direct("direct", UrlOf(winner));
  // Connections and the transfer loop warmed before anything is counted.
  (void)fan.CurrentBlock();
  (void)direct.CurrentBlock();
  std::this_thread::sleep_for(600ms);

  for (auto _ : state) {
    const int base_threads = ProcStatus("Threads");
    const RunResult floor = Run(in_flight, [&] { return direct.CurrentBlock().has_value(); });
    std::this_thread::sleep_for(600ms);  // the losers of nobody: nothing left from the floor run
    const RunResult fanned = Run(in_flight, [&] { return fan.CurrentBlock().has_value(); });
    std::this_thread::sleep_for(700ms);
    // The direct read with the other nodes' requests sent beside it and never waited for:
    // what the fan-out costs apart from the reader's own work.
    const RunResult ballast = Run(in_flight, [&] {
      for (auto& o : others) o->CurrentBlockAsync(pelto::base::Ctx::Background(), [](pelto::base::Result<std::uint64_t>) {});
      return direct.CurrentBlock().has_value();
    });
    state.counters["beside_p50_ms"] = ballast.p50_ms;
    state.counters["floor_p50_ms"] = floor.p50_ms;
    state.counters["floor_p99_ms"] = floor.p99_ms;
    state.counters["p50_ms"] = fanned.p50_ms;
    state.counters["p99_ms"] = fanned.p99_ms;
    state.counters["p50_over_floor_ms"] = fanned.p50_ms - floor.p50_ms;
    state.counters["extra_threads"] = fanned.max_threads - base_threads - in_flight - 1;
    state.counters["floor_extra_threads"] = floor.max_threads - base_threads - in_flight - 1;
    state.counters["rss_mb"] = fanned.max_rss_kb / 1024.0;
    state.counters["failures"] = fanned.failures + floor.failures;
    // The losers of the last reads end by themselves; let them before the next run.
    std::this_thread::sleep_for(700ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The nodes first, in a child forked before this process has any thread.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ServeNodes(fds[1]);
  }
  ::close(fds[1]);
  for (std::size_t i = 0; i < Kinds().size(); ++i) {
    int port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) return 1;
    g_ports.push_back(port);
  }
  ::close(fds[0]);

  for (int n : {3, 5}) {
    for (int failing : {0, 1, 2}) {
      benchmark::RegisterBenchmark("BM_FanOut", BM_FanOut)
          ->Args({n, failing, 50})
          ->ArgNames({"nodes", "failing", "in_flight"})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  // Threads as the reads in flight grow.
  for (int in_flight : {1, 10, 100}) {
    benchmark::RegisterBenchmark("BM_FanOut", BM_FanOut)
        ->Args({3, 0, in_flight})
        ->ArgNames({"nodes", "failing", "in_flight"})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
