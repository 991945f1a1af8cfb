/*
 * Tests the streaming parser against ParsePartialJSON, which serves as the reference.
 * ExpectSameAsWholeParse feeds a text in pieces and, after each one, compares text, state, value
 * and error with a parse of the same prefix. The corpus also records for each document whether the
 * parser should stay incremental or end in rescanning, so a needless fallback fails even though
 * its answers are right. Separate tests cover cuts at every byte, the version counter and nesting
 * beyond the tree's depth limit.
 */
#include "orvane/schema/partial_json.h"

#include <gtest/gtest.h>

#include <random>

namespace pelto::orvane::schema {
namespace {

// Equal kinds (integer, unsigned and float told apart), equal values, members in the
// same order.
bool SameValue(const Json& a, const Json& b) {
  // Json's == treats 1 and 1.0 as equal, so the kinds are compared first.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walking both objects in step makes the order of members count; the size check above keeps j
    // from running past its end.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !SameValue(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!SameValue(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Feeds `text` in pieces of `step` bytes (0: random sizes) and checks every outcome
// against parsing the whole text so far.
void ExpectSameAsWholeParse(const std::string& text, size_t step, bool* rescanned) {
  PartialJsonParser parser;
  // Seeding with the text's length gives a document the same random cuts on every run.
  std::mt19937 rng(static_cast<unsigned>(text.size()));
  size_t pos = 0;
  while (pos < text.size()) {
    // Random pieces are 1 to 9 bytes long.
    size_t n = step != 0 ? step : 1 + rng() % 9;
    parser.Append(std::string_view(text).substr(pos, n));
    // The last piece may be shorter than n, since substr stops at the end of the text, and pos
    // must stop there too.
    pos = std::min(text.size(), pos + n);
    std::string_view so_far = std::string_view(text).substr(0, pos);
    PartialResult want = ParsePartialJSON(so_far);
    ASSERT_EQ(parser.Text(), so_far);
    ASSERT_EQ(ParseStateName(parser.State()), ParseStateName(want.state)) << "after: " << so_far;
    ASSERT_TRUE(SameValue(parser.Value(), want.value))
        << "after: " << so_far << "\n got: " << parser.Value().dump() << "\nwant: " << want.value.dump();
    ASSERT_EQ(parser.Error().has_value(), want.error.has_value()) << "after: " << so_far;
    if (want.error) {
      ASSERT_EQ(parser.Error()->message(), want.error->message()) << "after: " << so_far;
    }
  }
  *rescanned = parser.Rescanning();
}

struct Doc {
  const char* name;
  std::string text;
  bool incremental;  // read without parsing the whole text again
};

// Enough members that keys are looked up through an index, repeated early and late.
std::string ManyKeys() {
  std::string s = "{";
  // k0 to k24 are new, then k0 to k14 come again with 25 to 39. The object passes the 16 members
  // at which AddSlot turns to its index, and k3 goes from 3 to 28 to "last" without moving.
  for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ", ";
  return s + "\"k3\": \"last\"}";
}

const std::vector<Doc>& Corpus() {
  // The entries marked false each hold something that the state machine hands over to the whole
  // parse. Text after a complete value is not among them, as it changes only the state.
  static const std::vector<Doc> docs = {
      {"many keys, some repeated", ManyKeys(), true},
      {"record", R"({"name": "Ada", "age": 36, "tags": ["a", "b"], "nested": {"x": [1, 2.5, -3e2, 0, -0.5E+3, 1e-7]}, "ok": true, "no": false, "nil": null})", true},
      {"escapes", R"({"s": "q \" b \\ s \/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000 \u20AC end"})", true},
      {"raw UTF-8", "{\"k\xe2\x82\xacy\": \"na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\"}", true},
      {"empty containers", R"([{}, [], {"a": []}, [[[]]], ""])", true},
      {"repeated keys", R"({"a": 1, "b": 2, "a": {"c": 3}, "b": "x", "a": -4})", true},
      {"blanks everywhere", " \n { \"a\" : [ 1 , 2 ] , \"b\" : \"x\" \r\n,\t\"c\":{}} \n ", true},
      {"text after the value", R"({"a": 1} and then some {"b": 2})", true},
      {"numbers at the limits", R"([12345678901234567890, -9223372036854775809, 1.5e308, 0.000001, -0, -0.0, 1E+2])", true},
      {"fenced", "```json\n{\"a\": \"x``y\", \"b\": [1, 2]}\n```\nDone.", true},
      {"fence closing inside a string", "```\n{\"a\": \"cut```here\", \"b\": 1}", true},
      {"fence closing inside a key", "```\n{\"a\": 1, \"k``` \": 2}", true},
      {"blanks before a fence", "  \n```js\n\n  [true, null]\n```", true},
      {"prose first", R"(Here is the JSON: {"a": 1, "b": [2]})", false},
      {"single quotes", R"({'a': 'single', "b": 1})", false},
      {"a comment", "{\"a\": 1, // note\n \"b\": 2}", false},
      {"a wrong literal", R"({"a": tru, "b": 1})", false},
      {"a lone surrogate", R"({"a": "\ud83d x", "b": 1})", false},
      {"a low surrogate first", R"({"a": "\ude00", "b": 1})", false},
      {"a missing colon", R"({"a" 1, "b": 2})", false},
      {"a missing comma", R"([1 2, 3])", false},
      {"a trailing comma", R"({"a": [1, 2,], "b": 3})", false},
      {"a bare string", R"("just a string")", false},
      {"a leading zero", R"({"a": 01})", false},
      {"a raw control character", "{\"a\": \"x\ty\"}", false},
      {"invalid UTF-8", "{\"a\": \"\xc3\x28\", \"b\": 1}", false},
      {"an unknown escape", R"({"a": "\q", "b": 1})", false},
      {"a backtick outside strings in a fence", "```\n{\"a\": 1, `b`: 2}\n```", false},
  };
  return docs;
}

TEST(PartialJsonParserTest, AnswersWhatParsingTheWholeTextAnswers) {
  for (const Doc& doc : Corpus()) {
    // Single bytes test every prefix, while longer pieces also reach the path that appends a run
    // of plain characters at once.
    for (size_t step : {1, 2, 3, 7, 0}) {
      SCOPED_TRACE(::testing::Message() << doc.name << ", pieces of " << step);
      bool rescanned = false;
      ExpectSameAsWholeParse(doc.text, step, &rescanned);
      // A failed ASSERT in the helper leaves only the helper, so the test has to stop here itself;
      // rescanned would not have been set.
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(rescanned, !doc.incremental);
    }
  }
}

TEST(PartialJsonParserTest, CutsEveryWhichWay) {
  // Every prefix of documents that exercise cut keys, values, escapes and sequences.
  for (const std::string& text : {std::string(R"({"ab": {"cd": [1.25e-3, "x\u00e9\ud83d\ude00y", true]}, "e": null})"),
                                 std::string("{\"\xf0\x9f\x98\x80\": \"\xe2\x82\xac\\\"\"}")}) {
    bool rescanned = false;
    // Steps of one byte stop inside each escape, surrogate pair and UTF-8 sequence, where the
    // parser holds bytes back.
    ExpectSameAsWholeParse(text, 1, &rescanned);
    EXPECT_FALSE(rescanned);
  }
}

TEST(PartialJsonParserTest, VersionMovesOnlyWhenTheOutcomeMay) {
  PartialJsonParser p;
  EXPECT_EQ(p.State(), ParseState::kUndefined);
  p.Append(R"({"a": "x)");
  auto v = p.Version();
  p.Append("");
  EXPECT_EQ(p.Version(), v);
  p.Append("y");
  EXPECT_GT(p.Version(), v);
  EXPECT_EQ(p.Value(), Json::parse(R"({"a": "xy"})"));
  p.Append("\"");
  // Taken after the closing quote, so that the blanks are measured alone.
  v = p.Version();
  p.Append("   ");  // blanks between tokens change nothing
  EXPECT_EQ(p.Version(), v);
  p.Append("}");
  EXPECT_EQ(p.State(), ParseState::kSuccessful);
  // The brace adds nothing to the value; the version moves because the state goes from repaired to
  // successful.
  EXPECT_GT(p.Version(), v);
}

TEST(PartialJsonParserTest, DeepNestingFallsBackToTheWholeParse) {
  // 300 is above the tree's limit of 256 and below the repairer's 512. In pieces of 50 the first
  // five are read into the tree, and the switch comes within the sixth, at bracket 257.
  std::string text(300, '[');
  bool rescanned = false;
  ExpectSameAsWholeParse(text, 50, &rescanned);
  EXPECT_TRUE(rescanned);
}

}  // namespace
}  // namespace pelto::orvane::schema
