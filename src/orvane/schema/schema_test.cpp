/*
 * Checks schema generation from C++ records, the two JSON renderings, and the path from text
 * through parsing, validation and repair. The records below exist to be described: PELTO_JSON and
 * its field macros list what Generate sees, and the first tests compare its result with exact JSON
 * text. Later tests also build schemas by hand and feed cut, broken or mismatched text to the
 * parse functions, looking at the state, the error text and the ParseError behind it.
 */
#include <gtest/gtest.h>

#include "orvane/schema/generate.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::schema {
namespace {

using base::kOmitEmpty;

struct SearchInput {
  std::string query;
  std::optional<int> limit;
  int secret = 0;  // not declared: not a property
  std::string mode;
  std::vector<std::string> tags;
  std::string note;
};
// Fields without kOmitEmpty end up in required: query and mode. The last argument of mode is its
// enum list, whose uneven blanks and doubled comma exercise trimming and the kept empty item.
PELTO_JSON(SearchInput, PELTO_FIELD(query, "query"), PELTO_FIELD(limit, "limit", kOmitEmpty),
           PELTO_SCHEMA_FIELD(mode, "mode", 0, "How hard to look", " fast ,full,, deep "),
           PELTO_FIELD(tags, "tags", kOmitEmpty),
           PELTO_SCHEMA_FIELD(note, "note", kOmitEmpty, "Free text; <b> & such", ""))

struct Node {
  std::string name;
  // Node holds itself through this pointer, so a generator that expanded every level would never
  // end.
  std::shared_ptr<Node> next;
};
PELTO_JSON(Node, PELTO_FIELD(name, "name"), PELTO_FIELD(next, "next", kOmitEmpty))

struct Pair {
  // Two members of one type side by side, neither inside the other, so both must be expanded.
  Node left;
  Node right;
};
PELTO_JSON(Pair, PELTO_FIELD(left, "left"), PELTO_FIELD(right, "right"))

struct Empty {};
PELTO_JSON(Empty)

struct Kinds {
  // Each member has a row in KindsTable under its key; a new member needs a PELTO_FIELD entry and
  // a row to be checked.
  bool flag = false;
  std::uint8_t small = 0;
  std::int64_t big = 0;
  float f = 0;
  double d = 0;
  base::Bytes bytes;
  std::map<std::string, int> counts;
  // A map with integer keys gives a bare object, while counts, keyed by strings, gets its value
  // type under "*".
  std::map<int, std::string> by_number;
  Json any;
  // One optional stands for its value, as limit shows; two nested ones give a bare object.
  std::optional<std::optional<int>> twice;
  std::array<bool, 3> triple{};
  std::vector<Empty> empties;
};
PELTO_JSON(Kinds, PELTO_FIELD(flag, "flag"), PELTO_FIELD(small, "small"), PELTO_FIELD(big, "big"),
           PELTO_FIELD(f, "f"), PELTO_FIELD(d, "d"), PELTO_FIELD(bytes, "bytes"), PELTO_FIELD(counts, "counts"),
           PELTO_FIELD(by_number, "by_number"), PELTO_FIELD(any, "any"), PELTO_FIELD(twice, "twice"),
           PELTO_FIELD(triple, "triple"), PELTO_FIELD(empties, "empties"))

TEST(GenerateTest, RecordFieldsKeysRequiredAndAnnotations) {
  Schema s = Generate<SearchInput>();
  EXPECT_EQ(s.type, "object");
  ASSERT_TRUE(s.properties);
  // Six members less secret, which PELTO_JSON does not name.
  EXPECT_EQ(s.properties->size(), 5u);
  // In declaration order, while the properties are sorted by name.
  EXPECT_EQ(s.required, (std::vector<std::string>{"query", "mode"}));
  EXPECT_EQ(s.properties->at("query").type, "string");
  EXPECT_EQ(s.properties->at("limit").type, "integer");  // optional stands for its value
  EXPECT_EQ(s.properties->at("tags").type, "array");
  EXPECT_EQ(s.properties->at("tags").items->type, "string");
  const Schema& mode = s.properties->at("mode");
  EXPECT_EQ(mode.description, "How hard to look");
  EXPECT_EQ(Json(mode.enum_values), Json::parse(R"(["fast","full","","deep"])"));
  EXPECT_EQ(MarshalSchema(s),
            R"({"type":"object","properties":{"limit":{"type":"integer"},)"
            R"("mode":{"type":"string","description":"How hard to look","enum":["fast","full","","deep"]},)"
            R"("note":{"type":"string","description":"Free text; \u003cb\u003e \u0026 such"},)"
            R"("query":{"type":"string"},"tags":{"type":"array","items":{"type":"string"}}},)"
            R"("required":["query","mode"]})");
}

TEST(GenerateTest, KindsTable) {
  Schema s = Generate<Kinds>();
  // Refers into s, so s has to stay alive for the loop.
  const auto& p = *s.properties;
  struct Case {
    const char* key;
    const char* json;
  } cases[] = {
      {"flag", R"({"type":"boolean"})"},
      {"small", R"({"type":"integer"})"},
      {"big", R"({"type":"integer"})"},
      {"f", R"({"type":"number"})"},
      {"d", R"({"type":"number"})"},
      {"bytes", R"({"type":"array","items":{"type":"integer"}})"},
      {"counts", R"({"type":"object","properties":{"*":{"type":"integer"}}})"},
      {"by_number", R"({"type":"object"})"},
      {"any", R"({"type":"object"})"},
      {"twice", R"({"type":"object"})"},
      {"triple", R"({"type":"array","items":{"type":"boolean"}})"},
      {"empties", R"({"type":"array","items":{"type":"object"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MarshalSchema(p.at(c.key)), c.json);
  }
  EXPECT_EQ(MarshalSchema(Generate<std::string>()), R"({"type":"string"})");
  EXPECT_EQ(MarshalSchema(Generate<std::vector<double>>()), R"({"type":"array","items":{"type":"number"}})");
}

// Node is left bare the second time it is met on one path: next keeps its type but gets no
// properties.
TEST(GenerateTest, RecursionStopsOnlyInsideItself) {
  Schema node = Generate<Node>();
  const Schema& inner = node.properties->at("next");
  EXPECT_EQ(inner.type, "object");
  EXPECT_FALSE(inner.properties.has_value());

  Schema pair = Generate<Pair>();  // siblings of the same type are both expanded
  for (const char* side : {"left", "right"}) {
    const Schema& n = pair.properties->at(side);
    ASSERT_TRUE(n.properties) << side;
    EXPECT_EQ(n.properties->size(), 2u);
    EXPECT_FALSE(n.properties->at("next").properties.has_value());
  }
}

TEST(GenerateTest, EmptyRecordKeepsPropertiesOnlyInToMap) {
  Schema s = Generate<Empty>();
  // Here properties comes before type because ToMap sorts keys; SchemaToJson leaves the empty map
  // out.
  EXPECT_EQ(base::Dump(ToMap(s)), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(MarshalSchema(s), R"({"type":"object"})");
}

TEST(SchemaTest, ToMapAndToParameters) {
  Schema text;
  text.type = "string";
  Schema item;
  // No type is set, which makes ToMap add "object" once this schema becomes an item.
  item.properties = std::map<std::string, Schema>{{"a", text}};
  Schema list;
  list.type = "array";
  list.items = item;
  // Zero is a present bound, so it must be written; testing the value instead of the optional
  // would lose it.
  list.minimum = 0;
  list.max_length = 3;
  list.format = "x";
  Json m = ToMap(list);
  EXPECT_EQ(m["items"]["type"], "object");   // implied only here
  EXPECT_FALSE(SchemaToJson(list)["items"].contains("type"));
  EXPECT_EQ(m["minimum"], 0);
  EXPECT_EQ(m["maxLength"], 3);
  EXPECT_EQ(m["format"], "x");
  // The double 0 is written as 0, not 0.0.
  EXPECT_EQ(MarshalSchema(list), R"({"type":"array","items":{"properties":{"a":{"type":"string"}}},"format":"x","minimum":0,"maxLength":3})");

  EXPECT_TRUE(ToParameters(Generate<std::string>()).empty());
  auto params = ToParameters(Generate<SearchInput>());
  EXPECT_EQ(params.size(), 5u);
  EXPECT_EQ(params.at("query"), Json::parse(R"({"type":"string"})"));
}

TEST(SchemaTest, JsonFormRoundTrips) {
  Schema s = Generate<SearchInput>();
  s.minimum = 1.5;
  s.min_length = 0;
  auto back = SchemaFromJson(SchemaToJson(s));
  ASSERT_TRUE(back) << back.error().message();
  // Compared as text, since Schema has no equality operator.
  EXPECT_EQ(MarshalSchema(*back), MarshalSchema(s));

  // A standard keyword that Schema has no field for must fail and be named.
  auto bad = SchemaFromJson(Json::parse(R"({"type":"object","additionalProperties":false})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(unsupported schema keyword "additionalProperties")");
}

TEST(ParsePartialJsonTest, States) {
  auto empty = ParsePartialJSON("");
  EXPECT_EQ(empty.state, ParseState::kUndefined);
  EXPECT_TRUE(empty.value.is_null());
  EXPECT_FALSE(empty.error);

  // Blanks around the value are legal JSON, so no repair takes place.
  auto ok = ParsePartialJSON(" {\"a\": 1} ");
  EXPECT_EQ(ok.state, ParseState::kSuccessful);
  EXPECT_EQ(ok.value["a"], 1);

  // Four levels are open at the cut: the string, the inner object, the array and the outer object.
  // The repair closes them in that order.
  auto cut = ParsePartialJSON(R"({"a": [1, 2, {"b": "hel)");
  EXPECT_EQ(cut.state, ParseState::kRepaired);
  EXPECT_EQ(cut.value, Json::parse(R"({"a":[1,2,{"b":"hel"}]})"));

  auto bad = ParsePartialJSON("}");
  EXPECT_EQ(bad.state, ParseState::kFailed);
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->message().starts_with("json repair failed: ")) << bad.error->message();
  ASSERT_NE(bad.error->cause(), nullptr);  // the repair error stays reachable
  EXPECT_EQ(ParseStateName(bad.state), "failed");
}

Schema ObjectWithName() {
  Schema s;
  s.type = "object";
  // properties starts absent, so it must be created before the next line dereferences it.
  s.properties.emplace();
  (*s.properties)["name"].type = "string";
  s.required = {"name"};
  return s;
}

TEST(ParseAndValidateTest, Outcomes) {
  Schema s = ObjectWithName();
  auto ok = ParseAndValidate(R"({"name":"x"})", s);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["name"], "x");

  auto empty = ParseAndValidate("", s);  // null does not match an object
  ASSERT_FALSE(empty);
  const auto* pe = empty.error().As<ParseError>();
  ASSERT_NE(pe, nullptr);
  // Empty text is kUndefined, not kFailed, so ParseAndValidate goes on to validation and
  // parse_error stays unset.
  EXPECT_TRUE(pe->validation_error);
  EXPECT_FALSE(pe->parse_error);
  EXPECT_TRUE(empty.error().message().starts_with("object validation failed: validation failed: "));

  auto bad = ParseAndValidate("}", s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse object: json repair failed: "));
  EXPECT_EQ(bad.error().cause(), nullptr);  // ParseError does not unwrap
}

TEST(ParseAndValidateTest, RepairFunctionGetsOneChance) {
  Schema s = ObjectWithName();
  int calls = 0;
  std::optional<base::Error> seen;
  // Makes a repair function that always gives reply. The inner lambda copies reply, because the
  // parameter is gone once fixer returns, and refers to calls and seen, which live for the whole
  // test.
  auto fixer = [&](std::string reply) {
    return [&, reply](const base::Ctx&, std::string_view, const std::optional<base::Error>& e) -> base::Result<std::string> {
      ++calls;
      seen = e;
      return reply;
    };
  };
  auto ctx = base::Ctx::Background();

  // Validation failure mended.
  auto a = ParseAndValidateWithRepair(ctx, R"({"name":1})", s, fixer(R"({"name":"one"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["name"], "one");
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->message().starts_with("validation failed: "));

  // Validation failure not mended: the first validation error, the input text.
  auto b = ParseAndValidateWithRepair(ctx, R"({"name":1})", s, fixer(R"({"name":2})"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().As<ParseError>()->raw_text, R"({"name":1})");
  EXPECT_TRUE(b.error().As<ParseError>()->validation_error);

  // Parse failure mended.
  auto c = ParseAndValidateWithRepair(ctx, "}", s, fixer(R"({"name":"z"})"));
  ASSERT_TRUE(c);

  // Parse failure, repaired text parses but does not validate: no cause at all.
  auto d = ParseAndValidateWithRepair(ctx, "}", s, fixer(R"({"other":1})"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "failed to generate object");
  // The input never parsed, so the repaired text is the one reported, unlike in case b.
  EXPECT_EQ(d.error().As<ParseError>()->raw_text, R"({"other":1})");

  // Empty text: the repair function sees no error.
  seen = base::Error("sentinel");
  // seen was just set to an error, so finding it empty proves that this call passed none.
  auto e = ParseAndValidateWithRepair(ctx, "", s, fixer(R"({"name":"e"})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(seen);

  // A repair function that gives up: the parse error of the input.
  auto give_up = [](const base::Ctx&, std::string_view, const std::optional<base::Error>&) -> base::Result<std::string> {
    return base::Fail("no");
  };
  auto f = ParseAndValidateWithRepair(ctx, "}", s, give_up);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message().starts_with("failed to parse object: json repair failed"));
  // Cases a to e each used a fixer once; give_up does not add to calls, hence 5 and not 6.
  EXPECT_EQ(calls, 5);
}

TEST(SchemaTest, JsonEqualComparesNumbersByValue) {
  EXPECT_TRUE(JsonEqual(Json::parse("[1, {\"a\": 2.0}]"), Json::parse("[1.0, {\"a\": 2}]")));
  EXPECT_FALSE(JsonEqual(Json::parse("[1]"), Json::parse("[1, 2]")));
  // Same size but different keys: the size test passes and the key lookup must fail.
  EXPECT_FALSE(JsonEqual(Json::parse("{\"a\":1}"), Json::parse("{\"b\":1}")));
  // Text does not equal a number, even with the same digits.
  EXPECT_FALSE(JsonEqual(Json("1"), Json(1)));
}

}  // namespace
}  // namespace pelto::orvane::schema
