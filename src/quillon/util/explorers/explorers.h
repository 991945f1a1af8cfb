// Block explorer clients: the verified ABI of a contract, and the explorer's gas price
// oracle, from Etherscan-style APIs (chain id as a query parameter) and Blockscout-style
// ones (ABIs only).
//
// Every request has a time limit (ExplorerTimeout(settings), 30 s unless the settings say
// otherwise), so a hung explorer holds up its callers only that long, and a body cap
// (kMaxAnswerBytes): a longer answer fails with net::kErrBodyTooLarge. What the explorer
// says shows in an error text as a short printable excerpt. The API key never
// appears in an error text: messages name the URL cut before its key, and a transport
// error that carries the key has it replaced by "REDACTED". The address is sent as one
// percent-encoded value, so no character in it can change the request.
//
// Thread-safe. ABI lookups run at once; RecommendedGasPrice callers of one explorer
// wait for one another, so concurrent callers share a single oracle fetch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "quillon/util/explorers/explorer.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::quillon::util::explorers {

// The largest answer read from an explorer (8 MiB: a large verified contract's record,
// sources and bytecode included, fits).
inline constexpr std::int64_t kMaxAnswerBytes = std::int64_t{8} << 20;
// How much of an explorer's own text (an explanation, an undecodable body) an error shows.
inline constexpr std::size_t kMaxPeerTextChars = 300;

// The settings key of the explorer time limit, in seconds.
inline constexpr std::string_view kExplorerTimeoutSetting = "explorer_timeout_seconds";
inline constexpr base::Duration kDefaultExplorerTimeout = std::chrono::seconds(30);
// The setting's value in `settings` when it holds a positive number of seconds, else
// kDefaultExplorerTimeout.
base::Duration ExplorerTimeout(const builtin::Settings& settings);

// What the tests replace: the request time limit, the clock of the price cache, and how
// a request is opened (null: net::Open; a fuzz target answers from memory).
struct ExplorerOptions {
  base::Duration timeout = kDefaultExplorerTimeout;  // the creator's ExplorerTimeout(settings)
  const base::TimeSource* clock = &base::SystemTime();
  net::OpenFn open{};
};

class EtherscanLikeExplorer final : public BlockExplorer {
 public:
  EtherscanLikeExplorer(std::uint64_t chain_id, std::string domain, std::string api_key, ExplorerOptions options = {});
  ~EtherscanLikeExplorer() override;

  std::uint64_t chain_id() const { return chain_id_; }
  const std::string& domain() const { return domain_; }
  const std::string& api_key() const { return api_key_; }

  // GET <domain>/api?chainid=..&module=contract&action=getabi&address=..&apikey=..
  // Fails with "error reading body from %s: %w", "error unmarshalling body from %s: %w"
  // or "error from %s: %s" (the explorer's explanation), each naming the URL before its
  // "&apikey=" part. The HTTP status is not examined.
  base::Result<std::string> GetABIString(std::string_view address) override;
  // The oracle's fast price, reused for 30 s (inclusive) after it was fetched. A price
  // of 0 is no price: the next call fetches again. A failed fetch fails with "etherscan
  // gas price lookup failed: %w" and keeps no earlier price in play.
  base::Result<double> RecommendedGasPrice() override;

  // The request URLs, key included.
  std::string GetABIStringAPIURL(std::string_view address) const;
  std::string RecommendedGasPriceAPIURL() const;

 private:
  base::Result<double> FetchGasPrice();

  // The last oracle price, behind a lock of its own (explorers.cpp).
  struct GasPriceCache;
  const std::unique_ptr<GasPriceCache> gas_price_;
  const std::uint64_t chain_id_;
  const std::string domain_;
  const std::string api_key_;
  const ExplorerOptions options_;
};

class OptimisticRollupExplorer final : public BlockExplorer {
 public:
  // The key is kept but never sent: these explorers take none.
  OptimisticRollupExplorer(std::string domain, std::string api_key, ExplorerOptions options = {});

  const std::string& domain() const { return domain_; }

  // GET <domain>/smart-contract/<address>: the "abi" member, empty for a contract that
  // is not verified. A body that does not decode as the response record fails with the
  // decoding error.
  base::Result<std::string> GetABIString(std::string_view address) override;
  // Always fails with "not implemented".
  base::Result<double> RecommendedGasPrice() override;

 private:
  const std::string domain_;
  const std::string api_key_;
  const ExplorerOptions options_;
};

// Response records.

struct EtherscanGasOracle {
  std::string LastBlock{};
  std::string SafeGasPrice{};
  std::string ProposeGasPrice{};
  std::string FastGasPrice{};
};
PELTO_JSON(EtherscanGasOracle, PELTO_FIELD(LastBlock, "LastBlock"), PELTO_FIELD(SafeGasPrice, "SafeGasPrice"),
           PELTO_FIELD(ProposeGasPrice, "ProposeGasPrice"), PELTO_FIELD(FastGasPrice, "FastGasPrice"))

