/*
 * Runs chains of language models against scripted fakes and checks who answers, what the consumer
 * receives, what gets logged and how the circuit breakers end up. A test queues answers on its
 * fakes in the order the chain will ask for them, builds the chain with MustChain, makes the call,
 * then reads the result together with Breaker, Calls and the captured log. Scripts must be queued
 * before the call that consumes them. Circuit resets are driven by a clock moved by hand, while
 * stream limits run on real milliseconds against scripted delays. A few fakes wait on or cancel
 * the caller's context, to separate a caller giving up from a model failing.
 */
#include "orvane/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "logger/logger.h"
#include "orvane/agent.h"
#include "orvane/testing/scripted_model.h"
#include "orvane/tool_registry.h"
#include "testkit/capture_sink.h"

namespace pelto::orvane {
namespace {

using namespace std::chrono_literals;
using testing::ErrorPart;
using testing::FinishPart;
using testing::ScriptedModel;
using testing::ScriptStep;
using testing::StreamScript;
using testing::TextAnswer;
using testing::TextDelta;
using testing::TextStart;
using testing::ToolCallStreamPart;
using ::testing::Contains;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so captured lines do not leak between tests, but
// cases looped over inside one test share a log. The leading :: is needed because plain testing in
// this namespace means pelto::orvane::testing.
class ChainTest : public ::testing::Test {
 protected:
  // Compares whole lines, spacing and symbols included. Lines that end in a measured duration
  // cannot be matched this way, so those tests read log_.messages() and compare prefixes or
  // suffixes.
  bool Logged(const std::string& line) {
    auto lines = log_.messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  testkit::LogCapture log_;  // the messages the chain logs
};

// A clock the test moves by hand.
class ManualTime : public base::TimeSource {
 public:
  // Takes the lock because a chain may read the clock on one thread while the test runs on
  // another, as in the half-open test with its trial thread.
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Ignores the duration and returns at once, so nothing waits in real time on this clock, while a
  // context that has already ended is still reported.
  base::Status Sleep(const base::Ctx& ctx, base::Duration) const override { return ctx.Check(); }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    // The cast is explicit because a time point only adds its own duration type, and a finer one
    // would not convert implicitly.
    now_ += std::chrono::duration_cast<base::WallTime::duration>(d);
  }

 private:
  // Mutable so that the const Now can lock it.
  mutable std::mutex mu_;
  // A fixed start keeps results independent of the real clock. The tests depend only on the
  // differences made by Advance.
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1'700'000'000));
};

// A model whose Stream call hangs until its context ends, like a server that never
// sends its headers.
class StallingModel : public ScriptedModel {
 public:
  StallingModel() : ScriptedModel("stall", "never") {}
  base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call&) override {
    // Blocks until the context handed in ends. The test calls with a background context, which
    // never ends by itself, so it takes the chain's own first-token timer to get out of here.
    ctx.Wait();
    // Reading the error through * is valid only because Wait has returned, which means the context
    // has ended and has a reason.
    return base::Fail(*ctx.err());
  }
};

// Builds a chain for tests where construction is not the subject, so that a refusal shows up as a
// test failure carrying the chain's own message.
std::shared_ptr<ChainLanguageModel> MustChain(std::vector<std::shared_ptr<LanguageModel>> models,
                                              std::vector<ChainOption> options = {}) {
  auto chain = NewChain(std::move(models), std::move(options));
  // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
  // called on a successful result.
  EXPECT_TRUE(chain) << chain.error().message();
  return *chain;
}

Response TextResponse(std::string text) {
  return Response{.content = {TextContent{.text = std::move(text)}}, .finish_reason = std::string(kFinishStop)};
}

// What a consumer saw of one stream: the parts in arrival order, the text deltas joined, and the
// last error part's error. Text from a model that was abandoned midway stays in text, ahead of its
// successor's.
struct Collected {
  std::vector<StreamPart> parts{};
  std::string text{};
  std::optional<base::Error> error{};
};

// Drains a stream and records it. A negative stop_after reads to the end; otherwise the consumer
// stops once that many parts have arrived.
Collected Collect(LanguageModel& model, const base::Ctx& ctx = base::Ctx::Background(), int stop_after = -1) {
  Collected out;
  auto stream = model.Stream(ctx, Call{});
  // A chain's stream is expected to start even when its models cannot: set-up failures reach the
  // consumer as an error part, which is why callers look at Collected::error.
  EXPECT_TRUE(stream);
  stream->Run([&](const StreamPart& p) {
    out.parts.push_back(p);
    if (p.type == kStreamTextDelta) out.text += p.delta;
    if (p.type == kStreamError) out.error = p.error;
    // The part is stored before the check, so the part that stops the stream is kept. With
    // stop_after 1, the first part makes the size 1, 1 < 1 is false, and exactly one part is
    // collected.
    return stop_after < 0 || static_cast<int>(out.parts.size()) < stop_after;
  });
  return out;
}

// The delay passes before the part is sent, so a long delay on a step plays a model that has gone
// silent at that point.
ScriptStep Step(StreamPart p, std::chrono::milliseconds delay = 0ms) { return {.delay = delay, .part = std::move(p)}; }

TEST_F(ChainTest, Construction) {
  // The two refusals have different messages: an empty list is told apart from a list holding
  // nothing but null pointers.
  EXPECT_EQ(NewChain({}).error().message(), "at least one model is required for chain");
  EXPECT_EQ(NewChain({nullptr, nullptr}).error().message(), "at least one non-nil model is required for chain");
  auto a = std::make_shared<ScriptedModel>("google", "gemini");
  auto b = std::make_shared<ScriptedModel>("openrouter", "free");
  // The null entry is dropped rather than refused, so the primary model is the first one that is
  // not null and the count is 2, not 3.
  auto chain = MustChain({nullptr, a, b});
  // This joined name is also what appears in brackets in the chain's log lines, so a change to its
  // format breaks the log expectations throughout the tests.
  EXPECT_EQ(chain->Model(), "google/gemini -> openrouter/free");
  EXPECT_EQ(chain->Provider(), "chain");
  EXPECT_EQ(chain->PrimaryModel(), a);
  EXPECT_EQ(chain->Models().size(), 2u);
}

TEST_F(ChainTest, GenerateFallsBackInOrder) {
  auto a = std::make_shared<ScriptedModel>("a", "1");
  auto b = std::make_shared<ScriptedModel>("b", "2");
  auto chain = MustChain({a, b});  // no breaker: every call tries every model
  // Two answers per model, one for each Generate below. Without a breaker, a's first failure does
  // not keep the second call from asking it again.
  a->AddResponse(base::Fail("a is down")).AddResponse(base::Fail("a is still down"));
  b->AddResponse(TextResponse("from b")).AddResponse(base::Fail("b is down too"));

  auto first = chain->Generate(base::Ctx::Background(), Call{});
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(first->content), "from b");
  EXPECT_TRUE(Logged("✅ Chain[a/1 -> b/2]: Fallback succeeded with model b/2"));
  // The failure is logged even though the caller got an answer, so the log is where a fallback can
  // be noticed.
  EXPECT_TRUE(Logged("⚠️  Chain[a/1 -> b/2]: Model a/1 failed: a is down"));

