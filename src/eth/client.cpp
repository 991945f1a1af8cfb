/*
 * Talks JSON-RPC to an Ethereum node and turns its replies into typed values. A Client call builds
 * its parameters, sends them through rpc_ and hands the result to a small converter, which passes
 * a failed call on or checks and parses the reply. Logs, headers and receipts are read field by
 * field through helpers that settle what a missing or null field means. Log subscriptions have a
 * thread of their own: ForwardedLogs takes notifications, decodes them and calls the handler, and
 * it must be started after construction.
 */
#include "eth/client.h"

#include <thread>

#include "base/task.h"
#include "base/text.h"
#include "eth/address.h"

namespace pelto::eth {
namespace {

using base::Fail;
using base::Json;
using base::Result;

// Absent and null count as the same: both give nullptr. The pointer leads into j, so it must not
// outlive it.
const Json* Member(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> Text(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr || !v->is_string()) return Fail(fmt::format("missing or invalid \"{}\"", key));
  return v->get<std::string>();
}

// With required false, a missing or null field gives 0, but a field that is not a string or not a
// valid 64-bit quantity still fails.
Result<std::uint64_t> U64At(const Json& j, std::string_view key, bool required = true) {
  const Json* v = Member(j, key);
  if (v == nullptr) {
    if (required) return Fail(fmt::format("missing \"{}\"", key));
    return std::uint64_t{0};
  }
  if (!v->is_string()) return Fail(fmt::format("invalid \"{}\"", key));
  auto q = ParseQuantityU64(v->get_ref<const std::string&>());
  if (!q) return Fail(base::Errorf("invalid \"{}\": {}", key, q.error()));
  return *q;
}

Result<U256> U256At(const Json& j, std::string_view key) {
  PELTO_ASSIGN_OR_RETURN(std::string text, Text(j, key));
  auto q = ParseQuantity(text);
  if (!q) return Fail(base::Errorf("invalid \"{}\": {}", key, q.error()));
  return *q;
}

// An optional hash that is missing or null comes out all zero, so the result alone does not tell
// absence from a zero hash.
Result<Hash> HashAt(const Json& j, std::string_view key, bool required = true) {
  const Json* v = Member(j, key);
  if (v == nullptr && !required) return Hash{};
  PELTO_ASSIGN_OR_RETURN(std::string text, Text(j, key));
  auto h = ParseHash(text);
  if (!h) return Fail(base::Errorf("invalid \"{}\": {}", key, h.error()));
  return *h;
}

// The strict parser holds an address to its checksum only where upper and lower case are mixed.
// Lowering the text first turns that check off and leaves the length and the digits to be tested.
Result<Address> AddressAt(const Json& j, std::string_view key) {
  PELTO_ASSIGN_OR_RETURN(std::string text, Text(j, key));
  // Nodes write addresses in lower case or checksummed; either is fine here.
  auto a = ParseAddress(base::ToLower(text));
  if (!a) return Fail(base::Errorf("invalid \"{}\": {}", key, a.error()));
  return *a;
}

Result<Bytes> DataAt(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return Bytes{};
  if (!v->is_string()) return Fail(fmt::format("invalid \"{}\"", key));
  auto b = ParseHexData(v->get_ref<const std::string&>());
  if (!b) return Fail(base::Errorf("invalid \"{}\": {}", key, b.error()));
  return *b;
}

std::string Lower(const Address& a) { return a.Hex(); }

// Nodes answer null, not an error, for a block, transaction or receipt they do not know. Turning
// that into kErrNotFound lets callers such as WaitMined test for it.
Result<Json> NotNull(Result<Json> r) {
  if (!r) return r;
  if (r->is_null()) return Fail(kErrNotFound);
  return r;
}

// Takes the whole Result of a call, so that a failed call keeps its own error and only a good
// reply is parsed.
Result<std::uint64_t> AsU64(const Result<Json>& r) {
  if (!r) return Fail(r.error());
  if (!r->is_string()) return Fail("invalid quantity in reply");
  return ParseQuantityU64(r->get_ref<const std::string&>());
}

Result<U256> AsU256(const Result<Json>& r) {
  if (!r) return Fail(r.error());
  if (!r->is_string()) return Fail("invalid quantity in reply");
  return ParseQuantity(r->get_ref<const std::string&>());
}

Result<Bytes> AsData(const Result<Json>& r) {
  if (!r) return Fail(r.error());
  if (!r->is_string()) return Fail("invalid data in reply");
  return ParseHexData(r->get_ref<const std::string&>());
}

Json SlotsToJson(const std::map<Hash, Hash>& slots) {
  Json out = Json::object();
  for (const auto& [k, v] : slots) out[k.Hex()] = v.Hex();
  return out;
}

// Logs from the connection's subscription to the caller's handler, on one thread of its
// own. The handler may wait for as long as the caller likes: the subscription's own buffer
// keeps the connection's reader free meanwhile.
class ForwardedLogs final : public LogSubscription {
 public:
  ForwardedLogs(std::shared_ptr<RpcSubscription> sub, LogHandler handler)
      : sub_(std::move(sub)), handler_(std::move(handler)) {
    // Two signals run in opposite directions: stop_ctx_ tells the thread to quit, and ended_ tells
    // outsiders that it has finished forwarding.
    auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
    stop_ctx_ = ctx;
    stop_ = cancel;
    auto [ended, end] = base::WithCancel(base::Ctx::Background());
    ended_ = ended;
    end_ = end;
  }
  ~ForwardedLogs() override { Unsubscribe(); }

