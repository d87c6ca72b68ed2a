#pragma once
// The real TimerQueue: one thread serves posted work and timers in order. Timers count
// on the boot-time clock (suspend included), and the queue reports wall-clock changes
// (the clock set by hand or by time synchronisation, and resume from suspend) to a
// handler of its own, so a user of wall-clock deadlines can plan again.
//
//   platform::concurrency::SerialTimerQueue queue("quorvalen.calendarhelper.main");
//   queue.setWallClockChangeHandler([&] { planner.rebuild(); });
//   queue.post([&] { planner.start(); });

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/concurrency/TimerQueue.h"

namespace platform::concurrency {

class SerialTimerQueue final : public TimerQueue {
 public:
  // Starts the queue's thread. Throws std::system_error when the kernel refuses the
  // descriptors the queue waits on.
  explicit SerialTimerQueue(std::string label);
  // Stops the thread; work and timers still waiting never run.
  ~SerialTimerQueue() override;
  SerialTimerQueue(const SerialTimerQueue&) = delete;
  SerialTimerQueue& operator=(const SerialTimerQueue&) = delete;

  std::chrono::system_clock::time_point now() const override;
  void post(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  TimerId after(std::chrono::nanoseconds delay, std::function<void()> work) override;
  void cancel(TimerId id) override;

  // Runs on the queue after every discontinuous change of the wall clock.
  void setWallClockChangeHandler(std::function<void()> handler);

  bool isCurrent() const { return std::this_thread::get_id() == threadId_; }
  const std::string& label() const { return label_; }

 private:
  void run(const std::stop_token& stop);
  void wake();
  void armDeadline(std::int64_t deadlineNanoseconds);
  void armClockWatch();
  bool clockChanged();

  std::string label_;
  int wakeFd_ = -1;   // eventfd: new work, new timers, stop
  int timerFd_ = -1;  // boot-time timerfd armed for the earliest timer
  int clockFd_ = -1;  // wall-clock timerfd that is cancelled when the clock is set
  std::mutex mutex_;  // guards posted_, timers_, deadlines_, nextId_, clockHandler_
  std::deque<std::function<void()>> posted_;
  std::map<std::pair<std::int64_t, TimerId>, std::function<void()>> timers_;  // (deadline ns, id)
  std::unordered_map<TimerId, std::int64_t> deadlines_;
  TimerId nextId_ = 1;
  std::function<void()> clockHandler_;
  std::thread::id threadId_;
  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace platform::concurrency
