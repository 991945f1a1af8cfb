/*
 * Checks that text streamed through JsonWriter equals what Dump gives for a tree built from the
 * same value, with HTML escaping off and on. Local types with field lists, a custom form and an
 * enum take one large value through many branches of WriteJson. Further tests call
 * AppendJsonString directly around word and chunk boundaries, and drive the writer call by call to
 * check commas, nesting and appending.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>

namespace pelto::base {
namespace {

// WriteJson casts an enum to its underlying type, so kPro comes out as the number 2.
enum class Tier : int { kFree = 0, kPro = 2 };

struct Custom {
  int n = 0;
};
// Found by argument-dependent lookup, which sends WriteJson down its custom branch: the tree
// returned here goes to JsonWriter::Value.
Json PeltoToJson(const Custom& c) { return Json{{"custom", c.n}}; }
Status PeltoFromJson(const Json&, Custom&) { return Ok(); }

struct Inner {
  double ratio = 0;
  std::optional<std::int64_t> limit;
};
PELTO_JSON(Inner, PELTO_FIELD(ratio, "ratio"), PELTO_FIELD(limit, "limit", kOmitEmpty))

struct Outer {
  std::string name;
  std::vector<Inner> items;
  std::map<std::string, std::vector<int>> groups;
  // Iteration order is unspecified, so equal text depends on WriteJson sorting the keys: "Mixed",
  // "off", "on", since upper case sorts before lower case.
  std::unordered_map<std::string, bool> flags;
  Bytes blob;
  Tier tier = Tier::kFree;
  Custom custom;
  Json extra;
  std::uint64_t big = 0;
  float f = 0;
  std::string skipped;
};
PELTO_JSON(Outer, PELTO_FIELD(name, "name"), PELTO_FIELD(items, "items"), PELTO_FIELD(groups, "groups"),
           PELTO_FIELD(flags, "flags"), PELTO_FIELD(blob, "blob"), PELTO_FIELD(tier, "tier"),
           PELTO_FIELD(custom, "custom"), PELTO_FIELD(extra, "extra"), PELTO_FIELD(big, "big"), PELTO_FIELD(f, "f"),
           PELTO_FIELD(skipped, "skipped", kOmitEmpty))

template <typename T>
std::string Streamed(const T& v, bool escape_html = false) {
  std::string out;
  JsonWriter w(out, escape_html);
  WriteJson(w, v);
  return out;
}

template <typename T>
void ExpectSameAsTree(const T& v) {
  EXPECT_EQ(Streamed(v), Dump(ToJson(v)));
  EXPECT_EQ(Streamed(v, true), Dump(ToJson(v), DumpOptions{.escape_html = true}));
}

TEST(JsonWriterTest, WritesWhatDumpWritesForTheSameValue) {
  ExpectSameAsTree(std::pair<std::string, double>{"ja-JP", 0.125});
  ExpectSameAsTree(std::tuple<Inner, std::vector<int>, Json>{Inner{.ratio = 1.5, .limit = std::nullopt}, std::vector<int>{1, 2}, Json(nullptr)});
  ExpectSameAsTree(Outer{});
  // The name mixes HTML characters, quotes, U+2028 and a lone 0xff byte, which is not valid UTF-8.
  Outer full{.name = "<b>\"x\"</b> \xe2\x80\xa8 \xff",
             .items = {Inner{.ratio = 0.1, .limit = std::nullopt}, Inner{.ratio = -0.0, .limit = -7}, Inner{}},
             .groups = {{"z", {1, 2}}, {"a", {}}, {"m", {-3}}},
             .flags = {{"on", true}, {"off", false}, {"Mixed", true}},
             .blob = AsBytes("\x01\x02\xff"),
             .tier = Tier::kPro,
             .custom = Custom{.n = 4},
             .extra = Json::parse(R"({"b":[1,2.5,{"c":null}],"a":"&"})"),
             .big = std::numeric_limits<std::uint64_t>::max(),
             .f = 0.5f,
             .skipped = "kept"};
  ExpectSameAsTree(full);

  // 9007199254740993 is 2^53 + 1, which a double cannot hold: the literal rounds to
  // 9007199254740992. NaN and infinity must come out as null.
  const double numbers[] = {0.0, -0.0, 1.0, -3.0, 0.1, 1e15, 1e15 + 1, 9007199254740993.0, 1e20, 1e21, 1e-6, 1e-7,
                            123456.789, -2.5e-300, std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (double d : numbers) EXPECT_EQ(Streamed(d), Dump(ToJson(d))) << d;
  const std::int64_t ints[] = {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  for (auto i : ints) EXPECT_EQ(Streamed(i), Dump(ToJson(i)));
  ExpectSameAsTree(std::vector<std::optional<std::string>>{std::nullopt, "a", ""});
  ExpectSameAsTree(std::string("controls \n\r\t\b\f\x01\x1f\x7f, quote \" and backslash \\"));
}

// Strings are copied in runs, eight bytes tested at a time and in chunks of a few
// kilobytes: a byte that needs escaping must be found at every offset of a word, and a
// sequence that straddles a chunk's end must come out whole.
TEST(JsonWriterTest, EscapesAtEveryOffsetAndAcrossChunks) {
  // The expected text without and with HTML escaping; the two differ only for "<" and "&".
  struct Special {
    std::string_view raw, escaped, html;
  } specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\n", "\\n", "\\n"},
      {"<", "<", "\\u003c"},
      {"&", "&", "\\u0026"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& sp : specials) {
    // Offsets on both sides of 8, 16 and 4096. A three-byte sequence placed after 4095 bytes
    // occupies 4095 to 4097, so it straddles offset 4096.
    for (std::size_t before : {0, 1, 7, 8, 9, 15, 16, 4093, 4094, 4095, 4096, 4097, 8191}) {
      std::string text = std::string(before, 'a') + std::string(sp.raw) + std::string(11, 'z');
      for (bool html : {false, true}) {
        // Starting with "x" shows that the function appends and leaves earlier text alone.
        std::string out = "x";
        AppendJsonString(out, text, html);
        std::string want = "x\"" + std::string(before, 'a') + std::string(html ? sp.html : sp.escaped) + std::string(11, 'z') + "\"";
        EXPECT_EQ(out, want) << "special " << sp.escaped << " after " << before << (html ? " (html)" : "");
      }
    }
  }
  std::string empty;
  AppendJsonString(empty, "");
  EXPECT_EQ(empty, "\"\"");
}

TEST(JsonWriterTest, PlacesCommasAcrossNestingAndAppendsToTheBuffer) {
  std::string out = "prefix:";
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  // The first value after an opening bracket takes no comma; the object after this closed array
  // does, giving [[],{}.
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.Int(1);
  w.Value(Json::parse(R"({"x":[null]})"));
  w.Raw("true");
  w.EndArray();
  w.Key("b");
  w.Null();
  w.Key("c");
  // Two bytes encode to three Base64 characters and one "=" of padding.
  w.Base64("hi");
  w.Key("d\"<");
  w.BeginArray();
  w.Uint(18446744073709551615u);
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  w.Int(-9223372036854775807 - 1);
  w.Bool(false);
  w.String("");
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(out, R"(prefix:{"a":[[],{},1,{"x":[null]},true],"b":null,"c":"aGk=","d\"<":[18446744073709551615,-9223372036854775808,false,""]})");
}

}  // namespace
}  // namespace pelto::base
