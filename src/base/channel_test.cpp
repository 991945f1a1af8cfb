/*
 * Checks Channel's rules for a full queue, for closing, for a context that ends during a wait, and
 * for many threads at once. Where a call has to block and then finish, a second thread or a
 * deadline releases it.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>


namespace pelto::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedSendWaitsForRoom) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";

  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 20ms);
  Status st = ch.Send(ctx, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));

  // The queue holds 1 and 2, so the Send below can finish only once this thread has taken the 1; 2
  // and 3 are then left.
  std::thread reader([&] { EXPECT_EQ(ch.Receive(), 1); });
  EXPECT_TRUE(ch.Send(Ctx::Background(), 3));
  reader.join();
  EXPECT_EQ(ch.size(), 2u);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.Send(Ctx::Background(), "a"));
  ASSERT_TRUE(ch.Send(Ctx::Background(), "b"));
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Send(Ctx::Background(), "c").error().Is(kErrChannelClosed));
  EXPECT_EQ(ch.Receive(Ctx::Background()).value(), "a");
  EXPECT_EQ(ch.Receive(Ctx::Background()).value(), "b");
  // An ended channel is a successful result holding an empty optional, not an error.
  auto end = ch.Receive(Ctx::Background());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(ChannelTest, ReceiveGivesUpWhenContextEnds) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto r = ch.Receive(ctx);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled));
}

TEST(ChannelTest, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(10);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Values run from 1 to 8000. Starting at 1 matters: losing a 0 would not change the sum.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(Ctx::Background(), p * kPerProducer + i + 1));
    });
  }
  std::atomic<long long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Receive()) sum += *v;
    });
  }
  for (auto& t : producers) t.join();
  // Closing before the producers are joined would make their Sends fail. Closing afterwards lets
  // the consumers drain the queue and leave their loops.
  ch.Close();
  for (auto& t : consumers) t.join();
  long long n = kProducers * kPerProducer;
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace pelto::base
