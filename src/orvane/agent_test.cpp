/*
 * Tests the agent's settings merge, tool-call validation and repair, single-tool execution, and
 * streamed and non-streamed runs against a scripted model. A test queues stream scripts or whole
 * responses on the model, runs an agent over it, then compares the returned steps, the recorded
 * callbacks and the prompts the model was sent. Fake tools run handlers the test supplies, and a
 * gate lets a test hold a tool at a known point, so that overlap, cancellation and queueing are
 * forced rather than left to timing. Tool results arrive from other threads, so what handlers and
 * callbacks share is locked, atomic or touched by one thread only. Scripts must be queued before
 * the run starts.
 */
#include "orvane/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvane/internal/tool_execution.h"
#include "orvane/testing/test_records.h"
#include "orvane/testing/scripted_model.h"

namespace pelto::orvane {
namespace {

using namespace std::chrono_literals;
using testing::FinishPart;
using testing::ScriptedModel;
using testing::ScriptStep;
using testing::StreamScript;
using testing::TextAnswer;
using testing::TextDelta;
using testing::TextEnd;
using testing::TextStart;
using testing::ToolCallStreamPart;
using ::testing::ElementsAre;

// A tool whose behaviour each test writes; it counts runs and the most that ran at once.
class FakeTool : public AgentTool {
 public:
  using Handler = std::function<base::Result<ToolResponse>(const base::Ctx&, const ToolCall&)>;
  // A null `handler` is allowed: Run then answers "<name> done". An absent `required` and an empty
  // one are distinct inputs here, and the schema test checks that both leave "required" out of
  // what the model is offered.
  FakeTool(std::string name, Handler handler, std::optional<std::vector<std::string>> required = std::nullopt,
           bool parallel = false, std::map<std::string, Json> parameters = {})
      : info_{.name = std::move(name),
              .description = "test tool",
              .parameters = std::move(parameters),
              .required = std::move(required),
              .parallel = parallel},
        handler_(std::move(handler)) {}

  ToolInfo Info() const override { return info_; }
  orvane::ProviderOptions ProviderOptions() const override { return {}; }
  void SetProviderOptions(orvane::ProviderOptions) override {}
  base::Result<ToolResponse> Run(const base::Ctx& ctx, const ToolCall& call) override {
    // Counts this call as running before the handler is entered, so time spent blocked inside a
    // handler is part of the overlap being measured.
    int now = ++running_;
    int seen = max_running_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends as
    // soon as another thread has stored a value at least as high: with `seen` 2 and `now` 3, a
    // rival storing 4 makes `seen` 4 and nothing is written.
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    // Counted on entry to Run, not on success, so a test that expects 0 or 1 runs also notices
    // calls that were started and then cancelled.
    ++runs_;
    auto r = handler_ ? handler_(ctx, call) : base::Result<ToolResponse>(NewTextResponse(info_.name + " done"));
    --running_;
    return r;
  }
  int runs() const { return runs_; }
  int max_running() const { return max_running_; }

