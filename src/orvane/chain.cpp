#include "orvane/chain.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "logger/logger.h"

namespace pelto::orvane {

using base::Fail;
using base::Result;

namespace {

std::string Label(const LanguageModel& m) { return fmt::format("{}/{}", m.Provider(), m.Model()); }

std::vector<std::string> Labels(const std::vector<std::shared_ptr<LanguageModel>>& models) {
  std::vector<std::string> out;
  out.reserve(models.size());
  for (const auto& m : models) out.push_back(Label(*m));
  return out;
}

// "all models failed (tried: a, b): <last error>". When every circuit was open no model
// error exists to wrap.
base::Error AllFailed(std::string_view prefix, const std::vector<std::string>& tried, const std::optional<base::Error>& last) {
  std::string text = fmt::format("{} (tried: {})", prefix, fmt::join(tried, ", "));
  if (!last) return base::Error(text + ": no model available, every circuit is open");
  return base::Error::Wrap(fmt::format("{}: {}", text, last->message()), *last);
}

base::Error ContextCancelled(const base::Ctx& ctx) { return base::Errorf("context cancelled: {}", *ctx.err()); }

std::string Elapsed(base::TimePoint start) { return base::FormatDuration(base::Clock::now() - start); }

StreamPart ErrorStreamPart(base::Error error) {
  return StreamPart{.type = std::string(kStreamError), .error = std::move(error)};
}

ObjectStreamPart ErrorObjectPart(base::Error error) {
  return ObjectStreamPart{.type = std::string(kObjectStreamError), .error = std::move(error)};
}

bool IsToolCallPart(const StreamPart& p) { return p.type == kStreamToolInputStart || p.type == kStreamToolCall; }

}  // namespace

ChainOption WithCircuitBreaker(int threshold, base::Duration reset_timeout) {
  return [threshold, reset_timeout](ChainSettings& s) {
    s.failure_threshold = threshold;
    s.reset_timeout = reset_timeout;
  };
}
ChainOption WithFirstTokenTimeout(base::Duration timeout) {
  return [timeout](ChainSettings& s) { s.first_token_timeout = timeout; };
}
ChainOption WithPartIdleTimeout(base::Duration timeout) {
  return [timeout](ChainSettings& s) {
    if (timeout > base::Duration::zero()) s.part_idle_timeout = timeout;
  };
}
ChainOption WithChainTimeSource(const base::TimeSource* time) {
  return [time](ChainSettings& s) { s.time = time; };
}

Result<std::shared_ptr<ChainLanguageModel>> NewChain(std::vector<std::shared_ptr<LanguageModel>> models,
                                                     std::vector<ChainOption> options) {
  if (models.empty()) return Fail("at least one model is required for chain");
  std::erase(models, nullptr);
  if (models.empty()) return Fail("at least one non-nil model is required for chain");
  ChainSettings settings;
  for (const auto& option : options) {
    if (option) option(settings);
  }
  return std::make_shared<ChainLanguageModel>(std::move(models), settings);
}

struct ChainLanguageModel::Circuits {
  explicit Circuits(std::size_t positions) : all(positions) {}
  mutable base::SharedMutex mu;
  std::vector<Circuit> all PELTO_GUARDED_BY(mu);
};

ChainLanguageModel::ChainLanguageModel(std::vector<std::shared_ptr<LanguageModel>> models, ChainSettings settings)
    : models_(std::move(models)),
      labels_(Labels(models_)),
      name_(fmt::format("{}", fmt::join(labels_, " -> "))),
      settings_(settings),
      circuits_(std::make_unique<Circuits>(models_.size())) {}

ChainLanguageModel::~ChainLanguageModel() = default;

std::shared_ptr<LanguageModel> ChainLanguageModel::PrimaryModel() const {
  return models_.empty() ? nullptr : models_.front();
}

// --- circuit breaker ---

class ChainLanguageModel::Turn {
 public:
  Turn(ChainLanguageModel& chain, std::size_t position, Admission admission)
      : chain_(chain), position_(position), trial_(admission == Admission::kTrial) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (trial_ && !settled_) chain_.EndTrial(position_);
  }

  void Failed() {
    settled_ = true;
    chain_.RecordFailure(position_, trial_);
  }
  void Succeeded() {
    settled_ = true;
    chain_.RecordSuccess(position_);
  }

