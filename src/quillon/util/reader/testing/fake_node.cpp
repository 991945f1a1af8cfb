#include "quillon/util/reader/testing/fake_node.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

}  // namespace pelto::quillon::util::reader::testing
