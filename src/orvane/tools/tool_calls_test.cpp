/*
 * Table-driven checks of the tool-call text functions: a case pairs a model's answer with the
 * exact block offsets or calls it must give, and an empty list means the text must give nothing.
 * Calls are compared by name and input, since ids are random and have a test of their own. Inputs
 * are compared as literal JSON text, which pins key order, escaping and number format. The last
 * test feeds the prompt's own example back through the parser, tying what the model is told to
 * what is read.
 */
#include "orvane/tools/tool_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace pelto::orvane::tools {
namespace {

using base::Json;

// A ToolCall cut down to what a test can predict. The equality lets whole vectors be compared in
// one expectation, and the stream operator makes a mismatch print as name and input.
struct NamedInput {
  std::string name;
  std::string input;
  friend bool operator==(const NamedInput&, const NamedInput&) = default;
  friend std::ostream& operator<<(std::ostream& os, const NamedInput& c) { return os << c.name << " " << c.input; }
};

// Keeps the order ParseToolCalls returned, so the expectations below check order as well as
// content.
std::vector<NamedInput> Parsed(std::string_view text) {
  std::vector<NamedInput> out;
  for (const ToolCall& c : ParseToolCalls(text)) out.push_back({c.name, c.input});
  return out;
}

TEST(ToolCallBlocksTest, Extraction) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;  // start, end
  };
  const std::string one = R"(<tool_call>{"name": "calculator", "arguments": {"expression": "1+1"}}</tool_call>)";
  // In the blanks case the block starts at 2, after "x "; tag 11, line feed and two spaces 3,
  // object 13, line feed 1 and closing tag 12 make 40 bytes, so it ends at 42. In the last case
  // the broken block is 11 + 1 + 12 = 24 bytes long, and the good one must still be found right
  // behind it. The brace and quote cases would defeat a scan that counts braces without tracking
  // strings and backslashes.
  const Case cases[] = {
      {"the whole text", one, {{0, one.size()}}},
      {"a trailing line feed is not part of it", one + "\n", {{0, one.size()}}},
      {"back to back", one + one, {{0, one.size()}, {one.size(), 2 * one.size()}}},
      {"blanks around the object", "x <tool_call>\n  {\"name\": \"a\"}\n</tool_call>", {{2, 42}}},
      {"a closing brace inside a string", R"(<tool_call>{"name": "a", "arguments": {"q": "}{"}}</tool_call>)", {{0, 62}}},
      {"an escaped quote inside a string", R"(<tool_call>{"name": "a\"}"}</tool_call>)", {{0, 39}}},
      {"object not closed before the tag", R"(<tool_call>{"name": "a"</tool_call>)", {}},
      {"object not valid JSON", R"(<tool_call>{name: "a"}</tool_call>)", {}},
      {"text between object and tag", R"(<tool_call>{"name": "a"} x</tool_call>)", {}},
      {"tag at the very end", "hello <tool_call>", {}},
      {"not an object", R"(<tool_call>["a"]</tool_call>)", {}},
      {"a broken block, then a good one", "<tool_call>{</tool_call>" + one, {{24, 24 + one.size()}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<size_t, size_t>> got;
    for (const auto& b : ExtractToolCallBlocks(c.text)) {
      got.emplace_back(b.start_index, b.end_index);
      // The closing tag must fill the last 12 bytes of the slice: in a 62-byte block it has to sit
      // at 50. A missing tag makes rfind return npos, which fails too.
      EXPECT_EQ(c.text.substr(b.start_index, b.end_index - b.start_index).rfind("</tool_call>"),
                b.end_index - b.start_index - 12)
          << c.name;
    }
    // Compared outside the loop, so that a case whose blocks are not found at all fails as well.
    EXPECT_EQ(got, c.spans) << c.name;
  }
  // Blanks between the tags and the object count towards the offsets but must not leak into
  // json_content.
  auto blocks = ExtractToolCallBlocks("a <tool_call> {\"name\": \"x\"} </tool_call>");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].json_content, R"({"name": "x"})");
}

