// The built-in networks. Names, chain ids, coins, block times, variables, platform ids,
// node names and flags are fixed here; every URL comes from the settings.
#include <string>
#include <vector>

#include "base/text.h"
#include "eth/address.h"
#include "quillon/networks/networks.h"

namespace pelto::quillon::networks {
namespace {

constexpr std::string_view kMulticall = "0xcA11bde05977b3631167028862bE2a173976CA11";

enum class Explorer { kEtherscanV2, kBitfiTestnet, kMonad, kMonadTestnet };

struct Definition {
  std::string name;
  std::vector<std::string> alternative_names;
  std::uint64_t chain_id;
  std::string coin;
  std::uint64_t block_time;
  std::string node_variable;
  std::string key_variable;
  Explorer explorer;
  std::string platform;
  // Node names; an empty list takes its one node's name from the settings (bttc's node
  // is named after its endpoint).
  std::vector<std::string> nodes;
  bool sync;
  std::string_view multicall = kMulticall;
};

std::string SettingKeyOf(const std::string& name) {
  std::string key(kNodesSettingPrefix);
  for (char c : name) key += c == '-' ? '_' : c;
  return key;
}

std::string ExplorerBase(Explorer e, const builtin::Settings& settings) {
  switch (e) {
    case Explorer::kEtherscanV2:
      return settings.Get(kEtherscanV2UrlSetting);
    case Explorer::kBitfiTestnet:
      return settings.Get(kBitfiTestnetExplorerSetting);
    case Explorer::kMonad:
      return settings.Get(kMonadExplorerSetting);
    case Explorer::kMonadTestnet:
      return settings.Get(kMonadTestnetExplorerSetting);
  }
  return {};
}

// The configured URLs of a network's nodes: entries "name=URL" of its list key, with the
// hosted provider's project id put in for "{project_id}".
std::map<std::string, std::string> ConfiguredNodes(const std::string& network, const builtin::Settings& settings) {
  std::string project = settings.Get(kHostedProjectIdSetting);
  std::map<std::string, std::string> out;
  for (const auto& entry : settings.GetList(SettingKeyOf(network))) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name(base::TrimSpace(std::string_view(entry).substr(0, eq)));
    std::string url(base::TrimSpace(std::string_view(entry).substr(eq + 1)));
    for (auto pos = url.find("{project_id}"); pos != std::string::npos; pos = url.find("{project_id}"))
      url.replace(pos, 12, project);
    if (!name.empty()) out.emplace(std::move(name), std::move(url));
  }
  return out;
}

std::shared_ptr<Network> Build(const Definition& d, const BuildOptions& options) {
  const auto settings = options.settings ? options.settings : builtin::Current();
  auto configured = ConfiguredNodes(d.name, *settings);
  std::map<std::string, std::string> nodes;
  if (d.nodes.empty()) {
    if (configured.empty())
      nodes[d.name] = "";
    else
      nodes.insert(*configured.begin());
  } else {
    for (const auto& n : d.nodes) {
      auto it = configured.find(n);
      nodes[n] = it == configured.end() ? std::string() : it->second;
    }
  }
  NetworkConfig config{
      .name = d.name,
      .alternative_names = d.alternative_names,
      .chain_id = d.chain_id,
      .native_token_symbol = d.coin,
      .native_token_decimal = 18,
      .block_time = d.block_time,
      .node_variable_name = d.node_variable,
      .default_nodes = std::move(nodes),
      .block_explorer_api_key_variable_name = d.key_variable,
      .block_explorer_api_url = ExplorerBase(d.explorer, *settings),
      .multi_call_contract_address = eth::AddressFromHexLenient(d.multicall),
      .synced_tx_supported = d.sync,
      .coingecko_platform_id = d.platform,
  };
  if (d.explorer == Explorer::kBitfiTestnet) return NewGenericOptimismNetwork(std::move(config), options);
  return NewGenericEtherscanNetwork(std::move(config), options);
}

const std::vector<Definition>& Definitions() {
  using E = Explorer;
  static const std::vector<Definition> defs = {
      {"mainnet", {"ethereum"}, 1, "ETH", 14, "ETHEREUM_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2,
       "ethereum", {"mainnet-kyber"}, true},
      {"ropsten", {}, 3, "ETH", 14, "ETHEREUM_ROPSTEN_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "ethereum",
       {"ropsten-infura"}, false, "0x5381ce5b50ef1d7acba5a8513c70307c1ce441"},
      {"kovan", {}, 42, "ETH", 2, "ETHEREUM_KOVAN_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "ethereum",
       {"kovan-infura"}, false, "0x2cc86884962363ada3ad01c0cde370307c1ce441"},
      {"rinkeby", {}, 4, "ETH", 2, "ETHEREUM_RINKEBY_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "ethereum",
       {"rinkeby-infura"}, false, "0x42ad527deec96444444444444444444444444441"},
      {"bsc", {}, 56, "BNB", 2, "BSC_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "binance-smart-chain",
       {"binance", "defibit", "ninicoin"}, false},
      {"bsc-testnet", {}, 97, "BNB", 2, "BSC_TESTNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2,
       "binance-smart-chain", {"publicnode", "bnbchain", "dataseed", "drpc"}, false},
      {"matic", {"polygon"}, 137, "MATIC", 2, "MATIC_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2,
       "polygon-pos", {"kyber"}, false},
      {"avalanche", {"snowtrace"}, 43114, "AVAX", 2, "AVALANCHE_MAINNET_NODE", "ETHERSCAN_API_KEY",
       E::kEtherscanV2, "avalanche", {"avalanche"}, false, "0xca11bde05977b3631167028862be2a173976ca11"},
      {"fantom", {"ftm"}, 250, "FTM", 1, "FANTOM_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "fantom",
       {"fantom"}, false},
      {"optimism", {}, 10, "ETH", 2, "OPTIMISM_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2,
       "optimistic-ethereum", {"mainnet-optimism"}, false},
      {"arbitrum", {}, 42161, "ETH", 2, "ARBITRUM_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2,
       "arbitrum-one", {"infura"}, true},
      {"bttc", {}, 199, "BTT", 2, "BTTC_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "bittorrent", {},
       false},
      {"ethpow", {}, 10001, "ETH", 14, "ETHEREUM_POW_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "ethereum-pow",
       {"ethpow-team"}, false},
      {"scroll", {}, 534352, "ETH", 3, "SCROLL_MAINNET_NODE", "SCROLLSCAN_API_KEY", E::kEtherscanV2, "scroll",
       {"public-scroll"}, false},
      {"base", {}, 8453, "ETH", 2, "BASE_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "base",
       {"public-base"}, false},
      {"polygon-zkevm", {}, 1101, "ETH", 10, "POLYGON_ZKEVM_MAINNET_NODE", "POLYGON_ZKEVMSCAN_API_KEY",
       E::kEtherscanV2, "polygon-zkevm", {"public-polygonZkevm"}, false},
      {"linea", {}, 59144, "ETH", 2, "LINEA_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kEtherscanV2, "linea",
       {"infura-linea"}, false},
      {"bitfi-testnet", {}, 891891, "ETH", 1, "BITFI_TESTNET_NODE", "BITFI_TESTNET_SCAN_API_KEY",
       E::kBitfiTestnet, "", {"public-bitfi-testnet", "caliber-bitfi-testnet"}, false},
      {"monad", {"monad-mainnet"}, 143, "MON", 1, "MONAD_MAINNET_NODE", "ETHERSCAN_API_KEY", E::kMonad, "monad",
       {"monad", "rpc1", "rpc3", "monadinfra"}, false},
      {"monad-testnet", {}, 10143, "MON", 1, "MONAD_TESTNET_NODE", "ETHERSCAN_API_KEY", E::kMonadTestnet, "monad",
       {"monad", "ankr", "monadinfra"}, false},
      {"mumbai", {"polygon-testnet", "matic-testnet"}, 80001, "MATIC", 2, "MATIC_TESTNET_NODE",
       "ETHERSCAN_API_KEY", E::kEtherscanV2, "polygon-pos", {"infura-mumbai"}, false},
  };
  return defs;
}

std::shared_ptr<Network> ByIndex(std::size_t i, const BuildOptions& options) {
  return Build(Definitions()[i], options);
}

}  // namespace

