// A typed Ethereum client over one JSON-RPC connection, and the records it reads.
//
// Every call takes the caller's context. A lookup the node answers with null (an unknown
// transaction, receipt or block) fails with kErrNotFound. The client also serves bound
// contracts as their backend (ContractBackend).
//
// Safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/ctx.h"
#include "eth/bytes.h"
#include "eth/log.h"
#include "eth/rpc.h"
#include "eth/transaction.h"

namespace pelto::eth {

// A block by number, by tag ("latest", "pending", "earliest", "safe", "finalized") or by
// hash (where the method accepts one).
class BlockRef {
 public:
  static BlockRef Latest() { return BlockRef(std::string("latest")); }
  static BlockRef Pending() { return BlockRef(std::string("pending")); }
  static BlockRef Earliest() { return BlockRef(std::string("earliest")); }
  static BlockRef Tag(std::string tag) { return BlockRef(std::move(tag)); }
  static BlockRef Number(std::uint64_t n) { return BlockRef(n); }
  static BlockRef ByHash(const Hash& h) { return BlockRef(h); }

  bool IsPending() const;
  // The JSON-RPC parameter: a tag, a quantity, or {"blockHash": ...}.
  base::Json ToParam() const;

 private:
  template <typename T>
  explicit BlockRef(T v) : v_(std::move(v)) {}
  std::variant<std::string, std::uint64_t, Hash> v_;
};

struct Header {
  Hash hash{};
  Hash parent_hash{};
  std::uint64_t number = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t gas_limit = 0;
  std::uint64_t gas_used = 0;
  Address miner{};
  Hash state_root{};
  Hash transactions_root{};
  Hash receipts_root{};
  U256 difficulty{};
  Bytes extra_data{};
  std::optional<U256> base_fee{};  // from the London fork on
};

struct Receipt {
  std::uint8_t type = 0;
  std::uint64_t status = 0;  // 1 success, 0 failure (blocks after Byzantium)
  Bytes post_state{};        // the state root instead of a status (blocks before Byzantium)
  std::uint64_t cumulative_gas_used = 0;
  std::uint64_t gas_used = 0;
  U256 effective_gas_price{};
  std::vector<Log> logs{};
  Hash tx_hash{};
  std::optional<Address> contract_address{};
  Hash block_hash{};
  std::uint64_t block_number = 0;
  std::uint64_t transaction_index = 0;
};

// A read-only call or a gas estimate.
struct CallMsg {
  std::optional<Address> from{};
  std::optional<Address> to{};  // absent: contract creation (estimates only)
  std::uint64_t gas = 0;        // 0: not sent
  std::optional<U256> gas_price{};
  std::optional<U256> gas_fee_cap{};
  std::optional<U256> gas_tip_cap{};
  std::optional<U256> value{};
  Bytes data{};
  AccessList access_list{};
};

// What an extended call replaces in an account before it runs.
struct AccountOverride {
  std::optional<std::uint64_t> nonce{};
  std::optional<Bytes> code{};
  std::optional<U256> balance{};
  std::optional<std::map<Hash, Hash>> state{};       // replaces the whole storage
  std::optional<std::map<Hash, Hash>> state_diff{};  // replaces these slots only
};
using StateOverride = std::map<Address, AccountOverride>;

struct FilterQuery {
  std::optional<Hash> block_hash{};      // one block; excludes the range
  std::optional<BlockRef> from_block{};  // absent: the node's default ("latest")
  std::optional<BlockRef> to_block{};
  std::vector<Address> addresses{};      // empty: any
  // One list of alternatives per topic position; an empty list leaves the position open.
  std::vector<std::vector<Hash>> topics{};
};

// A running subscription (of logs, or of a watch's decoded events): err() receives the one
// error that ended it and is then closed, or is closed without one after Unsubscribe;
// ended() is a context that is done once the subscription is over, however it ended.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Idempotent; returns once nothing more will be delivered.
  virtual void Unsubscribe() = 0;
  virtual base::Channel<base::Error>& err() = 0;
  virtual const base::Ctx& ended() const = 0;
};
using LogSubscription = Subscription;

// What a log subscription does with each log, on the subscription's one thread: hands it
// on under `ctx`, which is done once the caller unsubscribes. True goes on; false ends the
// subscription quietly (the receiver is gone or the caller stopped); an error ends it with
// that error. Contract watches decode here, so a watch costs one thread, not two.
using LogHandler = std::function<base::Result<bool>(const base::Ctx& ctx, Log log)>;

