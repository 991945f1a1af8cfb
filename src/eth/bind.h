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
#include <thread>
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

namespace bind_detail {

// The task of a watch: decoded events of a log subscription to the caller's sink.
template <typename E>
class EventWatch final : public Subscription {
 public:
  using Parser = std::function<base::Result<E>(const Log&)>;

  EventWatch(std::shared_ptr<Subscription> logs_sub, std::shared_ptr<base::Channel<Log>> logs,
             std::shared_ptr<base::Channel<E>> sink, Parser parse)
      : logs_sub_(std::move(logs_sub)), logs_(std::move(logs)), sink_(std::move(sink)), parse_(std::move(parse)) {
    auto [stop_ctx, stop] = base::WithCancel(base::Ctx::Background());
    stop_ctx_ = stop_ctx;
    stop_ = stop;
    // Woken by whichever comes first: the caller's unsubscribe or the end of the logs.
    auto [wake_ctx, wake] = base::WithCancel(base::Ctx::Background());
    wake_ctx_ = wake_ctx;
    on_stop_ = stop_ctx_.OnCancel(wake);
    on_logs_end_ = logs_sub_->ended().OnCancel(wake);
    auto [ended, end] = base::WithCancel(base::Ctx::Background());
    ended_ = ended;
    end_ = end;
    thread_ = std::thread([this] { Run(); });
  }
  ~EventWatch() override { Unsubscribe(); }

  void Unsubscribe() override {
    stop_();
    std::lock_guard lock(join_mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  base::Channel<base::Error>& err() override { return err_; }
  const base::Ctx& ended() const override { return ended_; }

 private:
  void Run() {
    std::optional<base::Error> why = Loop();
    on_stop_.Reset();
    on_logs_end_.Reset();
    logs_sub_->Unsubscribe();
    end_();
    if (why) err_.TrySend(std::move(*why));
    err_.Close();
  }

  // The error that ended the watch; none after an unsubscribe.
  std::optional<base::Error> Loop() {
    while (true) {
      auto next = logs_->Receive(wake_ctx_);
      if (!next || !*next) return WhyWoken();
      auto event = parse_(**next);
      if (!event) return event.error();
      if (!sink_->Send(wake_ctx_, std::move(*event))) return WhyWoken();
    }
  }

  std::optional<base::Error> WhyWoken() {
    if (stop_ctx_.done()) return std::nullopt;
    if (auto e = logs_sub_->err().TryReceive()) return *e;
    return std::nullopt;
  }

  std::shared_ptr<Subscription> logs_sub_;
  std::shared_ptr<base::Channel<Log>> logs_;
  std::shared_ptr<base::Channel<E>> sink_;
  Parser parse_;
  base::Ctx stop_ctx_ = base::Ctx::Background();
  base::CancelFunc stop_;
  base::Ctx wake_ctx_ = base::Ctx::Background();
  base::CancelRegistration on_stop_;
  base::CancelRegistration on_logs_end_;
  base::Ctx ended_ = base::Ctx::Background();
  base::CancelFunc end_;
  base::Channel<base::Error> err_{1};
  std::mutex join_mu_;
  std::thread thread_;  // guarded by join_mu_ once started
};

}  // namespace bind_detail

// Queue between the log subscription and a watch's task.
inline constexpr std::size_t kWatchLogQueue = 128;

// Subscribes to `event` and feeds each decoded event to `sink`. Records are never dropped:
// a sink that is not drained holds back the stream. After the start, failures reach the
// caller only through the subscription's err().
template <typename E>
base::Result<std::shared_ptr<Subscription>> WatchEvents(const BoundContract& contract, const WatchOpts* opts,
                                                        std::string_view event,
                                                        const std::vector<std::vector<AbiValue>>& indexed,
                                                        std::shared_ptr<base::Channel<E>> sink,
                                                        std::function<base::Result<E>(const Log&)> parse) {
  auto logs = std::make_shared<base::Channel<Log>>(kWatchLogQueue);
  PELTO_ASSIGN_OR_RETURN(std::shared_ptr<Subscription> sub, contract.WatchLogs(opts, event, indexed, logs));
  return std::shared_ptr<Subscription>(
      std::make_shared<bind_detail::EventWatch<E>>(std::move(sub), std::move(logs), std::move(sink), std::move(parse)));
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
