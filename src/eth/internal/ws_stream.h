// The socket of a WebSocket connection, for one kind of stream: included by the unit that
// compiles that kind (ws_plain.cpp, ws_tls.cpp) and nowhere else.
#pragma once

#include <utility>  // before Asio: its headers use std::exchange without including it

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "eth/internal/ws_connection.h"

namespace pelto::eth::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// `Layer` gives the stream's type and the steps between the TCP connection and the
// WebSocket upgrade: `static void Secure(StreamConnection&, Then)` runs the TLS handshake
// (or nothing) and then `Then`.
template <typename Layer>
class StreamConnection final : public Connection {
 public:
  using Stream = typename Layer::Stream;

  template <typename... Args>
  explicit StreamConnection(Args&&... args) : layer_(std::forward<Args>(args)...) {
    layer_.MakeStream(stream_, ioc_);
  }
  ~StreamConnection() override = default;

  Stream& stream() { return *stream_; }
  Layer& layer() { return layer_; }
  void Fail(const beast::error_code& ec, std::string_view step) { DialFailed(step, ec.message()); }

 private:
  std::shared_ptr<StreamConnection> Self() { return std::static_pointer_cast<StreamConnection>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(*stream_); }

  void Dial(const Endpoint& ep, std::chrono::steady_clock::duration limit) override {
    resolver_.emplace(ioc_);
    Lowest().expires_after(limit);
    resolver_->async_resolve(ep.host, ep.port, [this, ep](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return Fail(ec, "resolve");
      Lowest().async_connect(results, [this, ep](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return Fail(ec, "dial");
        layer_.Secure(*this, ep, [this, ep] {
          stream_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "Pelto/0.1");
          }));
          stream_->async_handshake(ep.host, ep.target, [this](beast::error_code ec) {
            if (ec) Fail(ec, "handshake");
          });
        });
      });
    });
  }

  void CancelDial() override {
    if (resolver_) resolver_->cancel();
    Lowest().close();
  }

  void Opened() override {
    Lowest().expires_never();
    stream_->read_message_max(kMaxMessage);
    stream_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  }

  void Read() override {
    stream_->async_read(inbox_, [self = Self()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->Shutdown(ClosedError(ec == websocket::error::closed ? "closed by peer" : ec.message()));
        return;
      }
      std::string text = beast::buffers_to_string(self->inbox_.data());
      self->inbox_.consume(self->inbox_.size());
      self->Dispatch(text);
      self->Read();
    });
  }

  void WriteFront() override {
    stream_->text(true);
    stream_->async_write(asio::buffer(outbox_.front()), [self = Self()](beast::error_code ec, std::size_t) {
      if (ec) return self->Shutdown(ClosedError(ec.message()));
      self->WriteDone();
    });
  }

  void StartClose() override {
    // The closing handshake and the teardown after it wait for the peer; a peer that keeps
    // the connection open gets a second, not the default half minute.
    stream_->set_option(websocket::stream_base::timeout{std::chrono::seconds(1), websocket::stream_base::none(), false});
    stream_->async_close(websocket::close_code::normal,
                         [self = Self()](beast::error_code) { self->Shutdown(ClosedError("client closed")); });
  }

  void CloseSocket() override {
    beast::error_code ignored;
    Lowest().socket().close(ignored);
  }

  Layer layer_;
  std::optional<Stream> stream_;
  std::optional<tcp::resolver> resolver_;
  beast::flat_buffer inbox_;
};

}  // namespace pelto::eth::ws