// What bound contracts need of a chain: calls, transactions and logs.
class ContractBackend {
 public:
  virtual ~ContractBackend() = default;
  // Caller.
  virtual base::Result<Bytes> CodeAt(const base::Ctx& ctx, const Address& account, const BlockRef& block) = 0;
  virtual base::Result<Bytes> CallContract(const base::Ctx& ctx, const CallMsg& msg, const BlockRef& block) = 0;
  // Transactor.
  virtual base::Result<Header> HeaderByNumber(const base::Ctx& ctx, const BlockRef& block) = 0;
  virtual base::Result<Bytes> PendingCodeAt(const base::Ctx& ctx, const Address& account) = 0;
  virtual base::Result<std::uint64_t> PendingNonceAt(const base::Ctx& ctx, const Address& account) = 0;
  virtual base::Result<U256> SuggestGasPrice(const base::Ctx& ctx) = 0;
  virtual base::Result<U256> SuggestGasTipCap(const base::Ctx& ctx) = 0;
  virtual base::Result<std::uint64_t> EstimateGas(const base::Ctx& ctx, const CallMsg& msg) = 0;
  virtual base::Status SendTransaction(const base::Ctx& ctx, const Transaction& signed_tx) = 0;
  // Filterer.
  virtual base::Result<std::vector<Log>> FilterLogs(const base::Ctx& ctx, const FilterQuery& query) = 0;
  virtual base::Result<std::shared_ptr<LogSubscription>> SubscribeLogs(const base::Ctx& ctx, const FilterQuery& query,
                                                                      LogHandler handler) = 0;
  // The logs into `sink`, in order; a sink that is not drained holds back the stream.
  base::Result<std::shared_ptr<LogSubscription>> SubscribeFilterLogs(const base::Ctx& ctx, const FilterQuery& query,
                                                                     std::shared_ptr<base::Channel<Log>> sink);
};

class Client final : public ContractBackend {
 public:
  explicit Client(std::shared_ptr<RpcClient> rpc) : rpc_(std::move(rpc)) {}
  // Dials `url` (http, https, ws or wss).
  static base::Result<std::shared_ptr<Client>> Dial(const base::Ctx& ctx, std::string_view url);

  const std::shared_ptr<RpcClient>& rpc() const { return rpc_; }

  base::Result<U256> ChainID(const base::Ctx& ctx);
  base::Result<std::uint64_t> BlockNumber(const base::Ctx& ctx);
  base::Result<Header> HeaderByNumber(const base::Ctx& ctx, const BlockRef& block) override;
  base::Result<U256> BalanceAt(const base::Ctx& ctx, const Address& account, const BlockRef& block);
  base::Result<Bytes> CodeAt(const base::Ctx& ctx, const Address& account, const BlockRef& block) override;
  base::Result<Bytes> PendingCodeAt(const base::Ctx& ctx, const Address& account) override;
  base::Result<std::uint64_t> NonceAt(const base::Ctx& ctx, const Address& account, const BlockRef& block);
  base::Result<std::uint64_t> PendingNonceAt(const base::Ctx& ctx, const Address& account) override;
  base::Result<Hash> StorageAt(const base::Ctx& ctx, const Address& account, const Hash& slot, const BlockRef& block);

  // At a block number, a tag ("pending" included) or a block hash.
  base::Result<Bytes> CallContract(const base::Ctx& ctx, const CallMsg& msg, const BlockRef& block) override;
  base::Result<Bytes> CallContractWithOverrides(const base::Ctx& ctx, const CallMsg& msg, const BlockRef& block,
                                                const StateOverride& overrides);

  base::Result<std::uint64_t> EstimateGas(const base::Ctx& ctx, const CallMsg& msg) override;
  base::Result<U256> SuggestGasPrice(const base::Ctx& ctx) override;
  base::Result<U256> SuggestGasTipCap(const base::Ctx& ctx) override;

  base::Result<std::vector<Log>> FilterLogs(const base::Ctx& ctx, const FilterQuery& query) override;
  // Needs a WebSocket connection; over HTTP fails with kErrNotificationsUnsupported.
  base::Result<std::shared_ptr<LogSubscription>> SubscribeLogs(const base::Ctx& ctx, const FilterQuery& query,
                                                              LogHandler handler) override;

  // The node's JSON of a transaction, as readers and the transaction analyzer take it.
  base::Result<base::Json> TransactionByHash(const base::Ctx& ctx, const Hash& hash);
  base::Result<Receipt> TransactionReceipt(const base::Ctx& ctx, const Hash& hash);
  base::Status SendTransaction(const base::Ctx& ctx, const Transaction& signed_tx) override;
  base::Result<Hash> SendRawTransaction(const base::Ctx& ctx, ByteView raw);

 private:
  std::shared_ptr<RpcClient> rpc_;
};

// Polls the receipt of `hash` every `interval` until the transaction is mined or the
// context ends.
base::Result<Receipt> WaitMined(const base::Ctx& ctx, Client& client, const Hash& hash,
                                base::Duration interval = std::chrono::seconds(1));

// JSON forms the client reads and writes; exposed for fakes and other readers.
base::Result<Log> LogFromJson(const base::Json& j);
base::Json LogToJson(const Log& log);
base::Result<Header> HeaderFromJson(const base::Json& j);
base::Result<Receipt> ReceiptFromJson(const base::Json& j);
base::Json CallMsgToJson(const CallMsg& msg);
base::Json FilterQueryToJson(const FilterQuery& q);

}  // namespace pelto::eth