 private:
  ToolInfo info_;
  Handler handler_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::atomic<int> runs_{0};
};

// A tool that answers "<name>:<input>", so a result shows both which tool ran and what it was
// given: "echo" called with {"n":1} answers echo:{"n":1}.
std::shared_ptr<FakeTool> EchoTool(std::string name, std::optional<std::vector<std::string>> required = std::nullopt,
                                   bool parallel = false) {
  return std::make_shared<FakeTool>(
      name,
      [name](const base::Ctx&, const ToolCall& c) { return base::Result<ToolResponse>(NewTextResponse(name + ":" + c.input)); },
      std::move(required), parallel);
}

// Opens once; waiters block until then or until their context ends.
class Gate {
 public:
  // Sets the flag under the mutex, so a waiter cannot check the flag, miss this notice and then
  // sleep on it. The gate has no way to close again, so later waiters pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns Ok once the gate is open, else the context's error. An open gate wins when both hold,
  // so a tool that was released and cancelled together still goes on.
  base::Status Wait(const base::Ctx& ctx) {
    // Registered before `mu_` is taken, because the callback locks `mu_` itself and std::mutex is
    // not recursive. Taking the lock before notifying closes the gap between a waiter's check of
    // ctx.done() and its sleep; without it a cancel in that gap could be missed. `wake` is
    // declared before `lock`, so the mutex is released before `wake` is destroyed.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The predicate covers both reasons to wake and is checked again after a spurious wake-up, so
    // the wait ends only on an open gate or a finished context.
    cv_.wait(lock, [&] { return open_ || ctx.done(); });
    return open_ ? base::Ok() : ctx.Check();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

ScriptStep Step(StreamPart p) { return {.part = std::move(p)}; }

// A stream of the given parts followed by one finish part. The reason is independent of the parts,
// so a test can pair tool calls with "stop" to get a single step, or pass no calls with
// "tool-calls" to see the run end anyway.
StreamScript ToolCallsAnswer(std::vector<StreamPart> calls, std::string_view reason = kFinishToolCalls, Usage usage = {}) {
  StreamScript s;
  for (auto& c : calls) s.steps.push_back(Step(std::move(c)));
  s.steps.push_back(Step(FinishPart(std::string(reason), usage)));
  return s;
}

// Flattens a tool result to one comparable string. Errors get an "error: " prefix in front of
// their own message, so a message that itself starts with "Error:" reads "error: Error: Tool not
// found: gone". A missing result and a result that is neither text nor error keep their own
// markers, so they cannot pass for empty text.
std::string ResultText(const ToolResultContent& r) {
  if (!r.result) return "<none>";
  if (const auto* t = AsToolResultOutputType<ToolResultOutputContentText>(*r.result)) return t->text;
  if (const auto* e = AsToolResultOutputType<ToolResultOutputContentError>(*r.result))
    return "error: " + (e->error ? e->error->message() : "");
  return "<media>";
}

// Keeps the order the results have in the content. Tests that do not care about finishing order
// sort the list before comparing it.
std::vector<std::string> ResultTexts(const std::vector<Content>& content) {
  std::vector<std::string> out;
  for (const auto& r : ToolResults(content)) out.push_back(ResultText(r));
  return out;
}

// --- settings, prompt and tools ---

TEST(AgentSettingsTest, CallMergesOverTheAgent) {
  // Four separate option objects, compared by pointer below, so the checks tell which object ended
  // up under a key and not merely that the key exists.
  auto model = std::make_shared<ScriptedModel>();
  auto agent_openai = std::make_shared<test::TestOptions>();
  auto agent_google = std::make_shared<test::TestOptions>();
  auto call_openai = std::make_shared<test::TestOptions>();
  // The agent has three stop conditions and the call will have one. The differing sizes show
  // whether the merge replaces the list (1), keeps the agent's (3) or appends to it (4).
  AgentSettings settings{.temperature = 0.7,
                         .provider_options = {{"openai", agent_openai}, {"google", agent_google}},
                         .model = model,
                         .stop_when = {StepCountIs(1), StepCountIs(2), StepCountIs(3)}};
  Agent agent(settings);

  // A temperature of 0.0 is the telling value: a merge that took zero for "not set" would fall
  // back to 0.7. Only the "openai" entry is overridden, so "google" must come through from the
  // agent.
  AgentCall one_condition{.temperature = 0.0,
                          .provider_options = {{"openai", call_openai}},
                          .stop_when = {StepCountIs(5)}};
  AgentCall merged = agent.PrepareCall(one_condition);
  EXPECT_EQ(merged.stop_when.size(), 1u);
  EXPECT_EQ(merged.temperature, 0.0);  // present, so it wins over 0.7
  EXPECT_EQ(merged.provider_options.at("openai"), call_openai);
  EXPECT_EQ(merged.provider_options.at("google"), agent_google);

  // An empty call must leave each setting as the agent has it; an empty `stop_when` means "use the
  // agent's", not "no conditions".
  AgentCall empty = agent.PrepareCall({});
  EXPECT_EQ(empty.stop_when.size(), 3u);
  EXPECT_EQ(empty.temperature, 0.7);
  EXPECT_EQ(empty.provider_options.size(), 2u);
  // The merge leaves an unset retry count absent rather than filling in the default of 2, so a
  // later reader must apply the default itself.
  EXPECT_FALSE(empty.max_retries.has_value());
}

// Repeats two kinds of option to show how they combine: a second system prompt replaces the first,
// while a second WithTools adds to the list and keeps the order given.
TEST(AgentSettingsTest, OptionsFillTheSettingsInOrder) {
  auto a = EchoTool("a");
  auto b = EchoTool("b");
  Agent agent = NewAgent(std::make_shared<ScriptedModel>(), WithSystemPrompt("first"), WithTools(a),
                         WithSystemPrompt("second"), WithTools(b), WithStopConditions(StepCountIs(10)));
  EXPECT_EQ(agent.settings().system_prompt, "second");
  ASSERT_EQ(agent.settings().tools.size(), 2u);
  EXPECT_EQ(agent.settings().tools[1], b);
  EXPECT_EQ(agent.settings().stop_when.size(), 1u);
}

TEST(AgentSettingsTest, CreatePrompt) {
  Agent agent = NewAgent(std::make_shared<ScriptedModel>());
  // Two earlier messages, so the prompt without a system message must hold three, with the new
  // user message last. An empty system prompt adds no message at all, which is why index 0 is the
  // history's first entry.
  std::vector<Message> history = {NewUserMessage("earlier"), NewToolResultMessage("c1", "x")};

  auto no_system = agent.CreatePrompt("", "now", history, {});
  ASSERT_TRUE(no_system);
  ASSERT_EQ(no_system->size(), 3u);
  EXPECT_EQ(GetMessageText((*no_system)[0]), "earlier");
  EXPECT_EQ((*no_system)[2].role, kRoleUser);

  FilePart file{.filename = "a.png", .data = base::Bytes{1, 2}, .media_type = "image/png"};
  auto with_system = agent.CreatePrompt("be brief", "look", {}, {file});
  ASSERT_TRUE(with_system);
  ASSERT_EQ(with_system->size(), 2u);
  EXPECT_EQ((*with_system)[0].role, kRoleSystem);
  // The prompt text and the file share one user message: the text is part 0 and the file part 1.
  const Message& user = (*with_system)[1];
  ASSERT_EQ(user.content.size(), 2u);
  EXPECT_EQ(AsMessagePart<FilePart>(user.content[1])->filename, "a.png");

  // A file does not make up for missing text; the prompt is rejected even though the user message
  // would have had a part.
  auto empty = agent.CreatePrompt("s", "", {}, {file});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid argument: prompt can't be empty");
}

TEST(AgentSettingsTest, PrepareToolsOffersTheActiveOnesWithAcceptableSchemas) {
  Agent agent = NewAgent(std::make_shared<ScriptedModel>());
  // The handlers are null because only the tools' descriptions are read here; no tool is run.
  auto bare = std::make_shared<FakeTool>("bare", nullptr);
  auto full = std::make_shared<FakeTool>("full", nullptr, std::vector<std::string>{"q"}, false,
                                         std::map<std::string, Json>{{"q", Json{{"type", "string"}}}});
  auto no_required = std::make_shared<FakeTool>("loose", nullptr, std::vector<std::string>{});
  std::vector<std::shared_ptr<AgentTool>> tools = {bare, full, no_required};

  // A non-empty list of unknown names offers nothing. It must not fall back to the meaning of an
  // empty list, which offers every tool, as the third check from here on shows.
  EXPECT_TRUE(agent.PrepareTools(tools, {"unknown"}, false).empty());
  // `disable_all` wins over a name that would otherwise match.
  EXPECT_TRUE(agent.PrepareTools(tools, {"full"}, true).empty());
  ASSERT_EQ(agent.PrepareTools(tools, {"full", "unknown"}, false).size(), 1u);

  std::vector<Tool> all = agent.PrepareTools(tools, {}, false);
  ASSERT_EQ(all.size(), 3u);
  // Compares the dumped text, so a key that is absent and a key that holds an empty value do not
  // look alike.
  auto schema = [&](size_t i) { return base::Dump(std::get<FunctionTool>(all[i]).input_schema); };
  // Endpoints reject "properties": null and refuse empty "required" lists.
  EXPECT_EQ(schema(0), R"({"properties":{},"type":"object"})");
  // The one tool with a parameter and a required name, so both keys appear. The other two differ
  // only in having an absent or an empty `required`, and must give the same schema.
  EXPECT_EQ(schema(1), R"({"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"})");
  EXPECT_EQ(schema(2), R"({"properties":{},"type":"object"})");
}

// The reasoning part comes after the tool result in the content, yet belongs to the assistant
// message. Parts are sorted by kind into the two messages, keeping their order within each, so the
// result does not split the assistant's parts in two.
TEST(AgentSettingsTest, ResponseMessagesSplitAssistantAndToolParts) {
  std::vector<Content> content = {
      TextContent{.text = "hi"},
      SourceContent{.id = "s"},
      ToolCallContent{.tool_call_id = "c1", .tool_name = "t", .input = "{}", .invalid = true},
      ToolResultContent{.tool_call_id = "c1", .tool_name = "t", .result = ToolResultOutputContentText{"ok"}},
      ReasoningContent{.text = "why"},
  };
  std::vector<Message> m = ToResponseMessages(content);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].role, kRoleAssistant);
  // The call marked invalid counts among the three. It has to stay in the assistant message, since
  // the tool message after it answers the same id, "c1".
  ASSERT_EQ(m[0].content.size(), 3u);  // text, tool call, reasoning; the source is dropped
  EXPECT_EQ(GetType(m[0].content[2]), kContentReasoning);
  EXPECT_EQ(m[1].role, kRoleTool);
  EXPECT_EQ(AsMessagePart<ToolResultPart>(m[1].content[0])->tool_call_id, "c1");
  // Content with nothing to keep gives no messages, not an assistant message without parts.
  EXPECT_TRUE(ToResponseMessages({SourceContent{}}).empty());
}

// --- validation and repair ---

TEST(ToolValidationTest, Table) {
  // "search" needs two parameters and "free" none, so the same input, such as null, can be valid
  // for one tool and not for the other.
  ToolMap tools = BuildToolMap({EchoTool("search", std::vector<std::string>{"query", "limit"}), EchoTool("free")});
  struct Case {
    std::string tool{};
    std::string input{};
    std::string want{};  // empty: valid
  };
  // A JSON null stands for an object without members: "free" accepts it, while "search" fails on
  // "query", the first of its required names. An empty string is not JSON and an array is not an
  // object, so both fail even for a tool that requires nothing.
  const std::vector<Case> cases = {
      {"search", R"({"query":"x","limit":3})", ""},
      {"search", R"({"query":null,"limit":null})", ""},  // present counts, null included
      {"search", R"({"query":"x"})", "missing required parameter: limit"},
      {"search", "null", "missing required parameter: query"},
      {"free", "null", ""},
      {"free", "{}", ""},
      {"free", "", "invalid JSON input: invalid JSON"},
      {"free", "[1]", "invalid JSON input: cannot decode a JSON array as an object"},
      {"free", R"({"a":)", "invalid JSON input: invalid JSON"},
      {"nope", "{}", "tool not found: nope"},
  };
  for (const auto& c : cases) {
    base::Status st = ValidateToolCall(tools, {.tool_name = c.tool, .input = c.input});
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.tool << " " << c.input << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.tool << " " << c.input;
      // Only the start of the message is compared, which leaves room for detail after the wanted
      // words.
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.want)) << c.input;
    }
  }
}

