// EthReader reads one EVM network through all of its nodes at once: every read goes to
// every node, the first answer without an error wins, and the read fails only when every
// node failed, with "couldn't read from any nodes: %w" around the nodes' errors, one per
// line as "<node name>: <error>" in the order they arrived (each one a cause of the error,
// so Is and As find any of them).
//
// Once the read is decided (the first success, or every node failed) the requests still
// under way are stopped at once, so a losing node's slow or endless answer costs nothing
// more. Requests are asynchronous transfers, so a slow or hung node costs a pending
// transfer, not a thread; the caller's thread alone waits.
//
// Beside the fanned-out reads it combines them (a transaction with its receipt and status,
// a contract call decoded by an ABI), asks the network's block explorer for ABIs, and
// offers the ERC-20, proxy and gas reads.
//
// The node map and the explorer are fixed at construction: safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/with_error.h"
#include "eth/abi.h"
#include "eth/client.h"
#include "quillon/common/tx.h"
#include "quillon/util/explorers/explorer.h"
#include "quillon/util/reader/node.h"

namespace pelto::quillon::util::reader {

// Nodes by name; reads that take one node (Client) take the first by name.
using NodeMap = std::map<std::string, std::shared_ptr<EthereumNode>>;

// The zero address, the sender of every contract read that names none.
inline constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";

// A reader without an explorer was asked for an ABI.
inline constexpr base::Sentinel kErrNoExplorer{"no block explorer for this network"};
// A proxy lookup found neither an implementation nor a beacon.
inline constexpr base::Sentinel kErrNotEIP1967Proxy{"not an eip1967 proxy contract"};

// The built-in ABIs of the standard token and of an upgradeable beacon.
extern const std::string_view ERC20ABI;
extern const std::string_view BeaconABI;

// The proxy storage slots, "0x" and 64 lower-case hex digits.
inline constexpr std::string_view kEIP1967ImplementationSlot =
    "0x360894a13ba1a3210667c828492db98dca3e2076cc3735a920a3ca505d382bbc";
inline constexpr std::string_view kEIP1967BeaconSlot =
    "0xa3f0ad74e5423aebfd80d3ef4346578335a9a72aeaee59ff6cb3582b35133d50";
inline constexpr std::string_view kLegacyImplementationSlot =
    "0x7050c9e0f4ca769c69bd3a8ef740bc37934f8e2c036e5a723fd8ee048ed3f8c3";
inline constexpr std::string_view kMaticImplementationSlot =
    "0xbaab7dbf64751104133af04abc7d9979f0fda3b059a322a8333f533d3f32bf7e";

// The gas settings offered to the user, in gwei.
struct GasSettings {
  double gas_price = 0;
  double tip = 0;
};

class EthReader {
 public:
  // `explorer` may be null (readers that are never asked for ABIs).
  EthReader(NodeMap nodes, std::shared_ptr<explorers::BlockExplorer> explorer);

  const NodeMap& GetNodes() const { return nodes_; }

  // --- fanned-out reads ---
  // The gas of the call at "pending".
  base::Result<std::uint64_t> EstimateExactGas(std::string_view from, std::string_view to, double gas_price_gwei,
                                               const BigInt& value_wei, const Bytes& data) const;
  base::Result<Bytes> GetCode(std::string_view address) const;
  base::Result<BigInt> GetGasPriceWeiSuggestion() const;
  base::Result<BigInt> GetBalance(std::string_view address) const;
  base::Result<std::uint64_t> GetMinedNonce(std::string_view address) const;
  base::Result<std::uint64_t> GetPendingNonce(std::string_view address) const;
  base::Result<eth::Receipt> TransactionReceipt(std::string_view hash) const;
  base::Result<TxByHash> TransactionByHash(std::string_view hash) const;
  base::Result<Bytes> ReadContractToBytes(std::int64_t block, std::string_view from, std::string_view contract,
                                          const eth::Abi& abi, std::string_view method,
                                          const std::vector<eth::AbiValue>& args) const;
  base::Result<Bytes> EthCall(std::string_view from, std::string_view to, const Bytes& data,
                              const std::optional<eth::StateOverride>& overrides = std::nullopt) const;
  base::Result<Bytes> StorageAt(std::int64_t block, std::string_view contract, std::string_view slot) const;
  base::Result<eth::Header> HeaderByNumber(std::int64_t number) const;
  // gwei: the winning node's priority fee times 1.2.
  base::Result<double> GetSuggestedGasTipCap() const;
  // gwei: the winning node's gas price times 1.5.
  base::Result<double> RecommendedGasPrice() const;
  base::Result<std::vector<eth::Log>> GetLogs(std::int64_t from, std::int64_t to,
                                              const std::vector<std::string>& addresses, std::string_view topic) const;
  base::Result<std::uint64_t> CurrentBlock() const;