TEST(ToolCallBlocksTest, TextAroundBlocks) {
  const std::string block = R"(<tool_call>{"name": "a"}</tool_call>)";
  // Cutting the block out leaves a space on either side of it, and the two fold into one.
  EXPECT_EQ(StripToolCallTags("Hello " + block + " world"), "Hello world");
  // Removing both blocks leaves 1 + 2 + 3 = 6 spaces between a and b. U+3000, the ideographic
  // space, is trimmed like an ASCII blank, so trimming has to know more than single bytes.
  EXPECT_EQ(StripToolCallTags("  a " + block + "  " + block + "   b\u3000"), "a b");
  // Without blocks the text comes back as it is: double spaces and outer blanks kept.
  EXPECT_EQ(StripToolCallTags("  a  b  "), "  a  b  ");
  EXPECT_EQ(StripToolCallTags(block), "");
  const std::string native = "<start_function_call>call:a{q:<escape>x<escape>}<end_function_call>";
  EXPECT_EQ(StripToolCallTags("Sure. " + native + "  " + block + " done"), "Sure. done");
  // Without its end mark a native call does not count as a block, so nothing is removed.
  EXPECT_EQ(StripToolCallTags("<start_function_call>call:a{}"), "<start_function_call>call:a{}");

  // The leading no-break space is two bytes in UTF-8 and must go, along with the line feed before
  // the block.
  std::string text = "\u00a0Let me check.\n" + block + " more";
  EXPECT_EQ(ExtractTextBeforeToolCalls(text, ExtractToolCallBlocks(text)), "Let me check.");
  EXPECT_EQ(ExtractTextBeforeToolCalls("  just text \n", {}), "just text");
}