std::shared_ptr<Network> NewEthereumMainnet(const BuildOptions& o) { return ByIndex(0, o); }
std::shared_ptr<Network> NewRopsten(const BuildOptions& o) { return ByIndex(1, o); }
std::shared_ptr<Network> NewKovan(const BuildOptions& o) { return ByIndex(2, o); }
std::shared_ptr<Network> NewRinkeby(const BuildOptions& o) { return ByIndex(3, o); }
std::shared_ptr<Network> NewBSCMainnet(const BuildOptions& o) { return ByIndex(4, o); }
std::shared_ptr<Network> NewBSCTestnet(const BuildOptions& o) { return ByIndex(5, o); }
std::shared_ptr<Network> NewMatic(const BuildOptions& o) { return ByIndex(6, o); }
std::shared_ptr<Network> NewAvalanche(const BuildOptions& o) { return ByIndex(7, o); }
std::shared_ptr<Network> NewFantom(const BuildOptions& o) { return ByIndex(8, o); }
std::shared_ptr<Network> NewOptimismMainnet(const BuildOptions& o) { return ByIndex(9, o); }
std::shared_ptr<Network> NewArbitrumMainnet(const BuildOptions& o) { return ByIndex(10, o); }
std::shared_ptr<Network> NewBttcMainnet(const BuildOptions& o) { return ByIndex(11, o); }
std::shared_ptr<Network> NewEthereumPOW(const BuildOptions& o) { return ByIndex(12, o); }
std::shared_ptr<Network> NewScrollMainnet(const BuildOptions& o) { return ByIndex(13, o); }
std::shared_ptr<Network> NewBaseMainnet(const BuildOptions& o) { return ByIndex(14, o); }
std::shared_ptr<Network> NewPolygonZkevmMainnet(const BuildOptions& o) { return ByIndex(15, o); }
std::shared_ptr<Network> NewlineaMainnet(const BuildOptions& o) { return ByIndex(16, o); }
std::shared_ptr<Network> NewBitfiTestnet(const BuildOptions& o) { return ByIndex(17, o); }
std::shared_ptr<Network> NewMonadMainnet(const BuildOptions& o) { return ByIndex(18, o); }
std::shared_ptr<Network> NewMonadTestnet(const BuildOptions& o) { return ByIndex(19, o); }
std::shared_ptr<Network> NewMumbai(const BuildOptions& o) { return ByIndex(20, o); }

std::vector<std::shared_ptr<Network>> NewBuiltinNetworks(const BuildOptions& options) {
  std::vector<std::shared_ptr<Network>> out;
  for (std::size_t i = 0; i < Definitions().size(); ++i) out.push_back(ByIndex(i, options));
  return out;
}

}  // namespace pelto::quillon::networks