  auto second = chain->Generate(base::Ctx::Background(), Call{});
  ASSERT_FALSE(second);
  // The final error lists the models tried in order but carries the text of the last failure only:
  // "a is still down" does not appear.
  EXPECT_EQ(second.error().message(), "all models failed (tried: a/1, b/2): b is down too");
  // Two failures of model 0 leave its count at 0, since nothing is counted without
  // WithCircuitBreaker.
  EXPECT_EQ(chain->Breaker(0).failures, 0);  // the breaker is off
}

// Plays rounds of calls against one two-model chain per case and compares model 0's breaker
// afterwards. The number of calls that reached the first model shows whether it was skipped, which
// the results alone would not, because b answers whenever a does not.
TEST_F(ChainTest, BreakerStates) {
  // Declared before the chains, which are given its address, so it is destroyed after them. All
  // cases share it; each chain starts with closed circuits, so the time already passed does not
  // matter.
  ManualTime time;
  struct Case {
    std::string name{};
    int threshold{};
    // Zero means an open circuit is not retried: in the first case the model is still skipped
    // after an hour.
    base::Duration reset{};
    // Each round: the first model's answer (true: succeeds), then how far time moves.
    std::vector<std::pair<bool, base::Duration>> rounds{};
    // The count after the last round. Going half-open clears it, so a failed retry leaves 1 even
    // with threshold 2: fail (1), fail (2, opens), 11s pass, retry starts from 0 and fails (1,
    // opens again).
    int want_failures{};
    bool want_open{};
    // Rounds in which the circuit was open are not counted. In the last case all four rounds reach
    // the model: two failures open the circuit, the retry after 11s closes it, and the next
    // failure counts as 1 of 2.
    int want_first_model_calls{};
  };
  const std::vector<Case> cases = {
      {"threshold 1, no reset: skipped for good", 1, 0s, {{false, 1h}, {true, 1h}, {true, 0s}}, 1, true, 1},
      {"threshold 2: a success in between resets the count", 2, 0s, {{false, 0s}, {true, 0s}, {false, 0s}}, 1, false, 3},
      {"threshold 1, reset 10s: still skipped after 5s", 1, 10s, {{false, 5s}, {true, 0s}}, 1, true, 1},
      {"threshold 1, reset 10s: tried again after 11s", 1, 10s, {{false, 11s}, {true, 0s}}, 0, false, 2},
      {"half-open failure opens again", 1, 10s, {{false, 11s}, {false, 0s}, {true, 0s}}, 1, true, 2},
      {"threshold 2: a failed retry opens again at once", 2, 10s, {{false, 0s}, {false, 11s}, {false, 0s}, {true, 0s}},
       1, true, 3},
      {"threshold 2: a successful retry closes", 2, 10s, {{false, 0s}, {false, 11s}, {true, 0s}, {false, 0s}}, 1,
       false, 4},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<ScriptedModel>("a", "1");
    auto b = std::make_shared<ScriptedModel>("b", "2");
    auto chain = MustChain({a, b}, {WithCircuitBreaker(c.threshold, c.reset), WithChainTimeSource(&time)});
    // Time moves after the call, so a round's duration decides whether the next round finds the
    // reset period over.
    for (const auto& [succeeds, advance] : c.rounds) {
      if (succeeds) {
        // Queued even for rounds that will skip the model. The unused answer then stays in the
        // script, and the call count tells that it was not taken.
        a->AddResponse(TextResponse("a"));
      } else {
        a->AddResponse(base::Fail("a failed"));
      }
      // The second model has an answer ready in every round, so Generate is expected to succeed
      // however the first one behaves.
      b->AddResponse(TextResponse("b"));
      auto r = chain->Generate(base::Ctx::Background(), Call{});
      EXPECT_TRUE(r) << c.name;
      time.Advance(advance);
    }
    ChainLanguageModel::BreakerState state = chain->Breaker(0);
    EXPECT_EQ(state.failures, c.want_failures) << c.name;
    EXPECT_EQ(state.open, c.want_open) << c.name;
    EXPECT_EQ(static_cast<int>(a->Calls().size()), c.want_first_model_calls) << c.name;
  }
  // Checked once after the loop because the capture spans all the cases; it is enough that some
  // case produced each line.
  EXPECT_TRUE(Logged("⚡ Chain[a/1 -> b/2]: Circuit half-open for model 0, allowing retry"));
  EXPECT_TRUE(Logged("⚡ Chain[a/1 -> b/2]: Circuit opened for model 0 (a/1) after 1 failures"));
  EXPECT_TRUE(Logged("🔀 Chain[a/1 -> b/2]: Skipping model 0 (a/1) - circuit open"));
}