 private:
  ChainLanguageModel& chain_;
  const std::size_t position_;
  const bool trial_;
  bool settled_ = false;
};

base::WallTime ChainLanguageModel::Now() const {
  return (settings_.time != nullptr ? *settings_.time : base::SystemTime()).Now();
}

ChainLanguageModel::BreakerState ChainLanguageModel::Breaker(std::size_t position) const {
  base::ReaderLock lock(circuits_->mu);
  if (position >= circuits_->all.size()) return {};
  const Circuit& c = circuits_->all[position];
  return {.failures = c.failures, .open = c.open, .trial = c.trial};
}

ChainLanguageModel::Admission ChainLanguageModel::Admit(std::size_t position) {
  if (settings_.failure_threshold <= 0) return Admission::kTry;
  // Open, and either kept open for good, already being tried, or not yet past its reset.
  auto stays_shut = [&](const Circuit& c) {
    return settings_.reset_timeout <= base::Duration::zero() || c.trial ||
           Now() - c.last_failure <= settings_.reset_timeout;
  };
  {
    base::ReaderLock lock(circuits_->mu);
    const Circuit& c = circuits_->all[position];
    if (!c.open) return Admission::kTry;
    if (stays_shut(c)) return Admission::kSkip;
  }
  base::WriterLock lock(circuits_->mu);
  Circuit& c = circuits_->all[position];
  if (!c.open) return Admission::kTry;
  if (stays_shut(c)) return Admission::kSkip;
  c.trial = true;
  c.failures = 0;
  logger::Printf("⚡ Chain[{}]: Circuit half-open for model {}, allowing retry", name_, position);
  return Admission::kTrial;
}

void ChainLanguageModel::RecordFailure(std::size_t position, bool trial) {
  if (settings_.failure_threshold <= 0) return;
  base::WriterLock lock(circuits_->mu);
  Circuit& c = circuits_->all[position];
  ++c.failures;
  c.last_failure = Now();
  // A failed trial shows the model is still down: no second run of the threshold.
  const bool failed_trial = trial && c.trial;
  const bool opens = failed_trial || (!c.open && c.failures >= settings_.failure_threshold);
  if (failed_trial) c.trial = false;
  if (opens) {
    c.open = true;
    const LanguageModel& m = *models_[position];
    logger::Printf("⚡ Chain[{}]: Circuit opened for model {} ({}/{}) after {} failures", name_, position,
                   m.Provider(), m.Model(), c.failures);
  }
}

void ChainLanguageModel::RecordSuccess(std::size_t position) {
  if (settings_.failure_threshold <= 0) return;
  base::WriterLock lock(circuits_->mu);
  Circuit& c = circuits_->all[position];
  if (c.open) {
    const LanguageModel& m = *models_[position];
    logger::Printf("⚡ Chain[{}]: Circuit closed for model {} ({}/{})", name_, position, m.Provider(), m.Model());
  }
  c = Circuit{};
}

void ChainLanguageModel::EndTrial(std::size_t position) {
  base::WriterLock lock(circuits_->mu);
  circuits_->all[position].trial = false;
}

// --- the walk along the models ---

// What one position's attempt came to, and what the walk came to.
struct ChainLanguageModel::LinkEnd {
  enum class Kind {
    kEnded,      // the call ended at this position: an answer, a consumer that stopped, or a
                 // failure no later model may mend (the attempt told the consumer)
    kFailed,     // this model failed: the next one is tried
    kCancelled,  // the caller's context ended
  };
  Kind kind = Kind::kEnded;
  std::optional<base::Error> error{};  // kFailed: the model's failure; of the walk: every model failed

  static LinkEnd Ended() { return {.kind = Kind::kEnded}; }
  static LinkEnd Failed(base::Error e) { return {.kind = Kind::kFailed, .error = std::move(e)}; }
  static LinkEnd Cancelled() { return {.kind = Kind::kCancelled}; }
};

// The words of one kind of call in the walk's log lines and its final error.
struct ChainLanguageModel::LinkTexts {
  std::string_view skipping;               // "Skipping <skipping>model 2 (p/m) - circuit open"
  std::optional<std::string_view> trying;  // "Trying <trying>model 1/3 (p/m)"; nullopt: no line
  std::string_view all_failed;             // "<all_failed> (tried: a, b): <last error>"
};

