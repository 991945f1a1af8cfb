/*
 * Drives a StreamProcessor with model output cut into pieces and compares the exact sequence of
 * parts it emits, so both the split of the text and the moment of each emission are pinned. Check
 * passes a case's pieces to Feed, which turns each part from the yield callback into a line, then
 * compares the lines and the tool call flag with the case. Lines before "flush" went out while
 * pieces arrived; lines after it had waited in the buffer. Every piece is one Process call, so
 * moving a cut can change the expected deltas even when the joined text stays the same.
 */
#include "orvane/providers/llama/internal/stream_processor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pelto::orvane::providers::llama {
namespace {

// Runs the pieces through a processor and writes each part as one line:
//   type#id[ name=..][ input=...][ 'delta']
// with tool call ids renamed T1, T2, ... in order of appearance (they are random), and
// "flush" where Flush was called.
struct Run {
  std::vector<std::string> parts;
  bool has_tool_calls = false;
};

Run Feed(const std::vector<std::string>& pieces) {
  Run run;
  // The callback captures this map and run by reference; both are declared before the processor
  // and so outlive it.
  std::map<std::string, std::string> ids;
  StreamProcessor processor([&](const StreamPart& p) {
    std::string id = p.id;
    // "0" is the fixed id that text and reasoning blocks share, so only other ids are treated as
    // tool call ids.
    if (id != "0") {
      // The textual form of a UUID has 36 characters. This holds for ids made while input streams
      // and for those taken from the parsed call.
      EXPECT_EQ(id.size(), 36u) << "tool call id " << id;
      // The label is built before the insertion, so the first new id sees size 0 and becomes T1.
      // An id seen before keeps its label, which shows that the parts of one call share an id.
      auto [it, added] = ids.try_emplace(id, "T" + std::to_string(ids.size() + 1));
      id = it->second;
    }
    std::string line = p.type + "#" + id;
    // Empty fields are left out of the line. A start part emitted while the input is still
    // streaming has no name yet and reads just "tool_input_start#T1".
    if (!p.tool_call_name.empty()) line += " name=" + p.tool_call_name;
    if (!p.tool_call_input.empty()) line += " input=" + p.tool_call_input;
    if (!p.delta.empty()) line += " '" + p.delta + "'";
    run.parts.push_back(line);
  });
  for (const std::string& piece : pieces) processor.Process(piece);
  // The marker goes in before the call, so whatever Flush emits stands behind it.
  run.parts.push_back("flush");
  processor.Flush();
  // Read after Flush, because a block left open sets the flag only when Flush hands it to
  // HandleToolCall.
  run.has_tool_calls = processor.HasToolCalls();
  return run;
}

// n counts copies, not bytes: 13 copies of a two-byte character give 26 bytes, and the processor's
// limits count bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> want;
  // Defaults to false so that the cases without tool calls can leave it out.
  bool has_tool_calls = false;
};

void Check(const Case& c) {
  Run run = Feed(c.pieces);
  // The vectors must agree in order and length, so an extra or missing part fails too. EXPECT lets
  // the remaining cases of the table run after a failure, and the name tells which one failed.
  EXPECT_EQ(run.parts, c.want) << c.name;
  EXPECT_EQ(run.has_tool_calls, c.has_tool_calls) << c.name;
}

