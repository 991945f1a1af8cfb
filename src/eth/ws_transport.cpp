// JSON-RPC over one WebSocket connection (ws, or wss with OpenSSL): calls matched to replies
// by id, and "eth_subscription" notifications routed to their subscription by id.
//
// One I/O thread per connection runs every socket operation; callers reach it by posting.
// The reader never waits for a consumer: replies complete callbacks that must not block,
// and notifications go into each subscription's own bounded buffer. A pending call ends
// when its context does (its entry removed, its callback run on the I/O thread), so a
// node that never answers, or answers with another id, holds no caller and no memory
// past the call's deadline.
#include <utility>  // before Asio: its headers use std::exchange without including it

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

#include "base/text.h"
#include "eth/internal/rpc_transport.h"

namespace pelto::eth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A longer message ends the connection: Beast cannot skip one message and read on.
constexpr std::size_t kMaxMessage = kMaxAnswerBytes;

struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

base::Result<Endpoint> ParseUrl(std::string_view url) {
  Endpoint e;
  std::string_view rest = url;
  const std::size_t scheme_end = rest.find("://");
  const std::string scheme = base::ToLower(rest.substr(0, scheme_end));
  e.tls = scheme == "wss";
  rest.remove_prefix(scheme_end + 3);
  const std::size_t path = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path);
  e.target = path == std::string_view::npos ? "/" : std::string(rest.substr(path));
  if (e.target[0] == '?') e.target = "/" + e.target;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {  // [v6]:port
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("invalid WebSocket URL");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Fail("invalid WebSocket URL: no host");
  e.host = std::string(host);
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  return e;
}

