// JSON-RPC over WebSocket against the fake node: calls, notifications and their routing,
// a dropped connection, and a subscriber that never reads.
#include <gtest/gtest.h>

#include "eth/client.h"
#include "eth/rpc.h"
#include "eth/testing/fake_ws_node.h"

namespace pelto::eth {
namespace {

using namespace std::chrono_literals;
using base::Ctx;
using base::Json;
using testing::FakeWsNode;

// Ends every wait of these tests, so that a fault fails instead of hanging.
Ctx Soon() { return base::WithTimeout(Ctx::Background(), 20s).first; }

std::shared_ptr<RpcClient> Dial(const FakeWsNode& node) {
  auto rpc = RpcClient::Dial(Ctx::Background(), node.Url());
  EXPECT_TRUE(rpc) << rpc.error().message();
  return rpc ? *rpc : nullptr;
}

Log SomeLog(std::uint8_t tag, bool removed = false) {
  Log log{.data = {tag}, .block_number = tag, .index = tag, .removed = removed};
  log.address.bytes[19] = 0xaa;
  log.topics.push_back(Hash{});
  log.topics[0].bytes[31] = tag;
  return log;
}

TEST(WebSocketRpcTest, CallsAndNodeErrors) {
  FakeWsNode node([](const std::string& method, const Json&) -> base::Result<Json> {
    if (method == "eth_chainId") return Json("0x539");
    return base::Fail("execution reverted: nope");
  });
  auto rpc = Dial(node);
  ASSERT_TRUE(rpc);
  EXPECT_TRUE(rpc->SupportsSubscriptions());
  Client client(rpc);
  EXPECT_EQ(*client.ChainID(Soon()), U256(1337));
  auto failed = rpc->Call(Soon(), "eth_call");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "execution reverted: nope");
  EXPECT_EQ(failed.error().As<RpcError>()->code, -32000);

  // Many calls in flight on the one connection each get their own answer.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (auto r = rpc->Call(Soon(), "eth_chainId"); r && *r == "0x539") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);

  auto refused = RpcClient::Dial(Soon(), "ws://127.0.0.1:1/");
  EXPECT_FALSE(refused);
}

TEST(WebSocketRpcTest, NotificationsReachTheirSubscriptionWithTheRemovedFlag) {
  FakeWsNode node;
  auto rpc = Dial(node);
  Client client(rpc);
  auto first = std::make_shared<base::Channel<Log>>(8);
  auto second = std::make_shared<base::Channel<Log>>(8);
  auto a = client.SubscribeFilterLogs(Soon(), FilterQuery{}, first);
  auto b = client.SubscribeFilterLogs(Soon(), FilterQuery{}, second);
  ASSERT_TRUE(a && b);
  auto ids = node.WaitForSubscriptions(2);
  ASSERT_EQ(ids.size(), 2u);

  node.Notify(ids[1], LogToJson(SomeLog(2)));
  node.Notify(ids[0], LogToJson(SomeLog(1, /*removed=*/true)));
  auto got = first->Receive(Soon());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, SomeLog(1, true));
  EXPECT_TRUE((*got)->removed);
  auto other = second->Receive(Soon());
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->block_number, 2u);

  // Unsubscribing tells the node and ends the error signal without an error.
  (*a)->Unsubscribe();
  EXPECT_TRUE(node.WaitForUnsubscribes(1));
  auto err = (*a)->err().Receive(Soon());
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  EXPECT_EQ(node.Subscriptions(), std::vector<std::string>{ids[1]});
}

TEST(WebSocketRpcTest, ADroppedConnectionEndsEverySubscriptionWithAnError) {
  FakeWsNode node;
  auto rpc = Dial(node);
  Client client(rpc);
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < 3; ++i) {
    auto s = client.SubscribeFilterLogs(Soon(), FilterQuery{}, std::make_shared<base::Channel<Log>>(1));
    ASSERT_TRUE(s);
    subs.push_back(*s);
  }
  auto raw = rpc->Subscribe(Soon(), Json::array({"newHeads"}));
  ASSERT_TRUE(raw);
  node.WaitForSubscriptions(4);
  node.DropConnections();
  for (auto& s : subs) {
    auto err = s->err().Receive(Soon());
    ASSERT_TRUE(err && *err);
    EXPECT_TRUE((*err)->Is(kErrConnectionClosed)) << (*err)->message();
    EXPECT_TRUE(s->ended().done());
  }
  auto err = (*raw)->err().Receive(Soon());
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE((*err)->Is(kErrConnectionClosed));
  // Calls on the dead connection fail at once.
  auto call = rpc->Call(Soon(), "eth_blockNumber");
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().Is(kErrConnectionClosed));
}

TEST(WebSocketRpcTest, ASubscriberThatNeverReadsHoldsUpNoOne) {
  FakeWsNode node;
  auto rpc = Dial(node);
  auto idle = rpc->Subscribe(Soon(), Json::array({"logs", Json::object()}));
  auto busy = rpc->Subscribe(Soon(), Json::array({"logs", Json::object()}));
  ASSERT_TRUE(idle && busy);
  auto ids = node.WaitForSubscriptions(2);
  for (std::size_t i = 0; i <= kSubscriptionBuffer; ++i) node.Notify(ids[0], Json(i));
  node.Notify(ids[1], Json("after"));

  auto got = (*busy)->notifications().Receive(Soon());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "after");
  // Past its buffer the idle one ends with an error and is unsubscribed at the node.
  auto err = (*idle)->err().Receive(Soon());
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE((*err)->Is(kErrSubscriptionOverflow));
  EXPECT_TRUE(node.WaitForUnsubscribes(1));
  EXPECT_FALSE((*busy)->ended());
}

}  // namespace
}  // namespace pelto::eth
