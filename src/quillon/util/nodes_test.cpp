/*
 * Checks which nodes GetNodes and NewEthReader end up with for different mixes of file, link and
 * environment variable. The tests put real files and symlinks into a temporary home folder and
 * pass the environment as a plain map, so the variables of the process running them play no part.
 * Most expectations compare node names only, through Names.
 */
#include "quillon/util/nodes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace pelto::quillon::util {
namespace {

// NodeList is a std::map, so the names come out sorted; expected lists have to be written in that
// order, "custom-node" before "mainnet-kyber".
std::vector<std::string> Names(const NodeList& nodes) {
  std::vector<std::string> out;
  for (const auto& [name, url] : nodes) out.push_back(name);
  return out;
}

// GoogleTest builds a new fixture object for each test, so files written under home_ by one test
// are not meant to be seen by another.
class NodeLists : public ::testing::Test {
 protected:
  NodeListOptions Options(builtin::EnvMap env = {}) {
    // The file system is left at its default, the real one, so the files and links made by the
    // tests are actually read.
    return NodeListOptions{.host = paths::Host{.executable = std::nullopt, .home = home_.string(), .env = std::move(env)}};
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the code under test opens it.
  void WriteNodes(std::string_view text) { std::ofstream(home_ / "nodes.json") << text; }

  testkit::TempDir home_{"nodes-home"};
  std::shared_ptr<networks::Network> mainnet_ = networks::NewEthereumMainnet(networks::BuildOptions{.env = {}});
};

TEST_F(NodeLists, TheFileTheDefaultsAndTheEnvironment) {
  struct Case {
    std::string name;
    // nullopt means no file at all, as opposed to a file whose content is unusable.
    std::optional<std::string> file;
    builtin::EnvMap env;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no file, no variable", std::nullopt, {}, {"mainnet-kyber"}},
      {"file entry replaces the defaults",
       R"({"mainnet":{"a":"http://127.0.0.1:1","b":"http://127.0.0.1:2"}})", {}, {"a", "b"}},
      {"alias is not consulted", R"({"ethereum":{"a":"http://127.0.0.1:1"}})", {}, {"mainnet-kyber"}},
      {"not JSON", "{nope", {}, {"mainnet-kyber"}},
      {"empty entry", R"({"mainnet":{}})", {}, {}},
      {"variable trimmed", std::nullopt, {{"ETHEREUM_MAINNET_NODE", "  http://127.0.0.1:3 "}},
       {"custom-node", "mainnet-kyber"}},
      {"variable blank", std::nullopt, {{"ETHEREUM_MAINNET_NODE", "   "}}, {"mainnet-kyber"}},
      {"variable over the file's node of that name", R"({"mainnet":{"custom-node":"http://127.0.0.1:1"}})",
       {{"ETHEREUM_MAINNET_NODE", "http://127.0.0.1:4"}}, {"custom-node"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home folder, so the file of the case before must go first; remove does
    // not throw when there is none.
    std::filesystem::remove(home_ / "nodes.json");
    if (c.file) WriteNodes(*c.file);
    auto nodes = GetNodes(*mainnet_, Options(c.env));
    EXPECT_EQ(Names(nodes), c.want);
    // The reader reads the file and the environment again for itself and must arrive at the same
    // names.
    auto reader = NewEthReader(mainnet_, Options(c.env));
    std::vector<std::string> reader_names;
    for (const auto& [name, node] : reader->GetNodes()) reader_names.push_back(name);
    EXPECT_EQ(reader_names, c.want);
  }
  // The table compares names only; this checks that the stored URL has lost its surrounding
  // spaces.
  auto nodes = GetNodes(*mainnet_, Options({{"ETHEREUM_MAINNET_NODE", "  http://127.0.0.1:3 "}}));
  EXPECT_EQ(nodes.at("custom-node"), "http://127.0.0.1:3");
  // The network's own map never sees the added node.
  EXPECT_EQ(Names(mainnet_->GetDefaultNodes()), std::vector<std::string>{"mainnet-kyber"});
}

TEST_F(NodeLists, LinksInPlaceOfTheFile) {
  testkit::TempDir elsewhere("nodes-target");
  std::ofstream(elsewhere / "real.json") << R"({"mainnet":{"linked":"http://127.0.0.1:1"}})";
  std::filesystem::create_directories(home_ / "dotfiles");
  std::ofstream(home_ / "dotfiles" / "nodes.json") << R"({"mainnet":{"relative":"http://127.0.0.1:2"}})";

  std::filesystem::create_symlink(elsewhere / "real.json", home_ / "nodes.json");
  EXPECT_EQ(Names(GetNodes(*mainnet_, Options())), std::vector<std::string>{"linked"});

  // A relative link is taken from the home folder, whatever the working directory is.
  std::filesystem::remove(home_ / "nodes.json");
  std::filesystem::create_symlink("dotfiles/nodes.json", home_ / "nodes.json");
  auto cwd = std::filesystem::current_path();
  // Resolved against this directory the link would lead to a "dotfiles" folder that was not
  // created there, and the defaults would come back instead of "relative". The working directory
  // belongs to the whole process, so it is put back before the expectation runs.
  std::filesystem::current_path(elsewhere.path());
  auto nodes = GetNodes(*mainnet_, Options());
  std::filesystem::current_path(cwd);
  EXPECT_EQ(Names(nodes), std::vector<std::string>{"relative"});

  std::filesystem::remove(home_ / "nodes.json");
  // A dangling link: the link itself exists, but reading its target fails, and GetNodes answers
  // with the defaults.
  std::filesystem::create_symlink(home_ / "missing.json", home_ / "nodes.json");
  EXPECT_EQ(Names(GetNodes(*mainnet_, Options())), std::vector<std::string>{"mainnet-kyber"});
}

TEST_F(NodeLists, TheReaderAsksTheNetworkForABIs) {
  // The network's explorer has no base URL: its failure, not the reader's "no block
  // explorer", shows that the network is the reader's explorer.
  auto reader = NewEthReader(mainnet_, Options());
  auto abi = reader->GetABIString("0x0000000000000000000000000000000000000001");
  ASSERT_FALSE(abi);
  EXPECT_FALSE(abi.error().Is(reader::kErrNoExplorer));
  auto none = NewEthReader(nullptr, Options());
  EXPECT_TRUE(none->GetNodes().empty());
  EXPECT_TRUE(none->GetABIString("0x1").error().Is(reader::kErrNoExplorer));
}

}  // namespace
}  // namespace pelto::quillon::util