base::Error ClosedError(const std::string& why) {
  return base::Error::Wrap(fmt::format("connection closed: {}", why), base::Error(kErrConnectionClosed));
}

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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection() : ssl_(asio::ssl::context::tls_client) {}

  base::Status Open(const base::Ctx& ctx, const std::string& url) {
    PELTO_ASSIGN_OR_RETURN(Endpoint ep, ParseUrl(url));
    redacted_url_ = fmt::format("{}://{}:{}", ep.tls ? "wss" : "ws", ep.host, ep.port);
    if (ep.tls) {
      ssl_.set_default_verify_paths();
      ssl_.set_verify_mode(asio::ssl::verify_peer);
      stream_.emplace(std::in_place_type<TlsStream>, ioc_, ssl_);
    } else {
      stream_.emplace(std::in_place_type<PlainStream>, ioc_);
    }

    // The handshake runs on this thread under the caller's context; cancelling it closes
    // the socket from the I/O context.
    std::optional<base::Error> failure;
    auto fail = [&](const beast::error_code& ec, std::string_view step) {
      if (!failure) failure = base::Errorf("{} {}: {}", step, redacted_url_, ec.message());
    };
    auto resolver = std::make_shared<tcp::resolver>(ioc_);
    auto on_cancel = ctx.OnCancel([this, resolver] {
      asio::post(ioc_, [this, resolver] {
        resolver->cancel();
        std::visit([](auto& s) { beast::get_lowest_layer(s).close(); }, *stream_);
      });
    });
    auto& lowest = std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, *stream_);
    lowest.expires_after(ctx.remaining().value_or(std::chrono::seconds(30)));
    resolver->async_resolve(ep.host, ep.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return fail(ec, "resolve");
      lowest.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return fail(ec, "dial");
        auto upgrade = [&] {
          std::visit(
              [&](auto& s) {
                s.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
                  req.set(beast::http::field::user_agent, "Pelto/0.1");
                }));
                s.async_handshake(ep.host, ep.target, [&](beast::error_code ec) {
                  if (ec) fail(ec, "handshake");
                });
              },
              *stream_);
        };
        if (auto* tls = std::get_if<TlsStream>(&*stream_)) {
          SSL* ssl = tls->next_layer().native_handle();
          if (!SSL_set_tlsext_host_name(ssl, ep.host.c_str()) || !ExpectPeerName(ssl, ep.host)) {
            return fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), "tls");
          }
          tls->next_layer().async_handshake(asio::ssl::stream_base::client, [&, upgrade](beast::error_code ec) {
            if (ec) return fail(ec, "tls");
            upgrade();
          });
        } else {
          upgrade();
        }
      });
    });
    ioc_.run();
    on_cancel.Reset();
    if (auto over = ctx.err()) return base::Fail(base::Errorf("dial {}: {}", redacted_url_, *over));
    if (failure) return base::Fail(*failure);

    std::visit(
        [](auto& s) {
          beast::get_lowest_layer(s).expires_never();
          s.read_message_max(kMaxMessage);
          s.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        },
        *stream_);
    ioc_.restart();
    work_.emplace(asio::make_work_guard(ioc_));
    Read();
    thread_ = std::thread([self = shared_from_this()] { self->ioc_.run(); });
    return base::Ok();
  }

  // Sends one call under `ctx`; gives its id. `done` runs once: with the reply, with the
  // connection's failure, or with the context's error when it ends first.
  std::uint64_t Send(const base::Ctx& ctx, std::string_view method, base::Json params, RpcClient::Callback done,
                     bool subscribe = false) {
    const std::uint64_t id = next_id_.fetch_add(1) + 1;
    if (auto over = ctx.err()) {
      done(base::Fail(*over));
      return id;
    }
    std::string body = EncodeRpcRequest(id, method, params);
    {
      std::unique_lock lock(mu_);
      if (closed_) {
        base::Error why = closed_reason_.value_or(ClosedError("client closed"));
        lock.unlock();
        done(base::Fail(std::move(why)));
        return id;
      }
      pending_.emplace(id, Pending{.done = std::move(done), .subscribe = subscribe, .ctx = ctx});
    }
    // Registered once the entry exists, so that the expiry always finds it (a context that
    // is already done runs the callback at once). The expiry runs on the I/O thread, as a
    // reply would.
    std::weak_ptr<Connection> weak = weak_from_this();
    base::CancelRegistration expiry = ctx.OnCancel([weak, id] {
      if (auto self = weak.lock()) {
        asio::post(self->ioc_, [weak, id] {
          if (auto again = weak.lock()) again->Expire(id);
        });
      }
    });
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        it->second.expiry = std::move(expiry);
      }
    }
    // (An entry already answered leaves `expiry` here, unregistered as it goes.)
    asio::post(ioc_, [self = shared_from_this(), body = std::move(body)]() mutable { self->Write(std::move(body)); });
    return id;
  }

  // Forgets a call whose caller stopped waiting; its reply, if it comes, is dropped.
  void Forget(std::uint64_t id) {
    std::optional<Pending> gone;
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        gone = std::move(it->second);
        pending_.erase(it);
      }
    }
  }

  std::size_t PendingCalls() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  std::shared_ptr<RpcSubscription> FindSubscription(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = subs_.find(id);
    return it == subs_.end() ? nullptr : it->second;
  }

  void Close() {
    bool already = false;
    {
      std::lock_guard lock(mu_);
      already = closed_;
    }
    if (!already) {
      asio::post(ioc_, [self = shared_from_this()] {
        std::visit(
            [&](auto& s) {
              // The closing handshake and the teardown after it wait for the peer; a peer
              // that keeps the connection open gets a second, not the default half minute.
              s.set_option(websocket::stream_base::timeout{std::chrono::seconds(1), websocket::stream_base::none(), false});
              s.async_close(websocket::close_code::normal, [self](beast::error_code) {
                self->Shutdown(ClosedError("client closed"));
              });
            },
            *self->stream_);
      });
      // A peer that never answers the close must not hold us: the wait is bounded.
      if (!OnIoThread()) {
        std::unique_lock lock(mu_);
        closed_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
      }
      Shutdown(ClosedError("client closed"));
    }
    std::lock_guard lock(join_mu_);
    if (thread_.joinable() && !OnIoThread()) thread_.join();
  }

  ~Connection() {
    // Only the I/O thread itself can still be running here (its last reference went away
    // inside a callback); it is about to return.
    if (thread_.joinable()) thread_.detach();
  }

 private:
  struct Pending {
    RpcClient::Callback done;
    bool subscribe = false;
    base::Ctx ctx = base::Ctx::Background();
    base::CancelRegistration expiry{};  // ends the call when `ctx` does
  };

  // Ends a call whose context ended before its reply came.
  void Expire(std::uint64_t id) {
    std::optional<Pending> p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end() || !it->second.ctx.done()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    p->done(base::Fail(*p->ctx.err()));
  }

  bool OnIoThread() const { return thread_.get_id() == std::this_thread::get_id(); }

  void Write(std::string body) {
    outbox_.push_back(std::move(body));
    if (outbox_.size() > 1) return;  // a write is under way; it continues with this one
    WriteNext();
  }

  void WriteNext() {
    std::visit(
        [&](auto& s) {
          s.text(true);
          s.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->Shutdown(ClosedError(ec.message()));
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) self->WriteNext();
          });
        },
        *stream_);
  }

  void Read() {
    std::visit(
        [&](auto& s) {
          s.async_read(inbox_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
              self->Shutdown(ClosedError(ec == websocket::error::closed ? "closed by peer" : ec.message()));
              return;
            }
            std::string text = beast::buffers_to_string(self->inbox_.data());
            self->inbox_.consume(self->inbox_.size());
            self->Dispatch(text);
            self->Read();
          });
        },
        *stream_);
  }

  void Dispatch(std::string_view text) {
    auto parsed = base::ParseJson(text);
    if (!parsed) return;  // a node that sends garbage gets no say over other calls
    if (parsed->is_array()) {
      for (const auto& one : *parsed) DispatchOne(one);
    } else {
      DispatchOne(*parsed);
    }
  }

  void DispatchOne(const base::Json& msg) {
    if (!msg.is_object()) return;
    if (auto m = msg.find("method"); m != msg.end() && m->is_string() && *m == "eth_subscription") {
      auto params = msg.find("params");
      if (params == msg.end() || !params->is_object()) return;
      auto sub_id = params->find("subscription");
      auto result = params->find("result");
      if (sub_id == params->end() || !sub_id->is_string() || result == params->end()) return;
      if (auto sub = FindSubscription(sub_id->get<std::string>())) sub->Deliver(*result);
      return;
    }
    auto id_it = msg.find("id");
    if (id_it == msg.end() || !id_it->is_number_unsigned()) return;
    Pending p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id_it->get<std::uint64_t>());
      if (it == pending_.end()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    p.expiry.Reset();
    base::Result<base::Json> reply = DecodeRpcReply(msg);
    if (p.subscribe && reply && reply->is_string()) {
      // Registered before the next message is read, so no notification can slip past.
      const std::string sub_id = reply->get<std::string>();
      std::weak_ptr<Connection> weak = weak_from_this();
      auto sub = std::make_shared<RpcSubscription>(sub_id, [weak](const std::string& gone) {
        if (auto self = weak.lock()) self->Unsubscribed(gone);
      });
      std::lock_guard lock(mu_);
      subs_[sub_id] = sub;
    }
    p.done(std::move(reply));
  }

  void Unsubscribed(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      if (subs_.erase(id) == 0 || closed_) return;
    }
    // Telling the node is a courtesy: nothing waits for its answer.
    Send(base::Ctx::Background(), "eth_unsubscribe", base::Json::array({id}), [](base::Result<base::Json>) {});
  }

  // Ends everything the connection carries: pending calls fail and subscriptions end with
  // `why`. Idempotent.
  void Shutdown(base::Error why) {
    std::map<std::uint64_t, Pending> pending;
    std::map<std::string, std::shared_ptr<RpcSubscription>> subs;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        closed_ = true;
        closed_reason_ = why;
      }
      pending.swap(pending_);
      subs.swap(subs_);
      closed_cv_.notify_all();
    }
    for (auto& [_, p] : pending) {
      p.expiry.Reset();
      p.done(base::Fail(why));
    }
    for (auto& [_, s] : subs) s->End(why);
    asio::post(ioc_, [self = shared_from_this()] {
      beast::error_code ignored;
      std::visit([&](auto& s) { beast::get_lowest_layer(s).socket().close(ignored); }, *self->stream_);
      self->work_.reset();
    });
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  std::optional<std::variant<PlainStream, TlsStream>> stream_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  beast::flat_buffer inbox_;
  std::deque<std::string> outbox_;  // I/O thread only
  std::mutex join_mu_;
  std::thread thread_;  // guarded by join_mu_ once started
  std::string redacted_url_;
  std::atomic<std::uint64_t> next_id_{0};

  std::mutex mu_;
  std::condition_variable closed_cv_;
  std::map<std::uint64_t, Pending> pending_;                          // guarded by mu_
  std::map<std::string, std::shared_ptr<RpcSubscription>> subs_;      // guarded by mu_
  bool closed_ = false;                                               // guarded by mu_
  std::optional<base::Error> closed_reason_;                          // guarded by mu_
};

