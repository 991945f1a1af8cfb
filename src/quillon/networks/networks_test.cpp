/*
 * Exercises the registry and the network factories without contacting a chain: the tests compare
 * definitions, request URLs and captured sink lines. Custom files are real files in a temporary
 * folder, and one file system double makes a chosen read fail. Where a test depends on the
 * explorer key, it passes its own environment map and, if needed, its own settings, so the
 * machine's variables don't decide the outcome.
 */
#include "quillon/networks/networks.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::networks {
namespace {

void WriteText(const std::filesystem::path& p, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // registry reads it.
  std::ofstream(p) << text;
}

// Settings installed for one test, the empty set put back after.
RegistryOptions Options(const std::string& folder, std::shared_ptr<testkit::CaptureSink> sink,
                        builtin::EnvMap env = {}) {
  // Setting env even when it is empty replaces the default, which is the process environment. The
  // settings stay null, so built-ins made with these options have no node URLs or built-in
  // explorer keys.
  return RegistryOptions{.build = {.env = std::move(env)}, .custom_folder = folder, .sink = std::move(sink)};
}

TEST(NetworkRegistry, BuiltinsByNameAlternativeNameAndChainId) {
  auto sink = std::make_shared<testkit::CaptureSink>();
  auto registry = NewSupportedNetworks(Options("", sink));
  ASSERT_TRUE(registry) << registry.error().message();
  // An empty alias means the row has none to check.
  struct Case {
    std::string name;
    std::uint64_t id;
    std::string alias;
    bool sync;
  };
  const std::vector<Case> cases = {
      {"mainnet", 1, "ethereum", true},      {"ropsten", 3, "", false},       {"kovan", 42, "", false},
      {"rinkeby", 4, "", false},             {"bsc", 56, "", false},          {"bsc-testnet", 97, "", false},
      {"matic", 137, "polygon", false},      {"avalanche", 43114, "snowtrace", false},
      {"fantom", 250, "ftm", false},         {"optimism", 10, "", false},     {"arbitrum", 42161, "", true},
      {"bttc", 199, "", false},              {"ethpow", 10001, "", false},    {"scroll", 534352, "", false},
      {"base", 8453, "", false},             {"polygon-zkevm", 1101, "", false}, {"linea", 59144, "", false},
      {"bitfi-testnet", 891891, "", false},  {"monad", 143, "monad-mainnet", false},
      {"monad-testnet", 10143, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto by_name = registry->GetNetworkByName(c.name);
    ASSERT_NE(by_name, nullptr);
    auto by_id = registry->GetNetworkByID(c.id);
    ASSERT_TRUE(by_id);
    // Compares pointers, not contents: the name, the alias and the chain id must lead to one
    // shared object.
    EXPECT_EQ(by_id->get(), by_name.get());
    if (!c.alias.empty()) {
      EXPECT_EQ(registry->GetNetworkByName(c.alias).get(), by_name.get());
    }
    EXPECT_EQ(by_name->IsSyncTxSupported(), c.sync);
    EXPECT_EQ(by_name->GetNativeTokenDecimal(), 18u);
  }
  // With 20 built-ins registered, 20 ids also show that no two of them share a chain id, since a
  // clash would overwrite an entry and lower the count.
  EXPECT_EQ(registry->ByID().size(), 20u);
  // mumbai can still be built directly, as NewMumbai shows below, but it is taken off the list
  // before registration, so both lookups miss.
  EXPECT_EQ(registry->GetNetworkByName("mumbai"), nullptr);
  auto mumbai = registry->GetNetworkByID(80001);
  ASSERT_FALSE(mumbai);
  EXPECT_EQ(mumbai.error().message(), "network id 80001 is not supported");
  EXPECT_EQ(NewMumbai()->GetChainID(), 80001u);

  auto mainnet = registry->GetNetworkByName("mainnet");
  EXPECT_EQ(mainnet->GetBlockTime(), std::chrono::seconds(14));
  // MultiCallContract gives the mixed-case checksum form, while Hex() on the stored address gives
  // lower case.
  EXPECT_EQ(registry->GetNetworkByName("avalanche")->MultiCallContract(), "0xcA11bde05977b3631167028862bE2a173976CA11");
  EXPECT_EQ(registry->GetNetworkByName("ropsten")->config().multi_call_contract_address.Hex(),
            "0x005381ce5b50ef1d7acba5a8513c70307c1ce441");
  EXPECT_EQ(registry->GetNetworkByName("bitfi-testnet")->kind(), ExplorerKind::kOptimism);
  // An empty folder name means no custom load, so nothing may be reported.
  EXPECT_TRUE(sink->lines().empty());
}

TEST(NetworkRegistry, MarshalJSONKeepsTheDefinitionOrder) {
  auto mainnet = NewEthereumMainnet(BuildOptions{.env = {}});
  // The whole text is compared, so a change in key order, spacing or address case fails here. With
  // no settings the node keeps its name and has an empty URL.
  EXPECT_EQ(mainnet->MarshalJSON(),
            R"({"name":"mainnet","alternative_names":["ethereum"],"chain_id":1,"native_token_symbol":"ETH",)"
            R"("native_token_decimal":18,"block_time":14,"node_variable_name":"ETHEREUM_MAINNET_NODE",)"
            R"("default_nodes":{"mainnet-kyber":""},"block_explorer_api_key_variable_name":"ETHERSCAN_API_KEY",)"
            R"("block_explorer_api_url":"","multi_call_contract_address":"0xca11bde05977b3631167028862be2a173976ca11",)"
            R"("synced_tx_supported":true,"coingecko_platform_id":"ethereum"})");
  // The flag's other spelling belongs to the kOptimism kind, which this network uses.
  EXPECT_NE(NewBitfiTestnet(BuildOptions{.env = {}})->MarshalJSON().find(R"("sync_tx_supported":false)"),
            std::string::npos);
}

TEST(NetworkRegistry, CustomFilesReplaceAddAndSkip) {
  testkit::TempDir dir("networks");
  WriteText(dir / "a_monad.json",
            R"({"name":"monad","chain_id":143,"native_token_symbol":"MON","default_nodes":{"mine":"http://127.0.0.1:1"},)"
            R"("multi_call_contract_address":"0xca11bde05977b3631167028862be2a173976ca11"})");
  WriteText(dir / "b_new.json", R"({"name":"newchain","alternative_names":["nc"],"chain_id":777})");
  WriteText(dir / "c_bad.json", "not json");
  // The address is one digit short, 39 instead of 40, so it fails the length test and the file is
  // skipped although the rest of it is valid.
  WriteText(dir / "d_short.json", R"({"name":"short","chain_id":778,)"
                                  R"("multi_call_contract_address":"0xca11bde05977b3631167028862be2a173976ca1"})");
  WriteText(dir / "ignored.txt", "{}");
  auto sink = std::make_shared<testkit::CaptureSink>();
  auto registry = NewSupportedNetworks(Options(dir.string(), sink));
  ASSERT_TRUE(registry);
  auto monad = registry->GetNetworkByName("monad");
  EXPECT_EQ(monad->GetDefaultNodes().at("mine"), "http://127.0.0.1:1");
  EXPECT_EQ(registry->GetNetworkByID(143)->get(), monad.get());
  // The alias was registered with the built-in and isn't moved by the custom file, so it still
  // leads to the built-in's nodes.
  EXPECT_EQ(registry->GetNetworkByName("monad-mainnet")->GetDefaultNodes().count("rpc1"), 1u);
  EXPECT_NE(registry->GetNetworkByName("newchain"), nullptr);
  EXPECT_TRUE(registry->GetNetworkByID(777));
  // The file lists "nc", but alternative names of custom networks are not registered.
  EXPECT_EQ(registry->GetNetworkByName("nc"), nullptr);
  EXPECT_EQ(registry->GetNetworkByName("short"), nullptr);
  auto lines = sink->lines();
  // Parse failures come first because all files are loaded before any is merged. Then monad gives
  // two lines, one for its name and one for id 143; newchain clashes with nothing and gives none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("failed to parse network from file " + (dir / "c_bad.json").string() + ": ", 0), 0u);
  EXPECT_TRUE(lines[0].ends_with(". Ignore and continue with other custom networks.\n"));
  EXPECT_EQ(lines[1].rfind("failed to parse network from file " + (dir / "d_short.json").string(), 0), 0u);
  EXPECT_EQ(lines[2], "Network with name 'monad' already exists. Using custom network.\n");
  EXPECT_EQ(lines[3], "Network with id '143' already exists. Using custom network.\n");
}

// A file system whose reads of one file fail.
class FailingRead : public base::FileSystem {
 public:
  explicit FailingRead(std::string bad) : bad_(std::move(bad)) {}
  base::Result<std::string> ReadFile(const std::string& path, std::size_t max) const override {
    // Matches the end of the path, so the test can name the file without its temporary folder. EIO
    // stands for a real read error, as opposed to a missing file.
    if (path.ends_with(bad_)) return base::Fail(base::FsFailure("read", path, EIO));
    return base::RealFileSystem().ReadFile(path, max);
  }
  base::Status ReadFileInto(const std::string& p, std::string& b, std::size_t m) const override {
    return base::RealFileSystem().ReadFileInto(p, b, m);
  }
  base::Status WriteFile(const std::string& p, std::string_view d, mode_t m) const override {
    return base::RealFileSystem().WriteFile(p, d, m);
  }
  base::Status MkdirAll(const std::string& p, mode_t m) const override { return base::RealFileSystem().MkdirAll(p, m); }
  base::Result<base::FileInfo> Stat(const std::string& p) const override { return base::RealFileSystem().Stat(p); }
  base::Result<base::FileInfo> Lstat(const std::string& p) const override { return base::RealFileSystem().Lstat(p); }
  // Listing goes to the real file system, so the bad file is found first and fails only when it is
  // read.
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& p) const override {
    return base::RealFileSystem().ReadDir(p);
  }
  base::Status Rename(const std::string& a, const std::string& b) const override {
    return base::RealFileSystem().Rename(a, b);
  }

 private:
  std::string bad_;
};

TEST(NetworkRegistry, AnUnreadableFileEndsTheWholeCustomLoad) {
  testkit::TempDir dir("networks");
  // Sorted ahead of b.json, so this file has been read and parsed by the time the failure comes;
  // its absence from the registry shows that the partial result is dropped.
  WriteText(dir / "a.json", R"({"name":"first","chain_id":901})");
  WriteText(dir / "b.json", R"({"name":"second","chain_id":902})");
  FailingRead fs("b.json");
  auto sink = std::make_shared<testkit::CaptureSink>();
  auto options = Options(dir.string(), sink);
  // The options hold a plain pointer and don't own the object, so it must outlive the
  // NewSupportedNetworks call.
  options.fs = &fs;
  auto registry = NewSupportedNetworks(options);
  // The call still succeeds: the custom error becomes one warning line and the 20 built-ins
  // remain.
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->GetNetworkByName("first"), nullptr);
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->last().rfind("WARNING: Failed to load custom networks: failed to read file " +
                                   (dir / "b.json").string() + ": ",
                               0),
            0u);
  EXPECT_TRUE(sink->last().ends_with(". Ignore and continue with built-in networks.\n"));
  EXPECT_EQ(registry->ByID().size(), 20u);
}

