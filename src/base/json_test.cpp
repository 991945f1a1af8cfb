/*
 * Exercises the JSON layer end to end: records declared here go through ToJsonText and come back
 * through FromJsonText, and the exact text, value or error message is compared. Two small records,
 * one nested in the other, cover most field kinds and carry the encoding and error-path cases.
 * Later tests drive the parser's limits, the writer's escaping and depth, float-to-integer ranges,
 * single-member reads, tuples and key sorting. Each test builds its own values and shares no
 * state, so order does not matter. The expected strings pin wording and byte offsets, so changing
 * a message or the way an offset is counted breaks them.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace pelto::base {
namespace {

// Serves both as a nested field of Message and on its own. Its two members differ in one way that
// the tests rely on: a zero cost is left out, while a zero inputTokens is still written.
struct Usage {
  int input_tokens = 0;
  double cost = 0;
};
// Must sit in the same namespace as the struct, because the templates find PeltoJsonFields by
// argument-dependent lookup on the pointer type.
PELTO_JSON(Usage, PELTO_FIELD(input_tokens, "inputTokens"), PELTO_FIELD(cost, "cost", kOmitEmpty))

struct Message {
  std::string id;
  // Declared without kOmitEmpty, so an empty optional is written as null instead of being dropped.
  std::optional<std::string> parent;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  Usage usage;
  Bytes blob;
  bool read = false;
  // Starts as a null Json, which IsEmptyValue counts as empty, so it disappears from the output
  // until it is set.
  Json extra;
};
// The order of this list, not the order of the struct's members, decides the order of keys in the
// output.
PELTO_JSON(Message, PELTO_FIELD(id, "id"), PELTO_FIELD(parent, "parent"), PELTO_FIELD(tags, "tags", kOmitEmpty),
           PELTO_FIELD(counts, "counts"), PELTO_FIELD(usage, "usage"), PELTO_FIELD(blob, "blob", kOmitEmpty),
           PELTO_FIELD(read, "read"), PELTO_FIELD(extra, "extra", kOmitEmpty))

TEST(JsonTest, RecordsWriteInDeclaredOrder) {
  Message m;
  m.id = "m1";
  m.counts = {{"zeta", 1}, {"alpha", 2}};
  m.usage.input_tokens = 7;
  // Tags, blob, extra and the nested cost are all empty or zero and flagged, so they vanish;
  // parent and read are unflagged and stay as null and false.
  EXPECT_EQ(ToJsonText(m),
            R"({"id":"m1","parent":null,"counts":{"alpha":2,"zeta":1},"usage":{"inputTokens":7},"read":false})");
  m.parent = "p";
  m.tags = {"x"};
  m.blob = AsBytes("hi");
  m.usage.cost = 0.25;
  // The keys are deliberately out of alphabetical order: a Json member keeps its insertion order,
  // unlike counts, whose map is sorted.
  m.extra = Json::parse(R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(ToJsonText(m),
            R"({"id":"m1","parent":"p","tags":["x"],"counts":{"alpha":2,"zeta":1},)"
            R"("usage":{"inputTokens":7,"cost":0.25},"blob":"aGk=","read":false,"extra":{"b":1,"a":[true,null]}})");
}

TEST(JsonTest, DecodingIsForgiving) {
  // Covers several leniencies at once: keys in another case, a null for an optional, an unknown
  // key, an absent counts, and 3.0 read into an int because it has no fraction.
  auto m = FromJsonText<Message>(
      R"({"ID":"m2","Parent":null,"tags":["a","b"],"usage":{"INPUTTOKENS":3.0},"unknown":{"x":1},"read":true,"blob":"aGk="})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "m2");
  EXPECT_FALSE(m->parent.has_value());
  EXPECT_EQ(m->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->usage.input_tokens, 3);
  EXPECT_TRUE(m->read);
  EXPECT_EQ(AsText(m->blob), "hi");
  // An exact key wins over a case-folded one.
  auto exact = FromJsonText<Usage>(R"({"InputTokens":1,"inputTokens":2})");
  // The case-folded key comes first in the text, so a lookup that took the first loose match would
  // give 1.
  EXPECT_EQ(exact->input_tokens, 2);
}

// Paths grow as decoding descends: a dot before a nested key, an index in brackets for an array
// element. At the top level the path is empty and the message says "into value" instead. A Base64
// failure is passed on unchanged, so it carries no field path.
TEST(JsonTest, DecodingErrorsNameTheField) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
      {R"({"usage":{"inputTokens":"7"}})", "json: cannot unmarshal string into field usage.inputTokens of type number"},
      {R"({"usage":{"inputTokens":1.5}})", "json: cannot unmarshal number into field usage.inputTokens of type number"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field tags[0] of type string"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
      {R"({"blob":"***"})", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto m = FromJsonText<Message>(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.error);
  }
  auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid JSON: ")) << bad.error().message();
  ASSERT_NE(bad.error().As<JsonSyntaxError>(), nullptr);
  // The text is five bytes long and ends where a value should begin, so the offset equals its
  // length.
  EXPECT_EQ(bad.error().As<JsonSyntaxError>()->offset, 5u);
  // What the parser read is never repeated: it may be a secret.
  auto leaky = ParseJson(R"({"key": sk-secret-value})");
  ASSERT_FALSE(leaky);
  EXPECT_EQ(leaky.error().message().find("sk-"), std::string::npos) << leaky.error().message();
}

TEST(JsonTest, DumpEscapesAndRepairs) {
  Json j = Json::object();
  j["s"] = std::string("<a & b>\n\x01\"\\ \xe2\x80\xa8 \xff ok \xc3\xa9");
  EXPECT_EQ(Dump(j), R"({"s":"<a & b>\n\u0001\"\\ \u2028 \ufffd ok é"})");
  EXPECT_EQ(Dump(j, {.escape_html = true}), R"({"s":"\u003ca \u0026 b\u003e\n\u0001\"\\ \u2028 \ufffd ok é"})");
  // Empty arrays and objects stay closed on one line even when indenting.
  EXPECT_EQ(Dump(Json::parse(R"({"a":[1,{}],"b":[]})"), {.indent = 2}), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
  EXPECT_EQ(Dump(Json(2.0)), "2");
  EXPECT_EQ(Dump(Json(std::nan(""))), "null");
}

// Builds `depth` openers, a 1, then `depth` closers: Nested(2) is [[1]], and with the object
// pieces it is {"a":{"a":1}}.
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += "1";
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// A hostile document nested tens of thousands deep must not reach the recursive walks
// of a value (copy, compare, dump): it is refused while parsing, with where it went too
// deep.
TEST(JsonTest, ParseRefusesNestingPastTheLimit) {
  // The offset counts bytes up to and including the bracket that goes one level too deep. Plain
  // brackets give 513. With a five-byte opener, the 513th brace follows 512 * 5 bytes, so it is
  // byte 2561, which is 5 * 513 - 4. In the string case the outer array is already level one and
  // its prefix is 11 bytes, so the 512th inner bracket is refused at 11 + 512 = 523.
  struct Case {
    std::string text;
    std::size_t refused_at;  // 0: parses
  } cases[] = {
      {Nested(kMaxJsonDepth), 0},
      {Nested(kMaxJsonDepth - 1, "{\"a\":", "}") , 0},
      {Nested(kMaxJsonDepth + 1), kMaxJsonDepth + 1},
      {Nested(60000), kMaxJsonDepth + 1},
      {Nested(60000, "{\"k\":", "}"), 5 * (kMaxJsonDepth + 1) - 4},
      // Brackets inside strings are text, not nesting.
      {"[\"[[[\\\"[[\"," + Nested(kMaxJsonDepth) + "]", 11 + kMaxJsonDepth},
      // A depth refused even where the text would turn out malformed later.
      {Nested(kMaxJsonDepth + 1).substr(0, 2 * kMaxJsonDepth), kMaxJsonDepth + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + "... of " + std::to_string(c.text.size()) + " bytes");
    auto j = ParseJson(c.text);
    if (c.refused_at == 0) {
      ASSERT_TRUE(j) << j.error().message();
      // The accepted texts contain no spaces, so writing the value back must reproduce them byte
      // for byte.
      EXPECT_EQ(Dump(*j), c.text);
      continue;
    }
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), fmt::format("invalid JSON: nesting deeper than 512 levels at byte {}", c.refused_at));
    ASSERT_NE(j.error().As<JsonSyntaxError>(), nullptr);
    EXPECT_EQ(j.error().As<JsonSyntaxError>()->offset, c.refused_at);
  }
}

// A value built in code has no parse limit; writing it must not depend on the stack.
// The parser underneath stops at a NUL byte as at the end of the text; what follows one
// must not be ignored.
TEST(JsonTest, ParseRefusesANulByte) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::size_t at;
  };
  // The sv suffix keeps the length of the literal; a plain C string would end at the first NUL and
  // the case would test nothing. Here the offset is the number of bytes before the NUL, three in
  // each case.
  const Case cases[] = {{"[1]\0{\"x\":2}"sv, 3}, {"{} \0"sv, 3}, {"\"a\"\0"sv, 3}};
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    ASSERT_FALSE(j) << *j;
    EXPECT_EQ(j.error().message(),
              fmt::format("invalid JSON: syntax error - unexpected NUL byte after the value at byte {}", c.at));
    ASSERT_NE(j.error().As<JsonSyntaxError>(), nullptr);
    EXPECT_EQ(j.error().As<JsonSyntaxError>()->offset, c.at);
  }
  // Inside an array or a string the NUL must fail too, but the wording is left open.
  EXPECT_FALSE(ParseJson("[\0]"sv));
  EXPECT_FALSE(ParseJson("\"a\0b\""sv));
}

TEST(JsonTest, DumpWritesAnyDepth) {
  Json v = 1;
  for (int i = 0; i < 200000; ++i) {
    Json outer = i % 2 == 0 ? Json::array() : Json::object();
    // Moving keeps each wrap cheap; a copy would walk the whole nested value again at every level.
    if (outer.is_array()) outer.push_back(std::move(v));
    else outer["k"] = std::move(v);
    v = std::move(outer);
  }
  std::string text = Dump(v);
  std::string opening, closing;
  // The last pass, i = 199999, is odd, so the outermost level is an object and the 200000 levels
  // pair up as 100000 object-array pairs around the 1.
  for (int i = 0; i < 100000; ++i) opening += R"({"k":[)", closing += "]}";
  // Compared with == inside EXPECT_TRUE so that a failure prints 40 characters and not two texts
  // of 800001 bytes.
  EXPECT_TRUE(text == opening + "1" + closing) << text.substr(0, 40);
  EXPECT_EQ(Dump(Json::parse(R"({"a":[1,{"b":[]}],"c":{}})"), {.indent = 1}),
            "{\n \"a\": [\n  1,\n  {\n   \"b\": []\n  }\n ],\n \"c\": {}\n}");
}

// Floats read into integer fields: whole numbers inside the type's range, and nothing
// else (the conversion of an out-of-range float is undefined, so range comes first).
TEST(JsonTest, FloatsIntoIntegers) {
  // The inputs carry ".0" or an exponent so that the parser yields a float and the float branch of
  // the decoder runs, not the integer one.
  auto as_int64 = [](const char* text) { return FromJsonText<std::int64_t>(text); };
  auto as_uint64 = [](const char* text) { return FromJsonText<std::uint64_t>(text); };
  auto as_int32 = [](const char* text) { return FromJsonText<std::int32_t>(text); };
  auto as_uint8 = [](const char* text) { return FromJsonText<std::uint8_t>(text); };
  EXPECT_EQ(*as_int64("-9223372036854775808.0"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*as_int64("4611686018427387904.0"), std::int64_t{1} << 62);
  EXPECT_EQ(*as_uint64("1e19"), 10000000000000000000u);
  EXPECT_EQ(*as_uint64("18446744073709549568.0"), 18446744073709549568u);  // largest double below 2^64
  EXPECT_EQ(*as_int32("-2147483648.0"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(*as_uint8("255.0"), 255);
  // The range is half open: 2^63 itself is refused although -2^63 is accepted above. The third
  // value is the next double below -2^63.
  for (const char* text : {"9223372036854775808.0", "1e19", "-9223372036854777856.0", "1e300", "-1e300"}) {
    EXPECT_FALSE(as_int64(text)) << text;
  }
  for (const char* text : {"18446744073709551616.0", "1e20", "-1.0", "0.5"}) EXPECT_FALSE(as_uint64(text)) << text;
  for (const char* text : {"2147483648.0", "-2147483649.0", "3e9"}) EXPECT_FALSE(as_int32(text)) << text;
  // For eight bits the accepted range is 0 up to but not including 256, so 256.0 fails where 255.0
  // passed.
  for (const char* text : {"256.0", "-1.0", "1e3"}) EXPECT_FALSE(as_uint8(text)) << text;
  EXPECT_EQ(as_int32("3e9").error().message(), "json: cannot unmarshal number into value of type number");
}

// The readers for hand-written forms decode exactly as record fields do.
TEST(JsonTest, ReadMember) {
  Json j = Json::parse(R"({"Name":"n","count":2,"flag":null,"blob":"aGk=","text":5,"list":"x"})");
  EXPECT_EQ(*ReadMember<std::string>(j, "name"), "n");  // case-folded match
  EXPECT_EQ(*ReadMember<int>(j, "count"), 2);
  EXPECT_EQ(*ReadMember<bool>(j, "flag"), false);
  EXPECT_EQ(*ReadMember<std::string>(j, "missing"), "");
  EXPECT_EQ(AsText(*ReadMember<Bytes>(j, "blob")), "hi");
  EXPECT_EQ(ReadMember<std::string>(j, "text").error().message(),
            "json: cannot unmarshal number into field text of type string");
  EXPECT_EQ(ReadMember<std::vector<int>>(j, "list").error().message(),
            "json: cannot unmarshal string into field list of type array");
  // A value that is not an object has no members, so the read yields the zero value and not a type
  // error.
  EXPECT_EQ(*ReadMember<std::string>(Json("not an object"), "name"), "");
  EXPECT_EQ(FindMember(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(JsonTypeError(Json(true), "", "string").message(), "json: cannot unmarshal bool into value of type string");
}

}  // namespace
}  // namespace pelto::base

namespace pelto::base {
namespace {

TEST(JsonTest, PairsAndTuplesAreArraysOfTheirElements) {
  EXPECT_EQ(Dump(ToJson(std::pair<std::string, double>{"en-US", 0.5})), R"(["en-US",0.5])");
  // An empty optional must still be written as null, since dropping it would shift the later
  // elements to wrong positions.
  EXPECT_EQ(Dump(ToJson(std::tuple<int, std::optional<std::string>, std::vector<bool>>{1, std::nullopt, {true}})),
            R"([1,null,[true]])");

  auto pair = FromJsonText<std::pair<std::string, double>>(R"(["fr-FR",0.75])");
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(*pair, (std::pair<std::string, double>{"fr-FR", 0.75}));
  // Short arrays and nulls leave zero values; extra elements are ignored.
  auto short_one = FromJsonText<std::tuple<std::string, int, int>>(R"(["a",null])");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(*short_one, (std::tuple<std::string, int, int>{"a", 0, 0}));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((FromJsonText<std::pair<int, int>>("[1,2,3]")));

  using Guess = std::pair<std::string, double>;
  EXPECT_EQ(FromJsonText<Guess>(R"({"a":1})").error().message(), "json: cannot unmarshal object into value of type array");
  // With an empty outer path, the element's index alone becomes the field name.
  EXPECT_EQ(FromJsonText<Guess>(R"(["a","b"])").error().message(),
            "json: cannot unmarshal string into field [1] of type number");
}

TEST(JsonTest, SortKeysGivesTheTextOfSortedMaps) {
  // The same data built from maps, whose keys ToJson sorts, is the reference.
  std::map<std::string, std::map<std::string, int>> inner{{"b", {{"z", 1}, {"a", 2}}}, {"a", {{"y", 3}}}};
  // Byte order puts "Alpha" before "zeta" and the two-byte é last. The object inside the array
  // checks that sorting reaches through arrays while leaving their elements in place.
  std::map<std::string, Json> maps{{"zeta", ToJson(inner)},
                                   {"Alpha", Json::array({ToJson(std::map<std::string, int>{{"q", 1}, {"p", 2}}), 7})},
                                   {"\xc3\xa9", Json("utf8 sorts by bytes, after ASCII")}};
  auto parsed = ParseJson(
      R"({"zeta":{"b":{"z":1,"a":2},"a":{"y":3}},"\u00e9":"utf8 sorts by bytes, after ASCII","Alpha":[{"q":1,"p":2},7]})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(Dump(SortKeys(*parsed)), Dump(ToJson(maps)));
  // A value with no keys comes back unchanged.
  EXPECT_EQ(Dump(SortKeys(Json("plain"))), R"("plain")");
}

}  // namespace
}  // namespace pelto::base