// Feeds one bad call through different repair functions. A repaired call is taken only if it
// passes validation; otherwise the original comes back marked invalid, with its first validation
// error.
TEST(ToolValidationTest, RepairIsAskedOnceAndOnlyAValidRepairCounts) {
  auto search = EchoTool("search", std::vector<std::string>{"query"});
  std::vector<std::shared_ptr<AgentTool>> list = {search};
  ToolMap tools = BuildToolMap(list);
  // The input is fine and only the name is wrong, so a repair that corrects the name alone is
  // enough to make the call valid.
  ToolCallContent bad{.tool_call_id = "c1", .tool_name = "serch", .input = R"({"query":"x"})"};

  struct Case {
    std::string name{};
    RepairToolCallFunction repair{};
    std::string want_name{};
    bool want_invalid{};
  };
  const std::vector<Case> cases = {
      {"renamed", [](const base::Ctx&, const ToolCallRepairOptions& o) -> base::Result<std::optional<ToolCallContent>> {
         ToolCallContent c = o.original_tool_call;
         // These checks run inside the repair function because its options exist only during the
         // call: the failed call, the reason it failed, the system prompt and the tools to choose
         // from.
         EXPECT_EQ(o.validation_error.message(), "tool not found: serch");
         EXPECT_EQ(o.system_prompt, "sys");
         EXPECT_EQ(o.available_tools.size(), 1u);
         c.tool_name = "search";
         return c;
       },
       "search", false},
      {"repair fails",
       [](const base::Ctx&, const ToolCallRepairOptions&) -> base::Result<std::optional<ToolCallContent>> {
         return base::Fail("no idea");
       },
       "serch", true},
      {"gives up",
       [](const base::Ctx&, const ToolCallRepairOptions&) -> base::Result<std::optional<ToolCallContent>> {
         return std::nullopt;
       },
       "serch", true},
      {"repair still invalid",
       [](const base::Ctx&, const ToolCallRepairOptions& o) -> base::Result<std::optional<ToolCallContent>> {
         ToolCallContent c = o.original_tool_call;
         c.tool_name = "search";
         // Mends the name but drops "query", so the repaired call fails validation in turn. The
         // expected name is still "serch": a rejected repair leaves no trace, not even its correct
         // half.
         c.input = "{}";
         return c;
       },
       "serch", true},
      {"no repair function", nullptr, "serch", true},
  };
  for (const auto& c : cases) {
    ToolCallContent out =
        ValidateAndRepairToolCall(base::Ctx::Background(), tools, list, "sys", c.repair, {}, bad);
    EXPECT_EQ(out.tool_name, c.want_name) << c.name;
    EXPECT_EQ(out.invalid, c.want_invalid) << c.name;
    if (c.want_invalid) {
      ASSERT_TRUE(out.validation_error) << c.name;
      // The model hears about its own mistake, not about the repair's.
      EXPECT_EQ(out.validation_error->message(), "tool not found: serch") << c.name;
    }
  }
}

// Separates two kinds of tool failure. An error response is an ordinary result the model can read
// and react to, and leaves `run_error` empty. A failed Run gives an error result too but also sets
// `run_error`, which is what makes a run fail.
TEST(ToolExecutionTest, SingleToolOutcomes) {
  auto ok = std::make_shared<FakeTool>("ok", [](const base::Ctx&, const ToolCall& c) {
    ToolResponse r = NewTextResponse("ran " + c.id);
    // The response's metadata must reach the result as `client_metadata`; the cases whose tools
    // set none expect an empty string.
    r.metadata = "meta";
    return base::Result<ToolResponse>(r);
  });
  auto soft = std::make_shared<FakeTool>(
      "soft", [](const base::Ctx&, const ToolCall&) { return base::Result<ToolResponse>(NewTextErrorResponse("no file")); });
  auto hard = std::make_shared<FakeTool>(
      "hard", [](const base::Ctx&, const ToolCall&) -> base::Result<ToolResponse> { return base::Fail("disk gone"); });
  ToolMap tools = BuildToolMap({ok, soft, hard});
  struct Case {
    ToolCallContent call{};
    std::string want{};
    bool run_error{};
    std::string metadata{};
  };
  // The last two cases run no tool. A call to an unknown tool gets a "not found" text made at
  // execution, and a call already marked invalid gets its stored validation error, although "ok"
  // exists and could run.
  const std::vector<Case> cases = {
      {{.tool_call_id = "1", .tool_name = "ok", .input = "{}"}, "ran 1", false, "meta"},
      {{.tool_call_id = "2", .tool_name = "soft", .input = "{}"}, "error: no file", false, ""},
      {{.tool_call_id = "3", .tool_name = "hard", .input = "{}"}, "error: disk gone", true, ""},
      {{.tool_call_id = "4", .tool_name = "gone", .input = "{}"}, "error: Error: Tool not found: gone", false, ""},
      {{.tool_call_id = "5", .tool_name = "ok", .invalid = true, .validation_error = base::Error("missing required parameter: q")},
       "error: missing required parameter: q", false, ""},
  };
  for (const auto& c : cases) {
    // Counted per case, as the callback must fire exactly once however the call ended, including
    // when no tool ran.
    int fired = 0;
    SingleToolOutcome out = ExecuteSingleTool(base::Ctx::Background(), tools,
                                              [&](const ToolResultContent& r) {
                                                ++fired;
                                                EXPECT_EQ(r.tool_call_id, c.call.tool_call_id);
                                                // Returns a failure to show that it changes nothing:
                                                // neither the result nor `run_error` may carry
                                                // "ignored".
                                                return base::Status(base::Fail("ignored"));
                                              },
                                              c.call);
    EXPECT_EQ(ResultText(out.result), c.want);
    EXPECT_EQ(out.run_error.has_value(), c.run_error) << c.want;
    EXPECT_EQ(out.result.client_metadata, c.metadata);
    EXPECT_EQ(fired, 1);
  }
  EXPECT_EQ(ok->runs(), 1);  // the invalid call never ran
}

// --- streamed runs ---

// Records every callback as one line, from any thread.
struct Recorder {
  // Needed because on_tool_result fires on a tool thread while the other callbacks fire on the
  // thread that called Stream; both append to `events`.
  std::mutex mu{};
  std::vector<std::string> events{};
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a test can edit or iterate the list without holding the
  // mutex.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  // Matches the start of a line only. The trailing space in a prefix matters: "text " counts
  // deltas such as "text Hel" but not "text_start text-1" or "text_end text-1".
  int Count(const std::string& prefix) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }

  // The callbacks capture `this`, so the recorder must outlive the run. Tests may replace single
  // fields of the returned call before using it; an event whose callback was replaced is then no
  // longer recorded.
  AgentStreamCall Call(std::string prompt = "hello") {
    return {.prompt = std::move(prompt),
            .on_agent_start = [this] { Add("agent_start"); },
            .on_agent_finish = [this](const AgentResult&) { Add("agent_finish"); return base::Ok(); },
            .on_step_start = [this](int n) { Add("step_start " + std::to_string(n)); return base::Ok(); },
            .on_step_finish = [this](const StepResult&) { Add("step_finish"); return base::Ok(); },
            .on_finish = [this](const AgentResult&) { Add("finish"); },
            .on_error = [this](const base::Error& e) { Add("error " + e.message()); },
            .on_text_start = [this](const std::string& id) { Add("text_start " + id); return base::Ok(); },
            .on_text_delta = [this](const std::string&, const std::string& d) { Add("text " + d); return base::Ok(); },
            .on_text_end = [this](const std::string& id) { Add("text_end " + id); return base::Ok(); },
            .on_reasoning_end = [this](const std::string& id, const ReasoningContent&) { Add("reasoning_end " + id); return base::Ok(); },
            .on_tool_call = [this](const ToolCallContent& c) { Add("tool_call " + c.tool_name); return base::Ok(); },
            .on_tool_result = [this](const ToolResultContent& r) { Add("tool_result " + ResultText(r)); return base::Ok(); },
            .on_stream_finish = [this](const Usage&, const FinishReason& r, const ProviderMetadata&) { Add("stream_finish " + r); return base::Ok(); }};
  }
};