// Holds a trial stream open on a second thread while the main thread makes an ordinary call, to
// show that a half-open circuit admits one call at a time.
TEST_F(ChainTest, HalfOpenCircuitLetsOneCallTryTheModel) {
  ManualTime time;
  auto a = std::make_shared<ScriptedModel>("a", "1");
  auto b = std::make_shared<ScriptedModel>("b", "2");
  // Threshold 1 opens the circuit on the first failure, and 11s on the manual clock then passes
  // the 10s reset without any real waiting.
  auto chain = MustChain({a, b}, {WithCircuitBreaker(1, 10s), WithChainTimeSource(&time)});
  a->AddResponse(base::Fail("a down"));
  b->AddResponse(TextResponse("b"));
  ASSERT_TRUE(chain->Generate(base::Ctx::Background(), Call{}));
  ASSERT_TRUE(chain->Breaker(0).open);
  time.Advance(11s);

  // The trial is a stream whose consumer holds its first part until the test lets go.
  a->AddStream(TextAnswer({"a is back"}));
  // Two one-shot signals order the threads: inside says the trial has received a part, release
  // lets it go on. Without them the ordinary call could run before the trial began or after it had
  // closed the circuit.
  std::promise<void> inside, release;
  std::thread trial([&, release_done = release.get_future().share()] {
    bool first = true;
    Collected out;
    auto stream = chain->Stream(base::Ctx::Background(), Call{});
    stream->Run([&](const StreamPart& p) {
      // The exchange makes this branch run for the first part only. A second set_value on the same
      // promise would throw.
      if (std::exchange(first, false)) {
        inside.set_value();
        release_done.wait();
      }
      if (p.type == kStreamTextDelta) out.text += p.delta;
      return true;
    });
    EXPECT_EQ(out.text, "a is back");
  });
  inside.get_future().wait();
  // Safe to expect here because the consumer is blocked inside its callback, so the trial can have
  // neither succeeded nor failed yet.
  EXPECT_TRUE(chain->Breaker(0).trial);

  // Every other call keeps skipping the model while its trial runs.
  b->AddResponse(TextResponse("b again"));
  auto during = chain->Generate(base::Ctx::Background(), Call{});
  ASSERT_TRUE(during);
  EXPECT_EQ(Text(during->content), "b again");
  // The two calls are the failure that opened the circuit and the trial itself. A third would mean
  // the ordinary call had also reached the model.
  EXPECT_EQ(a->Calls().size(), 2u);

  release.set_value();
  // Joining first makes sure the stream has run to its end, since it is the finished trial that
  // closes the circuit.
  trial.join();
  ChainLanguageModel::BreakerState after = chain->Breaker(0);
  EXPECT_FALSE(after.open);
  EXPECT_FALSE(after.trial);
  EXPECT_TRUE(Logged("⚡ Chain[a/1 -> b/2]: Circuit closed for model 0 (a/1)"));
}

// A trial that ends through the consumer or the caller proves nothing about the model. The circuit
// has to stay open but give up its trial mark, or later calls would go on skipping the model for a
// trial that is over.
TEST_F(ChainTest, TrialWithoutAVerdictLeavesTheNextCallToTry) {
  struct Case {
    std::string name{};
    std::function<void(ChainLanguageModel&)> give_up;  // runs the trial and abandons it
  };
  const std::vector<Case> cases = {
      {"the consumer stops at the first part", [](ChainLanguageModel& c) { Collect(c, base::Ctx::Background(), 1); }},
      {"the caller cancels",
       [](ChainLanguageModel& c) {
         auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
         auto stream = c.Stream(ctx, Call{});
         // Cancels from inside the callback and still returns true, so it is the context and not
         // the consumer's return value that ends this stream.
         stream->Run([&, cancel = cancel](const StreamPart&) {
           cancel();
           return true;
         });
       }},
  };
  for (const auto& c : cases) {
    ManualTime time;
    auto a = std::make_shared<ScriptedModel>("a", "1");
    auto b = std::make_shared<ScriptedModel>("b", "2");
    auto chain = MustChain({a, b}, {WithCircuitBreaker(1, 10s), WithChainTimeSource(&time)});
    a->AddResponse(base::Fail("a down"));
    b->AddResponse(TextResponse("b"));
    ASSERT_TRUE(chain->Generate(base::Ctx::Background(), Call{})) << c.name;
    time.Advance(11s);

    // The last delta is 10s away, so neither way of giving up can be overtaken by the stream
    // finishing on its own.
    a->AddStream({.steps = {Step(TextStart("t")), Step(TextDelta("t", "a")), Step(TextDelta("t", "b"), 10s)}});
    c.give_up(*chain);
    ChainLanguageModel::BreakerState abandoned = chain->Breaker(0);
    EXPECT_TRUE(abandoned.open) << c.name;
    EXPECT_FALSE(abandoned.trial) << c.name;
    // The count is 0 although the circuit is open: it was cleared when the trial began, and the
    // abandoned trial added nothing to it.
    EXPECT_EQ(abandoned.failures, 0) << c.name;

    a->AddResponse(TextResponse("a is back"));
    // The clock has not moved since the abandoned trial, so this call shows that the model can be
    // tried again without another reset period.
    auto next = chain->Generate(base::Ctx::Background(), Call{});
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(Text(next->content), "a is back") << c.name;
    EXPECT_FALSE(chain->Breaker(0).open) << c.name;
  }
}

// Waits for its caller's context to end, then fails as a client whose request was cut.
class WaitingModel : public ScriptedModel {
 public:
  WaitingModel() : ScriptedModel("w", "1") {}
  base::Result<Response> Generate(const base::Ctx& ctx, const Call&) override {
    ctx.Wait();
    return base::Fail(base::Errorf("request aborted: {}", *ctx.err()));
  }
  base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call&) override {
    // The context is captured by value because the body runs later, when the consumer calls Run,
    // after Stream itself has returned.
    return PartStream<StreamPart>([ctx](const PartStream<StreamPart>::Yield& yield) {
      // One part goes out before the wait, so the time limit strikes in the middle of an answer
      // and not during set-up.
      yield(TextStart("t"));
      ctx.Wait();
      yield(ErrorPart(base::Errorf("request aborted: {}", *ctx.err())));
    });
  }
};

