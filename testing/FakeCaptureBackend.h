#pragma once
// A scriptable capture service for tests: a fixed device list, scripted failures, and
// streams whose buffers and failures the test delivers itself.
//
//   auto backend = std::make_shared<FakeCaptureBackend>();
//   backend->setDevices({{"mic-1", "USB microphone", true}});
//   ... code under test opens "mic-1" and starts it ...
//   backend->stream("mic-1")->deliverFloat(samples, 48000);   // runs onBuffer
//   backend->stream("mic-1")->fail("unplugged");              // runs onFailure
//   backend->stream("mic-1")->end();                           // ended by the server

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture/CaptureBackend.h"
#include "platform/capture/CaptureError.h"

namespace platform::capture {

// The name under which the fake opens the system-output stream.
inline constexpr const char* kFakeSystemOutputId = "fake.system-output";

class FakeCaptureStream final : public CaptureStream {
 public:
  FakeCaptureStream(std::string id, CaptureCallbacks callbacks, double sampleRate, uint32_t channels, bool failStart);

  void start() override;
  void stop() override;
  bool isRunning() const override;
  double sampleRate() const override { return sampleRate_; }
  uint32_t channels() const override { return channels_; }

  // Runs onBuffer with interleaved float frames at the stream's channel count, unless
  // stopped or failed. Returns whether it was delivered.
  bool deliverFloat(const std::vector<float>& interleaved, std::optional<uint64_t> hostTimeNanoseconds = {});
  bool deliver(const CaptureBuffer& buffer);
  // Runs onFailure once, unless stopped: a failure with the given description (empty:
  // none), or the server ending the stream.
  void fail(const std::string& description);
  void fail(const CaptureFailure& failure);
  void end();

  const std::string& id() const { return id_; }
  int startCount() const;
  int stopCount() const;

 private:
  std::string id_;
  CaptureCallbacks callbacks_;
  double sampleRate_;
  uint32_t channels_;
  bool failStart_;
  mutable std::mutex mutex_;  // guards the flags and counts below
  bool running_ = false;
  bool stopped_ = false;
  bool failed_ = false;
  int startCount_ = 0;
  int stopCount_ = 0;
};

class FakeCaptureBackend final : public CaptureBackend {
 public:
  void setDevices(std::vector<InputDevice> devices);
  // Scripted failures of the next calls (kept until changed).
  void setListError(std::optional<CaptureError> error);
  void setOpenError(std::optional<CaptureError> error);
  void setFailStart(bool failStart);
  // Format of the streams opened from now on.
  void setStreamFormat(double sampleRate, uint32_t channels);

  std::vector<InputDevice> listInputDevices() override;
  std::unique_ptr<CaptureStream> openInput(const std::string& deviceId, CaptureCallbacks callbacks) override;
  std::unique_ptr<CaptureStream> openSystemOutput(CaptureCallbacks callbacks) override;

  // The stream most recently opened under `id` (an input device ID or
  // kFakeSystemOutputId), or null. Valid as long as the backend; once its owner has
  // released it, it counts as stopped.
  FakeCaptureStream* stream(const std::string& id) const;
  int openCount() const;

 private:
  std::unique_ptr<CaptureStream> open(const std::string& id, CaptureCallbacks callbacks);

  mutable std::mutex mutex_;  // guards everything below
  std::vector<InputDevice> devices_;
  std::optional<CaptureError> listError_;
  std::optional<CaptureError> openError_;
  bool failStart_ = false;
  double sampleRate_ = 48000.0;
  uint32_t channels_ = 1;
  std::vector<std::pair<std::string, std::shared_ptr<FakeCaptureStream>>> opened_;
};

}  // namespace platform::capture
