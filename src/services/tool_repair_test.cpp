/*
 * Checks the repair helpers one at a time with tables of inputs, then RepairToolCall as a whole,
 * and last the repair callback inside an agent driven by a scripted model. The small builders at
 * the top make tools and messages, which the tests pass straight to the functions. The
 * RepairToolCall tests also capture the log, since a log line shows which strategy ran when the
 * returned call alone would not.
 */
#include "services/internal/tool_repair.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/content.h"
#include "orvane/tool_registry.h"
#include "orvane/testing/scripted_model.h"
#include "testkit/capture_sink.h"

namespace pelto::services {
namespace {

using base::Json;
using orvane::AgentTool;
using orvane::Message;
using orvane::ToolCallContent;
using Tools = std::vector<std::shared_ptr<AgentTool>>;

// Parameters and required names are what the repair functions read from a tool. The tests that use
// this builder never run its handler.
std::shared_ptr<AgentTool> Tool(std::string name, std::map<std::string, Json> parameters = {},
                                std::vector<std::string> required = {}) {
  return orvane::NewSimpleTool(std::move(name), "a tool", std::move(parameters), std::move(required), false,
                               [](const base::Ctx&, const std::map<std::string, std::string>& args) {
                                 std::string out;
                                 for (const auto& [k, v] : args) out += k + "=" + v + ";";
                                 return base::Result<std::string>(out);
                               });
}

Message User(std::string text) { return orvane::NewUserMessage(std::move(text)); }
Message Assistant(std::string text) {
  // The role is what counts here: InferFieldValue passes over messages that are not the user's.
  return Message{.role = std::string(orvane::kRoleAssistant), .content = {orvane::TextPart{.text = std::move(text)}}};
}

// The first three cases take the early returns for empty text. "kitten" to "sitting" needs two
// replacements and one insertion; "flaw" to "lawn" drops the f and adds an n. The last case costs
// 2 because its accented letter is two bytes in UTF-8: one is replaced and one dropped.
TEST(ToolRepairTest, Levenshtein) {
  struct Case {
    std::string_view a, b;
    std::size_t want;
  };
  for (const Case& c : std::vector<Case>{{"", "", 0},
                                         {"", "abc", 3},
                                         {"abc", "", 3},
                                         {"kitten", "sitting", 3},
                                         {"search", "serch", 1},
                                         {"flaw", "lawn", 2},
                                         {"é", "e", 2}}) {  // bytes, not characters
    EXPECT_EQ(LevenshteinDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

// The order of the tools matters: "file" is part of both read_file and read_file_lines, and the
// earlier one must win. "wxab" shows the lower bound of the limit, since 4 / 3 is 1 but two edits
// are still accepted.
TEST(ToolRepairTest, FuzzyMatchTool) {
  const Tools tools = {Tool("web_search"), Tool("read_file"), Tool("read_file_lines"), Tool("calculator"),
                       Tool("abcdefghi"), Tool("wxyz")};
  struct Case {
    std::string_view name, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Web_Search", "web_search"},       // letter case
           {"web-search", "web_search"},       // separators
           {"websearch", "web_search"},
           {"file", "read_file"},              // part of a longer name: the first that holds it
           {"", "web_search"},                 // every name holds the empty text
           {"calculater", "calculator"},       // distance 1
           {"abcxyzghi", "abcdefghi"},         // 9 bytes at distance 3
           {"axyzwvghi", ""},                  // 9 bytes at distance 4
           {"wxab", "wxyz"},                   // 4 bytes at distance 2
           {"something_else", ""},
       }) {
    EXPECT_EQ(FuzzyMatchTool(c.name, tools), c.want) << c.name;
  }
}

// The bracketed cases each end on a different stop byte. The case with two addresses has http
// first in the text, yet https must win because it is searched for first.
TEST(ToolRepairTest, ExtractUrl) {
  struct Case {
    std::string_view text, want;
  };
  for (const Case& c : std::vector<Case>{
           {"see https://example.org/a?b=1 now", "https://example.org/a?b=1"},
           {"(https://example.org/x)", "https://example.org/x"},
           {"<http://example.org/y>", "http://example.org/y"},
           {"[https://a.b]", "https://a.b"},
           {"first http://one.example then https://two.example", "https://two.example"},
           {"https:// and http://x", "http://x"},  // an https prefix with nothing after it
           {"https://", ""},
           {"no address here", ""},
       }) {
    EXPECT_EQ(ExtractUrl(c.text), c.want) << c.text;
  }
}

// The cases fix the order of the two searches and their shortest results. In "lone / slash and
// D:\x" the slash gives a run of 1 byte, which is refused, so the drive search runs and accepts
// the 4 bytes of "D:\x".
TEST(ToolRepairTest, ExtractPath) {
  struct Case {
    std::string_view text, want;
  };
  for (const Case& c : std::vector<Case>{
           {"open /home/ada/notes.txt please", "/home/ada/notes.txt"},
           {"open 'C:\\Users\\ada' please", "C:\\Users\\ada"},
           {"a C:\\Data folder and either/or", "/or"},  // a slash anywhere wins over a drive
           {"lone / slash and D:\\x", "D:\\x"},           // a bare slash is too short
           {"C:\\ is too short, E:\\docs is not", "E:\\docs"},
           {"c:\\lower is no drive", ""},
           {"nothing", ""},
       }) {
    EXPECT_EQ(ExtractPath(c.text), c.want) << c.text;
  }
}

// Covers the order of sources for each type: enum, then default, then an empty text for strings;
// default, then minimum, then 0 for numbers. An empty enum counts as none, and an array comes out
// empty even when its schema declares a default.
TEST(ToolRepairTest, DefaultForType) {
  struct Case {
    std::string_view schema;
    std::optional<std::string_view> want;  // JSON text; none for no value
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"string"})", R"("")"},
           {R"({"type":"string","enum":["fast","slow"],"default":"slow"})", R"("fast")"},
           {R"({"type":"string","enum":[],"default":"slow"})", R"("slow")"},
           {R"({"type":"integer","minimum":1})", "1"},
           {R"({"type":"number","default":2.5,"minimum":1})", "2.5"},
           {R"({"type":"number"})", "0"},
           {R"({"type":"boolean"})", "false"},
           {R"({"type":"boolean","default":true})", "true"},
           {R"({"type":"array","default":[1]})", "[]"},
           {R"({"type":"object"})", "{}"},
           {R"({"type":"null"})", std::nullopt},
           {R"({"type":["string","null"]})", std::nullopt},
           {R"({})", std::nullopt},
       }) {
    // The schemas in the table are valid JSON, so the parse result is used without a check.
    auto got = DefaultForType(*base::ParseJson(c.schema));
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.schema;
    } else {
      // Stops the test before an empty optional would be dereferenced below.
      ASSERT_TRUE(got.has_value()) << c.schema;
      // Comparing JSON text also tells types apart: the number 1 and the string "1" print
      // differently.
      EXPECT_EQ(base::Dump(*got), *c.want) << c.schema;
    }
  }
}

