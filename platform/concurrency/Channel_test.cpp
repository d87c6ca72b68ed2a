/*
 * Checks the channel's end-of-stream rules: buffered values outlive finish, and a finishing error
 * surfaces only after the buffer drains. The termination callback runs once, and at once when it
 * is set late. A blocking consumer sees every value from concurrent producers.
 */
#include "platform/concurrency/Channel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::concurrency {
namespace {

TEST(Channel, deliversBufferedValuesAfterFinishThenEnds) {
  Channel<int> channel;
  EXPECT_TRUE(channel.push(1));
  EXPECT_TRUE(channel.push(2));
  channel.finish();
  // A push after the end is refused.
  EXPECT_FALSE(channel.push(3));
  EXPECT_EQ(channel.next(), 1);
  EXPECT_EQ(channel.next(), 2);
  EXPECT_EQ(channel.next(), std::nullopt);
  EXPECT_EQ(channel.next(), std::nullopt);
}

TEST(Channel, finishingErrorIsThrownAfterTheBufferDrains) {
  Channel<int> channel;
  channel.push(7);
  channel.finish(std::make_exception_ptr(std::runtime_error("model failed")));
  channel.finish();  // a second end changes nothing
  EXPECT_EQ(channel.next(), 7);
  EXPECT_THROW(channel.next(), std::runtime_error);
}

TEST(Channel, terminationCallbackRunsOnceWhicheverSideEndsIt) {
  Channel<int> channel;
  int calls = 0;
  channel.onTermination([&] {
    ++calls;
    channel.push(9);  // runs outside the lock; the push is refused
  });
  channel.push(1);
  channel.cancel();
  channel.finish();
  channel.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(channel.next(), std::nullopt);  // cancel dropped the buffered value

  int late = 0;
  channel.onTermination([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Channel, blockingNextReceivesEveryValueFromSeveralProducers) {
  Channel<int> channel;
  constexpr int kPerProducer = 1000;
  {
    // The producers and the closer are jthreads, joined when this scope ends.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&channel, p] {
        for (int i = 0; i < kPerProducer; ++i) channel.push(p * kPerProducer + i);
      });
    }
    // Finishes only after every producer has joined, so next() ends after the last value.
    std::jthread closer([&] {
      for (auto& producer : producers) producer.join();
      channel.finish();
    });
    long long sum = 0;
    int count = 0;
    while (auto value = channel.next()) {
      sum += *value;
      ++count;
    }
    EXPECT_EQ(count, 4 * kPerProducer);
    // The values 0..3999, each once, sum to 3999 * 4000 / 2 = 7998000.
    EXPECT_EQ(sum, static_cast<long long>(4 * kPerProducer) * (4 * kPerProducer - 1) / 2);
  }
  EXPECT_EQ(channel.tryNext(), std::nullopt);
  EXPECT_TRUE(channel.isEnded());
}

}  // namespace
}  // namespace platform::concurrency
