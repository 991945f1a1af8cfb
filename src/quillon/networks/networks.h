// The EVM networks the chain-tool layer knows: 20 built-in ones and the user's custom
// files in the chain-tool folder's "networks" folder, in one registry found by name,
// alternative name and chain id.
//
// A Network carries its definition (chain id, native coin, block time, default nodes,
// the variables that add a node or give an explorer key, the explorer's API base, the
// price platform id) and is the network's block explorer: GetABIString and
// RecommendedGasPrice go to its explorer client.
//
// Nothing is compiled in that names a host: the default nodes' URLs, the explorer API
// bases and the hosted provider's project id are settings (docs/chain-access.md). A node
// whose URL is not configured stays in the map under its name with an empty URL, so its
// reads fail with the connection error.
//
// The registry is built once at start-up (InstallRegistry) and only read afterwards, from
// any thread. A Network is read-only too, except UnmarshalJSON, which must not run while
// others read the same value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "builtin/settings.h"
#include "eth/fixed_bytes.h"
#include "logger/logger.h"
#include "quillon/util/explorers/explorer.h"
#include "quillon/util/explorers/explorers.h"

namespace pelto::quillon::networks {

// The definition record, in its JSON form's key order.
struct NetworkConfig {
  std::string name{};
  std::vector<std::string> alternative_names{};
  std::uint64_t chain_id = 0;
  std::string native_token_symbol{};
  std::uint64_t native_token_decimal = 0;
  std::uint64_t block_time = 0;  // whole seconds
  std::string node_variable_name{};
  std::map<std::string, std::string> default_nodes{};
  std::string block_explorer_api_key_variable_name{};
  std::string block_explorer_api_url{};
  eth::Address multi_call_contract_address{};
  bool synced_tx_supported = false;
  std::string coingecko_platform_id{};
};

// Etherscan-style explorers (chain id in the query, a built-in key when the variable is
// blank) or Blockscout-style ones (no key fallback, no gas oracle).
enum class ExplorerKind { kEtherscan, kOptimism };

class Network final : public util::explorers::BlockExplorer {
 public:
  // `explorer` must match `kind`.
  Network(NetworkConfig config, ExplorerKind kind, std::shared_ptr<util::explorers::BlockExplorer> explorer);

  base::Result<std::string> GetABIString(std::string_view address) override;
  base::Result<double> RecommendedGasPrice() override;

  const std::vector<std::string>& GetAlternativeNames() const { return config_.alternative_names; }
  const std::string& GetBlockExplorerAPIKeyVariableName() const {
    return config_.block_explorer_api_key_variable_name;
  }
  const std::string& GetBlockExplorerAPIURL() const { return config_.block_explorer_api_url; }
  std::chrono::seconds GetBlockTime() const { return std::chrono::seconds(config_.block_time); }
  std::uint64_t GetChainID() const { return config_.chain_id; }
  const std::string& GetCoinGeckoPlatformID() const { return config_.coingecko_platform_id; }
  // The network's own map: callers copy it, never change it.
  const std::map<std::string, std::string>& GetDefaultNodes() const { return config_.default_nodes; }
  const std::string& GetName() const { return config_.name; }
  std::uint64_t GetNativeTokenDecimal() const { return config_.native_token_decimal; }
  const std::string& GetNativeTokenSymbol() const { return config_.native_token_symbol; }
  const std::string& GetNodeVariableName() const { return config_.node_variable_name; }
  bool IsSyncTxSupported() const { return config_.synced_tx_supported; }
  // The definition in its key order, the address as lower-case hex; the Blockscout kind
  // names its flag "sync_tx_supported".
  std::string MarshalJSON() const;
  // "0x" and 40 hex digits in EIP-55 checksum form.
  std::string MultiCallContract() const;
  // Each key present replaces its field (a "default_nodes" object adds its entries);
  // the explorer client keeps the settings it was built with. Not thread-safe.
  base::Status UnmarshalJSON(std::string_view json);

  ExplorerKind kind() const { return kind_; }
  const NetworkConfig& config() const { return config_; }
  // The Etherscan kind's request URLs; empty for the Blockscout kind.
  std::string GetABIStringAPIURL(std::string_view address) const;
  std::string RecommendedGasPriceAPIURL() const;

