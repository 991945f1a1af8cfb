/*
 * Reads an Ethereum node over JSON-RPC, in blocking and callback form. The blocking reads of
 * EthereumNode start the matching Async method and wait for its callback; OneNodeReader implements
 * those methods for one URL. Arguments are checked and encoded first, so a malformed one fails
 * without touching the network. Send then obtains the client, connecting on first use, issues the
 * request under a deadline and decodes the reply. The connection state sits in Shared behind one
 * mutex, which is released before any callback runs, and shared pointers let a running dial
 * outlive the reader.
 */
#include "quillon/util/reader/node.h"

#include <future>
#include <map>

#include "base/ctx.h"
#include "base/task.h"
#include "base/text.h"
#include "base/utf8.h"
#include "eth/address.h"
#include "quillon/common/convert.h"

namespace pelto::quillon::util::reader {
namespace {

using base::Fail;
using base::Json;
using base::Result;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts digits with or without a "0x" or "0X" prefix and does not look at their number: "0x" and
// an empty text pass, "0xzz" fails. The error quotes the whole text, prefix included.
base::Status CheckHex(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  for (char c : digits) {
    if (!IsHexDigit(c)) return Fail(fmt::format("invalid hex value: {}", base::QuoteText(text)));
  }
  return base::Ok();
}

std::string Lower(const eth::Address& a) { return a.Hex(); }

// A block argument as a JSON-RPC block parameter: a number, or one of the negative tags.
Result<Json> BlockParam(const BigInt& n) {
  // Zero counts as a block number here, not as a tag: 0 is the first block and 12 is sent as
  // "0xc".
  if (n >= 0) {
    PELTO_ASSIGN_OR_RETURN(eth::U256 u, eth::ToU256(n));
    return Json(eth::Quantity(u));
  }
  if (n == -1) return Json("pending");
  if (n == -2) return Json("latest");
  if (n == -3) return Json("finalized");
  if (n == -4) return Json("safe");
  if (n == -5) return Json("earliest");
  return Fail(fmt::format("invalid block number {}", n.str()));
}

// JSON-RPC sends quantities as hex strings, so "0x1f4" gives 500, while a JSON number or null is
// an error. The type check must come first, because get_ref does not convert other types.
Result<BigInt> DecodeBig(const Json& j) {
  if (!j.is_string()) return Fail("invalid quantity in reply");
  PELTO_ASSIGN_OR_RETURN(eth::U256 u, eth::ParseQuantity(j.get_ref<const std::string&>()));
  return BigInt(u);
}

// The 64-bit counterpart of DecodeBig, for nonces and gas estimates.
Result<std::uint64_t> DecodeU64(const Json& j) {
  if (!j.is_string()) return Fail("invalid quantity in reply");
  return eth::ParseQuantityU64(j.get_ref<const std::string&>());
}

// For byte strings rather than numbers: "0x" is a valid reply and means no bytes, as for the code
// of an ordinary account.
Result<Bytes> DecodeData(const Json& j) {
  if (!j.is_string()) return Fail("invalid data in reply");
  return eth::ParseHexData(j.get_ref<const std::string&>());
}

// A node answers null, not an error, for a block, transaction or receipt it doesn't have. Callers
// that would otherwise parse an object turn that into kErrNotFound here.
Result<Json> NotNull(const Json& j) {
  if (j.is_null()) return Fail(eth::kErrNotFound);
  return j;
}

Json SlotsToJson(const std::map<eth::Hash, eth::Hash>& slots) {
  Json out = Json::object();
  for (const auto& [k, v] : slots) out[k.Hex()] = v.Hex();
  return out;
}

// Builds the object keyed by address that eth_call takes as its third parameter. Only fields that
// are set are written, so the others keep their on-chain values. "state" replaces an account's
// whole storage, while "stateDiff" changes just the listed slots.
Json OverridesToJson(const eth::StateOverride& overrides) {
  Json o = Json::object();
  for (const auto& [address, account] : overrides) {
    Json a = Json::object();
    if (account.nonce) a["nonce"] = eth::Quantity(*account.nonce);
    if (account.code) a["code"] = eth::HexData(*account.code);
    if (account.balance) a["balance"] = eth::Quantity(*account.balance);
    if (account.state) a["state"] = SlotsToJson(*account.state);
    if (account.state_diff) a["stateDiff"] = SlotsToJson(*account.state_diff);
    o[Lower(address)] = a;
  }
  return o;
}

bool NeedsDial(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::ToLower(url.substr(0, colon));
  return scheme == "ws" || scheme == "wss";
}

// Turns a callback operation into a blocking one. The callback must run exactly once: never would
// block the caller for good, and a second set_value would throw. The promise is shared because a
// std::function must be copyable, and because set_value may still be finishing on another thread
// when this frame is gone.
template <typename T, typename Start>
Result<T> Await(Start start) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  start([promise](Result<T> r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace

// The digits are checked before the lenient parser sees them, so a mistyped character becomes an
// error that names the text. Length is not checked here.
Result<eth::Address> AddressArg(std::string_view text) {
  PELTO_TRY(CheckHex(text));
  return eth::AddressFromHexLenient(text);
}

// Serves transaction hashes, log topics and storage slots alike. Since length is not checked here,
// a short slot such as "0x0" is accepted.
Result<eth::Hash> HashArg(std::string_view text) {
  PELTO_TRY(CheckHex(text));
  return eth::HashFromHexLenient(text);
}

// --- the blocking forms ---

Result<std::shared_ptr<eth::Client>> EthereumNode::EthClient() { return EthClient(base::Ctx::Background()); }

// The blocking forms run under the background context, which never ends by itself, so a caller
// can't cancel them; any time limit comes from the Async implementation.
Result<std::uint64_t> EthereumNode::CurrentBlock() {
  return Await<std::uint64_t>([&](Done<std::uint64_t> d) { CurrentBlockAsync(base::Ctx::Background(), std::move(d)); });
}
Result<std::uint64_t> EthereumNode::EstimateGas(std::string_view from, std::string_view to, double gas_price_gwei,
                                                std::optional<BigInt> value, Bytes data, std::optional<BigInt> block) {
  // Await runs this lambda once, before it returns, so the captures by reference stay valid and
  // the arguments can be moved out of them.
  return Await<std::uint64_t>([&](Done<std::uint64_t> d) {
    EstimateGasAsync(base::Ctx::Background(), from, to, gas_price_gwei, std::move(value), std::move(data), std::move(block), std::move(d));
  });
}
Result<Bytes> EthereumNode::EthCall(std::string_view from, std::string_view to, Bytes data,
                                    std::optional<eth::StateOverride> overrides) {
  return Await<Bytes>(
      [&](Done<Bytes> d) { EthCallAsync(base::Ctx::Background(), from, to, std::move(data), std::move(overrides), std::move(d)); });
}
Result<BigInt> EthereumNode::GetBalance(std::string_view address) {
  return Await<BigInt>([&](Done<BigInt> d) { GetBalanceAsync(base::Ctx::Background(), address, std::move(d)); });
}
Result<Bytes> EthereumNode::GetCode(std::string_view address) {
  return Await<Bytes>([&](Done<Bytes> d) { GetCodeAsync(base::Ctx::Background(), address, std::move(d)); });
}
Result<BigInt> EthereumNode::GetGasPriceSuggestion() {
  return Await<BigInt>([&](Done<BigInt> d) { GetGasPriceSuggestionAsync(base::Ctx::Background(), std::move(d)); });
}
Result<std::vector<eth::Log>> EthereumNode::GetLogs(std::int64_t from, std::int64_t to,
                                                    std::vector<std::string> addresses, std::string_view topic) {
  return Await<std::vector<eth::Log>>([&](Done<std::vector<eth::Log>> d) {
    GetLogsAsync(base::Ctx::Background(), from, to, std::move(addresses), topic, std::move(d));
  });
}
Result<std::uint64_t> EthereumNode::GetMinedNonce(std::string_view address) {
  return Await<std::uint64_t>([&](Done<std::uint64_t> d) { GetMinedNonceAsync(base::Ctx::Background(), address, std::move(d)); });
}
Result<std::uint64_t> EthereumNode::GetPendingNonce(std::string_view address) {
  return Await<std::uint64_t>([&](Done<std::uint64_t> d) { GetPendingNonceAsync(base::Ctx::Background(), address, std::move(d)); });
}
Result<eth::Header> EthereumNode::HeaderByNumber(std::int64_t number) {
  return Await<eth::Header>([&](Done<eth::Header> d) { HeaderByNumberAsync(base::Ctx::Background(), number, std::move(d)); });
}
Result<Bytes> EthereumNode::ReadContractToBytes(std::int64_t block, std::string_view from, std::string_view contract,
                                                const eth::Abi& abi, std::string_view method,
                                                std::vector<eth::AbiValue> args) {
  // The ABI, the method name and the addresses are passed on as references and views; they remain
  // valid because the caller's frame is blocked until the answer arrives.
  return Await<Bytes>([&](Done<Bytes> d) {
    ReadContractToBytesAsync(base::Ctx::Background(), block, from, contract, abi, method, std::move(args), std::move(d));
  });
}
Result<Bytes> EthereumNode::StorageAt(std::int64_t block, std::string_view contract, std::string_view slot) {
  return Await<Bytes>([&](Done<Bytes> d) { StorageAtAsync(base::Ctx::Background(), block, contract, slot, std::move(d)); });
}
Result<BigInt> EthereumNode::SuggestedGasPrice() {
  return Await<BigInt>([&](Done<BigInt> d) { SuggestedGasPriceAsync(base::Ctx::Background(), std::move(d)); });
}
Result<BigInt> EthereumNode::SuggestedGasTipCap() {
  return Await<BigInt>([&](Done<BigInt> d) { SuggestedGasTipCapAsync(base::Ctx::Background(), std::move(d)); });
}
Result<TxByHash> EthereumNode::TransactionByHash(std::string_view hash) {
  return Await<TxByHash>([&](Done<TxByHash> d) { TransactionByHashAsync(base::Ctx::Background(), hash, std::move(d)); });
}
Result<eth::Receipt> EthereumNode::TransactionReceipt(std::string_view hash) {
  return Await<eth::Receipt>([&](Done<eth::Receipt> d) { TransactionReceiptAsync(base::Ctx::Background(), hash, std::move(d)); });
}

// --- OneNodeReader ---

using ClientCallback = std::function<void(Result<std::shared_ptr<eth::Client>>)>;

// The connection, shared with the requests and dials that may outlive a call.
struct OneNodeReader::Shared {
  std::string name;
  std::string url;
  NodeOptions options;
  bool dials = false;  // connecting does I/O (WebSocket)

  // An operation waiting for the dial; it leaves when its own context ends.
  struct Waiter {
    // Called exactly once, by whoever takes the waiter out of the map: Leave or the end of the
    // dial.
    ClientCallback then;
    base::CancelRegistration left;
  };

  std::mutex mu;
  std::shared_ptr<eth::Client> client;  // guarded by mu; set once, never replaced
  std::uint64_t dial = 0;               // guarded by mu: the running dial's number, 0 when none
  // Only grows, so a dial's number is never reused, and the first one is 1, which keeps 0 free to
  // mean that none is running.
  std::uint64_t dials_started = 0;      // guarded by mu
  base::CancelFunc end_dial;            // guarded by mu: ends the running dial
  // Keyed by rising ids, so when a dial ends the waiters are answered in the order they came.
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;  // guarded by mu
  std::uint64_t next_waiter = 0;                             // guarded by mu

  // Returns a copy of the pointer taken under the lock, or null before the first successful
  // connection.
  std::shared_ptr<eth::Client> Connected() {
    std::lock_guard lock(mu);
    return client;
  }

  // Names the node rather than its URL, with the cause after it.
  base::Error ConnectError(const base::Error& cause) const {
    return base::Errorf("couldn't connect to {}: {}", name, cause);
  }
};

namespace {

using Shared = OneNodeReader::Shared;

// A waiter whose context ended: it hears its context's error at once, and when it was the
// last one waiting the dial ends too, since nobody would take its connection.
void Leave(const std::shared_ptr<Shared>& s, std::uint64_t id, const base::Ctx& ctx) {
  // Both are filled under the lock and used after it is released, since the callback may come back
  // to this connection and the mutex is not recursive.
  std::shared_ptr<Shared::Waiter> gone;
  base::CancelFunc end;
  {
    std::lock_guard lock(s->mu);
    auto it = s->waiters.find(id);
    if (it == s->waiters.end()) return;  // the dial answered first
    gone = std::move(it->second);
    s->waiters.erase(it);
    // With others still waiting the dial goes on for them. With none left its number is cleared,
    // which also tells its thread to discard the outcome.
    if (s->waiters.empty() && s->dial != 0) {
      end = std::move(s->end_dial);
      s->dial = 0;  // a later operation starts a dial of its own
    }
  }
  if (end) end();
  gone->then(Fail(s->ConnectError(ctx.err().value_or(base::Error(base::kErrCanceled)))));
}

// Hands the client to `then`: at once when connected (or when connecting needs no I/O), else
// once a dial ends or `ctx` does. One dial runs at a time, on a short-lived thread of its
// own; operations that come meanwhile wait for its outcome instead of holding threads of
// their own, so a WebSocket endpoint that never answers its handshake costs one thread, not
// one per read. Each operation waits only as long as its own context lives (an operation
// that ends hears its context's error on the thread that ended it), and the dial runs only
// while someone waits for it. A failure is not remembered.
void ConnectAsync(const std::shared_ptr<Shared>& s, const base::Ctx& ctx, ClientCallback then) {
  std::uint64_t id = 0;
  // Set only for the operation that finds no dial running; that one starts the thread after the
  // lock is released.
  std::optional<std::pair<base::Ctx, std::uint64_t>> start;
  auto waiter = std::make_shared<Shared::Waiter>();
  {
    std::unique_lock lock(s->mu);
    if (s->client) {
      // Copied, then unlocked before the callback, which is free to use this connection again.
      auto c = s->client;
      lock.unlock();
      return then(c);
    }
    if (!s->dials) {
      // Without I/O this is quick enough to do under the lock, so two operations can't both create
      // a client.
      auto c = eth::Client::Dial(ctx, s->url);
      if (c) s->client = *c;
      lock.unlock();
      if (!c) return then(Fail(s->ConnectError(c.error())));
      return then(*c);
    }
    // An operation that is already over neither joins the waiters nor starts a dial.
    if (ctx.done()) {
      lock.unlock();
      return then(Fail(s->ConnectError(*ctx.err())));
    }
    waiter->then = std::move(then);
    // The waiter enters the map before its cancel callback is registered below, so a context that
    // ends right away finds an entry to remove.
    id = ++s->next_waiter;
    s->waiters.emplace(id, waiter);
    if (s->dial == 0) {
      // The dial gets a context of its own, not the first operation's: that operation may end
      // early while others still wait for the same connection.
      auto [dial_ctx, end] = base::WithCancel(base::Ctx::Background());
      s->dial = ++s->dials_started;
      s->end_dial = std::move(end);
      start.emplace(dial_ctx, s->dial);
    }
  }
  // Registered outside the lock: a context already done runs the callback here and now.
  auto left = ctx.OnCancel([s, id, ctx] { Leave(s, id, ctx); });
  {
    std::lock_guard lock(s->mu);
    // If the waiter has already left or been answered, the registration is not stored and simply
    // goes away with this scope.
    if (s->waiters.contains(id)) waiter->left = std::move(left);
  }
  if (!start) return;
  // If the only waiter left during registration, this still runs, but its context has been ended
  // and its number no longer matches, so the result is dropped.
  base::Detach("connect " + s->name, [s, dial_ctx = start->first, number = start->second] {
    auto c = eth::Client::Dial(dial_ctx, s->url);
    std::map<std::uint64_t, std::shared_ptr<Shared::Waiter>> waiting;
    {
      std::lock_guard lock(s->mu);
      // Everyone left before the dial ended: a later dial may be running for others.
      if (s->dial != number) return;
      // Stored in the same locked section that takes the waiters: an operation arriving later
      // finds the client, and one that came earlier is in the list. None can fall between the two.
      if (c) s->client = *c;
      s->dial = 0;
      s->end_dial = nullptr;
      // Emptying the map settles the race with Leave: one that comes later no longer finds its id
      // and returns without calling anything.
      waiting.swap(s->waiters);
    }
    std::optional<base::Error> failure;
    // Built once and copied to each waiter. It isn't kept in Shared, so the next operation dials
    // again.
    if (!c) failure = s->ConnectError(c.error());
    for (auto& [id, w] : waiting) {
      // No more leaving: this waiter is answered here.
      w->left.Reset();
      if (c) {
        w->then(*c);
      } else {
        w->then(Fail(*failure));
      }
    }
  });
}

// Skips the promise when a client already exists. Otherwise it blocks until the dial ends or `ctx`
// does, whichever is first.
Result<std::shared_ptr<eth::Client>> ConnectAndWait(const std::shared_ptr<Shared>& s, const base::Ctx& ctx) {
  if (auto c = s->Connected()) return c;
  auto promise = std::make_shared<std::promise<Result<std::shared_ptr<eth::Client>>>>();
  auto future = promise->get_future();
  ConnectAsync(s, ctx, [promise](Result<std::shared_ptr<eth::Client>> r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace

// Nothing is connected here; the first read or client request does that, so an unreachable node
// shows up there and not in construction.
OneNodeReader::OneNodeReader(std::string node_name, std::string node_url, NodeOptions options)
    : node_name_(std::move(node_name)), node_url_(std::move(node_url)), shared_(std::make_shared<Shared>()) {
  shared_->name = node_name_;
  shared_->url = node_url_;
  shared_->options = options;
  shared_->dials = NeedsDial(node_url_);
}

// Does not wait for running work: the dial thread and its waiters hold Shared through their own
// pointers, so it lives until the last of them finishes.
OneNodeReader::~OneNodeReader() = default;

Result<std::shared_ptr<eth::Client>> OneNodeReader::EthClient(const base::Ctx& ctx) { return ConnectAndWait(shared_, ctx); }

// Connects if needed and gives the raw RPC client beneath the same shared connection that the
// reads use.
Result<std::shared_ptr<eth::RpcClient>> OneNodeReader::Client() {
  PELTO_ASSIGN_OR_RETURN(std::shared_ptr<eth::Client> c, EthClient());
  return c->rpc();
}

Result<std::shared_ptr<eth::Client>> OneNodeReader::ExtendedClient() { return EthClient(); }

// The common path of the reads: take the connected client or wait for one, call `method`, then
// pass the reply through `decode`. `done` gets either the decoded value or the first error, be it
// from connecting, the call or decoding. `deadline_covers_connect` decides whether time spent
// connecting counts against the timeout.
template <typename T>
void OneNodeReader::Send(const base::Ctx& stop, bool deadline_covers_connect, std::string method, Json params,
                         std::function<Result<T>(const Json&)> decode, Done<T> done) {
  auto shared = shared_;
  // The request ends at its deadline or when `stop` does, whichever comes first.
  auto issue = [stop, method = std::move(method), params = std::move(params), decode = std::move(decode),
                done](const std::shared_ptr<eth::Client>& client, base::TimePoint deadline) mutable {
    auto [ctx, release] = base::WithDeadline(stop, deadline);
    client->rpc()->CallAsync(ctx, method, std::move(params),
                             [release = release, decode = std::move(decode), done](Result<Json> r) {
                               // The deadline context is released as soon as the reply is in,
                               // before decoding and the caller's callback, so it isn't held for
                               // as long as they take.
                               release();
                               if (!r) return done(Fail(std::move(r).error()));
                               done(decode(*r));
                             });
  };
  const base::Duration timeout = shared->options.timeout;
  // Already connected: there is nothing to wait for, so the flag makes no difference and the full
  // timeout starts now.
  if (auto client = shared->Connected()) return issue(client, base::Clock::now() + timeout);

  // The operation waits for the connection under `stop`, and under its deadline too when
  // the deadline covers connecting.
  struct Deadline {
    base::Ctx ctx;
    base::CancelFunc release;
  };
  // Stays empty when connecting has no time limit of its own; then only `stop` can end the wait.
  std::optional<Deadline> early;
  if (deadline_covers_connect) {
    auto [ctx, release] = base::WithTimeout(stop, timeout);
    early = Deadline{.ctx = ctx, .release = release};
  }
  ConnectAsync(shared, early ? early->ctx : stop,
               [issue = std::move(issue), timeout, early, done](Result<std::shared_ptr<eth::Client>> client) mutable {
                 // With a timeout of 5 seconds and 2 spent connecting, the request has 3 left if
                 // the deadline covers connecting; otherwise it gets a fresh 5.
                 const base::TimePoint deadline = early ? *early->ctx.deadline() : base::Clock::now() + timeout;
                 // The request derives its context from `stop`, not from this one, so releasing it
                 // here doesn't cut the request short.
                 if (early) early->release();
                 if (!client) return done(Fail(std::move(client).error()));
                 issue(*client, deadline);
               });
}

void OneNodeReader::CurrentBlockAsync(const base::Ctx& stop, Done<std::uint64_t> done) {
  // Asks for the latest header and takes its number; `false` requests transaction hashes instead
  // of full transactions, which keeps the reply small.
  Send<std::uint64_t>(stop, false, "eth_getBlockByNumber", Json::array({"latest", false}),
                      [](const Json& j) -> Result<std::uint64_t> {
                        PELTO_ASSIGN_OR_RETURN(Json header, NotNull(j));
                        auto n = header.find("number");
                        if (n == header.end() || !n->is_string()) return Fail("invalid header: missing \"number\"");
                        PELTO_ASSIGN_OR_RETURN(eth::U256 number, eth::ParseQuantity(n->get_ref<const std::string&>()));
                        // Keeps the low 64 bits of the parsed quantity; a number that fits in 64
                        // bits is unchanged.
                        return static_cast<std::uint64_t>(number & eth::U256(~std::uint64_t{0}));
                      },
                      std::move(done));
}

void OneNodeReader::EstimateGasAsync(const base::Ctx& stop, std::string_view from, std::string_view to, double gas_price_gwei,
                                     std::optional<BigInt> value, Bytes data, std::optional<BigInt> block,
                                     Done<std::uint64_t> done) {
  // A lambda returning a Result, because the macros inside leave by returning an error, which this
  // void method can't do. The methods below use the same pattern.
  auto build = [&]() -> Result<Json> {
    eth::CallMsg msg;
    PELTO_ASSIGN_OR_RETURN(msg.from, AddressArg(from));
    // An empty `to` leaves the field unset, which makes the estimate one for a contract creation.
    if (!to.empty()) {
      PELTO_ASSIGN_OR_RETURN(msg.to, AddressArg(to));
    }
    // Gwei to wei is a shift of 9 decimals: 1.5 becomes 1,500,000,000. Both conversion steps
    // report failure under the same message.
    auto wei = common::FloatToBigInt(gas_price_gwei, 9);
    if (!wei) return Fail(base::Errorf("failed to convert gas price: {}", wei.error()));
    auto price = eth::ToU256(*wei);
    if (!price) return Fail(base::Errorf("failed to convert gas price: {}", price.error()));
    msg.gas_price = *price;
    if (value) {
      PELTO_ASSIGN_OR_RETURN(msg.value, eth::ToU256(*value));
    }
    msg.data = std::move(data);
    // Used when no block is given; a given one goes through BlockParam, so -1 estimates on
    // "pending".
    Json block_param = "latest";
    if (block) {
      PELTO_ASSIGN_OR_RETURN(block_param, BlockParam(*block));
    }
    return Json::array({eth::CallMsgToJson(msg), block_param});
  };
  auto params = build();
  // Reported straight from the calling thread, before any connection is made.
  if (!params) return done(Fail(params.error()));
  Send<std::uint64_t>(stop, false, "eth_estimateGas", std::move(*params), DecodeU64, std::move(done));
}

void OneNodeReader::EthCallAsync(const base::Ctx& stop, std::string_view from, std::string_view to, Bytes data,
                                 std::optional<eth::StateOverride> overrides, Done<Bytes> done) {
  auto build = [&]() -> Result<Json> {
    eth::CallMsg msg;
    PELTO_ASSIGN_OR_RETURN(msg.from, AddressArg(from));
    PELTO_ASSIGN_OR_RETURN(msg.to, AddressArg(to));
    msg.data = std::move(data);
    // Runs against the pending state, unlike ReadContractToBytesAsync, so effects of transactions
    // still in the pool may show.
    Json params = Json::array({eth::CallMsgToJson(msg), "pending"});
    // The third parameter is added only when there are overrides, so a plain call has the usual
    // two.
    if (overrides) params.push_back(OverridesToJson(*overrides));
    return params;
  };
  auto params = build();
  if (!params) return done(Fail(params.error()));
  // `true`: connecting and calling share one timeout, so this read can't wait longer for a
  // connection than for its answer.
  Send<Bytes>(stop, true, "eth_call", std::move(*params), DecodeData, std::move(done));
}

void OneNodeReader::GetBalanceAsync(const base::Ctx& stop, std::string_view address, Done<BigInt> done) {
  auto a = AddressArg(address);
  if (!a) return done(Fail(a.error()));
  Send<BigInt>(stop, false, "eth_getBalance", Json::array({Lower(*a), "latest"}), DecodeBig, std::move(done));
}

// An account without code is not an error: the reply "0x" decodes to an empty byte list.
void OneNodeReader::GetCodeAsync(const base::Ctx& stop, std::string_view address, Done<Bytes> done) {
  auto a = AddressArg(address);
  if (!a) return done(Fail(a.error()));
  Send<Bytes>(stop, false, "eth_getCode", Json::array({Lower(*a), "latest"}), DecodeData, std::move(done));
}

void OneNodeReader::GetGasPriceSuggestionAsync(const base::Ctx& stop, Done<BigInt> done) {
  Send<BigInt>(stop, false, "eth_gasPrice", Json::array(), DecodeBig, std::move(done));
}

void OneNodeReader::GetLogsAsync(const base::Ctx& stop, std::int64_t from, std::int64_t to, std::vector<std::string> addresses,
                                 std::string_view topic, Done<std::vector<eth::Log>> done) {
  auto build = [&]() -> Result<Json> {
    // The two ends treat negatives differently: the start goes through BlockParam and its tags,
    // while a negative end means "latest".
    PELTO_ASSIGN_OR_RETURN(Json from_param, BlockParam(BigInt(from)));
    Json filter = Json::object();
    filter["fromBlock"] = from_param;
    filter["toBlock"] = to >= 0 ? Json(eth::Quantity(static_cast<std::uint64_t>(to))) : Json("latest");
    Json list = Json::array();
    for (const auto& text : addresses) {
      PELTO_ASSIGN_OR_RETURN(eth::Address a, AddressArg(text));
      list.push_back(Lower(a));
    }
    // One address is sent as a plain string and several as a list. With none the key is left out,
    // so logs of every contract match.
    if (list.size() == 1) {
      filter["address"] = list[0];
    } else if (!list.empty()) {
      filter["address"] = list;
    }
    PELTO_ASSIGN_OR_RETURN(eth::Hash t, HashArg(topic));
    // A single entry constrains only the first topic, which for an ordinary event is its signature
    // hash; further topics may be anything.
    filter["topics"] = Json::array({t.Hex()});
    return Json::array({filter});
  };
  auto params = build();
  if (!params) return done(Fail(params.error()));
  Send<std::vector<eth::Log>>(stop, false, "eth_getLogs", std::move(*params),
                              [](const Json& j) -> Result<std::vector<eth::Log>> {
                                if (!j.is_array()) return Fail("invalid eth_getLogs reply: not a list");
                                std::vector<eth::Log> logs;
                                logs.reserve(j.size());
                                // One log that can't be parsed fails the whole read, so a caller
                                // never gets a silently shortened list.
                                for (const auto& item : j) {
                                  PELTO_ASSIGN_OR_RETURN(eth::Log log, eth::LogFromJson(item));
                                  logs.push_back(std::move(log));
                                }
                                return logs;
                              },
                              std::move(done));
}

// Counts mined transactions only. With two mined and one in the pool this gives 2, where
// GetPendingNonceAsync gives 3.
void OneNodeReader::GetMinedNonceAsync(const base::Ctx& stop, std::string_view address, Done<std::uint64_t> done) {
  auto a = AddressArg(address);
  if (!a) return done(Fail(a.error()));
  Send<std::uint64_t>(stop, false, "eth_getTransactionCount", Json::array({Lower(*a), "latest"}), DecodeU64,
                      std::move(done));
}

// Includes the account's transactions in the node's pool, so this is the nonce to use for the next
// one.
void OneNodeReader::GetPendingNonceAsync(const base::Ctx& stop, std::string_view address, Done<std::uint64_t> done) {
  auto a = AddressArg(address);
  if (!a) return done(Fail(a.error()));
  Send<std::uint64_t>(stop, false, "eth_getTransactionCount", Json::array({Lower(*a), "pending"}), DecodeU64,
                      std::move(done));
}

void OneNodeReader::HeaderByNumberAsync(const base::Ctx& stop, std::int64_t number, Done<eth::Header> done) {
  // Zero asks for the genesis block, and any negative number means "latest"; BlockParam's other
  // tags are not available here.
  Json block = number >= 0 ? Json(eth::Quantity(static_cast<std::uint64_t>(number))) : Json("latest");
  Send<eth::Header>(stop, false, "eth_getBlockByNumber", Json::array({block, false}),
                    [](const Json& j) -> Result<eth::Header> {
                      PELTO_ASSIGN_OR_RETURN(Json header, NotNull(j));
                      return eth::HeaderFromJson(header);
                    },
                    std::move(done));
}

void OneNodeReader::ReadContractToBytesAsync(const base::Ctx& stop, std::int64_t block, std::string_view from, std::string_view contract,
                                             const eth::Abi& abi, std::string_view method,
                                             std::vector<eth::AbiValue> args, Done<Bytes> done) {
  auto build = [&]() -> Result<Json> {
    eth::CallMsg msg;
    PELTO_ASSIGN_OR_RETURN(msg.from, AddressArg(from));
    PELTO_ASSIGN_OR_RETURN(msg.to, AddressArg(contract));
    // Packing fails here, before any request, if the method or its arguments don't fit the ABI.
    PELTO_ASSIGN_OR_RETURN(msg.data, abi.Pack(method, args));
    // Only a positive number selects a past block; 0 and negatives read the latest, so block 0
    // itself can't be queried this way.
    Json b = block > 0 ? Json(eth::Quantity(static_cast<std::uint64_t>(block))) : Json("latest");
    return Json::array({eth::CallMsgToJson(msg), b});
  };
  auto params = build();
  if (!params) return done(Fail(params.error()));
  Send<Bytes>(stop, false, "eth_call", std::move(*params), DecodeData, std::move(done));
}

void OneNodeReader::StorageAtAsync(const base::Ctx& stop, std::int64_t block, std::string_view contract, std::string_view slot,
                                   Done<Bytes> done) {
  auto build = [&]() -> Result<Json> {
    PELTO_ASSIGN_OR_RETURN(eth::Address a, AddressArg(contract));
    PELTO_ASSIGN_OR_RETURN(eth::Hash s, HashArg(slot));
    // Same rule as for contract reads: 0 and negatives mean the latest block.
    Json b = block > 0 ? Json(eth::Quantity(static_cast<std::uint64_t>(block))) : Json("latest");
    return Json::array({Lower(a), s.Hex(), b});
  };
  auto params = build();
  if (!params) return done(Fail(params.error()));
  Send<Bytes>(stop, false, "eth_getStorageAt", std::move(*params), DecodeData, std::move(done));
}

void OneNodeReader::SuggestedGasPriceAsync(const base::Ctx& stop, Done<BigInt> done) {
  Send<BigInt>(stop, false, "eth_gasPrice", Json::array(), DecodeBig, std::move(done));
}

// The tip comes from a separate RPC method; a node that doesn't offer it makes this read fail
// while the gas price still works.
void OneNodeReader::SuggestedGasTipCapAsync(const base::Ctx& stop, Done<BigInt> done) {
  Send<BigInt>(stop, false, "eth_maxPriorityFeePerGas", Json::array(), DecodeBig, std::move(done));
}

void OneNodeReader::TransactionByHashAsync(const base::Ctx& stop, std::string_view hash, Done<TxByHash> done) {
  auto h = HashArg(hash);
  if (!h) return done(Fail(h.error()));
  // Connecting counts against the timeout here, as it does for EthCallAsync.
  Send<TxByHash>(stop, true, "eth_getTransactionByHash", Json::array({h->Hex()}),
                 [](const Json& j) -> Result<TxByHash> {
                   PELTO_ASSIGN_OR_RETURN(Json tx, NotNull(j));
                   if (!tx.is_object()) return Fail("invalid transaction: not an object");
                   // Checked before the full parse, so a transaction without a signature gets its
                   // own error, which callers can tell from a malformed reply.
                   auto r = tx.find("r");
                   if (r == tx.end() || r->is_null()) return Fail(kErrTxWithoutSignature);
                   PELTO_ASSIGN_OR_RETURN(common::Transaction decoded, common::TransactionFromJson(tx));
                   auto number = tx.find("blockNumber");
                   // The node knows the transaction but names no block for it, so it is still in
                   // the pool.
                   const bool pending = number == tx.end() || number->is_null();
                   return TxByHash{.tx = std::move(decoded), .is_pending = pending};
                 },
                 std::move(done));
}

void OneNodeReader::TransactionReceiptAsync(const base::Ctx& stop, std::string_view hash, Done<eth::Receipt> done) {
  auto h = HashArg(hash);
  if (!h) return done(Fail(h.error()));
  Send<eth::Receipt>(stop, false, "eth_getTransactionReceipt", Json::array({h->Hex()}),
                     [](const Json& j) -> Result<eth::Receipt> {
                       // The reply is also null for a transaction that is known but not mined, so
                       // kErrNotFound here does not prove that the hash is unknown;
                       // TransactionByHashAsync tells the two apart.
                       PELTO_ASSIGN_OR_RETURN(Json receipt, NotNull(j));
                       return eth::ReceiptFromJson(receipt);
                     },
                     std::move(done));
}

}  // namespace pelto::quillon::util::reader
