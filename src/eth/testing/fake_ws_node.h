// A JSON-RPC node over WebSocket on 127.0.0.1 for tests of subscriptions: it hands out
// subscription ids for "eth_subscribe", forgets them on "eth_unsubscribe", answers other
// calls through a handler, and lets the test push notifications and cut connections.
//
//   eth::testing::FakeWsNode node;
//   auto client = eth::Client::Dial(ctx, node.Url());
//   ... subscribe ...
//   auto ids = node.WaitForSubscriptions(1);
//   node.Notify(ids[0], eth::LogToJson(log));
//
// Listens from the constructor's return; the destructor closes everything and joins.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelto::eth::testing {

// A handler's answer that makes the node say nothing at all to that call.
inline constexpr base::Sentinel kNoAnswer{"fake node: no answer"};

class FakeWsNode {
 public:
  // Answers a call with its result or an error (sent as code -32000 with the error's text);
  // kNoAnswer sends nothing.
  using Handler = std::function<base::Result<base::Json>(const std::string& method, const base::Json& params)>;

  explicit FakeWsNode(Handler handler = nullptr);
  ~FakeWsNode();
  FakeWsNode(const FakeWsNode&) = delete;
  FakeWsNode& operator=(const FakeWsNode&) = delete;

  // "ws://127.0.0.1:<port>".
  std::string Url() const;

  // The live subscriptions, in the order they were made.
  std::vector<std::string> Subscriptions() const;
  // Waits (at most 10 s) until `n` subscriptions are live, and gives them.
  std::vector<std::string> WaitForSubscriptions(std::size_t n) const;
  // Waits (at most 10 s) until `n` "eth_unsubscribe" calls have arrived; true when they have.
  bool WaitForUnsubscribes(int n) const;

  // Sends one "eth_subscription" notification for `id` on the connection that made it.
  void Notify(const std::string& id, const base::Json& result);
  // Cuts every connection without a close frame.
  void DropConnections();
  // Answers from now on carry the request's id plus `by`: replies to requests never made.
  void ShiftReplyIds(std::int64_t by);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelto::eth::testing
