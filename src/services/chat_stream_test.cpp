/*
 * Drives ChatStream through its callbacks by hand and compares what comes out: the JSON events
 * that reach a recording sink, the Outcome() snapshot and the log lines. The fixture owns the sink
 * and a stepping clock, and streams hold raw pointers to both, so a test that replaces the sink
 * does so before it builds the next stream. Streams are fed deltas, tool calls and tool results in
 * a chosen order, because pairing a result with its call depends on which calls are already known
 * and still open. The last test reports results from several threads at once.
 */
#include "services/chat_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testkit/recording_sink.h"
#include "testkit/capture_sink.h"

namespace pelto::services {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testkit::RecordingSink;

// A fixed start makes durations exact numbers: the stream measures from here and the clock below
// counts from here.
constexpr auto kStart = base::WallTime(std::chrono::milliseconds(1'700'000'000'000));

// A clock that moves forward by a set step each time it is read.
class SteppingTime final : public base::TimeSource {
 public:
  explicit SteppingTime(std::int64_t step_ms) : step_ms_(step_ms) {}
  // The pre-increment makes the first read one step after kStart, not kStart itself. With a step
  // of 7 the reads fall 7, 14 and 21 ms after the start, so a measured time also tells how many
  // reads came before it.
  base::WallTime Now() const override { return kStart + std::chrono::milliseconds(step_ms_ * ++reads_); }
  // Returns at once and leaves the clock alone; only Now() moves time.
  base::Status Sleep(const base::Ctx&, base::Duration) const override { return base::Ok(); }

 private:
  const std::int64_t step_ms_;
  // Mutable because Now() is const, and atomic because a stream shared by threads may read the
  // clock from more than one of them.
  mutable std::atomic<std::int64_t> reads_{0};
};

// The request's message id and the assistant message id differ here, so that the expected strings
// show which one is used: events carry "req-msg", while tool ids are built from "am".
class ChatStreamTest : public ::testing::Test {
 protected:
  // The stream is bound to the sink held at this moment. Replacing sink_ while the stream is still
  // in use would leave it with a dangling pointer.
  ChatStream NewStream(std::string message_id = "req-msg") {
    return ChatStream({.events = sink_.get(),
                       .session_id = "s1",
                       .message_id = std::move(message_id),
                       .assistant_message_id = "am",
                       .start = kStart,
                       .time = &time_});
  }
  // Also checks the name of each event, so tests that read payloads pin the channel name too.
  // EXPECT is used because a fatal ASSERT only compiles in functions that return void.
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    for (const auto& e : sink_->Events()) {
      EXPECT_EQ(e.name, "chat:stream");
      out.push_back(e.payload);
    }
    return out;
  }
  // The "content" of every chunk event, in order.
  std::vector<std::string> ChunkContents() {
    std::vector<std::string> out;
    for (const auto& p : Payloads()) {
      auto j = base::ParseJson(p);
      EXPECT_TRUE(j);
      if ((*j)["type"] == "chunk") out.push_back((*j)["content"].get<std::string>());
    }
    return out;
  }

  // Held by pointer so that a table-driven test can swap in an empty sink for each case.
  std::unique_ptr<RecordingSink> sink_ = std::make_unique<RecordingSink>();
  // The 7 ms step is where the expected time to first token of 7 comes from.
  SteppingTime time_{7};
};

orvane::ToolCallContent Call(std::string id, std::string name, std::string input) {
  return {.tool_call_id = std::move(id), .tool_name = std::move(name), .input = std::move(input)};
}
// Wraps the text in the text alternative of the output variant, the one whose content can also
// become pluginState when it parses as JSON.
orvane::ToolResultContent TextResult(std::string id, std::string name, std::string text) {
  return {.tool_call_id = std::move(id),
          .tool_name = std::move(name),
          .result = orvane::ToolResultOutputContent(orvane::ToolResultOutputContentText{.text = std::move(text)})};
}