TEST(NetworkRegistry, ExplorerKeyFromTheEnvironmentElseABuiltInKey) {
  const auto settings = std::make_shared<const builtin::Settings>(
      builtin::Settings::FromJson(base::Json{{"etherscan_api_keys", base::Json::array({"k1", "k2"})}}));
  // The spaces and the tab around the value must be gone from the URL.
  auto trimmed = NewEthereumMainnet(BuildOptions{.env = {{"ETHERSCAN_API_KEY", "  secret \t"}}, .settings = settings});
  EXPECT_NE(trimmed->GetABIStringAPIURL("0x1").find("&apikey=secret"), std::string::npos);
  // An unset variable and a blank one must behave alike. The key is picked at random, so the check
  // accepts either of the two configured ones.
  for (const builtin::EnvMap& env : {builtin::EnvMap{}, builtin::EnvMap{{"ETHERSCAN_API_KEY", "   "}}}) {
    auto url = NewEthereumMainnet(BuildOptions{.env = env, .settings = settings})->GetABIStringAPIURL("0x1");
    EXPECT_TRUE(url.ends_with("&apikey=k1") || url.ends_with("&apikey=k2")) << url;
  }
  // Without settings there is no built-in key to fall back on.
  EXPECT_TRUE(NewEthereumMainnet(BuildOptions{.env = {}})->GetABIStringAPIURL("0x1").ends_with("&apikey="));
}

