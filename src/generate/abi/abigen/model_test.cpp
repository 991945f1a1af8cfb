// The generator's naming rules and type mapping, against the case files of
// testdata/abigen (one "input => expected" a line; "#" starts a comment).
#include "generate/abi/abigen/model.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelto::generate::abi {
namespace {

// The line number lets a failed expectation point at its line in the case file.
struct Case {
  int line = 0;
  std::string input;
  std::string expected;
};

// Reads a case file into its cases. A missing or empty file is a recorded failure, as the tests'
// loops would otherwise pass without checking anything.
std::vector<Case> ReadCases(const std::string& name) {
  const auto path = std::filesystem::path(PELTO_TESTDATA_DIR) / "abigen" / name;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<Case> out;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before the skip below, so blank lines and comments keep the numbers in step with the
    // file.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) {
      ADD_FAILURE() << name << ":" << number << ": no \" => \"";
      continue;
    }
    // The 4 is the length of " => ".
    out.push_back({.line = number, .input = line.substr(0, arrow), .expected = line.substr(arrow + 4)});
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// In the case files "-" stands for an empty string.
std::string Dash(const std::string& s) { return s == "-" ? "" : s; }

TEST(AbigenNames, MemberNames) {
  for (const auto& c : ReadCases("member_names.case")) {
    EXPECT_EQ(MemberName(c.input), c.expected) << "line " << c.line;
  }
}

TEST(AbigenNames, ParameterNames) {
  for (const auto& c : ReadCases("param_names.case")) {
    // The last space splits name from index: "- 2" is an unnamed parameter at index 2.
    const std::size_t space = c.input.rfind(' ');
    ASSERT_NE(space, std::string::npos) << "line " << c.line;
    const std::string name = Dash(c.input.substr(0, space));
    const std::size_t index = std::stoul(c.input.substr(space + 1));
    EXPECT_EQ(ParamName(name, index), c.expected) << "line " << c.line;
  }
}

TEST(AbigenNames, StructNames) {
  for (const auto& c : ReadCases("struct_names.case")) {
    EXPECT_EQ(StructName(Dash(c.input)), Dash(c.expected)) << "line " << c.line;
  }
}

// "tuple(t1,t2)<suffix>" (components without nesting, named a, b, ...) or a plain type.
base::Result<eth::AbiType> ParseType(const std::string& text) {
  if (!text.starts_with("tuple(")) return eth::AbiType::Parse(text);
  const std::size_t close = text.find(')');
  std::vector<eth::AbiType> components;
  std::vector<std::string> names;
  std::string inner = text.substr(6, close - 6);
  // With "uint256,bool" start goes 0, 8, 13; 13 is past the size of 12 and ends the loop.
  for (std::size_t start = 0; start <= inner.size();) {
    std::size_t comma = inner.find(',', start);
    if (comma == std::string::npos) comma = inner.size();
    PELTO_ASSIGN_OR_RETURN(eth::AbiType one, eth::AbiType::Parse(inner.substr(start, comma - start)));
    components.push_back(std::move(one));
    names.push_back(std::string(1, static_cast<char>('a' + names.size())));
    start = comma + 1;
  }
  // What follows the ")" goes back on: "tuple(address,bool)[]" is parsed as "tuple[]" with two
  // components.
  return eth::AbiType::Parse("tuple" + text.substr(close + 1), std::move(components), std::move(names));
}

TEST(AbigenTypes, EachAbiTypeHasItsBindingType) {
  auto abi = eth::Abi::Parse("[]");
  ASSERT_TRUE(abi);
  // Model keeps references to the options and the Abi, so both must outlive the models made in the
  // loop.
  const Options options{.folder = "token", .type = "Token"};
  for (const auto& c : ReadCases("types.case")) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.input);
    std::string text = c.input;
    std::string internal_type;
    // The internal type is cut off first, so that " indexed" is at the end of what remains: "T
    // indexed as I" is the form of a line.
    if (auto as = text.find(" as "); as != std::string::npos) {
      internal_type = text.substr(as + 4);
      text = text.substr(0, as);
    }
    bool indexed = false;
    if (text.ends_with(" indexed")) {
      indexed = true;
      // The 8 is the length of " indexed".
      text = text.substr(0, text.size() - 8);
    }
    auto type = ParseType(text);
    ASSERT_TRUE(type) << type.error().message();
    Model model(options, *abi, "[]");  // each case on its own: tuple numbers start at 0
    const eth::AbiParam param{.name = "v", .type = *type, .internal_type = internal_type, .indexed = indexed};
    EXPECT_EQ(model.EventFieldType(param), c.expected);
    // An indexed value may be expected as its hash, which CppType would not give. For the others
    // this is a second request for the same type, so the counts below also show that asking twice
    // adds no second record.
    if (!indexed) {
      EXPECT_EQ(model.CppType(*type, internal_type), c.expected);
    }
    // A tuple brings its record and its traits with it, once.
    const bool tuple = text.starts_with("tuple(");
    EXPECT_EQ(model.records().size(), tuple ? 1u : 0u);
    EXPECT_EQ(model.traits().size(), model.records().size());
  }
}

}  // namespace
}  // namespace pelto::generate::abi