TEST(ToolRepairTest, InferFieldValue) {
  // The shortest length that is refused; the 499-byte case below is the longest that is accepted.
  const std::string long_text(500, 'x');
  // The newest user message holds a path and an address, so one chat serves the query, url and
  // path cases. The older question and the assistant's answer hold other addresses, which must not
  // be picked.
  const std::vector<Message> chat = {User("old question with https://old.example"), Assistant("answer https://a.example"),
                                     User("look at /srv/data.csv and https://new.example/page")};
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::optional<std::string> want;
  };
  // "Q" shows that names are compared without regard to case. In the "link" case the newest
  // message has no address, so the search must go back to the older one. In the case with six
  // messages the window starts at index 1, which leaves out the only user message.
  const std::vector<Case> cases = {
      {"query", chat, "look at /srv/data.csv and https://new.example/page"},
      {"Q", chat, "look at /srv/data.csv and https://new.example/page"},
      {"url", chat, "https://new.example/page"},
      {"link", {User("https://old.example"), User("no address")}, "https://old.example"},
      {"filepath", chat, "/srv/data.csv"},
      {"query", {User(long_text)}, std::nullopt},  // 500 bytes is too long
      {"query", {User(std::string(499, 'y'))}, std::string(499, 'y')},
      {"query", {Assistant("only the assistant spoke")}, std::nullopt},
      // Only the last five messages are read.
      {"query", {User("too old"), Assistant("1"), Assistant("2"), Assistant("3"), Assistant("4"), Assistant("5")}, std::nullopt},
      {"name", chat, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = InferFieldValue(c.name, c.messages);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->get<std::string>(), *c.want) << c.name;
    }
  }
}