// The basic two-step run: the first answer asks for a tool, its result goes into the second
// prompt, and the plain text answer ends the run well before the limit of ten steps.
TEST(AgentStreamTest, ToolStepThenAnswer) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c1", "echo", R"({"q":1})")}, kFinishToolCalls,
                                   {.input_tokens = 100, .output_tokens = 5}));
  model->AddStream(TextAnswer({"Hel", "lo"}, {.input_tokens = 150, .output_tokens = 7}));
  Agent agent = NewAgent(model, WithSystemPrompt("sys"), WithTools(EchoTool("echo")),
                         WithStopConditions(StepCountIs(10)));
  Recorder rec;
  auto result = agent.Stream(base::Ctx::Background(), rec.Call());
  ASSERT_TRUE(result) << result.error().message();

  // The tool's result is reported from the tool worker, so only its count is certain.
  std::vector<std::string> events = rec.Events();
  // std::erase returns how many elements it removed, so this checks that the result was reported
  // once and also takes the one line whose place is not fixed out of the ordered comparison below.
  EXPECT_EQ(std::erase(events, "tool_result echo:{\"q\":1}"), 1u);
  EXPECT_THAT(events, ElementsAre("agent_start", "step_start 0", "tool_call echo", "stream_finish tool-calls", "step_finish", "step_start 1", "text_start text-1",
                                        "text Hel", "text lo", "text_end text-1", "stream_finish stop", "step_finish",
                                        "finish", "agent_finish"));
  ASSERT_EQ(result->steps.size(), 2u);
  EXPECT_EQ(Text(result->response.content), "Hello");
  // Usage is summed over both steps: 100 + 150 input tokens and 5 + 7 output tokens. `response`,
  // by contrast, holds only the last step.
  EXPECT_EQ(result->total_usage.input_tokens, 250);
  EXPECT_EQ(result->total_usage.output_tokens, 12);

  // The second call sends system, user, the assistant's tool call and the tool's result.
  std::vector<Call> calls = model->Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].tools.size(), 1u);
  // Nothing in the agent or the call set a tool choice, so "auto" is what a step with tools sends
  // by default.
  EXPECT_EQ(calls[0].tool_choice, "auto");
  const Prompt& p = calls[1].prompt;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].role, kRoleSystem);
  EXPECT_EQ(p[1].role, kRoleUser);
  EXPECT_EQ(p[2].role, kRoleAssistant);
  EXPECT_EQ(AsMessagePart<ToolCallPart>(p[2].content[0])->tool_call_id, "c1");
  EXPECT_EQ(p[3].role, kRoleTool);
  // The step's own messages are the assistant's call and the tool's result, the same two that
  // follow system and user in the second prompt.
  EXPECT_EQ(result->steps[0].messages.size(), 2u);
}

TEST(AgentStreamTest, StepContentFromPartsAndWhenTheRunStops) {
  // Passes parts through as given and adds no finish part, so that a case can leave the finish out
  // or send two.
  auto text_only = [](std::vector<StreamPart> parts) {
    StreamScript s;
    for (auto& p : parts) s.steps.push_back(Step(std::move(p)));
    return s;
  };
  struct Case {
    std::string name{};
    std::vector<StreamScript> scripts{};
    size_t want_steps{};
    std::string want_reason{};
    std::vector<std::string> want_results{};  // of the last step
    std::string want_text{};
    int want_text_callbacks = 0;
    int want_stream_finishes = 1;
    std::int64_t want_input_tokens = 0;
  };
  // The two finishes differ in reason and usage. The second must win on both counts, with 2 input
  // tokens rather than a sum of 3, while on_stream_finish still fires for each of them.
  StreamPart finish_a = FinishPart(std::string(kFinishLength), {.input_tokens = 1});
  StreamPart finish_b = FinishPart(std::string(kFinishStop), {.input_tokens = 2});
  // Each case runs to a single step. Text reaches the content only at its end part, though its
  // deltas have already gone to the callback: three deltas without an end give three callbacks and
  // no text. A stream without a finish part leaves the reason "unknown". "stop" ends the run even
  // when tools were called, after they have run.
  std::vector<Case> cases = {
      {"text without end stays out of the content",
       {text_only({TextStart("t"), TextDelta("t", "a"), TextDelta("t", "b"), TextDelta("t", "c"),
                   FinishPart(std::string(kFinishStop))})},
       1, "stop", {}, "", 3},
      {"reasoning end of an unknown id adds nothing",
       {text_only({testing::ReasoningEnd("r9"), FinishPart(std::string(kFinishStop))})}, 1, "stop", {}, ""},
      {"two tool calls and stop: both run, then the run ends",
       {ToolCallsAnswer({ToolCallStreamPart("c1", "echo", "{}"), ToolCallStreamPart("c2", "echo", "{}")}, kFinishStop)},
       1, "stop", {"echo:{}", "echo:{}"}, ""},
      {"tool-calls without a call ends the run", {ToolCallsAnswer({}, kFinishToolCalls)}, 1, "tool-calls", {}, ""},
      {"no finish part", {text_only({TextStart("t"), TextDelta("t", "x"), TextEnd("t")})}, 1, "unknown", {}, "x", 1, 0},
      {"the second finish wins", {text_only({finish_a, finish_b})}, 1, "stop", {}, "", 0, 2, 2},
  };
  for (auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>();
    for (auto& s : c.scripts) model->AddStream(s);
    // No stop condition is set, so a run ends here only because of what the model's answer holds.
    Agent agent = NewAgent(model, WithTools(EchoTool("echo")));
    Recorder rec;
    auto result = agent.Stream(base::Ctx::Background(), rec.Call());
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->steps.size(), c.want_steps) << c.name;
    const StepResult& last = result->steps.back();
    EXPECT_EQ(last.finish_reason, c.want_reason) << c.name;
    std::vector<std::string> got = ResultTexts(last.content);
    EXPECT_EQ(got, c.want_results) << c.name;
    EXPECT_EQ(Text(last.content), c.want_text) << c.name;
    // Looks into the messages as well: unfinished text must not turn up there as a text part, not
    // even as an empty one.
    if (c.want_text.empty()) {
      for (const auto& m : last.messages) {
        for (const auto& part : m.content) EXPECT_NE(GetType(part), kContentText) << c.name;
      }
    }
    EXPECT_EQ(rec.Count("text "), c.want_text_callbacks) << c.name;
    EXPECT_EQ(rec.Count("stream_finish"), c.want_stream_finishes) << c.name;
    EXPECT_EQ(last.usage.input_tokens, c.want_input_tokens) << c.name;
    // The end of an unknown reasoning id is dropped before the callback, not only left out of the
    // content.
    EXPECT_EQ(rec.Count("reasoning_end"), 0) << c.name;
  }
}

