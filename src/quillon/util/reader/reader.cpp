/*
 * Runs Ethereum reads against a set of nodes in parallel and returns the first success, so one
 * slow or failing node does not decide the outcome. A read checks its text arguments, then hands
 * FanOut a callback that starts the matching asynchronous request on one node; FanOut blocks the
 * caller until an answer succeeds or all have failed. Contract calls, token queries, proxy lookups
 * and gas suggestions are layered on these basic reads, so a combined read may get its parts from
 * different nodes. The block explorer is consulted only when a contract's ABI has to be looked up.
 * Block -1 stands for the latest block in contract reads.
 */
#include "quillon/util/reader/reader.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/ctx.h"
#include "quillon/common/convert.h"

namespace pelto::quillon::util::reader {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Arguments are checked once, before the fan-out, so that a malformed one fails with its
// own message rather than once per node.
base::Status CheckAddresses(std::initializer_list<std::string_view> texts) {
  // The parsed address is discarded, as only its validity matters here. The first malformed text
  // ends the check.
  for (auto t : texts) PELTO_TRY(AddressArg(t));
  return base::Ok();
}

// Same early check for 32-byte hash arguments; storage slots and log topics go through it as well
// as transaction hashes.
base::Status CheckHash(std::string_view text) {
  PELTO_TRY(HashArg(text));
  return base::Ok();
}

// Reduces a decoded call result to its first value, passing a read error through unchanged.
// Further outputs are ignored, and the empty check must come before indexing, since element 0 of
// an empty vector is undefined behaviour.
template <typename T>
Result<T> FirstOutput(const Result<std::vector<eth::AbiValue>>& values) {
  if (!values) return Fail(values.error());
  if (values->empty()) return Fail("abi: no output value");
  return eth::AbiTraits<T>::From((*values)[0]);
}

// The last 20 bytes of a slot value, a shorter value padded with zeros on the left.
eth::Address AddressFromSlot(const Bytes& value) {
  eth::Address a;
  // A 32-byte slot gives n = 20, so its first 12 bytes are skipped. A 3-byte value gives n = 3 and
  // fills only the last three bytes of the address, while an empty value copies nothing and leaves
  // the zero address, which the proxy lookups read as "slot not set".
  const std::size_t n = std::min<std::size_t>(value.size(), 20);
  std::copy(value.end() - static_cast<std::ptrdiff_t>(n), value.end(), a.bytes.end() - static_cast<std::ptrdiff_t>(n));
  return a;
}

// Parsed on the first call and shared by later ones; initialization of a function-local static is
// thread-safe. The result is dereferenced without a check, so an edit to the ABI text must keep it
// parseable.
const eth::Abi& ParsedERC20() {
  static const eth::Abi abi = *eth::Abi::Parse(ERC20ABI);
  return abi;
}

const eth::Abi& ParsedBeacon() {
  static const eth::Abi abi = *eth::Abi::Parse(BeaconABI);
  return abi;
}

}  // namespace

// Takes over the node map and shares the explorer. The explorer may be null: only reads that look
// up an ABI then fail, with kErrNoExplorer.
EthReader::EthReader(NodeMap nodes, std::shared_ptr<explorers::BlockExplorer> explorer)
    : nodes_(std::move(nodes)), be_(std::move(explorer)) {}

