/*
 * Tests SerialTimerQueue through its TimerQueue operations: how posted work and timers are
 * ordered, cancelling from off and on the queue, nested and throwing sync calls, and dropping
 * pending timers when the queue is destroyed. Tests that wait on a timer bound that wait with a
 * promise and a five-second limit. The first test then makes an empty sync call, so everything
 * written on the queue thread is finished before it is checked.
 */
#include "platform/concurrency/SerialTimerQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::concurrency {
namespace {

using std::chrono::milliseconds;

TEST(SerialTimerQueue, runsPostedWorkAndTimersInOrderOnItsOwnThread) {
  SerialTimerQueue queue("test.queue");
  std::vector<std::string> order;  // touched only on the queue
  std::promise<void> done;
  queue.after(milliseconds(60), [&] {
    order.push_back("late");
    done.set_value();
  });
  queue.after(milliseconds(20), [&] { order.push_back("early"); });
  // Cancelled right after being scheduled, well before its 10 ms delay, so it must not appear in
  // the order.
  const auto cancelled = queue.after(milliseconds(10), [&] { order.push_back("cancelled"); });
  queue.cancel(cancelled);
  queue.cancel(9999);  // unknown ids are ignored
  bool onQueue = false;
  queue.post([&] {
    order.push_back("posted");
    onQueue = queue.isCurrent();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // An empty sync is a barrier: once it returns, the late timer's handler has finished on the
  // queue, so reading `order` here does not race with it.
  queue.sync([] {});
  // The posted work has no delay, so it comes before both timers, and the timers run by deadline:
  // 20 ms before 60 ms.
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "early", "late"}));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialTimerQueue, syncWaitsForTheWorkAndPassesItsExceptionOn) {
  SerialTimerQueue queue("test.queue");
  std::atomic<int> value = 0;
  queue.sync([&] {
    // Nested sync on the queue runs inline instead of waiting on itself.
    queue.sync([&] { value = 1; });
    value = value + 1;
  });
  EXPECT_EQ(value, 2);
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue still serves work after a failed one.
  queue.sync([&] { value = 3; });
  EXPECT_EQ(value, 3);
}

TEST(SerialTimerQueue, timerCancelledOnTheQueueNeverRuns) {
  SerialTimerQueue queue("test.queue");
  std::atomic<bool> ran = false;
  queue.sync([&] {
    // The zero-delay timer is cancelled within the same queue task, so the queue gets no chance to
    // run it in between.
    const auto id = queue.after(milliseconds(0), [&] { ran = true; });
    queue.cancel(id);
  });
  std::promise<void> later;
  // This timer runs later than the cancelled one would have, so by the time it fires the cancelled
  // one has had its chance.
  queue.after(milliseconds(20), [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(ran);
}

TEST(SerialTimerQueue, destroyingTheQueueDropsPendingTimers) {
  std::atomic<bool> ran = false;
  {
    SerialTimerQueue queue("test.queue");
    // An hour-long timer is still pending when the queue goes out of scope.
    queue.after(std::chrono::hours(1), [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform::concurrency