TEST(AgentStreamTest, StepCountStopsAModelThatAlwaysCallsTools) {
  auto model = std::make_shared<ScriptedModel>();
  // Scripts two answers more than the limit of ten, so it is the stop condition that ends the run
  // and not a model that has run out of answers.
  for (int i = 0; i < 12; ++i) {
    model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c" + std::to_string(i), "echo", "{}")}, kFinishToolCalls,
                                     {.input_tokens = 100 + 50 * i}));
  }
  auto echo = EchoTool("echo");
  Agent agent = NewAgent(model, WithTools(echo), WithStopConditions(StepCountIs(10)));
  Recorder rec;
  auto result = agent.Stream(base::Ctx::Background(), rec.Call());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->steps.size(), 10u);
  EXPECT_EQ(echo->runs(), 10);
  EXPECT_EQ(rec.Count("step_finish"), 10);
  EXPECT_EQ(rec.Events().back(), "agent_finish");
  EXPECT_EQ(ToolResults(result->response.content).size(), 1u);
  // Steps count from 0, so the tenth step holds call "c9". Its tool has run as well: the stop
  // condition is checked after a step is complete, not before its tools.
  EXPECT_EQ(ToolCalls(result->response.content)[0].tool_call_id, "c9");
  // Step i uses 100 + 50 * i tokens and 0 + 1 + ... + 9 is 45, so ten steps make 1000 + 2250 =
  // 3250.
  EXPECT_EQ(result->total_usage.input_tokens, 10 * 100 + 50 * 45);
}

// A run's steps take their tool calls on one thread kept for the run, not a thread each:
// a count kept per thread sees every call of the run (thread ids would not show it, as
// a new thread may get the id of one just ended).
TEST(AgentStreamTest, StepsOfARunTakeTheirToolsOnOneThread) {
  std::mutex mu;
  std::vector<int> seen_here;  // per call: how many calls its thread had taken by then
  auto where = std::make_shared<FakeTool>("where", [&](const base::Ctx&, const ToolCall&) {
    // Starts at 0 on a thread that has not run this tool before. A new thread for each step would
    // therefore give 1, 1, 1, 1 instead of 1, 2, 3, 4.
    thread_local int calls_on_this_thread = 0;
    std::lock_guard lock(mu);
    seen_here.push_back(++calls_on_this_thread);
    return base::Result<ToolResponse>(NewTextResponse("here"));
  });
  auto model = std::make_shared<ScriptedModel>();
  for (int i = 0; i < 4; ++i) {
    model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c" + std::to_string(i), "where", "{}")}, kFinishToolCalls));
  }
  Agent agent = NewAgent(model, WithTools(where), WithStopConditions(StepCountIs(4)));
  Recorder rec;
  auto result = agent.Stream(base::Ctx::Background(), rec.Call());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->steps.size(), 4u);
  EXPECT_EQ(seen_here, (std::vector<int>{1, 2, 3, 4}));
}

TEST(AgentStreamTest, FailedStepsReportAndKeepNothing) {
  struct Case {
    std::string name{};
    StreamScript script{};
    // Lets a case replace a callback after the recorder's have been set; null leaves them as they
    // are.
    std::function<void(AgentStreamCall&)> adjust;
    std::string want{};
  };
  // Covers the places a step can fail: an error part with or without an error in it, the start of
  // the stream, and a callback. An error part without an error gets a fixed message, so the caller
  // still has something to report.
  std::vector<Case> cases = {
      {"error part without an error",
       {.steps = {Step(TextStart("t")), Step(StreamPart{.type = std::string(kStreamError)})}},
       nullptr,
       "unknown stream error"},
      {"error part", {.steps = {Step(testing::ErrorPart(base::Error("boom")))}}, nullptr, "boom"},
      {"start failure", {.start_error = base::Error("no route")}, nullptr, "no route"},
      {"callback error",
       {.steps = {Step(TextStart("t")), Step(TextDelta("t", "x"))}},
       [](AgentStreamCall& c) {
         c.on_text_delta = [](const std::string&, const std::string&) { return base::Status(base::Fail("page gone")); };
       },
       "page gone"},
  };
  for (auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>();
    model->AddStream(c.script);
    Agent agent = NewAgent(model);
    Recorder rec;
    AgentStreamCall call = rec.Call();
    if (c.adjust) c.adjust(call);
    auto result = agent.Stream(base::Ctx::Background(), call);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.want) << c.name;
    // The error is the last event, so neither on_finish nor on_agent_finish follows a failed step.
    EXPECT_EQ(rec.Events().back(), "error " + c.want) << c.name;
    EXPECT_EQ(rec.Count("step_finish"), 0) << c.name;
  }
}

// The first call is accepted and starts; the second callback fails. The step must cancel the
// running tool, wait for it to return and only then report the error, since the tool's handler
// uses variables that live in this test's frame.
TEST(AgentStreamTest, ToolCallCallbackErrorCancelsTheRunningToolAndDropsTheRest) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c1", "slow", "{}"), ToolCallStreamPart("c2", "slow", "{}")}));
  Gate started;
  std::atomic<int> finished{0};
  std::atomic<bool> saw_cancel{false};
  auto slow = std::make_shared<FakeTool>("slow", [&](const base::Ctx& ctx, const ToolCall&) {
    started.Open();
    // Blocks until the tool's context ends. If the step waited for its tools without cancelling
    // them, the test would hang here.
    ctx.Wait();
    saw_cancel = ctx.err().has_value();
    ++finished;
    return base::Result<ToolResponse>(NewTextResponse("late"));
  });
  Agent agent = NewAgent(model, WithTools(slow), WithMaxRetries(0));
  Recorder rec;
  AgentStreamCall call = rec.Call();
  // A plain int is enough, because on_tool_call fires on the thread that called Stream.
  int seen = 0;
  call.on_tool_call = [&](const ToolCallContent&) {
    // Both returns are wrapped in base::Status so that the lambda has a single deduced return
    // type.
    if (++seen < 2) return base::Status(base::Ok());
    (void)started.Wait(base::Ctx::Background());
    return base::Status(base::Fail("refused"));
  };
  auto result = agent.Stream(base::Ctx::Background(), call);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refused");
  EXPECT_EQ(finished.load(), 1);  // the run waited for the first tool, which was told to stop
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(slow->runs(), 1);  // the second was never queued
  EXPECT_EQ(rec.Events().back(), "error refused");
}