// Starts op on each node, then takes answers in order of arrival until one succeeds. With three
// nodes answering error, success, error, the second answer is returned and the third is never
// looked at. An error alone never ends the wait; only when all nodes have failed are their errors
// joined into one. The wait has no timeout of its own and counts one answer per node, so op must
// see to it that its Done is called exactly once, on failure and cancellation too.
template <typename T>
Result<T> EthReader::FanOut(const std::function<void(EthereumNode&, const base::Ctx&, Done<T>)>& op) const {
  if (nodes_.empty()) {
    return Fail(base::Errorf("couldn't read from any nodes: {}", Error("no nodes to read from")));
  }
  // Room for every node's answer: a node's completion never waits for the caller, and the
  // answers nobody takes go away with the last of them.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<T>> answers;  // guarded by mu
  };
  // Shared ownership is needed because the function may return while losing requests are still
  // running. Their callbacks hold their own reference and can still push into the queue after this
  // frame is gone.
  auto queue = std::make_shared<Queue>();
  // Once the read is decided the other requests stop at once: a losing node's transfer
  // (a slow or huge answer) must not keep the shared transfer loop busy.
  auto [stop, stop_losers] = base::WithCancel(base::Ctx::Background());
  // A destructor makes the cancellation run on each way out of the function, an early return or an
  // exception included.
  struct StopLosers {
    base::CancelFunc stop;
    ~StopLosers() { stop(); }
  } stop_at_return{stop_losers};
  for (const auto& [key, node] : nodes_) {
    // The callback captures the queue and the node name by value, since it may run after this call
    // has returned. No lock is held while requests are started, so a node may also complete at
    // once, inside op, without deadlock.
    op(*node, stop, [queue, name = node->NodeName()](Result<T> r) {
      // The node's name is put in front of its error so that the joined message shows which node
      // failed and why.
      if (!r) r = Fail(base::Errorf("{}: {}", name, r.error()));
      {
        std::lock_guard lock(queue->mu);
        queue->answers.push_back(std::move(r));
      }
      queue->cv.notify_one();
    });
  }
  std::vector<Error> errors;
  for (std::size_t taken = 0; taken < nodes_.size(); ++taken) {
    std::unique_lock lock(queue->mu);
    // The predicate covers answers that arrived before the wait began, whose notification would
    // otherwise be missed, as well as spurious wakeups.
    queue->cv.wait(lock, [&] { return !queue->answers.empty(); });
    Result<T> r = std::move(queue->answers.front());
    queue->answers.pop_front();
    // Released before the answer is examined, so that other nodes' callbacks are not held up.
    lock.unlock();
    if (r) return std::move(*r);
    errors.push_back(std::move(r).error());
  }
  return Fail(base::Errorf("couldn't read from any nodes: {}", Error::Join(std::move(errors))));
}

// --- fanned-out reads ---

Result<std::uint64_t> EthReader::EstimateExactGas(std::string_view from, std::string_view to, double gas_price_gwei,
                                                  const BigInt& value_wei, const Bytes& data) const {
  PELTO_TRY(CheckAddresses({from, to}));
  std::string f(from), t(to);
  return FanOut<std::uint64_t>([&](EthereumNode& n, const base::Ctx& stop, Done<std::uint64_t> d) {
    n.EstimateGasAsync(stop, f, t, gas_price_gwei, value_wei, data, BigInt(-1), std::move(d));
  });
}

Result<Bytes> EthReader::GetCode(std::string_view address) const {
  PELTO_TRY(CheckAddresses({address}));
  return FanOut<Bytes>([&](EthereumNode& n, const base::Ctx& stop, Done<Bytes> d) { n.GetCodeAsync(stop, address, std::move(d)); });
}

Result<BigInt> EthReader::GetGasPriceWeiSuggestion() const {
  return FanOut<BigInt>([&](EthereumNode& n, const base::Ctx& stop, Done<BigInt> d) { n.GetGasPriceSuggestionAsync(stop, std::move(d)); });
}

Result<BigInt> EthReader::GetBalance(std::string_view address) const {
  PELTO_TRY(CheckAddresses({address}));
  return FanOut<BigInt>([&](EthereumNode& n, const base::Ctx& stop, Done<BigInt> d) { n.GetBalanceAsync(stop, address, std::move(d)); });
}

Result<std::uint64_t> EthReader::GetMinedNonce(std::string_view address) const {
  PELTO_TRY(CheckAddresses({address}));
  return FanOut<std::uint64_t>(
      [&](EthereumNode& n, const base::Ctx& stop, Done<std::uint64_t> d) { n.GetMinedNonceAsync(stop, address, std::move(d)); });
}

Result<std::uint64_t> EthReader::GetPendingNonce(std::string_view address) const {
  PELTO_TRY(CheckAddresses({address}));
  return FanOut<std::uint64_t>(
      [&](EthereumNode& n, const base::Ctx& stop, Done<std::uint64_t> d) { n.GetPendingNonceAsync(stop, address, std::move(d)); });
}

