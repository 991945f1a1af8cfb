#include "orvane/agent.h"

#include <algorithm>
#include <utility>

#include "orvane/internal/tool_execution.h"
#include "orvane/internal/retry.h"

namespace pelto::orvane {

using base::Fail;
using base::Result;

namespace {

constexpr int kDefaultMaxRetries = 2;
constexpr const char* kUnknownStreamError = "unknown stream error";

}  // namespace

StopCondition StepCountIs(int n) {
  return [n](const std::vector<StepResult>& steps) { return static_cast<int>(steps.size()) >= n; };
}

bool IsStopConditionMet(const std::vector<StopCondition>& conditions, const std::vector<StepResult>& steps) {
  return std::any_of(conditions.begin(), conditions.end(), [&](const StopCondition& c) { return c && c(steps); });
}

AgentOption WithSystemPrompt(std::string prompt) {
  return [prompt = std::move(prompt)](AgentSettings& s) { s.system_prompt = prompt; };
}
AgentOption WithTools(std::vector<std::shared_ptr<AgentTool>> tools) {
  return [tools = std::move(tools)](AgentSettings& s) { s.tools.insert(s.tools.end(), tools.begin(), tools.end()); };
}
AgentOption WithStopConditions(std::vector<StopCondition> conditions) {
  return [conditions = std::move(conditions)](AgentSettings& s) {
    s.stop_when.insert(s.stop_when.end(), conditions.begin(), conditions.end());
  };
}
AgentOption WithRepairToolCall(RepairToolCallFunction repair) {
  return [repair = std::move(repair)](AgentSettings& s) { s.repair_tool_call = repair; };
}
AgentOption WithMaxRetries(int max_retries) {
  return [max_retries](AgentSettings& s) { s.max_retries = max_retries; };
}
AgentOption WithPrepareStep(PrepareStepFunction prepare) {
  return [prepare = std::move(prepare)](AgentSettings& s) { s.prepare_step = prepare; };
}
AgentOption WithTimeSource(const base::TimeSource* time) {
  return [time](AgentSettings& s) { s.time = time; };
}

Agent NewAgent(std::shared_ptr<LanguageModel> model, std::vector<AgentOption> options) {
  AgentSettings settings;
  settings.model = std::move(model);
  for (const auto& option : options) {
    if (option) option(settings);
  }
  return Agent(std::move(settings));
}

// --- settings, prompt and tools ---

AgentCall Agent::PrepareCall(const AgentCall& call) const {
  AgentCall merged = call;
  const AgentSettings& s = settings_;
  if (!merged.max_output_tokens) merged.max_output_tokens = s.max_output_tokens;
  if (!merged.temperature) merged.temperature = s.temperature;
  if (!merged.top_p) merged.top_p = s.top_p;
  if (!merged.top_k) merged.top_k = s.top_k;
  if (!merged.presence_penalty) merged.presence_penalty = s.presence_penalty;
  if (!merged.frequency_penalty) merged.frequency_penalty = s.frequency_penalty;
  if (!merged.max_retries) merged.max_retries = s.max_retries;
  if (merged.stop_when.empty()) merged.stop_when = s.stop_when;
  if (!merged.prepare_step) merged.prepare_step = s.prepare_step;
  if (!merged.repair_tool_call) merged.repair_tool_call = s.repair_tool_call;
  if (!merged.on_retry) merged.on_retry = s.on_retry;
  merged.provider_options = s.provider_options;
  for (const auto& [key, value] : call.provider_options) merged.provider_options[key] = value;
  return merged;
}

Result<std::vector<Message>> Agent::CreatePrompt(const std::string& system, const std::string& prompt,
                                                 const std::vector<Message>& messages,
                                                 const std::vector<FilePart>& files) const {
  if (prompt.empty()) return Fail(NewError("prompt can't be empty", "invalid argument"));
  std::vector<Message> out;
  out.reserve(messages.size() + 2);
  if (!system.empty()) out.push_back(NewSystemMessage(system));
  out.insert(out.end(), messages.begin(), messages.end());
  out.push_back(NewUserMessage(prompt, files));
  return out;
}

namespace {

// The tools a step offers, in list order.
std::vector<std::shared_ptr<AgentTool>> OfferedTools(const std::vector<std::shared_ptr<AgentTool>>& tools,
                                                     const std::vector<std::string>& active, bool disable_all) {
  std::vector<std::shared_ptr<AgentTool>> out;
  if (disable_all) return out;
  for (const auto& tool : tools) {
    if (!tool) continue;
    if (!active.empty() && std::find(active.begin(), active.end(), tool->Info().name) == active.end()) continue;
    out.push_back(tool);
  }
  return out;
}

}  // namespace

std::vector<Tool> Agent::PrepareTools(const std::vector<std::shared_ptr<AgentTool>>& tools,
                                      const std::vector<std::string>& active, bool disable_all) const {
  std::vector<Tool> out;
  for (const auto& tool : OfferedTools(tools, active, disable_all)) {
    ToolInfo info = tool->Info();
    // Endpoints refuse "properties": null and an empty "required" list, so a tool
    // without parameters sends an empty object and no list.
    base::Json schema = base::Json::object();
    base::Json properties = base::Json::object();
    for (const auto& [name, value] : info.parameters) properties[name] = value;
    schema["properties"] = std::move(properties);
    if (info.required && !info.required->empty()) schema["required"] = *info.required;
    schema["type"] = "object";
    out.emplace_back(FunctionTool{.name = info.name,
                                  .description = info.description,
                                  .input_schema = std::move(schema),
                                  .provider_options = tool->ProviderOptions()});
  }
  return out;
}

std::vector<Message> ToResponseMessages(const std::vector<Content>& content) {
  Message assistant{.role = std::string(kRoleAssistant)};
  Message tool{.role = std::string(kRoleTool)};
  for (const auto& item : content) {
    if (const auto* c = AsContentType<TextContent>(item)) {
      assistant.content.emplace_back(TextPart{.text = c->text, .provider_options = c->provider_metadata});
    } else if (const auto* c = AsContentType<ReasoningContent>(item)) {
      assistant.content.emplace_back(ReasoningPart{.text = c->text, .provider_options = c->provider_metadata});
    } else if (const auto* c = AsContentType<FileContent>(item)) {
      assistant.content.emplace_back(
          FilePart{.data = c->data, .media_type = c->media_type, .provider_options = c->provider_metadata});
    } else if (const auto* c = AsContentType<ToolCallContent>(item)) {
      assistant.content.emplace_back(ToolCallPart{.tool_call_id = c->tool_call_id,
                                                  .tool_name = c->tool_name,
                                                  .input = c->input,
                                                  .provider_executed = c->provider_executed,
                                                  .provider_options = c->provider_metadata});
    } else if (const auto* c = AsContentType<ToolResultContent>(item)) {
      tool.content.emplace_back(ToolResultPart{
          .tool_call_id = c->tool_call_id, .output = c->result, .provider_options = c->provider_metadata});
    }
  }
  std::vector<Message> out;
  if (!assistant.content.empty()) out.push_back(std::move(assistant));
  if (!tool.content.empty()) out.push_back(std::move(tool));
  return out;
}

// --- steps ---

namespace {

AgentCall CallFields(const AgentStreamCall& c) {
  return {.prompt = c.prompt,
          .files = c.files,
          .messages = c.messages,
          .max_output_tokens = c.max_output_tokens,
          .temperature = c.temperature,
          .top_p = c.top_p,
          .top_k = c.top_k,
          .presence_penalty = c.presence_penalty,
          .frequency_penalty = c.frequency_penalty,
          .active_tools = c.active_tools,
          .provider_options = c.provider_options,
          .on_retry = c.on_retry,
          .max_retries = c.max_retries,
          .stop_when = c.stop_when,
          .prepare_step = c.prepare_step,
          .repair_tool_call = c.repair_tool_call};
}

// What one step works with once the hook has had its say.
struct StepSetup {
  std::shared_ptr<LanguageModel> model{};
  std::string system{};
  std::vector<Message> messages{};
  std::vector<std::shared_ptr<AgentTool>> offered{};  // only these may be validated and run
  Call call{};
};

struct StepExecution {
  StepResult step{};
  bool should_continue = false;
};

// The run's state across steps.
struct RunState {
  std::vector<Message> first_prompt{};
  std::vector<Message> response_messages{};
  std::vector<StepResult> steps{};
  Usage total{};
};

bool ShouldContinue(const StepResult& step, bool had_tool_calls) {
  return had_tool_calls && step.finish_reason == kFinishToolCalls;
}

AgentResult Finish(RunState& run) {
  return {.steps = run.steps, .response = run.steps.back(), .total_usage = run.total};
}

template <typename F, typename... Args>
base::Status Fire(const F& callback, Args&&... args) {
  if (!callback) return base::Ok();
  return callback(std::forward<Args>(args)...);
}

// The consumer of one streamed attempt: turns parts into the step's content, fires the
// callbacks, and hands tool calls to the executor as they arrive.
class StepStreamConsumer {
 public:
  StepStreamConsumer(const base::Ctx& ctx, const AgentStreamCall& call, const StepSetup& setup,
                     const AgentSettings& settings, const RepairToolCallFunction& repair, RunToolWorker& worker)
      : ctx_(ctx),
        call_(call),
        setup_(setup),
        settings_(settings),
        repair_(repair),
        tools_(BuildToolMap(setup.offered)),
        executor_(ctx, tools_, call.on_tool_result, worker) {}