// The time seam of the retry: waits nothing, so retried steps run at once.
class NoWait : public base::TimeSource {
 public:
  base::WallTime Now() const override { return base::WallTime(std::chrono::seconds(1'700'000'000)); }
  // Skips the wait but still reports the context's state, so a retry under a cancelled context
  // stops as it would in a real sleep.
  base::Status Sleep(const base::Ctx& ctx, base::Duration) const override { return ctx.Check(); }
};

// An error that makes a step worth retrying. Its title and message are joined as "too many
// requests: slow down" in the text of the final retry error.
base::Error Status429() {
  return ProviderError{.message = "slow down", .title = "too many requests", .status_code = 429}.ToError();
}

TEST(AgentStreamTest, RetriedStepRepeatsItsCallbacksAndCountsOnce) {
  auto model = std::make_shared<ScriptedModel>();
  // Fails only after a start and a delta have gone out, so the test sees what happens to callbacks
  // that cannot be taken back.
  StreamScript fails_after_text{.steps = {Step(TextStart("t")), Step(TextDelta("t", "a")), Step(testing::ErrorPart(Status429()))}};
  // Two failures and a success use up exactly the default of two retries; a third failure would
  // have ended the run.
  model->AddStream(fails_after_text).AddStream(fails_after_text).AddStream(TextAnswer({"a"}, {.input_tokens = 3}));
  // The agent's settings hold a bare pointer to the time source, so it must outlive the runs that
  // use it.
  NoWait time;
  int retries = 0;
  Agent agent = NewAgent(model, WithTimeSource(&time));
  Recorder rec;
  AgentStreamCall call = rec.Call();
  call.on_retry = [&](const ProviderError& e, base::Duration) {
    EXPECT_EQ(e.status_code, 429);
    ++retries;
  };
  auto result = agent.Stream(base::Ctx::Background(), call);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(retries, 2);
  // The delta is delivered once per attempt, so a caller who shows text as it comes has to expect
  // repeats. on_step_start stands outside the attempts and fires once, and only the attempt that
  // succeeded becomes a step.
  EXPECT_EQ(rec.Count("text a"), 3);
  EXPECT_EQ(rec.Count("step_start"), 1);
  EXPECT_EQ(result->steps.size(), 1u);
  EXPECT_EQ(result->total_usage.input_tokens, 3);
}

TEST(AgentStreamTest, ParallelToolsRunFiveAtATimeAndResultsComeInFinishingOrder) {
  // Seven calls to a parallel tool: never more than five at once, all seven answered.
  auto model = std::make_shared<ScriptedModel>();
  std::vector<StreamPart> calls;
  for (int i = 0; i < 7; ++i) calls.push_back(ToolCallStreamPart("p" + std::to_string(i), "fetch", "{}"));
  model->AddStream(ToolCallsAnswer(calls, kFinishStop));
  Gate five_running;
  std::atomic<int> started{0};
  auto fetch = std::make_shared<FakeTool>(
      "fetch",
      [&](const base::Ctx& ctx, const ToolCall&) -> base::Result<ToolResponse> {
        // The increment is atomic, so exactly one call sees 5 and opens the gate. The first four
        // block until then: with fewer than five running at once, the gate would stay shut and the
        // test would hang.
        if (++started == 5) five_running.Open();
        PELTO_TRY(five_running.Wait(ctx));
        return base::Result<ToolResponse>(NewTextResponse("page"));
      },
      std::nullopt, true);
  auto result = NewAgent(model, WithTools(fetch)).Stream(base::Ctx::Background(), {.prompt = "go"});
  ASSERT_TRUE(result) << result.error().message();
  // Five calls must have overlapped for the gate to open, so this check guards the upper bound: a
  // sixth running beside them would raise the maximum.
  EXPECT_EQ(fetch->max_running(), 5);
  EXPECT_EQ(ToolResults(result->steps[0].content).size(), 7u);

  // A slow parallel tool called first does not hold up a quick sequential one.
  auto model2 = std::make_shared<ScriptedModel>();
  model2->AddStream(ToolCallsAnswer({ToolCallStreamPart("a", "slow", "{}"), ToolCallStreamPart("b", "quick", "{}")}, kFinishStop));
  Gate quick_done;
  auto slow = std::make_shared<FakeTool>(
      "slow",
      [&](const base::Ctx& ctx, const ToolCall&) -> base::Result<ToolResponse> {
        // "slow" cannot finish before "quick" has reported. If the sequential tool had to wait for
        // the parallel one called before it, neither would get any further.
        PELTO_TRY(quick_done.Wait(ctx));
        // The quick result is announced just before it is stored; this margin lets the
        // store happen first even on a loaded machine under a sanitizer.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return base::Result<ToolResponse>(NewTextResponse("slow"));
      },
      std::nullopt, true);
  auto quick = std::make_shared<FakeTool>(
      "quick", [&](const base::Ctx&, const ToolCall&) { return base::Result<ToolResponse>(NewTextResponse("quick")); });
  auto result2 = NewAgent(model2, WithTools(slow, quick))
                     .Stream(base::Ctx::Background(),
                             {.prompt = "go", .on_tool_result = [&](const ToolResultContent& r) {
                                // Runs on the tool's thread rather than the test's; the gate does
                                // its own locking, so it may be opened from there.
                                if (r.tool_name == "quick") quick_done.Open();
                                return base::Ok();
                              }});
  ASSERT_TRUE(result2) << result2.error().message();
  // Results stand in the order the tools finished, not the order of the calls; the tool message
  // below keeps that same order, with id "b" first.
  EXPECT_EQ(ResultTexts(result2->steps[0].content), (std::vector<std::string>{"quick", "slow"}));
  const Message& tool_message = result2->steps[0].messages.back();
  EXPECT_EQ(AsMessagePart<ToolResultPart>(tool_message.content[0])->tool_call_id, "b");
}

TEST(AgentStreamTest, TenWaitingCallsHoldUpTheStream) {
  auto model = std::make_shared<ScriptedModel>();
  std::vector<StreamPart> calls;
  // Thirteen calls are one more than can get as far as the callback while the tool is held: one
  // running, ten queued, and a twelfth already announced but waiting for room.
  for (int i = 0; i < 13; ++i) calls.push_back(ToolCallStreamPart("c" + std::to_string(i), "busy", "{}"));
  model->AddStream(ToolCallsAnswer(calls, kFinishStop));
  Gate release;
  std::atomic<int> started{0};
  auto busy = std::make_shared<FakeTool>("busy", [&](const base::Ctx& ctx, const ToolCall&) -> base::Result<ToolResponse> {
    ++started;
    PELTO_TRY(release.Wait(ctx));
    return base::Result<ToolResponse>(NewTextResponse("ok"));
  });
  // Counts announcements. on_tool_call fires before the call is queued, which is why it reaches 12
  // while only 11 calls have been taken.
  std::atomic<int> handed{0};
  AgentStreamCall call{.prompt = "go", .on_tool_call = [&](const ToolCallContent&) {
                         ++handed;
                         return base::Ok();
                       }};
  std::optional<base::Result<AgentResult>> result;
  // Stream blocks until its tools finish, so it needs a thread of its own while this one watches
  // the counters and opens the gate.
  std::thread run([&] { result = NewAgent(model, WithTools(busy)).Stream(base::Ctx::Background(), call); });
  // One call runs, ten wait in the queue, the twelfth cannot be handed over.
  while (handed.load() < 12 || started.load() < 1) std::this_thread::yield();
  // The loop above has already seen twelve; the pause gives a wrongly admitted thirteenth call
  // time to show up.
  std::this_thread::sleep_for(50ms);
  // EXPECT rather than ASSERT: an early return here would leave the tools blocked and destroy a
  // joinable thread, which ends the whole test program.
  EXPECT_EQ(handed.load(), 12);
  release.Open();
  run.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(ToolResults((*result)->steps[0].content).size(), 13u);
}

TEST(AgentStreamTest, OnlyOfferedToolsRunAndNamesakesResolveToTheLaterTool) {
  // The earlier namesake requires a parameter that the call does not send, so resolving to it
  // would show up as a validation error as well as by the wrong answer.
  auto first = std::make_shared<FakeTool>("dup", [](const base::Ctx&, const ToolCall&) {
    return base::Result<ToolResponse>(NewTextResponse("first"));
  }, std::vector<std::string>{"needed_by_first"});
  auto second = std::make_shared<FakeTool>("dup", [](const base::Ctx&, const ToolCall&) {
    return base::Result<ToolResponse>(NewTextResponse("second"));
  });
  auto hidden = EchoTool("hidden");
  auto model = std::make_shared<ScriptedModel>();
  model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c1", "dup", "{}"), ToolCallStreamPart("c2", "hidden", "{}")}, kFinishStop));
  Agent agent = NewAgent(model, WithTools(first, second, hidden));
  // "hidden" belongs to the agent but is not active in this call, so a model that asks for it
  // anyway gets "tool not found" and the tool does not run.
  auto result = agent.Stream(base::Ctx::Background(), {.prompt = "go", .active_tools = {"dup"}});
  ASSERT_TRUE(result) << result.error().message();
  std::vector<std::string> got = ResultTexts(result->steps[0].content);
  // Sorted because the order in which the two results are stored is not what this test is about.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"error: tool not found: hidden", "second"}));
  EXPECT_EQ(hidden->runs(), 0);
  EXPECT_EQ(first->runs(), 0);
  ASSERT_EQ(model->Calls()[0].tools.size(), 2u);  // both namesakes are offered
}

TEST(AgentStreamTest, InvalidCallsAreRepairedOrAnsweredWithTheirError) {
  auto search = EchoTool("search", std::vector<std::string>{"query"});
  auto model = std::make_shared<ScriptedModel>();
  // Two different faults: the first call has the wrong case in its name, which the repair mends;
  // the second lacks "query", and the repair refuses it. Both go through the repair function, so
  // it is asked twice, but only the mended call runs.
  model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c1", "Search", R"({"query":"x"})"),
                                    ToolCallStreamPart("c2", "search", R"({})")}));
  model->AddStream(TextAnswer({"done"}));
  int repairs = 0;
  Agent agent = NewAgent(model, WithSystemPrompt("sys"), WithTools(search),
                         WithRepairToolCall([&](const base::Ctx&, const ToolCallRepairOptions& o)
                                                -> base::Result<std::optional<ToolCallContent>> {
                           ++repairs;
                           ToolCallContent c = o.original_tool_call;
                           if (c.tool_name != "Search") return base::Fail("cannot help");
                           c.tool_name = "search";
                           return c;
                         }));
  auto result = agent.Stream(base::Ctx::Background(), {.prompt = "go"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(repairs, 2);
  EXPECT_EQ(search->runs(), 1);
  std::vector<std::string> got = ResultTexts(result->steps[0].content);
  // The order of the answered and the mended call is left open; only the two texts count.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"error: missing required parameter: query", "search:{\"query\":\"x\"}"}));
  // The model sees the error as the result of its call.
  const Message tool_message = model->Calls()[1].prompt.back();
  EXPECT_EQ(tool_message.role, kRoleTool);
  EXPECT_EQ(tool_message.content.size(), 2u);
}

TEST(AgentStreamTest, RunErrorFailsTheStepAfterEveryToolHasFinished) {
  auto model = std::make_shared<ScriptedModel>();
  // The failing tool comes first, so the other two must still run after it. The finish reason asks
  // for another step, but none is scripted, since the run has to end with this one.
  model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c1", "hard", "{}"), ToolCallStreamPart("c2", "soft", "{}"),
                                    ToolCallStreamPart("c3", "echo", "{}")}));
  auto hard = std::make_shared<FakeTool>(
      "hard", [](const base::Ctx&, const ToolCall&) -> base::Result<ToolResponse> { return base::Fail("disk gone"); });
  auto soft = std::make_shared<FakeTool>(
      "soft", [](const base::Ctx&, const ToolCall&) { return base::Result<ToolResponse>(NewTextErrorResponse("no")); });
  auto echo = EchoTool("echo");
  Recorder rec;
  auto result = NewAgent(model, WithTools(hard, soft, echo), WithMaxRetries(0)).Stream(base::Ctx::Background(), rec.Call());
  ASSERT_FALSE(result);
  // Only the failed Run becomes the step's error. The error response from "soft" is a normal
  // result and must not be the one returned.
  EXPECT_EQ(result.error().message(), "disk gone");
  EXPECT_EQ(echo->runs(), 1);
  // All three calls are reported, the failed one included, before the error ends the run.
  EXPECT_EQ(rec.Count("tool_result"), 3);
  EXPECT_EQ(rec.Events().back(), "error disk gone");
}