// The settings given with the build options; none without them.
TEST(NetworkRegistry, NodeUrlsAndExplorerBasesComeFromTheSettings) {
  {
    auto settings = std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(base::Json{
        {"chain_nodes_bsc_testnet", base::Json::array({"publicnode=http://127.0.0.1:9/a", "drpc = http://x/{project_id}",
                                                       "stranger=http://127.0.0.1:9/z"})},
        {"chain_hosted_project_id", "pid"},
        {"explorer_etherscan_v2_url", "http://127.0.0.1:9/v2"},
    }));
    auto net = NewBSCTestnet(BuildOptions{.env = {}, .settings = settings});
    const auto& nodes = net->GetDefaultNodes();
    EXPECT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes.at("publicnode"), "http://127.0.0.1:9/a");
    EXPECT_EQ(nodes.at("drpc"), "http://x/pid");
    // The list gives no URL for this node, yet it stays in the map, so at() finds it.
    EXPECT_EQ(nodes.at("bnbchain"), "");
    EXPECT_EQ(net->GetBlockExplorerAPIURL(), "http://127.0.0.1:9/v2");
  }
  auto bare = NewBSCTestnet(BuildOptions{.env = {}});
  EXPECT_EQ(bare->GetBlockExplorerAPIURL(), "");
  // The node name is added to the message because the loop would otherwise not show which entry
  // failed.
  for (const auto& [name, url] : bare->GetDefaultNodes()) EXPECT_EQ(url, "") << name;
}