  // --- combined reads ---
  // The typed client of the first node (by name) that connects; null when none does.
  std::shared_ptr<eth::Client> Client() const;
  // `value_ether` is converted with 18 decimals ("failed to convert value to big int: %w").
  base::Result<std::uint64_t> EstimateGas(std::string_view from, std::string_view to, double gas_price_gwei,
                                          double value_ether, const Bytes& data) const;
  // Statuses "error" (with the error), "notfound", "pending" (also with the receipt read's
  // error when a mined transaction has no receipt), "done" and "reverted".
  base::WithError<common::TxInfo> TxInfoFromHash(std::string_view hash) const;

  // Contract calls decoded by the method's outputs. Without a block (or at 0 or less) at
  // "latest"; without a sender from the zero address.
  base::Result<std::vector<eth::AbiValue>> ReadContractWithABI(std::string_view contract, const eth::Abi& abi,
                                                               std::string_view method,
                                                               const std::vector<eth::AbiValue>& args = {}) const;
  base::Result<std::vector<eth::AbiValue>> ReadContractWithABIAndFrom(std::string_view from, std::string_view contract,
                                                                      const eth::Abi& abi, std::string_view method,
                                                                      const std::vector<eth::AbiValue>& args = {}) const;
  base::Result<std::vector<eth::AbiValue>> ReadHistoryContractWithABI(std::int64_t block, std::string_view contract,
                                                                      const eth::Abi& abi, std::string_view method,
                                                                      const std::vector<eth::AbiValue>& args = {}) const;
  // The same with the ABI the explorer gives.
  base::Result<std::vector<eth::AbiValue>> ReadContract(std::string_view contract, std::string_view method,
                                                        const std::vector<eth::AbiValue>& args = {}) const;
  base::Result<std::vector<eth::AbiValue>> ReadHistoryContract(std::int64_t block, std::string_view contract,
                                                               std::string_view method,
                                                               const std::vector<eth::AbiValue>& args = {}) const;
  // A method without arguments that returns an address.
  base::Result<eth::Address> AddressFromContractWithABI(std::string_view contract, const eth::Abi& abi,
                                                        std::string_view method) const;
  base::Result<eth::Address> AddressFromContract(std::string_view contract, std::string_view method) const;

  // The explorer's ABI of a contract; kErrNoExplorer without an explorer.
  base::Result<std::string> GetABIString(std::string_view contract) const;
  base::Result<eth::Abi> GetABI(std::string_view contract) const;

  // --- ERC-20 reads: the value beside the read's error (0, "" or a zero amount on failure).
  // The History reads take a block; 0 or less reads "latest". ---
  base::WithError<std::string> ERC20Symbol(std::string_view token) const;
  base::WithError<std::uint64_t> ERC20Decimal(std::string_view token) const;
  base::WithError<std::int64_t> HistoryERC20Decimal(std::int64_t block, std::string_view token) const;
  base::WithError<BigInt> ERC20Balance(std::string_view token, std::string_view holder) const;
  base::WithError<BigInt> HistoryERC20Balance(std::int64_t block, std::string_view token,
                                              std::string_view holder) const;
  base::WithError<BigInt> ERC20Allowance(std::string_view token, std::string_view owner,
                                         std::string_view spender) const;
  base::WithError<BigInt> HistoryERC20Allowance(std::int64_t block, std::string_view token, std::string_view owner,
                                                std::string_view spender) const;

  // --- proxies: the implementation behind a proxy at a block (0 or less: "latest") ---
  // EIP-1967 implementation slot, else its beacon's "implementation" (read at "latest"),
  // else kErrNotEIP1967Proxy.
  base::Result<eth::Address> ImplementationOfEIP1967(std::int64_t block, std::string_view proxy) const;
  // EIP-1967, then the legacy slot, then the Matic slot; the zero address without error
  // for a contract that is no proxy of these kinds.
  base::Result<eth::Address> ImplementationOf(std::int64_t block, std::string_view proxy) const;

  // --- gas settings ---
  // Whether the latest header carries a base fee above zero.
  base::Result<bool> CheckDynamicFeeTxAvailable() const;
  // The recommended price and, where the network takes dynamic fees, the recommended tip
  // (else 0, with no tip request sent).
  base::Result<GasSettings> SuggestedGasSettings() const;

 private:
  template <typename T>
  base::Result<T> FanOut(const std::function<void(EthereumNode&, const base::Ctx&, Done<T>)>& op) const;
  base::WithError<BigInt> ERC20Amount(std::int64_t block, std::string_view token, std::string_view method,
                                      std::vector<eth::AbiValue> args) const;

  const NodeMap nodes_;
  const std::shared_ptr<explorers::BlockExplorer> be_;
};

}  // namespace pelto::quillon::util::reader
