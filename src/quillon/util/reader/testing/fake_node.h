// A JSON-RPC node on 127.0.0.1 for tests and benchmarks of the readers, over HTTP (Url())
// and over WebSocket (WsUrl()) from one script: each method answers as scripted (a result,
// a node error, after a delay, never, with a wrong id, or with an endless body), and every
// call is recorded.
//
//   reader::testing::FakeNode node;
//   node.On("eth_getBalance", {.result = "0x10", .delay = 50ms});
//   node.On("eth_gasPrice", {.error = "overloaded"});
//   OneNodeReader r("a", node.Url());
//
// A method without a script answers the node error "method not found". Delays and
// stalls end when the node is destroyed. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testkit/fake_server.h"

namespace pelto::quillon::util::reader::testing {

struct NodeReply {
  base::Json result{};                 // sent as "result" unless `error` is set
  std::optional<std::string> error{};  // sent as a node error, code -32000
  std::chrono::milliseconds delay{0};  // before the answer
  bool stall = false;                  // never answer (until the node is destroyed)
  std::optional<base::Json> id{};      // sent instead of the request's id
  // Over HTTP, never finish: the start of a result text, then `endless` again and again
  // (each time after `gap`) until the client hangs up or the node is destroyed.
  std::string endless{};
  std::chrono::milliseconds gap{0};
};

// One call as the node received it.
struct NodeCall {
  std::string method;
  base::Json params;
};

class FakeNode {
 public:
  struct Options {
    // Requests served at once (each waiting request holds one of the server's threads).
    int threads = 16;
    // Connections kept alive for further requests (benchmarks); tests use one request
    // per connection so that destruction never waits for an idle client.
    bool keep_alive = false;
  };
  FakeNode() : FakeNode(Options{}) {}
  explicit FakeNode(Options options);
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::string Url() const { return server_->Url("/"); }
  int port() const { return server_->port(); }
  // "ws://127.0.0.1:<port>/": the same node over WebSocket.
  std::string WsUrl() const;

  // Replaces the script of `method`.
  void On(const std::string& method, NodeReply reply);
  // Answers `method` by its params.
  void OnCall(const std::string& method, std::function<NodeReply(const base::Json& params)> handler);
  std::vector<NodeCall> Calls() const;
  // The calls of one method, in arrival order.
  std::vector<NodeCall> Calls(const std::string& method) const;
  std::size_t CallCount() const;
  // Requests being answered right now (over HTTP).
  int InFlight() const;
  // Waits (at most 10 s) until `n` endless answers have ended because their client hung
  // up; true when they have.
  bool WaitForHangUps(int n) const;

  struct Ws;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  // Records the call and gives its script (the "method not found" error without one).
  NodeReply Script(const std::string& method, const base::Json& params);
  // Waits `d` (forever when absent) unless the node is going away; false when it is.
  bool Wait(std::optional<std::chrono::milliseconds> d);

  mutable std::mutex mu_;
  std::map<std::string, std::function<NodeReply(const base::Json&)>> replies_;  // guarded by mu_
  std::vector<NodeCall> calls_;               // guarded by mu_
  int in_flight_ = 0;                         // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  int hang_ups_ = 0;                          // guarded by mu_
  mutable std::condition_variable stop_cv_;   // also tells of hang-ups
  std::unique_ptr<testkit::FakeServer> server_;
  std::unique_ptr<Ws> ws_;
};

// What a node answers for a block header: block `number`, with `base_fee` when the chain
// has one.
base::Json FakeHeader(const std::string& number, std::optional<std::string> base_fee = std::nullopt);
// A signed legacy transfer of 5 wei to `kFakeTxRecipient` as a node reports it, mined in
// `block_number` unless that is empty (pending).
base::Json FakeTx(std::optional<std::string> block_number);
inline constexpr std::string_view kFakeTxRecipient = "0x00000000000000000000000000000000000a11ce";

}  // namespace pelto::quillon::util::reader::testing
