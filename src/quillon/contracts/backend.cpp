/*
 * Serves the contract-binding interface from a multi-node reader. Depending on the operation, a
 * call goes to the reader's own read methods, to the client FirstClient finds, or to the reader's
 * Client(). The reader takes addresses as text and some prices as gwei in a double, so the methods
 * here translate between those and the binding's typed wei values. Errors from the reader or a
 * client are handed back to the caller.
 */
#include "quillon/contracts/backend.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "eth/address.h"

namespace pelto::quillon::contracts {
namespace {

// A missing sender becomes the zero address, while a missing recipient stays empty text for the
// reader to interpret.
std::string FromText(const eth::CallMsg& msg) { return eth::ChecksumHex(msg.from.value_or(eth::Address{})); }
std::string ToText(const eth::CallMsg& msg) { return msg.to ? eth::ChecksumHex(*msg.to) : std::string(); }

}  // namespace

// Walks the nodes in the map's order and runs afresh on each call. Nothing is remembered, so a
// different node may serve the next call if an earlier one stops or starts yielding a client.
base::Result<std::shared_ptr<eth::Client>> QuillonBackend::FirstClient() const {
  for (const auto& [name, node] : reader_->GetNodes()) {
    if (!node) continue;
    // Two checks are needed: the result may be an error, or it may succeed and still hold a null
    // pointer.
    if (auto client = node->EthClient(); client && *client) return *client;
  }
  return base::Fail(kErrNoNodes);
}

base::Result<eth::Bytes> QuillonBackend::CodeAt(const base::Ctx&, const eth::Address& account, const eth::BlockRef&) {
  return reader_->GetCode(eth::ChecksumHex(account));
}

base::Result<eth::Bytes> QuillonBackend::CallContract(const base::Ctx&, const eth::CallMsg& msg, const eth::BlockRef&) {
  return reader_->EthCall(FromText(msg), ToText(msg), msg.data);
}

base::Result<eth::Header> QuillonBackend::HeaderByNumber(const base::Ctx& ctx, const eth::BlockRef& block) {
  auto client = FirstClient();
  if (!client) return base::Fail(client.error());
  return (*client)->HeaderByNumber(ctx, block);
}

base::Result<eth::Bytes> QuillonBackend::PendingCodeAt(const base::Ctx& ctx, const eth::Address& account) {
  // Pending code is read exactly as current code is; CodeAt ignores the block passed here.
  return CodeAt(ctx, account, eth::BlockRef::Latest());
}

base::Result<std::uint64_t> QuillonBackend::PendingNonceAt(const base::Ctx& ctx, const eth::Address& account) {
  // The node that sends is the node that counts: a lagging node's nonce would be one
  // already used, and the transaction would fail or replace a pending one.
  auto client = reader_->Client();
  if (!client) return base::Fail(kErrNoNonceClient);
  return client->PendingNonceAt(ctx, account);
}

base::Result<eth::U256> QuillonBackend::SuggestGasPrice(const base::Ctx&) {
  auto wei = reader_->GetGasPriceWeiSuggestion();
  if (!wei) return base::Fail(wei.error());
  // This suggestion is already in wei, so only its type changes, unlike the tip cap below, which
  // arrives in gwei.
  return eth::ToU256(*wei);
}

base::Result<eth::U256> QuillonBackend::SuggestGasTipCap(const base::Ctx&) {
  auto gwei = reader_->GetSuggestedGasTipCap();
  if (!gwei) return base::Fail(gwei.error());
  // Fractions of a wei are dropped: 1.5 gwei gives 1,500,000,000.
  const double wei = std::trunc(*gwei * 1e9);
  // A value outside the signed 64-bit range has no defined conversion.
  if (!(wei >= 0 && wei < 9223372036854775808.0)) {
    // NaN ends up here as well: its comparisons are false, and the condition negates them.
    return base::Fail(fmt::format("suggested gas tip cap out of range: {} gwei", *gwei));
  }
  return eth::U256(static_cast<std::int64_t>(wei));
}

base::Result<std::uint64_t> QuillonBackend::EstimateGas(const base::Ctx&, const eth::CallMsg& msg) {
  // Stays 0 when the message names no gas price.
  double gwei = 0;
  if (msg.gas_price) {
    // The low 64 bits with their sign, as a signed 64-bit integer.
    const auto low = static_cast<std::uint64_t>(*msg.gas_price & eth::U256(std::numeric_limits<std::uint64_t>::max()));
    // Wei to gwei for the reader: 2,000,000,000 becomes 2.0.
    gwei = static_cast<double>(static_cast<std::int64_t>(low)) / 1e9;
  }
  const eth::BigInt value = msg.value ? eth::BigInt(*msg.value) : eth::BigInt(0);
  return reader_->EstimateExactGas(FromText(msg), ToText(msg), gwei, value, msg.data);
}

base::Status QuillonBackend::SendTransaction(const base::Ctx& ctx, const eth::Transaction& signed_tx) {
  auto client = reader_->Client();
  if (!client) return base::Fail(kErrNoSendClient);
  return client->SendTransaction(ctx, signed_tx);
}

base::Result<std::vector<eth::Log>> QuillonBackend::FilterLogs(const base::Ctx& ctx, const eth::FilterQuery& query) {
  auto client = FirstClient();
  if (!client) return base::Fail(client.error());
  return (*client)->FilterLogs(ctx, query);
}

base::Result<std::shared_ptr<eth::LogSubscription>> QuillonBackend::SubscribeLogs(const base::Ctx& ctx,
                                                                                 const eth::FilterQuery& query,
                                                                                 eth::LogHandler handler) {
  auto client = FirstClient();
  if (!client) return base::Fail(client.error());
  // The handler is moved into this one client, so it could not be offered to another node after a
  // failure.
  return (*client)->SubscribeLogs(ctx, query, std::move(handler));
}

}  // namespace pelto::quillon::contracts
