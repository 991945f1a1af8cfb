// The built-in networks. Names, chain ids, coins, block times, variables, platform ids,
// node names and flags are fixed here; every URL comes from the settings.
#include <string>
#include <vector>

#include "base/text.h"
#include "eth/address.h"
#include "quillon/networks/networks.h"

namespace pelto::quillon::networks {
namespace {

// The multicall contract of every definition that does not set its own.
constexpr std::string_view kMulticall = "0xcA11bde05977b3631167028862bE2a173976CA11";

// Selects two things in Build: the setting that holds the explorer's base URL (through
// ExplorerBase) and, for kBitfiTestnet, a different network constructor. A new enumerator needs a
// case in ExplorerBase, or its base URL comes out empty.
enum class Explorer { kEtherscanV2, kBitfiTestnet, kMonad, kMonadTestnet };

// One row of the table in Definitions, holding what is fixed in code about a network; Build joins
// it with the URLs from the settings. The rows use designated initialisers, which must follow the
// order of the fields here, so moving a field means reordering it in each row that sets it.
struct Definition {
  // Also the source of the settings key that lists the network's nodes (see SettingKeyOf), so
  // renaming a network changes which key is read.
  std::string name;
  std::vector<std::string> alternative_names;
  std::uint64_t chain_id;
  std::string coin;
  std::uint64_t block_time;
  std::string node_variable;
  std::string key_variable;
  Explorer explorer;
  // Passed on as the CoinGecko platform id. Test networks may carry the id of their main network,
  // as bsc-testnet does, and bitfi-testnet leaves it empty.
  std::string platform;
  // Node names; an empty list takes its one node's name from the settings (bttc's node
  // is named after its endpoint).
  std::vector<std::string> nodes;
  // Becomes synced_tx_supported; true only for mainnet and arbitrum.
  bool sync;
  // A view, not a copy, so it must refer to text that lives as long as the table, such as a string
  // literal. Ropsten, kovan, rinkeby and avalanche set it; avalanche's value is the default in
  // lower case.
  std::string_view multicall = kMulticall;
};

// Builds the settings key of a network's node list: the common prefix, then the name with each "-"
// turned into "_". For example "bsc-testnet" is looked up under the prefix followed by
// "bsc_testnet". Other characters pass unchanged, so two names that differ only in "-" against "_"
// would share one key.
std::string SettingKeyOf(const std::string& name) {
  std::string key(kNodesSettingPrefix);
  for (char c : name) key += c == '-' ? '_' : c;
  return key;
}

// The networks on kEtherscanV2 all read the same setting and so share one base URL, which leaves
// the chain id to tell them apart; the other explorers have a setting each. The switch has no
// default, so compilers that check enum switches can point out a case left out.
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
  // Reached only by a value that has no case above.
  return {};
}

// The configured URLs of a network's nodes: entries "name=URL" of its list key, with the
// hosted provider's project id put in for "{project_id}".
std::map<std::string, std::string> ConfiguredNodes(const std::string& network, const builtin::Settings& settings) {
  std::string project = settings.Get(kHostedProjectIdSetting);
  // Sorted by node name, which decides what Build takes for a definition without node names.
  std::map<std::string, std::string> out;
  for (const auto& entry : settings.GetList(SettingKeyOf(network))) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name(base::TrimSpace(std::string_view(entry).substr(0, eq)));
    std::string url(base::TrimSpace(std::string_view(entry).substr(eq + 1)));
    // The 12 in the replacement is the length of "{project_id}", so the two must change together.
    for (auto pos = url.find("{project_id}"); pos != std::string::npos; pos = url.find("{project_id}"))
      url.replace(pos, 12, project);
    // emplace keeps what is already there: when a name is listed twice, the first entry wins. An
    // entry with an empty name is dropped, while one with an empty URL is kept.
    if (!name.empty()) out.emplace(std::move(name), std::move(url));
  }
  return out;
}

// Turns a definition into a network in three steps: read the configured URLs, settle the node
// names and their URLs, then fill the config and pick the constructor. The node map is never
// empty; a node without a configured URL is still present, with an empty one.
std::shared_ptr<Network> Build(const Definition& d, const BuildOptions& options) {
  // Without settings a default-constructed Settings stands in, so the lookups below need no null
  // check. Only this local is replaced; the constructors at the end still get the caller's options
  // unchanged.
  const auto settings = options.settings ? options.settings : std::make_shared<const builtin::Settings>();
  auto configured = ConfiguredNodes(d.name, *settings);
  std::map<std::string, std::string> nodes;
  // A definition without node names (bttc) gets exactly one node. With nothing configured that is
  // the network's own name with an empty URL; otherwise it is the first configured entry by name,
  // not by position in the list: "b=..., a=..." yields "a", and "b" is ignored.
  if (d.nodes.empty()) {
    if (configured.empty())
      nodes[d.name] = "";
    else
      nodes.insert(*configured.begin());
  } else {
    // Here the definition decides which nodes exist and the settings only supply URLs. For matic,
    // whose one node is "kyber", a configured entry "other=URL" has no effect, and without an
    // entry for "kyber" that node gets an empty URL.
    for (const auto& n : d.nodes) {
      auto it = configured.find(n);
      nodes[n] = it == configured.end() ? std::string() : it->second;
    }
  }
  // The same 18 decimals are used for the native coin of every built-in network. `nodes` is moved
  // into the config and must not be used after this point.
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
  // The explorer kind, not the chain id, picks the constructor. Only bitfi-testnet takes this
  // branch; both monad networks have explorer settings of their own but still go through the
  // Etherscan constructor below.
  if (d.explorer == Explorer::kBitfiTestnet) return NewGenericOptimismNetwork(std::move(config), options);
  return NewGenericEtherscanNetwork(std::move(config), options);
}

