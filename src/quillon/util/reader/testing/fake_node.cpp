#include "quillon/util/reader/testing/fake_node.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "eth/address.h"
#include "eth/signer.h"

namespace pelto::quillon::util::reader::testing {

using base::Json;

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
}

FakeNode::~FakeNode() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.reset();
}

// Waiting requests sleep on a condition rather than polling: a benchmark keeps a thousand
// of them waiting at once.
bool FakeNode::Wait(std::optional<std::chrono::milliseconds> d) {
  std::unique_lock lock(mu_);
  if (!d) {
    stop_cv_.wait(lock, [this] { return stopping_; });
    return false;
  }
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
  const std::string method = parsed->value("method", std::string());
  const Json params = parsed->value("params", Json::array());
  std::function<NodeReply(const Json&)> handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(NodeCall{.method = method, .params = params});
    if (auto it = replies_.find(method); it != replies_.end()) handler = it->second;
    ++in_flight_;
  }
  struct Leave {
    FakeNode* node;
    ~Leave() {
      std::lock_guard lock(node->mu_);
      --node->in_flight_;
    }
  } leave{this};
  NodeReply reply;
  if (handler) {
    reply = handler(params);
  } else {
    reply.error = "method not found";
  }
  if (reply.stall) {
    Wait(std::nullopt);
    res.status = 503;
    return;
  }
  if (reply.delay.count() > 0 && !Wait(reply.delay)) {
    res.status = 503;
    return;
  }
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  if (reply.error) {
    out["error"] = Json{{"code", -32000}, {"message", *reply.error}};
  } else {
    out["result"] = reply.result;
  }
  res.set_content(base::Dump(out), "application/json");
}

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
  auto key = eth::PrivateKey::FromHex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  eth::Transaction tx{.type = eth::TxType::kLegacy,
                      .nonce = 7,
                      .gas_price = eth::U256(2'000'000'000ULL),
                      .gas = 21'000,
                      .to = eth::AddressFromHexLenient(kFakeTxRecipient),
                      .value = eth::U256(5)};
  base::Json j = eth::TransactionToJson(*eth::SignTransaction(tx, eth::U256(1), *key));
  j["from"] = key->address().Hex();
  j["blockNumber"] = block_number ? base::Json(*block_number) : base::Json(nullptr);
  j["blockHash"] = block_number ? base::Json("0x" + std::string(64, 'b')) : base::Json(nullptr);
  return j;
}

}  // namespace pelto::quillon::util::reader::testing