  // Kept apart from the constructor, so that the thread sees a fully built object. Call it once:
  // assigning to a std::thread that is still joinable terminates the program.
  void Start() {
    thread_ = std::thread([this] {
      base::NameThisThread("chain logs");
      Run();
    });
  }

  // The stop signal comes first, since it wakes a loop waiting in Receive and a handler that waits
  // on its context. The join lasts until the handler returns, so a handler must heed that context.
  void Unsubscribe() override {
    stop_();
    sub_->Unsubscribe();
    // The lock keeps two callers from joining the same thread at once; the later one finds it no
    // longer joinable. The id test covers a handler that unsubscribes from inside, because a
    // thread cannot join itself.
    std::lock_guard lock(join_mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  base::Channel<base::Error>& err() override { return err_; }
  const base::Ctx& ended() const override { return ended_; }

 private:
  void Run() {
    std::optional<base::Error> why = Loop();
    // Nothing more is taken from the node, whatever ended the loop.
    sub_->Unsubscribe();
    // Over before anyone hears why: a reader of err() finds ended() done.
    end_();
    // At most one error is sent and the channel has room for one, so it is kept even when nobody
    // is reading yet.
    if (why) err_.TrySend(std::move(*why));
    err_.Close();
  }

  // The error that ended the subscription; none after an unsubscribe.
  std::optional<base::Error> Loop() {
    while (true) {
      // The result has two layers: a failed Receive means the wait was stopped, while a good one
      // without a value means the node's side of the stream is over.
      auto next = sub_->notifications().Receive(stop_ctx_);
      if (!next) return std::nullopt;  // unsubscribed
      if (!*next) {
        // The subscription ended: its own error (if any) tells why.
        if (auto e = sub_->err().TryReceive()) return *e;
        return std::nullopt;
      }
      auto log = LogFromJson(**next);
      if (!log) return log.error();
      // The next notification is not taken until the handler returns, so logs reach it one at a
      // time and in the order received.
      auto more = handler_(stop_ctx_, std::move(*log));
      if (!more) return more.error();
      // False is the handler's way to stop without an error.
      if (!*more) return std::nullopt;
    }
  }

  std::shared_ptr<RpcSubscription> sub_;
  LogHandler handler_;
  base::Ctx stop_ctx_ = base::Ctx::Background();
  base::CancelFunc stop_;
  base::Ctx ended_ = base::Ctx::Background();
  base::CancelFunc end_;
  base::Channel<base::Error> err_{1};
  std::mutex join_mu_;
  std::thread thread_;  // guarded by join_mu_ once started
};

}  // namespace

// --- BlockRef ---

bool BlockRef::IsPending() const {
  const auto* tag = std::get_if<std::string>(&v_);
  return tag != nullptr && *tag == "pending";
}

Json BlockRef::ToParam() const {
  // A tag goes out as it is, block 1024 goes out as "0x400", and a hash is wrapped in an object
  // that marks it as a block hash.
  if (const auto* tag = std::get_if<std::string>(&v_)) return *tag;
  if (const auto* n = std::get_if<std::uint64_t>(&v_)) return Quantity(*n);
  return Json{{"blockHash", std::get<Hash>(v_).Hex()}};
}

// --- JSON forms ---

Result<Log> LogFromJson(const Json& j) {
  if (!j.is_object()) return Fail("invalid log: not an object");
  Log log;
  PELTO_ASSIGN_OR_RETURN(log.address, AddressAt(j, "address"));
  if (const Json* topics = Member(j, "topics")) {
    if (!topics->is_array()) return Fail("invalid log: \"topics\" is not a list");
    for (const auto& t : *topics) {
      if (!t.is_string()) return Fail("invalid log topic");
      PELTO_ASSIGN_OR_RETURN(Hash h, ParseHash(t.get_ref<const std::string&>()));
      log.topics.push_back(h);
    }
  }
  PELTO_ASSIGN_OR_RETURN(log.data, DataAt(j, "data"));
  // A pending log has no block yet: its position fields are null.
  PELTO_ASSIGN_OR_RETURN(log.block_number, U64At(j, "blockNumber", false));
  PELTO_ASSIGN_OR_RETURN(log.tx_hash, HashAt(j, "transactionHash", false));
  PELTO_ASSIGN_OR_RETURN(log.tx_index, U64At(j, "transactionIndex", false));
  PELTO_ASSIGN_OR_RETURN(log.block_hash, HashAt(j, "blockHash", false));
  PELTO_ASSIGN_OR_RETURN(log.block_timestamp, U64At(j, "blockTimestamp", false));
  PELTO_ASSIGN_OR_RETURN(log.index, U64At(j, "logIndex", false));
  // True when a chain reorganization took the log back. A value that is not a boolean reads as
  // false instead of failing the log.
  if (const Json* removed = Member(j, "removed")) log.removed = removed->is_boolean() && removed->get<bool>();
  return log;
}

// Writes zeros too, so a pending log goes out with block number "0x0" where the node wrote null;
// LogFromJson reads both as the same value.
Json LogToJson(const Log& log) {
  Json topics = Json::array();
  for (const auto& t : log.topics) topics.push_back(t.Hex());
  return Json{{"address", log.address.Hex()},
              {"topics", topics},
              {"data", HexData(log.data)},
              {"blockNumber", Quantity(log.block_number)},
              {"transactionHash", log.tx_hash.Hex()},
              {"transactionIndex", Quantity(log.tx_index)},
              {"blockHash", log.block_hash.Hex()},
              {"blockTimestamp", Quantity(log.block_timestamp)},
              {"logIndex", Quantity(log.index)},
              {"removed", log.removed}};
}

Result<Header> HeaderFromJson(const Json& j) {
  if (!j.is_object()) return Fail("invalid header: not an object");
  Header h;
  // A pending block may have a null hash and number, which then read as zero; the parent hash is
  // known even then and is required.
  PELTO_ASSIGN_OR_RETURN(h.hash, HashAt(j, "hash", false));
  PELTO_ASSIGN_OR_RETURN(h.parent_hash, HashAt(j, "parentHash"));
  PELTO_ASSIGN_OR_RETURN(h.number, U64At(j, "number", false));
  PELTO_ASSIGN_OR_RETURN(h.timestamp, U64At(j, "timestamp"));
  PELTO_ASSIGN_OR_RETURN(h.gas_limit, U64At(j, "gasLimit"));
  PELTO_ASSIGN_OR_RETURN(h.gas_used, U64At(j, "gasUsed"));
  if (Member(j, "miner") != nullptr) {
    PELTO_ASSIGN_OR_RETURN(h.miner, AddressAt(j, "miner"));
  }
  PELTO_ASSIGN_OR_RETURN(h.state_root, HashAt(j, "stateRoot", false));
  PELTO_ASSIGN_OR_RETURN(h.transactions_root, HashAt(j, "transactionsRoot", false));
  PELTO_ASSIGN_OR_RETURN(h.receipts_root, HashAt(j, "receiptsRoot", false));
  if (Member(j, "difficulty") != nullptr) {
    PELTO_ASSIGN_OR_RETURN(h.difficulty, U256At(j, "difficulty"));
  }
  PELTO_ASSIGN_OR_RETURN(h.extra_data, DataAt(j, "extraData"));
  // Blocks from before the fee market have no base fee. The field is set only when present, so
  // that absence is not mistaken for a fee of zero.
  if (Member(j, "baseFeePerGas") != nullptr) {
    PELTO_ASSIGN_OR_RETURN(U256 fee, U256At(j, "baseFeePerGas"));
    h.base_fee = fee;
  }
  return h;
}

Result<Receipt> ReceiptFromJson(const Json& j) {
  if (!j.is_object()) return Fail("invalid receipt: not an object");
  Receipt r;
  PELTO_ASSIGN_OR_RETURN(std::uint64_t type, U64At(j, "type", false));
  // Checked before the cast, which keeps only the low eight bits: 0x102 would otherwise pass as
  // type 2.
  if (type > 0xff) return Fail("invalid receipt type");
  r.type = static_cast<std::uint8_t>(type);
  // Old receipts carry a state root in place of a status. Their status reads 0, the same as for a
  // failed transaction, so look at post_state before taking 0 for a failure.
  PELTO_ASSIGN_OR_RETURN(r.status, U64At(j, "status", false));
  PELTO_ASSIGN_OR_RETURN(r.post_state, DataAt(j, "root"));
  PELTO_ASSIGN_OR_RETURN(r.cumulative_gas_used, U64At(j, "cumulativeGasUsed"));
  PELTO_ASSIGN_OR_RETURN(r.gas_used, U64At(j, "gasUsed"));
  if (Member(j, "effectiveGasPrice") != nullptr) {
    PELTO_ASSIGN_OR_RETURN(r.effective_gas_price, U256At(j, "effectiveGasPrice"));
  }
  if (const Json* logs = Member(j, "logs")) {
    if (!logs->is_array()) return Fail("invalid receipt: \"logs\" is not a list");
    for (const auto& l : *logs) {
      PELTO_ASSIGN_OR_RETURN(Log log, LogFromJson(l));
      r.logs.push_back(std::move(log));
    }
  }
  PELTO_ASSIGN_OR_RETURN(r.tx_hash, HashAt(j, "transactionHash"));
  if (Member(j, "contractAddress") != nullptr) {
    PELTO_ASSIGN_OR_RETURN(Address a, AddressAt(j, "contractAddress"));
    r.contract_address = a;
  }
  // Required here, unlike in a log, because a receipt exists only once its transaction is in a
  // block.
  PELTO_ASSIGN_OR_RETURN(r.block_hash, HashAt(j, "blockHash"));
  PELTO_ASSIGN_OR_RETURN(r.block_number, U64At(j, "blockNumber"));
  PELTO_ASSIGN_OR_RETURN(r.transaction_index, U64At(j, "transactionIndex"));
  return r;
}

// Leaves out what the message leaves unset, so that the node applies its own defaults. For gas, 0
// means unset; a value that is set to zero is still written, as "0x0".
Json CallMsgToJson(const CallMsg& msg) {
  Json j = Json::object();
  if (msg.from) j["from"] = Lower(*msg.from);
  if (msg.to) j["to"] = Lower(*msg.to);
  if (msg.gas != 0) j["gas"] = Quantity(msg.gas);
  if (msg.gas_price) j["gasPrice"] = Quantity(*msg.gas_price);
  if (msg.gas_fee_cap) j["maxFeePerGas"] = Quantity(*msg.gas_fee_cap);
  if (msg.gas_tip_cap) j["maxPriorityFeePerGas"] = Quantity(*msg.gas_tip_cap);
  if (msg.value) j["value"] = Quantity(*msg.value);
  if (!msg.data.empty()) j["input"] = HexData(msg.data);
  if (!msg.access_list.empty()) {
    Json list = Json::array();
    for (const auto& t : msg.access_list) {
      Json keys = Json::array();
      for (const auto& k : t.storage_keys) keys.push_back(k.Hex());
      list.push_back(Json{{"address", Lower(t.address)}, {"storageKeys", keys}});
    }
    j["accessList"] = list;
  }
  return j;
}

Json FilterQueryToJson(const FilterQuery& q) {
  Json j = Json::object();
  // A filter names either one block by hash or a range, so a hash wins and any range is dropped.
  if (q.block_hash) {
    j["blockHash"] = q.block_hash->Hex();
  } else {
    if (q.from_block) j["fromBlock"] = q.from_block->ToParam();
    if (q.to_block) j["toBlock"] = q.to_block->ToParam();
  }
  if (q.addresses.size() == 1) {
    j["address"] = Lower(q.addresses[0]);
  } else if (!q.addresses.empty()) {
    Json list = Json::array();
    for (const auto& a : q.addresses) list.push_back(Lower(a));
    j["address"] = list;
  }
  // Trailing open positions say nothing and are left out; an open position before a
  // constrained one is null.
  std::size_t used = q.topics.size();
  while (used > 0 && q.topics[used - 1].empty()) --used;
  // With one hash, none, two and none at the four positions, used is 3 and the list holds a hash,
  // a null and a list of two.
  if (used > 0) {
    Json topics = Json::array();
    for (std::size_t i = 0; i < used; ++i) {
      const auto& alternatives = q.topics[i];
      if (alternatives.empty()) {
        topics.push_back(nullptr);
      } else if (alternatives.size() == 1) {
        topics.push_back(alternatives[0].Hex());
      } else {
        Json any = Json::array();
        for (const auto& h : alternatives) any.push_back(h.Hex());
        topics.push_back(any);
      }
    }
    j["topics"] = topics;
  }
  return j;
}

// --- Client ---

Result<std::shared_ptr<Client>> Client::Dial(const base::Ctx& ctx, std::string_view url) {
  PELTO_ASSIGN_OR_RETURN(std::shared_ptr<RpcClient> rpc, RpcClient::Dial(ctx, url));
  return std::make_shared<Client>(std::move(rpc));
}

Result<U256> Client::ChainID(const base::Ctx& ctx) { return AsU256(rpc_->Call(ctx, "eth_chainId")); }

Result<std::uint64_t> Client::BlockNumber(const base::Ctx& ctx) { return AsU64(rpc_->Call(ctx, "eth_blockNumber")); }

Result<Header> Client::HeaderByNumber(const base::Ctx& ctx, const BlockRef& block) {
  // The false asks for transaction hashes instead of full transactions, since the header parser
  // reads neither.
  PELTO_ASSIGN_OR_RETURN(Json j, NotNull(rpc_->Call(ctx, "eth_getBlockByNumber", Json::array({block.ToParam(), false}))));
  return HeaderFromJson(j);
}

Result<U256> Client::BalanceAt(const base::Ctx& ctx, const Address& account, const BlockRef& block) {
  return AsU256(rpc_->Call(ctx, "eth_getBalance", Json::array({Lower(account), block.ToParam()})));
}

Result<Bytes> Client::CodeAt(const base::Ctx& ctx, const Address& account, const BlockRef& block) {
  return AsData(rpc_->Call(ctx, "eth_getCode", Json::array({Lower(account), block.ToParam()})));
}

Result<Bytes> Client::PendingCodeAt(const base::Ctx& ctx, const Address& account) {
  return CodeAt(ctx, account, BlockRef::Pending());
}

Result<std::uint64_t> Client::NonceAt(const base::Ctx& ctx, const Address& account, const BlockRef& block) {
  return AsU64(rpc_->Call(ctx, "eth_getTransactionCount", Json::array({Lower(account), block.ToParam()})));
}

// The pending block takes in transactions the node has not yet seen mined: with 5 mined and 2 more
// pending it gives 7, the next nonce to use.
Result<std::uint64_t> Client::PendingNonceAt(const base::Ctx& ctx, const Address& account) {
  return NonceAt(ctx, account, BlockRef::Pending());
}

Result<Hash> Client::StorageAt(const base::Ctx& ctx, const Address& account, const Hash& slot, const BlockRef& block) {
  PELTO_ASSIGN_OR_RETURN(Bytes b,
                         AsData(rpc_->Call(ctx, "eth_getStorageAt", Json::array({Lower(account), slot.Hex(), block.ToParam()}))));
  // A storage word is data, not a quantity, so a shorter value is refused instead of padded.
  if (b.size() != 32) return Fail("invalid storage value in reply");
  Hash h;
  std::copy(b.begin(), b.end(), h.bytes.begin());
  return h;
}

// Runs the call on the node without making a transaction. An address without code answers "0x", so
// empty bytes do not prove that a function ran.
Result<Bytes> Client::CallContract(const base::Ctx& ctx, const CallMsg& msg, const BlockRef& block) {
  return AsData(rpc_->Call(ctx, "eth_call", Json::array({CallMsgToJson(msg), block.ToParam()})));
}

Result<Bytes> Client::CallContractWithOverrides(const base::Ctx& ctx, const CallMsg& msg, const BlockRef& block,
                                                const StateOverride& overrides) {
  Json o = Json::object();
  // Only set fields are sent; the others keep their values from the chain. A state replaces the
  // account's whole storage, a state_diff only the slots it lists.
  for (const auto& [address, account] : overrides) {
    Json a = Json::object();
    if (account.nonce) a["nonce"] = Quantity(*account.nonce);
    if (account.code) a["code"] = HexData(*account.code);
    if (account.balance) a["balance"] = Quantity(*account.balance);
    if (account.state) a["state"] = SlotsToJson(*account.state);
    if (account.state_diff) a["stateDiff"] = SlotsToJson(*account.state_diff);
    o[Lower(address)] = a;
  }
  return AsData(rpc_->Call(ctx, "eth_call", Json::array({CallMsgToJson(msg), block.ToParam(), o})));
}

Result<std::uint64_t> Client::EstimateGas(const base::Ctx& ctx, const CallMsg& msg) {
  return AsU64(rpc_->Call(ctx, "eth_estimateGas", Json::array({CallMsgToJson(msg)})));
}

Result<U256> Client::SuggestGasPrice(const base::Ctx& ctx) { return AsU256(rpc_->Call(ctx, "eth_gasPrice")); }

Result<U256> Client::SuggestGasTipCap(const base::Ctx& ctx) {
  return AsU256(rpc_->Call(ctx, "eth_maxPriorityFeePerGas"));
}

Result<std::vector<Log>> Client::FilterLogs(const base::Ctx& ctx, const FilterQuery& query) {
  PELTO_ASSIGN_OR_RETURN(Json j, rpc_->Call(ctx, "eth_getLogs", Json::array({FilterQueryToJson(query)})));
  if (!j.is_array()) return Fail("invalid eth_getLogs reply: not a list");
  std::vector<Log> logs;
  logs.reserve(j.size());
  for (const auto& item : j) {
    // One bad log fails the whole query, so the caller gets no list with a silent gap.
    PELTO_ASSIGN_OR_RETURN(Log log, LogFromJson(item));
    logs.push_back(std::move(log));
  }
  return logs;
}

Result<std::shared_ptr<LogSubscription>> ContractBackend::SubscribeFilterLogs(const base::Ctx& ctx,
                                                                              const FilterQuery& query,
                                                                              std::shared_ptr<base::Channel<Log>> sink) {
  // Send waits while the sink has no room, which holds back this subscription's thread. When stop
  // is cancelled it gives up, and the false ends the subscription without an error.
  return SubscribeLogs(ctx, query, [sink = std::move(sink)](const base::Ctx& stop, Log log) -> Result<bool> {
    return sink->Send(stop, std::move(log)).has_value();
  });
}

Result<std::shared_ptr<LogSubscription>> Client::SubscribeLogs(const base::Ctx& ctx, const FilterQuery& query,
                                                               LogHandler handler) {
  Json filter = FilterQueryToJson(query);
  // A subscription runs on: it has a start at most, never an end.
  filter.erase("toBlock");
  filter.erase("blockHash");
  // ctx goes only to this request. The forwarding thread does not watch it and is stopped through
  // Unsubscribe.
  PELTO_ASSIGN_OR_RETURN(std::shared_ptr<RpcSubscription> sub, rpc_->Subscribe(ctx, Json::array({"logs", filter})));
  auto forwarded = std::make_shared<ForwardedLogs>(std::move(sub), std::move(handler));
  // From here on the handler may run, even before the caller holds the subscription.
  forwarded->Start();
  return std::shared_ptr<LogSubscription>(forwarded);
}

Result<Json> Client::TransactionByHash(const base::Ctx& ctx, const Hash& hash) {
  return NotNull(rpc_->Call(ctx, "eth_getTransactionByHash", Json::array({hash.Hex()})));
}

Result<Receipt> Client::TransactionReceipt(const base::Ctx& ctx, const Hash& hash) {
  PELTO_ASSIGN_OR_RETURN(Json j, NotNull(rpc_->Call(ctx, "eth_getTransactionReceipt", Json::array({hash.Hex()}))));
  return ReceiptFromJson(j);
}

// Success means that the node took the transaction, not that it was mined. The hash it reports is
// dropped.
base::Status Client::SendTransaction(const base::Ctx& ctx, const Transaction& signed_tx) {
  PELTO_ASSIGN_OR_RETURN(Bytes raw, EncodeSigned(signed_tx));
  PELTO_TRY(SendRawTransaction(ctx, raw));
  return base::Ok();
}

Result<Hash> Client::SendRawTransaction(const base::Ctx& ctx, ByteView raw) {
  PELTO_ASSIGN_OR_RETURN(Json j, rpc_->Call(ctx, "eth_sendRawTransaction", Json::array({HexData(raw)})));
  if (!j.is_string()) return Fail("invalid eth_sendRawTransaction reply");
  return ParseHash(j.get_ref<const std::string&>());
}

// Gives the receipt whatever its status, so a reverted transaction also counts as mined. The
// number of polls has no limit: if no receipt ever appears, only the end of ctx stops the wait.
Result<Receipt> WaitMined(const base::Ctx& ctx, Client& client, const Hash& hash, base::Duration interval) {
  while (true) {
    auto receipt = client.TransactionReceipt(ctx, hash);
    if (receipt) return receipt;
    // Not found is the normal answer before mining and goes straight to the pause.
    if (!receipt.error().Is(kErrNotFound)) {
      // A failed poll is not the answer: the next one may succeed, unless the caller gave up.
      PELTO_TRY(ctx.Check());
    }
    PELTO_TRY(ctx.Sleep(interval));
  }
}

}  // namespace pelto::eth
