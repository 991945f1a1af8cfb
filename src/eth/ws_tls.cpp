// The TLS (wss) stream, with OpenSSL.
#include "eth/internal/ws_stream.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

namespace pelto::eth::ws {
namespace {

// A trusted chain only says that some authority vouched for the certificate; the name
// check says that it vouched for this node, so any other site's certificate is refused.
bool ExpectPeerName(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (!not_an_address) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

struct TlsLayer {
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  TlsLayer() : ssl(asio::ssl::context::tls_client) {
    ssl.set_default_verify_paths();
    ssl.set_verify_mode(asio::ssl::verify_peer);
  }
  // Made after the context is set up: a stream copies the context's settings.
  void MakeStream(std::optional<Stream>& s, asio::io_context& ioc) { s.emplace(ioc, ssl); }

  template <typename Then>
  void Secure(StreamConnection<TlsLayer>& conn, const Endpoint& ep, Then then) {
    auto& tls = conn.stream().next_layer();
    SSL* native = tls.native_handle();
    if (!SSL_set_tlsext_host_name(native, ep.host.c_str()) || !ExpectPeerName(native, ep.host)) {
      return conn.Fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), "tls");
    }
    tls.async_handshake(asio::ssl::stream_base::client, [&conn, then](beast::error_code ec) {
      if (ec) return conn.Fail(ec, "tls");
      then();
    });
  }

  asio::ssl::context ssl;
};

}  // namespace

std::shared_ptr<Connection> NewTlsConnection() { return std::make_shared<StreamConnection<TlsLayer>>(); }

}  // namespace pelto::eth::ws
