// One EVM JSON-RPC node: EthereumNode, the interface the multi-node reader fans out over,
// and OneNodeReader, its implementation over the toolkit's client.
//
// Arguments are the system's plain ones: addresses, hashes, slots and topics as hex text
// (optional "0x"; a longer value keeps its last 20 or 32 bytes, a shorter one is padded on
// the left, the empty text is the zero value), block numbers as signed integers, gas
// prices in gwei. Text holding a character that is no hex digit fails before any request
// with "invalid hex value: %q", so a typo never reads the zero address.
//
// Every request runs under a fresh deadline (4 s unless the options say otherwise) that
// the caller's context does not shorten; a node that does not answer in time yields
// "context deadline exceeded". No operation retries.
//
// Each operation exists twice: the asynchronous form (`...Async`), which implementations
// provide and which hands its result to `done` exactly once, on a transport thread or
// before it returns, and must not block there; and the blocking form of the same name
// without the suffix, which waits for it. The asynchronous form also takes `stop`: when it
// ends, the request ends at once with its error (the multi-node reader stops the losers of
// a fan-out so); the node's own deadline applies either way. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "eth/abi.h"
#include "eth/bytes.h"
#include "eth/client.h"
#include "quillon/common/tx.h"

namespace pelto::quillon::util::reader {

using eth::BigInt;
using eth::Bytes;

template <typename T>
using Done = std::function<void(base::Result<T>)>;

// How long a node has for one request.
inline constexpr base::Duration kNodeRequestTimeout = std::chrono::seconds(4);

// A transaction as a node reports it, and whether it is still waiting for a block. A node
// that knows no such transaction fails with eth::kErrNotFound; `tx` is absent only from a
// node that answered neither with a transaction nor with an error.
struct TxByHash {
  std::optional<common::Transaction> tx{};
  bool is_pending = false;
};

// The address, hash (transaction, slot, topic) conversions of every operation.
base::Result<eth::Address> AddressArg(std::string_view text);
base::Result<eth::Hash> HashArg(std::string_view text);

class EthereumNode {
 public:
  virtual ~EthereumNode() = default;

  virtual const std::string& NodeName() const = 0;
  virtual const std::string& NodeURL() const = 0;
  // The node's typed client, connecting first when needed; the wait ends with `ctx`.
  virtual base::Result<std::shared_ptr<eth::Client>> EthClient(const base::Ctx& ctx) = 0;
  // The same, waiting as long as connecting takes.
  base::Result<std::shared_ptr<eth::Client>> EthClient();

