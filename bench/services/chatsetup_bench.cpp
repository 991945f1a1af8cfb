// Session set-up under load: 16 threads (and, for comparison, 1) start at once, each on a session nobody has
// used, and each takes its session through AgentChatService::GetOrCreateSession (the
// session row is created in the database under the service's one cache lock) and then
// runs the whole turn on it with a scripted model, so the other threads' set-ups wait
// behind database writes of turns in flight. The latency of each GetOrCreateSession is
// recorded; p50 and p99 over every round.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/service.h"
#include "logger/logger.h"
#include "orvane/testing/scripted_model.h"
#include "services/agent_chat_service.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelto;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;

// The service logs every step; the figures are of the lock and the database, not of
// writing lines to a terminal.
class Quiet final : public logger::Handler {
 public:
  bool Enabled(const base::Ctx&, logger::Level) const override { return false; }
  base::Status Handle(const base::Ctx&, const logger::Record&) override { return base::Ok(); }
  std::shared_ptr<logger::Handler> WithAttrs(std::vector<logger::Attr>) const override {
    return std::make_shared<Quiet>();
  }
  std::shared_ptr<logger::Handler> WithGroup(std::string) const override { return std::make_shared<Quiet>(); }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// range(0) turns at once: 16 is the figure asked for, 1 the same set-up uncontended.
void BM_SessionSetupUnderLoad(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  logger::SetDefault(logger::Logger(std::make_shared<Quiet>()));
  // Declared first, so that it goes last, after the database in it, whichever way the
  // run ends.
  const pelto::testkit::TempDir dir{"bench-chat-setup"};
  database::ServiceOptions o;
  o.print = [](std::string_view) {};
  auto db = database::Service::Open((dir / "selvarin.db").string(), o);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  std::shared_ptr<database::Service> shared = std::move(*db);
  auto model = std::make_shared<orvane::testing::ScriptedModel>();
  const int iterations = static_cast<int>(state.max_iterations);
  for (int i = 0; i < turns * iterations; ++i) {
    model->AddStream(orvane::testing::TextAnswer({"A short ", "answer."}, {.total_tokens = 10}));
  }
  services::AgentChatService service(services::AgentChatServiceDeps{.db = shared});
  service.SetChatModel(model);

  std::vector<double> latencies_ms;
  int round = 0, failures = 0;
  for (auto _ : state) {
    std::vector<double> lat(turns);
    std::vector<int> failed(turns);
    std::barrier start(turns);
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < turns; ++k) {
      threads.emplace_back([&, k] {
        const services::ChatRequest request{.SessionID = fmt::format("r{}-s{}", round, k),
                                            .UserID = "0xUser",
                                            .Message = "what is on the agenda for today?"};
        const auto ctx = base::Ctx::Background();
        start.arrive_and_wait();
        const auto a = Clock::now();
        auto session = service.GetOrCreateSession(ctx, "", request);
        lat[k] = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
        failed[k] = !session || !service.ChatRealStream(ctx, request);
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    latencies_ms.insert(latencies_ms.end(), lat.begin(), lat.end());
    for (int f : failed) failures += f;
    ++round;
  }
  state.counters["setup_p50_ms"] = Percentile(latencies_ms, 0.50);
  state.counters["setup_p99_ms"] = Percentile(latencies_ms, 0.99);
  state.counters["setup_max_ms"] = Percentile(latencies_ms, 1.0);
  state.counters["failed_turns"] = failures;
  (void)shared->Close();
  logger::ResetDefault();
}
BENCHMARK(BM_SessionSetupUnderLoad)->Arg(1)->Arg(16)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
