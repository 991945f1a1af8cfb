#include "orvane/internal/tool_execution.h"

#include <exception>
#include <thread>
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

// A tool that throws fails its call like one whose Run failed: the exception would
// otherwise end the thread that runs the step's tools and leave the step waiting forever.
Result<ToolResponse> RunCatching(AgentTool& tool, const base::Ctx& ctx, const ToolCallContent& call) {
  try {
    return tool.Run(ctx, {.id = call.tool_call_id, .name = call.tool_name, .input = call.input});
  } catch (const std::exception& e) {
    return Fail(fmt::format("tool {} threw: {}", call.tool_name, e.what()));
  } catch (...) {
    return Fail(fmt::format("tool {} threw", call.tool_name));
  }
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
    Result<ToolResponse> response = RunCatching(*it->second, ctx, call);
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

namespace {

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Looks for `ready` for up to RunToolWorker::kSpin; false when it did not hold by then.
template <typename F>
bool SpinFor(F&& ready) {
  const base::TimePoint until = base::Clock::now() + RunToolWorker::kSpin;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 64 == 0 && base::Clock::now() >= until) return false;
    Relax();
  }
}

// Takes a lock just let go of by another thread without sleeping on it: a sleeper on a
// contended lock is woken like any other, which is what the spinning avoids.
void LockSoon(std::mutex& mu) {
  for (int i = 0; i < 256; ++i) {
    if (mu.try_lock()) return;
    Relax();
  }
  mu.lock();
}

}  // namespace

struct ToolExecutor::Shared {
  Shared(const base::Ctx& parent, ToolMap map, OnToolResultFunc callback)
      : tools(std::move(map)), on_result(std::move(callback)), queue(kQueueSize), group({}, parent) {}

  // Called by whoever ends a request's work, last: once `outstanding` is zero the
  // executor may go, so nothing of it is touched after the lock is let go.
  void Done() {
    std::lock_guard lock(mu);
    outstanding.fetch_sub(1, std::memory_order_release);
    changed.notify_all();
  }
  void Record(SingleToolOutcome outcome) {
    std::lock_guard lock(mu);
    results.push_back(std::move(outcome.result));
    if (outcome.run_error && !failure) failure = std::move(outcome.run_error);
  }

  const ToolMap tools;
  const OnToolResultFunc on_result;
  base::Channel<Request> queue;  // the calls handed over and not yet taken

  std::mutex mu;
  std::condition_variable changed;
  int free_slots = kParallelSlots;         // GUARDED_BY(mu)
  // Requests submitted whose work has not ended; lowered only under mu, read without it
  // by the attempt's wait.
  std::atomic<int> outstanding{0};
  std::vector<ToolResultContent> results;  // GUARDED_BY(mu)
  std::optional<base::Error> failure;      // GUARDED_BY(mu)

  // Runs the parallel tools; its context is the tools' context, which Abort cancels.
  // Declared last so that it is destroyed first: its destructor waits until the task
  // threads have left, before the state they use goes away.
  base::TaskGroup group;
};

RunToolWorker::~RunToolWorker() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing_.store(true, std::memory_order_release);
    if (asleep_) wake_.notify_one();
  }
}

bool RunToolWorker::Post(std::function<void()> job) {
  if (!started_) {
    started_ = group_.Go("agent tool worker", [this](const base::Ctx&) { Serve(); });
    if (!started_) return false;
  }
  bool asleep = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    asleep = asleep_;
  }
  // Counted once the lock is let go, so that the looking thread does not find the job
  // while the lock is still held here and sleep on it.
  posted_.fetch_add(1, std::memory_order_release);
  if (asleep) wake_.notify_one();
  return true;
}

void RunToolWorker::Serve() {
  for (;;) {
    std::function<void()> job;
    {
      SpinFor([this] {
        return posted_.load(std::memory_order_acquire) != 0 || closing_.load(std::memory_order_acquire);
      });
      std::unique_lock lock(mu_);
      while (jobs_.empty() && !closed_) {
        asleep_ = true;
        wake_.wait(lock);
        asleep_ = false;
      }
      if (jobs_.empty()) return;  // closed, and every job run
      job = std::move(jobs_.front());
      jobs_.pop_front();
      posted_.fetch_sub(1, std::memory_order_relaxed);
    }
    job();
  }
}

ToolExecutor::ToolExecutor(const base::Ctx& ctx, ToolMap tools, OnToolResultFunc on_result, RunToolWorker& worker)
    : shared_(std::make_unique<Shared>(ctx, std::move(tools), std::move(on_result))), run_worker_(worker) {}

ToolExecutor::~ToolExecutor() {
  if (!joined_) Abort();
}

// One job per submitted call, posted after the call is queued: the jobs take the calls
// in the order they came.
void ToolExecutor::TakeNext(Shared* s) {
  std::optional<Request> request = s->queue.TryReceive();
  // On the run's thread the calls see the same context as on a task of the group: its
  // root, which Abort cancels. After an abort the calls still queued are dropped unrun.
  const base::Ctx& ctx = s->group.ctx();
  if (!request || ctx.done()) {
    s->Done();
    return;
  }
  if (!request->parallel) {
    s->Record(ExecuteSingleTool(ctx, s->tools, s->on_result, request->call));
    s->Done();
    return;
  }
  {
    std::unique_lock lock(s->mu);
    s->changed.wait(lock, [&] { return s->free_slots > 0 || ctx.done(); });
    if (s->free_slots == 0) {
      lock.unlock();
      s->Done();
      return;
    }
    --s->free_slots;
  }
  auto release_slot = [s] {
    std::lock_guard lock(s->mu);
    ++s->free_slots;
    s->changed.notify_all();
  };
  bool went = s->group.Go("agent parallel tool", [s, release_slot, call = std::move(request->call)](
                                                     const base::Ctx& tool_ctx) {
    s->Record(ExecuteSingleTool(tool_ctx, s->tools, s->on_result, call));
    release_slot();
    s->Done();
  });
  if (!went) {  // aborted meanwhile
    release_slot();
    s->Done();
  }
}

base::Status ToolExecutor::Submit(ToolCallContent call) {
  Shared* s = shared_.get();
  auto it = s->tools.find(call.tool_name);
  bool parallel = !call.invalid && it != s->tools.end() && it->second->Info().parallel;
  PELTO_TRY(s->queue.Send(s->group.ctx(), Request{.call = std::move(call), .parallel = parallel}));
  s->outstanding.fetch_add(1, std::memory_order_relaxed);
  // Without a thread for the run the call runs here: late, but it runs and is answered.
  if (!run_worker_.Post([s] { TakeNext(s); })) TakeNext(s);
  return base::Ok();
}

void ToolExecutor::Join() {
  Shared* s = shared_.get();
  if (SpinFor([s] { return s->outstanding.load(std::memory_order_acquire) == 0; })) {
    // The last Done may still hold the lock: taking it is what makes the state ours.
    LockSoon(s->mu);
    s->mu.unlock();
  } else {
    std::unique_lock lock(s->mu);
    s->changed.wait(lock, [s] { return s->outstanding.load(std::memory_order_acquire) == 0; });
  }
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
