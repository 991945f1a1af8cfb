/*
 * A WebSocket JSON-RPC server on the loopback address, run by one I/O thread. Accept makes a
 * Session for each connection, and the session reads a request, answers it and reads the next.
 * Subscribing and unsubscribing are handled here, and other methods go to the test's handler. Test
 * threads see the subscription records in State under mu and wait on its condition variable; work
 * on a session reaches the I/O thread through asio::post.
 */
#include <utility>  // before Asio: its headers use std::exchange without including it

#include "eth/testing/fake_ws_node.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace pelto::eth::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Session;

struct FakeWsNode::State {
  explicit State(Handler h) : handler(std::move(h)) {}

  Handler handler;
  // Declared before the acceptor, which is constructed from it and must be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;

  // Touched on the I/O thread only.
  std::vector<std::shared_ptr<Session>> sessions;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> subs;                        // guarded by mu
  // Weak, so that an entry doesn't keep a finished session alive.
  std::map<std::string, std::weak_ptr<Session>> owner;  // guarded by mu
  int unsubscribes = 0;                                 // guarded by mu
  int next_sub = 0;                                     // guarded by mu
  std::int64_t id_shift = 0;                            // guarded by mu
};

// Its methods run on the I/O thread, so the outbox needs no lock. Each pending operation holds a
// shared_ptr to the session, which keeps the buffers alive until its handler has run.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, FakeWsNode::State& state) : ws_(std::move(socket)), state_(state) {}

  void Start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

  // A Beast stream allows one write at a time. The first text starts a write; a second one
  // arriving meanwhile makes the size 2 and just waits, and WriteNext's handler sends it later.
  void Send(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) WriteNext();
  }

  // Closes the TCP socket without a WebSocket close handshake, so the client sees a broken
  // connection. The pending read ends with an error and isn't started again.
  void Drop() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  void WriteNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Removed only now, because the write uses the string's memory until it completes.
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->WriteNext();
    });
  }

  void Read() {
    ws_.async_read(inbox_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      std::string text = beast::buffers_to_string(self->inbox_.data());
      self->inbox_.consume(self->inbox_.size());
      self->Answer(text);
      self->Read();
    });
  }

  void Answer(const std::string& text) {
    auto req = base::ParseJson(text);
    if (!req || !req->is_object()) return;
    base::Json id = req->value("id", base::Json());
    {
      std::lock_guard lock(state_.mu);
      // With a shift of 1, request id 7 is answered as 8; ids that aren't integers stay as they
      // are.
      if (state_.id_shift != 0 && id.is_number_integer()) id = id.get<std::int64_t>() + state_.id_shift;
    }
    const std::string method = req->value("method", "");
    const base::Json params = req->value("params", base::Json::array());
    base::Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "eth_subscribe") {
      std::lock_guard lock(state_.mu);
      std::string sub = fmt::format("0x{:x}", ++state_.next_sub);
      state_.subs.push_back(sub);
      state_.owner[sub] = weak_from_this();
      // A waiting test may call Notify at once, yet its message follows the reply below: Notify
      // posts to this same thread, which first finishes this method.
      state_.changed.notify_all();
      reply["result"] = sub;
    } else if (method == "eth_unsubscribe") {
      std::lock_guard lock(state_.mu);
      const std::string sub = params.empty() ? "" : params[0].get<std::string>();
      std::erase(state_.subs, sub);
      state_.owner.erase(sub);
      ++state_.unsubscribes;
      state_.changed.notify_all();
      reply["result"] = true;
    } else if (state_.handler) {
      // Called on the I/O thread without mu held; while it runs, no session is served.
      auto r = state_.handler(method, params);
      if (!r && r.error().Is(kNoAnswer)) return;
      if (r) {
        reply["result"] = *r;
      } else {
        reply["error"] = {{"code", -32000}, {"message", r.error().message()}};
      }
    } else {
      reply["error"] = {{"code", -32601}, {"message", "the method " + method + " does not exist/is not available"}};
    }
    Send(base::Dump(reply));
  }

  websocket::stream<tcp::socket> ws_;
  FakeWsNode::State& state_;
  beast::flat_buffer inbox_;
  std::deque<std::string> outbox_;
};

namespace {

void Accept(const std::shared_ptr<FakeWsNode::State>& state) {
  state->acceptor.async_accept([state](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    auto session = std::make_shared<Session>(std::move(socket), *state);
    state->sessions.push_back(session);
    session->Start();
    Accept(state);
  });
}

}  // namespace

FakeWsNode::FakeWsNode(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {
  // Port 0 lets the system choose a free port, which is read back once the socket is bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Must come before the thread starts, since run() returns at once when the io_context has no
  // work.
  Accept(state_);
  state_->thread = std::thread([s = state_] { s->ioc.run(); });
}

FakeWsNode::~FakeWsNode() {
  asio::post(state_->ioc, [s = state_] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    for (auto& session : s->sessions) session->Drop();
    s->sessions.clear();
  });
  state_->ioc.stop();
  state_->thread.join();
}

std::string FakeWsNode::Url() const { return fmt::format("ws://127.0.0.1:{}", state_->port); }

std::vector<std::string> FakeWsNode::Subscriptions() const {
  std::lock_guard lock(state_->mu);
  return state_->subs;
}

// Returns after 10 seconds even with fewer than n, so the caller should check the size.
std::vector<std::string> FakeWsNode::WaitForSubscriptions(std::size_t n) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->subs.size() >= n; });
  return state_->subs;
}

bool FakeWsNode::WaitForUnsubscribes(int n) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->unsubscribes >= n; });
}

void FakeWsNode::Notify(const std::string& id, const base::Json& result) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->owner.find(id);
    if (it != state_->owner.end()) session = it->second.lock();
  }
  // An unknown id, or one whose session is gone, is ignored.
  if (!session) return;
  base::Json note = {{"jsonrpc", "2.0"},
                     {"method", "eth_subscription"},
                     {"params", {{"subscription", id}, {"result", result}}}};
  asio::post(state_->ioc, [session, text = base::Dump(note)]() mutable { session->Send(std::move(text)); });
}

void FakeWsNode::ShiftReplyIds(std::int64_t by) {
  std::lock_guard lock(state_->mu);
  state_->id_shift = by;
}

// The subscription records stay as they are, so Subscriptions still lists the ids of dropped
// connections. The acceptor stays open, and a client can connect again.
void FakeWsNode::DropConnections() {
  asio::post(state_->ioc, [s = state_] {
    for (auto& session : s->sessions) session->Drop();
    s->sessions.clear();
  });
}

}  // namespace pelto::eth::testing
