// The agent: one conversation turn over a LanguageModel, in steps. Each step is one model
// call; the tool calls the model makes are validated (and repaired once when a repair
// function is set), run, and their results fed into the next step, until a stop
// condition holds or a step ends without asking for tools.
//
//   auto agent = NewAgent(model, WithSystemPrompt("..."), WithTools(tools),
//                         WithStopConditions(StepCountIs(10)), WithRepairToolCall(repair));
//   auto result = agent.Stream(ctx, {.prompt = text, .messages = history,
//                                    .on_text_delta = [&](auto& id, auto& d) { ...; return base::Ok(); }});
//
// An Agent only reads its settings, so one agent may serve several runs at once. A run's
// callbacks fire on the caller's thread, except OnToolResult, which fires on the step's
// tool worker and on parallel tool tasks: callbacks that share state must guard it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "orvane/agent_tool.h"
#include "orvane/call.h"
#include "orvane/content.h"
#include "orvane/errors.h"
#include "orvane/language_model.h"

namespace pelto::orvane {

// One finished step: its response's fields, and the messages it adds to the conversation
// (an assistant message with its text and tool calls, a tool message with the results).
struct StepResult : Response {
  std::vector<Message> messages{};
};

struct AgentResult {
  std::vector<StepResult> steps{};
  Response response{};  // the last step's
  Usage total_usage{};  // summed over the steps
};

// Holds after a step when the run should stop; sees every step so far.
using StopCondition = std::function<bool(const std::vector<StepResult>&)>;

// Holds once at least `n` steps have run.
StopCondition StepCountIs(int n);

struct PrepareStepFunctionOptions {
  std::vector<StepResult> steps{};
  int step_number = 0;
  std::shared_ptr<LanguageModel> model{};
  std::vector<Message> messages{};
};

// Overrides of one step; an absent field leaves the step's setting alone.
struct PrepareStepResult {
  std::shared_ptr<LanguageModel> model{};
  std::optional<std::vector<Message>> messages{};
  std::optional<std::string> system{};
  std::optional<ToolChoice> tool_choice{};
  std::vector<std::string> active_tools{};  // empty: keep the step's
  bool disable_all_tools = false;
  std::optional<std::vector<std::shared_ptr<AgentTool>>> tools{};
};

// The step hook: the context it answers replaces the run's for this step and later ones.
using PrepareStepFunction = std::function<base::Result<std::pair<base::Ctx, PrepareStepResult>>(
    const base::Ctx&, const PrepareStepFunctionOptions&)>;

struct ToolCallRepairOptions {
  ToolCallContent original_tool_call{};
  base::Error validation_error{};
  std::vector<std::shared_ptr<AgentTool>> available_tools{};
  std::string system_prompt{};
  std::vector<Message> messages{};
};

// Answers a mended call, or none to leave the call invalid.
using RepairToolCallFunction =
    std::function<base::Result<std::optional<ToolCallContent>>(const base::Ctx&, const ToolCallRepairOptions&)>;

using OnRetryCallback = std::function<void(const ProviderError&, base::Duration)>;

struct AgentSettings {
  std::string system_prompt{};  // empty: no system message
  std::optional<std::int64_t> max_output_tokens{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<std::int64_t> top_k{};
  std::optional<double> presence_penalty{};
  std::optional<double> frequency_penalty{};
  std::map<std::string, std::string> headers{};  // kept, never sent: a model call has no headers
  orvane::ProviderOptions provider_options{};
  std::vector<std::shared_ptr<AgentTool>> tools{};
  std::optional<int> max_retries{};  // absent: 2
  std::shared_ptr<LanguageModel> model{};
  std::vector<StopCondition> stop_when{};
  PrepareStepFunction prepare_step{};
  RepairToolCallFunction repair_tool_call{};
  OnRetryCallback on_retry{};
  // Dates "retry-after" hints and does the waits between retries; null: the system clock.
  const base::TimeSource* time = nullptr;
};

using AgentOption = std::function<void(AgentSettings&)>;

AgentOption WithSystemPrompt(std::string prompt);  // the last one wins
AgentOption WithTools(std::vector<std::shared_ptr<AgentTool>> tools);  // appended
AgentOption WithStopConditions(std::vector<StopCondition> conditions);  // appended
AgentOption WithRepairToolCall(RepairToolCallFunction repair);
AgentOption WithMaxRetries(int max_retries);
AgentOption WithPrepareStep(PrepareStepFunction prepare);
AgentOption WithTimeSource(const base::TimeSource* time);

template <typename... Tools>
  requires(std::is_convertible_v<Tools, std::shared_ptr<AgentTool>> && ...)
AgentOption WithTools(Tools... tools) {
  return WithTools(std::vector<std::shared_ptr<AgentTool>>{std::shared_ptr<AgentTool>(std::move(tools))...});
}
template <typename... Conditions>
  requires(std::is_convertible_v<Conditions, StopCondition> && ...)
AgentOption WithStopConditions(Conditions... conditions) {
  return WithStopConditions(std::vector<StopCondition>{StopCondition(std::move(conditions))...});
}

// The input of a non-streamed run. Optional fields override the agent's settings.
struct AgentCall {
  std::string prompt{};  // the user's new message; must not be empty
  std::vector<FilePart> files{};
  std::vector<Message> messages{};  // the conversation so far
  std::optional<std::int64_t> max_output_tokens{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<std::int64_t> top_k{};
  std::optional<double> presence_penalty{};
  std::optional<double> frequency_penalty{};
  std::vector<std::string> active_tools{};  // empty: every tool is offered
  orvane::ProviderOptions provider_options{};  // merged over the agent's, entry by entry
  OnRetryCallback on_retry{};
  std::optional<int> max_retries{};
  std::vector<StopCondition> stop_when{};  // replaces the agent's when not empty
  PrepareStepFunction prepare_step{};
  RepairToolCallFunction repair_tool_call{};
};

// Callbacks of a streamed run. A callback's error ends the step's attempt, except where
// noted; every callback may be left empty.
using OnAgentStartFunc = std::function<void()>;
using OnAgentFinishFunc = std::function<base::Status(const AgentResult&)>;  // error ignored
using OnStepStartFunc = std::function<base::Status(int step)>;              // error ignored
using OnStepFinishFunc = std::function<base::Status(const StepResult&)>;   // error ignored
using OnFinishFunc = std::function<void(const AgentResult&)>;
using OnErrorFunc = std::function<void(const base::Error&)>;
using OnChunkFunc = std::function<base::Status(const StreamPart&)>;
using OnWarningsFunc = std::function<base::Status(const std::vector<CallWarning>&)>;
using OnTextStartFunc = std::function<base::Status(const std::string& id)>;
using OnTextDeltaFunc = std::function<base::Status(const std::string& id, const std::string& text)>;
using OnTextEndFunc = std::function<base::Status(const std::string& id)>;
using OnReasoningStartFunc = std::function<base::Status(const std::string& id, const ReasoningContent&)>;
using OnReasoningDeltaFunc = std::function<base::Status(const std::string& id, const std::string& text)>;
using OnReasoningEndFunc = std::function<base::Status(const std::string& id, const ReasoningContent&)>;
using OnToolInputStartFunc = std::function<base::Status(const std::string& id, const std::string& tool_name)>;
using OnToolInputDeltaFunc = std::function<base::Status(const std::string& id, const std::string& delta)>;
using OnToolInputEndFunc = std::function<base::Status(const std::string& id)>;
using OnToolCallFunc = std::function<base::Status(const ToolCallContent&)>;
// Fires on the tool worker or a parallel tool task; its error is ignored.
using OnToolResultFunc = std::function<base::Status(const ToolResultContent&)>;
using OnSourceFunc = std::function<base::Status(const SourceContent&)>;
using OnStreamFinishFunc =
    std::function<base::Status(const Usage&, const FinishReason&, const ProviderMetadata&)>;

// The input of a streamed run: the fields of AgentCall, request headers (kept, never
// sent), and the callbacks.
struct AgentStreamCall {
  std::string prompt{};
  std::vector<FilePart> files{};
  std::vector<Message> messages{};
  std::optional<std::int64_t> max_output_tokens{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<std::int64_t> top_k{};
  std::optional<double> presence_penalty{};
  std::optional<double> frequency_penalty{};
  std::vector<std::string> active_tools{};
  std::map<std::string, std::string> headers{};
  orvane::ProviderOptions provider_options{};
  OnRetryCallback on_retry{};
  std::optional<int> max_retries{};
  std::vector<StopCondition> stop_when{};
  PrepareStepFunction prepare_step{};
  RepairToolCallFunction repair_tool_call{};

  OnAgentStartFunc on_agent_start{};
  OnAgentFinishFunc on_agent_finish{};
  OnStepStartFunc on_step_start{};
  OnStepFinishFunc on_step_finish{};
  OnFinishFunc on_finish{};
  OnErrorFunc on_error{};
  OnChunkFunc on_chunk{};
  OnWarningsFunc on_warnings{};
  OnTextStartFunc on_text_start{};
  OnTextDeltaFunc on_text_delta{};
  OnTextEndFunc on_text_end{};
  OnReasoningStartFunc on_reasoning_start{};
  OnReasoningDeltaFunc on_reasoning_delta{};
  OnReasoningEndFunc on_reasoning_end{};
  OnToolInputStartFunc on_tool_input_start{};
  OnToolInputDeltaFunc on_tool_input_delta{};
  OnToolInputEndFunc on_tool_input_end{};
  OnToolCallFunc on_tool_call{};
  OnToolResultFunc on_tool_result{};
  OnSourceFunc on_source{};
  OnStreamFinishFunc on_stream_finish{};
};

class Agent {
 public:
  explicit Agent(AgentSettings settings) : settings_(std::move(settings)) {}

