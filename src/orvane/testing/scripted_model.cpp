/*
 * Stands in for a language model by playing back replies queued beforehand. Each kind of request
 * has its own queue; a request is recorded, takes the oldest entry of its queue, and fails when
 * none is left. One mutex guards the queues, the recorded calls and the counters. The stream made
 * by Stream takes that mutex again while it runs and keeps a pointer to the model, so the model
 * has to outlive it. The free functions at the end build the parts and steps that such scripts are
 * made of.
 */
#include "orvane/testing/scripted_model.h"

#include <memory>

namespace pelto::orvane::testing {

using base::Fail;
using base::Result;

namespace {
constexpr const char* kNoScript = "scripted model: no script left";
}  // namespace

ScriptedModel::ScriptedModel(std::string provider, std::string model)
    : provider_(std::move(provider)), model_(std::move(model)) {}

// Scripts are used in the order they were added. Returning the model lets the Add calls be
// chained.
ScriptedModel& ScriptedModel::AddStream(StreamScript script) {
  std::lock_guard lock(mu_);
  streams_.push_back(std::move(script));
  return *this;
}
ScriptedModel& ScriptedModel::AddResponse(Result<Response> response) {
  std::lock_guard lock(mu_);
  responses_.push_back(std::move(response));
  return *this;
}
ScriptedModel& ScriptedModel::AddObjectResponse(Result<ObjectResponse> response) {
  std::lock_guard lock(mu_);
  object_responses_.push_back(std::move(response));
  return *this;
}
ScriptedModel& ScriptedModel::AddObjectStream(ObjectStreamScript script) {
  std::lock_guard lock(mu_);
  object_streams_.push_back(std::move(script));
  return *this;
}

Result<Response> ScriptedModel::Generate(const base::Ctx& ctx, const Call& call) {
  std::lock_guard lock(mu_);
  // Recorded before the context check, so a cancelled call still shows up in Calls. The check
  // comes before the queue is touched, so such a call uses up no response.
  calls_.push_back(call);
  PELTO_TRY(ctx.Check());
  if (responses_.empty()) return Fail(kNoScript);
  // The entry is moved out first because pop_front destroys it.
  auto r = std::move(responses_.front());
  responses_.pop_front();
  return r;
}

Result<ObjectResponse> ScriptedModel::GenerateObject(const base::Ctx& ctx, const ObjectCall& call) {
  std::lock_guard lock(mu_);
  object_calls_.push_back(call);
  PELTO_TRY(ctx.Check());
  if (object_responses_.empty()) return Fail(kNoScript);
  auto r = std::move(object_responses_.front());
  object_responses_.pop_front();
  return r;
}

Result<PartStream<StreamPart>> ScriptedModel::Stream(const base::Ctx& ctx, const Call& call) {
  StreamScript script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (streams_.empty()) return Fail(kNoScript);
    script = std::move(streams_.front());
    streams_.pop_front();
  }
  // Unlike in Generate, the script has already left the queue here, so a call whose context check
  // fails still uses one up.
  PELTO_TRY(ctx.Check());
  // A start error fails the call itself, and no stream is made.
  if (script.start_error) return Fail(*script.start_error);
  return PartStream<StreamPart>(
      [this, ctx, steps = std::move(script.steps)](const PartStream<StreamPart>::Yield& yield) {
        for (size_t i = 0; i < steps.size(); ++i) {
          const ScriptStep& step = steps[i];
          if (step.delay.count() > 0) {
            // A failed sleep ends the stream with one error part. That part is counted only if the
            // consumer accepts it, while ordinary parts are counted even when the consumer then
            // stops.
            if (auto slept = ctx.Sleep(step.delay); !slept) {
              StreamPart err;
              err.type = std::string(kStreamError);
              err.error = slept.error();
              if (yield(err)) {
                std::lock_guard lock(mu_);
                ++parts_delivered_;
              }
              return;
            }
          }
          // A step without a part is only a pause.
          if (!step.part) continue;
          bool go_on = yield(*step.part);
          // Locked only after yield has returned, so a consumer that calls back into the model
          // from yield does not meet a lock held by this thread.
          std::lock_guard lock(mu_);
          ++parts_delivered_;
          if (!go_on) {
            // Stopping at the last step is not early. With three steps, a refusal at i = 1 counts
            // (2 < 3), one at i = 2 does not.
            if (i + 1 < steps.size()) ++stopped_early_;
            return;
          }
        }
      });
}