TEST(StreamProcessorTest, TextAndReasoning) {
  // The split points follow from kHoldBackLimit (20) and kHoldBack (15), so changing either shifts
  // the expected deltas. Twenty bytes wait for Flush; with 21 bytes, 21 - 15 = 6 go out, "Twenty".
  // The 29 bytes ending in "<thi" release 14, which leaves the cut tag whole in the buffer. Text
  // gets one start for the whole stream, while each non-empty reasoning block gets its own start
  // and end.
  const Case cases[] = {
      {"tags cut across pieces",
       {"Hel", "lo <th", "ink>plan</thi", "nk>Done"},
       {"text_start#0", "text_delta#0 'Hello '", "reasoning_start#0", "reasoning_delta#0 'plan'",
        "reasoning_end#0", "flush", "text_delta#0 'Done'"}},
      {"a short answer waits for Flush",
       {"Twenty bytes exactly"},
       {"flush", "text_start#0", "text_delta#0 'Twenty bytes exactly'"}},
      {"past 20 bytes all but the last 15 go out",
       {"Twenty-one bytes here"},
       {"text_start#0", "text_delta#0 'Twenty'", "flush", "text_delta#0 '-one bytes here'"}},
      {"a tag cut at the end of a long buffer is held back whole",
       {"The answer is coming now <thi", "nk>x</think>"},
       {"text_start#0", "text_delta#0 'The answer is '", "text_delta#0 'coming now '", "reasoning_start#0",
        "reasoning_delta#0 'x'", "reasoning_end#0", "flush"}},
      {"an empty reasoning block gives nothing",
       {"<think></think>Hi"},
       {"flush", "text_start#0", "text_delta#0 'Hi'"}},
      {"<think> closed by </thought> is one block",
       {"<think>a</thought>b"},
       {"reasoning_start#0", "reasoning_delta#0 'a'", "reasoning_end#0", "flush", "text_start#0",
        "text_delta#0 'b'"}},
      {"two reasoning blocks, one text start",
       {"<thought>a</thought>x<think>b</think>y"},
       {"reasoning_start#0", "reasoning_delta#0 'a'", "reasoning_end#0", "text_start#0", "text_delta#0 'x'",
        "reasoning_start#0", "reasoning_delta#0 'b'", "reasoning_end#0", "flush", "text_delta#0 'y'"}},
      {"reasoning left open is closed by Flush",
       {"<think>still going"},
       {"flush", "reasoning_start#0", "reasoning_delta#0 'still going'", "reasoning_end#0"}},
      {"long reasoning streams before its end",
       {"<think>0123456789abcdefghijk", "</think>"},
       {"reasoning_start#0", "reasoning_delta#0 '012345'", "reasoning_delta#0 '6789abcdefghijk'",
        "reasoning_end#0", "flush"}},
      {"a delta may end inside a character; the next carries the rest",
       {Repeat("\u00e4", 13)},  // 26 bytes: 11 go out, ending in the first byte of the sixth
       {"text_start#0", "text_delta#0 '" + Repeat("\u00e4", 5) + "\xC3'", "flush",
        "text_delta#0 '\xA4" + Repeat("\u00e4", 7) + "'"}},
      {"a closing tag outside a block is text",
       {"a</think>b"},
       {"flush", "text_start#0", "text_delta#0 'a</think>b'"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(StreamProcessorTest, ToolCalls) {
  // The blanks after the colons matter: the expected input has none, so the cases show that the
  // call carries the parser's input and not a slice of the body. The text is 58 bytes long; in the
  // case left open, 58 - 15 = 43 are streamed, and Flush parses them joined with the 15 still
  // buffered.
  const std::string call = R"({"name": "calculator", "arguments": {"expression": "2+2"}})";
  // An unstreamed block takes its id and name from the parser; a streamed one keeps the id made at
  // its first delta. In the case of native marks cut across pieces, the first piece has 40 bytes,
  // so a plain cut at 25 would let out the "<" at offset 24; SettledEnd stops at 24 instead. The
  // flag is set before parsing, so bodies that do not parse expect true as well.
  const Case cases[] = {
      {"a block complete in one piece takes the parsed id and name",
       {"<tool_call>" + call + "</tool_call>"},
       {"tool_input_start#T1 name=calculator", "tool_input_end#T1",
        R"(tool_call#T1 name=calculator input={"expression":"2+2"})", "flush"},
       true},
      {"a block in many pieces streams its input under one new id",
       {"<tool_call>", R"({"name": "calculator", )", R"("arguments": {"expression": )", R"("2+2"}})", "</tool_call>"},
       {"tool_input_start#T1", R"(tool_input_delta#T1 '{"name":')", R"(tool_input_delta#T1 ' "calculator", "arguments": ')",
        R"(tool_input_delta#T1 '{"expre')", "tool_input_end#T1",
        R"(tool_call#T1 name=calculator input={"expression":"2+2"})", "flush"},
       true},
      {"text around a block",
       {"Let me count. <tool_call>" + call + "</tool_call> Done."},
       {"text_start#0", "text_delta#0 'Let me count. '", "tool_input_start#T1 name=calculator", "tool_input_end#T1",
        R"(tool_call#T1 name=calculator input={"expression":"2+2"})", "flush", "text_delta#0 ' Done.'"},
       true},
      // The earliest tag wins: by priority alone "<think>" would be taken first and the
      // whole block before it would reach the user as text.
      {"a block followed by reasoning in the same buffer",
       {"<tool_call>" + call + "</tool_call><think>hm</think>ok"},
       {"tool_input_start#T1 name=calculator", "tool_input_end#T1",
        R"(tool_call#T1 name=calculator input={"expression":"2+2"})", "reasoning_start#0", "reasoning_delta#0 'hm'",
        "reasoning_end#0", "flush", "text_start#0", "text_delta#0 'ok'"},
       true},
      {"a native call complete in one piece",
       {"Checking. <start_function_call>call:calculator{expression:<escape>2+2<escape>}<end_function_call>"},
       {"text_start#0", "text_delta#0 'Checking. '", "tool_input_start#T1 name=calculator", "tool_input_end#T1",
        R"(tool_call#T1 name=calculator input={"expression":"2+2"})", "flush"},
       true},
      // The marks are longer than what is held back: a mark cut at the end of a long
      // buffer must not reach the user in part as text.
      {"native marks cut across pieces",
       {"The answer needs a tool <start_function_", "call>call:calculator{expression:<escape>2+2<escape>}<end_function_cal",
        "l>"},
       {"text_start#0", "text_delta#0 'The answer needs a tool '", "tool_input_start#T1",
        "tool_input_delta#T1 'call:calculator{expression:<escape>2+2<escape>}'", "tool_input_end#T1",
        R"(tool_call#T1 name=calculator input={"expression":"2+2"})", "flush"},
       true},
      {"reasoning before a call",
       {"<think>need a tool</think>", "<tool_call>" + call + "</tool_call>"},
       {"reasoning_start#0", "reasoning_delta#0 'need a tool'", "reasoning_end#0",
        "tool_input_start#T1 name=calculator", "tool_input_end#T1",
        R"(tool_call#T1 name=calculator input={"expression":"2+2"})", "flush"},
       true},
      {"two blocks get two ids",
       {"<tool_call>" + call + "</tool_call>", R"(<tool_call>{"name": "search", "arguments": {"q": "x"}}</tool_call>)"},
       {"tool_input_start#T1 name=calculator", "tool_input_end#T1",
        R"(tool_call#T1 name=calculator input={"expression":"2+2"})", "tool_input_start#T2 name=search",
        "tool_input_end#T2", R"(tool_call#T2 name=search input={"q":"x"})", "flush"},
       true},
      {"a body that does not parse still counts as a tool call",
       {"<tool_call>not json</tool_call>after"},
       {"flush", "text_start#0", "text_delta#0 'after'"},
       true},
      {"a long body that does not parse keeps its streamed input",
       {"<tool_call>this is not a call at all", "</tool_call>"},
       {"tool_input_start#T1", "tool_input_delta#T1 'this is no'", "flush"},
       true},
      {"a block left open is parsed at Flush",
       {"<tool_call>", call},
       {"tool_input_start#T1", R"(tool_input_delta#T1 '{"name": "calculator", "arguments": {"expre')", "flush",
        "tool_input_end#T1", R"(tool_call#T1 name=calculator input={"expression":"2+2"})"},
       true},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace pelto::orvane::providers::llama