  // A streamed run: every step streams the model's answer through the callbacks while
  // its tools already run. A failed step fires OnError and is returned; nothing of it is
  // kept. A cancelled context ends the run with the context's error.
  base::Result<AgentResult> Stream(const base::Ctx& ctx, const AgentStreamCall& call) const;
  // The same turn over the model's whole answers; tools run one after another on the
  // caller's thread. A tool whose Run fails ends the run with that error.
  base::Result<AgentResult> Generate(const base::Ctx& ctx, const AgentCall& call) const;

  // The call's fields merged over the settings.
  AgentCall PrepareCall(const AgentCall& call) const;
  // The system message (when `system` is not empty), `messages`, then the user's message
  // with the prompt and the files. "invalid argument: prompt can't be empty" without text.
  base::Result<std::vector<Message>> CreatePrompt(const std::string& system, const std::string& prompt,
                                                  const std::vector<Message>& messages,
                                                  const std::vector<FilePart>& files) const;
  // The tools offered to the model: none when `disable_all`, else those named in
  // `active` (all when it is empty), as function tools in list order.
  std::vector<Tool> PrepareTools(const std::vector<std::shared_ptr<AgentTool>>& tools,
                                 const std::vector<std::string>& active, bool disable_all) const;

  const AgentSettings& settings() const { return settings_; }

 private:
  AgentSettings settings_;
};

Agent NewAgent(std::shared_ptr<LanguageModel> model, std::vector<AgentOption> options);
template <typename... Options>
  requires(std::is_convertible_v<Options, AgentOption> && ...)
Agent NewAgent(std::shared_ptr<LanguageModel> model, Options... options) {
  return NewAgent(std::move(model), std::vector<AgentOption>{AgentOption(std::move(options))...});
}

// The messages a step's content adds to the conversation: an assistant message with its
// text, reasoning, files and tool calls, then a tool message with its results (each only
// when it has parts). Sources are dropped.
std::vector<Message> ToResponseMessages(const std::vector<Content>& content);

// True when any condition holds for `steps`; an empty list never holds.
bool IsStopConditionMet(const std::vector<StopCondition>& conditions, const std::vector<StepResult>& steps);

}  // namespace pelto::orvane