Result<PartStream<ObjectStreamPart>> ScriptedModel::StreamObject(const base::Ctx& ctx, const ObjectCall& call) {
  ObjectStreamScript script;
  {
    std::lock_guard lock(mu_);
    object_calls_.push_back(call);
    if (object_streams_.empty()) return Fail(kNoScript);
    script = std::move(object_streams_.front());
    object_streams_.pop_front();
  }
  PELTO_TRY(ctx.Check());
  if (script.start_error) return Fail(*script.start_error);
  // Object parts have no delays and leave the delivery counters alone.
  return PartStreamOf(std::move(script.parts));
}

std::vector<Call> ScriptedModel::Calls() const {
  // Returns a copy made under the lock, so the caller's list does not change as further calls
  // arrive.
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<ObjectCall> ScriptedModel::ObjectCalls() const {
  std::lock_guard lock(mu_);
  return object_calls_;
}
int ScriptedModel::PartsDelivered() const {
  std::lock_guard lock(mu_);
  return parts_delivered_;
}
int ScriptedModel::StreamsStoppedEarly() const {
  std::lock_guard lock(mu_);
  return stopped_early_;
}

namespace {
StreamPart Part(std::string_view type, std::string id = "", std::string delta = "") {
  StreamPart p;
  p.type = std::string(type);
  p.id = std::move(id);
  p.delta = std::move(delta);
  return p;
}
}  // namespace

StreamPart TextStart(std::string id) { return Part(kStreamTextStart, std::move(id)); }
StreamPart TextDelta(std::string id, std::string delta) { return Part(kStreamTextDelta, std::move(id), std::move(delta)); }
StreamPart TextEnd(std::string id) { return Part(kStreamTextEnd, std::move(id)); }
StreamPart ReasoningStart(std::string id, std::string delta) {
  return Part(kStreamReasoningStart, std::move(id), std::move(delta));
}
StreamPart ReasoningDelta(std::string id, std::string delta) {
  return Part(kStreamReasoningDelta, std::move(id), std::move(delta));
}
StreamPart ReasoningEnd(std::string id) { return Part(kStreamReasoningEnd, std::move(id)); }
StreamPart ToolCallStreamPart(std::string id, std::string name, std::string input) {
  StreamPart p = Part(kStreamToolCall, std::move(id));
  p.tool_call_name = std::move(name);
  p.tool_call_input = std::move(input);
  return p;
}
StreamPart FinishPart(FinishReason reason, Usage usage) {
  StreamPart p = Part(kStreamFinish);
  p.finish_reason = std::move(reason);
  p.usage = usage;
  return p;
}
StreamPart ErrorPart(base::Error error) {
  StreamPart p = Part(kStreamError);
  p.error = std::move(error);
  return p;
}

// The start, the deltas and the end share one id. No pieces gives just a start and an end.
std::vector<ScriptStep> TextSteps(const std::string& id, const std::vector<std::string>& pieces) {
  std::vector<ScriptStep> steps;
  steps.push_back({{}, TextStart(id)});
  for (const auto& piece : pieces) steps.push_back({{}, TextDelta(id, piece)});
  steps.push_back({{}, TextEnd(id)});
  return steps;
}

// Two pieces give five steps: start, two deltas, end and finish.
StreamScript TextAnswer(const std::vector<std::string>& pieces, Usage usage) {
  StreamScript s;
  s.steps = TextSteps("text-1", pieces);
  s.steps.push_back({{}, FinishPart(std::string(kFinishStop), usage)});
  return s;
}

}  // namespace pelto::orvane::testing
