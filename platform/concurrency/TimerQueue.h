#pragma once
// A serial queue with timers, the stand-in for a program's main dispatch queue: work
// and timer handlers run one at a time, in order, on the queue's own thread.
//
//   platform::concurrency::SerialTimerQueue queue("quorvalen.calendarhelper.main");
//   auto id = queue.after(std::chrono::seconds(30), [] { remind(); });
//   queue.cancel(id);
//
// Code that only needs the interface (and a scriptable fake in tests) takes a
// TimerQueue&.

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform::concurrency {

class TimerQueue {
 public:
  using TimerId = std::uint64_t;

  virtual ~TimerQueue() = default;

  // The wall-clock time now, as the queue's users should read it.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Runs `work` on the queue after what was posted before it.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the queue and returns once it has run; an exception it throws comes
  // out here. Called on the queue itself, it runs `work` at once.
  virtual void sync(const std::function<void()>& work) = 0;
  // Runs `work` on the queue once `delay` has passed. The delay counts time the
  // machine spends suspended, so a timer due during a suspend runs at resume.
  virtual TimerId after(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
  // Keeps a timer from running; an unknown or finished id is ignored. Called on the
  // queue, the timer is guaranteed not to run afterwards.
  virtual void cancel(TimerId id) = 0;
};

}  // namespace platform::concurrency
