#include <gtest/gtest.h>

#include "base/json.h"
#include "orvane/schema/repair.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::schema {
namespace {

TEST(RepairJsonTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: must fail
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"({"a":)", "{}"},
      {R"({"a")", "{}"},
      {R"({"a)", "{}"},
      {R"({"a": "b)", R"({"a":"b"})"},
      {R"({"a": [1, 2)", R"({"a":[1,2]})"},
      {R"({"a": tr)", R"({"a":true})"},
      {R"([fals)", "[false]"},
      {R"([nu)", "[null]"},
      {R"([1.)", "[1]"},
      {R"([1e)", "[1]"},
      {R"([1e-)", "[1]"},
      {R"([-)", "[]"},
      {R"({"a": "x\)", R"({"a":"x"})"},
      {R"({"a": "x\u00)", R"({"a":"x"})"},
      {R"({"a": "\u00e9")", R"({"a":"\u00e9"})"},
      {R"({"a": 1,})", R"({"a":1})"},
      {R"([1,,2,])", "[1,2]"},
      {R"({"a": 1 "b": 2})", R"({"a":1,"b":2})"},
      {"{\"a\": \"line\nbreak\ttab\"}", R"({"a":"line\nbreak\ttab"})"},
      {R"({"a": "C:\path"})", R"({"a":"C:\\path"})"},
      {R"({'a': 'it\'s "q"'})", R"({"a":"it's \"q\""})"},
      {R"({a: True, b: None, c: False})", R"({"a":true,"b":null,"c":false})"},
      {"```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"```json\n{\"a\": [1", R"({"a":[1]})"},
      {"Here you go: {\"a\": 1} hope it helps", R"({"a":1})"},
      {R"({"a": 1} trailing)", R"({"a":1})"},
      {"{\"a\": \"caf\xC3", R"({"a":"caf"})"},  // a multi-byte letter cut in two
      // Stray bytes and lone surrogates would make the mended text JSON no parser reads.
      {"{\"a\": \"t\xA2u\"}", "{\"a\":\"t\xEF\xBF\xBDu\"}"},
      {R"({"a": "x\ud800y"})", R"({"a":"x\ufffdy"})"},
      {R"({"a": "x\udc00"})", R"({"a":"x\ufffd"})"},
      {R"({"a": "\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},
      {R"({"a": "x\ud83d)", R"({"a":"x"})"},
      {R"({"a": "x\ud83d\u)", R"({"a":"x"})"},
      {R"({"a": "x\ud83d\ude)", R"({"a":"x"})"},
      {"{\"a\": \"x\\\x01y\"}", R"({"a":"x\\\u0001y"})"},  // a backslash before a control character
      {R"("just a str)", R"("just a str")"},
      {"  42  ", "42"},
      {"", nullptr},
      {"   ", nullptr},
      {"}", nullptr},
      {"no json here", nullptr},
      {R"({"a": @})", nullptr},
      {R"([01])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = RepairJson(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(base::ParseJson(*got)) << *got;
  }
}

// True when `part` could be what a prefix of `whole` says: keys and items it holds are
// in `whole`, and its texts begin the texts there.
bool PrefixOf(const base::Json& part, const base::Json& whole) {
  if (part.is_object()) {
    if (!whole.is_object()) return false;
    for (auto it = part.begin(); it != part.end(); ++it) {
      auto w = whole.find(it.key());
      if (w == whole.end() || !PrefixOf(it.value(), *w)) return false;
    }
    return true;
  }
  if (part.is_array()) {
    if (!whole.is_array() || part.size() > whole.size()) return false;
    for (size_t i = 0; i < part.size(); ++i)
      if (!PrefixOf(part[i], whole[i])) return false;
    return true;
  }
  if (part.is_string()) return whole.is_string() && whole.get<std::string>().starts_with(part.get<std::string>());
  return true;  // a number or literal may still be growing
}

// Every prefix of a document, as a stream delivers it, parses to a value; the value
// only ever holds what the document holds, and the whole document gives itself back.
TEST(RepairJsonTest, EveryPrefixOfDocuments) {
  const char* docs[] = {
      R"({"name": "Ada \"Countess\" Lovelace", "born": 1815, "ratio": -1.5e-3, "tags": ["math", "poetry"],
          "alive": false, "spouse": null, "notes": {"first": "analyst\nengine", "unicode": "caf\u00e9 ☕"}})",
      R"([{"id": 1, "ok": true}, {"id": 2, "ok": false, "items": [[1, 2], [], [3.25]]}, "tail"])",
      "```json\n{\"steps\": [{\"do\": \"boil\", \"minutes\": 10}, {\"do\": \"serve\"}]}\n```",
  };
  for (const char* doc : docs) {
    std::string full(doc);
    auto whole = ParsePartialJSON(full);
    ASSERT_NE(whole.state, ParseState::kFailed) << full;
    for (size_t n = 1; n <= full.size(); ++n) {
      std::string prefix = full.substr(0, n);
      SCOPED_TRACE(prefix);
      auto got = ParsePartialJSON(prefix);
      if (prefix.find_first_not_of(" \t\n") == std::string::npos) continue;
      if (full.starts_with("```") && prefix.find('\n') == std::string::npos) {
        EXPECT_EQ(got.state, ParseState::kFailed);  // only the fence so far
        continue;
      }
      if (prefix.starts_with("```") && prefix.find('{') == std::string::npos) continue;
      ASSERT_TRUE(got.state == ParseState::kSuccessful || got.state == ParseState::kRepaired)
          << (got.error ? got.error->message() : "");
      ASSERT_TRUE(PrefixOf(got.value, whole.value)) << base::Dump(got.value);
    }
    EXPECT_TRUE(JsonEqual(ParsePartialJSON(full).value, whole.value));
  }
}

}  // namespace
}  // namespace pelto::orvane::schema
