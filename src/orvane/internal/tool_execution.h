// Checking, mending and running the tool calls of one agent step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task.h"
#include "orvane/agent.h"

namespace pelto::orvane {

// The tools of a step by name; of two namesakes the later one wins, for checking and
// for running alike.
using ToolMap = std::map<std::string, std::shared_ptr<AgentTool>>;
ToolMap BuildToolMap(const std::vector<std::shared_ptr<AgentTool>>& tools);

// "tool not found: %s", "invalid JSON input: %w" (the input must be an object or null),
// or "missing required parameter: %s". Values are not checked against the schema.
base::Status ValidateToolCall(const ToolMap& tools, const ToolCallContent& call);

// The call as it came when valid; else the repair function's call when that one is valid;
// else the call marked invalid with its first validation error.
ToolCallContent ValidateAndRepairToolCall(const base::Ctx& ctx, const ToolMap& tools,
                                          const std::vector<std::shared_ptr<AgentTool>>& available,
                                          const std::string& system, const RepairToolCallFunction& repair,
                                          const std::vector<Message>& messages, ToolCallContent call);

struct SingleToolOutcome {
  ToolResultContent result{};
  std::optional<base::Error> run_error{};  // Run itself failed
};

// Runs one checked call (an invalid call or an unknown tool is answered with an error
// result, not run) and fires `on_result` with the result.
SingleToolOutcome ExecuteSingleTool(const base::Ctx& ctx, const ToolMap& tools, const OnToolResultFunc& on_result,
                                    const ToolCallContent& call);

// The non-streamed step's tools: one after another, in call order. The first Run error
// ends the step's tools and is returned.
base::Result<std::vector<ToolResultContent>> ExecuteTools(const base::Ctx& ctx, const ToolMap& tools,
                                                          const std::vector<ToolCallContent>& calls);

// The thread an agent run's streamed steps run their tool calls on, one step after
// another: started with the run's first tool call and kept until the run ends, so a step
// that calls a tool starts no thread (a thread per step was most of such a step's cost).
// Owned by the run and outlived by nothing that posts to it.
//
// Between jobs the thread first keeps looking for the next one for a short while before it
// sleeps, and so does a step waiting for its calls: a step's calls come microseconds
// apart when the model answers at once, and a sleeping thread takes tens of microseconds
// to wake. The looking is bounded (kSpin), so a run whose tools or model take their time
// costs at most that much processor time per wait.
class RunToolWorker {
 public:
  static constexpr base::Duration kSpin = std::chrono::microseconds(50);

  RunToolWorker() = default;
  ~RunToolWorker();  // runs the jobs still posted, then waits for the thread to end
  RunToolWorker(const RunToolWorker&) = delete;
  RunToolWorker& operator=(const RunToolWorker&) = delete;

  // Runs `job` on the run's thread after the jobs posted before it; false (and `job`
  // dropped) when the thread could not be started.
  bool Post(std::function<void()> job);

 private:
  void Serve();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mu_)
  bool closed_ = false;                     // GUARDED_BY(mu_)
  bool asleep_ = false;                     // GUARDED_BY(mu_)
  // Jobs posted and not yet taken, and the close, for the thread's looking between jobs.
  std::atomic<std::int64_t> posted_{0};
  std::atomic<bool> closing_{false};
  bool started_ = false;  // the posting thread's own
  // Declared last, destroyed first; the destructor closes the queue before.
  base::TaskGroup group_;
};

// Runs the tools of one streamed attempt on the run's worker while the model is still
// streaming. Non-parallel tools run one at a time on the worker, in call order; parallel
// ones on tasks of their own, at most kParallelSlots at once. Submit blocks while
// kQueueSize calls wait.
//
// Submit, Finish and Abort are called from the attempt's thread only; results are
// recorded from the worker and the tool tasks under the executor's lock.
class ToolExecutor {
 public:
  static constexpr std::size_t kQueueSize = 10;
  static constexpr int kParallelSlots = 5;

  // `worker` must outlive the executor.
  ToolExecutor(const base::Ctx& ctx, ToolMap tools, OnToolResultFunc on_result, RunToolWorker& worker);
  ~ToolExecutor();  // aborts when neither Finish nor Abort ran
  ToolExecutor(const ToolExecutor&) = delete;
  ToolExecutor& operator=(const ToolExecutor&) = delete;

  base::Status Submit(ToolCallContent call);
  // Waits for every submitted call; the results in the order the tools finished, or the
  // first Run error by finishing time.
  base::Result<std::vector<ToolResultContent>> Finish();
  // Drops the calls that have not started, cancels the running ones and waits for them.
  void Abort();

 private:
  struct Request {
    ToolCallContent call{};
    bool parallel = false;
  };
  struct Shared;

  // Runs the next waiting call, on the worker.
  static void TakeNext(Shared* s);
  void Join();

  std::unique_ptr<Shared> shared_;
  RunToolWorker& run_worker_;
  bool joined_ = false;
};

}  // namespace pelto::orvane