// A tool that throws fails its call as a failed Run does, on the run's worker and on a
// parallel task alike: the step ends with the error once the other tools are done,
// instead of waiting for a worker the exception took down.
TEST(AgentStreamTest, ToolThatThrowsFailsTheStepLikeAFailedRun) {
  // The same calls with the throwing tool on the run's worker and then as a parallel task, since
  // the exception has to be caught in both places. An exception that leaves a thread's function
  // ends the program.
  for (bool parallel : {false, true}) {
    auto model = std::make_shared<ScriptedModel>();
    model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c1", "thrower", "{}"), ToolCallStreamPart("c2", "echo", "{}")}));
    auto thrower = std::make_shared<FakeTool>(
        "thrower",
        [](const base::Ctx&, const ToolCall&) -> base::Result<ToolResponse> { throw std::runtime_error("boom"); },
        std::nullopt, parallel);
    auto echo = EchoTool("echo");
    Recorder rec;
    auto result = NewAgent(model, WithTools(thrower, echo), WithMaxRetries(0)).Stream(base::Ctx::Background(), rec.Call());
    ASSERT_FALSE(result) << parallel;
    // The message is built from the tool's name and the exception's what(), and the same text
    // serves as the tool's result and as the step's error.
    EXPECT_EQ(result.error().message(), "tool thrower threw: boom") << parallel;
    EXPECT_EQ(echo->runs(), 1) << parallel;
    EXPECT_EQ(rec.Count("tool_result error: tool thrower threw: boom"), 1) << parallel;
    EXPECT_EQ(rec.Events().back(), "error tool thrower threw: boom") << parallel;
  }
}

// An attempt that fails while a call runs and another waits: the running call is told
// to stop, the waiting one never runs, and the retried attempt's calls run on the same
// worker with nothing of the first attempt left in its way.
TEST(AgentStreamTest, RetriedAttemptRunsItsOwnCallsAfterTheAbortedOnesAreDropped) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddStream({.steps = {Step(ToolCallStreamPart("c1", "slow", "{}")), Step(ToolCallStreamPart("c2", "slow", "{}")),
                              Step(testing::ErrorPart(Status429()))}});
  model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c3", "echo", "{}")}, kFinishStop));
  Gate started;
  std::atomic<bool> saw_cancel{false};
  auto slow = std::make_shared<FakeTool>("slow", [&](const base::Ctx& ctx, const ToolCall&) {
    started.Open();
    // Returns only when the failed attempt's context is cancelled, so the retry can begin only if
    // that attempt told its tool to stop.
    ctx.Wait();
    saw_cancel = true;
    return base::Result<ToolResponse>(NewTextResponse("late"));
  });
  auto echo = EchoTool("echo");
  NoWait time;
  AgentStreamCall call{.prompt = "go"};
  // The error part waits until the first call has started, so that it is cut mid-run.
  call.on_tool_call = [&](const ToolCallContent& c) {
    // The callback holds back the stream on the second call until the first is running, so the
    // error part that follows finds one call in progress and one not yet run.
    if (c.tool_call_id == "c2") (void)started.Wait(base::Ctx::Background());
    return base::Ok();
  };
  auto result = NewAgent(model, WithTools(slow, echo), WithTimeSource(&time)).Stream(base::Ctx::Background(), call);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(slow->runs(), 1);
  EXPECT_EQ(echo->runs(), 1);
  ASSERT_EQ(result->steps.size(), 1u);
  // Only the second attempt's result is kept; the "late" answer of the cancelled tool must not
  // reach the step.
  EXPECT_EQ(ResultTexts(result->steps[0].content), (std::vector<std::string>{"echo:{}"}));
}