  Result<StepExecution> Run(PartStream<StreamPart>& stream) {
    stream.Run([this](const StreamPart& part) {
      base::Status st = Handle(part);
      if (!st) failure_ = st.error();
      return st.has_value();
    });
    if (!failure_ && ctx_.done()) failure_ = *ctx_.err();
    if (failure_) {
      executor_.Abort();
      return Fail(*failure_);
    }
    Result<std::vector<ToolResultContent>> results = executor_.Finish();
    if (!results) return Fail(results.error());
    // A turn cancelled while its tools ran must not pass for a finished one.
    if (ctx_.done()) return Fail(*ctx_.err());
    for (auto& r : *results) content_.emplace_back(std::move(r));

    StepExecution out;
    out.step.content = std::move(content_);
    out.step.finish_reason = finish_reason_;
    out.step.usage = usage_;
    out.step.warnings = std::move(warnings_);
    out.step.provider_metadata = std::move(metadata_);
    out.step.messages = ToResponseMessages(out.step.content);
    out.should_continue = ShouldContinue(out.step, tool_calls_ > 0);
    return out;
  }

 private:
  struct Reasoning {
    std::string text{};
    ProviderMetadata metadata{};
  };

  base::Status Handle(const StreamPart& p) {
    PELTO_TRY(Fire(call_.on_chunk, p));
    const std::string& type = p.type;
    if (type == kStreamTextStart) {
      text_[p.id].clear();
      return Fire(call_.on_text_start, p.id);
    }
    if (type == kStreamTextDelta) {
      if (auto it = text_.find(p.id); it != text_.end()) it->second += p.delta;
      return Fire(call_.on_text_delta, p.id, p.delta);
    }
    if (type == kStreamTextEnd) {
      if (auto it = text_.find(p.id); it != text_.end()) {
        content_.emplace_back(TextContent{.text = std::move(it->second), .provider_metadata = p.provider_metadata});
        text_.erase(it);
      }
      return Fire(call_.on_text_end, p.id);
    }
    if (type == kStreamReasoningStart) {
      reasoning_[p.id] = Reasoning{.text = p.delta, .metadata = p.provider_metadata};
      return Fire(call_.on_reasoning_start, p.id,
                  ReasoningContent{.text = p.delta, .provider_metadata = p.provider_metadata});
    }
    if (type == kStreamReasoningDelta) {
      if (auto it = reasoning_.find(p.id); it != reasoning_.end()) {
        it->second.text += p.delta;
        it->second.metadata = p.provider_metadata;
      }
      return Fire(call_.on_reasoning_delta, p.id, p.delta);
    }
    if (type == kStreamReasoningEnd) {
      auto it = reasoning_.find(p.id);
      if (it == reasoning_.end()) return base::Ok();
      ReasoningContent r{.text = std::move(it->second.text),
                         .provider_metadata = p.provider_metadata.empty() ? std::move(it->second.metadata)
                                                                          : p.provider_metadata};
      reasoning_.erase(it);
      content_.emplace_back(r);
      return Fire(call_.on_reasoning_end, p.id, r);
    }
    if (type == kStreamToolInputStart) {
      tool_input_[p.id] = ToolCallContent{
          .tool_call_id = p.id, .tool_name = p.tool_call_name, .provider_executed = p.provider_executed};
      return Fire(call_.on_tool_input_start, p.id, p.tool_call_name);
    }
    if (type == kStreamToolInputDelta) {
      if (auto it = tool_input_.find(p.id); it != tool_input_.end()) it->second.input += p.delta;
      return Fire(call_.on_tool_input_delta, p.id, p.delta);
    }
    if (type == kStreamToolInputEnd) return Fire(call_.on_tool_input_end, p.id);
    if (type == kStreamToolCall) return HandleToolCall(p);
    if (type == kStreamSource) {
      SourceContent source{.source_type = p.source_type,
                           .id = p.id,
                           .url = p.url,
                           .title = p.title,
                           .provider_metadata = p.provider_metadata};
      content_.emplace_back(source);
      return Fire(call_.on_source, source);
    }
    if (type == kStreamWarnings) {
      warnings_ = p.warnings;
      return Fire(call_.on_warnings, p.warnings);
    }
    if (type == kStreamFinish) {
      usage_ = p.usage;
      finish_reason_ = p.finish_reason;
      metadata_ = p.provider_metadata;
      return Fire(call_.on_stream_finish, usage_, finish_reason_, metadata_);
    }
    if (type == kStreamError) return Fail(p.error.value_or(base::Error(kUnknownStreamError)));
    return base::Ok();
  }

