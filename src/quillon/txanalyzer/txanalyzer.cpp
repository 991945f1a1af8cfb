/*
 * Turns a fetched transaction and its receipt into printable results. AnalyzeOffline fills the
 * basic fields and, for a contract call, goes on to AnalyzeContractTx, which decodes the call data
 * and then the logs. Both paths end in ParamAsQuillonParamResult, which walks a decoded value
 * along its ABI type until NonArrayParamAsQuillonValue turns a leaf into text and has it
 * described. Call decoding then reads those printed parameters back to find nested calls. Decoding
 * failures end up as text in the results and do not stop the analysis.
 */
#include "quillon/txanalyzer/txanalyzer.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "eth/address.h"
#include "quillon/common/convert.h"
#include "quillon/util/nodes.h"

namespace pelto::quillon::txanalyzer {
namespace {

// Changes ASCII letters only, whatever the locale. Custom ABI maps have lower-case keys while
// addresses here are checksummed in mixed case, so a lookup without this step would miss.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Parsed on first use and kept for the life of the process, so method pointers taken from it stay
// valid after the call.
const eth::Abi& Erc20() {
  static const eth::Abi abi = *eth::Abi::Parse(util::reader::ERC20ABI);
  return abi;
}

Value FromQuillon(util::QuillonValue v) {
  return Value{.value = std::move(v.value), .type = std::move(v.type), .address = std::move(v.address)};
}

}  // namespace

// An internal type without the "struct " prefix gives an empty name; so does the empty default
// that nested tuples arrive with.
std::string TupleRawName(std::string_view internal_type) {
  constexpr std::string_view kStruct = "struct ";
  if (!internal_type.starts_with(kStruct)) return {};
  std::string_view rest = internal_type.substr(kStruct.size());
  // Cutting at the first bracket drops all array dimensions at once: "Pool.Key[2][]" leaves
  // "Pool.Key". Callers can therefore pass an array's internal type down to its elements
  // unchanged.
  if (auto b = rest.find('['); b != std::string_view::npos) rest = rest.substr(0, b);
  std::string out;
  for (char c : rest)
    if (c != '.') out += c;
  return out;
}

TxAnalyzer::TxAnalyzer(std::shared_ptr<util::reader::EthReader> reader, std::shared_ptr<networks::Network> network,
                       util::LookupOptions options)
    : reader_(std::move(reader)), network_(std::move(network)), options_(std::move(options)) {}

base::Result<TxAnalyzer> EthAnalyzer(const std::shared_ptr<networks::Network>& network, util::LookupOptions options) {
  // The reader must be built first: it needs options.nodes, and options is moved away on the next
  // line.
  auto reader = util::NewEthReader(network, options.nodes);
  return TxAnalyzer(std::move(reader), network, std::move(options));
}

// Two networks are in play. The member network_ gives the name and the descriptions of addresses
// and values; the argument gives the native decimals and the ABIs of logs. The argument is
// dereferenced once the status is done or reverted, so it must not be null then.
TxResult TxAnalyzer::AnalyzeOffline(const common::TxInfo& info, const AbiGetter& getter, const CustomAbiMap* custom,
                                    bool is_contract_call, const std::shared_ptr<networks::Network>& network) const {
  TxResult result{.network = network_ ? network_->GetName() : std::string()};
  if (info.tx) result.hash = info.tx->Hash().Hex();
  result.status = info.status;
  // Any other status returns with just network, hash and status set, which leaves tx_type empty
  // even for a contract call.
  if (info.status != common::kTxStatusDone && info.status != common::kTxStatusReverted) return result;
  if (!info.tx) return result;
  SetBasicTxInfo(result, info, *network);
  if (is_contract_call) {
    result.tx_type = "contract call";
    AnalyzeContractTx(result, info, getter, custom, network);
  } else {
    result.tx_type = "normal";
  }
  return result;
}

// Reads info.tx without a check; AnalyzeOffline has already returned if it is absent.
void TxAnalyzer::SetBasicTxInfo(TxResult& result, const common::TxInfo& info, const networks::Network& network) const {
  const auto& t = info.tx->tx;
  const auto decimals = static_cast<std::int64_t>(network.GetNativeTokenDecimal());
  if (info.tx->extra.from)
    result.from = util::GetQuillonAddress(eth::ChecksumHex(*info.tx->extra.from), network_, options_);
  result.value = common::BigToFloatString(eth::BigInt(t.value), decimals);
  if (t.to) result.to = util::GetQuillonAddress(eth::ChecksumHex(*t.to), network_, options_);
  result.nonce = std::to_string(t.nonce);
  // Nine decimals turn wei into gwei: 10000000000 wei prints as "10.0000".
  result.gas_price = fmt::format("{:.4f}", common::BigToFloat(eth::BigInt(info.tx->GasPrice()), 9));
  result.gas_limit = std::to_string(t.gas);
  result.gas_used = info.receipt ? std::to_string(info.receipt->gas_used) : std::string("0");
  // Counted in the native token: a cost of 210000000000000 wei at 18 decimals prints as
  // "0.00021000".
  result.gas_cost = fmt::format("{:.8f}", common::BigToFloat(info.GasCost(), decimals));
}

// The call needs only the transaction, so it is decoded even when there is no receipt. The getter
// serves the call alone; logs find their ABIs through AnalyzeLog.
void TxAnalyzer::AnalyzeContractTx(TxResult& result, const common::TxInfo& info, const AbiGetter& getter,
                                   const CustomAbiMap* custom, const std::shared_ptr<networks::Network>& network) const {
  const auto& t = info.tx->tx;
  std::string to = t.to ? eth::ChecksumHex(*t.to) : std::string();
  result.function_call = AnalyzeFunctionCallRecursively(getter, eth::BigInt(t.value), to, t.data, custom);
  if (!info.receipt) return;
  for (const auto& log : info.receipt->logs) {
    auto [entry, error] = AnalyzeLog(custom, log, network);
    // Stored even when decoding failed, so that result.logs[i] still belongs to log i of the
    // receipt.
    result.logs.push_back(std::move(entry));
    if (error) result.error += error->message();
  }
}

// Decodes one call, then looks among its printed parameters for calls it carries and decodes those
// the same way. `value` is only recorded for the result and plays no part in decoding.
FunctionCall TxAnalyzer::AnalyzeFunctionCallRecursively(const AbiGetter& getter, const eth::BigInt& value,
                                                        std::string_view address, eth::ByteView data,
                                                        const CustomAbiMap* custom) const {
  FunctionCall call{.destination = util::GetQuillonAddress(address, network_, options_), .value = value};
  std::optional<eth::Abi> abi;
  if (custom) {
    if (auto it = custom->find(Lower(call.destination.address)); it != custom->end()) abi = it->second;
  }
  // The ABI is chosen in the order custom, getter, ERC-20. A getter failure is not reported; it
  // shows only if the selector or arguments then fail to decode.
  if (!abi && getter) {
    if (auto got = getter(address, network_)) abi = std::move(*got);
  }
  if (!abi) abi = Erc20();
  MethodCall m = AnalyzeMethodCall(*abi, data);
  call.method = std::move(m.name);
  call.params = std::move(m.params);
  // The detailed error is replaced by one fixed text. The method name may still be set, when the
  // selector matched but the arguments did not decode.
  if (m.error) call.error = std::string(kErrCouldNotDecode);

  // Nested calls are sought only if all three types occur. execute(address,uint256,bytes)
  // qualifies and transfer(address,uint256) does not. The comparison is exact, so "address[]" does
  // not count as "address".
  bool has_address = false, has_amount = false, has_bytes = false;
  for (const auto& p : call.params) {
    has_address |= p.type == "address";
    has_amount |= p.type == "uint256";
    has_bytes |= p.type == "bytes";
  }
  if (!(has_address && has_amount && has_bytes)) return call;
  TxDatas datas = GetTxDatasFromFunctionCallParams(call.params);
  // The lists are paired by position and cut to the shortest: two addresses, one amount and one
  // bytes value give one nested call, to the first address.
  std::size_t n = std::min({datas.addresses.size(), datas.amounts.size(), datas.datas.size()});
  for (std::size_t i = 0; i < n; ++i) {
    eth::Bytes inner;
    std::string_view text = datas.datas[i];
    // Bytes were printed as 0x-prefixed hex, so they are converted back here. Text that does not
    // decode leaves inner empty, and the nested call is still recorded.
    if (text.starts_with("0x")) {
      if (auto decoded = base::HexDecode(text.substr(2))) inner.assign(decoded->begin(), decoded->end());
    }
    auto amount = common::StringToBig(datas.amounts[i]);
    call.decoded_function_calls.push_back(AnalyzeFunctionCallRecursively(
        getter, amount ? *amount : eth::BigInt(0), datas.addresses[i], inner, custom));
  }
  return call;
}

// Falls back to the ERC-20 methods when the given ABI lacks the selector, so a token call still
// decodes under an ABI that does not list it, such as a proxy's.
MethodCall TxAnalyzer::AnalyzeMethodCall(const eth::Abi& abi, eth::ByteView data) const {
  const eth::AbiMethod* method = abi.MethodBySelector(data);
  if (!method) method = Erc20().MethodBySelector(data);
  if (!method) {
    // Chooses the message and also protects the subspan below, which needs four bytes.
    if (data.size() < 4)
      return MethodCall{.error = base::Error(fmt::format("data too short ({} bytes) for abi method lookup", data.size()))};
    return MethodCall{.error = base::Error(fmt::format("no method with id: {}", eth::HexData(data.subspan(0, 4))))};
  }
  // Arguments start after the four-byte selector: a transfer call has 68 bytes, 4 plus two words
  // of 32.
  auto values = eth::AbiDecode(method->input_types, data.subspan(4));
  if (!values) return MethodCall{.name = method->raw_name, .error = values.error()};
  MethodCall out{.name = method->raw_name};
  for (std::size_t i = 0; i < method->inputs.size() && i < values->size(); ++i) {
    const auto& in = method->inputs[i];
    out.params.push_back(ParamAsQuillonParamResult(in.name, (*values)[i], in.type, in.internal_type));
  }
  return out;
}

// The kind of the type decides which list is filled: values for scalars, tuples for structs,
// arrays for nested arrays. A value whose shape does not match an array type gives a result with
// its type and no entries.
ParamResult TxAnalyzer::ParamAsQuillonParamResult(std::string_view name, const eth::AbiValue& value,
                                                  const eth::AbiType& type, std::string_view internal_type) const {
  using K = eth::AbiType::Kind;
  ParamResult out{.name = std::string(name)};
  if (type.kind() == K::kSlice || type.kind() == K::kArray) {
    out.type = type.Canonical();
    const auto* list = std::get_if<eth::AbiValue::List>(&value.v);
    if (!list) return out;
    const auto& element = type.element();
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& item = (*list)[i];
      if (element.kind() == K::kSlice || element.kind() == K::kArray)
        out.arrays.push_back(ParamAsQuillonParamResult(fmt::format("{}[{}]", name, i), item, element, internal_type));
      else if (element.kind() == K::kTuple)
        out.tuples.push_back(ParamAsQuillonTuple(item, element, internal_type));
      else
        out.values.push_back(NonArrayParamAsQuillonValue(item, element));
    }
    return out;
  }
  if (type.kind() == K::kTuple) {
    // A tuple parameter shows its raw name as type; the canonical form, such as
    // "(address,uint256)", is kept in the tuple entry.
    out.type = TupleRawName(internal_type);
    out.tuples.push_back(ParamAsQuillonTuple(value, type, internal_type));
    return out;
  }
  out.type = type.Canonical();
  out.values.push_back(NonArrayParamAsQuillonValue(value, type));
  return out;
}