// Sends one call and waits for its reply or for the caller's context.
base::Result<base::Json> Await(const base::Ctx& ctx, Connection& conn, std::string_view method, base::Json params,
                               bool subscribe = false) {
  PELTO_TRY(ctx.Check());
  auto box = std::make_shared<base::Channel<base::Result<base::Json>>>(1);
  const std::uint64_t id = conn.Send(
      ctx, method, std::move(params), [box](base::Result<base::Json> r) { box->TrySend(std::move(r)); }, subscribe);
  auto got = box->Receive(ctx);
  if (!got) {
    conn.Forget(id);
    return base::Fail(got.error());
  }
  return std::move(**got);
}

class WebSocketTransport final : public RpcClient::Transport {
 public:
  explicit WebSocketTransport(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~WebSocketTransport() override { conn_->Close(); }

  void Send(const base::Ctx& ctx, std::string_view method, base::Json params, RpcClient::Callback done) override {
    conn_->Send(ctx, method, std::move(params), std::move(done));
  }

  base::Result<base::Json> SendSync(const base::Ctx& ctx, std::string_view method, base::Json params) override {
    return Await(ctx, *conn_, method, std::move(params));
  }

  base::Result<std::shared_ptr<RpcSubscription>> Subscribe(const base::Ctx& ctx, base::Json params) override {
    PELTO_ASSIGN_OR_RETURN(base::Json id, Await(ctx, *conn_, "eth_subscribe", std::move(params), true));
    if (!id.is_string()) return base::Fail("invalid eth_subscribe reply");
    auto sub = conn_->FindSubscription(id.get<std::string>());
    if (!sub) return base::Fail(ClosedError("subscription ended before it began"));
    return sub;
  }

  bool SupportsSubscriptions() const override { return true; }
  void Close() override { conn_->Close(); }
  std::size_t PendingCalls() const override { return conn_->PendingCalls(); }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

base::Result<std::unique_ptr<RpcClient::Transport>> NewWebSocketTransport(const base::Ctx& ctx, std::string url) {
  auto conn = std::make_shared<Connection>();
  PELTO_TRY(conn->Open(ctx, url));
  return std::unique_ptr<RpcClient::Transport>(std::make_unique<WebSocketTransport>(std::move(conn)));
}

}  // namespace pelto::eth
