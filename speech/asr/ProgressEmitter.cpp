/*
 * Runs one progress session at a time over a ProgressStream. ensureSession opens a session with
 * 0.0, report forwards clamped values, and finishSession or failSession close it. Every method
 * except startSession locks mutex_, and the destructor ends any open session. While a session is
 * open, continuation_ and streamStorage_ hold the same stream and isActive_ is true.
 */
#include "speech/asr/ProgressEmitter.h"

namespace VoxLattice {

ProgressEmitter::~ProgressEmitter() {
  std::lock_guard lock(mutex_);
  // Ends without an error and without a final 1.0, so readers blocked in next() return.
  if (continuation_) continuation_->finish();
}

// Takes no lock, so it relies on the caller holding mutex_, as ensureSession does.
ProgressStream ProgressEmitter::startSession() {
  if (streamStorage_) return *streamStorage_;
  ProgressStream stream;
  streamStorage_ = stream;
  continuation_ = stream;
  isActive_ = true;
  // 0.0 is yielded before the stream is handed out, so it is always the first value read.
  stream.yield(0.0);
  return stream;
}

ProgressStream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  if (streamStorage_) return *streamStorage_;
  return startSession();
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !continuation_) return;
  // NaN fails both comparisons and passes through as it is. For example, -0.2 becomes 0.0 and 1.7
  // becomes 1.0.
  if (progress <= 0.0) progress = 0.0;
  else if (progress > 1.0) progress = 1.0;
  continuation_->yield(progress);
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  if (!isActive_) return;
  if (continuation_) {
    continuation_->yield(1.0);
    continuation_->finish();
  }
  continuation_.reset();
  // Clearing both fields lets the next ensureSession open a new stream.
  streamStorage_.reset();
  isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (continuation_) continuation_->finish(std::move(error));
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
}

}  // namespace VoxLattice