// The table of built-in networks. Its order is part of the contract: the New... functions below
// reach their rows by position, so a row inserted, removed or moved without adjusting them makes
// later functions return the wrong network, with no compile error. Adding at the end leaves the
// existing positions alone, which is where mumbai (20) sits, away from matic (6).
const std::vector<Definition>& Definitions() {
  using E = Explorer;
  // Built on the first call and shared from then on; the language makes this initialisation
  // thread-safe. As a function-local static it is also ready when other static initialisers ask
  // for a network. Most rows share the key variable ETHERSCAN_API_KEY; scroll, polygon-zkevm and
  // bitfi-testnet name their own.
  static const std::vector<Definition> defs = {
      {.name = "mainnet",
       .alternative_names = {"ethereum"},
       .chain_id = 1,
       .coin = "ETH",
       .block_time = 14,
       .node_variable = "ETHEREUM_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "ethereum",
       .nodes = {"mainnet-kyber"},
       .sync = true},
      {.name = "ropsten",
       .alternative_names = {},
       .chain_id = 3,
       .coin = "ETH",
       .block_time = 14,
       .node_variable = "ETHEREUM_ROPSTEN_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "ethereum",
       .nodes = {"ropsten-infura"},
       .sync = false,
       .multicall = "0x5381ce5b50ef1d7acba5a8513c70307c1ce441"},
      {.name = "kovan",
       .alternative_names = {},
       .chain_id = 42,
       .coin = "ETH",
       .block_time = 2,
       .node_variable = "ETHEREUM_KOVAN_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "ethereum",
       .nodes = {"kovan-infura"},
       .sync = false,
       .multicall = "0x2cc86884962363ada3ad01c0cde370307c1ce441"},
      {.name = "rinkeby",
       .alternative_names = {},
       .chain_id = 4,
       .coin = "ETH",
       .block_time = 2,
       .node_variable = "ETHEREUM_RINKEBY_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "ethereum",
       .nodes = {"rinkeby-infura"},
       .sync = false,
       .multicall = "0x42ad527deec96444444444444444444444444441"},
      {.name = "bsc",
       .alternative_names = {},
       .chain_id = 56,
       .coin = "BNB",
       .block_time = 2,
       .node_variable = "BSC_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "binance-smart-chain",
       .nodes = {"binance", "defibit", "ninicoin"},
       .sync = false},
      {.name = "bsc-testnet",
       .alternative_names = {},
       .chain_id = 97,
       .coin = "BNB",
       .block_time = 2,
       .node_variable = "BSC_TESTNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "binance-smart-chain",
       .nodes = {"publicnode", "bnbchain", "dataseed", "drpc"},
       .sync = false},
      {.name = "matic",
       .alternative_names = {"polygon"},
       .chain_id = 137,
       .coin = "MATIC",
       .block_time = 2,
       .node_variable = "MATIC_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "polygon-pos",
       .nodes = {"kyber"},
       .sync = false},
      {.name = "avalanche",
       .alternative_names = {"snowtrace"},
       .chain_id = 43114,
       .coin = "AVAX",
       .block_time = 2,
       .node_variable = "AVALANCHE_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "avalanche",
       .nodes = {"avalanche"},
       .sync = false,
       .multicall = "0xca11bde05977b3631167028862be2a173976ca11"},
      {.name = "fantom",
       .alternative_names = {"ftm"},
       .chain_id = 250,
       .coin = "FTM",
       .block_time = 1,
       .node_variable = "FANTOM_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "fantom",
       .nodes = {"fantom"},
       .sync = false},
      {.name = "optimism",
       .alternative_names = {},
       .chain_id = 10,
       .coin = "ETH",
       .block_time = 2,
       .node_variable = "OPTIMISM_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "optimistic-ethereum",
       .nodes = {"mainnet-optimism"},
       .sync = false},
      {.name = "arbitrum",
       .alternative_names = {},
       .chain_id = 42161,
       .coin = "ETH",
       .block_time = 2,
       .node_variable = "ARBITRUM_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "arbitrum-one",
       .nodes = {"infura"},
       .sync = true},
      {.name = "bttc",
       .alternative_names = {},
       .chain_id = 199,
       .coin = "BTT",
       .block_time = 2,
       .node_variable = "BTTC_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "bittorrent",
       .nodes = {},
       .sync = false},
      {.name = "ethpow",
       .alternative_names = {},
       .chain_id = 10001,
       .coin = "ETH",
       .block_time = 14,
       .node_variable = "ETHEREUM_POW_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "ethereum-pow",
       .nodes = {"ethpow-team"},
       .sync = false},
      {.name = "scroll",
       .alternative_names = {},
       .chain_id = 534352,
       .coin = "ETH",
       .block_time = 3,
       .node_variable = "SCROLL_MAINNET_NODE",
       .key_variable = "SCROLLSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "scroll",
       .nodes = {"public-scroll"},
       .sync = false},
      {.name = "base",
       .alternative_names = {},
       .chain_id = 8453,
       .coin = "ETH",
       .block_time = 2,
       .node_variable = "BASE_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "base",
       .nodes = {"public-base"},
       .sync = false},
      {.name = "polygon-zkevm",
       .alternative_names = {},
       .chain_id = 1101,
       .coin = "ETH",
       .block_time = 10,
       .node_variable = "POLYGON_ZKEVM_MAINNET_NODE",
       .key_variable = "POLYGON_ZKEVMSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "polygon-zkevm",
       .nodes = {"public-polygonZkevm"},
       .sync = false},
      {.name = "linea",
       .alternative_names = {},
       .chain_id = 59144,
       .coin = "ETH",
       .block_time = 2,
       .node_variable = "LINEA_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "linea",
       .nodes = {"infura-linea"},
       .sync = false},
      {.name = "bitfi-testnet",
       .alternative_names = {},
       .chain_id = 891891,
       .coin = "ETH",
       .block_time = 1,
       .node_variable = "BITFI_TESTNET_NODE",
       .key_variable = "BITFI_TESTNET_SCAN_API_KEY",
       .explorer = E::kBitfiTestnet,
       .platform = "",
       .nodes = {"public-bitfi-testnet", "caliber-bitfi-testnet"},
       .sync = false},
      {.name = "monad",
       .alternative_names = {"monad-mainnet"},
       .chain_id = 143,
       .coin = "MON",
       .block_time = 1,
       .node_variable = "MONAD_MAINNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kMonad,
       .platform = "monad",
       .nodes = {"monad", "rpc1", "rpc3", "monadinfra"},
       .sync = false},
      {.name = "monad-testnet",
       .alternative_names = {},
       .chain_id = 10143,
       .coin = "MON",
       .block_time = 1,
       .node_variable = "MONAD_TESTNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kMonadTestnet,
       .platform = "monad",
       .nodes = {"monad", "ankr", "monadinfra"},
       .sync = false},
      {.name = "mumbai",
       .alternative_names = {"polygon-testnet", "matic-testnet"},
       .chain_id = 80001,
       .coin = "MATIC",
       .block_time = 2,
       .node_variable = "MATIC_TESTNET_NODE",
       .key_variable = "ETHERSCAN_API_KEY",
       .explorer = E::kEtherscanV2,
       .platform = "polygon-pos",
       .nodes = {"infura-mumbai"},
       .sync = false},
  };
  return defs;
}

