#pragma once
// A TimerQueue for tests that the test drives by hand: time only passes when the test
// says so, posted work runs when time is advanced, and the wall clock can be moved
// apart from the timers' clock, as when the clock is set.
//
//   voxl::testing::ManualTimerQueue queue(startWallTime);
//   scheduler.start();
//   queue.advance(std::chrono::seconds(90));   // runs what falls due, in order
//
// Header-only: it needs nothing but the interface.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/concurrency/TimerQueue.h"

namespace voxl::testing {

class ManualTimerQueue final : public platform::concurrency::TimerQueue {
 public:
  using Clock = std::chrono::system_clock;

  explicit ManualTimerQueue(Clock::time_point start) : start_(start) {}

  Clock::time_point now() const override {
    return start_ + std::chrono::duration_cast<Clock::duration>(elapsed_ + wallOffset_);
  }
  void post(std::function<void()> work) override { posted_.push_back(std::move(work)); }
  void sync(const std::function<void()>& work) override { work(); }
  TimerId after(std::chrono::nanoseconds delay, std::function<void()> work) override {
    const TimerId id = nextId_++;
    timers_.emplace(std::make_pair(elapsed_ + std::max(delay, std::chrono::nanoseconds(0)), id), std::move(work));
    return id;
  }
  void cancel(TimerId id) override {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return;
      }
    }
  }

  // Runs posted work, then lets `duration` pass, running each timer at its deadline
  // (and the work it posts) in order.
  void advance(std::chrono::nanoseconds duration) {
    const std::chrono::nanoseconds end = elapsed_ + duration;
    runPosted();
    while (!timers_.empty() && timers_.begin()->first.first <= end) {
      auto first = timers_.begin();
      elapsed_ = std::max(elapsed_, first->first.first);
      std::function<void()> work = std::move(first->second);
      timers_.erase(first);
      work();
      runPosted();
    }
    elapsed_ = end;
  }
  // `duration` passes with nothing running (a process held still); what fell due runs
  // afterwards, late.
  void passWithoutRunning(std::chrono::nanoseconds duration) {
    elapsed_ += duration;
    advance(std::chrono::nanoseconds(0));
  }
  // Moves the wall clock by `offset`; timers keep their deadlines.
  void setWallClock(std::chrono::nanoseconds offset) { wallOffset_ += offset; }

  void runPosted() {
    while (!posted_.empty()) {
      std::vector<std::function<void()>> work;
      work.swap(posted_);
      for (auto& item : work) item();
    }
  }
  // Time left until each armed timer, soonest first.
  std::vector<std::chrono::nanoseconds> timerDelays() const {
    std::vector<std::chrono::nanoseconds> delays;
    for (const auto& entry : timers_) delays.push_back(entry.first.first - elapsed_);
    return delays;
  }
  std::size_t timerCount() const { return timers_.size(); }

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds elapsed_{0};
  std::chrono::nanoseconds wallOffset_{0};
  std::vector<std::function<void()>> posted_;
  std::map<std::pair<std::chrono::nanoseconds, TimerId>, std::function<void()>> timers_;
  TimerId nextId_ = 1;
};

}  // namespace voxl::testing