  base::Status HandleToolCall(const StreamPart& p) {
    ToolCallContent call = ValidateAndRepairToolCall(ctx_, tools_, setup_.offered, settings_.system_prompt, repair_,
                                                      {},
                                                      {.tool_call_id = p.id,
                                                       .tool_name = p.tool_call_name,
                                                       .input = p.tool_call_input,
                                                       .provider_executed = p.provider_executed,
                                                       .provider_metadata = p.provider_metadata});
    ++tool_calls_;
    content_.emplace_back(call);
    PELTO_TRY(Fire(call_.on_tool_call, call));
    tool_input_.erase(p.id);
    return executor_.Submit(std::move(call));
  }

  const base::Ctx& ctx_;
  const AgentStreamCall& call_;
  const StepSetup& setup_;
  const AgentSettings& settings_;
  const RepairToolCallFunction& repair_;
  const ToolMap tools_;
  ToolExecutor executor_;

  std::vector<Content> content_;
  int tool_calls_ = 0;
  Usage usage_;
  FinishReason finish_reason_ = std::string(kFinishUnknown);
  std::vector<CallWarning> warnings_;
  ProviderMetadata metadata_;
  std::map<std::string, std::string> text_;
  std::map<std::string, Reasoning> reasoning_;
  std::map<std::string, ToolCallContent> tool_input_;
  std::optional<base::Error> failure_;
};

// Sub-steps shared by both runs: the step's defaults, the hook's overrides, the prompt
// rebuilt for another system text, and the model call. `ctx` may be replaced by the hook.
Result<StepSetup> SetUpStep(const Agent& agent, base::Ctx& ctx, const AgentCall& merged, const RunState& run,
                                   int step_number) {
  const AgentSettings& s = agent.settings();
  StepSetup setup{.model = s.model, .system = s.system_prompt, .messages = run.first_prompt};
  setup.messages.insert(setup.messages.end(), run.response_messages.begin(), run.response_messages.end());
  std::vector<std::string> active = merged.active_tools;
  ToolChoice tool_choice = std::string(kToolChoiceAuto);
  std::vector<std::shared_ptr<AgentTool>> tools = s.tools;
  bool disable_all = false;

  if (merged.prepare_step) {
    PELTO_ASSIGN_OR_RETURN(auto prepared, merged.prepare_step(ctx, {.steps = run.steps,
                                                                    .step_number = step_number,
                                                                    .model = setup.model,
                                                                    .messages = setup.messages}));
    ctx = prepared.first;
    PrepareStepResult& r = prepared.second;
    if (r.model) setup.model = r.model;
    if (r.messages) setup.messages = std::move(*r.messages);
    if (r.system) setup.system = std::move(*r.system);
    if (r.tool_choice) tool_choice = std::move(*r.tool_choice);
    if (!r.active_tools.empty()) active = std::move(r.active_tools);
    disable_all = r.disable_all_tools;
    if (r.tools) tools = std::move(*r.tools);
  }

  if (setup.system != s.system_prompt) {
    PELTO_ASSIGN_OR_RETURN(std::vector<Message> rebuilt,
                           agent.CreatePrompt(setup.system, merged.prompt, merged.messages, merged.files));
    // Only a system message gives way to the new system text: replacing whatever came
    // first would drop the user's message or a piece of the history.
    bool has_system = !setup.messages.empty() && setup.messages.front().role == kRoleSystem;
    if (setup.system.empty()) {
      if (has_system) setup.messages.erase(setup.messages.begin());
    } else if (has_system) {
      setup.messages.front() = std::move(rebuilt.front());
    } else {
      setup.messages.insert(setup.messages.begin(), std::move(rebuilt.front()));
    }
  }

  setup.offered = OfferedTools(tools, active, disable_all);
  setup.call = Call{.prompt = setup.messages,
                    .max_output_tokens = merged.max_output_tokens,
                    .temperature = merged.temperature,
                    .top_p = merged.top_p,
                    .top_k = merged.top_k,
                    .presence_penalty = merged.presence_penalty,
                    .frequency_penalty = merged.frequency_penalty,
                    .tools = agent.PrepareTools(tools, active, disable_all),
                    .tool_choice = std::move(tool_choice),
                    .provider_options = merged.provider_options};
  return setup;
}

RetryOptions RetryFor(const AgentCall& merged, const AgentSettings& s) {
  return {.max_retries = merged.max_retries.value_or(kDefaultMaxRetries),
          .on_retry = merged.on_retry,
          .time = s.time};
}

void Record(RunState& run, StepResult step) {
  run.total = AddUsage(run.total, step.usage);
  run.response_messages.insert(run.response_messages.end(), step.messages.begin(), step.messages.end());
  run.steps.push_back(std::move(step));
}

}  // namespace

Result<AgentResult> Agent::Stream(const base::Ctx& parent, const AgentStreamCall& stream_call) const {
  AgentCall merged = PrepareCall(CallFields(stream_call));
  RunState run;
  PELTO_ASSIGN_OR_RETURN(run.first_prompt,
                         CreatePrompt(settings_.system_prompt, merged.prompt, merged.messages, merged.files));
  if (stream_call.on_agent_start) stream_call.on_agent_start();

  base::Ctx ctx = parent;
  auto retry = RetryWithExponentialBackoffRespectingRetryHeaders<StepExecution>(RetryFor(merged, settings_));
  // Every step's tools are taken on this one thread; it outlives each step's executor.
  RunToolWorker tool_worker;
  for (int n = 0;; ++n) {
    PELTO_ASSIGN_OR_RETURN(StepSetup setup, SetUpStep(*this, ctx, merged, run, n));
    (void)Fire(stream_call.on_step_start, n);

    Result<StepExecution> executed = retry(ctx, [&]() -> Result<StepExecution> {
      PELTO_ASSIGN_OR_RETURN(PartStream<StreamPart> stream, setup.model->Stream(ctx, setup.call));
      StepStreamConsumer consumer(ctx, stream_call, setup, settings_, merged.repair_tool_call, tool_worker);
      return consumer.Run(stream);
    });
    if (!executed) {
      if (stream_call.on_error) stream_call.on_error(executed.error());
      return Fail(executed.error());
    }

    Record(run, std::move(executed->step));
    (void)Fire(stream_call.on_step_finish, run.steps.back());
    if (IsStopConditionMet(merged.stop_when, run.steps) || !executed->should_continue) break;
  }

  AgentResult result = Finish(run);
  if (stream_call.on_finish) stream_call.on_finish(result);
  (void)Fire(stream_call.on_agent_finish, result);
  return result;
}

Result<AgentResult> Agent::Generate(const base::Ctx& parent, const AgentCall& call) const {
  AgentCall merged = PrepareCall(call);
  RunState run;
  PELTO_ASSIGN_OR_RETURN(run.first_prompt,
                         CreatePrompt(settings_.system_prompt, merged.prompt, merged.messages, merged.files));

  base::Ctx ctx = parent;
  auto retry = RetryWithExponentialBackoffRespectingRetryHeaders<Response>(RetryFor(merged, settings_));
  for (int n = 0;; ++n) {
    PELTO_ASSIGN_OR_RETURN(StepSetup setup, SetUpStep(*this, ctx, merged, run, n));
    PELTO_ASSIGN_OR_RETURN(Response response,
                           retry(ctx, [&]() -> Result<Response> { return setup.model->Generate(ctx, setup.call); }));

    ToolMap tools = BuildToolMap(setup.offered);
    StepResult step;
    std::vector<ToolCallContent> calls;
    for (auto& item : response.content) {
      if (auto* c = std::get_if<ToolCallContent>(&item)) {
        *c = ValidateAndRepairToolCall(ctx, tools, setup.offered, setup.system, merged.repair_tool_call,
                                       setup.messages, std::move(*c));
        calls.push_back(*c);
      }
      step.content.push_back(std::move(item));
    }
    PELTO_ASSIGN_OR_RETURN(std::vector<ToolResultContent> results, ExecuteTools(ctx, tools, calls));
    // A turn cancelled while its tools ran must not pass for a finished one.
    if (ctx.done()) return Fail(*ctx.err());
    for (auto& r : results) step.content.emplace_back(std::move(r));
    step.finish_reason = std::move(response.finish_reason);
    step.usage = response.usage;
    step.warnings = std::move(response.warnings);
    step.provider_metadata = std::move(response.provider_metadata);
    step.messages = ToResponseMessages(step.content);
    bool go_on = ShouldContinue(step, !calls.empty());
    Record(run, std::move(step));
    if (IsStopConditionMet(merged.stop_when, run.steps) || !go_on) break;
  }
  return Finish(run);
}

}  // namespace pelto::orvane
