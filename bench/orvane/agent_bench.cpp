// What the agent loop and the fallback chain add to a model's own cost.
//
// BM_AgentSteps runs turns over a model that answers at once: one step without a tool
// call (a turn without a call ends there), or `steps` steps each calling a no-op tool,
// and reports the time per step. A turn's first tool call starts the run's tool worker
// and its end waits for it, so the two lengths of tool turns part what a turn costs once
// from what each step costs. BM_ChainHandOver streams an answer of `parts` text parts
// (plus start, end and finish) through a one-model chain and BM_DirectStream reads the
// same model without the chain: at 0 parts the difference is the chain's fixed cost of a
// call, at 1,000 its cost per part.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane/agent.h"
#include "orvane/chain.h"
#include "orvane/tool_registry.h"

namespace {

namespace orvane = pelto::orvane;
namespace base = pelto::base;

// Answers every call with the same parts, at once.
class InstantModel final : public orvane::LanguageModel {
 public:
  explicit InstantModel(std::vector<orvane::StreamPart> parts) : parts_(std::move(parts)) {}
  base::Result<orvane::Response> Generate(const base::Ctx&, const orvane::Call&) override { return orvane::Response{}; }
  base::Result<orvane::ObjectResponse> GenerateObject(const base::Ctx&, const orvane::ObjectCall&) override {
    return orvane::ObjectResponse{};
  }
  std::string Model() const override { return "instant"; }
  std::string Provider() const override { return "bench"; }
  base::Result<orvane::PartStream<orvane::StreamPart>> Stream(const base::Ctx&, const orvane::Call&) override {
    return orvane::PartStreamOf(parts_);
  }
  base::Result<orvane::PartStream<orvane::ObjectStreamPart>> StreamObject(const base::Ctx&,
                                                                          const orvane::ObjectCall&) override {
    return base::Fail("not used");
  }

 private:
  const std::vector<orvane::StreamPart> parts_;
};

orvane::StreamPart Part(std::string_view type) { return orvane::StreamPart{.type = std::string(type)}; }

std::vector<orvane::StreamPart> StepParts(bool with_tool) {
  std::vector<orvane::StreamPart> parts;
  parts.push_back(orvane::StreamPart{.type = std::string(orvane::kStreamTextStart), .id = "t"});
  parts.push_back(orvane::StreamPart{.type = std::string(orvane::kStreamTextDelta), .id = "t", .delta = "Checking."});
  parts.push_back(orvane::StreamPart{.type = std::string(orvane::kStreamTextEnd), .id = "t"});
  if (with_tool) {
    parts.push_back(orvane::StreamPart{.type = std::string(orvane::kStreamToolCall),
                                       .id = "c1",
                                       .tool_call_name = "noop",
                                       .tool_call_input = R"({"q":"x"})"});
  }
  orvane::StreamPart finish = Part(orvane::kStreamFinish);
  finish.finish_reason = std::string(orvane::kFinishToolCalls);
  parts.push_back(finish);
  return parts;
}

void BM_AgentSteps(benchmark::State& state) {
  const bool with_tool = state.range(0) != 0;
  const int kSteps = static_cast<int>(state.range(1));
  auto noop = orvane::NewSimpleTool("noop", "Does nothing.", {}, {}, false,
                                    [](const base::Ctx&, const std::map<std::string, std::string>&) {
                                      return base::Result<std::string>(std::string("ok"));
                                    });
  auto model = std::make_shared<InstantModel>(StepParts(with_tool));
  orvane::Agent agent = orvane::NewAgent(model, orvane::WithSystemPrompt("You are a test."), orvane::WithTools(noop),
                                         orvane::WithStopConditions(orvane::StepCountIs(kSteps)));
  // A turn without a tool call has nothing to answer, so it ends after its first step.
  const std::size_t want_steps = with_tool ? static_cast<std::size_t>(kSteps) : 1;
  int64_t steps = 0;
  for (auto _ : state) {
    auto result = agent.Stream(base::Ctx::Background(), {.prompt = "go", .max_retries = 0});
    if (!result || result->steps.size() != want_steps) {
      state.SkipWithError("the turn did not run the steps it should");
      break;
    }
    steps += static_cast<int64_t>(result->steps.size());
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AgentSteps)
    ->ArgNames({"tool", "steps"})
    ->Args({0, 1})
    ->Args({1, 10})
    ->Args({1, 50})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

std::vector<orvane::StreamPart> TextParts(int n) {
  std::vector<orvane::StreamPart> parts;
  parts.push_back(orvane::StreamPart{.type = std::string(orvane::kStreamTextStart), .id = "t"});
  for (int i = 0; i < n; ++i) {
    parts.push_back(orvane::StreamPart{.type = std::string(orvane::kStreamTextDelta), .id = "t", .delta = "word "});
  }
  parts.push_back(orvane::StreamPart{.type = std::string(orvane::kStreamTextEnd), .id = "t"});
  parts.push_back(Part(orvane::kStreamFinish));
  return parts;
}

void ReadAll(orvane::LanguageModel& model, benchmark::State& state, int64_t& parts) {
  auto stream = model.Stream(base::Ctx::Background(), orvane::Call{});
  stream->Run([&](const orvane::StreamPart& p) {
    benchmark::DoNotOptimize(p.delta.data());
    ++parts;
    return true;
  });
  (void)state;
}

void BM_ChainHandOver(benchmark::State& state) {
  auto model = std::make_shared<InstantModel>(TextParts(static_cast<int>(state.range(0))));
  auto chain = orvane::NewChain({model});
  int64_t parts = 0;
  for (auto _ : state) ReadAll(**chain, state, parts);
  state.SetItemsProcessed(parts);
  state.counters["ns_per_part"] =
      benchmark::Counter(static_cast<double>(parts), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChainHandOver)->ArgName("parts")->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectStream(benchmark::State& state) {
  InstantModel model(TextParts(static_cast<int>(state.range(0))));
  int64_t parts = 0;
  for (auto _ : state) ReadAll(model, state, parts);
  state.SetItemsProcessed(parts);
  state.counters["ns_per_part"] =
      benchmark::Counter(static_cast<double>(parts), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DirectStream)->ArgName("parts")->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
