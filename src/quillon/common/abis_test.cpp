/*
 * Keeps four things in step: the ABI table built into the program, contracts.txt, the description
 * folders and the table in the docs. ListedContracts supplies the list that the others are
 * compared with. The files are read from the source tree when the test runs, so the tree must be
 * present and match the build.
 */
#include "quillon/common/abis.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelto::quillon::common {
namespace {

const std::filesystem::path kAbiRoot = std::filesystem::path(PELTO_SOURCE_DIR) / "src/generate/abi";

struct Listed {
  std::string folder;
  std::string type;
};

// The one list of the project's contracts, as the build reads it.
std::vector<Listed> ListedContracts() {
  std::ifstream in(kAbiRoot / "contracts.txt");
  EXPECT_TRUE(in) << "no contracts.txt";
  std::vector<Listed> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Listed c;
    std::string kind;
    // The third word only has to be present; its value is not used, and further words are ignored.
    words >> c.folder >> c.type >> kind;
    EXPECT_FALSE(c.folder.empty() || c.type.empty() || kind.empty()) << line;
    out.push_back(c);
  }
  return out;
}

// A missing file reads as empty text.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProjectABIs, HoldsEveryListedDescriptionAsItStands) {
  const auto listed = ListedContracts();
  ASSERT_FALSE(listed.empty());
  // Together with the lookups below, equal sizes rule out table entries that the list does not
  // name.
  EXPECT_EQ(ProjectABIs().size(), listed.size());
  for (const auto& [folder, type] : listed) {
    SCOPED_TRACE(type);
    auto it = ProjectABIs().find(type);
    ASSERT_NE(it, ProjectABIs().end());
    EXPECT_EQ(it->second, ReadText(kAbiRoot / folder / (folder + ".abi.json")));
    auto parsed = base::ParseJson(it->second);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->is_array());
  }
}

// A description added without its line in the list (or a line whose folder is gone) would
// leave the contract out of the bindings and the ABI table without a word.
TEST(ProjectContracts, EveryDescriptionFolderIsListedAndEveryListedOneExists) {
  std::set<std::string> listed;
  for (const auto& c : ListedContracts()) {
    EXPECT_TRUE(std::filesystem::is_regular_file(kAbiRoot / c.folder / (c.folder + ".abi.json"))) << c.folder;
    EXPECT_TRUE(listed.insert(c.folder).second) << c.folder << " is listed twice";
  }
  for (const auto& entry : std::filesystem::directory_iterator(kAbiRoot)) {
    const std::string folder = entry.path().filename().string();
    // Only a folder holding a description named after itself counts, as in X/X.abi.json; other
    // entries may lie here unlisted.
    if (!entry.is_directory() || !std::filesystem::exists(entry.path() / (folder + ".abi.json"))) continue;
    EXPECT_TRUE(listed.contains(folder)) << folder << " has a description but is not in contracts.txt";
  }
}

TEST(ProjectContracts, TheDocsNameEveryContract) {
  const std::string docs = ReadText(std::filesystem::path(PELTO_SOURCE_DIR) / "docs/contracts.md");
  ASSERT_FALSE(docs.empty());
  for (const auto& [folder, type] : ListedContracts()) {
    // The closing backquote and bar keep a short name from being found inside a longer one.
    EXPECT_NE(docs.find("| `" + type + "`"), std::string::npos) << type << " is missing from the table";
    EXPECT_NE(docs.find("| " + folder + " |"), std::string::npos) << folder << " is missing from the table";
  }
}

}  // namespace
}  // namespace pelto::quillon::common
