/*
 * Checks how stored chat rows become the message history handed to a model. Row builds a database
 * row, the conversion turns rows into messages, and Describe flattens each message into one line,
 * so a mismatch reads as plain text. The conversation cases pass a callback that links a tool row
 * to the call it answers, while the single-row cases convert without one. The remaining tests
 * cover the tool name table in both directions and the unwrapping of stored tool results.
 */
#include "services/internal/stored_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "services/internal/tool_names.h"

namespace pelto::services::internal {
namespace {

namespace gen = database::generated;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Valid is set even for an empty string, which keeps a stored empty text apart from a column that
// holds nothing.
database::NullString Text(std::string s) { return {.String = std::move(s), .Valid = true}; }

// An argument of nullopt leaves its column at the default, whereas "" stores a valid empty text.
// The cases need both, since either can reach the conversion.
gen::Message Row(std::string id, std::string role, std::optional<std::string> content,
                 std::optional<std::string> tools = std::nullopt) {
  gen::Message m{.ID = std::move(id), .Role = std::move(role)};
  if (content) m.Content = Text(*content);
  if (tools) m.Tools = Text(*tools);
  return m;
}

// One line per message: "role: part | part", parts as text("..."), call(id,name,input),
// result(id,"...").
std::vector<std::string> Describe(const std::vector<orvane::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // An empty role leaves the line starting with a bare colon, as in the expected `: text("x")`.
    std::string line = m.role + ":";
    for (const auto& part : m.content) {
      line += " ";
      if (const auto* t = std::get_if<orvane::TextPart>(&part)) {
        line += "text(\"" + t->text + "\")";
      } else if (const auto* c = std::get_if<orvane::ToolCallPart>(&part)) {
        line += "call(" + c->tool_call_id + "," + c->tool_name + "," + c->input + ")";
      } else if (const auto* r = std::get_if<orvane::ToolResultPart>(&part)) {
        // The question mark remains when a result has no output or one that isn't text, so such a
        // result can't pass for an empty text, which prints as `result(c1,"")`.
        std::string text = "?";
        if (r->output) {
          if (const auto* o = std::get_if<orvane::ToolResultOutputContentText>(&*r->output)) text = o->text;
        }
        line += "result(" + r->tool_call_id + ",\"" + text + "\")";
      } else {
        // An unexpected kind of part must leave a trace in the line; skipping it would let a wrong
        // message compare equal.
        line += "other";
      }
    }
    out.push_back(line);
  }
  return out;
}

// Two calls in the page's record shape, where the arguments are JSON inside a JSON string and come
// out as `{"x":"2+2"}` after one decoding. The first pairs identifier calculator with apiName
// calculate and is expected under the name calculator; the second has the same word in both fields
// and keeps it.
constexpr std::string_view kPageTwoCalls =
    R"([{"apiName":"calculate","arguments":"{\"x\":\"2+2\"}","id":"c1","identifier":"calculator","type":"builtin"},)"
    R"({"apiName":"search_Docs","arguments":"{\"query\":\"q\"}","id":"c2","identifier":"search_Docs","type":"builtin"}])";