// A chunk event carries the whole visible text so far, not just the new delta: "Hel" and "lo" give
// "Hel" and then "Hello". A page can therefore replace what it shows instead of appending.
TEST_F(ChatStreamTest, ChunksCarryTheVisibleTextSoFar) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    // The chunk contents in sending order. There can be fewer than there are deltas, since hidden
    // or held-back text sends nothing.
    std::vector<std::string> chunks;
    std::string text;  // the streamed text at the end
  };
  // Tags are handled per delta. In the second case " there " and " after" share a delta with a tag
  // and vanish with it, leaving "Hi end". In the split think case "</thi" is shown because it
  // isn't a tag yet; "nk>" completes the tag and leaves nothing to show, so the next chunk is just
  // "X". Chunks are trimmed while the final text is not, which is why a lone space after "X" sends
  // "X" a second time.
  const std::vector<Case> cases = {
      {"plain text grows", {"Hel", "lo", " world"}, {"Hel", "Hello", "Hello world"}, "Hello world"},
      {"text before a tool call is dropped with the tag",
       {"Hi", " there <tool_call>{", "\"name\":1}", "</tool_call> after", " end"},
       {"Hi", "Hi end"},
       "Hi end"},
      {"an unclosed tool call hides the rest", {"A", "<tool_call>", "B", "C"}, {"A"}, "A"},
      {"a leading think close is not shown", {"</think>", "\n\nAnswer", " here"}, {"Answer", "Answer here"},
       "</think>\n\nAnswer here"},
      {"the think close arrives in pieces", {"</thi", "nk>", "X"}, {"</thi", "X"}, "</think>X"},
      {"an open artifact holds chunks back",
       {"Intro ", "<tolvArtifact id=1>", "body", "</tolvArtifact>", " tail"},
       {"Intro", "Intro <tolvArtifact id=1>body</tolvArtifact>", "Intro <tolvArtifact id=1>body</tolvArtifact> tail"},
       "Intro <tolvArtifact id=1>body</tolvArtifact> tail"},
      {"artifact tags split over deltas", {"a<tolv", "Artifact>", "x</tolv", "Artifact>"},
       {"a<tolv", "a<tolvArtifact>x</tolvArtifact>"}, "a<tolvArtifact>x</tolvArtifact>"},
      {"a second artifact opens again", {"<tolvArtifact>1</tolvArtifact>", "<tolvArtifact>2"},
       {"<tolvArtifact>1</tolvArtifact>"}, "<tolvArtifact>1</tolvArtifact><tolvArtifact>2"},
      {"white space only sends nothing until text", {"  ", "\n", "\tX ", " ", "Y\n"}, {"X", "X", "X  Y"},
       "  \n\tX  Y\n"},
      {"empty deltas send nothing", {"", "a", ""}, {"a", "a"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new sink must be in place before NewStream() takes its pointer, and it keeps the events
    // of earlier cases out of this one.
    sink_ = std::make_unique<RecordingSink>();
    auto stream = NewStream();
    for (const auto& d : c.deltas) ASSERT_TRUE(stream.OnTextDelta("t", d));
    EXPECT_EQ(ChunkContents(), c.chunks);
    // The untrimmed text keeps what chunks leave out, such as a leading "</think>" and outer white
    // space, but not tool call markup.
    EXPECT_EQ(stream.Outcome().text, c.text);
  }
}

TEST_F(ChatStreamTest, TimeToFirstTokenIsSetByTheFirstDeltaEvenAHiddenOne) {
  auto stream = NewStream();
  ASSERT_TRUE(stream.OnTextDelta("t", ""));  // no clock read for an empty delta
  ASSERT_TRUE(stream.OnTextDelta("t", "<tool_call>"));
  ASSERT_TRUE(stream.OnTextDelta("t", "</tool_call>"));
  ASSERT_TRUE(stream.OnTextDelta("t", "text"));
  // A value taken again on a later read would be 14 or more, so 7 also shows that later deltas
  // don't overwrite it.
  EXPECT_EQ(stream.Outcome().ttft, 7);  // the first read of the clock, 7 ms after the start
  EXPECT_THAT(ChunkContents(), ElementsAre("text"));
}

// Payloads are compared as strings, not as parsed JSON, so that key order, escaping and left-out
// fields are pinned as well.
TEST_F(ChatStreamTest, EachEventTypeHasItsExactText) {
  auto stream = NewStream();
  stream.Send({.Type = "start", .TopicID = "t1"});
  // The outer spaces are trimmed in the event, which carries "Hi".
  ASSERT_TRUE(stream.OnTextDelta("t", " Hi "));
  // An empty reasoning text leaves "content" out, so the event holds an empty reasoning object.
  ASSERT_TRUE(stream.OnReasoningStart("r", {.text = ""}));
  ASSERT_TRUE(stream.OnReasoningDelta("r", "think"));
  // Reasoning deltas add up as text does: the second event carries "thinking", not "ing".
  ASSERT_TRUE(stream.OnReasoningDelta("r", "ing"));
  // The end event carries the text handed to it, "done", rather than the text gathered from the
  // deltas.
  ASSERT_TRUE(stream.OnReasoningEnd("r", {.text = "done"}));
  // The model's own id "c1" doesn't reach the page. The first call becomes "am_tool_0", from the
  // assistant message id and the call's index, and the calculator tool is reported with the
  // apiName "calculate".
  ASSERT_TRUE(stream.OnToolCall(Call("c1", "calculator", R"({"expression":"2+2"})")));
  // The result repeats its call's id and arguments. Call ids count from 0 and result message ids
  // from 1, hence "am_tool_0" beside "tool_msg_am_1". The text "4" is valid JSON, so pluginState
  // is the number 4.
  ASSERT_TRUE(stream.OnToolResult(TextResult("c1", "calculator", "4")));
  // Feeding the tools back from Outcome() shows that the stored payload equals the one in the
  // tool_call event. The second file chunk has no similarity and loses that key, while its empty
  // strings stay in as "".
  stream.Send({.Type = "complete",
               .TopicID = "t1",
               .Content = "Hi",
               .Reasoning = ModelReasoning{.Content = "thinking", .Duration = 1200},
               .Tools = stream.Outcome().tool_payloads,
               .ChunksList = {ChatFileChunk{.FileID = "f1", .Filename = "a.txt", .ID = "c", .Similarity = 0.5,
                                            .Text = "x"},
                              ChatFileChunk{.FileID = "f2", .ID = "d", .Text = "y"}},
               .Usage = ModelUsage{.TotalInputTokens = 10, .TotalOutputTokens = 5, .TotalTokens = 15},
               .Performance = ModelPerformance{.TPS = 2.5, .TTFT = 7, .Duration = 2000, .Latency = 2000}});
  EXPECT_THAT(
      Payloads(),
      ElementsAre(
          R"({"type":"start","session_id":"s1","message_id":"req-msg","topic_id":"t1"})",
          R"({"type":"chunk","session_id":"s1","message_id":"req-msg","content":"Hi"})",
          R"({"type":"reasoning_start","session_id":"s1","message_id":"req-msg","reasoning":{}})",
          R"({"type":"reasoning","session_id":"s1","message_id":"req-msg","reasoning":{"content":"think"}})",
          R"({"type":"reasoning","session_id":"s1","message_id":"req-msg","reasoning":{"content":"thinking"}})",
          R"({"type":"reasoning_end","session_id":"s1","message_id":"req-msg","reasoning":{"content":"done"}})",
          R"({"type":"tool_call","session_id":"s1","message_id":"req-msg","tools":[{"apiName":"calculate","arguments":"{\"expression\":\"2+2\"}","id":"am_tool_0","identifier":"calculator","type":"builtin"}]})",
          R"({"type":"tool_result","session_id":"s1","message_id":"req-msg","content":"4","tool_call_id":"am_tool_0","tool_msg_id":"tool_msg_am_1","plugin":{"apiName":"calculate","arguments":"{\"expression\":\"2+2\"}","identifier":"calculator","type":"builtin"},"pluginState":4})",
          R"({"type":"complete","session_id":"s1","message_id":"req-msg","topic_id":"t1","content":"Hi","reasoning":{"content":"thinking","duration":1200},"tools":[{"apiName":"calculate","arguments":"{\"expression\":\"2+2\"}","id":"am_tool_0","identifier":"calculator","type":"builtin"}],"chunksList":[{"fileId":"f1","fileType":"","fileUrl":"","filename":"a.txt","id":"c","similarity":0.5,"text":"x"},{"fileId":"f2","fileType":"","fileUrl":"","filename":"","id":"d","text":"y"}],"usage":{"totalInputTokens":10,"totalOutputTokens":5,"totalTokens":15},"performance":{"tps":2.5,"ttft":7,"duration":2000,"latency":2000}})"));
}

