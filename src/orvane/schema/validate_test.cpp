#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "orvane/schema/schema.h"

namespace pelto::orvane::schema {
namespace {

Schema Parse(const char* text) {
  auto s = SchemaFromJson(Json::parse(text));
  EXPECT_TRUE(s) << text;
  return s ? *s : Schema{};
}

TEST(ValidateTest, MessagesNameTheKeyword) {
  struct Case {
    const char* schema;
    const char* value;
    const char* want;  // nullptr: valid
  } cases[] = {
      {R"({"type":"integer"})", "3", nullptr},
      {R"({"type":"integer"})", "3.0", nullptr},
      {R"({"type":"integer"})", "3.5", "validation failed: /type: at '': got number, want integer"},
      {R"({"type":"number"})", "3", nullptr},
      {R"({"type":"object","required":["a","b"]})", R"({"a":1})",
       R"(validation failed: /required: at '': missing properties: "b")"},
      {R"({"type":"object","properties":{"age":{"type":"integer","minimum":0}}})", R"({"age":"x"})",
       "validation failed: /properties/age/type: at '/age': got string, want integer"},
      {R"({"properties":{"a/b~c":{"type":"string"}}})", R"({"a/b~c":1})",
       "validation failed: /properties/a~1b~0c/type: at '/a~1b~0c': got integer, want string"},
      {R"({"properties":{"age":{"minimum":0,"maximum":9}}})", R"({"age":-1})",
       "validation failed: /properties/age/minimum: at '/age': must be >= 0 but found -1"},
      {R"({"items":{"maxLength":2}})", R"(["ab","abc"])",
       "validation failed: /items/maxLength: at '/1': length must be <= 2, but got 3"},
      {R"({"minLength":2})", R"("é")", "validation failed: /minLength: at '': length must be >= 2, but got 1"},
      {R"({"enum":["a",1]})", "1.0", nullptr},
      {R"({"enum":["a",1]})", R"("b")", R"(validation failed: /enum: at '': value must be one of "a", 1)"},
      {R"({"format":"date"})", R"("2024-02-29")", nullptr},
      {R"({"format":"date"})", R"("2023-02-29")", R"(validation failed: /format: at '': "2023-02-29" is not valid date)"},
      {R"({"format":"date-time"})", R"("2024-01-02T03:04:05.5Z")", nullptr},
      {R"({"format":"email"})", R"("a@b.c")", nullptr},
      {R"({"format":"ipv4"})", R"("256.1.1.1")", R"(validation failed: /format: at '': "256.1.1.1" is not valid ipv4)"},
      {R"({"format":"uuid"})", R"("123e4567-e89b-12d3-a456-426614174000")", nullptr},
      {R"({"format":"made-up"})", R"("anything")", nullptr},
      {R"({"type":"string","minLength":3,"enum":["x"]})", R"("ab")",
       "validation failed: /enum: at '': value must be one of \"x\"; /minLength: at '': length must be >= 3, but got 2"},
      {R"({"type":"strng"})", "1", R"(invalid schema: /type: unknown type "strng")"},
      {R"({"properties":{"a":{"minLength":-1}}})", "{}", "invalid schema: /properties/a/minLength: must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    auto err = ValidateAgainstSchema(Json::parse(c.value), Parse(c.schema));
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.want);
    }
  }
}

// The official draft-7 cases whose schemas use only the keywords Schema can hold.
bool OnlyOurKeywords(const Json& schema) {
  static const std::set<std::string> kOurs = {"type", "properties", "required", "items", "description", "enum",
                                              "format", "minimum", "maximum", "minLength", "maxLength"};
  if (!schema.is_object()) return false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (!kOurs.contains(it.key())) return false;
    const Json& v = it.value();
    if (it.key() == "type" && !v.is_string()) return false;
    if (it.key() == "items" && !OnlyOurKeywords(v)) return false;
    if (it.key() == "properties") {
      for (const auto& p : v)
        if (!OnlyOurKeywords(p)) return false;
    }
  }
  return true;
}

TEST(ValidateTest, OfficialSuiteCases) {
  std::filesystem::path dir = "/usr/share/json-schema-test-suite/tests/draft7";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  int run = 0;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // The formats the validator checks.
  for (const char* f : {"date.json", "time.json", "date-time.json", "email.json", "ipv4.json", "uri.json"})
    files.push_back(dir / "optional" / "format" / f);
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    Json groups = Json::parse(text.str());
    for (const auto& group : groups) {
      if (!OnlyOurKeywords(group["schema"])) continue;
      auto schema = SchemaFromJson(group["schema"]);
      ASSERT_TRUE(schema) << file << ": " << schema.error().message();
      for (const auto& test : group["tests"]) {
        SCOPED_TRACE(file.filename().string() + ": " + group["description"].get<std::string>() + " / " +
                     test["description"].get<std::string>());
        bool valid = !ValidateAgainstSchema(test["data"], *schema).has_value();
        EXPECT_EQ(valid, test["valid"].get<bool>());
        ++run;
      }
    }
  }
  EXPECT_GT(run, 80);
}

}  // namespace
}  // namespace pelto::orvane::schema