struct EtherscanGasResponse {
  std::string status{};
  std::string message{};
  EtherscanGasOracle result{};
};
PELTO_JSON(EtherscanGasResponse, PELTO_FIELD(status, "status"), PELTO_FIELD(message, "message"),
           PELTO_FIELD(result, "result"))

struct AbiResponse {
  std::string status{};
  std::string message{};
  std::string result{};
  bool IsOK() const { return status == "1"; }
};
PELTO_JSON(AbiResponse, PELTO_FIELD(status, "status"), PELTO_FIELD(message, "message"), PELTO_FIELD(result, "result"))

struct ContractSource {
  std::string file_path{};
  std::string source_code{};
};
PELTO_JSON(ContractSource, PELTO_FIELD(file_path, "file_path"), PELTO_FIELD(source_code, "source_code"))

// A record without members: any object.
struct ConstructorArgument {};
inline base::Json PeltoToJson(const ConstructorArgument&) { return base::Json::object(); }
inline base::Status PeltoFromJson(const base::Json& j, ConstructorArgument&, std::string_view path) {
  if (!j.is_object()) return base::Fail(base::JsonTypeError(j, path, "object"));
  return base::Ok();
}

struct ExternalLibrary {
  std::string name{};
  std::string address_hash{};
};
PELTO_JSON(ExternalLibrary, PELTO_FIELD(name, "name"), PELTO_FIELD(address_hash, "address_hash"))

struct SmartContractResponse {
  std::string verified_twin_address_hash{};
  bool is_verified = false;
  bool is_changed_bytecode = false;
  bool is_partially_verified = false;
  bool is_fully_verified = false;
  bool is_verified_via_sourcify = false;
  bool is_verified_via_eth_bytecode_db = false;
  bool is_vyper_contract = false;
  bool is_self_destructed = false;
  bool can_be_visualized_via_sol2uml = false;
  std::string minimal_proxy_address_hash{};
  std::string sourcify_repo_url{};
  std::string name{};
  bool optimization_enabled = false;
  std::int64_t optimizations_runs = 0;
  std::string compiler_version{};
  std::string evm_version{};
  std::string verified_at{};
  std::string abi{};
  std::string source_code{};
  std::string file_path{};
  base::Json compiler_settings{};
  std::string constructor_args{};
  std::vector<ContractSource> additional_sources{};
  std::vector<ConstructorArgument> decoded_constructor_args{};
  std::string deployed_bytecode{};
  std::string creation_bytecode{};
  std::vector<ExternalLibrary> external_libraries{};
  std::string language{};
};
PELTO_JSON(SmartContractResponse, PELTO_FIELD(verified_twin_address_hash, "verified_twin_address_hash"),
           PELTO_FIELD(is_verified, "is_verified"), PELTO_FIELD(is_changed_bytecode, "is_changed_bytecode"),
           PELTO_FIELD(is_partially_verified, "is_partially_verified"),
           PELTO_FIELD(is_fully_verified, "is_fully_verified"),
           PELTO_FIELD(is_verified_via_sourcify, "is_verified_via_sourcify"),
           PELTO_FIELD(is_verified_via_eth_bytecode_db, "is_verified_via_eth_bytecode_db"),
           PELTO_FIELD(is_vyper_contract, "is_vyper_contract"), PELTO_FIELD(is_self_destructed, "is_self_destructed"),
           PELTO_FIELD(can_be_visualized_via_sol2uml, "can_be_visualized_via_sol2uml"),
           PELTO_FIELD(minimal_proxy_address_hash, "minimal_proxy_address_hash"),
           PELTO_FIELD(sourcify_repo_url, "sourcify_repo_url"), PELTO_FIELD(name, "name"),
           PELTO_FIELD(optimization_enabled, "optimization_enabled"),
           PELTO_FIELD(optimizations_runs, "optimizations_runs"), PELTO_FIELD(compiler_version, "compiler_version"),
           PELTO_FIELD(evm_version, "evm_version"), PELTO_FIELD(verified_at, "verified_at"), PELTO_FIELD(abi, "abi"),
           PELTO_FIELD(source_code, "source_code"), PELTO_FIELD(file_path, "file_path"),
           PELTO_FIELD(compiler_settings, "compiler_settings"), PELTO_FIELD(constructor_args, "constructor_args"),
           PELTO_FIELD(additional_sources, "additional_sources"),
           PELTO_FIELD(decoded_constructor_args, "decoded_constructor_args"),
           PELTO_FIELD(deployed_bytecode, "deployed_bytecode"), PELTO_FIELD(creation_bytecode, "creation_bytecode"),
           PELTO_FIELD(external_libraries, "external_libraries"), PELTO_FIELD(language, "language"))

}  // namespace pelto::quillon::util::explorers
