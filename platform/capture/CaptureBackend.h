#pragma once
// The capture service: lists input devices and opens record streams on an input
// device (a microphone) or on what the default output plays (system audio).
//
//   auto backend = platform::capture::makePulseAudioBackend();
//   auto stream = backend->openInput(device.id, {.onBuffer = ..., .onFailure = ...});
//   stream->start();   // buffers arrive on the stream's own thread
//   ...
//   stream->stop();    // no callback runs after it returns
//
// Each stream delivers its callbacks on one thread of its own, one at a time.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/CaptureBuffer.h"
#include "platform/capture/InputDevice.h"

namespace platform::capture {

// Why a running stream stopped delivering.
struct CaptureFailure {
  enum class Kind {
    failed,  // the stream failed (server gone, connection lost)
    ended,   // the server ended the stream (device removed, source suspended for good)
  };
  Kind kind = Kind::failed;
  // The sound server's own description; empty when it gave none.
  std::string description;
};

struct CaptureCallbacks {
  // Every non-empty block, in order.
  std::function<void(const CaptureBuffer&)> onBuffer;
  // The stream failed or was ended by the server. Called at most once; delivery has
  // stopped.
  std::function<void(const CaptureFailure& failure)> onFailure;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  // Starts delivery; throws CaptureError(startFailed) when the stream does not run.
  virtual void start() = 0;
  // Stops delivery; idempotent. Called from outside the stream's thread, no callback
  // runs once it returns; called from a callback, delivery ends after that callback.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;

  // The stream's format, known once it is open.
  virtual double sampleRate() const = 0;
  virtual uint32_t channels() const = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // Input devices in the server's order; monitors of outputs are not input devices.
  // Throws CaptureError(serverUnavailable).
  virtual std::vector<InputDevice> listInputDevices() = 0;
  // A record stream on one input device (by InputDevice::id). Throws CaptureError.
  virtual std::unique_ptr<CaptureStream> openInput(const std::string& deviceId, CaptureCallbacks callbacks) = 0;
  // A record stream on the monitor of the default output. Throws CaptureError.
  virtual std::unique_ptr<CaptureStream> openSystemOutput(CaptureCallbacks callbacks) = 0;
};

// The PulseAudio client (PULSE_SERVER and the usual client configuration apply).
std::unique_ptr<CaptureBackend> makePulseAudioBackend();

}  // namespace platform::capture