// Uses a limit set by the caller, unlike the chain's own stream limits. When it runs out, the
// chain has to stop, blame no model and leave the second one alone, because no time is left for it
// either.
TEST_F(ChainTest, ExpiredCallerTimeLimitIsNeverAModelFailure) {
  auto w = std::make_shared<WaitingModel>();
  auto b = std::make_shared<ScriptedModel>("b", "2");
  auto chain = MustChain({w, b}, {WithCircuitBreaker(1, 60s)});

  auto [gen_ctx, stop_gen] = base::WithTimeout(base::Ctx::Background(), 20ms);
  auto r = chain->Generate(gen_ctx, Call{});
  ASSERT_FALSE(r);
  // The model's own text, "request aborted: ...", does not come through: the chain reports the
  // context's error in its place, in a form that Is can still recognise.
  EXPECT_EQ(r.error().message(), "context cancelled: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded));

  // A second context is needed because the first has already expired and would end the stream
  // before it began.
  auto [stream_ctx, stop_stream] = base::WithTimeout(base::Ctx::Background(), 20ms);
  Collected out = Collect(*chain, stream_ctx);
  ASSERT_TRUE(out.error);
  // A stream passes on the bare context error, whereas Generate puts "context cancelled: " in
  // front of it.
  EXPECT_EQ(out.error->message(), "context deadline exceeded");

  EXPECT_EQ(chain->Breaker(0).failures, 0);
  EXPECT_FALSE(chain->Breaker(0).open);
  EXPECT_TRUE(b->Calls().empty());
}

// With every circuit open there is no model to ask, so the call fails at once with an empty list
// of tried models and a reason of its own.
TEST_F(ChainTest, SkippedModelsAreNotTried) {
  auto a = std::make_shared<ScriptedModel>("a", "1");
  auto b = std::make_shared<ScriptedModel>("b", "2");
  // The zero reset keeps both circuits open for the rest of the test, so no delay between calls
  // can let a retry through.
  auto chain = MustChain({a, b}, {WithCircuitBreaker(1, 0s)});
  a->AddResponse(base::Fail("a down"));
  b->AddResponse(base::Fail("b down"));
  EXPECT_FALSE(chain->Generate(base::Ctx::Background(), Call{}));
  // Both circuits are open: nothing is tried and nothing is wrapped.
  auto r = chain->Generate(base::Ctx::Background(), Call{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "all models failed (tried: ): no model available, every circuit is open");
  // An answer is waiting here, so the stream below could succeed if the open circuit were ignored.
  b->AddStream(TextAnswer({"x"}));
  Collected streamed = Collect(*chain);
  ASSERT_TRUE(streamed.error);
  EXPECT_THAT(streamed.error->message(), HasSubstr("all chain models failed (tried: )"));
  // The single call is the Generate that opened the circuit. Stream calls would be recorded here
  // as well, so the script queued above was left untouched.
  EXPECT_EQ(b->Calls().size(), 1u);
}

// Every kind of call walks the models the same way: an open circuit is skipped with a log
// line naming the call, and the final error names only the models tried.
TEST_F(ChainTest, EveryCallSkipsAnOpenCircuitAndNamesOnlyTheModelsTried) {
  struct Case {
    std::string name{};
    // Queues a failure in the form the call under test consumes. fail, answer and run must belong
    // to the same kind of call, or the script would never be read.
    std::function<void(ScriptedModel&, std::string)> fail;
    std::function<void(ScriptedModel&)> answer;
    // The call's error, or nullopt when it answered.
    std::function<std::optional<base::Error>(ChainLanguageModel&)> run;
    std::string skipped{};     // the log line for the open circuit of model a
    std::string all_failed{};  // the final error's prefix
  };
  // Generic because Generate and GenerateObject return different result types; both are reduced to
  // an optional error so that one loop can compare them.
  auto error_of = [](auto r) { return r ? std::nullopt : std::optional(r.error()); };
  const std::vector<Case> cases = {
      {.name = "Generate",
       .fail = [](ScriptedModel& m, std::string e) { m.AddResponse(base::Fail(std::move(e))); },
       .answer = [](ScriptedModel& m) { m.AddResponse(TextResponse("ok")); },
       .run = [&](ChainLanguageModel& c) { return error_of(c.Generate(base::Ctx::Background(), Call{})); },
       .skipped = "🔀 Chain[a/1 -> b/2 -> c/3]: Skipping model 0 (a/1) - circuit open",
       .all_failed = "all models failed"},
      {.name = "GenerateObject",
       .fail = [](ScriptedModel& m, std::string e) { m.AddObjectResponse(base::Fail(std::move(e))); },
       .answer = [](ScriptedModel& m) { m.AddObjectResponse(ObjectResponse{}); },
       .run = [&](ChainLanguageModel& c) { return error_of(c.GenerateObject(base::Ctx::Background(), ObjectCall{})); },
       .skipped = "🔀 Chain[a/1 -> b/2 -> c/3]: Skipping object model 0 (a/1) - circuit open",
       .all_failed = "all models failed"},
      {.name = "Stream",
       .fail = [](ScriptedModel& m, std::string e) { m.AddStream({.start_error = base::Error(std::move(e))}); },
       .answer = [](ScriptedModel& m) { m.AddStream(TextAnswer({"ok"})); },
       .run = [](ChainLanguageModel& c) { return Collect(c).error; },
       .skipped = "🔀 Chain[a/1 -> b/2 -> c/3]: Skipping stream model 0 (a/1) - circuit open",
       .all_failed = "all chain models failed"},
      {.name = "StreamObject",
       .fail = [](ScriptedModel& m, std::string e) { m.AddObjectStream({.start_error = base::Error(std::move(e))}); },
       .answer =
           [](ScriptedModel& m) {
             m.AddObjectStream({.parts = {{.type = std::string(kObjectStreamObject), .object = Json{{"ok", true}}},
                                          {.type = std::string(kObjectStreamFinish)}}});
           },
       .run =
           [](ChainLanguageModel& c) {
             std::optional<base::Error> err;
             auto stream = c.StreamObject(base::Ctx::Background(), ObjectCall{});
             stream->Run([&](const ObjectStreamPart& p) {
               // Failures of an object stream arrive as parts, so the callback watches for one. If
               // none carries an error, err stays empty and the call counts as answered.
               if (p.error) err = p.error;
               return true;
             });
             return err;
           },
       .skipped = "🔀 Chain[a/1 -> b/2 -> c/3]: Skipping StreamObject model 0 (a/1) - circuit open",
       .all_failed = "all chain models failed StreamObject"},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<ScriptedModel>("a", "1");
    auto b = std::make_shared<ScriptedModel>("b", "2");
    auto m3 = std::make_shared<ScriptedModel>("c", "3");
    auto chain = MustChain({a, b, m3}, {WithCircuitBreaker(1, 0s)});
    c.fail(*a, "a down");
    // The second model answers, so the first run stops before the third. That leaves only model
    // a's circuit open for the second run.
    c.answer(*b);
    EXPECT_EQ(c.run(*chain), std::nullopt) << c.name;
    EXPECT_TRUE(chain->Breaker(0).open) << c.name;
    EXPECT_FALSE(chain->Breaker(1).open) << c.name;

    // In the second run a is skipped, b fails and c fails, which gives "(tried: b/2, c/3): c
    // down". Model a must not be named, since it was not asked.
    c.fail(*b, "b down");
    c.fail(*m3, "c down");
    std::optional<base::Error> err = c.run(*chain);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.all_failed + " (tried: b/2, c/3): c down") << c.name;
    // The four kinds of call word this line differently, so a line left in the shared log by an
    // earlier case cannot satisfy a later one.
    EXPECT_TRUE(Logged(c.skipped)) << c.name;
  }
}

// Covers cancelling before a call and cancelling in the middle of a stream. Neither may open the
// circuit, which threshold 1 would do on a single counted failure.
TEST_F(ChainTest, CancelledCallerIsNeverAModelFailure) {
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  auto a = std::make_shared<ScriptedModel>("a", "1");
  auto b = std::make_shared<ScriptedModel>("b", "2");
  auto chain = MustChain({a, b}, {WithCircuitBreaker(1, 0s)});
  // Cancelled before Generate is called, so the answer queued on the next line must not be
  // returned.
  cancel();
  a->AddResponse(TextResponse("a"));
  auto r = chain->Generate(ctx, Call{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context cancelled: context canceled");
  EXPECT_TRUE(r.error().Is(base::kErrCanceled));
  EXPECT_FALSE(chain->Breaker(0).open);
  EXPECT_TRUE(b->Calls().empty());

  // Cancelled while a model streams: the context's error ends the stream, no switch.
  auto [ctx2, cancel2] = base::WithCancel(base::Ctx::Background());
  // The cancel comes with the "partial" delta while the next one is 10s away, so the chain has to
  // notice the ended context while it waits on the model.
  a->AddStream({.steps = {Step(TextStart("t")), Step(TextDelta("t", "partial")), Step(TextDelta("t", "never"), 10s)}});
  b->AddStream(TextAnswer({"b"}));
  Collected out;
  auto stream = chain->Stream(ctx2, Call{});
  stream->Run([&, cancel2 = cancel2](const StreamPart& p) {
    out.parts.push_back(p);
    if (p.type == kStreamTextDelta) cancel2();
    if (p.type == kStreamError) out.error = p.error;
    return true;
  });
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "context canceled");
  EXPECT_FALSE(chain->Breaker(0).open);
  EXPECT_EQ(b->Calls().size(), 0u);
}

// Cancels its caller's context from inside each call, then fails, as a model does when
// the user stops a turn mid-request.
class CancellingModel : public ScriptedModel {
 public:
  explicit CancellingModel(base::CancelFunc cancel) : ScriptedModel("c", "x"), cancel_(std::move(cancel)) {}
  // Generate, GenerateObject and StreamObject share one helper: the std::unexpected it returns
  // converts to each of their result types.
  base::Result<Response> Generate(const base::Ctx& ctx, const Call&) override { return Interrupt(ctx); }
  base::Result<ObjectResponse> GenerateObject(const base::Ctx& ctx, const ObjectCall&) override {
    return Interrupt(ctx);
  }
  base::Result<PartStream<ObjectStreamPart>> StreamObject(const base::Ctx& ctx, const ObjectCall&) override {
    return Interrupt(ctx);
  }

 private:
  std::unexpected<base::Error> Interrupt(const base::Ctx& ctx) {
    // Has to come before the next line, because the context has no error to read until it has been
    // cancelled.
    cancel_();
    return base::Fail(base::Errorf("request aborted: {}", *ctx.err()));
  }
  base::CancelFunc cancel_;
};

// Here the model does return an error, but only because the caller had cancelled during the
// request. The chain must look at the context before it counts the failure or moves on to the next
// model.
TEST_F(ChainTest, ModelFailingBecauseTheCallerCancelledIsNotBlamed) {
  struct Case {
    std::string name{};
    std::function<std::optional<base::Error>(ChainLanguageModel&, const base::Ctx&)> run;
  };
  const std::vector<Case> cases = {
      {"Generate",
       [](ChainLanguageModel& c, const base::Ctx& ctx) -> std::optional<base::Error> {
         auto r = c.Generate(ctx, Call{});
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"GenerateObject",
       [](ChainLanguageModel& c, const base::Ctx& ctx) -> std::optional<base::Error> {
         auto r = c.GenerateObject(ctx, ObjectCall{});
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"StreamObject",
       [](ChainLanguageModel& c, const base::Ctx& ctx) -> std::optional<base::Error> {
         std::optional<base::Error> err;
         auto stream = c.StreamObject(ctx, ObjectCall{});
         stream->Run([&](const ObjectStreamPart& p) {
           // Each part that arrives must be an error part, so the interrupted call may not deliver
           // any object first.
           EXPECT_EQ(p.type, kObjectStreamError);
           err = p.error;
           return true;
         });
         return err;
       }},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
    // The model gets the cancel function of the very context passed to the call below; with
    // another one, the call would look like a plain model failure.
    auto first = std::make_shared<CancellingModel>(cancel);
    auto second = std::make_shared<ScriptedModel>("b", "2");
    second->AddResponse(TextResponse("b"));
    auto chain = MustChain({first, second}, {WithCircuitBreaker(1, 0s)});
    std::optional<base::Error> err = c.run(*chain, ctx);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), "context cancelled: context canceled") << c.name;
    EXPECT_TRUE(err->Is(base::kErrCanceled)) << c.name;
    EXPECT_EQ(chain->Breaker(0).failures, 0) << c.name;
    // Text and object calls are recorded separately, so both lists are checked to cover all three
    // kinds of call.
    EXPECT_TRUE(second->Calls().empty() && second->ObjectCalls().empty()) << c.name;
  }
}

// Runs each failing script twice: in front of a healthy model, where the consumer must see no
// error, and alone, where the same failure has to surface.
TEST_F(ChainTest, StreamSwitchesModels) {
  auto error_after_text = StreamScript{.steps = {Step(TextStart("t")), Step(TextDelta("t", "Hel")),
                                                 Step(TextDelta("t", "lo ")), Step(ErrorPart(base::Error("overloaded")))}};
  struct Case {
    std::string name{};
    StreamScript first{};
    // For the first case this is "Hel" + "lo " from the abandoned model followed by "second": text
    // already handed over is not taken back.
    std::string want_text{};  // what the consumer read, the abandoned part first
    // The reason behind the failure, checked on the one-model chain, because a successful switch
    // hides it from the consumer.
    std::string want_last_error{};
    // Only the cases about time run under the short limits: on a loaded machine the
    // others' first part may come later than 50 ms too.
    bool about_time = false;
  };
  const std::vector<Case> cases = {
      {"error after some text", error_after_text, "Hello second", "overloaded"},
      {"setup failure", {.start_error = base::Error("401")}, "second", "401"},
      {"no first part in time", {.steps = {Step(TextStart("t"), 2s)}}, "second",
       "first token timeout (hang) after 50ms", true},
      {"warnings do not count as an answer",
       {.steps = {Step(StreamPart{.type = std::string(kStreamWarnings)}), Step(TextStart("t"), 2s)}}, "second",
       "first token timeout (hang) after 50ms", true},
      {"error part without an error", {.steps = {Step(StreamPart{.type = std::string(kStreamError)})}}, "second",
       "unknown stream error"},
      {"silent after its first parts",
       {.steps = {Step(TextStart("t")), Step(TextDelta("t", "Hel")), Step(TextDelta("t", "lo"), 2s)}}, "Helsecond",
       "stream idle timeout: no part for 50ms", true},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<ScriptedModel>("a", "1");
    auto b = std::make_shared<ScriptedModel>("b", "2");
    a->AddStream(c.first);
    b->AddStream(TextAnswer({"second"}));
    // Cases about time wait 50 ms against scripted silences of 2 s, so the limit is sure to strike
    // first. The others get a minute, which they are not meant to reach.
    const auto limit = c.about_time ? std::chrono::milliseconds(50) : std::chrono::milliseconds(60'000);
    auto chain = MustChain({a, b}, {WithCircuitBreaker(1, 0s), WithFirstTokenTimeout(limit), WithPartIdleTimeout(limit)});
    Collected out = Collect(*chain);
    // The message is read only if this expectation fails, and then the error is present.
    EXPECT_FALSE(out.error) << c.name << ": " << out.error->message();
    EXPECT_EQ(out.text, c.want_text) << c.name;
    EXPECT_EQ(out.parts.back().type, kStreamFinish) << c.name;
    // With threshold 1, an open circuit shows that the failure was charged to the first model,
    // time limits included.
    EXPECT_TRUE(chain->Breaker(0).open) << c.name;

    // With no model left the last error is wrapped in the final part.
    auto lone = std::make_shared<ScriptedModel>("a", "1");
    lone->AddStream(c.first);
    // Gets no breaker, as only the wording of the final error matters here. The limits are
    // repeated because two of the expected messages contain them.
    auto single = MustChain({lone}, {WithFirstTokenTimeout(limit), WithPartIdleTimeout(limit)});
    Collected failed = Collect(*single);
    ASSERT_TRUE(failed.error) << c.name;
    EXPECT_EQ(failed.error->message(), "all chain models failed (tried: a/1): " + c.want_last_error) << c.name;
    EXPECT_EQ(failed.parts.back().type, kStreamError);
  }
}

// Pins the exact order and number of log lines for a failed set-up followed by an error in
// mid-stream.
TEST_F(ChainTest, StreamLogTellsWhatHappened) {
  // A model that sends its request inside Stream reports a refused connection or an error
  // status as its first part: that is a failed set-up, not a first token.
  auto refused = std::make_shared<ScriptedModel>("a", "1");
  // Warnings do not count as a first token, so the error after them is still a set-up failure.
  // They do count as a part, hence "after 2 parts" in the log.
  refused->AddStream({.steps = {Step(StreamPart{.type = std::string(kStreamWarnings)}),
                                Step(ErrorPart(base::Error("connection refused")))}});
  auto cut = std::make_shared<ScriptedModel>("b", "2");
  cut->AddStream({.steps = {Step(TextStart("t")), Step(TextDelta("t", "Hi")), Step(ErrorPart(base::Error("reset")))}});
  auto chain = MustChain({refused, cut});
  Collected out = Collect(*chain);
  ASSERT_TRUE(out.error);
  auto lines = log_.messages();
  const std::vector<std::string> want = {
      "🔀 Chain[a/1 -> b/2]: Trying stream model 1/2 (a/1)",
      "🔍 Chain[a/1 -> b/2]: Calling model.Stream() for a/1...",
      "⚠️  Chain[a/1 -> b/2]: Setup failed for a/1: connection refused (falling back)",
      "🔄 Chain[a/1 -> b/2]: Model a/1 failed/hung after 2 parts in ",
      "🔀 Chain[a/1 -> b/2]: Trying stream model 2/2 (b/2)",
      "🔍 Chain[a/1 -> b/2]: Calling model.Stream() for b/2...",
      "✅ Chain[a/1 -> b/2]: Stream setup successful for b/2",
      "⚡ Chain[a/1 -> b/2]: First token from b/2 after ",
      "⚠️  Chain[a/1 -> b/2]: Mid-stream error from b/2 after 3 parts (",
  };
  // Has to stop the test on a mismatch, since the loop below indexes lines by the length of want.
  // Any additional line the chain logs fails here too.
  ASSERT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines);
  // Compares beginnings only, because several lines go on with a measured time that differs from
  // run to run.
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(lines[k].starts_with(want[k])) << lines[k];
  EXPECT_TRUE(lines.back().ends_with("elapsed): reset. No model left to switch to.")) << lines.back();

  // After a tool call the stream ends with the error: the log says it does not switch.
  auto tool = std::make_shared<ScriptedModel>("c", "3");
  tool->AddStream({.steps = {Step(ToolCallStreamPart("c1", "search", "{}")), Step(ErrorPart(base::Error("cut off")))}});
  auto spare = std::make_shared<ScriptedModel>("d", "4");
  // The temporary chain lives until the end of the full expression, so it outlasts the call that
  // reads its stream.
  Collect(*MustChain({tool, spare}));
  // Read again because lines is a snapshot taken earlier. The log still holds the first chain's
  // lines, so only the last one is checked.
  lines = log_.messages();
  EXPECT_TRUE(lines.back().ends_with("cut off. Not switching: a tool call was already passed on.")) << lines.back();
  EXPECT_TRUE(spare->Calls().empty());
}

// The model never returns from Stream, so there is no part to time. The first-token limit must
// therefore already be running during set-up.
TEST_F(ChainTest, StreamTimerCoversAModelThatNeverAnswers) {
  auto stall = std::make_shared<StallingModel>();
  auto b = std::make_shared<ScriptedModel>("b", "2");
  b->AddStream(TextAnswer({"rescued"}));
  auto chain = MustChain({stall, b}, {WithFirstTokenTimeout(30ms)});
  Collected out = Collect(*chain);
  EXPECT_EQ(out.text, "rescued");
  EXPECT_TRUE(Logged("⚠️  Chain[stall/never -> b/2]: Model stall/never hung for 30ms. Forcing fallback..."));
}

// The limits count the time spent waiting on the model: a consumer that takes its time
// with a part (a page that renders, a tool call handed over) is not the model's fault.
TEST_F(ChainTest, StreamLimitsLeaveOutTheConsumersTime) {
  struct Case {
    std::string name{};
    StreamScript first{};
    // Decides which limit is put to the test: holding a text delta strains the idle limit, holding
    // the warnings strains the first-token limit.
    std::string slow_on{};  // the part type the consumer holds for three limits
  };
  const std::vector<Case> cases = {
      {"a part after the first token", TextAnswer({"one", "two"}), std::string(kStreamTextDelta)},
      {"warnings before the first token",
       {.steps = {Step(StreamPart{.type = std::string(kStreamWarnings)}), Step(TextStart("t")),
                  Step(TextDelta("t", "onetwo")), Step(FinishPart(std::string(kFinishStop)))}},
       std::string(kStreamWarnings)},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<ScriptedModel>("a", "1");
    auto b = std::make_shared<ScriptedModel>("b", "2");
    a->AddStream(c.first);
    b->AddStream(TextAnswer({"second"}));
    auto chain =
        MustChain({a, b}, {WithCircuitBreaker(1, 0s), WithFirstTokenTimeout(250ms), WithPartIdleTimeout(250ms)});
    std::string text;
    bool held = false;
    auto stream = chain->Stream(base::Ctx::Background(), Call{});
    stream->Run([&](const StreamPart& p) {
      // Holds one part for 750 ms against limits of 250 ms. The type is tested first, so held
      // changes only on a matching part and later deltas are not delayed.
      if (p.type == c.slow_on && !std::exchange(held, true)) std::this_thread::sleep_for(750ms);
      if (p.type == kStreamTextDelta) text += p.delta;
      return true;
    });
    // Guards against an empty test: if the chosen part type never arrived, nothing was held and
    // the checks below would prove little.
    EXPECT_TRUE(held) << c.name;
    EXPECT_EQ(text, "onetwo") << c.name;
    EXPECT_TRUE(b->Calls().empty()) << c.name;
    EXPECT_EQ(chain->Breaker(0).failures, 0) << c.name;
  }
}

// A model that streams for longer than the idle limit (30 parts 20 ms apart against
// 500 ms) and then falls silent is still caught one limit after its last part: the
// watch's deadline moves with every part.
TEST_F(ChainTest, StreamIdleLimitCatchesASilenceAfterALongAnswer) {
  StreamScript long_then_silent;
  long_then_silent.steps.push_back(Step(TextStart("t")));
  // The deltas alone take at least 600 ms, longer than the 500 ms limit, so a deadline fixed at
  // the first part would cut the answer short and lose dots.
  for (int i = 0; i < 30; ++i) long_then_silent.steps.push_back(Step(TextDelta("t", "."), 20ms));
  long_then_silent.steps.push_back(Step(TextDelta("t", "never"), 3s));
  auto a = std::make_shared<ScriptedModel>("a", "1");
  auto b = std::make_shared<ScriptedModel>("b", "2");
  a->AddStream(long_then_silent);
  b->AddStream(TextAnswer({"second"}));
  // A first-token limit far above the idle one: the silence is the idle limit's to catch.
  auto chain = MustChain({a, b}, {WithFirstTokenTimeout(10s), WithPartIdleTimeout(500ms)});
  Collected out = Collect(*chain);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.text, std::string(30, '.') + "second");
  auto lines = log_.messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // The 31 parts are the text start and the 30 dots. Only the beginning is compared because a
    // measured time follows.
    return l.starts_with("⚠️  Chain[a/1 -> b/2]: Model a/1 sent no part for 500ms after 31 parts (");
  })) << ::testing::PrintToString(lines);
}