// The attempt settles the turn itself (Succeeded or Failed), so that its log lines keep
// their place around the breaker's; a turn it leaves unsettled (the caller stopped or went
// away) hands a trial on. The walk ends with kEnded when an attempt did, kCancelled when the
// context ended, else kFailed with the error naming every model tried.
template <class Attempt>
ChainLanguageModel::LinkEnd ChainLanguageModel::RunLinks(const base::Ctx& ctx, const LinkTexts& texts,
                                                         Attempt&& attempt) {
  std::vector<std::string> tried;
  std::optional<base::Error> last;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (ctx.done()) return LinkEnd::Cancelled();
    const LanguageModel& m = *models_[i];
    const Admission admission = Admit(i);
    if (admission == Admission::kSkip) {
      logger::Printf("🔀 Chain[{}]: Skipping {}model {} ({}/{}) - circuit open", name_, texts.skipping, i,
                     m.Provider(), m.Model());
      continue;
    }
    tried.push_back(labels_[i]);
    Turn turn(*this, i, admission);
    if (texts.trying) {
      logger::Printf("🔀 Chain[{}]: Trying {}model {}/{} ({})", name_, *texts.trying, i + 1, models_.size(),
                     labels_[i]);
    }
    LinkEnd end = attempt(i, turn);
    if (end.kind != LinkEnd::Kind::kFailed) return end;
    last = std::move(end.error);
  }
  return LinkEnd::Failed(AllFailed(texts.all_failed, tried, last));
}

// --- whole answers ---

Result<Response> ChainLanguageModel::Generate(const base::Ctx& ctx, const Call& call) {
  static constexpr LinkTexts kTexts{.skipping = "", .trying = "", .all_failed = "all models failed"};
  std::optional<Response> answer;
  LinkEnd end = RunLinks(ctx, kTexts, [&](std::size_t i, Turn& turn) {
    Result<Response> r = models_[i]->Generate(ctx, call);
    if (r) {
      turn.Succeeded();
      if (i > 0) logger::Printf("✅ Chain[{}]: Fallback succeeded with model {}", name_, labels_[i]);
      answer = std::move(*r);
      return LinkEnd::Ended();
    }
    // The caller gave up: the model is not to blame and no other model is wanted.
    if (ctx.done()) return LinkEnd::Cancelled();
    turn.Failed();
    logger::Printf("⚠️  Chain[{}]: Model {} failed: {}", name_, labels_[i], r.error().message());
    return LinkEnd::Failed(r.error());
  });
  if (answer) return std::move(*answer);
  if (end.kind == LinkEnd::Kind::kCancelled) return Fail(ContextCancelled(ctx));
  return Fail(*end.error);
}

Result<ObjectResponse> ChainLanguageModel::GenerateObject(const base::Ctx& ctx, const ObjectCall& call) {
  static constexpr LinkTexts kTexts{.skipping = "object ", .trying = std::nullopt, .all_failed = "all models failed"};
  std::optional<ObjectResponse> answer;
  LinkEnd end = RunLinks(ctx, kTexts, [&](std::size_t i, Turn& turn) {
    Result<ObjectResponse> r = models_[i]->GenerateObject(ctx, call);
    if (r) {
      turn.Succeeded();
      answer = std::move(*r);
      return LinkEnd::Ended();
    }
    if (ctx.done()) return LinkEnd::Cancelled();
    turn.Failed();
    logger::Printf("⚠️  Chain[{}]: GenerateObject {} failed: {}", name_, labels_[i], r.error().message());
    return LinkEnd::Failed(r.error());
  });
  if (answer) return std::move(*answer);
  if (end.kind == LinkEnd::Kind::kCancelled) return Fail(ContextCancelled(ctx));
  return Fail(*end.error);
}

// --- streams ---

Result<PartStream<StreamPart>> ChainLanguageModel::Stream(const base::Ctx& ctx, const Call& call) {
  return PartStream<StreamPart>(
      [self = shared_from_this(), ctx, call](const PartStream<StreamPart>::Yield& yield) {
        self->RunStream(ctx, call, yield);
      });
}

