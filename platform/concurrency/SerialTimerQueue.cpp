/*
 * Runs posted work and timers one at a time on a single thread that sleeps in poll() on three
 * descriptors. The first is an eventfd that post(), after() and the destructor write to wake the
 * thread. The second is a CLOCK_BOOTTIME timerfd armed to the earliest deadline, and the third is
 * a wall-clock timerfd whose cancellation signals a clock change. timers_ is keyed by (deadline,
 * id), so equal deadlines run in id order, while deadlines_ maps each id back to its deadline for
 * cancel(). Each round runs all posted work before any due timer.
 */
#include "platform/concurrency/SerialTimerQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <future>
#include <system_error>

namespace platform::concurrency {
namespace {

// Boot time keeps counting through suspend, so a delay includes time asleep; 5 s plus 3 ns reads
// as 5000000003.
std::int64_t bootTimeNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

// The descriptors are non-blocking, so this read clears the readiness once and retries only on
// EINTR.
void drain(int fd) {
  std::uint64_t value = 0;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

SerialTimerQueue::SerialTimerQueue(std::string label) : label_(std::move(label)) {
  wakeFd_ = checked(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  try {
    timerFd_ = checked(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
    clockFd_ = checked(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
  } catch (...) {
    // Closes every non-negative descriptor, undoing whichever creations succeeded before the
    // throw.
    for (int fd : {wakeFd_, timerFd_, clockFd_}) {
      if (fd >= 0) ::close(fd);
    }
    throw;
  }
  armClockWatch();
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  threadId_ = thread_.get_id();
}

SerialTimerQueue::~SerialTimerQueue() {
  // Wakes the poll after requesting stop so the thread notices it, and joins before closing the
  // descriptors it polls.
  thread_.request_stop();
  wake();
  thread_.join();
  ::close(wakeFd_);
  ::close(timerFd_);
  ::close(clockFd_);
}

std::chrono::system_clock::time_point SerialTimerQueue::now() const { return std::chrono::system_clock::now(); }

void SerialTimerQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  wake();
}

void SerialTimerQueue::sync(const std::function<void()>& work) {
  // On the queue thread itself, posting and then waiting would block forever, so the work runs
  // inline.
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  post([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // Rethrows whatever the work threw; the references the posted lambda captured stay valid because
  // this call waits for it.
  done.get_future().get();
}

TimerQueue::TimerId SerialTimerQueue::after(std::chrono::nanoseconds delay, std::function<void()> work) {
  // A negative delay is clamped to 0, which makes the timer due in the next round.
  const std::int64_t deadline = bootTimeNanoseconds() + std::max<std::int64_t>(delay.count(), 0);
  TimerId id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    timers_.emplace(std::make_pair(deadline, id), std::move(work));
    deadlines_.emplace(id, deadline);
  }
  wake();
  return id;
}

void SerialTimerQueue::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  const auto found = deadlines_.find(id);
  // Unknown ids and timers that already ran are ignored, since run() erases the deadlines_ entry
  // before calling the work.
  if (found == deadlines_.end()) return;
  timers_.erase(std::make_pair(found->second, id));
  deadlines_.erase(found);
}

void SerialTimerQueue::setWallClockChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  clockHandler_ = std::move(handler);
}

void SerialTimerQueue::wake() {
  const std::uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void SerialTimerQueue::armDeadline(std::int64_t deadlineNanoseconds) {
  itimerspec spec{};
  // 0 means no timer is pending; any other value is an absolute boot time, e.g. 5000000003 becomes
  // 5 s and 3 ns.
  if (deadlineNanoseconds > 0) {
    spec.it_value.tv_sec = static_cast<time_t>(deadlineNanoseconds / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(deadlineNanoseconds % 1'000'000'000);
  }
  // A zero it_value disarms the timer.
  timerfd_settime(timerFd_, deadlineNanoseconds > 0 ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
}

// A wall-clock timer far in the future, set to be cancelled whenever the clock is set;
// the kernel cancels it too when the offset between wall and monotonic time changes on
// resume. Its only use is the notice.
void SerialTimerQueue::armClockWatch() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec spec{};
  // About ten years ahead, so in practice it only fires through cancellation.
  spec.it_value.tv_sec = now.tv_sec + 10LL * 365 * 24 * 3600;
  timerfd_settime(clockFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

bool SerialTimerQueue::clockChanged() {
  std::uint64_t expirations = 0;
  const ssize_t n = ::read(clockFd_, &expirations, sizeof expirations);
  // A read fails with ECANCELED when the clock was set, and the cancelled timer stays disarmed, so
  // it is re-armed. A real expiry is re-armed too but reports no change.
  if (n >= 0 || errno == ECANCELED) {
    armClockWatch();
    return n < 0;
  }
  return false;
}

void SerialTimerQueue::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // Posted work first, in order, then every timer that is due, in deadline order.
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(posted_);
    }
    for (auto& item : work) {
      // Stop is checked before each item, so destruction does not run the rest of the batch.
      if (stop.stop_requested()) return;
      item();
    }
    for (;;) {
      std::function<void()> due;
      {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > bootTimeNanoseconds()) break;
        auto first = timers_.begin();
        // The lock is released before the work runs, so the work may post, schedule or cancel
        // without deadlock.
        due = std::move(first->second);
        deadlines_.erase(first->first.second);
        timers_.erase(first);
      }
      if (stop.stop_requested()) return;
      due();
    }

    std::int64_t next = 0;
    {
      std::lock_guard lock(mutex_);
      // Work posted during this round goes straight to the next round, without arming or polling.
      if (!posted_.empty()) continue;
      if (!timers_.empty()) next = timers_.begin()->first.first;
    }
    armDeadline(next);

    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}, {clockFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;  // EINTR: look again
    // Draining only resets readiness; the next round reads the queues and deadlines again by
    // itself.
    if (fds[0].revents & POLLIN) drain(wakeFd_);
    if (fds[1].revents & POLLIN) drain(timerFd_);
    if ((fds[2].revents & POLLIN) && clockChanged()) {
      std::function<void()> handler;
      {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so the handler may replace itself.
        handler = clockHandler_;
      }
      if (handler && !stop.stop_requested()) handler();
    }
  }
}

}  // namespace platform::concurrency