// Once a tool call has reached the consumer the tool may already have run, and another model could
// ask for it again. The chain therefore ends the stream with the error and does not switch.
TEST_F(ChainTest, StreamEndsInsteadOfRepeatingATool) {
  auto a = std::make_shared<ScriptedModel>("a", "1");
  auto b = std::make_shared<ScriptedModel>("b", "2");
  a->AddStream({.steps = {Step(ToolCallStreamPart("c1", "search", "{}")), Step(ErrorPart(base::Error("cut off")))}});
  b->AddStream(TextAnswer({"never"}));
  auto chain = MustChain({a, b}, {WithCircuitBreaker(1, 0s)});
  Collected out = Collect(*chain);
  ASSERT_EQ(out.parts.size(), 2u);
  EXPECT_EQ(out.parts[0].type, kStreamToolCall);
  ASSERT_TRUE(out.error);
  // The model's error arrives as it is, without the "all chain models failed" prefix, since the
  // second model was still available and simply not used.
  EXPECT_EQ(out.error->message(), "cut off");
  EXPECT_TRUE(b->Calls().empty());
  EXPECT_TRUE(chain->Breaker(0).open);  // the model did fail
}

TEST_F(ChainTest, StreamEndsWithoutSwitching) {
  {  // an empty stream is a success
    auto a = std::make_shared<ScriptedModel>("a", "1");
    // An empty script sends no parts and no error. Success does not depend on a finish part, so
    // the circuit stays closed.
    a->AddStream({});
    auto chain = MustChain({a}, {WithCircuitBreaker(1, 0s)});
    Collected out = Collect(*chain);
    EXPECT_TRUE(out.parts.empty());
    EXPECT_FALSE(chain->Breaker(0).open);
  }
  {  // the consumer stops at the first part: no breaker change, no other model
    auto a = std::make_shared<ScriptedModel>("a", "1");
    auto b = std::make_shared<ScriptedModel>("b", "2");
    a->AddStream(TextAnswer({"one", "two"}));
    auto chain = MustChain({a, b}, {WithCircuitBreaker(1, 0s)});
    Collected out = Collect(*chain, base::Ctx::Background(), 1);
    EXPECT_EQ(out.parts.size(), 1u);
    // Stopping early is the consumer's choice, so the model is not charged for it, even at
    // threshold 1.
    EXPECT_EQ(chain->Breaker(0).failures, 0);
    EXPECT_TRUE(b->Calls().empty());
    EXPECT_TRUE(Logged("🛑 Chain[a/1 -> b/2]: Consumer stopped yielding after 1 parts from a/1"));
  }
}

