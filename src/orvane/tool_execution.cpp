#include "orvane/internal/tool_execution.h"

#include <utility>

#include "base/json.h"
#include "base/task.h"

namespace pelto::orvane {

using base::Fail;
using base::Result;

ToolMap BuildToolMap(const std::vector<std::shared_ptr<AgentTool>>& tools) {
  ToolMap map;
  for (const auto& tool : tools) {
    if (tool) map[tool->Info().name] = tool;
  }
  return map;
}

namespace {

std::string JsonKindName(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::boolean: return "boolean";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

base::Status ValidateToolCall(const ToolMap& tools, const ToolCallContent& call) {
  auto it = tools.find(call.tool_name);
  if (it == tools.end()) return Fail(fmt::format("tool not found: {}", call.tool_name));
  Result<base::Json> input = base::ParseJson(call.input);
  if (!input) return Fail(base::Errorf("invalid JSON input: {}", input.error()));
  if (!input->is_object() && !input->is_null()) {
    return Fail(fmt::format("invalid JSON input: cannot decode a JSON {} as an object", JsonKindName(*input)));
  }
  const ToolInfo info = it->second->Info();
  for (const auto& name : info.required.value_or(std::vector<std::string>{})) {
    if (!input->is_object() || !input->contains(name)) {
      return Fail(fmt::format("missing required parameter: {}", name));
    }
  }
  return base::Ok();
}

ToolCallContent ValidateAndRepairToolCall(const base::Ctx& ctx, const ToolMap& tools,
                                          const std::vector<std::shared_ptr<AgentTool>>& available,
                                          const std::string& system, const RepairToolCallFunction& repair,
                                          const std::vector<Message>& messages, ToolCallContent call) {
  base::Status valid = ValidateToolCall(tools, call);
  if (valid) return call;
  if (repair) {
    Result<std::optional<ToolCallContent>> repaired = repair(ctx, {.original_tool_call = call,
                                                                   .validation_error = valid.error(),
                                                                   .available_tools = available,
                                                                   .system_prompt = system,
                                                                   .messages = messages});
    // A failed repair leaves the first verdict standing: the model learns what was wrong
    // with its own call, not with the repair attempt.
    if (repaired && *repaired && ValidateToolCall(tools, **repaired)) return std::move(**repaired);
  }
  call.invalid = true;
  call.validation_error = valid.error();
  return call;
}

namespace {

ToolResultContent ErrorResult(const ToolCallContent& call, base::Error error) {
  return {.tool_call_id = call.tool_call_id,
          .tool_name = call.tool_name,
          .result = ToolResultOutputContentError{.error = std::move(error)}};
}

}  // namespace

SingleToolOutcome ExecuteSingleTool(const base::Ctx& ctx, const ToolMap& tools, const OnToolResultFunc& on_result,
                                    const ToolCallContent& call) {
  SingleToolOutcome out;
  auto it = tools.find(call.tool_name);
  if (call.invalid) {
    out.result = ErrorResult(call, call.validation_error.value_or(base::Error("invalid tool call")));
  } else if (it == tools.end()) {
    out.result = ErrorResult(call, base::Error("Error: Tool not found: " + call.tool_name));
  } else {
    Result<ToolResponse> response =
        it->second->Run(ctx, {.id = call.tool_call_id, .name = call.tool_name, .input = call.input});
    if (!response) {
      out.result = ErrorResult(call, response.error());
      out.run_error = response.error();
    } else {
      if (response->is_error) {
        out.result = ErrorResult(call, base::Error(response->content));
      } else {
        out.result = {.tool_call_id = call.tool_call_id,
                      .tool_name = call.tool_name,
                      .result = ToolResultOutputContentText{.text = std::move(response->content)}};
      }
      out.result.client_metadata = std::move(response->metadata);
    }
  }
  if (on_result) (void)on_result(out.result);
  return out;
}

Result<std::vector<ToolResultContent>> ExecuteTools(const base::Ctx& ctx, const ToolMap& tools,
                                                    const std::vector<ToolCallContent>& calls) {
  std::vector<ToolResultContent> results;
  results.reserve(calls.size());
  for (const auto& call : calls) {
    SingleToolOutcome out = ExecuteSingleTool(ctx, tools, nullptr, call);
    if (out.run_error) return Fail(*out.run_error);
    results.push_back(std::move(out.result));
  }
  return results;
}

// --- the streamed step's worker ---

struct ToolExecutor::Shared {
  Shared(const base::Ctx& parent, ToolMap map, OnToolResultFunc callback)
      : tools(std::move(map)), on_result(std::move(callback)), queue(kQueueSize), group({}, parent) {}

  const ToolMap tools;
  const OnToolResultFunc on_result;
  base::Channel<Request> queue;

  std::mutex mu;
  std::condition_variable changed;
  int free_slots = kParallelSlots;         // GUARDED_BY(mu)
  int running = 0;                         // GUARDED_BY(mu): worker and tool tasks alive
  std::vector<ToolResultContent> results;  // GUARDED_BY(mu)
  std::optional<base::Error> failure;      // GUARDED_BY(mu)

  // Runs the worker and the parallel tools; its context is the tools' context, which
  // Abort cancels. Declared last so that it is destroyed first: its destructor waits
  // until the task threads have left, before the state they use goes away.
  base::TaskGroup group;
};

RunToolWorker::~RunToolWorker() { jobs_.Close(); }

bool RunToolWorker::Post(std::function<void()> job) {
  if (!started_) {
    started_ = group_.Go("agent tool worker", [this](const base::Ctx&) {
      while (std::optional<std::function<void()>> next = jobs_.Receive()) (*next)();
    });
    if (!started_) return false;
  }
  return jobs_.Send(base::Ctx::Background(), std::move(job)).has_value();
}

ToolExecutor::ToolExecutor(const base::Ctx& ctx, ToolMap tools, OnToolResultFunc on_result, RunToolWorker* worker)
    : shared_(std::make_unique<Shared>(ctx, std::move(tools), std::move(on_result))), run_worker_(worker) {}

// The worker starts with the first call: most steps call no tool, and a thread per step
// would be most of their cost.
void ToolExecutor::StartWorker() {
  worker_started_ = true;
  Shared* s = shared_.get();  // outlives every task: Join waits for them
  {
    std::lock_guard lock(s->mu);
    s->running = 1;
  }
  auto record = [s](SingleToolOutcome outcome) {
    std::lock_guard lock(s->mu);
    s->results.push_back(std::move(outcome.result));
    if (outcome.run_error && !s->failure) s->failure = std::move(outcome.run_error);
  };
  auto release = [s](bool slot) {
    std::lock_guard lock(s->mu);
    if (slot) ++s->free_slots;
    --s->running;
    s->changed.notify_all();
  };
  auto work = [s, record, release](const base::Ctx& ctx) {
    while (std::optional<Request> request = s->queue.Receive()) {
      // After an abort the calls still queued are dropped unrun.
      if (ctx.done()) continue;
      if (!request->parallel) {
        record(ExecuteSingleTool(ctx, s->tools, s->on_result, request->call));
        continue;
      }
      {
        std::unique_lock lock(s->mu);
        s->changed.wait(lock, [&] { return s->free_slots > 0 || ctx.done(); });
        if (s->free_slots == 0) continue;
        --s->free_slots;
        ++s->running;
      }
      bool went = s->group.Go("agent parallel tool", [s, record, release, call = std::move(request->call)](
                                                         const base::Ctx& tool_ctx) {
        record(ExecuteSingleTool(tool_ctx, s->tools, s->on_result, call));
        release(true);
      });
      if (!went) release(true);  // aborted meanwhile
    }
    release(false);
  };
  // On the run's thread the calls see the same context as on a task of the group: its
  // root, which Abort cancels.
  bool started = run_worker_ != nullptr ? run_worker_->Post([s, work] { work(s->group.ctx()); })
                                        : s->group.Go("agent tool worker", work);
  if (!started) release(false);
}

ToolExecutor::~ToolExecutor() {
  if (!joined_) Abort();
}

base::Status ToolExecutor::Submit(ToolCallContent call) {
  if (!worker_started_) StartWorker();
  auto it = shared_->tools.find(call.tool_name);
  bool parallel = !call.invalid && it != shared_->tools.end() && it->second->Info().parallel;
  return shared_->queue.Send(shared_->group.ctx(), Request{.call = std::move(call), .parallel = parallel});
}

void ToolExecutor::Join() {
  shared_->queue.Close();
  std::unique_lock lock(shared_->mu);
  shared_->changed.wait(lock, [&] { return shared_->running == 0; });
  joined_ = true;
}

Result<std::vector<ToolResultContent>> ToolExecutor::Finish() {
  Join();
  std::lock_guard lock(shared_->mu);
  if (shared_->failure) return Fail(*shared_->failure);
  return std::move(shared_->results);
}

void ToolExecutor::Abort() {
  shared_->group.Cancel();
  {
    // Wakes a worker waiting for a slot, so that it drops its call.
    std::lock_guard lock(shared_->mu);
    shared_->changed.notify_all();
  }
  Join();
}

}  // namespace pelto::orvane
