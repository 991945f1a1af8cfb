/*
 * Tests ValidateAgainstSchema through its public result: no error, or one exact message. A table
 * fixes the wording and order of messages, and another runs very long strings through the format
 * checks. A third test makes thousands of near misses from sample strings and compares the
 * validator's verdict on each with a regex reference. The last replays the installed JSON Schema
 * draft-7 suite, limited to the schemas that use supported keywords, and is skipped where the
 * suite is absent.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "orvane/schema/schema.h"

namespace pelto::orvane::schema {
namespace {

// A schema that does not load marks the test as failed but still yields an empty Schema, so the
// remaining cases run. Schemas with an unknown type or a negative length have to load here,
// because the cases expect the validator itself to report them.
Schema Parse(const char* text) {
  auto s = SchemaFromJson(Json::parse(text));
  EXPECT_TRUE(s) << text;
  return s ? *s : Schema{};
}

TEST(ValidateTest, MessagesNameTheKeyword) {
  // Messages are compared whole, so a change to the wording, the separator or the order of checks
  // in Check breaks these rows. The row with both enum and minLength pins that order: enum is
  // reported before minLength.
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
    // Names the schema and value in any failure below, since the rows share the same assertions.
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    auto err = ValidateAgainstSchema(Json::parse(c.value), Parse(c.schema));
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err->message();
    } else {
      // Has to be an ASSERT: it leaves the test before the next line dereferences an empty
      // optional.
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.want);
    }
  }
}

// Goes through the public function with a schema that holds nothing but the format, so an error
// can only come from that keyword. The value is wrapped as a JSON string directly instead of being
// parsed, so control characters and stray bytes need no escaping.
bool ValidFormat(const std::string& format, const std::string& value) {
  Schema schema{.format = format};
  return !ValidateAgainstSchema(Json(value), schema).has_value();
}

// A string of any length under a format is checked without deep recursion: a model
// can write one, and the validator runs on its tool input before anything else.
TEST(ValidateTest, FormatsOfVeryLongStrings) {
  const std::string x50k(50000, 'x');
  const std::string a100k(100000, 'a');
  // Builds 50000 labels of the form "a.". The text ends in a dot, so it is a valid domain only
  // once a final "c" is added; without it the domain ends in an empty label.
  std::string labels;
  for (int i = 0; i < 50000; ++i) labels += "a.";
  // Some of the invalid rows go wrong only at their last character, such as the URI with a
  // trailing space, so the check has to run the whole length before it can refuse them.
  struct Case {
    const char* format;
    std::string value;
    bool valid;
  } cases[] = {
      {"uri", "https:" + x50k, true},
      {"uri", "https:" + x50k + " ", false},
      {"uri", x50k, false},
      {"email", a100k + "@b.c", true},
      {"email", "a@" + labels + "c", true},
      {"email", "a@" + labels, false},
      {"email", a100k, false},
      {"time", "10:00:00." + a100k, false},
      {"time", "10:00:00." + std::string(100000, '5') + "Z", true},
      {"date-time", "2024-01-02T10:00:00." + std::string(100000, '5') + "+01:00", true},
      {"date", a100k, false},
      {"ipv4", std::string(100000, '1'), false},
      {"uuid", a100k, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " of " + std::to_string(c.value.size()) + " bytes");
    EXPECT_EQ(ValidFormat(c.format, c.value), c.valid);
  }
}

// What each format accepts, given as the patterns that define it; usable as a reference
// on short strings only.
bool ReferenceFormat(const std::string& format, const std::string& s) {
  // The pattern settles the digits and dashes, so the conversions below see at most four digits
  // and cannot overflow.
  auto date = [](const std::string& v) {
    static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})$)");
    std::smatch m;
    if (!std::regex_match(v, m, re)) return false;
    int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
    // The reference keeps its own day table and leap-year rule, so a slip in the validator's
    // copies shows up as a disagreement.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  };
  auto time = [](const std::string& v) {
    // Groups 1 to 3 are hour, minute and second, 4 the fraction, 5 the whole zone, 6 and 7 the
    // offset's hour and minute. With "Z" or "z" group 6 stays unmatched, and the offset ranges are
    // not tested.
    static const std::regex re(R"(^(\d{2}):(\d{2}):(\d{2})(\.\d+)?([zZ]|[+-](\d{2}):(\d{2}))$)");
    std::smatch m;
    if (!std::regex_match(v, m, re)) return false;
    if (std::stoi(m[1]) > 23 || std::stoi(m[2]) > 59 || std::stoi(m[3]) > 60) return false;
    return !m[6].matched || (std::stoi(m[6]) <= 23 && std::stoi(m[7]) <= 59);
  };
  if (format == "date") return date(s);
  if (format == "time") return time(s);
  if (format == "date-time") {
    auto t = s.find_first_of("Tt");
    return t != std::string::npos && date(s.substr(0, t)) && time(s.substr(t + 1));
  }
  static const std::regex email(R"(^[^@\s]+@[^@\s.]+(\.[^@\s.]+)*$)");
  static const std::regex uuid(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  static const std::regex uri(R"(^[A-Za-z][A-Za-z0-9+.\-]*:[^\s]*$)");
  if (format == "email") return std::regex_match(s, email);
  if (format == "ipv4") {
    // The pattern rules out leading zeros but still admits numbers up to 999, so the loop below
    // has to apply the limit of 255.
    static const std::regex re(R"(^(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})$)");
    std::smatch m;
    if (!std::regex_match(s, m, re)) return false;
    for (int i = 1; i <= 4; ++i)
      if (std::stoi(m[i]) > 255) return false;
    return true;
  }
  if (format == "uuid") return std::regex_match(s, uuid);
  if (format == "uri") return std::regex_match(s, uri);
  return true;
}

// Every string one edit away from a valid or nearly valid sample is judged as the
// reference judges it.
TEST(ValidateTest, FormatsAcceptExactlyTheirLanguage) {
  // Holds characters at the edges of the accepted sets, such as "f" and "g" for hex digits, along
  // with separators, whitespace and a byte outside ASCII. Refused variants are quoted in the error
  // message, so base::Dump also has to cope with that byte, which is not valid UTF-8 by itself.
  const std::string alphabet = "0125679afgzAFGZTt@.:-+/ _\t\n\v\x80";
  struct Seeds {
    const char* format;
    std::vector<std::string> samples;
  } formats[] = {
      {"date", {"2024-02-29", "2023-12-31", "0000-01-01", "2023-02-28"}},
      {"time", {"23:59:60Z", "00:00:00.5+01:30", "12:30:00-23:59", "10:00:00z"}},
      {"date-time", {"2024-01-02T03:04:05.5Z", "2024-01-02t03:04:05+00:00"}},
      {"email", {"a@b.c", "a.b@c", "x@y", "@b.c", "a@b..c"}},
      {"ipv4", {"0.0.0.0", "255.255.255.255", "10.0.1.99", "1.2.3"}},
      {"uuid", {"123e4567-e89b-12d3-a456-426614174000"}},
      {"uri", {"a:", "https://x.y/z?q#f", "a+b-c.d:x:y", "1a:b"}},
  };
  int compared = 0;
  for (const auto& f : formats) {
    for (const auto& sample : f.samples) {
      std::vector<std::string> variants = {sample};
      // Runs one position past the end so that a character is also appended; deleting and
      // replacing need an existing character, hence the two guards. With 29 characters in the
      // alphabet, "a:" gives itself, 2 deletions, 87 insertions and 58 replacements, 148 variants
      // in all.
      for (std::size_t i = 0; i <= sample.size(); ++i) {
        if (i < sample.size()) variants.push_back(sample.substr(0, i) + sample.substr(i + 1));
        for (char c : alphabet) {
          variants.push_back(sample.substr(0, i) + c + sample.substr(i));
          if (i < sample.size()) variants.push_back(sample.substr(0, i) + c + sample.substr(i + 1));
        }
      }
      for (const auto& v : variants) {
        // Stops at the first disagreement and prints the string that caused it.
        ASSERT_EQ(ValidFormat(f.format, v), ReferenceFormat(f.format, v)) << f.format << " of \"" << v << "\"";
        ++compared;
      }
    }
  }
  // Keeps the test from passing on hardly any comparisons if the samples or the loops are cut
  // down.
  EXPECT_GT(compared, 10000);
}

// The official draft-7 cases whose schemas use only the keywords Schema can hold.
bool OnlyOurKeywords(const Json& schema) {
  static const std::set<std::string> kOurs = {"type", "properties", "required", "items", "description", "enum",
                                              "format", "minimum", "maximum", "minLength", "maxLength"};
  // Draft 7 also allows true and false as schemas; those are left out here.
  if (!schema.is_object()) return false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (!kOurs.contains(it.key())) return false;
    const Json& v = it.value();
    // A list of types is legal in draft 7, but Schema holds a single type name.
    if (it.key() == "type" && !v.is_string()) return false;
    // An array of item schemas is not an object, so the recursive call refuses it as well.
    if (it.key() == "items" && !OnlyOurKeywords(v)) return false;
    if (it.key() == "properties") {
      // The keys here are property names chosen by the schema, not keywords, so only the values
      // are examined.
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
  // The iterator does not enter subdirectories, so the format files are added by hand below.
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
      // Drops the whole group, since its tests share the one schema.
      if (!OnlyOurKeywords(group["schema"])) continue;
      auto schema = SchemaFromJson(group["schema"]);
      // A schema that passed the filter has to load; if it does not, the filter and SchemaFromJson
      // disagree about what is supported.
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
  // Guards against a filter that turns away nearly all groups and leaves a test that checks almost
  // nothing.
  EXPECT_GT(run, 80);
}

}  // namespace
}  // namespace pelto::orvane::schema