TEST(NetworkRegistry, UnmarshalJSONOverABuiltInAddsNodes) {
  auto net = NewEthereumMainnet(BuildOptions{.env = {{"ETHERSCAN_API_KEY", "key"}}});
  ASSERT_TRUE(net->UnmarshalJSON(R"({"default_nodes":{"extra":"http://127.0.0.1:2"},"block_time":12})"));
  // The built-in has one node, mainnet-kyber, and the document adds one, which makes 2. The block
  // time is replaced, 14 by 12, and the name is kept because the document doesn't mention it.
  EXPECT_EQ(net->GetDefaultNodes().size(), 2u);
  EXPECT_EQ(net->GetDefaultNodes().at("extra"), "http://127.0.0.1:2");
  EXPECT_EQ(net->GetBlockTime(), std::chrono::seconds(12));
  EXPECT_EQ(net->GetName(), "mainnet");
  // The explorer client is not rebuilt, so the key read at construction is still in the URL.
  EXPECT_NE(net->GetABIStringAPIURL("0x1").find("&apikey=key"), std::string::npos);
  // "0x12" is a string but not a full address, so the call fails and the definition from the first
  // update stays in place.
  EXPECT_FALSE(net->UnmarshalJSON(R"({"multi_call_contract_address":"0x12"})"));
  EXPECT_EQ(net->GetBlockTime(), std::chrono::seconds(12));
}

TEST(NetworkRegistry, NewNetworkFromJSONFailure) {
  // "[1]" is valid JSON, so the parser accepts it and the failure comes from the check for an
  // object. Both kinds of failure carry the same prefix.
  auto bad = NewNetworkFromJSON("[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to unmarshal network config: ", 0), 0u);
}

}  // namespace
}  // namespace pelto::quillon::networks
