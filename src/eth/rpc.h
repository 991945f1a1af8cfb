// A JSON-RPC 2.0 client for Ethereum nodes.
//
// The transport follows the URL's scheme: http and https send one POST per call through
// the shared HTTP client; ws and wss keep one WebSocket connection that carries calls and
// subscriptions. Calls take the caller's context and set no time limit of their own; a
// call whose context ends fails at once and leaves nothing behind, over either transport.
//
// What a node sends is bounded: an answer (an HTTP body, a WebSocket message) longer than
// kMaxAnswerBytes fails the call with net::kErrBodyTooLarge over HTTP and closes the
// connection over WebSocket; a reply must carry the id of its request.
//
// A node's error comes back with its own message as the error text (so a revert reason
// reaches the caller unchanged, on one line and cut after kMaxPeerTextChars characters)
// and an RpcError detail with its code, its whole message and its data.
//
// A client is safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::eth {

// A subscription was asked of a connection that cannot deliver notifications (HTTP).
inline constexpr base::Sentinel kErrNotificationsUnsupported{"notifications not supported"};
// The node answered a lookup with null: no such transaction, receipt or block.
inline constexpr base::Sentinel kErrNotFound{"not found"};
// A subscriber left more than kSubscriptionBuffer notifications unread.
inline constexpr base::Sentinel kErrSubscriptionOverflow{"subscription buffer overflow"};
// The connection under a subscription or a pending call went away.
inline constexpr base::Sentinel kErrConnectionClosed{"connection closed"};

// Notifications a subscription holds for a slow reader before it gives up on it.
inline constexpr std::size_t kSubscriptionBuffer = 10000;

// The largest answer a node may send to one call (8 MiB: logs of a long range fit).
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;
// How much of a node's own text (an error message, an error page) an error text shows.
inline constexpr std::size_t kMaxPeerTextChars = 300;

// The detail of an error the node returned.
struct RpcError {
  std::int64_t code = 0;
  std::string message{};
  base::Json data{};  // null when the node sent none
};

// The detail of an HTTP answer that was not a JSON-RPC reply.
struct RpcHttpError {
  int status = 0;
  std::string body{};  // the whole body, at most kMaxAnswerBytes
};

// A live "eth_subscribe". Notifications arrive in order on notifications(); the reader of
// the connection never waits for a slow consumer: past kSubscriptionBuffer unread
// notifications the subscription ends with kErrSubscriptionOverflow.
class RpcSubscription {
 public:
  RpcSubscription(std::string id, std::function<void(const std::string&)> unsubscribe);
  RpcSubscription(const RpcSubscription&) = delete;
  RpcSubscription& operator=(const RpcSubscription&) = delete;
  ~RpcSubscription();

  const std::string& id() const { return id_; }
  // The "result" member of each notification.
  base::Channel<base::Json>& notifications() { return notifications_; }
  // Receives the one error that ended the subscription and is then closed; closed without
  // an error after Unsubscribe.
  base::Channel<base::Error>& err() { return err_; }

  // Ends the subscription and tells the node (best effort). Idempotent.
  void Unsubscribe();

  // For transports: hands over a notification, or ends the subscription with `why`.
  void Deliver(base::Json result);
  void End(std::optional<base::Error> why);
  bool ended() const;

 private:
  // Whether it ended and whom to tell, under a lock of their own (rpc.cpp).
  struct State;

  const std::string id_;
  base::Channel<base::Json> notifications_{kSubscriptionBuffer};
  base::Channel<base::Error> err_{1};
  const std::unique_ptr<State> state_;
};

class RpcClient {
 public:
  using Callback = std::function<void(base::Result<base::Json>)>;

  // Connects (ws, wss) or only checks the URL (http, https); another scheme is an error.
  static base::Result<std::shared_ptr<RpcClient>> Dial(const base::Ctx& ctx, std::string_view url);

  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  ~RpcClient();

  // The call's "result" (JSON null when the node answered null).
  base::Result<base::Json> Call(const base::Ctx& ctx, std::string_view method,
                                base::Json params = base::Json::array()) const;
  // The same without blocking: `done` runs exactly once, on a transport thread, and must
  // not block.
  void CallAsync(const base::Ctx& ctx, std::string_view method, base::Json params, Callback done) const;

  // "eth_subscribe" with `params` (["logs", {...}], ["newHeads"]). Fails at once with
  // kErrNotificationsUnsupported over HTTP.
  base::Result<std::shared_ptr<RpcSubscription>> Subscribe(const base::Ctx& ctx, base::Json params) const;
  bool SupportsSubscriptions() const;

  // Ends the connection: pending calls fail and subscriptions end with kErrConnectionClosed.
  void Close();

  // Calls sent and not yet answered, failed or given up (diagnostics and tests).
  std::size_t PendingCalls() const;

  class Transport;

 private:
  explicit RpcClient(std::unique_ptr<Transport> transport);
  std::unique_ptr<Transport> transport_;
};

// The request body of one call.
std::string EncodeRpcRequest(std::uint64_t id, std::string_view method, const base::Json& params);
// The "result" of one reply object, or the node's error as described above.
base::Result<base::Json> DecodeRpcReply(const base::Json& reply);
// The same for the reply to request `id`: a reply with another id (or, unless it is an
// error, with none) is refused.
base::Result<base::Json> DecodeRpcReply(const base::Json& reply, std::uint64_t id);

}  // namespace pelto::eth