Result<eth::Receipt> EthReader::TransactionReceipt(std::string_view hash) const {
  PELTO_TRY(CheckHash(hash));
  return FanOut<eth::Receipt>(
      [&](EthereumNode& n, const base::Ctx& stop, Done<eth::Receipt> d) { n.TransactionReceiptAsync(stop, hash, std::move(d)); });
}

Result<TxByHash> EthReader::TransactionByHash(std::string_view hash) const {
  PELTO_TRY(CheckHash(hash));
  return FanOut<TxByHash>([&](EthereumNode& n, const base::Ctx& stop, Done<TxByHash> d) { n.TransactionByHashAsync(stop, hash, std::move(d)); });
}

Result<Bytes> EthReader::ReadContractToBytes(std::int64_t block, std::string_view from, std::string_view contract,
                                             const eth::Abi& abi, std::string_view method,
                                             const std::vector<eth::AbiValue>& args) const {
  PELTO_TRY(CheckAddresses({from, contract}));
  // A trial encoding whose bytes are dropped: a wrong method name or argument list fails here
  // once, before any node is asked.
  PELTO_TRY(abi.Pack(method, args));
  return FanOut<Bytes>([&](EthereumNode& n, const base::Ctx& stop, Done<Bytes> d) {
    n.ReadContractToBytesAsync(stop, block, from, contract, abi, method, args, std::move(d));
  });
}

Result<Bytes> EthReader::EthCall(std::string_view from, std::string_view to, const Bytes& data,
                                 const std::optional<eth::StateOverride>& overrides) const {
  PELTO_TRY(CheckAddresses({from, to}));
  return FanOut<Bytes>([&](EthereumNode& n, const base::Ctx& stop, Done<Bytes> d) { n.EthCallAsync(stop, from, to, data, overrides, std::move(d)); });
}

Result<Bytes> EthReader::StorageAt(std::int64_t block, std::string_view contract, std::string_view slot) const {
  PELTO_TRY(CheckAddresses({contract}));
  PELTO_TRY(CheckHash(slot));
  return FanOut<Bytes>([&](EthereumNode& n, const base::Ctx& stop, Done<Bytes> d) { n.StorageAtAsync(stop, block, contract, slot, std::move(d)); });
}

Result<eth::Header> EthReader::HeaderByNumber(std::int64_t number) const {
  return FanOut<eth::Header>([&](EthereumNode& n, const base::Ctx& stop, Done<eth::Header> d) { n.HeaderByNumberAsync(stop, number, std::move(d)); });
}

// The suggestion is scaled from wei to gwei (9 decimals) and raised by 20%: 2000000000 wei becomes
// 2, then 2.4.
Result<double> EthReader::GetSuggestedGasTipCap() const {
  PELTO_ASSIGN_OR_RETURN(BigInt wei, FanOut<BigInt>([&](EthereumNode& n, const base::Ctx& stop, Done<BigInt> d) {
                           n.SuggestedGasTipCapAsync(stop, std::move(d));
                         }));
  return common::BigToFloat(wei, 9) * 1.2;
}

// Works like the tip suggestion but with a 50% margin, so 20 gwei suggested becomes 30. The result
// is a gwei figure, not wei.
Result<double> EthReader::RecommendedGasPrice() const {
  PELTO_ASSIGN_OR_RETURN(BigInt wei, FanOut<BigInt>([&](EthereumNode& n, const base::Ctx& stop, Done<BigInt> d) {
                           n.SuggestedGasPriceAsync(stop, std::move(d));
                         }));
  return common::BigToFloat(wei, 9) * 1.5;
}

Result<std::vector<eth::Log>> EthReader::GetLogs(std::int64_t from, std::int64_t to,
                                                 const std::vector<std::string>& addresses,
                                                 std::string_view topic) const {
  // An empty address list passes this loop and is handed to the nodes as it is.
  for (const auto& a : addresses) PELTO_TRY(AddressArg(a));
  PELTO_TRY(CheckHash(topic));
  return FanOut<std::vector<eth::Log>>([&](EthereumNode& n, const base::Ctx& stop, Done<std::vector<eth::Log>> d) {
    n.GetLogsAsync(stop, from, to, addresses, topic, std::move(d));
  });
}