TEST_F(ChatStreamTest, FailedCompletionsAndTheEmptyPayload) {
  // An empty message id is still written as "message_id":"", unlike an empty topic id, which is
  // left out.
  auto stream = NewStream("");
  stream.Send({.Type = "complete",
               .Content = "Error: No language model available",
               .Error = ChatMessageError{.Message = "No language model configured. Please configure a provider or "
                                                    "load a local model.",
                                         .Type = std::string(kConfigError)}});
  stream.Send({.Type = "complete",
               .Content = "Error: boom",
               .Error = ChatMessageError{.Message = "boom", .Type = std::string(kLLMError)}});
  // The refusal for a low balance has content but no error object, and its non-ASCII character is
  // written as it is, not as an escape.
  stream.Send({.Type = "complete",
               .Content = "❌ Insufficient balance. Please deposit USDT to continue using AI services."});
  EXPECT_THAT(
      Payloads(),
      ElementsAre(
          R"({"type":"complete","session_id":"s1","message_id":"","content":"Error: No language model available","error":{"message":"No language model configured. Please configure a provider or load a local model.","type":"ConfigError"}})",
          R"({"type":"complete","session_id":"s1","message_id":"","content":"Error: boom","error":{"message":"boom","type":"LLMError"}})",
          R"({"type":"complete","session_id":"s1","message_id":"","content":"❌ Insufficient balance. Please deposit USDT to continue using AI services."})"));
  // The type and the two ids are written even when empty; the other fields are left out.
  EXPECT_EQ(StreamEventJson({}), R"({"type":"","session_id":"","message_id":""})");
  // Every usage counter keeps its place, the cost last; a 32-bit similarity keeps its widened digits.
  EXPECT_EQ(StreamEventJson({.Usage = ModelUsage{.InputCachedTokens = 1, .OutputReasoningTokens = 2, .Cost = 0.25}}),
            R"({"type":"","session_id":"","message_id":"","usage":{"inputCachedTokens":1,"outputReasoningTokens":2,"cost":0.25}})");
  // The chat turn widens its search scores to double in the same way. 0.8f has no exact binary
  // form, so the widened value prints as 0.800000011920929 and not as 0.8.
  EXPECT_EQ(StreamEventJson({.ChunksList = {ChatFileChunk{.Similarity = static_cast<double>(0.8f)}}}),
            R"({"type":"","session_id":"","message_id":"","chunksList":[{"fileId":"","fileType":"","fileUrl":"","filename":"","id":"","similarity":0.800000011920929,"text":""}]})");
}