TEST_F(ChainTest, StreamObjectFallsBackAndFailsWithErrorParts) {
  auto a = std::make_shared<ScriptedModel>("a", "1");
  auto b = std::make_shared<ScriptedModel>("b", "2");
  // Each model gets two scripts, one for each run below. The first pair fails through an error
  // part, the second before its stream starts.
  a->AddObjectStream({.parts = {{.type = std::string(kObjectStreamError), .error = base::Error("bad json")}}});
  b->AddObjectStream({.parts = {{.type = std::string(kObjectStreamObject), .object = Json{{"ok", true}}},
                                {.type = std::string(kObjectStreamFinish)}}});
  a->AddObjectStream({.start_error = base::Error("a down")});
  b->AddObjectStream({.start_error = base::Error("b down")});
  // No breaker, so a's failure in the first run does not keep it out of the second, and both names
  // appear in the final error.
  auto chain = MustChain({a, b});
  auto run = [&] {
    std::vector<ObjectStreamPart> parts;
    auto stream = chain->StreamObject(base::Ctx::Background(), ObjectCall{});
    stream->Run([&](const ObjectStreamPart& p) {
      parts.push_back(p);
      return true;
    });
    return parts;
  };
  std::vector<ObjectStreamPart> good = run();
  // The two parts are b's object and finish. The "bad json" part from a is held back, because
  // another model was left to try.
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(good[0].object, (Json{{"ok", true}}));
  std::vector<ObjectStreamPart> bad = run();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].type, kObjectStreamError);
  EXPECT_EQ(bad[0].error->message(), "all chain models failed StreamObject (tried: a/1, b/2): b down");
}

