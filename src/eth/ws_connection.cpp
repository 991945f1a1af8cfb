#include "eth/internal/ws_connection.h"

#include <boost/asio/post.hpp>

#include "base/channel.h"
#include "base/task.h"
#include "base/text.h"

namespace pelto::eth::ws {

namespace asio = boost::asio;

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

Connection::~Connection() {
  // Only the I/O thread itself can still be running here (its last reference went away
  // inside a callback); it is about to return.
  if (thread_.joinable()) thread_.detach();
}

base::Status Connection::Open(const base::Ctx& ctx, const Endpoint& ep) {
  redacted_url_ = fmt::format("{}://{}:{}", ep.tls ? "wss" : "ws", ep.host, ep.port);
  // The handshake runs on this thread under the caller's context; cancelling it closes
  // the socket from the I/O context.
  auto on_cancel = ctx.OnCancel([this] { asio::post(ioc_, [this] { CancelDial(); }); });
  Dial(ep, ctx.remaining().value_or(std::chrono::seconds(30)));
  ioc_.run();
  on_cancel.Reset();
  if (auto over = ctx.err()) return base::Fail(base::Errorf("dial {}: {}", redacted_url_, *over));
  if (dial_failure_) return base::Fail(*dial_failure_);

  Opened();
  ioc_.restart();
  work_.emplace(asio::make_work_guard(ioc_));
  Read();
  thread_ = std::thread([self = shared_from_this()] {
    base::NameThisThread("chain socket");
    self->ioc_.run();
  });
  return base::Ok();
}

void Connection::DialFailed(std::string_view step, const std::string& message) {
  if (!dial_failure_) dial_failure_ = base::Errorf("{} {}: {}", step, redacted_url_, message);
}

std::uint64_t Connection::Send(const base::Ctx& ctx, std::string_view method, base::Json params,
                               RpcClient::Callback done, bool subscribe) {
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

void Connection::Forget(std::uint64_t id) {
  std::optional<Pending> gone;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      gone = std::move(it->second);
      pending_.erase(it);
    }
  }
}

std::size_t Connection::PendingCalls() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::shared_ptr<RpcSubscription> Connection::FindSubscription(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  return it == subs_.end() ? nullptr : it->second;
}

void Connection::Close() {
  bool already = false;
  {
    std::lock_guard lock(mu_);
    already = closed_;
  }
  if (!already) {
    asio::post(ioc_, [self = shared_from_this()] { self->StartClose(); });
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

// Ends a call whose context ended before its reply came.
void Connection::Expire(std::uint64_t id) {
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

void Connection::Write(std::string body) {
  outbox_.push_back(std::move(body));
  if (outbox_.size() > 1) return;  // a write is under way; it continues with this one
  WriteFront();
}

void Connection::WriteDone() {
  outbox_.pop_front();
  if (!outbox_.empty()) WriteFront();
}

void Connection::Dispatch(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return;  // a node that sends garbage gets no say over other calls
  if (parsed->is_array()) {
    for (const auto& one : *parsed) DispatchOne(one);
  } else {
    DispatchOne(*parsed);
  }
}

void Connection::DispatchOne(const base::Json& msg) {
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

void Connection::Unsubscribed(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (subs_.erase(id) == 0 || closed_) return;
  }
  // Telling the node is a courtesy: nothing waits for its answer.
  Send(base::Ctx::Background(), "eth_unsubscribe", base::Json::array({id}), [](base::Result<base::Json>) {});
}

void Connection::Shutdown(base::Error why) {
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
    self->CloseSocket();
    self->work_.reset();
  });
}

}  // namespace pelto::eth::ws
