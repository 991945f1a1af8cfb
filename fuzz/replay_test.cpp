// Every committed corpus file, findings included, runs through its target's body on the
// ordinary build: a finding once fixed stays fixed without running the fuzzer.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry.h"

namespace pelto::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Built() {
  std::vector<std::string> names;
  std::stringstream list(PELTO_FUZZ_BUILT);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusReplay, EveryFileRunsThroughTheTarget) {
  const std::string& name = GetParam();
  auto target = Targets().find(name);
  ASSERT_NE(target, Targets().end()) << "no fuzz target registered as " << name;
  fs::path dir = fs::path(PELTO_FUZZ_CORPUS_DIR) / name;
  ASSERT_TRUE(fs::is_directory(dir)) << "target " << name << " has no corpus folder " << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "empty corpus for " << name;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::string input = ReadAll(file);
    target->second(input);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(Built()),
                         [](const auto& info) { return info.param; });

// A corpus folder whose target is gone (renamed, or its module dropped from the tree)
// would silently stop replaying its findings.
TEST(CorpusReplayLayout, EveryCorpusFolderHasATarget) {
  if (!PELTO_FUZZ_ALL_MODULES) GTEST_SKIP() << "built with a subset of the modules";
  std::vector<std::string> built = Built();
  std::set<std::string> known(built.begin(), built.end());
  for (const auto& entry : fs::directory_iterator(PELTO_FUZZ_CORPUS_DIR)) {
    if (!entry.is_directory()) continue;
    EXPECT_TRUE(known.count(entry.path().filename().string()))
        << "corpus folder without a built target: " << entry.path();
  }
}

}  // namespace
}  // namespace pelto::fuzz
