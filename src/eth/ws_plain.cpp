// The plain (ws) stream.
#include "eth/internal/ws_stream.h"

namespace pelto::eth::ws {
namespace {

// Layer policy for StreamConnection that puts the WebSocket directly on TCP, without encryption.
struct PlainLayer {
  using Stream = websocket::stream<beast::tcp_stream>;
  void MakeStream(std::optional<Stream>& s, asio::io_context& ioc) { s.emplace(ioc); }
  template <typename Then>
  void Secure(StreamConnection<PlainLayer>&, const Endpoint&, Then then) {
    // With no handshake to wait for, the next step runs inside this call.
    then();
  }
};

}  // namespace

std::shared_ptr<Connection> NewPlainConnection() { return std::make_shared<StreamConnection<PlainLayer>>(); }

}  // namespace pelto::eth::ws