namespace {

// Ends a streamed attempt that keeps its consumer waiting too long: the first-token limit
// until the first part that counts as an answer, the part idle limit for each wait after
// that. Only time spent waiting on the model counts; while the consumer holds a part the
// clock stands still, as the consumer's own pace is not the model's fault. The watch
// ends the attempt by cancelling its context, which ends the model's stream (the models
// here stop on their context: the HTTP client wakes its transfer, the local runtime checks
// between tokens).
//
// One timer entry serves many parts: a wait only moves the deadline later, so the timer
// is re-armed when it fires before the deadline it finds, not once per part.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  StallWatch(base::CancelFunc end_attempt, base::Duration first_token, base::Duration idle)
      : end_attempt_(std::move(end_attempt)), budget_(first_token), idle_(idle) {}

  // The model is called: the first wait begins.
  void Start() { Wait(base::Clock::now()); }

  // A part has come. False when the limit ended the attempt before it did.
  bool PartCame(bool answers) {
    const base::TimePoint now = base::Clock::now();
    base::MutexLock lock(mu_);
    if (fired_) return false;
    waiting_ = false;
    if (!answered_) budget_ -= now - wait_started_;
    if (answers && !answered_) {
      answered_ = true;
      budget_ = idle_;
    }
    return true;
  }

  // The consumer is done with the part: the next wait begins.
  void PartHandled() { Wait(base::Clock::now()); }

  bool fired() const {
    base::MutexLock lock(mu_);
    return fired_;
  }

  // Disarms; a firing under way finishes first.
  void Stop() {
    base::CancelRegistration registration;
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
      registration = std::move(registration_);
    }
  }

 private:
  void Wait(base::TimePoint now) {
    std::optional<base::TimePoint> arm;
    {
      base::MutexLock lock(mu_);
      waiting_ = true;
      wait_started_ = now;
      const base::TimePoint due = now + budget_;
      if (!armed_ || *armed_ > due) arm = armed_ = due;
    }
    if (arm) Arm(*arm);
  }

  // Without mu_ held: a deadline already past fires here and now, on this thread.
  void Arm(base::TimePoint when) {
    auto [timer, unused] = base::WithDeadline(base::Ctx::Background(), when);
    base::CancelRegistration registration = timer.OnCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
    base::MutexLock lock(mu_);
    if (stopped_) return;  // `registration` goes with this scope, after the lock
    // The timer holds its context only weakly: it is kept here.
    std::swap(timer_, timer);
    std::swap(registration_, registration);
  }

  void Fire() {
    std::optional<base::TimePoint> arm;
    {
      base::MutexLock lock(mu_);
      if (stopped_ || fired_) return;
      armed_.reset();
      // The consumer holds a part: its next wait arms the timer again.
      if (!waiting_) return;
      const base::TimePoint due = wait_started_ + budget_;
      if (base::Clock::now() < due) {
        // Early: a later wait moved the deadline.
        arm = armed_ = due;
      } else {
        fired_ = true;
      }
    }
    if (arm) {
      Arm(*arm);
    } else {
      end_attempt_();
    }
  }

  const base::CancelFunc end_attempt_;
  mutable base::Mutex mu_;
  base::Duration budget_ PELTO_GUARDED_BY(mu_);  // the wait time left to this phase's limit
  const base::Duration idle_;
  bool answered_ PELTO_GUARDED_BY(mu_) = false;  // past the first part that counts
  bool waiting_ PELTO_GUARDED_BY(mu_) = false;
  base::TimePoint wait_started_ PELTO_GUARDED_BY(mu_){};
  std::optional<base::TimePoint> armed_ PELTO_GUARDED_BY(mu_){};
  bool fired_ PELTO_GUARDED_BY(mu_) = false;
  bool stopped_ PELTO_GUARDED_BY(mu_) = false;
  base::Ctx timer_ PELTO_GUARDED_BY(mu_) = base::Ctx::Background();
  base::CancelRegistration registration_ PELTO_GUARDED_BY(mu_);
};

}  // namespace

bool ChainLanguageModel::AnyAfter(std::size_t position) const {
  for (std::size_t i = position + 1; i < models_.size(); ++i) {
    if (settings_.failure_threshold <= 0) return true;
    base::ReaderLock lock(circuits_->mu);
    const Circuit& c = circuits_->all[i];
    const bool shut = c.open && (settings_.reset_timeout <= base::Duration::zero() || c.trial ||
                                 Now() - c.last_failure <= settings_.reset_timeout);
    if (!shut) return true;
  }
  return false;
}

