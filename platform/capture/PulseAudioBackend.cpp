// The capture service on the PulseAudio client library. Every record stream owns a
// connection, and so a loop thread, of its own: each stream's callbacks run serially
// on that thread, independently of the other stream's.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <mutex>

#include "platform/capture/CaptureBackend.h"
#include "platform/capture/CaptureError.h"
#include "platform/capture/internal/PulseConnection.h"

namespace platform::capture {
namespace {

using internal::PulseConnection;

constexpr const char* kClientName = "Quorvalen Audio Helper";
// Fragment size asked of the server: 10 ms, the echo canceller's frame.
constexpr pa_usec_t kFragmentMicroseconds = 10'000;
constexpr uint64_t kReanchorNanoseconds = 200'000'000;

class PulseRecordStream final : public CaptureStream {
 public:
  PulseRecordStream(const std::string& sourceName, CaptureCallbacks callbacks)
      : callbacks_(std::move(callbacks)), connection_(kClientName) {
    const auto source = connection_.source(sourceName);
    if (!source) {
      throw CaptureError(CaptureError::Kind::deviceNotFound, "No audio source named " + sourceName + ".");
    }
    spec_.format = PA_SAMPLE_FLOAT32NE;
    spec_.rate = source->rate > 0 ? source->rate : 48000;
    spec_.channels = static_cast<uint8_t>(source->channels > 0 ? source->channels : 1);

    PulseConnection::Lock lock(connection_);
    stream_ = pa_stream_new(connection_.context(), "capture", &spec_, nullptr);
    if (stream_ == nullptr) {
      throw CaptureError(CaptureError::Kind::attachFailed, connection_.lastError());
    }
    pa_stream_set_state_callback(stream_, &PulseRecordStream::onState, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);
    pa_stream_set_overflow_callback(stream_, &PulseRecordStream::onOverflow, this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMicroseconds, &spec_));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    std::string failure;
    if (pa_stream_connect_record(stream_, sourceName.c_str(), &attributes, flags) < 0) {
      failure = connection_.lastError();
    } else {
      for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
          failure = connection_.lastError();
          break;
        }
        connection_.waitForChange();
      }
    }
    if (!failure.empty()) {
      releaseStreamLocked();
      throw CaptureError(CaptureError::Kind::attachFailed, failure);
    }
    // From here on the state callback reports failures to the owner.
    attached_ = true;
  }

  ~PulseRecordStream() override {
    stop();
    PulseConnection::Lock lock(connection_);
    releaseStreamLocked();
  }

  void start() override {
    PulseConnection::Lock lock(connection_);
    if (stopped_ || stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw CaptureError(CaptureError::Kind::startFailed, "The record stream is not connected.");
    }
    CorkResult result{&connection_, false, false};
    if (!connection_.await(pa_stream_cork(stream_, 0, &PulseRecordStream::onCorked, &result)) || !result.success) {
      throw CaptureError(CaptureError::Kind::startFailed, connection_.lastError());
    }
    running_ = true;
  }

  void stop() override {
    if (connection_.inLoopThread()) {
      // From a callback: end delivery now; the loop stops when the owner releases us.
      delivering_ = false;
      running_ = false;
      return;
    }
    std::call_once(stopOnce_, [this] {
      {
        PulseConnection::Lock lock(connection_);
        stopped_ = true;
        delivering_ = false;
        running_ = false;
        if (stream_ != nullptr) pa_stream_disconnect(stream_);
      }
      connection_.stopLoop();
    });
  }

  bool isRunning() const override { return running_; }
  double sampleRate() const override { return spec_.rate; }
  uint32_t channels() const override { return spec_.channels; }

 private:
  struct CorkResult {
    PulseConnection* connection;
    bool done;
    bool success;
  };

  static void onCorked(pa_stream*, int success, void* userdata) {
    auto* result = static_cast<CorkResult*>(userdata);
    result->success = success != 0;
    result->done = true;
    result->connection->signal();
  }

  static void onOverflow(pa_stream*, void* userdata) {
    // Frames were lost: the count no longer tells the time.
    static_cast<PulseRecordStream*>(userdata)->anchored_ = false;
  }

  static void onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    self->connection_.signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (!self->attached_ || self->stopped_ || PA_STREAM_IS_GOOD(state)) return;
    if (state == PA_STREAM_FAILED) {
      const int error = self->connection_.lastErrorCode();
      self->reportFailure(
          {CaptureFailure::Kind::failed,
           error == 0 ? std::string() : "The audio record stream failed: " + self->connection_.lastError()});
    } else {
      self->reportFailure({CaptureFailure::Kind::ended, "The audio record stream was ended by the server."});
    }
  }

  static void onRead(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // data == nullptr with bytes > 0 is a hole in the stream: skip it.
      if (data == nullptr) {
        self->framesRead_ += bytes / pa_frame_size(&self->spec_);
      } else if (self->delivering_) {
        self->deliver(data, bytes);
      }
      pa_stream_drop(stream);
    }
  }

  void deliver(const void* data, size_t bytes) {
    const size_t frameBytes = pa_frame_size(&spec_);
    const uint64_t frames = frameBytes > 0 ? bytes / frameBytes : 0;
    // Blocks are read as soon as their last frame was captured, so a block's first frame
    // was captured one block duration before it arrived. Arrival times jitter and
    // backlogs arrive in bursts, so the time stamps follow the count of frames read
    // from the first block's time on, and are re-anchored only when the count and the
    // clock part by more than kReanchorNanoseconds (an overrun, a stalled server, a
    // source that delivers ahead of real time). They never go backwards.
    const uint64_t now = monotonicNanoseconds();
    const uint64_t duration = frames * 1'000'000'000ull / spec_.rate;
    const uint64_t observed = now > duration ? now - duration : 0;
    uint64_t counted = anchorNanoseconds_ + framesRead_ * 1'000'000'000ull / spec_.rate;
    const uint64_t apart = counted > observed ? counted - observed : observed - counted;
    if (!anchored_ || apart > kReanchorNanoseconds) {
      counted = anchored_ ? std::max(observed, lastStampNanoseconds_) : observed;
      anchored_ = true;
      anchorNanoseconds_ = counted;
      framesRead_ = 0;
    }
    framesRead_ += frames;
    lastStampNanoseconds_ = counted;
    CaptureBuffer buffer;
    buffer.bytes = {static_cast<const std::byte*>(data), bytes};
    buffer.encoding = SampleEncoding::float32;
    buffer.channels = spec_.channels;
    buffer.sampleRate = spec_.rate;
    buffer.hostTimeNanoseconds = counted;
    if (callbacks_.onBuffer) callbacks_.onBuffer(buffer);
  }

  void reportFailure(const CaptureFailure& failure) {
    if (failureReported_) return;
    failureReported_ = true;
    delivering_ = false;
    running_ = false;
    if (callbacks_.onFailure) callbacks_.onFailure(failure);
  }

  void releaseStreamLocked() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  CaptureCallbacks callbacks_;
  PulseConnection connection_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  // Read on the loop thread and written under the loop lock or on the loop thread.
  bool attached_ = false;
  bool stopped_ = false;
  bool failureReported_ = false;
  std::atomic<bool> delivering_{true};
  std::atomic<bool> running_{false};
  std::once_flag stopOnce_;
  // Time stamps, on the loop thread only.
  bool anchored_ = false;
  uint64_t anchorNanoseconds_ = 0;
  uint64_t framesRead_ = 0;
  uint64_t lastStampNanoseconds_ = 0;
};