  // The low 64 bits of the latest block number.
  virtual void CurrentBlockAsync(const base::Ctx& stop, Done<std::uint64_t> done) = 0;
  // An empty `to` estimates a contract creation; `block` absent reads "latest", -1
  // "pending".
  virtual void EstimateGasAsync(const base::Ctx& stop, std::string_view from, std::string_view to, double gas_price_gwei,
                                std::optional<BigInt> value, Bytes data, std::optional<BigInt> block,
                                Done<std::uint64_t> done) = 0;
  // Always at "pending"; an empty `to` calls the zero address.
  virtual void EthCallAsync(const base::Ctx& stop, std::string_view from, std::string_view to, Bytes data,
                            std::optional<eth::StateOverride> overrides, Done<Bytes> done) = 0;
  virtual void GetBalanceAsync(const base::Ctx& stop, std::string_view address, Done<BigInt> done) = 0;
  virtual void GetCodeAsync(const base::Ctx& stop, std::string_view address, Done<Bytes> done) = 0;
  virtual void GetGasPriceSuggestionAsync(const base::Ctx& stop, Done<BigInt> done) = 0;
  // from: 0 or more a block number, -1 "pending", -2 "latest", -3 "finalized", -4 "safe",
  // -5 "earliest"; to: 0 or more a block number, else "latest". The one topic fills the
  // first position.
  virtual void GetLogsAsync(const base::Ctx& stop, std::int64_t from, std::int64_t to, std::vector<std::string> addresses,
                            std::string_view topic, Done<std::vector<eth::Log>> done) = 0;
  virtual void GetMinedNonceAsync(const base::Ctx& stop, std::string_view address, Done<std::uint64_t> done) = 0;
  virtual void GetPendingNonceAsync(const base::Ctx& stop, std::string_view address, Done<std::uint64_t> done) = 0;
  // 0 or more: that block; negative: "latest".
  virtual void HeaderByNumberAsync(const base::Ctx& stop, std::int64_t number, Done<eth::Header> done) = 0;
  // Above 0: that block; else "latest". A packing error is returned before any request.
  virtual void ReadContractToBytesAsync(const base::Ctx& stop, std::int64_t block, std::string_view from, std::string_view contract,
                                        const eth::Abi& abi, std::string_view method,
                                        std::vector<eth::AbiValue> args, Done<Bytes> done) = 0;
  // Above 0: that block; else "latest".
  virtual void StorageAtAsync(const base::Ctx& stop, std::int64_t block, std::string_view contract, std::string_view slot,
                              Done<Bytes> done) = 0;
  virtual void SuggestedGasPriceAsync(const base::Ctx& stop, Done<BigInt> done) = 0;
  virtual void SuggestedGasTipCapAsync(const base::Ctx& stop, Done<BigInt> done) = 0;
  // An unknown hash fails with eth::kErrNotFound; a transaction without "r" with
  // kErrTxWithoutSignature.
  virtual void TransactionByHashAsync(const base::Ctx& stop, std::string_view hash, Done<TxByHash> done) = 0;
  virtual void TransactionReceiptAsync(const base::Ctx& stop, std::string_view hash, Done<eth::Receipt> done) = 0;

  // The blocking forms.
  base::Result<std::uint64_t> CurrentBlock();
  base::Result<std::uint64_t> EstimateGas(std::string_view from, std::string_view to, double gas_price_gwei,
                                          std::optional<BigInt> value, Bytes data, std::optional<BigInt> block);
  base::Result<Bytes> EthCall(std::string_view from, std::string_view to, Bytes data,
                              std::optional<eth::StateOverride> overrides = std::nullopt);
  base::Result<BigInt> GetBalance(std::string_view address);
  base::Result<Bytes> GetCode(std::string_view address);
  base::Result<BigInt> GetGasPriceSuggestion();
  base::Result<std::vector<eth::Log>> GetLogs(std::int64_t from, std::int64_t to, std::vector<std::string> addresses,
                                              std::string_view topic);
  base::Result<std::uint64_t> GetMinedNonce(std::string_view address);
  base::Result<std::uint64_t> GetPendingNonce(std::string_view address);
  base::Result<eth::Header> HeaderByNumber(std::int64_t number);
  base::Result<Bytes> ReadContractToBytes(std::int64_t block, std::string_view from, std::string_view contract,
                                          const eth::Abi& abi, std::string_view method,
                                          std::vector<eth::AbiValue> args);
  base::Result<Bytes> StorageAt(std::int64_t block, std::string_view contract, std::string_view slot);
  base::Result<BigInt> SuggestedGasPrice();
  base::Result<BigInt> SuggestedGasTipCap();
  base::Result<TxByHash> TransactionByHash(std::string_view hash);
  base::Result<eth::Receipt> TransactionReceipt(std::string_view hash);
};

inline constexpr base::Sentinel kErrTxWithoutSignature{"server returned transaction without signature"};

struct NodeOptions {
  // The deadline of each request.
  base::Duration timeout = kNodeRequestTimeout;
};

// Connects on the first operation that needs the node: over http(s) that only builds the
// client; over ws(s) it dials. A failed connection ("couldn't connect to %s: %w") is not
// remembered: the next operation tries again. Once connected, the clients stay for the
// reader's lifetime. Only EthCall and TransactionByHash count the connection inside their
// deadline; the other operations connect without a time limit.
//
// Requests over a connection are asynchronous transfers: a request in flight holds no
// thread. Dialing a WebSocket node is the exception: one dial at a time runs on a
// short-lived thread of its own, and the operations that come meanwhile wait for its
// outcome (a failure reaches all of them) without holding threads. An operation waits for
// the dial only while its context (`stop`, and its deadline where that covers connecting)
// lives; once it ends, the operation fails with "couldn't connect to %s: " and the
// context's error, on the thread that ended it, and a dial nobody waits for any more is
// ended.
class OneNodeReader : public EthereumNode {
 public:
  OneNodeReader(std::string node_name, std::string node_url, NodeOptions options = {});
  ~OneNodeReader() override;