// Each model's stream runs on the caller's thread, part by part straight into `yield`:
// no thread and no queue between them. The stall watch stands in for a waiting thread's
// timeouts.
void ChainLanguageModel::RunStream(const base::Ctx& ctx, const Call& call,
                                   const PartStream<StreamPart>::Yield& yield) {
  static constexpr LinkTexts kTexts{
      .skipping = "stream ", .trying = "stream ", .all_failed = "all chain models failed"};
  const std::string limit_text = base::FormatDuration(settings_.first_token_timeout);
  const std::string idle_text = base::FormatDuration(settings_.part_idle_timeout);

  LinkEnd end = RunLinks(ctx, kTexts, [&](std::size_t i, Turn& turn) {
    const std::string& label = labels_[i];
    const base::TimePoint start = base::Clock::now();

    auto [attempt, cancel_attempt] = base::WithCancel(ctx);
    auto watch = std::make_shared<StallWatch>(cancel_attempt, settings_.first_token_timeout,
                                              settings_.part_idle_timeout);
    struct Cleanup {
      StallWatch& watch;
      base::CancelFunc cancel;
      ~Cleanup() {
        watch.Stop();
        cancel();
      }
    } cleanup{.watch = *watch, .cancel = cancel_attempt};

    logger::Printf("🔍 Chain[{}]: Calling model.Stream() for {}...", name_, label);
    // Armed before the model is called: a model that never answers is abandoned too.
    watch->Start();
    Result<PartStream<StreamPart>> stream = models_[i]->Stream(attempt, call);

    int parts = 0;
    bool passed = false;
    bool passed_tool_call = false;
    // Models that send their request inside Stream report a refused connection or an
    // error status as their first part: set-up is told only once that part is in.
    bool setup_told = false;
    auto tell_setup = [&] {
      if (setup_told) return;
      setup_told = true;
      logger::Printf("✅ Chain[{}]: Stream setup successful for {}", name_, label);
    };
    // What follows a failure, for the log: another model, or the end of the stream.
    auto next_step = [&]() -> std::string {
      if (passed_tool_call) return "Not switching: a tool call was already passed on.";
      if (!AnyAfter(i)) return "No model left to switch to.";
      return "Switching...";
    };
    std::optional<base::Error> failure;
    bool timed_out = false;
    bool stopped = false;  // the consumer stopped taking parts: the call is over

    if (!stream) {
      if (ctx.done()) return LinkEnd::Cancelled();
      if (watch->fired()) {
        timed_out = true;
      } else {
        turn.Failed();
        failure = stream.error();
        logger::Printf("⚠️  Chain[{}]: Setup failed for {}: {} ({})", name_, label, stream.error().message(),
                       AnyAfter(i) ? "falling back" : "no model left to fall back on");
      }
    } else {
      // A caller that gives up mid-stream ends the model's stream here; the walk then ends
      // the call with the caller's error.
      stream->Run([&](const StreamPart& part) {
        // Warnings come before an answer: they neither stop the clock nor commit the stream.
        const bool counts = part.type != kStreamWarnings;
        const bool in_time = watch->PartCame(counts);
        if (ctx.done()) return false;
        if (!in_time) {
          timed_out = true;
          return false;
        }
        ++parts;
        if (part.type == kStreamError || part.error) {
          turn.Failed();
          failure = part.error.value_or(base::Error("unknown stream error"));
          if (!passed && !setup_told) {
            setup_told = true;
            logger::Printf("⚠️  Chain[{}]: Setup failed for {}: {} ({})", name_, label, failure->message(),
                           AnyAfter(i) ? "falling back" : "no model left to fall back on");
          } else {
            logger::Printf("⚠️  Chain[{}]: Mid-stream error from {} after {} parts ({} elapsed): {}. {}", name_,
                           label, parts, Elapsed(start), failure->message(), next_step());
          }
          return false;
        }
        if (!passed && counts) {
          tell_setup();
          logger::Printf("⚡ Chain[{}]: First token from {} after {}", name_, label, Elapsed(start));
        }
        if (!yield(part)) {
          logger::Printf("🛑 Chain[{}]: Consumer stopped yielding after {} parts from {}", name_, parts, label);
          stopped = true;
          return false;
        }
        if (counts) passed = true;
        if (IsToolCallPart(part)) passed_tool_call = true;
        if (ctx.done()) return false;
        watch->PartHandled();
        return true;
      });
      if (stopped) return LinkEnd::Ended();
      if (ctx.done()) return LinkEnd::Cancelled();
      // A stream that ends after the limit fired ended because of it.
      if (!failure && !timed_out && watch->fired()) timed_out = true;
      if (!failure && !timed_out) {
        tell_setup();
        turn.Succeeded();
        logger::Printf("✅ Chain[{}]: Stream completed successfully from {} - {} parts in {}", name_, label, parts,
                       Elapsed(start));
        return LinkEnd::Ended();
      }
    }
    if (timed_out) {
      turn.Failed();
      if (!passed) {
        failure = base::Error(fmt::format("first token timeout (hang) after {}", limit_text));
        logger::Printf("⚠️  Chain[{}]: Model {} hung for {}. {}", name_, label, limit_text,
                       AnyAfter(i) ? "Forcing fallback..." : "No model left to fall back on.");
      } else {
        failure = base::Error(fmt::format("stream idle timeout: no part for {}", idle_text));
        logger::Printf("⚠️  Chain[{}]: Model {} sent no part for {} after {} parts ({} elapsed). {}", name_, label,
                       idle_text, parts, Elapsed(start), next_step());
      }
    }
    if (passed_tool_call) {
      // The consumer may already be running that tool; another model's answer would
      // call it again.
      yield(ErrorStreamPart(*failure));
      return LinkEnd::Ended();
    }
    if (AnyAfter(i)) {
      logger::Printf("🔄 Chain[{}]: Model {} failed/hung after {} parts in {}, trying next model...", name_, label,
                     parts, Elapsed(start));
    }
    return LinkEnd::Failed(*failure);
  });
  if (end.kind == LinkEnd::Kind::kCancelled) yield(ErrorStreamPart(*ctx.err()));
  if (end.kind == LinkEnd::Kind::kFailed) yield(ErrorStreamPart(*end.error));
}

