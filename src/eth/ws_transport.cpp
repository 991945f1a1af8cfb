// JSON-RPC over WebSocket: the transport face over one connection (internal/ws_connection.h).
#include "eth/internal/rpc_transport.h"
#include "eth/internal/ws_connection.h"

#include "base/channel.h"

namespace pelto::eth {
namespace {

// Sends one call and waits for its reply or for the caller's context.
base::Result<base::Json> Await(const base::Ctx& ctx, ws::Connection& conn, std::string_view method, base::Json params,
                               bool subscribe = false) {
  PELTO_TRY(ctx.Check());
  // Shared with the callback, so a reply that comes after this function has returned still has a
  // live channel to land in.
  auto box = std::make_shared<base::Channel<base::Result<base::Json>>>(1);
  const std::uint64_t id = conn.Send(
      ctx, method, std::move(params), [box](base::Result<base::Json> r) { box->TrySend(std::move(r)); }, subscribe);
  auto got = box->Receive(ctx);
  if (!got) {
    // Drops the pending entry, so a late reply finds no match in DispatchOne; harmless if Expire
    // has already removed it.
    conn.Forget(id);
    return base::Fail(got.error());
  }
  // The outer dereference opens the receive, the inner one the channel's value, which may itself
  // be the node's error.
  return std::move(**got);
}

class WebSocketTransport final : public RpcClient::Transport {
 public:
  explicit WebSocketTransport(std::shared_ptr<ws::Connection> conn) : conn_(std::move(conn)) {}
  ~WebSocketTransport() override { conn_->Close(); }

  // `done` can run on the caller's thread before this returns, when the context is over or the
  // connection closed.
  void Send(const base::Ctx& ctx, std::string_view method, base::Json params, RpcClient::Callback done) override {
    conn_->Send(ctx, method, std::move(params), std::move(done));
  }

  base::Result<base::Json> SendSync(const base::Ctx& ctx, std::string_view method, base::Json params) override {
    return Await(ctx, *conn_, method, std::move(params));
  }

  base::Result<std::shared_ptr<RpcSubscription>> Subscribe(const base::Ctx& ctx, base::Json params) override {
    // The true flag makes DispatchOne register the subscription before it completes this call, so
    // the lookup below can find it.
    PELTO_ASSIGN_OR_RETURN(base::Json id, Await(ctx, *conn_, "eth_subscribe", std::move(params), true));
    if (!id.is_string()) return base::Fail("invalid eth_subscribe reply");
    auto sub = conn_->FindSubscription(id.get<std::string>());
    // Shutdown may have emptied the subscription map between the reply and the lookup.
    if (!sub) return base::Fail(ws::ClosedError("subscription ended before it began"));
    return sub;
  }

  bool SupportsSubscriptions() const override { return true; }
  void Close() override { conn_->Close(); }
  std::size_t PendingCalls() const override { return conn_->PendingCalls(); }

 private:
  std::shared_ptr<ws::Connection> conn_;
};

}  // namespace

base::Result<std::unique_ptr<RpcClient::Transport>> NewWebSocketTransport(const base::Ctx& ctx, std::string url) {
  PELTO_ASSIGN_OR_RETURN(ws::Endpoint ep, ws::ParseUrl(url));
  std::shared_ptr<ws::Connection> conn = ep.tls ? ws::NewTlsConnection() : ws::NewPlainConnection();
  // Open needs the connection already owned by a shared_ptr, and starts its I/O thread only once
  // the dial succeeds.
  PELTO_TRY(conn->Open(ctx, ep));
  return std::unique_ptr<RpcClient::Transport>(std::make_unique<WebSocketTransport>(std::move(conn)));
}

}  // namespace pelto::eth