class PulseAudioBackend final : public CaptureBackend {
 public:
  std::vector<InputDevice> listInputDevices() override {
    PulseConnection connection(kClientName);
    const auto defaults = connection.serverDefaults();
    std::vector<InputDevice> devices;
    for (auto& source : connection.sources()) {
      if (source.isMonitor) continue;
      devices.push_back({source.name, source.description, source.name == defaults.defaultSource});
    }
    return devices;
  }

  std::unique_ptr<CaptureStream> openInput(const std::string& deviceId, CaptureCallbacks callbacks) override {
    {
      // Monitors are not input devices, even when named directly.
      PulseConnection connection(kClientName);
      const auto source = connection.source(deviceId);
      if (!source || source->isMonitor) {
        throw CaptureError(CaptureError::Kind::deviceNotFound, "No input device named " + deviceId + ".");
      }
    }
    return std::make_unique<PulseRecordStream>(deviceId, std::move(callbacks));
  }

  std::unique_ptr<CaptureStream> openSystemOutput(CaptureCallbacks callbacks) override {
    std::string monitor;
    {
      PulseConnection connection(kClientName);
      const auto defaults = connection.serverDefaults();
      if (defaults.defaultSink.empty()) {
        throw CaptureError(CaptureError::Kind::deviceNotFound, "The audio server has no default output.");
      }
      const auto name = connection.monitorOfSink(defaults.defaultSink);
      if (!name || name->empty()) {
        throw CaptureError(CaptureError::Kind::deviceNotFound,
                           "The default output " + defaults.defaultSink + " has no monitor.");
      }
      monitor = *name;
    }
    return std::make_unique<PulseRecordStream>(monitor, std::move(callbacks));
  }
};

}  // namespace

std::unique_ptr<CaptureBackend> makePulseAudioBackend() { return std::make_unique<PulseAudioBackend>(); }

}  // namespace platform::capture