TEST(ToolRepairTest, RepairJsonAndFillMissingFields) {
  EXPECT_EQ(RepairJson("").value(), "{}");
  // The outer brace is missing: the repair closes it, and the keys come out sorted at both levels.
  EXPECT_EQ(RepairJson(R"({"b":1,"a":{"d":2,"c":3})").value(), R"({"a":{"c":3,"d":2},"b":1})");
  // Here both the string and the object are left open.
  EXPECT_EQ(RepairJson(R"({"query": "cats)").value(), R"({"query":"cats"})");

  // Each required field takes a different route: "query" comes from the chat, "limit" from the
  // call, "safe" from its type and "mode" from its enum. The schema of "extra" is no object, so
  // that field gets no value.
  const Tools tools = {Tool("search",
                            {{"query", Json{{"type", "string"}}},
                             {"limit", Json{{"type", "integer"}, {"minimum", 1}}},
                             {"safe", Json{{"type", "boolean"}}},
                             {"mode", Json{{"type", "string"}, {"enum", {"fast", "slow"}}}},
                             {"extra", Json("not a schema")}},
                            {"query", "limit", "safe", "mode", "extra"})};
  const std::vector<Message> chat = {User("tabby cats")};
  auto filled = FillMissingFields(tools, chat, ToolCallContent{.tool_name = "search", .input = R"({"limit":5})"});
  ASSERT_TRUE(filled) << filled.error().message();
  // The given limit of 5 stays although the schema's minimum is 1, and "extra" is left out without
  // an error.
  EXPECT_EQ(*filled, R"({"limit":5,"mode":"fast","query":"tabby cats","safe":false})");
  // Broken input is repaired first.
  EXPECT_EQ(FillMissingFields(tools, chat, ToolCallContent{.tool_name = "search", .input = R"({"limit": 5, )"}).value(),
            R"({"limit":5,"mode":"fast","query":"tabby cats","safe":false})");

  // This function looks tools up by exact name; the fuzzy match belongs to RepairToolCall.
  auto unknown = FillMissingFields(tools, chat, ToolCallContent{.tool_name = "serch", .input = "{}"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "tool not found: serch");
  // A list is valid JSON, so the repair leaves it a list and the second decode refuses it, which
  // is why the message speaks of repaired input.
  auto not_object = FillMissingFields(tools, chat, ToolCallContent{.tool_name = "search", .input = "[1,2]"});
  ASSERT_FALSE(not_object);
  EXPECT_THAT(not_object.error().message(), testing::StartsWith("cannot parse repaired input: "));
}

// Runs each strategy through the wording of the error that selects it, and checks the call that
// comes back along with one log line from the path taken.
TEST(ToolRepairTest, StrategyFollowsTheValidationError) {
  const Tools tools = {Tool("web_search", {{"query", Json{{"type", "string"}}}}, {"query"}),
                       Tool("fetch_url", {{"url", Json{{"type", "string"}}}}, {"url"})};
  // Serves both tools: the whole text answers "query", and the address inside it answers "url".
  const std::vector<Message> chat = {User("find https://example.org/cats for me")};
  struct Case {
    std::string name;
    ToolCallContent call;
    std::string error;
    std::string want_name, want_input;
    std::string want_log;  // one line the repair must have logged
  };
  // "WebSearch" matches once case and separators are ignored. Empty input counts as an empty
  // object, so its query can be filled. The bare string "cats" is repaired but is no object, so it
  // reaches the last pass, where filling fails and the string is returned as it is. "zzzzzzzz"
  // allows 8 / 3 = 2 edits, too few for either tool, and comes back unchanged as a success.
  const std::vector<Case> cases = {
      {"broken JSON", {.tool_call_id = "c1", .tool_name = "web_search", .input = R"({"query": "cats")"},
       "invalid JSON input: unexpected end", "web_search", R"({"query":"cats"})", "🔧 [REPAIR] JSON repaired successfully"},
      {"misspelt name", {.tool_call_id = "c2", .tool_name = "WebSearch", .input = R"({"query":"cats"})"},
       "tool not found: WebSearch", "web_search", R"({"query":"cats"})",
       "🔧 [REPAIR] Tool name corrected: WebSearch -> web_search"},
      {"missing query", {.tool_call_id = "c3", .tool_name = "web_search", .input = ""},
       "missing required parameter: query", "web_search", R"({"query":"find https://example.org/cats for me"})",
       "🔧 [REPAIR] Missing fields filled"},
      {"missing url", {.tool_call_id = "c4", .tool_name = "fetch_url", .input = "{}"},
       "missing required parameter: url", "fetch_url", R"({"url":"https://example.org/cats"})",
       "🔧 [REPAIR] Inferred value for url: https://example.org/cats"},
      {"JSON that is no object, then nothing else applies", {.tool_call_id = "c5", .tool_name = "web_search", .input = "\"cats\""},
       "invalid JSON input: not an object", "web_search", "\"cats\"", "🔧 [REPAIR] JSON repaired successfully"},
      {"unknown words: combined", {.tool_call_id = "c6", .tool_name = "web_search", .input = R"({"q": 1)"},
       "something else", "web_search", R"({"q":1,"query":"find https://example.org/cats for me"})",
       "🔧 [REPAIR] Combined repair successful"},
      {"a name nothing matches", {.tool_call_id = "c7", .tool_name = "zzzzzzzz", .input = "{}"},
       "tool not found: zzzzzzzz", "zzzzzzzz", "{}", "🔧 [REPAIR] Attempting to repair tool call: zzzzzzzz (error: tool not found: zzzzzzzz)"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a line logged by an earlier case cannot satisfy a later one.
    testkit::LogCapture log;
    auto got = RepairToolCall(base::Ctx::Background(), {.original_tool_call = c.call,
                                                        .validation_error = base::Error(c.error),
                                                        .available_tools = tools,
                                                        .messages = chat});
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->tool_name, c.want_name) << c.name;
    EXPECT_EQ(got->input, c.want_input) << c.name;
    // The id must survive the repair, since it ties a tool's result to its call.
    EXPECT_EQ(got->tool_call_id, c.call.tool_call_id) << c.name;
    EXPECT_THAT(log.messages(), testing::Contains(c.want_log)) << c.name;
  }
}

// With input that even the partial parser refuses, the JSON strategy fails first and the last pass
// fails too. The error returned must carry the validation error as its cause, not the parser's.
TEST(ToolRepairTest, UnparsableInputWrapsTheValidationError) {
  const Tools tools = {Tool("web_search", {}, {"query"})};
  const base::Error validation("invalid JSON input: bad");
  testkit::LogCapture log;
  auto got = RepairToolCall(base::Ctx::Background(), {.original_tool_call = {.tool_name = "web_search", .input = "}}}{{"},
                                                      .validation_error = validation,
                                                      .available_tools = tools});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unable to repair tool call: invalid JSON input: bad");
  // The pointer is checked with an assertion because the next line dereferences it.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), validation.message());
  EXPECT_THAT(log.messages(), testing::Contains("🔧 [REPAIR] All repair strategies failed"));
}

// The three usual mistakes of a small model, each repaired in the agent's streamed loop,
// checked again and run.
TEST(ToolRepairTest, RepairedCallsRunInTheAgentLoop) {
  std::vector<std::string> runs;
  // Guards `runs`, so the test holds even if the agent runs the calls of one step at the same
  // time.
  std::mutex mu;
  auto search = orvane::NewSimpleTool(
      "web_search", "search the web", {{"query", Json{{"type", "string"}}}}, {"query"}, false,
      [&](const base::Ctx&, const std::map<std::string, std::string>& args) {
        std::lock_guard lock(mu);
        // at() throws when the field is absent, so a call gets recorded only if its query is
        // there.
        runs.push_back(args.at("query"));
        return base::Result<std::string>("found");
      });
  auto model = std::make_shared<orvane::testing::ScriptedModel>();
  orvane::testing::StreamScript calls;
  // One step makes three calls: a name one letter short, an object without its closing brace, and
  // an object without the required field.
  for (auto part : {orvane::testing::ToolCallStreamPart("c1", "web_serch", R"({"query":"misspelt"})"),
                    orvane::testing::ToolCallStreamPart("c2", "web_search", R"({"query": "broken")"),
                    orvane::testing::ToolCallStreamPart("c3", "web_search", "{}")}) {
    calls.steps.push_back({.part = std::move(part)});
  }
  // Ends the first step as one that asks for tools; the second stream is the model's answer after
  // they have run.
  calls.steps.push_back({.part = orvane::testing::FinishPart(std::string(orvane::kFinishToolCalls))});
  model->AddStream(std::move(calls));
  model->AddStream(orvane::testing::TextAnswer({"done"}));

  orvane::Agent agent = orvane::NewAgent(model, orvane::WithTools(search), orvane::WithRepairToolCall(ToolCallRepairFunction()));
  // The prompt shares no word with the queries, so a query inferred from it would show up in
  // `runs`.
  auto result = agent.Stream(base::Ctx::Background(), {.prompt = "tell me about owls"});
  ASSERT_TRUE(result) << result.error().message();
  // A streamed step hands the repair no messages, so the missing query takes its type's
  // default rather than the user's words.
  std::sort(runs.begin(), runs.end());
  // The empty text comes from the call without a query. `runs` is sorted first, so the order in
  // which the calls ran does not matter.
  EXPECT_EQ(runs, (std::vector<std::string>{"", "broken", "misspelt"}));
}

}  // namespace
}  // namespace pelto::services
