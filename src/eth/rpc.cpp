/*
 * Carries JSON-RPC calls to a node and turns its replies into results or errors. The client hands
 * a call to the transport chosen by URL scheme; the HTTP one numbers it, posts it and passes the
 * response to the decoders, which check the id before they read the error or the result. A
 * subscription can be ended by its consumer or by its transport, so a flag under a mutex lets one
 * of them through to close both channels. Callbacks to the node run after that mutex is released.
 */
#include "eth/rpc.h"

#include <atomic>

#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "eth/internal/rpc_transport.h"
#include "net/http.h"

namespace pelto::eth {

// --- wire form ---

std::string EncodeRpcRequest(std::uint64_t id, std::string_view method, const base::Json& params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"method":)";
  base::AppendJsonString(out, method);
  out += R"(,"params":)";
  // Null params go out as an empty array, so the member is present and is a list even when the
  // caller passed nothing.
  base::DumpTo(out, params.is_null() ? base::Json::array() : params);
  out += '}';
  return out;
}

base::Result<base::Json> DecodeRpcReply(const base::Json& reply) {
  if (!reply.is_object()) return base::Fail("invalid JSON-RPC reply: not an object");
  // The error is looked at before the result, but "error": null counts as no error, so a reply
  // with that and a result succeeds.
  if (auto it = reply.find("error"); it != reply.end() && !it->is_null()) {
    RpcError e;
    // Members that are absent or of the wrong type keep their defaults, code 0 and an empty
    // message, so a sloppy error object still comes back as the node's error.
    if (it->is_object()) {
      if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) e.code = c->get<std::int64_t>();
      if (auto m = it->find("message"); m != it->end() && m->is_string()) e.message = m->get<std::string>();
      if (auto d = it->find("data"); d != it->end()) e.data = *d;
    } else {
      e.message = base::Dump(*it);
    }
    // The excerpt must be taken before `e` is moved into the detail, which keeps the full message.
    std::string text = base::PrintableExcerpt(e.message, kMaxPeerTextChars);
    return base::Fail(base::Error(std::move(text)).WithDetail(std::move(e)));
  }
  // Only presence counts: a null result is returned as JSON null, not as a failure.
  if (auto it = reply.find("result"); it != reply.end()) return *it;
  return base::Fail("invalid JSON-RPC reply: no result and no error");
}

base::Result<base::Json> DecodeRpcReply(const base::Json& reply, std::uint64_t id) {
  if (!reply.is_object()) return base::Fail("invalid JSON-RPC reply: not an object");
  auto it = reply.find("id");
  // The type is tested before the value is read, so the text "1" or a negative number is a
  // mismatch and is not converted.
  const bool matches = it != reply.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
  // A node that could not read the request at all answers its error with a null id.
  const bool unattributed_error = (it == reply.end() || it->is_null()) && reply.contains("error");
  if (!matches && !unattributed_error) {
    const std::string got = it == reply.end() ? "none" : base::PrintableExcerpt(base::Dump(*it), 40);
    return base::Fail(fmt::format("invalid JSON-RPC reply: id {} does not match request id {}", got, id));
  }
  return DecodeRpcReply(reply);
}

// --- subscriptions ---

struct RpcSubscription::State {
  // `ended` goes from false to true once. Whoever sets it, under `mu`, is the one that closes the
  // channels and takes `unsubscribe`.
  mutable base::Mutex mu;
  bool ended PELTO_GUARDED_BY(mu) = false;
  std::function<void(const std::string&)> unsubscribe PELTO_GUARDED_BY(mu);
};

RpcSubscription::RpcSubscription(std::string id, std::function<void(const std::string&)> unsubscribe)
    : id_(std::move(id)), state_(std::make_unique<State>()) {
  base::MutexLock lock(state_->mu);
  state_->unsubscribe = std::move(unsubscribe);
}

RpcSubscription::~RpcSubscription() { Unsubscribe(); }

void RpcSubscription::Unsubscribe() {
  std::function<void(const std::string&)> tell;
  {
    base::MutexLock lock(state_->mu);
    if (state_->ended) return;
    state_->ended = true;
    // The callback is moved out here and called after the lock is released, so it may call back
    // into this subscription without deadlocking on `mu`.
    tell = std::move(state_->unsubscribe);
  }
  notifications_.Close();
  err_.Close();
  if (tell) tell(id_);
}

void RpcSubscription::Deliver(base::Json result) {
  {
    base::MutexLock lock(state_->mu);
    if (state_->ended) return;
  }
  // The lock is already released, since End takes it again. If the subscription ends between the
  // check and a send that then fails, End returns at its own check.
  if (!notifications_.TrySend(std::move(result))) End(base::Error(kErrSubscriptionOverflow));
}

// An overflow closes the channels and tells the node; another reason closes them and drops the
// callback uncalled; no reason closes err() without an error.
void RpcSubscription::End(std::optional<base::Error> why) {
  std::function<void(const std::string&)> tell;
  {
    base::MutexLock lock(state_->mu);
    if (state_->ended) return;
    state_->ended = true;
    // A subscription the reader gave up on is still registered with the node.
    if (why && why->Is(kErrSubscriptionOverflow)) tell = std::move(state_->unsubscribe);
    state_->unsubscribe = nullptr;
  }
  // The error goes in before either channel is closed, so a reader that sees the notifications
  // closed by this path finds the reason waiting. The one slot is free because a single caller
  // gets this far.
  if (why) err_.TrySend(std::move(*why));
  err_.Close();
  notifications_.Close();
  if (tell) tell(id_);
}

bool RpcSubscription::ended() const {
  base::MutexLock lock(state_->mu);
  return state_->ended;
}

