// JSON-RPC over one WebSocket connection, the half that does not depend on the stream:
// calls matched to replies by id, "eth_subscription" notifications routed to their
// subscription by id, and the connection's end.
//
// One I/O thread per connection runs every socket operation; callers reach it by posting.
// The reader never waits for a consumer: replies complete callbacks that must not block,
// and notifications go into each subscription's own bounded buffer. A pending call ends
// when its context does (its entry removed, its callback run on the I/O thread), so a
// node that never answers, or answers with another id, holds no caller and no memory
// past the call's deadline.
//
// The socket itself (plain or TLS) is a subclass, compiled in a unit of its own: Beast's
// WebSocket stream is the costly part to compile, once per kind of stream.
#pragma once

#include <utility>  // before Asio: its headers use std::exchange without including it

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "eth/rpc.h"

namespace pelto::eth::ws {

// A longer message ends the connection: Beast cannot skip one message and read on.
inline constexpr std::size_t kMaxMessage = kMaxAnswerBytes;

struct Endpoint {
  bool tls = false;
  std::string host{};
  std::string port{};
  std::string target{};
};

base::Result<Endpoint> ParseUrl(std::string_view url);
base::Error ClosedError(const std::string& why);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  // Resolves, dials and upgrades under `ctx` on the calling thread, then starts the I/O
  // thread.
  base::Status Open(const base::Ctx& ctx, const Endpoint& ep);

  // Sends one call under `ctx`; gives its id. `done` runs once: with the reply, with the
  // connection's failure, or with the context's error when it ends first.
  std::uint64_t Send(const base::Ctx& ctx, std::string_view method, base::Json params, RpcClient::Callback done,
                     bool subscribe = false);
  // Forgets a call whose caller stopped waiting; its reply, if it comes, is dropped.
  void Forget(std::uint64_t id);
  std::size_t PendingCalls();
  std::shared_ptr<RpcSubscription> FindSubscription(const std::string& id);
  void Close();

 protected:
  Connection() = default;

  // The stream's part. Dial and CancelDial run on the thread in Open (CancelDial from the
  // I/O context); the others on the I/O thread.
  // Starts resolving, connecting and the handshakes; a failed step calls DialFailed.
  virtual void Dial(const Endpoint& ep, std::chrono::steady_clock::duration limit) = 0;
  virtual void CancelDial() = 0;
  // After a good dial: the limits of an open connection.
  virtual void Opened() = 0;
  // Reads the next message: Dispatch with its text, or Shutdown.
  virtual void Read() = 0;
  // Writes outbox_.front(); pops it when written and goes on with the next (WriteDone).
  virtual void WriteFront() = 0;
  // The closing handshake, bounded; ends with Shutdown.
  virtual void StartClose() = 0;
  virtual void CloseSocket() = 0;

  void DialFailed(std::string_view step, const std::string& message);
  void WriteDone();
  void Dispatch(std::string_view text);
  // Ends everything the connection carries: pending calls fail and subscriptions end with
  // `why`. Idempotent.
  void Shutdown(base::Error why);

  boost::asio::io_context ioc_;
  std::deque<std::string> outbox_;  // I/O thread only
  std::string redacted_url_;

 private:
  struct Pending {
    RpcClient::Callback done;
    bool subscribe = false;
    base::Ctx ctx = base::Ctx::Background();
    base::CancelRegistration expiry{};  // ends the call when `ctx` does
  };

  void Expire(std::uint64_t id);
  bool OnIoThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  void Write(std::string body);
  void DispatchOne(const base::Json& msg);
  void Unsubscribed(const std::string& id);

  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<base::Error> dial_failure_;  // the thread in Open only
  std::mutex join_mu_;
  std::thread thread_;  // guarded by join_mu_ once started
  std::atomic<std::uint64_t> next_id_{0};

  std::mutex mu_;
  std::condition_variable closed_cv_;
  std::map<std::uint64_t, Pending> pending_;                      // guarded by mu_
  std::map<std::string, std::shared_ptr<RpcSubscription>> subs_;  // guarded by mu_
  bool closed_ = false;                                           // guarded by mu_
  std::optional<base::Error> closed_reason_;                      // guarded by mu_
};

// The two kinds of stream, each in its own unit.
std::shared_ptr<Connection> NewPlainConnection();
std::shared_ptr<Connection> NewTlsConnection();

}  // namespace pelto::eth::ws