  const std::string& NodeName() const override { return node_name_; }
  const std::string& NodeURL() const override { return node_url_; }
  using EthereumNode::EthClient;
  base::Result<std::shared_ptr<eth::Client>> EthClient(const base::Ctx& ctx) override;
  // The same client, by the toolkit's other names: the JSON-RPC client under it, and the
  // client that takes state overrides (the typed client does both).
  base::Result<std::shared_ptr<eth::RpcClient>> Client();
  base::Result<std::shared_ptr<eth::Client>> ExtendedClient();

  void CurrentBlockAsync(const base::Ctx& stop, Done<std::uint64_t> done) override;
  void EstimateGasAsync(const base::Ctx& stop, std::string_view from, std::string_view to, double gas_price_gwei,
                        std::optional<BigInt> value, Bytes data, std::optional<BigInt> block,
                        Done<std::uint64_t> done) override;
  void EthCallAsync(const base::Ctx& stop, std::string_view from, std::string_view to, Bytes data,
                    std::optional<eth::StateOverride> overrides, Done<Bytes> done) override;
  void GetBalanceAsync(const base::Ctx& stop, std::string_view address, Done<BigInt> done) override;
  void GetCodeAsync(const base::Ctx& stop, std::string_view address, Done<Bytes> done) override;
  void GetGasPriceSuggestionAsync(const base::Ctx& stop, Done<BigInt> done) override;
  void GetLogsAsync(const base::Ctx& stop, std::int64_t from, std::int64_t to, std::vector<std::string> addresses, std::string_view topic,
                    Done<std::vector<eth::Log>> done) override;
  void GetMinedNonceAsync(const base::Ctx& stop, std::string_view address, Done<std::uint64_t> done) override;
  void GetPendingNonceAsync(const base::Ctx& stop, std::string_view address, Done<std::uint64_t> done) override;
  void HeaderByNumberAsync(const base::Ctx& stop, std::int64_t number, Done<eth::Header> done) override;
  void ReadContractToBytesAsync(const base::Ctx& stop, std::int64_t block, std::string_view from, std::string_view contract,
                                const eth::Abi& abi, std::string_view method, std::vector<eth::AbiValue> args,
                                Done<Bytes> done) override;
  void StorageAtAsync(const base::Ctx& stop, std::int64_t block, std::string_view contract, std::string_view slot,
                      Done<Bytes> done) override;
  void SuggestedGasPriceAsync(const base::Ctx& stop, Done<BigInt> done) override;
  void SuggestedGasTipCapAsync(const base::Ctx& stop, Done<BigInt> done) override;
  void TransactionByHashAsync(const base::Ctx& stop, std::string_view hash, Done<TxByHash> done) override;
  void TransactionReceiptAsync(const base::Ctx& stop, std::string_view hash, Done<eth::Receipt> done) override;

 // The connection state, shared with dials and requests that outlive a call (node.cpp).
  struct Shared;

 private:
  // Sends one request; `decode` turns the node's "result" into the value.
  template <typename T>
  void Send(const base::Ctx& stop, bool deadline_covers_connect, std::string method, base::Json params,
            std::function<base::Result<T>(const base::Json&)> decode, Done<T> done);

  const std::string node_name_;
  const std::string node_url_;
  std::shared_ptr<Shared> shared_;  // the connection; shared with dials still under way
};

}  // namespace pelto::quillon::util::reader
