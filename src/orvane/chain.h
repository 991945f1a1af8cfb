// A LanguageModel made of several: each operation tries the models in order and answers
// with the first that succeeds. A circuit breaker per model position takes a model that
// keeps failing out of the rotation, for a reset time or for good.
//
// Once the reset time has passed, an open circuit half-opens: exactly one call tries the
// model while every other call still skips it. That trial's success closes the circuit;
// its failure opens it again at once, whatever the threshold, for another reset time; a
// trial that ends with neither (its caller gave up) leaves the next call to try.
//
// Streams run each model's stream on the caller's thread, its parts handed straight to
// the consumer (no thread, no queue). A model that fails to start, sends no part within
// the first-token limit, falls silent for the part idle limit after that, or sends an
// error part is abandoned for the next one, whose whole answer then follows what the
// abandoned one had already passed on; once a tool call of the abandoned answer has been
// passed on, the stream ends with the error instead, so that no tool runs twice. The
// limits count only time spent waiting on the model, not the consumer's time with a part,
// and end a model by cancelling the context it was given: a model must end its stream
// soon after its context ends (the providers here do).
//
// A cancelled or expired caller context ends a call with that context's error: it is
// never counted against a model and no further model is tried.
//
// A chain is safe to use from several threads at once; its breaker state is guarded by
// one reader-writer lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "orvane/language_model.h"

namespace pelto::orvane {

struct ChainSettings {
  int failure_threshold = 0;  // failures in a row that open a circuit; 0: no breaker
  base::Duration reset_timeout = std::chrono::minutes(5);  // 0: an open circuit stays open
  base::Duration first_token_timeout = std::chrono::seconds(5);
  // How long a streamed attempt may go without a part once its first has been passed on.
  base::Duration part_idle_timeout = std::chrono::seconds(120);
  const base::TimeSource* time = nullptr;  // dates failures; null: the system clock
};

using ChainOption = std::function<void(ChainSettings&)>;

ChainOption WithCircuitBreaker(int threshold, base::Duration reset_timeout);
// How long a streamed attempt may go without its first part.
ChainOption WithFirstTokenTimeout(base::Duration timeout);
// How long a streamed attempt may go without a part after its first; ending it so is a
// failure of the model ("stream idle timeout: no part for 2m0s"). Zero or less keeps the
// default: the limit is never off.
ChainOption WithPartIdleTimeout(base::Duration timeout);
ChainOption WithChainTimeSource(const base::TimeSource* time);

class ChainLanguageModel final : public LanguageModel, public std::enable_shared_from_this<ChainLanguageModel> {
 public:
  // Use NewChain.
  ChainLanguageModel(std::vector<std::shared_ptr<LanguageModel>> models, ChainSettings settings);
  ~ChainLanguageModel() override;

  base::Result<Response> Generate(const base::Ctx& ctx, const Call& call) override;
  base::Result<ObjectResponse> GenerateObject(const base::Ctx& ctx, const ObjectCall& call) override;
  // The models' labels ("provider/model") joined by " -> ".
  std::string Model() const override { return name_; }
  std::string Provider() const override { return "chain"; }
  // Never fails: no model is contacted before the consumer starts the stream, and every
  // failure arrives as an "error" part.
  base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call& call) override;
  base::Result<PartStream<ObjectStreamPart>> StreamObject(const base::Ctx& ctx, const ObjectCall& call) override;

  std::shared_ptr<LanguageModel> PrimaryModel() const;
  const std::vector<std::shared_ptr<LanguageModel>>& Models() const { return models_; }

  // Breaker state of one position, for tests and diagnostics.
  struct BreakerState {
    int failures = 0;
    bool open = false;
    bool trial = false;  // half-open, with one call trying the model
  };
  BreakerState Breaker(std::size_t position) const;

 private:
  struct Circuit {
    int failures = 0;
    base::WallTime last_failure{};
    bool open = false;
    bool trial = false;
  };
  enum class Admission { kSkip, kTry, kTrial };
  // One call's turn at a position: reports its outcome to the breaker, and on
  // destruction hands an unsettled trial on to the next call.
  class Turn;

  Admission Admit(std::size_t position);
  void RecordFailure(std::size_t position, bool trial);
  void RecordSuccess(std::size_t position);
  void EndTrial(std::size_t position);
  base::WallTime Now() const;
  // Whether a position after `position` could still be tried (its circuit lets it).
  bool AnyAfter(std::size_t position) const;
  // The walk along the models that every kind of call shares: admission, the turn at each
  // position, the log lines and the error when every model failed.
  struct LinkEnd;
  struct LinkTexts;
  template <class Attempt>
  LinkEnd RunLinks(const base::Ctx& ctx, const LinkTexts& texts, Attempt&& attempt);
  void RunStream(const base::Ctx& ctx, const Call& call, const PartStream<StreamPart>::Yield& yield);
  void RunStreamObject(const base::Ctx& ctx, const ObjectCall& call, const PartStream<ObjectStreamPart>::Yield& yield);

  const std::vector<std::shared_ptr<LanguageModel>> models_;
  const std::vector<std::string> labels_;
  const std::string name_;
  const ChainSettings settings_;

  // One circuit per model position, under a read-write lock.
  struct Circuits;
  const std::unique_ptr<Circuits> circuits_;
};

// Absent entries are dropped. "at least one model is required for chain" for an empty
// list, "at least one non-nil model is required for chain" when none is left.
base::Result<std::shared_ptr<ChainLanguageModel>> NewChain(std::vector<std::shared_ptr<LanguageModel>> models,
                                                           std::vector<ChainOption> options = {});

}  // namespace pelto::orvane