Result<std::uint64_t> EthReader::CurrentBlock() const {
  return FanOut<std::uint64_t>([&](EthereumNode& n, const base::Ctx& stop, Done<std::uint64_t> d) { n.CurrentBlockAsync(stop, std::move(d)); });
}

// --- combined reads ---

std::shared_ptr<eth::Client> EthReader::Client() const {
  // No race here: nodes are tried in map order and the first one that has a client wins. Callers
  // must be ready for a null pointer when none has.
  for (const auto& [name, node] : nodes_) {
    if (auto c = node->EthClient()) return *c;
  }
  return nullptr;
}

Result<std::uint64_t> EthReader::EstimateGas(std::string_view from, std::string_view to, double gas_price_gwei,
                                             double value_ether, const Bytes& data) const {
  // Ether to wei with 18 decimals: 0.5 becomes 500000000000000000. A failed conversion returns
  // before any node is asked.
  auto wei = common::FloatToBigInt(value_ether, 18);
  if (!wei) return Fail(base::Errorf("failed to convert value to big int: {}", wei.error()));
  return EstimateExactGas(from, to, gas_price_gwei, *wei, data);
}

// Combines two separate fan-outs, the transaction and then its receipt, into one status. The value
// is filled in on failure too, so callers need to look at both status and error.
base::WithError<common::TxInfo> EthReader::TxInfoFromHash(std::string_view hash) const {
  using common::TxInfo;
  auto tx = TransactionByHash(hash);
  if (!tx) return {.value = TxInfo{.status = std::string(common::kTxStatusError)}, .error = tx.error()};
  // The read itself succeeded, so an unknown transaction is reported through its status and not as
  // an error.
  if (!tx->tx) return {.value = TxInfo{.status = std::string(common::kTxStatusNotFound)}, .error = std::nullopt};
  if (tx->is_pending) {
    return {.value = TxInfo{.status = std::string(common::kTxStatusPending), .tx = tx->tx}, .error = std::nullopt};
  }
  // Asked only for a transaction no longer pending. The two reads can be won by different nodes,
  // so the receipt may be unavailable although the transaction was found as mined; that case is
  // reported as pending together with the receipt error.
  auto receipt = TransactionReceipt(hash);
  if (!receipt) {
    return {.value = TxInfo{.status = std::string(common::kTxStatusPending), .tx = tx->tx}, .error = receipt.error()};
  }
  // Receipts from before the Byzantium fork carry a 32-byte state root instead of a status code,
  // so such a receipt counts as done whatever its status field says. Later ones need status 1.
  // This is worked out before the receipt is moved into the result.
  const bool done = receipt->post_state.size() == 32 || receipt->status == 1;
  return {.value = TxInfo{.status = std::string(done ? common::kTxStatusDone : common::kTxStatusReverted),
                          .tx = tx->tx,
                          .receipt = std::move(*receipt)},
          .error = std::nullopt};
}

Result<std::vector<eth::AbiValue>> EthReader::ReadContractWithABI(std::string_view contract, const eth::Abi& abi,
                                                                  std::string_view method,
                                                                  const std::vector<eth::AbiValue>& args) const {
  return ReadContractWithABIAndFrom(kZeroAddress, contract, abi, method, args);
}

Result<std::vector<eth::AbiValue>> EthReader::ReadContractWithABIAndFrom(std::string_view from,
                                                                         std::string_view contract,
                                                                         const eth::Abi& abi, std::string_view method,
                                                                         const std::vector<eth::AbiValue>& args) const {
  // The call data is encoded and the reply decoded with the same abi and method, so both must
  // describe the contract actually called.
  PELTO_ASSIGN_OR_RETURN(Bytes data, ReadContractToBytes(-1, from, contract, abi, method, args));
  return abi.Unpack(method, data);
}

Result<std::vector<eth::AbiValue>> EthReader::ReadHistoryContractWithABI(std::int64_t block,
                                                                         std::string_view contract,
                                                                         const eth::Abi& abi, std::string_view method,
                                                                         const std::vector<eth::AbiValue>& args) const {
  PELTO_ASSIGN_OR_RETURN(Bytes data, ReadContractToBytes(block, kZeroAddress, contract, abi, method, args));
  return abi.Unpack(method, data);
}

