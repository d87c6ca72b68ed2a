/*
 * Implements the scriptable capture backend and its streams. Opening a stream checks the device
 * list and scripted errors under the backend's mutex. It then creates a shared FakeCaptureStream
 * with the format and start-failure flag set at that moment, records it in opened_, and hands the
 * caller an OwnedFakeStream wrapper; the test reaches the same object through stream(id). Each
 * stream guards its flags and counts with its own mutex but runs onBuffer and onFailure after
 * releasing it. Once stopped or failed, a stream delivers no more buffers and reports no further
 * failure.
 */
#include "testing/FakeCaptureBackend.h"

#include <algorithm>

namespace platform::capture {
namespace {

// What the owner holds: releasing it stops the stream, as with a real one, while the
// backend keeps the stream for the test to inspect.
class OwnedFakeStream final : public CaptureStream {
 public:
  explicit OwnedFakeStream(std::shared_ptr<FakeCaptureStream> stream) : stream_(std::move(stream)) {}
  // Dropping the owner's handle stops the stream, while the backend's shared_ptr keeps the object
  // alive for the test to inspect.
  ~OwnedFakeStream() override { stream_->stop(); }
  void start() override { stream_->start(); }
  void stop() override { stream_->stop(); }
  bool isRunning() const override { return stream_->isRunning(); }
  double sampleRate() const override { return stream_->sampleRate(); }
  uint32_t channels() const override { return stream_->channels(); }

 private:
  std::shared_ptr<FakeCaptureStream> stream_;
};

}  // namespace

FakeCaptureStream::FakeCaptureStream(std::string id, CaptureCallbacks callbacks, double sampleRate, uint32_t channels,
                                     bool failStart)
    : id_(std::move(id)),
      callbacks_(std::move(callbacks)),
      sampleRate_(sampleRate),
      channels_(channels),
      failStart_(failStart) {}

void FakeCaptureStream::start() {
  std::lock_guard lock(mutex_);
  ++startCount_;
  // stop is final here: a start after any stop throws startFailed just like a scripted failure,
  // and the start count rises either way.
  if (failStart_ || stopped_) {
    throw CaptureError(CaptureError::Kind::startFailed, "The fake stream refused to start.");
  }
  running_ = true;
}

void FakeCaptureStream::stop() {
  std::lock_guard lock(mutex_);
  ++stopCount_;
  // Nothing clears stopped_, so from here on deliver and fail do nothing.
  stopped_ = true;
  running_ = false;
}

bool FakeCaptureStream::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FakeCaptureStream::deliverFloat(const std::vector<float>& interleaved,
                                     std::optional<uint64_t> hostTimeNanoseconds) {
  CaptureBuffer buffer;
  // The buffer is a byte view over the caller's vector, not a copy, so the vector must outlive the
  // onBuffer call.
  buffer.bytes = std::as_bytes(std::span(interleaved));
  buffer.encoding = SampleEncoding::float32;
  buffer.channels = channels_;
  buffer.sampleRate = sampleRate_;
  buffer.hostTimeNanoseconds = hostTimeNanoseconds;
  return deliver(buffer);
}

bool FakeCaptureStream::deliver(const CaptureBuffer& buffer) {
  {
    std::lock_guard lock(mutex_);
    // The flags are read under the lock, but the callback runs after it is released, so onBuffer
    // may call stop or isRunning without deadlocking on the non-recursive mutex.
    if (stopped_ || failed_) return false;
  }
  if (callbacks_.onBuffer) callbacks_.onBuffer(buffer);
  return true;
}

void FakeCaptureStream::fail(const std::string& description) {
  fail(CaptureFailure{CaptureFailure::Kind::failed, description});
}

void FakeCaptureStream::end() {
  fail(CaptureFailure{CaptureFailure::Kind::ended, "The audio record stream was ended by the server."});
}

void FakeCaptureStream::fail(const CaptureFailure& failure) {
  {
    std::lock_guard lock(mutex_);
    // The first failure wins: later fail or end calls return silently, and a stream already
    // stopped reports nothing.
    if (stopped_ || failed_) return;
    failed_ = true;
    running_ = false;
  }
  if (callbacks_.onFailure) callbacks_.onFailure(failure);
}

int FakeCaptureStream::startCount() const {
  std::lock_guard lock(mutex_);
  return startCount_;
}

int FakeCaptureStream::stopCount() const {
  std::lock_guard lock(mutex_);
  return stopCount_;
}

void FakeCaptureBackend::setDevices(std::vector<InputDevice> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeCaptureBackend::setListError(std::optional<CaptureError> error) {
  std::lock_guard lock(mutex_);
  listError_ = std::move(error);
}

void FakeCaptureBackend::setOpenError(std::optional<CaptureError> error) {
  std::lock_guard lock(mutex_);
  openError_ = std::move(error);
}

void FakeCaptureBackend::setFailStart(bool failStart) {
  std::lock_guard lock(mutex_);
  failStart_ = failStart;
}

void FakeCaptureBackend::setStreamFormat(double sampleRate, uint32_t channels) {
  std::lock_guard lock(mutex_);
  sampleRate_ = sampleRate;
  channels_ = channels;
}

std::vector<InputDevice> FakeCaptureBackend::listInputDevices() {
  std::lock_guard lock(mutex_);
  // The scripted error is thrown again on every call until setListError clears it.
  if (listError_) throw *listError_;
  return devices_;
}

std::unique_ptr<CaptureStream> FakeCaptureBackend::openInput(const std::string& deviceId, CaptureCallbacks callbacks) {
  {
    std::lock_guard lock(mutex_);
    // Only input devices are checked against the list; openSystemOutput skips this and opens
    // kFakeSystemOutputId directly.
    const bool known =
        std::any_of(devices_.begin(), devices_.end(), [&](const InputDevice& d) { return d.id == deviceId; });
    if (!known) throw CaptureError(CaptureError::Kind::deviceNotFound, "No input device named " + deviceId + ".");
  }
  return open(deviceId, std::move(callbacks));
}

std::unique_ptr<CaptureStream> FakeCaptureBackend::openSystemOutput(CaptureCallbacks callbacks) {
  return open(kFakeSystemOutputId, std::move(callbacks));
}

std::unique_ptr<CaptureStream> FakeCaptureBackend::open(const std::string& id, CaptureCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  if (openError_) throw *openError_;
  // The stream copies the current format and failStart_, so a later setStreamFormat or
  // setFailStart affects only streams opened afterwards.
  auto stream = std::make_shared<FakeCaptureStream>(id, std::move(callbacks), sampleRate_, channels_, failStart_);
  // Every opening is kept, repeats of the same ID included, so openCount counts all opens, not
  // distinct IDs.
  opened_.emplace_back(id, stream);
  return std::make_unique<OwnedFakeStream>(stream);
}

FakeCaptureStream* FakeCaptureBackend::stream(const std::string& id) const {
  std::lock_guard lock(mutex_);
  // Searching from the back returns the latest opening: if "mic-1" is opened twice, the second
  // stream is the one returned.
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    if (it->first == id) return it->second.get();
  }
  return nullptr;
}

int FakeCaptureBackend::openCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(opened_.size());
}

}  // namespace platform::capture
