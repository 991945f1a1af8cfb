#include "base/json.h"

#include <gtest/gtest.h>

namespace pelto::base {
namespace {

struct Usage {
  int input_tokens = 0;
  double cost = 0;
};
PELTO_JSON(Usage, PELTO_FIELD(input_tokens, "inputTokens"), PELTO_FIELD(cost, "cost", kOmitEmpty))

struct Message {
  std::string id;
  std::optional<std::string> parent;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  Usage usage;
  Bytes blob;
  bool read = false;
  Json extra;
};
PELTO_JSON(Message, PELTO_FIELD(id, "id"), PELTO_FIELD(parent, "parent"), PELTO_FIELD(tags, "tags", kOmitEmpty),
           PELTO_FIELD(counts, "counts"), PELTO_FIELD(usage, "usage"), PELTO_FIELD(blob, "blob", kOmitEmpty),
           PELTO_FIELD(read, "read"), PELTO_FIELD(extra, "extra", kOmitEmpty))

TEST(JsonTest, RecordsWriteInDeclaredOrder) {
  Message m;
  m.id = "m1";
  m.counts = {{"zeta", 1}, {"alpha", 2}};
  m.usage.input_tokens = 7;
  EXPECT_EQ(ToJsonText(m),
            R"({"id":"m1","parent":null,"counts":{"alpha":2,"zeta":1},"usage":{"inputTokens":7},"read":false})");
  m.parent = "p";
  m.tags = {"x"};
  m.blob = AsBytes("hi");
  m.usage.cost = 0.25;
  m.extra = Json::parse(R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(ToJsonText(m),
            R"({"id":"m1","parent":"p","tags":["x"],"counts":{"alpha":2,"zeta":1},)"
            R"("usage":{"inputTokens":7,"cost":0.25},"blob":"aGk=","read":false,"extra":{"b":1,"a":[true,null]}})");
}

TEST(JsonTest, DecodingIsForgiving) {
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
  EXPECT_EQ(exact->input_tokens, 2);
}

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
  EXPECT_EQ(Dump(Json::parse(R"({"a":[1,{}],"b":[]})"), {.indent = 2}), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
  EXPECT_EQ(Dump(Json(2.0)), "2");
  EXPECT_EQ(Dump(Json(std::nan(""))), "null");
}

}  // namespace
}  // namespace pelto::base