// --- HTTP ---

namespace {

// Parses the body before judging the status. A 500 with an "error" member is the node's error, a
// 500 with only a "result" is an HTTP failure, a 200 holding a list is refused as no object, and a
// 200 with plain text gives the parse error.
base::Result<base::Json> ReplyFromResponse(base::Result<net::Response> resp, std::uint64_t id) {
  if (!resp) return base::Fail(resp.error());
  auto parsed = base::ParseJson(resp->body);
  // A node may put a proper JSON-RPC error in an error status; anything else is the
  // HTTP failure itself.
  if (parsed && parsed->is_object() && (parsed->contains("error") || resp->ok())) return DecodeRpcReply(*parsed, id);
  if (!resp->ok()) {
    // An error page may be megabytes of HTML: the text shows its start on one line.
    std::string body = base::PrintableExcerpt(resp->body, kMaxPeerTextChars);
    std::string text = body.empty() ? resp->StatusText() : resp->StatusText() + ": " + body;
    return base::Fail(base::Error(std::move(text)).WithDetail(RpcHttpError{.status = resp->status, .body = resp->body}));
  }
  if (parsed) return DecodeRpcReply(*parsed, id);  // JSON, but no reply object
  return base::Fail(parsed.error());
}

class HttpTransport final : public RpcClient::Transport {
 public:
  explicit HttpTransport(std::string url) : url_(std::move(url)) {}

  net::Request Build(std::uint64_t id, std::string_view method, const base::Json& params) {
    net::Request r;
    r.method = "POST";
    r.url = url_;
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Accept", "application/json");
    r.body = EncodeRpcRequest(id, method, params);
    r.max_body_bytes = static_cast<std::int64_t>(kMaxAnswerBytes);
    return r;
  }

  base::Result<base::Json> SendSync(const base::Ctx& ctx, std::string_view method, base::Json params) override {
    // fetch_add returns the old value, so the first id is 1 and concurrent calls get different
    // ones.
    const std::uint64_t id = next_id_.fetch_add(1) + 1;
    pending_.fetch_add(1);
    auto reply = ReplyFromResponse(net::Do(ctx, Build(id, method, params)), id);
    pending_.fetch_sub(1);
    return reply;
  }

  void Send(const base::Ctx& ctx, std::string_view method, base::Json params, RpcClient::Callback done) override {
    const std::uint64_t id = next_id_.fetch_add(1) + 1;
    pending_.fetch_add(1);
    net::DoAsync(ctx, Build(id, method, params),
                 [done = std::move(done), id, pending = pending_shared_](base::Result<net::Response> resp) {
                   // Counted down before `done` runs, so a callback that reads PendingCalls no
                   // longer sees its own call.
                   pending->fetch_sub(1);
                   done(ReplyFromResponse(std::move(resp), id));
                 });
  }

  base::Result<std::shared_ptr<RpcSubscription>> Subscribe(const base::Ctx&, base::Json) override {
    return base::Fail(kErrNotificationsUnsupported);
  }
  bool SupportsSubscriptions() const override { return false; }
  void Close() override {}
  std::size_t PendingCalls() const override { return pending_.load(); }

 private:
  const std::string url_;
  std::atomic<std::uint64_t> next_id_{0};
  // Calls in flight; shared with completions, which may run after the client is gone.
  std::shared_ptr<std::atomic<std::size_t>> pending_shared_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Must stay below pending_shared_: members are initialised in declaration order, and this binds
  // to what that pointer holds.
  std::atomic<std::size_t>& pending_ = *pending_shared_;
};

}  // namespace

std::unique_ptr<RpcClient::Transport> NewHttpTransport(std::string url) {
  return std::make_unique<HttpTransport>(std::move(url));
}

// --- client ---

RpcClient::RpcClient(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
// Runs after an explicit Close as well, so a transport has to accept being closed twice.
RpcClient::~RpcClient() { transport_->Close(); }

base::Result<std::shared_ptr<RpcClient>> RpcClient::Dial(const base::Ctx& ctx, std::string_view url) {
  const std::size_t colon = url.find("://");
  const std::string scheme = colon == std::string_view::npos ? std::string() : base::ToLower(url.substr(0, colon));
  if (scheme == "http" || scheme == "https") {
    // The constructor is private, so make_shared could not reach it.
    return std::shared_ptr<RpcClient>(new RpcClient(NewHttpTransport(std::string(url))));
  }
  if (scheme == "ws" || scheme == "wss") {
    PELTO_ASSIGN_OR_RETURN(std::unique_ptr<Transport> t, NewWebSocketTransport(ctx, std::string(url)));
    return std::shared_ptr<RpcClient>(new RpcClient(std::move(t)));
  }
  return base::Fail(fmt::format("no known transport for URL scheme \"{}\"", scheme));
}

base::Result<base::Json> RpcClient::Call(const base::Ctx& ctx, std::string_view method, base::Json params) const {
  return transport_->SendSync(ctx, method, std::move(params));
}

void RpcClient::CallAsync(const base::Ctx& ctx, std::string_view method, base::Json params, Callback done) const {
  transport_->Send(ctx, method, std::move(params), std::move(done));
}

base::Result<std::shared_ptr<RpcSubscription>> RpcClient::Subscribe(const base::Ctx& ctx, base::Json params) const {
  return transport_->Subscribe(ctx, std::move(params));
}

bool RpcClient::SupportsSubscriptions() const { return transport_->SupportsSubscriptions(); }

void RpcClient::Close() { transport_->Close(); }

std::size_t RpcClient::PendingCalls() const { return transport_->PendingCalls(); }

}  // namespace pelto::eth