TEST(ParseToolCallsTest, Formats) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<NamedInput> want;
  };
  // How a value turns into text depends on the form. In a block, 1000000 becomes "1e+06", null
  // becomes "null", and lists and objects become compact JSON; behind a tag start, null becomes
  // "<nil>" and a list prints as [1 a <nil>]. A bare object with empty parameters gives no call
  // even though its arguments are filled. Tags come out by the order of the known names, not of
  // the text: b, 1, c, d are returned as 1, d, b, c.
  const Case cases[] = {
      // Blocks.
      {"block", R"(<tool_call>{"name": "web_search", "arguments": {"query": "a<b", "max_results": "5"}}</tool_call>)",
       {{"web_search", R"({"max_results":"5","query":"a\u003cb"})"}}},
      {"block without arguments", R"(<tool_call>{"name": "now"}</tool_call>)", {{"now", "{}"}}},
      {"block values turned into text",
       R"(<tool_call>{"name": "t", "arguments": {"n": 5, "f": 2.5, "m": 1000000, "b": true, "z": null, "l": [1, "x", 1e21], "o": {"y": 1, "a": [false]}}}</tool_call>)",
       {{"t", R"({"b":"true","f":"2.5","l":"[1,\"x\",1e+21]","m":"1e+06","n":"5","o":"{\"a\":[false],\"y\":1}","z":"null"})"}}},
      {"keys matched ignoring case", R"(<tool_call>{"Name": "t", "ARGUMENTS": {"q": "x"}}</tool_call>)",
       {{"t", R"({"q":"x"})"}}},
      {"block with an empty name gives nothing", R"(<tool_call>{"name": "", "arguments": {}}</tool_call>)", {}},
      {"block whose arguments are not an object", R"(<tool_call>{"name": "t", "arguments": "x"}</tool_call>)", {}},
      {"two blocks in order",
       R"(<tool_call>{"name": "b"}</tool_call> and <tool_call>{"name": "a"}</tool_call>)",
       {{"b", "{}"}, {"a", "{}"}}},
      {"a block wins over a tag", R"(<search>cats</search><tool_call>{"name": "calculator"}</tool_call>)",
       {{"calculator", "{}"}}},

      // The native form: bare keys, "<escape>"-quoted texts, bare scalars.
      {"native call",
       "<start_function_call>call:web_search{query:<escape>cats, {dogs} & \"mice\"<escape>,max_results:5}"
       "<end_function_call>",
       {{"web_search", R"({"max_results":"5","query":"cats, {dogs} \u0026 \"mice\""})"}}},
      {"native call with text around it and blanks inside",
       "Let me look.\n<start_function_call>call:get_time{ zone : <escape>UTC<escape> }<end_function_call> ok",
       {{"get_time", R"({"zone":"UTC"})"}}},
      {"native call without arguments", "<start_function_call>call:now{}<end_function_call>", {{"now", "{}"}}},
      {"native nested values, bare words and quoted keys",
       "<start_function_call>call:t{o:{b:true,a:[1,<escape>x<escape>,2.5]},z:null,w:fast mode,\"k\":-3}"
       "<end_function_call>",
       {{"t", R"({"k":"-3","o":"{\"a\":[1,\"x\",2.5],\"b\":true}","w":"fast mode","z":"null"})"}}},
      {"two native calls in order",
       "<start_function_call>call:b{}<end_function_call><start_function_call>call:a{n:1}<end_function_call>",
       {{"b", "{}"}, {"a", R"({"n":"1"})"}}},
      {"a broken native call, then a good one",
       "<start_function_call>call:a{q:<escape>open}<end_function_call>"
       "<start_function_call>call:b{}<end_function_call>",
       {{"b", "{}"}}},
      {"native call without its end mark", "<start_function_call>call:a{}", {}},
      {"native call without the call: prefix", "<start_function_call>a{}<end_function_call>", {}},
      {"native call with text after its object", "<start_function_call>call:a{} x<end_function_call>", {}},
      {"native call with a key missing its value", "<start_function_call>call:a{q:}<end_function_call>", {}},
      {"a block wins over a native call",
       R"(<start_function_call>call:a{}<end_function_call><tool_call>{"name": "b"}</tool_call>)", {{"b", "{}"}}},
      {"a native call wins over a tag", "<search>x</search><start_function_call>call:a{}<end_function_call>",
       {{"a", "{}"}}},

      // Tags.
      {"calculator tag around plain text", "<calculator>2+2</calculator>", {{"calculator", R"({"expression":"2+2"})"}}},
      {"search tag around plain text", "<search> cats & dogs </search>", {{"search", R"({"query":"cats \u0026 dogs"})"}}},
      {"search tag around an object of texts", R"(<search>{"query": "x", "limit": "3"}</search>)",
       {{"search", R"({"limit":"3","query":"x"})"}}},
      {"search tag around a named call", R"(<search>{"name": "calculator", "arguments": {"expression": "1"}}</search>)",
       {{"calculator", R"({"expression":"1"})"}}},
      {"attributes, quoted and not", R"(<search query="big cats" limit=5 lang='en'></search>)",
       {{"search", R"({"lang":"en","limit":"5","query":"big cats"})"}}},
      {"attributes win over the content's entries", R"(<search query="a">{"query": "b", "page": "2"}</search>)",
       {{"search", R"({"page":"2","query":"a"})"}}},
      {"attributes keep plain content out", R"(<search query="a">ignored</search>)", {{"search", R"({"query":"a"})"}}},
      {"a later attribute replaces an earlier one", R"(<search q=1 q=2></search>)", {{"search", R"({"q":"2"})"}}},
      {"unclosed quote stops the attributes", R"(<search a=1 b="x></search>)", {{"search", R"({"a":"1"})"}}},
      {"empty search tag", "<search></search>", {}},
      {"content object with a number adds nothing", R"(<search>{"q": 1}</search>)", {}},
      {"tags grouped by name in list order",
       "<search>b</search><calculator>1</calculator><search>c</search><web-search>d</web-search>",
       {{"calculator", R"({"expression":"1"})"},
        {"web-search", R"({"query":"d"})"},
        {"search", R"({"query":"b"})"},
        {"search", R"({"query":"c"})"}}},
      {"a tag without its closing tag", "<search>cats", {}},

      // A JSON object behind a tag start.
      {"inline object", R"(<web_search {"query": "x", "max": 3}>)", {{"web_search", R"({"max":"3","query":"x"})"}}},
      {"inline values printed loosely", R"(<search {"z": null, "l": [1, "a", null], "o": {"b": 2, "a": true}}>)",
       {{"search", R"({"l":"[1 a \u003cnil\u003e]","o":"map[a:true b:2]","z":"\u003cnil\u003e"})"}}},
      {"inline empty object", R"(<search {}>)", {}},
      {"two inline objects", R"(<search {"q": "a"}> then <search {"q": "b"}>)",
       {{"search", R"({"q":"a"})"}, {"search", R"({"q":"b"})"}}},

      // The whole text as one object.
      {"bare object with parameters", R"(  {"name": "calculator", "parameters": {"expression": 7}} trailing)",
       {{"calculator", R"({"expression":"7"})"}}},
      {"bare object with arguments", R"({"name": "search", "arguments": {"query": "x"}})", {{"search", R"({"query":"x"})"}}},
      {"bare object with an unknown name", R"({"name": "rm", "parameters": {"path": "/"}})", {}},
      {"bare object with empty parameters", R"({"name": "search", "parameters": {}, "arguments": {"q": "x"}})", {}},
      {"text before a bare object", R"(ok {"name": "search", "arguments": {"query": "x"}})", {}},

      {"plain text", "The answer is 4.", {}},
      {"empty", "", {}},
  };
  // Non-fatal, so one bad case does not hide the others; the case name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.name;
}

TEST(ParseToolCallsTest, EveryCallHasItsOwnId) {
  // Three calls of one tool, so an id built from the tool name alone would repeat.
  auto calls = ParseToolCalls("<search>a</search><search>b</search><search>c</search>");
  ASSERT_EQ(calls.size(), 3u);
  std::set<std::string> ids;
  for (const auto& c : calls) {
    // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
    // fourth is the variant; the version marks a random UUID. MatchesRegex has to match the whole
    // id, so extra text fails.
    EXPECT_THAT(c.id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    ids.insert(c.id);
  }
  // A set drops duplicates, so a size of 3 means no id was given twice.
  EXPECT_EQ(ids.size(), 3u);
}

TEST(ToolPromptTest, ToolsJsonAndPrompt) {
  EXPECT_EQ(FormatToolsJSON({}), "");
  std::map<std::string, Json> tool;
  tool["type"] = "function";
  // The keys are given with parameters before description, so the output below shows the sorting;
  // the "<" must come out escaped, and the empty properties object stays on one line.
  tool["function"] = Json::parse(R"({"name": "calc", "parameters": {"type": "object", "properties": {}}, "description": "a<b"})");
  EXPECT_EQ(FormatToolsJSON({tool}), R"([
  {
    "function": {
      "description": "a\u003cb",
      "name": "calc",
      "parameters": {
        "properties": {},
        "type": "object"
      }
    },
    "type": "function"
  }
])");

  EXPECT_EQ(BuildSystemPrompt("Be brief.", ""), "Be brief.");
  // A prompt of two lines shows that its inner line feed is kept. The tool list is inserted as
  // given, so it need not be JSON here.
  std::string prompt = BuildSystemPrompt("Be brief.\nAlways.", "[T]");
  EXPECT_TRUE(prompt.starts_with("Be brief.\nAlways.\n\n# Available Tools\n\nYou have access to the following tools:\n\n[T]\n\n"
                                 "# Tool Usage Instructions\n\n"))
      << prompt;
  // Nothing follows the last instruction, not even a line feed.
  EXPECT_TRUE(prompt.ends_with("5. After receiving results, synthesize them into a helpful response")) << prompt;
  // 32 lines when the prompt and the tools are one line each.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 32);
  // The examples it shows are what the parser reads.
  EXPECT_EQ(Parsed(prompt.substr(prompt.find("Example for calculator:"))),
            (std::vector<NamedInput>{{"calculator", R"({"expression":"2 + 2 * 3"})"}}));
}

}  // namespace
}  // namespace pelto::orvane::tools