TEST(StoredConversationTest, RowsBecomeAWellFormedHistory) {
  // The call id each tool row answers, as its plugin row keeps it.
  const std::map<std::string, std::string> plugin_call = {{"t1", "c1"}, {"t2", "c2"}, {"t9", "c9"}};
  // Row x has no entry and gives nullopt, while t9 gives c9, a call id that no assistant row
  // contains. These are two different ways for a tool row to end up unmatched.
  ToolCallIdOf call_id_of = [&](const gen::Message& row) -> std::optional<std::string> {
    auto it = plugin_call.find(row.ID);
    if (it == plugin_call.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string name;
    std::vector<gen::Message> rows;
    std::vector<std::string> want;
  };
  // One assistant row can become several messages. In the page records case, row a with two calls
  // and a text gives the calls, then one tool message with both results, then the text, so results
  // follow their calls directly. Results take the order of the calls, not of the rows: t2 before
  // t1 still yields c1, c2. A call and a result survive only as a pair.
  const std::vector<Case> cases = {
      {"plain roles",
       {Row("1", "system", "be brief"), Row("2", "user", "hi"), Row("3", "assistant", "hello")},
       {R"(system: text("be brief"))", R"(user: text("hi"))", R"(assistant: text("hello"))"}},
      {"empty role without content yields nothing, with content a text",
       {Row("1", "", std::nullopt), Row("2", "", ""), Row("3", "", "x"), Row("4", "user", std::nullopt)},
       {R"(: text("x"))", R"(user: text(""))"}},
      {"tools null is no call", {Row("1", "assistant", "plain", "null")}, {R"(assistant: text("plain"))"}},
      {"tools that do not decode are no call",
       {Row("1", "assistant", "a", "{not json"), Row("2", "assistant", "b", R"([{"id":5}])"),
        Row("3", "assistant", "c", "[]")},
       {R"(assistant: text("a"))", R"(assistant: text("b"))", R"(assistant: text("c"))"}},
      {"page records: two calls, their results in call order, then the text",
       {Row("a", "assistant", "It is 4.", std::string(kPageTwoCalls)), Row("t1", "tool", R"("4")"),
        Row("t2", "tool", R"({"found":0})"), Row("u", "user", "thanks")},
       {R"(assistant: call(c1,calculator,{"x":"2+2"}) call(c2,search_Docs,{"query":"q"}))",
        R"(tool: result(c1,"4") result(c2,"{"found":0}"))", R"(assistant: text("It is 4."))",
        R"(user: text("thanks"))"}},
      {"tool rows in another order than the calls",
       {Row("a", "assistant", "", std::string(kPageTwoCalls)), Row("t2", "tool", R"("two")"),
        Row("t1", "tool", R"("one")")},
       {R"(assistant: call(c1,calculator,{"x":"2+2"}) call(c2,search_Docs,{"query":"q"}))",
        R"(tool: result(c1,"one") result(c2,"two"))"}},
      {"a call without its result is dropped",
       {Row("a", "assistant", "", std::string(kPageTwoCalls)), Row("t2", "tool", R"("two")")},
       {R"(assistant: call(c2,search_Docs,{"query":"q"}))", R"(tool: result(c2,"two"))"}},
      {"no result at all keeps only the text",
       {Row("a", "assistant", "sorry", std::string(kPageTwoCalls)), Row("u", "user", "again")},
       {R"(assistant: text("sorry"))", R"(user: text("again"))"}},
      {"an orphan tool row at the start of the window is dropped",
       {Row("t9", "tool", R"("late")"), Row("x", "tool", ""), Row("u", "user", "next")}, {R"(user: text("next"))"}},
      {"a tool row with empty content answers with an empty text",
       {Row("a", "assistant", "", std::string(kPageTwoCalls)), Row("t1", "tool", ""), Row("t2", "tool", "plain")},
       {R"(assistant: call(c1,calculator,{"x":"2+2"}) call(c2,search_Docs,{"query":"q"}))",
        R"(tool: result(c1,"") result(c2,"plain"))"}},
      {"model records with id, name and input",
       {Row("a", "assistant", "ignored? no: kept after the results",
            R"([{"id":"c1","name":"tolv-web-browsing__search","input":"{}"}])"),
        Row("t1", "tool", R"("r")")},
       {R"(assistant: call(c1,tolv-web-browsing__search,{}))", R"(tool: result(c1,"r"))",
        R"(assistant: text("ignored? no: kept after the results"))"}},
      {"a result whose call id no call has is dropped",
       {Row("a", "assistant", "", R"([{"id":"c1","name":"calculator","input":"{}"}])"), Row("t9", "tool", R"("x")"),
        Row("t1", "tool", R"("y")")},
       {R"(assistant: call(c1,calculator,{}))", R"(tool: result(c1,"y"))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The match covers order and count, so a dropped row that still produced a message would fail
    // here.
    EXPECT_THAT(Describe(ConvertStoredConversation(c.rows, call_id_of)), ElementsAreArray(c.want));
  }
}

// A lone row has no neighbours to pair with, so the outcome differs from the conversation's: the
// tool result carries an empty call id, and an assistant row with calls loses its text instead of
// having it moved behind the results.
TEST(StoredConversationTest, OneRowFollowsTheRowRules) {
  struct Case {
    gen::Message row;
    std::vector<std::string> want;  // empty: no message
  };
  const std::vector<Case> cases = {
      {Row("1", "tool", "out"), {R"(tool: result(,"out"))"}},
      {Row("2", "tool", ""), {R"(tool: text(""))"}},
      {Row("3", "assistant", "text dropped", std::string(kPageTwoCalls)),
       {R"(assistant: call(c1,calculator,{"x":"2+2"}) call(c2,search_Docs,{"query":"q"}))"}},
      {Row("4", "", std::nullopt), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.ID);
    auto m = ConvertStoredMessage(c.row);
    if (c.want.empty()) {
      EXPECT_FALSE(m.has_value());
    } else {
      // Must be the ASSERT form, because the next line dereferences the optional.
      ASSERT_TRUE(m.has_value());
      EXPECT_THAT(Describe({*m}), ElementsAreArray(c.want));
    }
  }
}

TEST(ToolNameTableTest, MapsBothWaysAndUnknownNamesToThemselves) {
  // Pins the table's size, so adding or removing a tool means changing this number too.
  EXPECT_EQ(ToolNameTable().size(), 13u);
  for (const auto& [model, mapping] : ToolNameTable()) {
    EXPECT_EQ(mapping.type, "builtin");
    // The round trip also proves that no two model names share an identifier and api_name pair,
    // since the reverse lookup could return only one of them.
    EXPECT_EQ(ModelToolName(mapping.identifier, mapping.api_name), model);
  }
  EXPECT_EQ(MapToolName("calculator"),
            (ToolNameMapping{.identifier = "calculator", .api_name = "calculate", .type = "builtin"}));
  EXPECT_EQ(MapToolName("search_memory"),
            (ToolNameMapping{.identifier = "search_memory", .api_name = "search_memory", .type = "builtin"}));
  EXPECT_EQ(ModelToolName("search_Docs", "search_Docs"), "search_Docs");
  // With an empty identifier the api name alone decides the result.
  EXPECT_EQ(ModelToolName("", "only_api"), "only_api");
}

// Content that is a JSON string is decoded once, turning the escaped newline and quotes into real
// ones. An object or text that isn't JSON passes through unchanged, and a null column gives an
// empty string.
TEST(StoredConversationTest, ToolResultTextIsTheStoredJsonString) {
  EXPECT_EQ(StoredToolResultText(Text(R"("line\n\"quoted\"")")), "line\n\"quoted\"");
  EXPECT_EQ(StoredToolResultText(Text(R"({"a":1})")), R"({"a":1})");
  EXPECT_EQ(StoredToolResultText(Text("not json")), "not json");
  EXPECT_EQ(StoredToolResultText({}), "");
}

}  // namespace
}  // namespace pelto::services::internal
