/*
 * All copies of a stream share one Channel. yield and finish change it under its mutex and then
 * wake waiters. next blocks until a value is buffered or the stream has ended, while tryNext and
 * isFinished check without waiting. Buffered values stay readable after the end, and the error is
 * thrown only once they are drained.
 */
#include "speech/asr/ProgressStream.h"

#include <utility>

namespace VoxLattice {

ProgressStream::ProgressStream() : channel_(std::make_shared<Channel>()) {}

std::optional<double> ProgressStream::next() const {
  std::unique_lock lock(channel_->mutex);
  // The predicate guards against spurious wakeups.
  channel_->changed.wait(lock, [&] { return !channel_->values.empty() || channel_->ended; });
  if (!channel_->values.empty()) {
    const double value = channel_->values.front();
    channel_->values.pop_front();
    return value;
  }
  if (channel_->error) {
    // Exchanging with null clears the error, so it is thrown once and later calls return absent.
    std::exception_ptr error = std::exchange(channel_->error, nullptr);
    std::rethrow_exception(error);
  }
  return std::nullopt;
}

std::optional<double> ProgressStream::tryNext() const {
  std::lock_guard lock(channel_->mutex);
  if (channel_->values.empty()) return std::nullopt;
  const double value = channel_->values.front();
  channel_->values.pop_front();
  return value;
}

bool ProgressStream::isFinished() const {
  std::lock_guard lock(channel_->mutex);
  // A stream that ended with an error still to be thrown does not count as finished.
  return channel_->ended && channel_->values.empty() && !channel_->error;
}

void ProgressStream::yield(double value) const {
  {
    std::lock_guard lock(channel_->mutex);
    // Values yielded after the end are dropped.
    if (channel_->ended) return;
    channel_->values.push_back(value);
  }
  channel_->changed.notify_all();
}

void ProgressStream::finish(std::exception_ptr error) const {
  {
    std::lock_guard lock(channel_->mutex);
    // A second finish is ignored, so the first error or normal end stands.
    if (channel_->ended) return;
    channel_->ended = true;
    channel_->error = std::move(error);
  }
  channel_->changed.notify_all();
}

}  // namespace VoxLattice