TupleParamResult TxAnalyzer::ParamAsQuillonTuple(const eth::AbiValue& value, const eth::AbiType& type,
                                                 std::string_view internal_type) const {
  TupleParamResult out{.name = TupleRawName(internal_type), .type = type.Canonical(), .values = {}};
  const auto* list = std::get_if<eth::AbiValue::List>(&value.v);
  if (!list) return out;
  const auto& components = type.components();
  const auto& names = type.component_names();
  for (std::size_t i = 0; i < components.size() && i < list->size(); ++i) {
    // A component's own internal type is not kept by the toolkit: nested tuples have no raw name.
    out.values.push_back(
        ParamAsQuillonParamResult(i < names.size() ? names[i] : std::string(), (*list)[i], components[i]));
  }
  return out;
}

// A value that does not hold the alternative its type calls for leaves the text empty, and the
// empty text is still passed on for description.
Value TxAnalyzer::NonArrayParamAsQuillonValue(const eth::AbiValue& value, const eth::AbiType& type) const {
  using K = eth::AbiType::Kind;
  std::string text;
  switch (type.kind()) {
    case K::kUint:
    case K::kInt:
      if (const auto* n = std::get_if<eth::BigInt>(&value.v)) text = n->str();
      break;
    case K::kBool:
      if (const auto* b = std::get_if<bool>(&value.v)) text = *b ? "true" : "false";
      break;
    case K::kString:
      if (const auto* s = std::get_if<std::string>(&value.v)) text = *s;
      break;
    case K::kAddress:
      if (const auto* a = std::get_if<eth::Address>(&value.v)) text = eth::ChecksumHex(*a);
      break;
    case K::kFixedBytes:
    case K::kBytes:
    case K::kFunction:
      // The 0x form matters beyond display: AnalyzeFunctionCallRecursively relies on the prefix to
      // turn the text back into call data.
      if (const auto* b = std::get_if<eth::Bytes>(&value.v)) text = eth::HexData(*b);
      break;
    default:
      break;
  }
  // The lookup sees only the text, not the ABI type, so the label in Value can differ from the
  // parameter's type.
  return FromQuillon(util::GetQuillonValue(text, network_, options_));
}

