// QuillonBackend: the contract-binding backend over a multi-node reader, so that the
// generated bindings read through every node of a network at once while transactions,
// log queries and subscriptions go through one node.
//
//   auto backend = std::make_shared<contracts::QuillonBackend>(reader);
//   auto token = generate::abi::peltotoken::NewPeltoToken(address, backend);
//
// Calls, code reads, estimates and fee suggestions are the reader's fanned-out reads
// (they read the latest state and ignore the context and the block they are given).
// HeaderByNumber, FilterLogs and SubscribeFilterLogs go to the first node by name whose
// client can be had; that node's answer is final, success or error, and no other node is
// tried after it ("no nodes available in EthReader" when none yields a client).
// SendTransaction and PendingNonceAt both go to the reader's Client(), so a transaction
// carries the nonce of the node that sends it and never one a lagging node reported.
//
// Holds no state of its own: as safe for concurrent use as the reader and its nodes.
#pragma once

#include <memory>

#include "base/error.h"
#include "eth/client.h"
#include "quillon/util/reader/reader.h"

namespace pelto::quillon::contracts {

// No node of the reader yields a client for an operation that needs one node.
inline constexpr base::Sentinel kErrNoNodes{"no nodes available in EthReader"};
// The reader has no client to send through.
inline constexpr base::Sentinel kErrNoSendClient{"no ethclient available in EthReader to send transaction"};
// The reader has no client to ask for the sender's pending nonce.
inline constexpr base::Sentinel kErrNoNonceClient{"no ethclient available in EthReader to read the pending nonce"};

class QuillonBackend final : public eth::ContractBackend {
 public:
  // `reader` must not be null.
  explicit QuillonBackend(std::shared_ptr<const util::reader::EthReader> reader) : reader_(std::move(reader)) {}

  const util::reader::EthReader& Reader() const { return *reader_; }

  base::Result<eth::Bytes> CodeAt(const base::Ctx& ctx, const eth::Address& account, const eth::BlockRef& block) override;
  base::Result<eth::Bytes> CallContract(const base::Ctx& ctx, const eth::CallMsg& msg, const eth::BlockRef& block) override;
  base::Result<eth::Header> HeaderByNumber(const base::Ctx& ctx, const eth::BlockRef& block) override;
  base::Result<eth::Bytes> PendingCodeAt(const base::Ctx& ctx, const eth::Address& account) override;
  base::Result<std::uint64_t> PendingNonceAt(const base::Ctx& ctx, const eth::Address& account) override;
  base::Result<eth::U256> SuggestGasPrice(const base::Ctx& ctx) override;
  base::Result<eth::U256> SuggestGasTipCap(const base::Ctx& ctx) override;
  base::Result<std::uint64_t> EstimateGas(const base::Ctx& ctx, const eth::CallMsg& msg) override;
  base::Status SendTransaction(const base::Ctx& ctx, const eth::Transaction& signed_tx) override;
  base::Result<std::vector<eth::Log>> FilterLogs(const base::Ctx& ctx, const eth::FilterQuery& query) override;
  base::Result<std::shared_ptr<eth::LogSubscription>> SubscribeLogs(const base::Ctx& ctx, const eth::FilterQuery& query,
                                                                    eth::LogHandler handler) override;
  // The same as SubscribeFilterLogs.
  base::Result<std::shared_ptr<eth::LogSubscription>> WatchLogs(const base::Ctx& ctx, const eth::FilterQuery& query,
                                                                std::shared_ptr<base::Channel<eth::Log>> sink) {
    return SubscribeFilterLogs(ctx, query, std::move(sink));
  }

 private:
  // The client of the first node by name that yields one; kErrNoNodes when none does.
  base::Result<std::shared_ptr<eth::Client>> FirstClient() const;

  const std::shared_ptr<const util::reader::EthReader> reader_;
};

}  // namespace pelto::quillon::contracts
