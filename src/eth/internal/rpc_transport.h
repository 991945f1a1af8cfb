// How an RpcClient moves calls: one implementation per kind of connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "eth/rpc.h"

namespace pelto::eth {

class RpcClient::Transport {
 public:
  virtual ~Transport() = default;
  // Sends one call and hands its reply (or failure) to `done` exactly once.
  virtual void Send(const base::Ctx& ctx, std::string_view method, base::Json params, Callback done) = 0;
  virtual base::Result<base::Json> SendSync(const base::Ctx& ctx, std::string_view method, base::Json params) = 0;
  virtual base::Result<std::shared_ptr<RpcSubscription>> Subscribe(const base::Ctx& ctx, base::Json params) = 0;
  virtual bool SupportsSubscriptions() const = 0;
  virtual void Close() = 0;
  virtual std::size_t PendingCalls() const = 0;
};

std::unique_ptr<RpcClient::Transport> NewHttpTransport(std::string url);
// Connects (and upgrades) before it returns.
base::Result<std::unique_ptr<RpcClient::Transport>> NewWebSocketTransport(const base::Ctx& ctx, std::string url);

}  // namespace pelto::eth
