// Bound contracts: an address, a parsed ABI and a backend, with calls, transactions and
// logs by ABI name. Generated bindings are thin typed layers over this.
//
// A BoundContract does not change after construction and may be used from any thread. An
// EventIterator belongs to the one thread that drains it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/ctx.h"
#include "eth/abi.h"
#include "eth/client.h"
#include "eth/keys.h"
#include "eth/transaction.h"

namespace pelto::eth {

// A read-only call found no code at the address (instead of a misleading zero answer).
inline constexpr base::Sentinel kErrNoCode{"no contract code at given address"};
// The keyed transactor was asked to sign for another account.
inline constexpr base::Sentinel kErrNotAuthorized{"not authorized to sign this account"};
inline constexpr base::Sentinel kErrNoSigner{"no signer to authorize the transaction with"};

// Options of a read-only call. Absent options, or no block, mean the latest block, no
// sender and no deadline.
struct CallOpts {
  bool pending = false;
  std::optional<Address> from{};
  std::optional<std::uint64_t> block_number{};
  std::optional<Hash> block_hash{};
  base::Ctx ctx = base::Ctx::Background();
};

// Signs `tx` for `from`: the transaction options' signing function.
using SignerFn = std::function<base::Result<Transaction>(const Address& from, const Transaction& tx)>;

// Options of a transaction; what they leave open is filled from the backend.
struct TransactOpts {
  Address from{};
  SignerFn signer{};
  std::optional<std::uint64_t> nonce{};  // absent: the sender's pending nonce
  U256 value{};
  std::optional<U256> gas_price{};    // set: a legacy transaction at this price
  std::optional<U256> gas_fee_cap{};  // absent: tip + 2 x base fee
  std::optional<U256> gas_tip_cap{};  // absent: the backend's suggestion
  std::uint64_t gas_limit = 0;        // 0: the backend's estimate
  AccessList access_list{};
  base::Ctx ctx = base::Ctx::Background();
  bool no_send = false;  // sign only
};

struct FilterOpts {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end{};  // absent: the latest block
  base::Ctx ctx = base::Ctx::Background();
};

struct WatchOpts {
  std::optional<std::uint64_t> start{};  // absent: only new logs
  base::Ctx ctx = base::Ctx::Background();
};

// Options for `key` on chain `chain_id`: the sender is the key's address, and the signing
// function signs with it and refuses any other sender with kErrNotAuthorized.
TransactOpts NewKeyedTransactor(const PrivateKey& key, const U256& chain_id);

// Logs of one past-log query, in the order the node gave them.
struct LogFeed {
  std::vector<Log> logs{};
};

class BoundContract {
 public:
  BoundContract(const Address& address, std::shared_ptr<const Abi> abi, std::shared_ptr<ContractBackend> backend)
      : address_(address), abi_(std::move(abi)), backend_(std::move(backend)) {}

  const Address& address() const { return address_; }
  const Abi& abi() const { return *abi_; }
  ContractBackend& backend() const { return *backend_; }

  // Packs the call, runs it and decodes the outputs. Empty return data from an address
  // without code fails with kErrNoCode.
  base::Result<std::vector<AbiValue>> Call(const CallOpts* opts, std::string_view method,
                                           std::span<const AbiValue> args) const;
  // The same, leaving the return data undecoded.
  base::Result<Bytes> CallRaw(const CallOpts* opts, std::string_view method, std::span<const AbiValue> args) const;

  // Packs the call, fills nonce, fees and gas where the options leave them open, signs,
  // and sends unless no_send is set. Gives the signed transaction.
  base::Result<Transaction> Transact(const TransactOpts& opts, std::string_view method,
                                     std::span<const AbiValue> args) const;
  base::Result<Transaction> RawTransact(const TransactOpts& opts, Bytes data) const;

  // Topic rules for `event`: its id first, then one list of alternatives per indexed
  // input (an empty list leaves the position open).
  base::Result<std::vector<std::vector<Hash>>> TopicRules(std::string_view event,
                                                          const std::vector<std::vector<AbiValue>>& indexed) const;

  base::Result<LogFeed> FilterLogs(const FilterOpts* opts, std::string_view event,
                                   const std::vector<std::vector<AbiValue>>& indexed) const;
  base::Result<std::shared_ptr<Subscription>> WatchLogs(const WatchOpts* opts, std::string_view event,
                                                        const std::vector<std::vector<AbiValue>>& indexed,
                                                        std::shared_ptr<base::Channel<Log>> sink) const;
  // The same, each log to `handler` on the subscription's thread (see LogHandler).
  base::Result<std::shared_ptr<Subscription>> WatchLogs(const WatchOpts* opts, std::string_view event,
                                                        const std::vector<std::vector<AbiValue>>& indexed,
                                                        LogHandler handler) const;

  // The event's inputs decoded from one log, in ABI order.
  base::Result<std::vector<AbiValue>> UnpackLog(std::string_view event, const Log& log) const;

 private:
  Address address_;
  std::shared_ptr<const Abi> abi_;
  std::shared_ptr<ContractBackend> backend_;
};

// Iterates the decoded events of one past-log query.
template <typename E>
class EventIterator {
 public:
  using Parser = std::function<base::Result<E>(const Log&)>;

  EventIterator(std::string event_name, LogFeed feed, Parser parse)
      : event_name_(std::move(event_name)), logs_(std::move(feed.logs)), parse_(std::move(parse)) {}

  // Advances to the next event; false at the end or after a failure (see Error).
  bool Next() {
    if (fail_ || next_ >= logs_.size()) {
      done_ = true;
      return false;
    }
    auto parsed = parse_(logs_[next_++]);
    if (!parsed) {
      fail_ = parsed.error();
      return false;
    }
    event_ = std::move(*parsed);
    return true;
  }
  // The current event, after a Next that gave true.
  const E& Event() const { return event_; }
  // The error that stopped iteration, if any.
  const std::optional<base::Error>& Error() const { return fail_; }
  // Ends the feed; never fails.
  base::Status Close() {
    done_ = true;
    next_ = logs_.size();
    return base::Ok();
  }
  const std::string& event_name() const { return event_name_; }

 private:
  std::string event_name_;
  std::vector<Log> logs_;
  std::size_t next_ = 0;
  Parser parse_;
  E event_{};
  bool done_ = false;
  std::optional<base::Error> fail_;
};

// Subscribes to `event` and feeds each decoded event to `sink`. Records are never dropped:
// a sink that is not drained holds back the stream. Events are decoded on the log
// subscription's own thread (the watch's one thread). After the start, failures reach the
// caller only through the subscription's err(); a log that does not decode ends the watch
// with the decoding error.
template <typename E>
base::Result<std::shared_ptr<Subscription>> WatchEvents(const BoundContract& contract, const WatchOpts* opts,
                                                        std::string_view event,
                                                        const std::vector<std::vector<AbiValue>>& indexed,
                                                        std::shared_ptr<base::Channel<E>> sink,
                                                        std::function<base::Result<E>(const Log&)> parse) {
  return contract.WatchLogs(opts, event, indexed,
                            [sink = std::move(sink), parse = std::move(parse)](const base::Ctx& ctx,
                                                                                Log log) -> base::Result<bool> {
                              PELTO_ASSIGN_OR_RETURN(E decoded, parse(log));
                              return sink->Send(ctx, std::move(decoded)).has_value();
                            });
}

// Topic-rule values from a typed list.
template <typename T>
std::vector<AbiValue> RuleValues(const std::vector<T>& values) {
  std::vector<AbiValue> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(ToAbi(v));
  return out;
}

}  // namespace pelto::eth
