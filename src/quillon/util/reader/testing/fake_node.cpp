/*
 * Runs a scripted JSON-RPC node on loopback over HTTP and WebSocket, and builds sample header and
 * transaction JSON. Handle serves HTTP on pool threads that block in Wait for delays; a Session
 * serves WebSocket clients on one Asio thread, with timers instead. Both ask Script, which records
 * the call and runs the handler stored by On or OnCall. The script table, call log and counters
 * are shared under mu_, and destruction sets stopping_ to wake waiting HTTP requests before
 * tearing down both servers.
 */
#include <utility>  // before Asio: its headers use std::exchange without including it

#include "quillon/util/reader/testing/fake_node.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "eth/address.h"
#include "eth/signer.h"

namespace pelto::quillon::util::reader::testing {

using base::Json;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Json ReplyJson(const NodeReply& reply, const Json& id) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = reply.id.value_or(id);
  if (reply.error) {
    out["error"] = Json{{"code", -32000}, {"message", *reply.error}};
  } else {
    out["result"] = reply.result;
  }
  return out;
}

}  // namespace

// The WebSocket side: one I/O thread; a delayed answer waits on a timer, a stalled one is
// never sent, so no call holds a thread.
struct FakeNode::Ws {
  // Pending handlers hold a shared_ptr to their session, so it outlives the operations it started,
  // even after Drop. Its members are used on the I/O thread alone and need no lock.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket socket, FakeNode& node) : ws_(std::move(socket)), node_(node) {}

    void Start() {
      ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }

    void Drop() {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
    }

   private:
    void Read() {
      ws_.async_read(inbox_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        std::string text = beast::buffers_to_string(self->inbox_.data());
        // Beast appends to this buffer, so without the consume the next read would return both
        // messages joined.
        self->inbox_.consume(self->inbox_.size());
        self->Answer(text);
        // Reads on while a delayed answer still waits, so replies can leave in a different order
        // than their requests came.
        self->Read();
      });
    }

    void Answer(const std::string& text) {
      auto req = base::ParseJson(text);
      if (!req || !req->is_object()) return;
      const Json id = req->value("id", Json());
      // A handler given to OnCall runs on the I/O thread here, so one that blocks holds up all
      // WebSocket clients.
      NodeReply reply = node_.Script(req->value("method", std::string()), req->value("params", Json::array()));
      if (reply.stall) return;
      std::string out = base::Dump(ReplyJson(reply, id));
      if (reply.delay.count() == 0) return Send(std::move(out));
      // Its own handler is the timer's owner; without that capture the timer would be destroyed
      // and the wait cancelled.
      auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), reply.delay);
      timer->async_wait([self = shared_from_this(), timer, out = std::move(out)](beast::error_code ec) mutable {
        if (!ec) self->Send(std::move(out));
      });
    }

    void Send(std::string text) {
      // Beast allows one write at a time per stream. A text stays at the front until its write
      // completes, since the write's buffer points into it, so size 1 after the push means nothing
      // was in flight.
      outbox_.push_back(std::move(text));
      if (outbox_.size() == 1) WriteNext();
    }

    void WriteNext() {
      ws_.text(true);
      ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->outbox_.pop_front();
        if (!self->outbox_.empty()) self->WriteNext();
      });
    }

    websocket::stream<tcp::socket> ws_;
    FakeNode& node_;
    beast::flat_buffer inbox_;
    std::deque<std::string> outbox_;
  };

  explicit Ws(FakeNode& node) : node(node) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // An accept must be pending before the thread starts, because run() returns at once when the
    // context has no work.
    Accept();
    thread = std::thread([this] { ioc.run(); });
  }

  ~Ws() {
    asio::post(ioc, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      for (auto& s : sessions) s->Drop();
      sessions.clear();
    });
    // Makes run() return even with reads and timers pending; after the join no handler can be
    // running while the members are destroyed.
    ioc.stop();
    thread.join();
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(socket), node);
      sessions.push_back(session);
      session->Start();
      Accept();
    });
  }

  FakeNode& node;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::shared_ptr<Session>> sessions;  // I/O thread only
  std::thread thread;
  int port = 0;
};

FakeNode::FakeNode(Options options) {
  server_ = std::make_unique<testkit::FakeServer>([this, options](httplib::Server& s) {
    const int threads = options.threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    // Answers go out at once: with Nagle on, a reply written in two pieces waits for the
    // client's delayed acknowledgement (about 40 ms) on a kept-alive connection.
    s.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    if (options.keep_alive) {
      s.set_keep_alive_max_count(1000000);
      s.set_keep_alive_timeout(1);
    }
    s.Post("/", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  });
  ws_ = std::make_unique<Ws>(*this);
}

FakeNode::~FakeNode() {
  {
    // Set under the lock so that a request in Wait cannot test stopping_, miss the notification
    // and sleep on.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ws_.reset();
  server_.reset();
}

std::string FakeNode::WsUrl() const { return fmt::format("ws://127.0.0.1:{}/", ws_->port); }

// The count runs from the node's creation and is not reset: after waiting for 1, the next hang-up
// is awaited with 2.
bool FakeNode::WaitForHangUps(int n) const {
  std::unique_lock lock(mu_);
  return stop_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hang_ups_ >= n; });
}