TEST_F(ChainTest, AgentOverAChainGetsTheNextModelsAnswer) {
  auto a = std::make_shared<ScriptedModel>("a", "1");
  auto b = std::make_shared<ScriptedModel>("b", "2");
  // Fails after a text start but before any tool call, so the chain may still switch within the
  // agent's first step.
  a->AddStream({.steps = {Step(TextStart("t")), Step(ErrorPart(base::Error("overloaded")))}});
  // Scripts for two agent steps: b first asks for the tool, then answers with text once the tool's
  // result has been handed back.
  b->AddStream({.steps = {Step(ToolCallStreamPart("c1", "now", "{}")), Step(FinishPart(std::string(kFinishToolCalls)))}});
  b->AddStream(TextAnswer({"It is noon."}));
  auto now = NewSimpleTool("now", "The time.", {}, {}, true,
                           [](const base::Ctx&, const std::map<std::string, std::string>&) -> base::Result<std::string> {
                             return std::string("12:00");
                           });
  // The breaker carries what was learned from one step to the next: a fails in the first, its
  // circuit opens, and the second goes straight to b.
  auto chain = MustChain({a, b}, {WithCircuitBreaker(1, 0s)});
  Agent agent = NewAgent(chain, WithTools(now), WithStopConditions(StepCountIs(10)));
  // With no retries by the agent, the recovery from a's failure has to come from the chain itself.
  auto result = agent.Stream(base::Ctx::Background(), {.prompt = "time?", .max_retries = 0});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->steps.size(), 2u);
  EXPECT_EQ(Text(result->response.content), "It is noon.");
  EXPECT_EQ(a->Calls().size(), 1u);  // skipped on the second step
}

}  // namespace
}  // namespace pelto::orvane