 private:
  NetworkConfig config_;
  const ExplorerKind kind_;
  const std::shared_ptr<util::explorers::BlockExplorer> explorer_;
};

// What a network's explorer client is built from: the environment for the key variable,
// and the explorer options (tests shorten the time limit).
struct BuildOptions {
  builtin::EnvMap env = builtin::ProcessEnvironment();
  util::explorers::ExplorerOptions explorer{};
  // The node lists, explorer addresses and built-in explorer keys; null: none (no node
  // URL, no explorer address, no built-in key).
  std::shared_ptr<const builtin::Settings> settings{};
};

// An explorer key from the environment, spaces trimmed; for the Etherscan kind a blank
// one is replaced by one of the built-in keys, picked at random per network.
std::shared_ptr<Network> NewGenericEtherscanNetwork(NetworkConfig config, const BuildOptions& options = {});
std::shared_ptr<Network> NewGenericOptimismNetwork(NetworkConfig config, const BuildOptions& options = {});

// A custom network file: always the Etherscan kind. Fails with "failed to unmarshal
// network config: %w"; an address that is not "0x" and 40 hex digits fails it.
base::Result<std::shared_ptr<Network>> NewNetworkFromJSON(std::string_view json, const BuildOptions& options = {});

// The built-in networks, each from its fixed definition and a fresh node map whose URLs
// come from the settings at this call.
std::shared_ptr<Network> NewEthereumMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewRopsten(const BuildOptions& options = {});
std::shared_ptr<Network> NewKovan(const BuildOptions& options = {});
std::shared_ptr<Network> NewRinkeby(const BuildOptions& options = {});
std::shared_ptr<Network> NewBSCMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewBSCTestnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewMatic(const BuildOptions& options = {});
std::shared_ptr<Network> NewAvalanche(const BuildOptions& options = {});
std::shared_ptr<Network> NewFantom(const BuildOptions& options = {});
std::shared_ptr<Network> NewOptimismMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewArbitrumMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewBttcMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewEthereumPOW(const BuildOptions& options = {});
std::shared_ptr<Network> NewScrollMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewBaseMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewPolygonZkevmMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewlineaMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewBitfiTestnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewMonadMainnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewMonadTestnet(const BuildOptions& options = {});
std::shared_ptr<Network> NewMumbai(const BuildOptions& options = {});

// Settings keys (docs/configuration.md). Node lists: one list key per network,
// "chain_nodes_" and the network's name with "-" as "_", entries "node name=URL"; a URL
// may hold "{project_id}", replaced by the hosted provider's project id.
inline constexpr std::string_view kNodesSettingPrefix = "chain_nodes_";
inline constexpr std::string_view kHostedProjectIdSetting = "chain_hosted_project_id";
inline constexpr std::string_view kEtherscanV2UrlSetting = "explorer_etherscan_v2_url";
inline constexpr std::string_view kBitfiTestnetExplorerSetting = "explorer_bitfi_testnet_url";
inline constexpr std::string_view kMonadExplorerSetting = "explorer_monad_url";
inline constexpr std::string_view kMonadTestnetExplorerSetting = "explorer_monad_testnet_url";

// The registry: every name and alternative name, and every chain id.
class Registry {
 public:
  using NameMap = std::map<std::string, std::shared_ptr<Network>>;
  using IdMap = std::map<std::uint64_t, std::shared_ptr<Network>>;

  Registry(NameMap names, IdMap ids) : names_(std::move(names)), ids_(std::move(ids)) {}

  // "network id %d is not supported".
  base::Result<std::shared_ptr<Network>> GetNetworkByID(std::uint64_t chain_id) const;
  // Null for a name that is not registered.
  std::shared_ptr<Network> GetNetworkByName(std::string_view name) const;
  // Each network once per registered name.
  const NameMap& Names() const { return names_; }
  const IdMap& ByID() const { return ids_; }

 private:
  NameMap names_;
  IdMap ids_;
};

struct RegistryOptions {
  BuildOptions build{};
  std::string custom_folder{};  // the custom network files; empty: none
  const base::FileSystem* fs = &base::RealFileSystem();
  std::shared_ptr<logger::Sink> sink = logger::StdoutSink();
};

// The 21 built-in values (mumbai last), and the 20 that are registered, in order.
std::vector<std::shared_ptr<Network>> NewBuiltinNetworks(const BuildOptions& options = {});

// The custom networks of the folder's "*.json" files, sorted by name. A file that does
// not parse is reported on the sink and skipped; a file that cannot be read fails the
// whole load ("failed to read file %s: %w"). A missing folder has none.
base::Result<std::vector<std::shared_ptr<Network>>> LoadCustomNetworks(const RegistryOptions& options);

// The built-ins, then the custom networks over them (reported on the sink). Fails only on
// a duplicate built-in name: "network with name or alternative name of '%s' already exists".
base::Result<Registry> NewSupportedNetworks(const RegistryOptions& options = {});

// The process-wide registry: installed once at start-up, read-only afterwards. Before
// InstallRegistry it is empty.
const Registry& Networks();
void InstallRegistry(Registry registry);

}  // namespace pelto::quillon::networks