// The event's content keeps the result text as it came, while pluginState is the parsed value
// written out again, so {"b":1,...} comes back with "a" first. A parsed null is treated like text
// that doesn't parse.
TEST_F(ChatStreamTest, ResultTextsBecomePluginStateOnlyWhenJson) {
  struct Case {
    const char* name;
    orvane::ToolResultOutputContent output;
    std::string content;      // "content" of the event, "" when left out
    std::string state_json;  // "" when "pluginState" is left out
  };
  const std::vector<Case> cases = {
      {"number", orvane::ToolResultOutputContentText{.text = "4"}, "4", "4"},
      {"object with keys sorted", orvane::ToolResultOutputContentText{.text = R"({"b":1,"a":{"d":2,"c":3}})"},
       R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
      {"plain text", orvane::ToolResultOutputContentText{.text = "hello"}, "hello", ""},
      {"null counts as absent", orvane::ToolResultOutputContentText{.text = "null"}, "null", ""},
      {"an error output gives its text",
       orvane::ToolResultOutputContentError{.error = base::Error("tool failed")}, "tool failed", ""},
      {"an error output without an error", orvane::ToolResultOutputContentError{}, "", ""},
      {"media gives nothing", orvane::ToolResultOutputContentMedia{.data = "AAAA", .media_type = "image/png"}, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_unique<RecordingSink>();
    auto stream = NewStream();
    ASSERT_TRUE(stream.OnToolCall(Call("c1", "tolv-web-browsing__search", "{}")));
    ASSERT_TRUE(stream.OnToolResult({.tool_call_id = "c1", .tool_name = "tolv-web-browsing__search",
                                     .result = c.output}));
    // The call was reported first, so the last payload is the tool_result event.
    auto j = base::ParseJson(Payloads().back());
    ASSERT_TRUE(j);
    // The default "" makes a left-out content equal to an empty one.
    EXPECT_EQ(j->value("content", ""), c.content);
    EXPECT_EQ(j->contains("pluginState") ? base::Dump((*j)["pluginState"]) : "", c.state_json);
    // The snapshot needs a name of its own: stored refers into it and would dangle if taken from a
    // temporary.
    const auto out = stream.Outcome();
    const auto& stored = out.tool_results.at(0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content, c.content);
    EXPECT_EQ(stored->state ? base::Dump(*stored->state) : "", c.state_json);
  }
}

// The limit is tested on both sides: 50 bytes are logged whole, 52 are cut to 50 and marked with
// "...". A name without a mapping, like this one, serves as both identifier and apiName.
TEST_F(ChatStreamTest, LongResultsAreLoggedCutAtFiftyBytes) {
  testkit::LogCapture logs;
  auto stream = NewStream();
  const std::string fifty(50, 'x');
  ASSERT_TRUE(stream.OnToolResult(TextResult("a", "my_kb_search", fifty)));
  ASSERT_TRUE(stream.OnToolResult(TextResult("b", "my_kb_search", fifty + "yz")));
  ASSERT_TRUE(stream.OnToolCall(Call("c", "my_kb_search", "{}")));
  EXPECT_THAT(logs.messages(),
              ElementsAre("🔧 [REAL STREAM] Tool result: my_kb_search -> " + fifty,
                          "🔧 [REAL STREAM] Tool result: my_kb_search -> " + fifty + "...",
                          "🔧 [REAL STREAM] Tool call (loading): my_kb_search -> identifier=my_kb_search, "
                          "apiName=my_kb_search"));
}

// Results arrive in the reverse order of their calls, so pairing by arrival would swap them. The
// ids follow the call's index: "second" belongs to call index 1 and gets am_tool_1 and
// tool_msg_am_2 although it came first.
TEST_F(ChatStreamTest, ResultsFindTheirCallsByIdWhateverTheirOrder) {
  auto stream = NewStream();
  ASSERT_TRUE(stream.OnToolCall(Call("c1", "calculator", R"({"n":1})")));
  ASSERT_TRUE(stream.OnToolCall(Call("c2", "tolv-web-browsing__search", R"({"n":2})")));
  ASSERT_TRUE(stream.OnToolResult(TextResult("c2", "tolv-web-browsing__search", "second")));
  ASSERT_TRUE(stream.OnToolResult(TextResult("c1", "calculator", "first")));
  // A result whose id matches no call takes the earliest call left, here none: it follows.
  ASSERT_TRUE(stream.OnToolResult(TextResult("zz", "calculator", "stray")));

  std::vector<std::string> labels;
  for (const auto& p : Payloads()) {
    auto j = base::ParseJson(p);
    if ((*j)["type"] != "tool_result") continue;
    labels.push_back(fmt::format("{} {} {} {}", (*j)["content"].get<std::string>(),
                                 (*j)["tool_call_id"].get<std::string>(), (*j)["tool_msg_id"].get<std::string>(),
                                 (*j)["plugin"]["arguments"].get<std::string>()));
  }
  // With two calls known, the stray is numbered as index 2, giving am_tool_2 and tool_msg_am_3. It
  // has no call to take arguments from, so its label ends in a space.
  EXPECT_THAT(labels, ElementsAre(R"(second am_tool_1 tool_msg_am_2 {"n":2})", R"(first am_tool_0 tool_msg_am_1 {"n":1})",
                                  "stray am_tool_2 tool_msg_am_3 "));
  auto out = stream.Outcome();
  // The stray was sent to the page but isn't stored, because stored results have one slot per
  // call.
  ASSERT_EQ(out.tool_results.size(), 2u);
  EXPECT_EQ(out.tool_results[0]->content, "first");
  EXPECT_EQ(out.tool_results[1]->content, "second");
  // A call after the stray still gets its own result.
  ASSERT_TRUE(stream.OnToolCall(Call("c3", "calculator", "{}")));
  ASSERT_TRUE(stream.OnToolResult(TextResult("c3", "calculator", "third")));
  EXPECT_EQ(stream.Outcome().tool_results.at(2)->content, "third");
}

TEST_F(ChatStreamTest, AResultWithAnUnknownIdTakesTheEarliestOpenCall) {
  auto stream = NewStream();
  ASSERT_TRUE(stream.OnToolCall(Call("c1", "calculator", "{}")));
  ASSERT_TRUE(stream.OnToolCall(Call("c2", "calculator", "{}")));
  ASSERT_TRUE(stream.OnToolResult(TextResult("c1", "calculator", "one")));
  // c1 already has its result, so the earliest call still open is c2.
  ASSERT_TRUE(stream.OnToolResult(TextResult("other", "calculator", "two")));
  auto out = stream.Outcome();
  EXPECT_EQ(out.tool_results[0]->content, "one");
  EXPECT_EQ(out.tool_results[1]->content, "two");
  // A call left without a result keeps an empty slot.
  ASSERT_TRUE(stream.OnToolCall(Call("c3", "calculator", "{}")));
  EXPECT_FALSE(stream.Outcome().tool_results[2]);
}

// The callbacks that Attach() sets are checked along with those it must leave unset, so a newly
// attached callback has to be added here.
TEST_F(ChatStreamTest, StepMessagesAndTheAttachedCallbacks) {
  auto stream = NewStream();
  orvane::AgentStreamCall call;
  stream.Attach(call);
  ASSERT_TRUE(call.on_text_delta && call.on_reasoning_start && call.on_reasoning_delta && call.on_reasoning_end &&
              call.on_tool_call && call.on_tool_result && call.on_step_finish && call.on_error);
  EXPECT_FALSE(call.on_chunk || call.on_text_start || call.on_finish || call.on_stream_finish);
  orvane::StepResult step;
  // Both messages of the step are kept, in order; the turn later appends them to the session
  // history.
  step.messages = {orvane::Message{.role = "assistant"}, orvane::Message{.role = "tool"}};
  ASSERT_TRUE(call.on_step_finish(step));
  ASSERT_TRUE(call.on_text_delta("t", "x"));
  // Capture starts only now, so the expected list holds the error line alone.
  testkit::LogCapture logs;
  call.on_error(base::Error("stream broke"));
  EXPECT_THAT(logs.messages(), ElementsAre("❌ [REAL STREAM] Agent stream error: stream broke"));
  auto out = stream.Outcome();
  ASSERT_EQ(out.step_messages.size(), 2u);
  EXPECT_EQ(out.step_messages[1].role, "tool");
  // The one payload is the chunk for "x"; the finished step sends nothing either.
  EXPECT_EQ(Payloads().size(), 1u);  // the error sends nothing
}

TEST_F(ChatStreamTest, FiveToolsReportingAtOnceAreEachPairedWithTheirCall) {
  auto stream = NewStream();
  constexpr int kTools = 5;
  for (int i = 0; i < kTools; ++i) {
    // Calls are made one by one, so call i has index i. The doubled braces are fmt escapes: i = 3
    // gives {"i":3}.
    ASSERT_TRUE(stream.OnToolCall(Call(fmt::format("c{}", i), "calculator", fmt::format(R"({{"i":{}}})", i))));
  }
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTools; ++i) {
    // The index is captured by value because the loop changes it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      // A spin barrier: no worker goes on until all five have started, which makes their callbacks
      // overlap.
      ready.fetch_add(1);
      while (ready.load() < kTools) std::this_thread::yield();
      // Ten times the index as the result lets the check below get back to the call: content 30
      // must carry am_tool_3.
      EXPECT_TRUE(stream.OnToolResult(TextResult(fmt::format("c{}", i), "calculator", fmt::format("{}", i * 10))));
      EXPECT_TRUE(stream.OnTextDelta("t", "."));
    });
  }
  for (auto& t : threads) t.join();
  auto out = stream.Outcome();
  ASSERT_EQ(out.tool_results.size(), static_cast<std::size_t>(kTools));
  for (int i = 0; i < kTools; ++i) EXPECT_EQ(out.tool_results[i]->content, fmt::format("{}", i * 10));
  // Five dots mean that no delta was lost to a concurrent update.
  EXPECT_EQ(out.text, ".....");
  int results = 0;
  for (const auto& p : Payloads()) {
    auto j = base::ParseJson(p);
    ASSERT_TRUE(j) << p;  // events never interleave inside one another
    if ((*j)["type"] != "tool_result") continue;
    ++results;
    const int value = std::stoi((*j)["content"].get<std::string>());
    EXPECT_EQ((*j)["tool_call_id"], fmt::format("am_tool_{}", value / 10));
    EXPECT_EQ((*j)["plugin"]["arguments"], fmt::format(R"({{"i":{}}})", value / 10));
  }
  // Without this count the loop above would also pass if no result event had been sent.
  EXPECT_EQ(results, kTools);
}

}  // namespace
}  // namespace pelto::services