Result<std::vector<eth::AbiValue>> EthReader::ReadContract(std::string_view contract, std::string_view method,
                                                           const std::vector<eth::AbiValue>& args) const {
  PELTO_ASSIGN_OR_RETURN(eth::Abi abi, GetABI(contract));
  return ReadContractWithABI(contract, abi, method, args);
}

Result<std::vector<eth::AbiValue>> EthReader::ReadHistoryContract(std::int64_t block, std::string_view contract,
                                                                  std::string_view method,
                                                                  const std::vector<eth::AbiValue>& args) const {
  // Only the call is tied to the block; the ABI is whatever the explorer returns now.
  PELTO_ASSIGN_OR_RETURN(eth::Abi abi, GetABI(contract));
  return ReadHistoryContractWithABI(block, contract, abi, method, args);
}

Result<eth::Address> EthReader::AddressFromContractWithABI(std::string_view contract, const eth::Abi& abi,
                                                           std::string_view method) const {
  return FirstOutput<eth::Address>(ReadContractWithABI(contract, abi, method));
}

Result<eth::Address> EthReader::AddressFromContract(std::string_view contract, std::string_view method) const {
  return FirstOutput<eth::Address>(ReadContract(contract, method));
}

Result<std::string> EthReader::GetABIString(std::string_view contract) const {
  // Checked before use because the reader can be built without an explorer. GetABI and the reads
  // that take no ABI all pass through here.
  if (!be_) return Fail(kErrNoExplorer);
  return be_->GetABIString(contract);
}

Result<eth::Abi> EthReader::GetABI(std::string_view contract) const {
  PELTO_ASSIGN_OR_RETURN(std::string text, GetABIString(contract));
  return eth::Abi::Parse(text);
}

// --- ERC-20 ---

base::WithError<std::string> EthReader::ERC20Symbol(std::string_view token) const {
  return base::WithErrorOf(FirstOutput<std::string>(ReadContractWithABI(token, ParsedERC20(), "symbol")));
}

// Decoded as the 8-bit integer of the ERC-20 interface, then widened. A failure also yields 0,
// which is a legal number of decimals, so only the error tells the two apart.
base::WithError<std::uint64_t> EthReader::ERC20Decimal(std::string_view token) const {
  auto d = FirstOutput<std::uint8_t>(ReadContractWithABI(token, ParsedERC20(), "decimals"));
  if (!d) return {.value = 0, .error = d.error()};
  return {.value = *d, .error = std::nullopt};
}

base::WithError<std::int64_t> EthReader::HistoryERC20Decimal(std::int64_t block, std::string_view token) const {
  auto d = FirstOutput<std::uint8_t>(ReadHistoryContractWithABI(block, token, ParsedERC20(), "decimals"));
  if (!d) return {.value = 0, .error = d.error()};
  return {.value = *d, .error = std::nullopt};
}

// Common last step of the balance and allowance reads: calls the method at the given block and
// takes its first output as the amount. An amount of 0 means a real zero only if no error is set.
base::WithError<BigInt> EthReader::ERC20Amount(std::int64_t block, std::string_view token, std::string_view method,
                                               std::vector<eth::AbiValue> args) const {
  auto out = FirstOutput<BigInt>(ReadHistoryContractWithABI(block, token, ParsedERC20(), method, args));
  return base::WithErrorOf(std::move(out), BigInt(0));
}

namespace {
// Turns address texts into call arguments, keeping their order. The address check in
// ReadContractToBytes covers only the caller and the contract, so a malformed holder, owner or
// spender is caught here, before any request.
Result<std::vector<eth::AbiValue>> AddressArgs(std::initializer_list<std::string_view> texts) {
  std::vector<eth::AbiValue> out;
  for (auto t : texts) {
    PELTO_ASSIGN_OR_RETURN(eth::Address a, AddressArg(t));
    out.emplace_back(a);
  }
  return out;
}
}  // namespace

base::WithError<BigInt> EthReader::ERC20Balance(std::string_view token, std::string_view holder) const {
  return HistoryERC20Balance(-1, token, holder);
}