Result<PartStream<ObjectStreamPart>> ChainLanguageModel::StreamObject(const base::Ctx& ctx, const ObjectCall& call) {
  return PartStream<ObjectStreamPart>(
      [self = shared_from_this(), ctx, call](const PartStream<ObjectStreamPart>::Yield& yield) {
        self->RunStreamObject(ctx, call, yield);
      });
}

void ChainLanguageModel::RunStreamObject(const base::Ctx& ctx, const ObjectCall& call,
                                         const PartStream<ObjectStreamPart>::Yield& yield) {
  static constexpr LinkTexts kTexts{.skipping = "StreamObject ",
                                    .trying = "StreamObject with ",
                                    .all_failed = "all chain models failed StreamObject"};
  LinkEnd end = RunLinks(ctx, kTexts, [&](std::size_t i, Turn& turn) {
    const std::string& label = labels_[i];
    Result<PartStream<ObjectStreamPart>> stream = models_[i]->StreamObject(ctx, call);
    if (!stream) {
      if (ctx.done()) return LinkEnd::Cancelled();
      turn.Failed();
      logger::Printf("⚠️  Chain[{}]: StreamObject setup failed for {}: {}", name_, label, stream.error().message());
      return LinkEnd::Failed(stream.error());
    }
    bool stopped = false;
    std::optional<base::Error> failure;
    stream->Run([&](const ObjectStreamPart& part) {
      if (part.error) {
        failure = part.error;
        return false;
      }
      stopped = !yield(part);
      return !stopped;
    });
    if (stopped) return LinkEnd::Ended();
    if (ctx.done()) return LinkEnd::Cancelled();
    if (!failure) {
      turn.Succeeded();
      return LinkEnd::Ended();
    }
    turn.Failed();
    logger::Printf("⚠️  Chain[{}]: Mid-stream error from StreamObject {}: {}. Switching to next model...", name_, label,
                   failure->message());
    return LinkEnd::Failed(*failure);
  });
  if (end.kind == LinkEnd::Kind::kCancelled) yield(ErrorObjectPart(ContextCancelled(ctx)));
  if (end.kind == LinkEnd::Kind::kFailed) yield(ErrorObjectPart(*end.error));
}

}  // namespace pelto::orvane
