/*
 * Drives the PulseAudio capture backend against a PulseAudioServer started for each test. It
 * covers device listing, opening a named source, capturing the system output, and the failures
 * when no server is reachable or the server goes away mid-stream. Recorder collects each delivered
 * buffer under its mutex as a mono mix and wakes anyone waiting. waitFor blocks on that state
 * until a predicate holds or a timeout passes. dominantFrequency then checks that the captured
 * signal has the pitch the server was asked to produce.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/capture/CaptureBackend.h"
#include "platform/capture/CaptureError.h"
#include "testing/PulseAudioServer.h"

namespace platform::capture {
namespace {

using namespace std::chrono_literals;
using voxl::testing::PulseAudioServer;

// Collects the mono mix of what a stream delivers.
struct Recorder {
  // Guards every field below; the callbacks write under it on the delivering thread, and the test
  // reads under it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> samples;
  double sampleRate = 0;
  uint32_t channels = 0;
  int buffers = 0;
  // Cleared as soon as a buffer's host time is earlier than the previous buffer's.
  bool monotonic = true;
  uint64_t lastTime = 0;
  std::string failure;

  CaptureCallbacks callbacks() {
    return {.onBuffer =
                [this](const CaptureBuffer& buffer) {
                  std::lock_guard lock(mutex);
                  EXPECT_EQ(buffer.encoding, SampleEncoding::float32);
                  sampleRate = buffer.sampleRate;
                  channels = buffer.channels;
                  // Each frame holds one float per channel, so a stereo frame (0.4, 0.2) becomes
                  // the mono sample 0.3; the loop bound skips a trailing partial frame.
                  const size_t count = buffer.bytes.size() / sizeof(float);
                  std::vector<float> values(count);
                  std::memcpy(values.data(), buffer.bytes.data(), count * sizeof(float));
                  for (size_t i = 0; i + channels <= count; i += channels) {
                    float sum = 0;
                    for (uint32_t c = 0; c < channels; ++c) sum += values[i + c];
                    samples.push_back(sum / static_cast<float>(channels));
                  }
                  ASSERT_TRUE(buffer.hostTimeNanoseconds.has_value());
                  if (*buffer.hostTimeNanoseconds < lastTime) monotonic = false;
                  lastTime = *buffer.hostTimeNanoseconds;
                  ++buffers;
                  changed.notify_all();
                },
            .onFailure =
                [this](const CaptureFailure& reported) {
                  std::lock_guard lock(mutex);
                  failure =
                      (reported.kind == CaptureFailure::Kind::failed ? "failed: " : "ended: ") + reported.description;
                  changed.notify_all();
                }};
  }

  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    // Runs the predicate with the mutex held; returns false when the timeout passes and the
    // predicate is still false.
    return changed.wait_for(lock, timeout, [&] { return predicate(*this); });
  }
};

// Frequency from the rising zero crossings of the samples after `from`.
double dominantFrequency(const std::vector<float>& samples, size_t from, double rate) {
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = from + 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // Crossings first..last span crossings - 1 periods; e.g. 11 crossings spread over 1002 samples
  // at 44100 Hz give 10 * 44100 / 1002 ≈ 440.1 Hz. With fewer than two crossings no period is
  // measured, so the result is 0.
  return (crossings - 1) * rate / static_cast<double>(last - first);
}

TEST(PulseAudioBackend, listsSourcesWithoutMonitorsAndMarksTheDefault) {
  PulseAudioServer server({.sineFrequencyHz = 440});
  ASSERT_TRUE(server.running()) << server.log();
  auto backend = makePulseAudioBackend();
  auto devices = backend->listInputDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "sine");
  EXPECT_TRUE(devices[0].isDefault);
  EXPECT_FALSE(devices[0].label.empty());

  // A second source that is not the default.
  ASSERT_EQ(server.run("pactl load-module module-sine-source source_name=second frequency=880 >/dev/null"), 0);
  // Listing again on the same backend must see the source loaded after the first listing.
  devices = backend->listInputDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[0].isDefault);
  EXPECT_EQ(devices[1].id, "second");
  EXPECT_FALSE(devices[1].isDefault);

  // Monitors are neither listed nor openable as input devices.
  for (const std::string id : {"testsink.monitor", "no-such-source"}) {
    // A monitor id and an unknown id must both fail with deviceNotFound, so a monitor is treated
    // as absent.
    SCOPED_TRACE(id);
    Recorder recorder;
    try {
      backend->openInput(id, recorder.callbacks());
      FAIL() << "opened " << id;
    } catch (const CaptureError& error) {
      EXPECT_EQ(error.kind(), CaptureError::Kind::deviceNotFound);
    }
  }
}

TEST(PulseAudioBackend, serverWithoutInputsListsNothing) {
  PulseAudioServer server({});
  ASSERT_TRUE(server.running()) << server.log();
  EXPECT_TRUE(makePulseAudioBackend()->listInputDevices().empty());
}

TEST(PulseAudioBackend, microphoneStreamDeliversTheSourceInItsOwnFormat) {
  PulseAudioServer server({.sineFrequencyHz = 440, .sineRateHz = 44100});
  ASSERT_TRUE(server.running()) << server.log();
  auto backend = makePulseAudioBackend();
  Recorder recorder;
  auto stream = backend->openInput("sine", recorder.callbacks());
  // Opening reports the source's own rate and channel count without starting delivery.
  EXPECT_FALSE(stream->isRunning());
  EXPECT_EQ(stream->sampleRate(), 44100);
  EXPECT_EQ(stream->channels(), 1u);
  stream->start();
  EXPECT_TRUE(stream->isRunning());
  // Half a second of mono samples at 44100 Hz, i.e. 22050.
  ASSERT_TRUE(recorder.waitFor([](Recorder& r) { return r.samples.size() >= 44100 / 2; }));
  stream->stop();
  // A second stop() must be harmless.
  stream->stop();
  EXPECT_FALSE(stream->isRunning());
  const int buffersAtStop = recorder.buffers;
  // A buffer arriving in these 100 ms would raise the count taken at stop.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.buffers, buffersAtStop) << "delivery went on after stop()";
  EXPECT_EQ(recorder.sampleRate, 44100);
  EXPECT_NEAR(dominantFrequency(recorder.samples, 0, 44100), 440.0, 2.0);
  EXPECT_TRUE(recorder.monotonic);
  EXPECT_TRUE(recorder.failure.empty());
}

TEST(PulseAudioBackend, systemOutputStreamHearsWhatIsPlayed) {
  PulseAudioServer server({});
  ASSERT_TRUE(server.running()) << server.log();
  const auto wav = server.folder() / "tone.wav";
  // Writes 0.6 s of a 1000 Hz stereo tone at 48000 Hz and half amplitude, so its mono mix peaks
  // near 0.5.
  ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 2 " + wav.string() + " synth 0.6 sine 1000 vol 0.5").c_str()), 0);

  auto backend = makePulseAudioBackend();
  Recorder recorder;
  auto stream = backend->openSystemOutput(recorder.callbacks());
  EXPECT_EQ(stream->sampleRate(), 48000);
  EXPECT_EQ(stream->channels(), 2u);
  stream->start();
  // Waits for the first buffer so the stream is live before playback starts; otherwise the tone's
  // onset could be missed.
  ASSERT_TRUE(recorder.waitFor([](Recorder& r) { return r.buffers > 0; }));
  ASSERT_EQ(server.run("paplay " + wav.string()), 0);
  // Find the onset of the tone in what was captured, then measure it.
  size_t onset = 0;
  ASSERT_TRUE(recorder.waitFor(
      [&](Recorder& r) {
        for (size_t i = 0; i < r.samples.size(); ++i) {
          // The first sample above 0.1 in magnitude marks the tone. The 9600 samples after it are
          // 0.2 s at 48000 Hz, well inside the 0.6 s tone.
          if (std::fabs(r.samples[i]) > 0.1f) {
            onset = i;
            return r.samples.size() > i + 9600;
          }
        }
        return false;
      },
      10s));
  stream->stop();
  std::lock_guard lock(recorder.mutex);
  std::vector<float> tone(recorder.samples.begin() + static_cast<long>(onset),
                          recorder.samples.begin() + static_cast<long>(onset + 9600));
  EXPECT_NEAR(dominantFrequency(tone, 0, 48000), 1000.0, 5.0);
}

TEST(PulseAudioBackend, reportsAnUnreachableServerAndAServerThatGoesAway) {
  {
    voxl::testing::TempDir nowhere;
    // Points the client at a socket path that does not exist inside an empty temporary folder, so
    // connecting must fail.
    setenv("PULSE_SERVER", ("unix:" + (nowhere.path() / "none").string()).c_str(), 1);
    try {
      makePulseAudioBackend()->listInputDevices();
      FAIL() << "listed devices without a server";
    } catch (const CaptureError& error) {
      EXPECT_EQ(error.kind(), CaptureError::Kind::serverUnavailable);
      // The message must carry the prefix the connection's constructor uses when it cannot
      // connect.
      EXPECT_NE(std::string(error.what()).find("Could not connect to the audio server"), std::string::npos);
    }
    unsetenv("PULSE_SERVER");
  }
  Recorder recorder;
  std::unique_ptr<CaptureStream> stream;
  {
    PulseAudioServer server({.sineFrequencyHz = 440});
    ASSERT_TRUE(server.running()) << server.log();
    stream = makePulseAudioBackend()->openInput("sine", recorder.callbacks());
    stream->start();
    ASSERT_TRUE(recorder.waitFor([](Recorder& r) { return r.buffers > 0; }));
  }
  // Leaving the scope above shut the server down while the stream was running; the stream must
  // report a failure and stop running on its own.
  EXPECT_TRUE(recorder.waitFor([](Recorder& r) { return !r.failure.empty(); }));
  EXPECT_EQ(recorder.failure.rfind("failed: The audio record stream failed: ", 0), 0u) << recorder.failure;
  EXPECT_FALSE(stream->isRunning());
  // Releasing the stream after its server is gone is part of what this test exercises.
  stream.reset();
}

}  // namespace
}  // namespace platform::capture
