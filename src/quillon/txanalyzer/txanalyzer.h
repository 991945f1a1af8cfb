// The transaction analyzer: a fetched transaction (TxInfo) explained offline — status,
// sender and recipient with their names, value and gas in readable units, the decoded
// call with the calls nested in it, and the decoded event logs. It reads only ABIs and
// the descriptions of addresses and values, never the transaction again.
//
// An analyzer has no mutable state: analyses may run at once from any thread. ABI lookups
// and descriptions share the chain-tool cache, which guards itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "eth/abi.h"
#include "quillon/common/tx.h"
#include "quillon/networks/networks.h"
#include "quillon/util/reader/reader.h"
#include "quillon/util/tokens.h"

namespace pelto::quillon::txanalyzer {

using util::Address;

struct Value {
  std::string value{};
  std::string type{};  // "string", "bytes" or "address"
  std::optional<Address> address{};
};

struct ParamResult;

struct TupleParamResult {
  std::string name{};  // the tuple's raw name, from the ABI's internal type
  std::string type{};  // "(uint256,address)"
  // No initialiser: clang 14 would need ParamResult complete here (it is empty all the same).
  std::vector<ParamResult> values;
};

// Exactly one of the lists is filled, by the ABI type.
struct ParamResult {
  std::string name{};
  std::string type{};
  std::vector<Value> values{};
  std::vector<TupleParamResult> tuples{};
  std::vector<ParamResult> arrays{};
};

struct FunctionCall {
  Address destination{};
  eth::BigInt value{};
  std::string method{};
  std::vector<ParamResult> params{};
  std::vector<FunctionCall> decoded_function_calls{};
  std::string error{};
};

struct TopicResult {
  std::string name{};
  std::vector<Value> value{};
};

struct LogResult {
  std::string name{};
  std::vector<TopicResult> topics{};
  std::vector<ParamResult> data{};
};

struct TxResult {
  std::string hash{};
  std::string network{};
  std::string status{};
  Address from{};
  Address to{};
  std::string value{};
  std::string nonce{};
  std::string gas_price{};
  std::string gas_limit{};
  std::string gas_used{};
  std::string gas_cost{};
  std::string timestamp{};  // left empty
  std::string tx_type{};    // "contract call", "normal", or empty when not final
  FunctionCall function_call{};
  std::vector<LogResult> logs{};
  bool completed = false;  // left false
  std::string error{};     // the log errors run together
};

// An ABI for an address on a network (the Quillon service passes util::GetABI).
using AbiGetter =
    std::function<base::Result<eth::Abi>(std::string_view address, const std::shared_ptr<networks::Network>& network)>;
// Lower-case address text to ABI.
using CustomAbiMap = std::map<std::string, eth::Abi>;

inline constexpr std::string_view kErrCouldNotDecode = "couldn't decode bytes data";

struct MethodCall {
  std::string name{};
  std::vector<ParamResult> params{};
  std::optional<base::Error> error{};
};

class TxAnalyzer {
 public:
  TxAnalyzer(std::shared_ptr<util::reader::EthReader> reader, std::shared_ptr<networks::Network> network,
             util::LookupOptions options = {});

  const std::shared_ptr<networks::Network>& network() const { return network_; }
  const std::shared_ptr<util::reader::EthReader>& reader() const { return reader_; }

  // Never fails. The transaction must have a recipient. `custom` may be null.
  TxResult AnalyzeOffline(const common::TxInfo& info, const AbiGetter& getter, const CustomAbiMap* custom,
                          bool is_contract_call, const std::shared_ptr<networks::Network>& network) const;

  FunctionCall AnalyzeFunctionCallRecursively(const AbiGetter& getter, const eth::BigInt& value,
                                              std::string_view address, eth::ByteView data,
                                              const CustomAbiMap* custom) const;
  MethodCall AnalyzeMethodCall(const eth::Abi& abi, eth::ByteView data) const;
  // The entry, possibly partial, and the error when the log could not be decoded whole.
  std::pair<LogResult, std::optional<base::Error>> AnalyzeLog(const CustomAbiMap* custom, const eth::Log& log,
                                                              const std::shared_ptr<networks::Network>& network) const;
  // `internal_type` is the parameter's internal type, where the tuple's raw name comes from.
  ParamResult ParamAsQuillonParamResult(std::string_view name, const eth::AbiValue& value, const eth::AbiType& type,
                                        std::string_view internal_type = {}) const;
  TupleParamResult ParamAsQuillonTuple(const eth::AbiValue& value, const eth::AbiType& type,
                                       std::string_view internal_type = {}) const;
  Value NonArrayParamAsQuillonValue(const eth::AbiValue& value, const eth::AbiType& type) const;

 private:
  void SetBasicTxInfo(TxResult& result, const common::TxInfo& info, const networks::Network& network) const;
  void AnalyzeContractTx(TxResult& result, const common::TxInfo& info, const AbiGetter& getter,
                         const CustomAbiMap* custom, const std::shared_ptr<networks::Network>& network) const;

  std::shared_ptr<util::reader::EthReader> reader_;
  std::shared_ptr<networks::Network> network_;
  util::LookupOptions options_;
};

// The analyzer over the network's reader (util::NewEthReader).
base::Result<TxAnalyzer> EthAnalyzer(const std::shared_ptr<networks::Network>& network,
                                     util::LookupOptions options = {});

// The event whose id is `id`: "no event with id: 0x...".
base::Result<const eth::AbiEvent*> FindEventById(const eth::Abi& abi, const eth::Hash& id);

// The first value of every "address", "uint256" and "bytes" parameter, in order.
struct TxDatas {
  std::vector<std::string> addresses{};
  std::vector<std::string> amounts{};
  std::vector<std::string> datas{};
};
TxDatas GetTxDatasFromFunctionCallParams(const std::vector<ParamResult>& params);

// The raw name of a tuple from its internal type: "struct Pool.Key[]" gives "PoolKey".
std::string TupleRawName(std::string_view internal_type);

}  // namespace pelto::quillon::txanalyzer