NodeReply FakeNode::Script(const std::string& method, const Json& params) {
  // The handler is copied under the lock and run without it, so it may call back into the node.
  // Each call runs a fresh copy: a counter captured by value starts over every time, so lasting
  // state must be captured by reference or pointer.
  std::function<NodeReply(const Json&)> handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(NodeCall{.method = method, .params = params});
    if (auto it = replies_.find(method); it != replies_.end()) handler = it->second;
  }
  if (handler) return handler(params);
  return NodeReply{.error = "method not found"};
}

// Waiting requests sleep on a condition rather than polling: a benchmark keeps a thousand
// of them waiting at once.
bool FakeNode::Wait(std::optional<std::chrono::milliseconds> d) {
  std::unique_lock lock(mu_);
  if (!d) {
    stop_cv_.wait(lock, [this] { return stopping_; });
    return false;
  }
  // wait_for returns the predicate's value, so true means stopping and is negated. Hang-ups notify
  // the same condition; the predicate puts threads woken by them back to sleep until their
  // original deadline.
  return !stop_cv_.wait_for(lock, *d, [this] { return stopping_; });
}

void FakeNode::On(const std::string& method, NodeReply reply) {
  std::lock_guard lock(mu_);
  replies_[method] = [reply = std::move(reply)](const Json&) { return reply; };
}

void FakeNode::OnCall(const std::string& method, std::function<NodeReply(const Json& params)> handler) {
  std::lock_guard lock(mu_);
  replies_[method] = std::move(handler);
}

std::vector<NodeCall> FakeNode::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<NodeCall> FakeNode::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<NodeCall> out;
  for (const auto& c : calls_)
    if (c.method == method) out.push_back(c);
  return out;
}

std::size_t FakeNode::CallCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

int FakeNode::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void FakeNode::Handle(const httplib::Request& req, httplib::Response& res) {
  auto parsed = base::ParseJson(req.body);
  if (!parsed || !parsed->is_object()) {
    res.status = 400;
    return;
  }
  const Json id = parsed->value("id", Json());
  {
    std::lock_guard lock(mu_);
    ++in_flight_;
  }
  // Lowers the count on each way out of Handle. An endless answer leaves the count there, before
  // its body is streamed.
  struct Leave {
    FakeNode* node;
    ~Leave() {
      std::lock_guard lock(node->mu_);
      --node->in_flight_;
    }
  } leave{this};
  NodeReply reply = Script(parsed->value("method", std::string()), parsed->value("params", Json::array()));
  // Tested first, so a stall overrides a delay or an endless body. The 503 is reached once the
  // node is being destroyed.
  if (reply.stall) {
    Wait(std::nullopt);
    res.status = 503;
    return;
  }
  if (reply.delay.count() > 0 && !Wait(reply.delay)) {
    res.status = 503;
    return;
  }
  if (!reply.endless.empty()) {
    // The provider runs after the handler returns, on the same server thread.
    res.set_chunked_content_provider(
        "application/json", [this, id, reply, started = false](std::size_t, httplib::DataSink& sink) mutable {
          // With id 1 and endless text 00 the client reads
          // {"jsonrpc":"2.0","id":1,"result":"0x0000 and so on; the string is never closed. The
          // started flag lives in the mutable lambda, so this opening goes out once.
          const std::string start = R"({"jsonrpc":"2.0","id":)" + base::Dump(reply.id.value_or(id)) + R"(,"result":"0x)";
          bool written = started ? true : sink.write(start.data(), start.size());
          started = true;
          // Stopping during the gap ends the body without counting a hang-up; a failed write does
          // count.
          if (written && reply.gap.count() > 0 && !Wait(reply.gap)) return false;
          if (written) written = sink.write(reply.endless.data(), reply.endless.size());
          if (!written) {
            std::lock_guard lock(mu_);
            ++hang_ups_;
            stop_cv_.notify_all();
            return false;
          }
          return true;
        });
    return;
  }
  res.set_content(base::Dump(ReplyJson(reply, id)), "application/json");
}

// The hashes are the same for every number, so these headers cannot be told apart or chained by
// hash. Without base_fee the key is absent, not null.
base::Json FakeHeader(const std::string& number, std::optional<std::string> base_fee) {
  base::Json h = base::Json{{"number", number},
                            {"hash", "0x" + std::string(64, '1')},
                            {"parentHash", "0x" + std::string(64, '2')},
                            {"timestamp", "0x5"},
                            {"gasLimit", "0x1c9c380"},
                            {"gasUsed", "0x0"},
                            {"miner", "0x" + std::string(40, '0')},
                            {"extraData", "0x"}};
  if (base_fee) h["baseFeePerGas"] = *base_fee;
  return h;
}

base::Json FakeTx(std::optional<std::string> block_number) {
  auto key = eth::PrivateKey::FromHex("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1");
  eth::Transaction tx{.type = eth::TxType::kLegacy,
                      .nonce = 7,
                      .gas_price = eth::U256(2'000'000'000ULL),
                      .gas = 21'000,
                      .to = eth::AddressFromHexLenient(kFakeTxRecipient),
                      .value = eth::U256(5)};
  base::Json j = eth::TransactionToJson(*eth::SignTransaction(tx, eth::U256(1), *key));
  j["from"] = key->address().Hex();
  // Both block fields are null together while pending. The mined hash is fixed and differs from
  // the one FakeHeader gives.
  j["blockNumber"] = block_number ? base::Json(*block_number) : base::Json(nullptr);
  j["blockHash"] = block_number ? base::Json("0x" + std::string(64, 'b')) : base::Json(nullptr);
  return j;
}

}  // namespace pelto::quillon::util::reader::testing
