// A LanguageModel that plays back a script, for tests of whatever drives models.
//
// Each Stream (or StreamObject) call takes the next stream script; each Generate (or
// GenerateObject) call takes the next response. A stream script may fail at the start,
// wait before a part (honouring the context: a cancelled wait sends one "error" part
// carrying the context's error and ends), or end without a "finish" part. Calls are
// recorded. A call with no script left fails with "scripted model: no script left".
// Safe to call from several threads.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/language_model.h"

namespace pelto::orvane::testing {

struct ScriptStep {
  std::chrono::milliseconds delay{0};  // waited before the part
  std::optional<StreamPart> part;      // none: only the wait
};

struct StreamScript {
  std::optional<base::Error> start_error{};  // Stream fails at once with this
  std::vector<ScriptStep> steps{};
};

struct ObjectStreamScript {
  std::optional<base::Error> start_error{};
  std::vector<ObjectStreamPart> parts{};
};

class ScriptedModel : public LanguageModel {
 public:
  ScriptedModel(std::string provider = "scripted", std::string model = "scripted-model");

  ScriptedModel& AddStream(StreamScript script);
  ScriptedModel& AddResponse(base::Result<Response> response);
  ScriptedModel& AddObjectResponse(base::Result<ObjectResponse> response);
  ScriptedModel& AddObjectStream(ObjectStreamScript script);

  base::Result<Response> Generate(const base::Ctx& ctx, const Call& call) override;
  base::Result<ObjectResponse> GenerateObject(const base::Ctx& ctx, const ObjectCall& call) override;
  std::string Model() const override { return model_; }
  std::string Provider() const override { return provider_; }
  base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call& call) override;
  base::Result<PartStream<ObjectStreamPart>> StreamObject(const base::Ctx& ctx, const ObjectCall& call) override;

  // What the model was asked, in order (Generate and Stream calls alike).
  std::vector<Call> Calls() const;
  std::vector<ObjectCall> ObjectCalls() const;
  // Parts handed to consumers so far, over every stream.
  int PartsDelivered() const;
  // Streams whose consumer said stop before the script ended.
  int StreamsStoppedEarly() const;

 private:
  const std::string provider_;
  const std::string model_;
  mutable std::mutex mu_;
  std::deque<StreamScript> streams_;
  std::deque<base::Result<Response>> responses_;
  std::deque<base::Result<ObjectResponse>> object_responses_;
  std::deque<ObjectStreamScript> object_streams_;
  std::vector<Call> calls_;
  std::vector<ObjectCall> object_calls_;
  int parts_delivered_ = 0;
  int stopped_early_ = 0;
};

// Parts for scripts.
StreamPart TextStart(std::string id);
StreamPart TextDelta(std::string id, std::string delta);
StreamPart TextEnd(std::string id);
StreamPart ReasoningStart(std::string id, std::string delta = "");
StreamPart ReasoningDelta(std::string id, std::string delta);
StreamPart ReasoningEnd(std::string id);
StreamPart ToolCallStreamPart(std::string id, std::string name, std::string input);
StreamPart FinishPart(FinishReason reason, Usage usage = {});
StreamPart ErrorPart(base::Error error);
// text_start, one text_delta per piece, text_end.
std::vector<ScriptStep> TextSteps(const std::string& id, const std::vector<std::string>& pieces);
// A whole answer: the text in the given pieces, then "finish" with "stop".
StreamScript TextAnswer(const std::vector<std::string>& pieces, Usage usage = {});

}  // namespace pelto::orvane::testing
