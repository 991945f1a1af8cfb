/*
 * Turns chain definitions into Network objects and collects them in a registry. A definition
 * arrives as a ready NetworkConfig or as JSON read by ApplyJson; a factory then picks the explorer
 * key, builds the client from the config and moves both into a Network. NewSupportedNetworks
 * registers the built-ins first and lays the custom files over them, so the order of its steps
 * decides who wins a name or chain id. The result goes to InstallRegistry, which swaps it in under
 * a mutex that Networks() also takes.
 */
#include "quillon/networks/networks.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "eth/address.h"

namespace pelto::quillon::networks {
namespace {

using util::explorers::BlockExplorer;
using util::explorers::EtherscanLikeExplorer;
using util::explorers::OptimisticRollupExplorer;

// An unset variable and one holding just spaces both come back empty, so callers need a single
// empty() test to see that there is no key.
std::string EnvKey(const builtin::EnvMap& env, const std::string& variable) {
  auto it = env.find(variable);
  if (it == env.end()) return {};
  return std::string(base::TrimSpace(it->second));
}

// The length test comes first, which makes the fixed indexes valid for short text: "0x12" has 4
// characters and fails at once. Digits may be in either case, but the prefix must be a lower-case
// "0x".
bool IsHexAddressText(std::string_view text) {
  if (text.size() != 42 || text[0] != '0' || text[1] != 'x') return false;
  return std::all_of(text.begin() + 2, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Applies the keys present in `j` over `config`. `flag_key` is the kind's name of the
// synced-transaction flag.
base::Status ApplyJson(const base::Json& j, NetworkConfig& config, std::string_view flag_key) {
  // Fields are written as they are read, so a failure leaves the earlier ones already changed.
  // Callers therefore pass a config they can throw away.
  if (!j.is_object()) return base::Fail(base::JsonTypeError(j, "", "object"));
  // A missing key and an explicit null both count as success and leave the field as it was; this
  // is what lets a partial document update a full definition.
  auto text = [&](const char* key, std::string& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Fail(base::JsonTypeError(*it, key, "string"));
    out = it->get<std::string>();
    return base::Ok();
  };
  auto number = [&](const char* key, std::uint64_t& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    // A non-negative value stored as a signed integer is accepted too: 5 passes in either form,
    // while -1 is a type error instead of wrapping to a huge unsigned number.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return base::Fail(base::JsonTypeError(*it, key, "uint64"));
    out = it->get<std::uint64_t>();
    return base::Ok();
  };
  PELTO_TRY(text("name", config.name));
  if (auto it = j.find("alternative_names"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::JsonTypeError(*it, "alternative_names", "array"));
    // The list is collected aside and replaces the old one as a whole, in contrast to
    // default_nodes below, which merges entry by entry.
    std::vector<std::string> names;
    for (const auto& n : *it) {
      if (!n.is_string()) return base::Fail(base::JsonTypeError(n, "alternative_names", "string"));
      names.push_back(n.get<std::string>());
    }
    config.alternative_names = std::move(names);
  }
  PELTO_TRY(number("chain_id", config.chain_id));
  PELTO_TRY(text("native_token_symbol", config.native_token_symbol));
  PELTO_TRY(number("native_token_decimal", config.native_token_decimal));
  PELTO_TRY(number("block_time", config.block_time));
  PELTO_TRY(text("node_variable_name", config.node_variable_name));
  if (auto it = j.find("default_nodes"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::JsonTypeError(*it, "default_nodes", "object"));
    for (const auto& [name, url] : it->items()) {
      if (!url.is_string()) return base::Fail(base::JsonTypeError(url, "default_nodes", "string"));
      // An existing node of the same name gets the new URL, and nodes the document doesn't mention
      // stay.
      config.default_nodes[name] = url.get<std::string>();
    }
  }
  PELTO_TRY(text("block_explorer_api_key_variable_name", config.block_explorer_api_key_variable_name));
  PELTO_TRY(text("block_explorer_api_url", config.block_explorer_api_url));
  if (auto it = j.find("multi_call_contract_address"); it != j.end() && !it->is_null()) {
    if (!it->is_string() || !IsHexAddressText(it->get<std::string>()))
      return base::Fail(base::Errorf("invalid address {} for multi_call_contract_address", it->dump()));
    config.multi_call_contract_address = eth::AddressFromHexLenient(it->get<std::string>());
  }
  // Just the spelling in flag_key is looked up, so a document using the other kind's spelling
  // leaves the flag unchanged without an error.
  if (auto it = j.find(std::string(flag_key)); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(base::JsonTypeError(*it, flag_key, "bool"));
    config.synced_tx_supported = it->get<bool>();
  }
  PELTO_TRY(text("coingecko_platform_id", config.coingecko_platform_id));
  return base::Ok();
}

// MarshalJSON and UnmarshalJSON both take the spelling from here, so a network can read back the
// flag it wrote.
std::string FlagKey(ExplorerKind kind) {
  return kind == ExplorerKind::kOptimism ? "sync_tx_supported" : "synced_tx_supported";
}

}  // namespace

Network::Network(NetworkConfig config, ExplorerKind kind, std::shared_ptr<BlockExplorer> explorer)
    : config_(std::move(config)), kind_(kind), explorer_(std::move(explorer)) {}

// The explorer is dereferenced without a null test, so the constructor must be given a real
// client.
base::Result<std::string> Network::GetABIString(std::string_view address) { return explorer_->GetABIString(address); }

base::Result<double> Network::RecommendedGasPrice() { return explorer_->RecommendedGasPrice(); }

std::string Network::MultiCallContract() const { return eth::ChecksumHex(config_.multi_call_contract_address); }

// Keys are written by hand in the field order of NetworkConfig. A new field needs a line here and
// one in ApplyJson, or it is lost on a round trip.
std::string Network::MarshalJSON() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("name");
  w.String(config_.name);
  w.Key("alternative_names");
  w.BeginArray();
  for (const auto& n : config_.alternative_names) w.String(n);
  w.EndArray();
  w.Key("chain_id");
  w.Uint(config_.chain_id);
  w.Key("native_token_symbol");
  w.String(config_.native_token_symbol);
  w.Key("native_token_decimal");
  w.Uint(config_.native_token_decimal);
  w.Key("block_time");
  w.Uint(config_.block_time);
  w.Key("node_variable_name");
  w.String(config_.node_variable_name);
  w.Key("default_nodes");
  w.BeginObject();
  // The map iterates in sorted name order, so equal definitions give identical text whatever order
  // the nodes were added in.
  for (const auto& [name, url] : config_.default_nodes) {
    w.Key(name);
    w.String(url);
  }
  w.EndObject();
  w.Key("block_explorer_api_key_variable_name");
  w.String(config_.block_explorer_api_key_variable_name);
  w.Key("block_explorer_api_url");
  w.String(config_.block_explorer_api_url);
  w.Key("multi_call_contract_address");
  // Lower case here, unlike MultiCallContract; IsHexAddressText accepts both, so either form can
  // be read back.
  w.String(config_.multi_call_contract_address.Hex());
  w.Key(FlagKey(kind_));
  w.Bool(config_.synced_tx_supported);
  w.Key("coingecko_platform_id");
  w.String(config_.coingecko_platform_id);
  w.EndObject();
  return out;
}

base::Status Network::UnmarshalJSON(std::string_view json) {
  PELTO_ASSIGN_OR_RETURN(base::Json j, base::ParseJson(json));
  // Parsing works on a copy that replaces config_ after the last field succeeds, so a failed call
  // changes nothing.
  NetworkConfig next = config_;
  PELTO_TRY(ApplyJson(j, next, FlagKey(kind_)));
  config_ = std::move(next);
  return base::Ok();
}

std::string Network::GetABIStringAPIURL(std::string_view address) const {
  if (kind_ != ExplorerKind::kEtherscan) return {};
  // The cast is unchecked and relies on kind_ matching the client's real type. The two factories
  // below pair them, and both members are const, so the pairing holds for the object's life.
  return static_cast<const EtherscanLikeExplorer&>(*explorer_).GetABIStringAPIURL(address);
}

std::string Network::RecommendedGasPriceAPIURL() const {
  if (kind_ != ExplorerKind::kEtherscan) return {};
  return static_cast<const EtherscanLikeExplorer&>(*explorer_).RecommendedGasPriceAPIURL();
}

std::shared_ptr<Network> NewGenericEtherscanNetwork(NetworkConfig config, const BuildOptions& options) {
  std::string key = EnvKey(options.env, config.block_explorer_api_key_variable_name);
  // Without settings the key stays empty and the client is still built. The config is moved away
  // in the last statement, after the key and client have read their fields from it.
  if (key.empty() && options.settings) key = builtin::GetRandomEtherscanApiKey(*options.settings);
  auto explorer = std::make_shared<EtherscanLikeExplorer>(config.chain_id, config.block_explorer_api_url,
                                                          std::move(key), options.explorer);
  return std::make_shared<Network>(std::move(config), ExplorerKind::kEtherscan, std::move(explorer));
}

std::shared_ptr<Network> NewGenericOptimismNetwork(NetworkConfig config, const BuildOptions& options) {
  // This client takes no chain id. The config has to stay intact until these arguments are
  // evaluated, hence the move in the next statement.
  auto explorer = std::make_shared<OptimisticRollupExplorer>(
      config.block_explorer_api_url, EnvKey(options.env, config.block_explorer_api_key_variable_name),
      options.explorer);
  return std::make_shared<Network>(std::move(config), ExplorerKind::kOptimism, std::move(explorer));
}

base::Result<std::shared_ptr<Network>> NewNetworkFromJSON(std::string_view json, const BuildOptions& options) {
  // Starts from the defaults, so a file without block_time gives a network with 0 seconds.
  NetworkConfig config;
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::Fail(base::Errorf("failed to unmarshal network config: {}", parsed.error()));
  if (auto st = ApplyJson(*parsed, config, "synced_tx_supported"); !st)
    return base::Fail(base::Errorf("failed to unmarshal network config: {}", st.error()));
  return NewGenericEtherscanNetwork(std::move(config), options);
}

base::Result<std::shared_ptr<Network>> Registry::GetNetworkByID(std::uint64_t chain_id) const {
  auto it = ids_.find(chain_id);
  if (it == ids_.end()) return base::Fail(fmt::format("network id {} is not supported", chain_id));
  return it->second;
}

std::shared_ptr<Network> Registry::GetNetworkByName(std::string_view name) const {
  // The map's comparator takes std::string keys, so the view is copied for the lookup.
  auto it = names_.find(std::string(name));
  return it == names_.end() ? nullptr : it->second;
}

base::Result<std::vector<std::shared_ptr<Network>>> LoadCustomNetworks(const RegistryOptions& options) {
  std::vector<std::shared_ptr<Network>> out;
  if (options.custom_folder.empty()) return out;
  auto entries = options.fs->ReadDir(options.custom_folder);
  if (!entries) {
    // A folder that was never created is the normal case of no custom networks; other listing
    // errors are passed up.
    if (const auto* fe = entries.error().As<base::FsError>(); fe && fe->code == ENOENT) return out;
    return base::Fail(base::Errorf("failed to glob between json files in ./quillon/networks: {}", entries.error()));
  }
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (e.name.size() >= 5 && e.name.ends_with(".json")) names.push_back(e.name);
  // Makes the result independent of directory order: when two files share a name or chain id, the
  // one later in the alphabet wins in NewSupportedNetworks.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = options.custom_folder + "/" + name;
    auto data = options.fs->ReadFile(path);
    // Returning here also drops the networks already gathered from earlier files.
    if (!data) return base::Fail(base::Errorf("failed to read file {}: {}", path, data.error()));
    auto network = NewNetworkFromJSON(*data, options.build);
    if (!network) {
      (void)options.sink->Write(fmt::format(
          "failed to parse network from file {}: {}. Ignore and continue with other custom networks.\n", path,
          network.error().message()));
      continue;
    }
    out.push_back(std::move(*network));
  }
  return out;
}

base::Result<Registry> NewSupportedNetworks(const RegistryOptions& options) {
  Registry::NameMap names;
  Registry::IdMap ids;
  // The list must end with mumbai, because the next step removes whatever is last.
  auto builtins = NewBuiltinNetworks(options.build);
  builtins.pop_back();  // mumbai is made but not registered
  for (const auto& n : builtins) {
    if (names.contains(n->GetName()))
      return base::Fail(fmt::format("network with name or alternative name of '{}' already exists", n->GetName()));
    names[n->GetName()] = n;
    ids[n->GetChainID()] = n;
    for (const auto& alt : n->GetAlternativeNames()) {
      if (names.contains(alt))
        return base::Fail(fmt::format("network with name or alternative name of '{}' already exists", alt));
      names[alt] = n;
    }
  }
  auto custom = LoadCustomNetworks(options);
  // A failed custom load costs the user the custom networks but not the built-ins, so it is
  // reported and the call succeeds.
  if (!custom) {
    (void)options.sink->Write(fmt::format(
        "WARNING: Failed to load custom networks: {}. Ignore and continue with built-in networks.\n",
        custom.error().message()));
    return Registry(std::move(names), std::move(ids));
  }
  for (const auto& n : *custom) {
    if (names.contains(n->GetName()))
      (void)options.sink->Write(
          fmt::format("Network with name '{}' already exists. Using custom network.\n", n->GetName()));
    if (ids.contains(n->GetChainID()))
      (void)options.sink->Write(
          fmt::format("Network with id '{}' already exists. Using custom network.\n", n->GetChainID()));
    // Custom networks are entered by main name and chain id, not by alternative names. A custom
    // "monad" with id 143 takes over both of those, while "monad-mainnet" still finds the built-in
    // one.
    names[n->GetName()] = n;
    ids[n->GetChainID()] = n;
  }
  return Registry(std::move(names), std::move(ids));
}

namespace {
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const Registry>& RegistrySlot() {
  // The slot starts with an empty registry and is not null, so Networks() can dereference it
  // before any install. Callers must hold RegistryMutex.
  static std::shared_ptr<const Registry> slot = std::make_shared<Registry>(Registry::NameMap{}, Registry::IdMap{});
  return slot;
}
}  // namespace

const Registry& Networks() {
  // The lock covers reading the pointer; the returned reference is used after it is released,
  // which works because InstallRegistry keeps replaced registries.
  std::lock_guard lock(RegistryMutex());
  return *RegistrySlot();
}

void InstallRegistry(Registry registry) {
  std::lock_guard lock(RegistryMutex());
  // The earlier registry stays alive: references handed out before must not dangle.
  static std::vector<std::shared_ptr<const Registry>> kept;
  // Must come before the assignment, which would otherwise drop the last owner. After installing A
  // and then B, the list holds the empty registry and A, and the slot holds B.
  kept.push_back(RegistrySlot());
  RegistrySlot() = std::make_shared<Registry>(std::move(registry));
}

}  // namespace pelto::quillon::networks