// The index is not checked and must be below the table's size (21 rows, so 0 to 20). Nothing is
// cached: each call runs Build again and reads the settings given in that call.
std::shared_ptr<Network> ByIndex(std::size_t i, const BuildOptions& options) {
  return Build(Definitions()[i], options);
}

}  // namespace

// The numbers from here on are row positions in Definitions, counted from 0, and have to be kept
// in step with it by hand.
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
// Row 11 is the one without node names, so its node's name depends on the settings as well as its
// URL.
std::shared_ptr<Network> NewBttcMainnet(const BuildOptions& o) { return ByIndex(11, o); }
std::shared_ptr<Network> NewEthereumPOW(const BuildOptions& o) { return ByIndex(12, o); }
std::shared_ptr<Network> NewScrollMainnet(const BuildOptions& o) { return ByIndex(13, o); }
std::shared_ptr<Network> NewBaseMainnet(const BuildOptions& o) { return ByIndex(14, o); }
std::shared_ptr<Network> NewPolygonZkevmMainnet(const BuildOptions& o) { return ByIndex(15, o); }
std::shared_ptr<Network> NewlineaMainnet(const BuildOptions& o) { return ByIndex(16, o); }
// Row 17 is the one built by NewGenericOptimismNetwork.
std::shared_ptr<Network> NewBitfiTestnet(const BuildOptions& o) { return ByIndex(17, o); }
std::shared_ptr<Network> NewMonadMainnet(const BuildOptions& o) { return ByIndex(18, o); }
std::shared_ptr<Network> NewMonadTestnet(const BuildOptions& o) { return ByIndex(19, o); }
std::shared_ptr<Network> NewMumbai(const BuildOptions& o) { return ByIndex(20, o); }

// Builds every row in table order, so a new row shows up here even before it has a New... function
// of its own. The networks are built afresh on each call.
std::vector<std::shared_ptr<Network>> NewBuiltinNetworks(const BuildOptions& options) {
  std::vector<std::shared_ptr<Network>> out;
  for (std::size_t i = 0; i < Definitions().size(); ++i) out.push_back(ByIndex(i, options));
  return out;
}

}  // namespace pelto::quillon::networks