TEST(AgentStreamTest, CancelMidStepStopsToolsAndStoresNothing) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddStream(ToolCallsAnswer({ToolCallStreamPart("c1", "wait", "{}"), ToolCallStreamPart("c2", "wait", "{}")}));
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  Gate started;
  auto wait = std::make_shared<FakeTool>("wait", [&](const base::Ctx& tool_ctx, const ToolCall&) -> base::Result<ToolResponse> {
    // Tells the cancelling thread that the tool is running, so the cancel lands in the middle of
    // the step and not before it.
    started.Open();
    tool_ctx.Wait();
    // A tool that answers normally after a cancel must not make the step look finished.
    return NewTextResponse("stopped early");
  });
  // Stream occupies the test's own thread, so the cancel has to come from another one.
  std::thread canceller([&, cancel = cancel] {
    (void)started.Wait(base::Ctx::Background());
    cancel();
  });
  Recorder rec;
  auto result = NewAgent(model, WithTools(wait)).Stream(ctx, rec.Call());
  canceller.join();
  ASSERT_FALSE(result);
  // The run returns the context's own error, not the tool's answer or an error made up for the
  // step, so callers can recognise a cancelled run by its kind.
  EXPECT_TRUE(result.error().Is(base::kErrCanceled));
  EXPECT_EQ(wait->runs(), 1);  // the queued second call was dropped
  EXPECT_EQ(rec.Count("step_finish"), 0);
  EXPECT_EQ(rec.Events().back(), "error context canceled");
}

TEST(AgentStreamTest, StepHookOverridesTheStep) {
  auto first = std::make_shared<ScriptedModel>("a", "first");
  auto second = std::make_shared<ScriptedModel>("b", "second");
  first->AddStream(ToolCallsAnswer({ToolCallStreamPart("c1", "echo", "{}")}));
  second->AddStream(TextAnswer({"from second"}));
  std::vector<int> hook_steps;
  Agent agent = NewAgent(first, WithTools(EchoTool("echo")),
                         WithPrepareStep([&](const base::Ctx& ctx, const PrepareStepFunctionOptions& o)
                                             -> base::Result<std::pair<base::Ctx, PrepareStepResult>> {
                           hook_steps.push_back(o.step_number);
                           PrepareStepResult r;
                           // Step 0 gets an empty result and must run unchanged with the first
                           // model and its tool. From step 1 the hook swaps the model, adds a
                           // system prompt and withdraws the tools.
                           if (o.step_number == 1) {
                             r.model = second;
                             r.system = "now brief";
                             r.disable_all_tools = true;
                           }
                           // Hands back the context it was given, since the returned one replaces
                           // the run's for this step and those after it.
                           return std::pair{ctx, r};
                         }));
  auto result = agent.Stream(base::Ctx::Background(), {.prompt = "question"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(hook_steps, (std::vector<int>{0, 1}));
  std::vector<Call> second_calls = second->Calls();
  ASSERT_EQ(second_calls.size(), 1u);
  const Call& call = second_calls[0];
  EXPECT_TRUE(call.tools.empty());
  // The agent had no system prompt: the hook's one goes first and the user's message stays.
  ASSERT_EQ(call.prompt.size(), 4u);
  EXPECT_EQ(GetMessageText(call.prompt[0]), "now brief");
  EXPECT_EQ(GetMessageText(call.prompt[1]), "question");

  Recorder rec;
  Agent failing = NewAgent(first, WithPrepareStep([](const base::Ctx&, const PrepareStepFunctionOptions&)
                                                       -> base::Result<std::pair<base::Ctx, PrepareStepResult>> {
                             return base::Fail("hook broke");
                           }));
  // The hook runs before the model is called, so `first` needs no further script for this run.
  auto failed = failing.Stream(base::Ctx::Background(), rec.Call());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "hook broke");
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"agent_start"}));  // no OnError for the hook's failure
}

// The prompt is checked before on_agent_start, so no event at all is recorded and the model is not
// called. A failing hook, in contrast, comes after that first event.
TEST(AgentStreamTest, EmptyPromptFailsBeforeAnyCallback) {
  auto model = std::make_shared<ScriptedModel>();
  Recorder rec;
  auto result = NewAgent(model).Stream(base::Ctx::Background(), rec.Call(""));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid argument: prompt can't be empty");
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_TRUE(model->Calls().empty());
}

// --- non-streamed runs ---

Response ToolCallsResponse(std::vector<ToolCallContent> calls, Usage usage = {}) {
  Response r{.finish_reason = std::string(kFinishToolCalls), .usage = usage};
  for (auto& c : calls) r.content.emplace_back(std::move(c));
  return r;
}

// Without streaming, tools run one after another, so results are compared unsorted and must follow
// the order of the calls.
TEST(AgentGenerateTest, RunsToolsInCallOrderAndFeedsThemBack) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddResponse(ToolCallsResponse({{.tool_call_id = "c1", .tool_name = "echo", .input = R"({"n":1})"},
                                        {.tool_call_id = "c2", .tool_name = "echo", .input = R"({"n":2})"}},
                                       {.input_tokens = 10}));
  model->AddResponse(Response{.content = {TextContent{.text = "done"}},
                              .finish_reason = std::string(kFinishStop),
                              .usage = {.input_tokens = 20}});
  auto result = NewAgent(model, WithTools(EchoTool("echo"))).Generate(base::Ctx::Background(), {.prompt = "go"});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->steps.size(), 2u);
  EXPECT_EQ(ResultTexts(result->steps[0].content), (std::vector<std::string>{"echo:{\"n\":1}", "echo:{\"n\":2}"}));
  EXPECT_EQ(Text(result->response.content), "done");
  EXPECT_EQ(result->total_usage.input_tokens, 30);
  const Prompt p = model->Calls()[1].prompt;
  // There is no system prompt, so the second call sends the user's message, one assistant message
  // with both calls and one tool message with both results.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1].content.size(), 2u);
  EXPECT_EQ(AsMessagePart<ToolResultPart>(p[2].content[1])->tool_call_id, "c2");
}

TEST(AgentGenerateTest, Failures) {
  NoWait time;
  base::Error server = ProviderError{.message = "broken", .status_code = 500}.ToError();
  auto hard = std::make_shared<FakeTool>(
      "hard", [](const base::Ctx&, const ToolCall&) -> base::Result<ToolResponse> { return base::Fail("disk gone"); });
  struct Case {
    std::string name{};
    // Results rather than plain responses, so a script can make a model call fail.
    std::vector<base::Result<Response>> responses{};
    std::string want{};
    size_t want_calls{};
  };
  // The number of model calls shows what is retried: a plain status 500 error is returned as it is
  // after one call, while 429 uses the first call and both default retries. The tool case shows
  // that a failed Run does not cause the model to be asked again.
  const std::vector<Case> cases = {
      {"status 500 at once", {base::Fail(server)}, "broken", 1},
      {"429 three times", {base::Fail(Status429()), base::Fail(Status429()), base::Fail(Status429())},
       "retry error: too many requests: slow down", 3},
      {"a tool's Run error", {ToolCallsResponse({{.tool_call_id = "c", .tool_name = "hard", .input = "{}"}})},
       "disk gone", 1},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>();
    for (const auto& r : c.responses) model->AddResponse(r);
    auto result = NewAgent(model, WithTools(hard), WithTimeSource(&time)).Generate(base::Ctx::Background(), {.prompt = "go"});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.want) << c.name;
    EXPECT_EQ(model->Calls().size(), c.want_calls) << c.name;
    // Only this case runs out of retries, so only here is the error a RetryError, which keeps the
    // failure of each of the three attempts.
    if (c.name == "429 three times") {
      ASSERT_NE(result.error().As<RetryError>(), nullptr);
      EXPECT_EQ(result.error().As<RetryError>()->errors.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace pelto::orvane