// The pointer refers into `abi`, which must outlive its use.
base::Result<const eth::AbiEvent*> FindEventById(const eth::Abi& abi, const eth::Hash& id) {
  for (const auto& [name, event] : abi.events())
    if (event.id == id) return &event;
  return base::Fail(fmt::format("no event with id: {}", id.Hex()));
}

// Uses the custom ABI or else util::GetABI, with no ERC-20 fallback. Errors before the event is
// found return an empty entry.
std::pair<LogResult, std::optional<base::Error>> TxAnalyzer::AnalyzeLog(
    const CustomAbiMap* custom, const eth::Log& log, const std::shared_ptr<networks::Network>& network) const {
  const std::string address = eth::ChecksumHex(log.address);
  std::optional<eth::Abi> abi;
  if (custom) {
    if (auto it = custom->find(Lower(address)); it != custom->end()) abi = it->second;
  }
  if (!abi) {
    auto got = util::GetABI(address, network, options_);
    if (!got)
      return {LogResult{}, base::Error(fmt::format("getting abi for {} failed: {}", address, got.error().message()))};
    abi = std::move(*got);
  }
  if (log.topics.empty()) return {LogResult{}, base::Error("log has no topics")};
  auto event = FindEventById(*abi, log.topics[0]);
  if (!event) return {LogResult{}, event.error()};
  const eth::AbiEvent& e = **event;
  LogResult out{.name = e.raw_name.empty() ? e.name : e.raw_name};
  std::vector<const eth::AbiParam*> indexed, plain;
  // Indexed arguments travel in topics and the others in the data, so each group is matched
  // separately. For Transfer, from and to go to the first group and value to the second.
  for (const auto& in : e.inputs) (in.indexed ? indexed : plain).push_back(&in);
  // Topic 0 is the event id, so topic k belongs to indexed argument k - 1.
  for (std::size_t k = 1; k < log.topics.size() && k - 1 < indexed.size(); ++k) {
    out.topics.push_back(TopicResult{
        .name = indexed[k - 1]->name,
        .value = {FromQuillon(util::GetQuillonValue(log.topics[k].Hex(), network_, options_))},
    });
  }
  auto values = eth::AbiDecode(e.data_types, log.data);
  // The topics gathered so far are returned along with the error.
  if (!values) return {std::move(out), values.error()};
  for (std::size_t i = 0; i < plain.size() && i < values->size(); ++i)
    out.data.push_back(ParamAsQuillonParamResult(plain[i]->name, (*values)[i], plain[i]->type, plain[i]->internal_type));
  return {std::move(out), std::nullopt};
}

TxDatas GetTxDatasFromFunctionCallParams(const std::vector<ParamResult>& params) {
  TxDatas out;
  for (const auto& p : params) {
    // Keeps values[0] valid below. Struct members are not searched, so an address inside a tuple
    // is not collected.
    if (p.values.empty()) continue;
    if (p.type == "address") out.addresses.push_back(p.values[0].value);
    else if (p.type == "uint256") out.amounts.push_back(p.values[0].value);
    else if (p.type == "bytes") out.datas.push_back(p.values[0].value);
  }
  return out;
}

}  // namespace pelto::quillon::txanalyzer
