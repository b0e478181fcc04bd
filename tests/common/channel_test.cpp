/*
 * Checks a channel that passes values between threads, either through a buffer or, with capacity
 * 0, by direct hand-over. The tests cover when a send or receive blocks, what closing does to
 * buffered values and blocked threads, and the order in which values arrive. Threads are joined
 * before the locals they capture by reference go out of scope.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace callvane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, HandOverSendWaitsUntilReceiverTakesTheValue) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "a hand-over must not complete without a receiver";
  EXPECT_EQ(ch.receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

// A sender that finds a receiver waiting goes on at once (it need not wait
// for that thread to be scheduled), but never gets more than that one value
// ahead: its next send waits until the first value is out and a receiver
// takes or waits for the second.
TEST(Channel, HandOverToAWaitingReceiverStaysOneValueAhead) {
  for (ChannelWait wait : {ChannelWait::SpinThenSleep, ChannelWait::Sleep}) {
    Channel<int> ch(0, wait);
    std::atomic<int> taken{0};
    std::thread receiver([&] {
      EXPECT_EQ(ch.receive(), 1);
      taken = 1;
      std::this_thread::sleep_for(100ms);
      // Set just before the second receive, so a sender that reads 2 after its second send knows
      // the receiver had finished its pause.
      taken = 2;
      EXPECT_EQ(ch.receive(), 2);
    });
    EXPECT_TRUE(ch.send(1));
    EXPECT_TRUE(ch.send(2));
    EXPECT_EQ(taken.load(), 2) << "the second value went out while the receiver was still busy with the first";
    receiver.join();
  }
}

TEST(Channel, BufferedSendBlocksOnlyWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_TRUE(ch.trySend(3));
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), 3);
}

TEST(Channel, CloseDrainsBufferedValuesThenEnds) {
  Channel<int> ch(3);
  ch.send(1);
  ch.send(2);
  ch.close();
  // Closing refuses new values but keeps the buffered ones: 1 and 2 still come out, and only then
  // does receive report the end.
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, CloseReleasesBlockedSenderAndReceiver) {
  Channel<int> handOver(0);
  Channel<int> empty(1);
  std::thread sender([&] { EXPECT_FALSE(handOver.send(1)); });
  std::thread receiver([&] { EXPECT_EQ(empty.receive(), std::nullopt); });
  // Gives both threads time to block. Should one start late, the closed channel still gives it the
  // same result.
  std::this_thread::sleep_for(20ms);
  handOver.close();
  empty.close();
  sender.join();
  receiver.join();
}

TEST(Channel, ReceiveForTimesOut) {
  Channel<int> ch(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.receiveFor(30ms), std::nullopt);
  // The bound lies 5ms below the timeout to leave some slack in the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST(Channel, TrySendOnHandOverNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.trySend(1));
  std::thread receiver([&] { EXPECT_EQ(ch.receive(), 2); });
  while (!ch.trySend(2)) std::this_thread::yield();
  receiver.join();
}

TEST(Channel, ManyProducersDeliverEveryValueInPerProducerOrder) {
  constexpr int kProducers = 4, kEach = 2000;
  for (std::size_t capacity : {0u, 1u, 64u}) {
    Channel<std::pair<int, int>> ch(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) ch.send({p, i});
      });
    }
    // Holds the next number expected from each producer. Values of different producers may
    // interleave freely, so one shared counter would not do.
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto v = ch.receive();
      ASSERT_TRUE(v);
      EXPECT_EQ(v->second, next[v->first]++) << "capacity " << capacity;
    }
    for (auto& t : producers) t.join();
  }
}

}  // namespace
}  // namespace callvane