base::WithError<BigInt> EthReader::HistoryERC20Balance(std::int64_t block, std::string_view token,
                                                        std::string_view holder) const {
  auto args = AddressArgs({holder});
  if (!args) return {.value = BigInt(0), .error = args.error()};
  return ERC20Amount(block, token, "balanceOf", std::move(*args));
}

base::WithError<BigInt> EthReader::ERC20Allowance(std::string_view token, std::string_view owner,
                                                  std::string_view spender) const {
  return HistoryERC20Allowance(-1, token, owner, spender);
}

base::WithError<BigInt> EthReader::HistoryERC20Allowance(std::int64_t block, std::string_view token,
                                                         std::string_view owner, std::string_view spender) const {
  // Order matters: allowance takes the owner first and the spender second. Swapped, the call would
  // still succeed but answer a different question.
  auto args = AddressArgs({owner, spender});
  if (!args) return {.value = BigInt(0), .error = args.error()};
  return ERC20Amount(block, token, "allowance", std::move(*args));
}

// --- proxies ---

Result<eth::Address> EthReader::ImplementationOfEIP1967(std::int64_t block, std::string_view proxy) const {
  // The implementation slot is tried first, and the beacon slot is read only when it holds zero. A
  // failed read ends the lookup instead of counting as an empty slot, so kErrNotEIP1967Proxy means
  // that both slots were read and found zero.
  PELTO_ASSIGN_OR_RETURN(Bytes impl, StorageAt(block, proxy, kEIP1967ImplementationSlot));
  eth::Address a = AddressFromSlot(impl);
  if (!a.IsZero()) return a;
  PELTO_ASSIGN_OR_RETURN(Bytes beacon_slot, StorageAt(block, proxy, kEIP1967BeaconSlot));
  eth::Address beacon = AddressFromSlot(beacon_slot);
  if (beacon.IsZero()) return Fail(kErrNotEIP1967Proxy);
  // A beacon answers for now: its implementation is read at "latest" whatever the block.
  return AddressFromContractWithABI(beacon.Hex(), ParsedBeacon(), "implementation");
}

// Tries the EIP-1967 slots, then two older layouts, stopping at the first non-zero address. Any
// failure of the first lookup, not just kErrNotEIP1967Proxy, leads on to the legacy slot.
Result<eth::Address> EthReader::ImplementationOf(std::int64_t block, std::string_view proxy) const {
  if (auto a = ImplementationOfEIP1967(block, proxy)) return a;
  PELTO_ASSIGN_OR_RETURN(Bytes legacy, StorageAt(block, proxy, kLegacyImplementationSlot));
  eth::Address a = AddressFromSlot(legacy);
  if (!a.IsZero()) return a;
  PELTO_ASSIGN_OR_RETURN(Bytes matic, StorageAt(block, proxy, kMaticImplementationSlot));
  // Returned without a zero test, so a contract with none of these slots set yields the zero
  // address as a success; callers have to check for it.
  return AddressFromSlot(matic);
}

// --- gas ---

Result<bool> EthReader::CheckDynamicFeeTxAvailable() const {
  PELTO_ASSIGN_OR_RETURN(eth::Header header, HeaderByNumber(-1));
  // Blocks from before the London fork have no base fee. A base fee of exactly 0 is treated the
  // same way, as dynamic fees not being available.
  return header.base_fee.has_value() && *header.base_fee > 0;
}

// Up to three fan-outs run one after another, and the failure of any fails the whole. The tip is
// requested only when dynamic fees are available; otherwise it is 0 and the gas price stands
// alone. Both figures are in gwei with their margins already applied.
Result<GasSettings> EthReader::SuggestedGasSettings() const {
  PELTO_ASSIGN_OR_RETURN(bool dynamic, CheckDynamicFeeTxAvailable());
  PELTO_ASSIGN_OR_RETURN(double price, RecommendedGasPrice());
  if (!dynamic) return GasSettings{.gas_price = price, .tip = 0};
  PELTO_ASSIGN_OR_RETURN(double tip, GetSuggestedGasTipCap());
  return GasSettings{.gas_price = price, .tip = tip};
}

}  // namespace pelto::quillon::util::reader
