#pragma once
// An unbounded multi-producer channel, the stand-in for an asynchronous stream: producers
// push values and end it once (normally or with an error); one consumer reads with a
// blocking next().
//
//   platform::concurrency::Channel<Update> updates;
//   updates.onTermination([&] { stopProducing(); });
//   std::jthread producer([&] { updates.push(first); updates.finish(); });
//   while (auto update = updates.next()) show(*update);   // rethrows a finishing error
//
// Values pushed before the end are still delivered after it; next() returns nullopt once
// they are drained (or throws the error the channel was finished with). cancel() is the
// consumer walking away: buffered values are dropped and later pushes are refused. The
// termination callback runs exactly once, on the thread that ends the channel, outside
// the channel's lock (it may push, finish or cancel without deadlocking).

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::concurrency {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Appends a value; false (and the value dropped) once the channel has ended.
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      buffer_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Ends the channel: the consumer reads what is buffered, then the end.
  void finish() { end(nullptr, false); }
  // Ends the channel with an error, thrown by next() once the buffer is drained.
  void finish(std::exception_ptr error) { end(std::move(error), false); }
  // The consumer gives up: buffered values are dropped, the channel ends.
  void cancel() { end(nullptr, true); }

  // Sets the callback run once when the channel ends (at once if it already has).
  void onTermination(std::function<void()> callback) {
    std::unique_lock lock(mutex_);
    if (ended_) {
      lock.unlock();
      if (callback) callback();
      return;
    }
    onTermination_ = std::move(callback);
  }

  // Blocks until a value arrives or the channel ends; nullopt at the end, or the
  // finishing error rethrown.
  std::optional<T> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !buffer_.empty() || ended_; });
    return takeLocked();
  }

  // A value if one is buffered now; nullopt when empty (see isEnded()) or at the end.
  std::optional<T> tryNext() {
    std::lock_guard lock(mutex_);
    if (buffer_.empty() && !ended_) return std::nullopt;
    return takeLocked();
  }

  bool isEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  // Caller holds mutex_ and knows there is a value or the channel has ended.
  std::optional<T> takeLocked() {
    if (!buffer_.empty()) {
      std::optional<T> value(std::move(buffer_.front()));
      buffer_.pop_front();
      return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

  void end(std::exception_ptr error, bool dropBuffered) {
    std::function<void()> callback;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (ended_) {
        if (dropBuffered) dropped.swap(buffer_);
        return;
      }
      ended_ = true;
      error_ = std::move(error);
      if (dropBuffered) dropped.swap(buffer_);
      callback = std::move(onTermination_);
    }
    ready_.notify_all();
    if (callback) callback();  // moved out under the lock: runs once
  }

  mutable std::mutex mutex_;  // guards buffer_, ended_, error_, onTermination_
  std::condition_variable ready_;
  std::deque<T> buffer_;
  bool ended_ = false;
  std::exception_ptr error_;
  std::function<void()> onTermination_;
};

}  // namespace platform::concurrency
